// The RTCP receiver over hand-built compounds: what it keeps of the remote side and what it
// asks of its module and observers.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <vector>

#include "modules/rtp_rtcp/source/rtcp_receiver.h"
#include "rtcp_testing.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

using rtcp_testing::Bytes;
using rtcp_testing::Join;
using rtcp_testing::Rr;
using rtcp_testing::Sr;

// Stands in for the module the receiver calls back into and records what it was asked.
// SendTimeOfSendReport ignores its argument and returns send_time_ms, where 0 means that no sender
// report is on record.
class ReceiverModuleDouble : public RtcpReceiverModule {
 public:
  int64_t SendTimeOfSendReport(uint32_t) override { return send_time_ms; }
  void OnRequestSendReport() override { ++report_requests; }
  // Each call replaces the stored list, so nacks holds the numbers of the latest call and not a
  // running total.
  void OnReceivedNACK(const std::list<uint16_t>& numbers) override {
    nacks.assign(numbers.begin(), numbers.end());
  }
  int32_t SetTMMBN(const TMMBRSet* set) override {
    ++tmmbn_calls;
    tmmbn_length = set != nullptr ? set->lengthOfSet() : 0;
    tmmbn_first_kbit = set != nullptr ? set->Tmmbr(0) : 0;
    return 0;
  }
  int64_t send_time_ms = 0;
  int report_requests = 0;
  std::vector<uint16_t> nacks;
  int tmmbn_calls = 0;
  uint32_t tmmbn_length = 0;
  uint32_t tmmbn_first_kbit = 0;
};

// The estimates go to a vector owned by the fixture, because the fixture keeps no pointer to this
// object after registering it.
class BandwidthDouble : public RtcpBandwidthObserver {
 public:
  explicit BandwidthDouble(std::vector<uint32_t>* estimates) : estimates_(estimates) {}
  void OnReceivedEstimatedBitrate(uint32_t bitrate) override { estimates_->push_back(bitrate); }
  void OnReceivedRtcpReceiverReport(const ReportBlockList&, uint16_t, int64_t) override {}

 private:
  std::vector<uint32_t>* estimates_;
};

class IntraDouble : public RtcpIntraFrameObserver {
 public:
  void OnReceivedIntraFrameRequest(uint32_t) override { ++requests; }
  void OnReceivedSLI(uint32_t, uint8_t) override {}
  void OnReceivedRPSI(uint32_t, uint64_t) override {}
  void OnLocalSsrcChanged(uint32_t, uint32_t) override {}
  int requests = 0;
};

const uint32_t kLocalSsrc = 0x1000;
const uint32_t kRemote = 0x2000;

class RTCPReceiverTest : public ::testing::Test {
 protected:
  RTCPReceiverTest() : clock_(1000000 * 1000), receiver_(0, &clock_, &module_) {
    receiver_.RegisterRtcpObservers(&intra_, new BandwidthDouble(&estimates_), nullptr);
    receiver_.SetSsrcs(kLocalSsrc, {kLocalSsrc});
    receiver_.SetRemoteSSRC(kRemote);
  }

  // Runs the two steps in the order they depend on: IncomingRTCPPacket updates the receiver and
  // fills info, then TriggerCallbacksFromRTCPPacket calls the module and the observers from that
  // info. The returned flags tell which packet types were accepted. Reduced size is on, so a lone
  // feedback packet can be fed.
  uint32_t Feed(const Bytes& bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    RTCPUtility::RTCPParserV2 parser(copy.get(), bytes.size(), true);
    RTCPHelp::RTCPPacketInformation info;
    EXPECT_EQ(0, receiver_.IncomingRTCPPacket(info, &parser));
    receiver_.TriggerCallbacksFromRTCPPacket(info);
    return info.rtcpPacketTypeFlags;
  }

  // The delay is in units of 1/65536 second. The last-SR value just has to be nonzero, as the
  // module double gives the same send time for any value.
  Bytes RrAbout(uint32_t source, uint32_t delay_since_last_sr, uint32_t ext_seq = 1) {
    return Rr(kRemote, {{source, 0, 0, ext_seq, 0, 0x12345678, delay_since_last_sr}});
  }

  // The clock, module and observer data are declared before receiver_, which is given pointers to
  // them, so they are built before it and destroyed after it.
  ManualClock clock_;
  ReceiverModuleDouble module_;
  IntraDouble intra_;
  std::vector<uint32_t> estimates_;
  RTCPReceiver receiver_;
};

