// The RTP/RTCP module on a manual clock: process timing, NACK throttling, transport sizes,
// key-frame requests, SSRC collisions, RTCP input and its effects, and the simulcast fan-out.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "rtcp_testing.h"
#include "rtp_sender_testing.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

// Drives one RTP/RTCP module, or a parent with two children, against a hand-stepped clock and a
// transport that records what it is handed, so results can be compared with exact times, counts
// and bytes. The fixture tests feed RTCP in through Feed or push video frames through SendFrame,
// then read the module's state or the recorded packets. SendFrame also steps the clock, so later
// checks have to allow for that time. The last test leaves the fixture aside and uses one module
// from three threads at once, checking only results that hold in any interleaving.
const int8_t kModuleTestGenericType = 96;

class ModuleRtpRtcpTest : public ::testing::Test {
 protected:
  ModuleRtpRtcpTest() : clock_(1000000 * 1000) { module_.reset(Make(nullptr, nullptr)); }

  // Returns a raw pointer that the caller owns; the tests put it straight into a unique_ptr. The
  // downcast relies on the factory building a ModuleRtpRtcpImpl. The registration is checked with
  // EXPECT because ASSERT returns void and would not compile in a function that returns a value.
  ModuleRtpRtcpImpl* Make(RtpRtcp* default_module, RtcpBandwidthObserver* bandwidth) {
    RtpRtcp::Configuration config;
    config.id = 0;
    config.clock = &clock_;
    config.outgoing_transport = &transport_;
    config.default_module = default_module;
    config.bandwidth_callback = bandwidth;
    auto* module = static_cast<ModuleRtpRtcpImpl*>(RtpRtcp::CreateRtpRtcp(config));
    module->rtp_sender()->video_sender()->SetCustomCodecMode(false);
    VideoCodec codec;
    strcpy(codec.payloadName, "I420");
    codec.payloadType = kModuleTestGenericType;
    EXPECT_EQ(0, module->RegisterSendPayload(codec));
    return module;
  }

  // Hands the message to the fixture's module_, not to other modules built with Make. The spare
  // byte keeps the allocation non-empty for an empty message, while the length passed on stays
  // exact. That length is narrowed to 16 bits, so a message has to be shorter than 65536 bytes.
  int32_t Feed(const rtcp_testing::Bytes& bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return module_->IncomingRtcpPacket(copy.get(), static_cast<uint16_t>(bytes.size()));
  }

  // The fill depends on n, so neighbouring frames differ: frame 2 starts with 26 and frame 4 with
  // 52. This lets a test tell from the bytes which frame was resent. The clock moves only after
  // the send, so the capture time passed in is the current time. A failed ASSERT leaves this
  // helper but not the test that called it.
  void SendFrame(ModuleRtpRtcpImpl* module, uint32_t n, uint8_t simulcast_index = 0) {
    std::vector<uint8_t> frame(600);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(n * 13 + i);
    RTPVideoHeader header;
    header.simulcastIdx = simulcast_index;
    ASSERT_EQ(0, module->SendOutgoingData(kVideoFrameDelta, kModuleTestGenericType, n * 3000,
                                          clock_.NowMs(), frame.data(),
                                          static_cast<uint32_t>(frame.size()), nullptr, &header,
                                          n, 0));
    clock_.AdvanceMs(33);
  }

  // The module is given the addresses of the clock and the transport, so both are declared before
  // it and are destroyed after it.
  ManualClock clock_;
  test::CapturingTransport transport_;
  std::unique_ptr<ModuleRtpRtcpImpl> module_;
};

TEST_F(ModuleRtpRtcpTest, ProcessTiming) {
  EXPECT_EQ(5, module_->TimeUntilNextProcess());
  clock_.AdvanceMs(7);
  EXPECT_EQ(-2, module_->TimeUntilNextProcess());
  // The interval restarts from the moment Process runs, not from the missed deadline. Here the
  // call comes 2 ms late and the next one is still a full 5 ms away, not 3.
  EXPECT_EQ(0, module_->Process());
  EXPECT_EQ(5, module_->TimeUntilNextProcess());
  clock_.AdvanceMs(3);
  EXPECT_EQ(2, module_->TimeUntilNextProcess());
}

TEST_F(ModuleRtpRtcpTest, SendNackThrottle) {
  // An input of 0 falls back to a 100 ms wait. No RTCP has been fed in when the lists below are
  // sent, and 100 ms is the limit their timing is built around.
  EXPECT_EQ(100, ModuleRtpRtcpImpl::NackWaitTimeMs(0));
  EXPECT_EQ(20, ModuleRtpRtcpImpl::NackWaitTimeMs(10));

  const std::vector<uint16_t> first = {10, 11, 12};
  ASSERT_EQ(0, module_->SendNACK(first.data(), 3));
  EXPECT_EQ(12, module_->NackLastSeqNumberSent());
  const uint32_t sent_at = module_->NackLastTimeSent();
  EXPECT_EQ(static_cast<uint32_t>(clock_.NowMs()), sent_at);
  // The same list within the wait: nothing changes.
  clock_.AdvanceMs(50);
  // Only 50 ms have passed, so the repeated list is held back and neither the last number nor the
  // send time moves.
  ASSERT_EQ(0, module_->SendNACK(first.data(), 3));
  EXPECT_EQ(12, module_->NackLastSeqNumberSent());
  EXPECT_EQ(sent_at, module_->NackLastTimeSent());
  // A list extending it: only the part after 12 is taken; the time is not renewed.
  const std::vector<uint16_t> extended = {10, 11, 12, 13, 14};
  ASSERT_EQ(0, module_->SendNACK(extended.data(), 5));
  EXPECT_EQ(14, module_->NackLastSeqNumberSent());
  EXPECT_EQ(sent_at, module_->NackLastTimeSent());
  // 100 ms after the first send is still within the wait; 101 ms is not.
  clock_.AdvanceMs(50);
  const std::vector<uint16_t> again = {14};
  // Exactly 100 ms have now passed since the first send. The list holds nothing beyond 14, the
  // last number taken, so the send time must stay as it was.
  ASSERT_EQ(0, module_->SendNACK(again.data(), 1));
  EXPECT_EQ(sent_at, module_->NackLastTimeSent());
  clock_.AdvanceMs(1);
  std::vector<uint16_t> many(300);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(1000 + i);
  // At 101 ms the wait is over and the list counts as new, which renews the send time. Of the
  // numbers 1000 to 1299 the first 253 are taken, so the last one is 1252.
  ASSERT_EQ(0, module_->SendNACK(many.data(), 300));
  EXPECT_EQ(1000 + 252, module_->NackLastSeqNumberSent());  // cut at 253
  EXPECT_EQ(static_cast<uint32_t>(clock_.NowMs()), module_->NackLastTimeSent());
  // An empty list reads nothing and changes nothing.
  EXPECT_EQ(0, module_->SendNACK(many.data(), 0));
  // A null pointer is accepted together with a count of 0.
  EXPECT_EQ(0, module_->SendNACK(nullptr, 0));
  EXPECT_EQ(1000 + 252, module_->NackLastSeqNumberSent());
}

// The send time is kept in 32 bits; past 2^32 ms of uptime the throttle must still hold.
TEST_F(ModuleRtpRtcpTest, SendNackThrottleAfterClockPasses32Bits) {
  // Adding exactly 2^32 leaves the low 32 bits of the time unchanged, so the stored value alone
  // does not show that the clock has passed the limit. The int64_t operand is needed because
  // shifting a 32-bit int by 32 is undefined.
  clock_.AdvanceMs(int64_t{1} << 32);
  const std::vector<uint16_t> first = {10, 11, 12};
  ASSERT_EQ(0, module_->SendNACK(first.data(), 3));
  const uint32_t sent_at = module_->NackLastTimeSent();
  EXPECT_EQ(static_cast<uint32_t>(clock_.NowMs()), sent_at);
  clock_.AdvanceMs(50);
  const std::vector<uint16_t> extended = {10, 11, 12, 13};
  // If the full 64-bit time were compared with the stored 32-bit one, about 2^32 ms would seem to
  // have passed and the list would count as new. The last number would be 13 either way, so the
  // unchanged send time is the check that tells the two cases apart.
  ASSERT_EQ(0, module_->SendNACK(extended.data(), 4));
  EXPECT_EQ(13, module_->NackLastSeqNumberSent());
  EXPECT_EQ(sent_at, module_->NackLastTimeSent());  // within the wait: not a new list
  clock_.AdvanceMs(51);
  // 50 + 51 = 101 ms after the first send the wait is over. The whole list is taken again, so the
  // last number goes back from 13 to 12.
  ASSERT_EQ(0, module_->SendNACK(first.data(), 3));
  EXPECT_EQ(static_cast<uint32_t>(clock_.NowMs()), module_->NackLastTimeSent());
  EXPECT_EQ(12, module_->NackLastSeqNumberSent());
}