TEST_F(RTCPReceiverTest, RoundTripTimeFromReportBlocks) {
  // No sender report on record: the block is kept, the RTT stays unknown.
  Feed(RrAbout(kLocalSsrc, 0x00018000));
  uint16_t rtt = 0, avg = 0, min = 0, max = 0;
  ASSERT_EQ(0, receiver_.RTT(kRemote, &rtt, &avg, &min, &max));
  EXPECT_EQ(0, rtt);
  // Sent 2000 ms before now, held 1.5 s by the peer (0x00018000): 500 ms.
  module_.send_time_ms = clock_.NowNtpMs() - 2000;
  Feed(RrAbout(kLocalSsrc, 0x00018000));
  ASSERT_EQ(0, receiver_.RTT(kRemote, &rtt, &avg, &min, &max));
  EXPECT_EQ(500, rtt);
  // The average equals the single sample, so the earlier block without a known RTT was not counted
  // as one.
  EXPECT_EQ(500, avg);
  // Average 100 over 3 samples, then 200: 125.
  ASSERT_EQ(0, receiver_.ResetRTT(kRemote));
  // A new receiver starts without samples, so the four fed below are the whole history. It has no
  // observers, and feed_fresh skips the callback step.
  RTCPReceiver fresh(0, &clock_, &module_);
  fresh.SetSsrcs(kLocalSsrc, {kLocalSsrc});
  auto feed_fresh = [&](int64_t rtt_ms) {
    module_.send_time_ms = clock_.NowNtpMs() - rtt_ms;
    const Bytes bytes = RrAbout(kLocalSsrc, 0);
    RTCPUtility::RTCPParserV2 parser(bytes.data(), bytes.size(), true);
    RTCPHelp::RTCPPacketInformation info;
    fresh.IncomingRTCPPacket(info, &parser);
  };
  for (int i = 0; i < 3; ++i) feed_fresh(100);
  feed_fresh(200);
  ASSERT_EQ(0, fresh.RTT(kRemote, &rtt, &avg, &min, &max));
  // The new sample is weighted by the number before it: (3 * 100 + 200) / 4 = 125.
  EXPECT_EQ(125, avg);
  EXPECT_EQ(100, min);
  EXPECT_EQ(200, max);
  // A block about somebody else's stream is ignored.
  EXPECT_EQ(-1, receiver_.RTT(0x3000, &rtt, nullptr, nullptr, nullptr));
  Feed(Rr(0x3000, {{0x7777, 0, 0, 1, 0, 0, 0}}));
  EXPECT_EQ(-1, receiver_.RTT(0x3000, &rtt, nullptr, nullptr, nullptr));
}

TEST_F(RTCPReceiverTest, SenderReportsOfOtherSsrcsCountAsReceiverReports) {
  EXPECT_EQ(static_cast<uint32_t>(kRtcpSr), Feed(Sr(kRemote, 100, 200, 300, 4, 5000)));
  RTCPSenderInfo info;
  ASSERT_EQ(0, receiver_.SenderInfoReceived(&info));
  EXPECT_EQ(5000u, info.sendOctetCount);
  // The report from 0x3000 is flagged as a receiver report and must not overwrite the sender
  // information of kRemote: the packet count below stays 4 and doesn't become 9.
  EXPECT_EQ(static_cast<uint32_t>(kRtcpRr), Feed(Sr(0x3000, 1, 2, 3, 9, 9)));
  ASSERT_EQ(0, receiver_.SenderInfoReceived(&info));
  EXPECT_EQ(4u, info.sendPacketCount);
}

TEST_F(RTCPReceiverTest, NackListFromPidAndBitmask) {
  EXPECT_EQ(static_cast<uint32_t>(kRtcpNack), Feed(rtcp_testing::Nack(kRemote, kLocalSsrc, 100, 0x0005)));
  // Bit i of the bitmask stands for PID + 1 + i. 0x0005 has bits 0 and 2 set, which adds 101 and
  // 103 to 100 and leaves out 102.
  EXPECT_EQ((std::vector<uint16_t>{100, 101, 103}), module_.nacks);
  module_.nacks.clear();
  Feed(rtcp_testing::Nack(kRemote, 0x9999, 100, 0x0005));  // another stream's
  EXPECT_TRUE(module_.nacks.empty());
}

TEST_F(RTCPReceiverTest, FirRepeatsAreOneRequest) {
  Feed(Rr(kRemote));  // the sender's receive information
  EXPECT_EQ(static_cast<uint32_t>(kRtcpFir), Feed(rtcp_testing::Fir(kRemote, kLocalSsrc, 1)));
  clock_.AdvanceMs(100);
  EXPECT_EQ(0u, Feed(rtcp_testing::Fir(kRemote, kLocalSsrc, 1)));  // same number
  EXPECT_EQ(static_cast<uint32_t>(kRtcpFir), Feed(rtcp_testing::Fir(kRemote, kLocalSsrc, 2)));
  clock_.AdvanceMs(10);
  // A new sequence number alone is not enough: a request this soon after the last accepted one is
  // dropped.
  EXPECT_EQ(0u, Feed(rtcp_testing::Fir(kRemote, kLocalSsrc, 3)));  // 10 ms after the last
  clock_.AdvanceMs(8);
  // This comes 18 ms after number 2, the last accepted request, but just 8 ms after the refused
  // number 3. A refused request therefore must not restart the interval.
  EXPECT_EQ(static_cast<uint32_t>(kRtcpFir), Feed(rtcp_testing::Fir(kRemote, kLocalSsrc, 4)));
  // Numbers 1, 2 and 4 reached the observer.
  EXPECT_EQ(3, intra_.requests);
}