TEST_F(ModuleRtpRtcpTest, TransportSizes) {
  EXPECT_EQ(0, module_->SetMaxTransferUnit(1400));
  EXPECT_EQ(1400 - 28, module_->MaxPayloadLength());
  // 1400 is the largest size used here that is accepted. A refused size leaves the earlier limit
  // in force, as the next check shows.
  EXPECT_EQ(-1, module_->SetMaxTransferUnit(1401));
  EXPECT_EQ(1400 - 28, module_->MaxPayloadLength());
  // The overhead grows from 28 to 60 bytes, and the payload limit falls by the same 32, from 1372
  // to 1340. The transfer unit of 1400 set above is kept.
  EXPECT_EQ(0, module_->SetTransportOverhead(true, true, 0));
  EXPECT_EQ(60, module_->PacketOverheadBytes());
  EXPECT_EQ(1400 - 28 - 32, module_->MaxPayloadLength());
}

TEST_F(ModuleRtpRtcpTest, KeyFrameRequestMethods) {
  EXPECT_EQ(0, module_->RequestKeyFrame());  // method 1: an RTP intra request
  ASSERT_EQ(1u, transport_.PacketCount());
  const std::vector<uint8_t> request = transport_.Packets()[0].bytes;
  const uint32_t ssrc = module_->SSRC();
  // The length field of 1 counts 32-bit words less one, so the request is (1 + 1) * 4 = 8 bytes: a
  // 4-byte header and the module's own SSRC in big-endian order.
  EXPECT_EQ((std::vector<uint8_t>{0x80, 0xC0, 0x00, 0x01, static_cast<uint8_t>(ssrc >> 24),
                                  static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                                  static_cast<uint8_t>(ssrc)}),
            request);
  transport_.Clear();
  // This test never sets an RTCP status. Both methods still report success, yet the transport
  // records neither a packet nor a message.
  for (int method : {2, 3}) {
    EXPECT_EQ(0, module_->SetKeyFrameRequestMethod(static_cast<KeyFrameRequestMethod>(method)));
    EXPECT_EQ(0, module_->RequestKeyFrame());
  }
  EXPECT_EQ(0u, transport_.PacketCount());
  EXPECT_TRUE(transport_.Messages().empty());
  // The setter's result is not looked at; what is checked is that the request itself fails for an
  // unknown method.
  module_->SetKeyFrameRequestMethod(static_cast<KeyFrameRequestMethod>(4));
  EXPECT_EQ(-1, module_->RequestKeyFrame());
}

TEST_F(ModuleRtpRtcpTest, SsrcCollisionChangesOwnSsrcOnce) {
  module_->SetRTCPStatus(kRtcpCompound);
  const uint32_t own = module_->SSRC();
  module_->SetRemoteSSRC(own);
  const uint32_t changed = module_->SSRC();
  EXPECT_NE(own, changed);
  module_->SetRemoteSSRC(changed);  // a second collision is ignored
  EXPECT_EQ(changed, module_->SSRC());
  module_->SetSendingStatus(true);  // a restart clears the rule
  // The SSRC is read again instead of reusing the earlier value, so the test does not depend on
  // whether the restart changed it.
  const uint32_t after_restart = module_->SSRC();
  module_->SetRemoteSSRC(after_restart);
  EXPECT_NE(after_restart, module_->SSRC());
}