TEST_F(RTCPReceiverTest, RrTimeoutFiresOnce) {
  Feed(RrAbout(kLocalSsrc, 0));
  clock_.AdvanceMs(3000);
  // The limit is three times the interval passed in, and it has to be exceeded: 3000 ms is not yet
  // a timeout, 3001 ms is.
  EXPECT_FALSE(receiver_.RtcpRrTimeout(1000));
  clock_.AdvanceMs(1);
  EXPECT_TRUE(receiver_.RtcpRrTimeout(1000));
  clock_.AdvanceMs(5000);
  // The timeout is reported once and then cleared, so further silence stays quiet until a new
  // report block starts the count again.
  EXPECT_FALSE(receiver_.RtcpRrTimeout(1000));
  Feed(RrAbout(kLocalSsrc, 0, 2));
  clock_.AdvanceMs(3001);
  EXPECT_TRUE(receiver_.RtcpRrTimeout(1000));
}

TEST_F(RTCPReceiverTest, TmmbrBoundsTheSenderAndExpires) {
  Feed(Rr(kRemote));
  // 1000 kbit/s, overhead 40, asked of our SSRC.
  EXPECT_EQ(static_cast<uint32_t>(kRtcpTmmbr),
            Feed(rtcp_testing::Tmmbr(kRemote, 0, kLocalSsrc, 3, 125000, 40)));
  // 125000 << 3 is 1000000 bit/s. The set sent to the module holds it in kbit/s, while the
  // bandwidth observer gets bit/s.
  EXPECT_EQ(1, module_.tmmbn_calls);
  EXPECT_EQ(1u, module_.tmmbn_length);
  EXPECT_EQ(1000u, module_.tmmbn_first_kbit);
  EXPECT_EQ((std::vector<uint32_t>{1000000}), estimates_);

  TMMBRSet candidates;
  candidates.VerifyAndAllocateSet(4);
  clock_.AdvanceMs(25000);
  // A request exactly 25000 ms old is still handed out.
  EXPECT_EQ(1, receiver_.TMMBRReceived(4, 0, &candidates));
  clock_.AdvanceMs(1);
  EXPECT_EQ(0, receiver_.TMMBRReceived(4, 0, &candidates));  // 25001 ms: dropped
  // With size 0 and no set, the call just returns the number of stored requests; the bounds test
  // below counts them this way.
  EXPECT_EQ(0, receiver_.TMMBRReceived(0, 0, nullptr));
}

// A TMMBR or TMMBN set is bounded whatever the buffer holds after it, and no check aborts.
TEST_F(RTCPReceiverTest, TmmbrSetsAreBounded) {
  Feed(Rr(kRemote));
  Bytes many_items;
  // Each item takes 8 bytes, so the body is 3200 bytes and holds twice the 200 entries that are
  // kept.
  for (int i = 0; i < 400; ++i) rtcp_testing::PutTmmbItem(&many_items, kLocalSsrc + 1 + i, 1, 1000, 10);
  const Bytes tmmbn = rtcp_testing::Feedback(205, 4, kRemote, 0, many_items);
  const Bytes trailer(4000, 0);
  Bytes big = Join({tmmbn, Rr(kRemote)});
  // The receiver report after the oversized TMMBN must still be seen, so items over the bound are
  // dropped without losing the place in the buffer.
  EXPECT_EQ(static_cast<uint32_t>(kRtcpTmmbn | kRtcpRr), Feed(big) & (kRtcpTmmbn | kRtcpRr));
  TMMBRSet received;
  bool owner = false;
  EXPECT_EQ(200, receiver_.BoundingSet(owner, &received));
  // 201 requests under different media SSRCs: the last one is not kept.
  for (uint32_t media = 1; media <= 201; ++media) {
    Feed(Join({rtcp_testing::Tmmbr(kRemote, media, kLocalSsrc, 0, 100000 + media, 40), trailer}));
  }
  EXPECT_EQ(200, receiver_.TMMBRReceived(0, 0, nullptr));
}

TEST_F(RTCPReceiverTest, RemoteSsrcRecordsAreBounded) {
  // Each report comes from a new SSRC, so the ten past the limit are refused and counted.
  for (uint32_t ssrc = 1; ssrc <= RTCPReceiver::kMaxRemoteSsrcs + 10; ++ssrc) Feed(Rr(ssrc));
  EXPECT_EQ(10u, receiver_.DroppedRemoteSsrcs());
}

}  // namespace
}  // namespace TavroRTC