TEST_F(ModuleRtpRtcpTest, RtcpInputLengths) {
  EXPECT_EQ(-1, module_->IncomingRtcpPacket(nullptr, 0));
  // Zero bytes at the end of a heap block: any read is seen.
  std::vector<uint8_t> block(4, 0x80);
  EXPECT_EQ(-1, module_->IncomingRtcpPacket(block.data() + block.size(), 0));
  rtcp_testing::Bytes eight = rtcp_testing::Rr(0x1234);
  ASSERT_EQ(8u, eight.size());
  // The return value alone does not show the refusal, since 0 also comes back for input that is
  // dropped. The report time staying at -1 is what shows it.
  EXPECT_EQ(0, Feed(eight));  // refused: nothing is kept
  EXPECT_EQ(-1, module_->rtcp_receiver()->LastReceivedReceiverReport());
  // Type 201 is a receiver report. It has no report blocks, but its 4-byte header and 8 bytes of
  // body reach the 12 bytes that are accepted.
  rtcp_testing::Bytes twelve = rtcp_testing::RawPacket(0, 201, {0, 0, 0x12, 0x34, 0, 0, 0, 0});
  ASSERT_EQ(12u, twelve.size());
  EXPECT_EQ(0, Feed(twelve));
  EXPECT_NE(-1, module_->rtcp_receiver()->LastReceivedReceiverReport());
  // The top two bits of 0x40 give version 1, while RTCP uses version 2. Such input is dropped with
  // 0, not reported as an error.
  rtcp_testing::Bytes not_rtcp(12, 0x40);
  EXPECT_EQ(0, Feed(not_rtcp));
  rtcp_testing::Bytes bad_length = twelve;
  // The field now claims (9 + 1) * 4 = 40 bytes in a 12-byte buffer.
  bad_length[3] = 9;  // a packet longer than the buffer: valid header, nothing is read
  EXPECT_EQ(0, Feed(bad_length));
  rtcp_testing::Bytes zero_words = twelve;
  // A length field of 0x3FFF means (16383 + 1) * 4 = 65536 bytes, which becomes 0 when held in 16
  // bits. Unlike the merely oversized length above, this one gives -1.
  zero_words[2] = 0x3F;
  zero_words[3] = 0xFF;
  EXPECT_EQ(-1, Feed(zero_words));
}

TEST_F(ModuleRtpRtcpTest, RtcpSenderTimingAndSettingsThroughTheModule) {
  EXPECT_EQ(0, module_->SetRTCPStatus(kRtcpCompound));
  EXPECT_EQ(kRtcpCompound, module_->RTCP());
  clock_.AdvanceMs(501);
  EXPECT_TRUE(module_->rtcp_sender()->TimeToSendRTCPReport(false));
  EXPECT_EQ(0, module_->SetCameraDelay(1000));
  EXPECT_EQ(-1, module_->SetCameraDelay(1001));
  const uint8_t data[8] = {};
  // Application data has to come in whole 32-bit words, so 6 bytes are refused and 8 are taken.
  EXPECT_EQ(-1, module_->SetRTCPApplicationSpecificData(0, 1, data, 6));
  EXPECT_EQ(0, module_->SetRTCPApplicationSpecificData(0, 1, data, 8));
  EXPECT_EQ(0, module_->SendRTCP(0xFFFFFFFFu));
  EXPECT_EQ(0u, transport_.PacketCount());
}

TEST_F(ModuleRtpRtcpTest, NackFromRtcpResendsStoredPacketsByteEqual) {
  // Storing has to be on before the frames go out, because a NACK can only be answered from stored
  // packets.
  module_->SetStorePacketsStatus(true, 600);
  module_->SetTargetSendBitrate({2000000});
  for (uint32_t n = 0; n < 10; ++n) SendFrame(module_.get(), n);
  const std::vector<test::CapturedPacket> originals = transport_.Packets();
  ASSERT_EQ(10u, originals.size());
  // The module's first sequence number is not set here, so the number to ask for is read from the
  // captured packet of frame 2.
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  RTPHeader header;
  ASSERT_TRUE(parser->Parse(originals[2].bytes.data(), static_cast<int>(originals[2].bytes.size()),
                            &header));
  transport_.Clear();
  // PID at frame 2, BLP bit 1: frame 4 as well.
  EXPECT_EQ(0, Feed(rtcp_testing::Nack(0x5555, module_->SSRC(), header.sequenceNumber, 0x0002)));
  const std::vector<test::CapturedPacket> resent = transport_.Packets();
  ASSERT_EQ(2u, resent.size());
  // Bit k of the mask names PID + k + 1, so bit 1 is two packets on, which is frame 4 as each
  // frame fills one packet. Comparing whole packets also proves that the header is unchanged,
  // although the clock has moved since the first send.
  EXPECT_EQ(originals[2].bytes, resent[0].bytes);
  EXPECT_EQ(originals[4].bytes, resent[1].bytes);
}

class NetworkObserverDouble : public BitrateObserver {
 public:
  void OnNetworkChanged(uint32_t bitrate, uint8_t fraction_lost, uint32_t rtt) override {
    calls.push_back({bitrate, fraction_lost});
  }
  std::vector<std::pair<uint32_t, uint8_t>> calls;
};

TEST_F(ModuleRtpRtcpTest, RembAndReportBlocksReachTheBitrateController) {
  std::unique_ptr<BitrateController> controller(
      BitrateController::CreateBitrateController(&clock_, true));
  NetworkObserverDouble observer;
  controller->SetBitrateObserver(&observer, 300000, 30000, 2000000);
  module_.reset();
  module_.reset(Make(nullptr, controller->CreateRtcpBandwidthObserver()));
  // The rebuilt module has its own SSRC, and the report blocks have to name that one to count as
  // reports on its stream.
  const uint32_t own = module_->SSRC();
  // Drops any calls made during set-up, so what is recorded later comes from the RTCP input.
  observer.calls.clear();
  // REMB of 250000 << 2 = 1 Mbit/s, then a report block with 25 % loss on our stream.
  Feed(rtcp_testing::Join(
      {rtcp_testing::Rr(0x5555, {{own, 64, 10, 1000, 0, 0, 0}}),
       rtcp_testing::Remb(0x5555, 2, 250000, 1, {own})}));
  clock_.AdvanceMs(1000);
  Feed(rtcp_testing::Rr(0x5555, {{own, 64, 20, 1100, 0, 0, 0}}));
  // Has to stop the test on failure, since back() on an empty vector is undefined.
  ASSERT_FALSE(observer.calls.empty());
  // The loss is a fraction of 256, so 64 is 25 %. Only the loss is compared, not the bitrate.
  EXPECT_EQ(64, observer.calls.back().second);
}

TEST_F(ModuleRtpRtcpTest, SimulcastFramesReachTheChildOfTheirIndex) {
  std::unique_ptr<ModuleRtpRtcpImpl> parent(Make(nullptr, nullptr));
  VideoCodec codec;
  strcpy(codec.payloadName, "I420");
  codec.payloadType = kModuleTestGenericType;
  codec.simulcastStreamCount = 2;
  ASSERT_EQ(0, parent->RegisterSendPayload(codec));
  // A child's index follows the order of creation under the parent, so child0 must be made before
  // child1.
  std::unique_ptr<ModuleRtpRtcpImpl> child0(Make(parent.get(), nullptr));
  std::unique_ptr<ModuleRtpRtcpImpl> child1(Make(parent.get(), nullptr));
  child0->SetSSRC(0x100);
  child1->SetSSRC(0x200);
  transport_.Clear();
  // Index 1 is sent first, so the expected SSRCs are 0x200 and then 0x100. Choosing children
  // simply in turn would give the opposite order.
  SendFrame(parent.get(), 1, 1);
  SendFrame(parent.get(), 2, 0);
  const std::vector<test::CapturedPacket> sent = transport_.Packets();
  ASSERT_EQ(2u, sent.size());
  std::unique_ptr<RtpHeaderParser> parser(RtpHeaderParser::Create());
  RTPHeader header;
  ASSERT_TRUE(parser->Parse(sent[0].bytes.data(), static_cast<int>(sent[0].bytes.size()), &header));
  EXPECT_EQ(0x200u, header.ssrc);
  ASSERT_TRUE(parser->Parse(sent[1].bytes.data(), static_cast<int>(sent[1].bytes.size()), &header));
  EXPECT_EQ(0x100u, header.ssrc);
  // Index 2 has no child.
  std::vector<uint8_t> frame(10);
  RTPVideoHeader video;
  video.simulcastIdx = 2;
  EXPECT_EQ(-1, parent->SendOutgoingData(kVideoFrameDelta, kModuleTestGenericType, 0, 0,
                                         frame.data(), 10, nullptr, &video, 0, 0));
  // With children attached, a frame without a video header is refused as well, since no index can
  // be read from it.
  EXPECT_EQ(-1, parent->SendOutgoingData(kVideoFrameDelta, kModuleTestGenericType, 0, 0,
                                         frame.data(), 10, nullptr, nullptr, 0, 0));
  // The children were built on the parent, so they go first.
  child1.reset();
  child0.reset();
}

// Process on a process thread, frames on an encoder thread and RTCP input (reports, NACKs that
// resend, TMMBR, REMB) on a third: each part's own lock, the child-list lock never held across
// a call into the RTCP receiver.
TEST(RtpRtcpThreads, ProcessAgainstSendOutgoingDataAndIncomingRtcp) {
  test::CapturingTransport transport;
  RtpRtcp::Configuration config;
  config.id = 0;
  config.outgoing_transport = &transport;
  std::unique_ptr<ModuleRtpRtcpImpl> module(
      static_cast<ModuleRtpRtcpImpl*>(RtpRtcp::CreateRtpRtcp(config)));
  module->rtp_sender()->video_sender()->SetCustomCodecMode(false);
  VideoCodec codec;
  strcpy(codec.payloadName, "I420");
  codec.payloadType = kModuleTestGenericType;
  ASSERT_EQ(0, module->RegisterSendPayload(codec));
  // The SSRC and the first sequence number are fixed because the RTCP thread writes both into its
  // reports and NACKs.
  ASSERT_EQ(0, module->SetSSRC(0x1234));
  module->SetSequenceNumber(100);
  module->SetStorePacketsStatus(true, 600);
  module->SetTargetSendBitrate({2000000});
  module->SetRTCPStatus(kRtcpCompound);
  module->SetSendingStatus(true);
  module->SetTMMBRStatus(true);

  const int kFrames = 300;
  std::atomic<bool> done(false);
  std::thread process([&] {
    while (!done.load()) {
      module->Process();
      module->TimeUntilNextProcess();
      // What Process does once a sender's TMMBR times out.
      module->rtcp_receiver()->UpdateTMMBR();
      std::this_thread::yield();
    }
  });
  std::thread rtcp([&] {
    for (int i = 0; i < kFrames; ++i) {
      // The NACKs start at 100 + i / 2, so they run from 100 to 249 and may name packets not yet
      // sent. The TMMBR value is (125000 + i) << 3, about 1 Mbit/s, and changes each round; its
      // largest mantissa, 125299, still fits the 17 bits of that field.
      const rtcp_testing::Bytes bytes = rtcp_testing::Join(
          {rtcp_testing::Rr(0x77, {{0x1234, 5, 1, static_cast<uint32_t>(100 + i), 3, 0, 0}}),
           rtcp_testing::Nack(0x77, 0x1234, static_cast<uint16_t>(100 + i / 2), 0x0003),
           rtcp_testing::Tmmbr(0x77, 0, 0x1234, 3, 125000 + i, 40),
           rtcp_testing::Remb(0x77, 2, 250000, 1, {0x1234})});
      EXPECT_EQ(0, module->IncomingRtcpPacket(bytes.data(), static_cast<uint16_t>(bytes.size())));
      uint16_t rtt = 0;
      // Whether a round-trip time is known yet depends on timing, so the result is ignored; the
      // call is there to read receiver state during input.
      module->RTT(0x77, &rtt, nullptr, nullptr, nullptr);
    }
  });
  std::vector<uint8_t> frame(500, 0x42);
  RTPVideoHeader header;
  for (int n = 0; n < kFrames; ++n) {
    module->SendOutgoingData(kVideoFrameDelta, kModuleTestGenericType, n * 3000, -1, frame.data(),
                             static_cast<uint32_t>(frame.size()), nullptr, &header, n, 0);
    uint32_t total = 0;
    module->BitrateSent(&total, nullptr, nullptr, nullptr);
  }
  // The RTCP thread ends by itself, so it is joined first and Process keeps running against all of
  // its input. The flag has to be set before the second join, which would otherwise wait forever.
  rtcp.join();
  done.store(true);
  process.join();
  // A lower bound, because NACKed packets that are sent again add to the count.
  EXPECT_GE(transport.PacketCount(), static_cast<size_t>(kFrames));
}

}  // namespace
}  // namespace TavroRTC
