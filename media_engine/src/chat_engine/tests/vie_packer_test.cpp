// The send side's packer over the real RTP module and send coding module, on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/vie_packer.h"
#include "trace_collector.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "modules/video_coding/codecs/interface/video_codec.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

// Counts the RTP packets handed to it and reports each as fully sent by returning its length.
// Control messages are accepted but not counted, so a change in `packets` shows RTP traffic alone.
class PackerTestTransport : public Transport {
 public:
  int SendPacket(int, const RtpPacketDescriptor& packet) override {
    ++packets;
    return packet.length;
  }
  int SendMessage(uint32_t, const uint8_t*, uint16_t length) override { return length; }
  int packets = 0;
};

class ViEPackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.reset(new Config(&context_));
    coding_ = VideoCodingModule::Create(*config_, 0);
    ASSERT_EQ(0, coding_->InitializeSender());
    // The packer has to exist before the RTP module, whose configuration takes it as the intra
    // frame callback. SetModules then gives the packer the finished module, ahead of Init.
    packer_.reset(new ViEPacker(0, 1, config_.get(), nullptr, coding_, &clock_));
    RtpRtcp::Configuration c;
    c.id = 0;
    c.audio = false;
    c.clock = &clock_;
    c.outgoing_transport = &transport_;
    c.intra_frame_callback = packer_.get();
    rtp_.reset(RtpRtcp::CreateRtpRtcp(c));
    packer_->SetModules(rtp_.get(), nullptr);
    ASSERT_TRUE(packer_->Init());
  }
  void TearDown() override {
    // The packer goes first because it was given raw pointers to both modules. The coding module
    // has no owning pointer here, so it needs its explicit Destroy.
    packer_.reset();
    rtp_.reset();
    VideoCodingModule::Destroy(coding_);
    // The frame mode is set through a free function and would outlive the fixture, so a test that
    // turns it off must not leave it off for the next one.
    SetVideoFecFrameMode(true);
  }
  // A failed ASSERT returns from this helper only: the test is marked as failed, but its body
  // still runs on.
  void RegisterVp8() {
    VideoCodec codec{};
    ASSERT_EQ(0, VideoCodingModule::DefaultCodecSettings(kVideoCodecVP8, &codec));
    codec.width = 320;
    codec.height = 180;
    ASSERT_EQ(0, coding_->RegisterSendCodec(&codec, 1, 1200));
  }

  tavro::media::MediaEngineContext context_;
  std::unique_ptr<Config> config_;
  ManualClock clock_{10000 * 1000};
  PackerTestTransport transport_;
  VideoCodingModule* coding_ = nullptr;
  std::unique_ptr<ViEPacker> packer_;
  std::unique_ptr<RtpRtcp> rtp_;
};

TEST_F(ViEPackerTest, IntraRequestsOfOneSsrcAreSpacedBy300Ms) {
  RegisterVp8();
  ASSERT_TRUE(packer_->SetSsrcs({1234}));
  packer_->OnReceivedIntraFrameRequest(1234);
  EXPECT_EQ(1, packer_->intraRequestsServed());
  clock_.AdvanceMs(299);
  packer_->OnReceivedIntraFrameRequest(1234);
  EXPECT_EQ(1, packer_->intraRequestsServed());
  // The 300 ms run from the last request served. Had the one dropped at 299 ms restarted them,
  // this request, 1 ms later, would be dropped too.
  clock_.AdvanceMs(1);
  packer_->OnReceivedIntraFrameRequest(1234);
  EXPECT_EQ(2, packer_->intraRequestsServed());
  // An unknown SSRC is dropped; a changed one keeps its stream and its last request time.
  packer_->OnReceivedIntraFrameRequest(99);
  EXPECT_EQ(2, packer_->intraRequestsServed());
  packer_->OnLocalSsrcChanged(1234, 4321);
  // No time has passed since the request served for 1234, so this one is dropped only if 4321 took
  // over that time. A fresh entry would serve it at once.
  packer_->OnReceivedIntraFrameRequest(4321);
  EXPECT_EQ(2, packer_->intraRequestsServed());
  clock_.AdvanceMs(300);
  packer_->OnReceivedIntraFrameRequest(4321);
  EXPECT_EQ(3, packer_->intraRequestsServed());
}

// The remote side names the SSRC: requests for unknown ones give one warning per burst.
TEST_F(ViEPackerTest, UnknownSsrcRequestsWarnOncePerBurst) {
  tavro::test::TraceCollector traces;
  RegisterVp8();
  ASSERT_TRUE(packer_->SetSsrcs({1234}));
  // Uses SSRCs 5001 to 5050. The first writes the line, and the other 49 are only counted.
  for (uint32_t ssrc = 1; ssrc <= 50; ++ssrc) packer_->OnReceivedIntraFrameRequest(ssrc + 5000);
  EXPECT_EQ(0, packer_->intraRequestsServed());
  EXPECT_EQ(1, traces.Count("ssrc not found: 5001, map size 1")) << traces.Lines("ssrc not found");
  EXPECT_EQ(1, traces.Count("ssrc not found")) << traces.Lines("ssrc not found");
  clock_.AdvanceMs(DropCounter::kLineMs);
  packer_->OnReceivedIntraFrameRequest(7);
  // The 50 are the 49 silent drops plus this request for 7; the total of 51 adds the very first
  // drop, which had its own line.
  EXPECT_EQ(1, traces.Count("ssrc not found: 7, map size 1; 50 dropped since the last line, 51 in all"))
      << traces.Lines("ssrc not found");
}

TEST_F(ViEPackerTest, OwnSsrcReplacesTheCsrcOne) {
  const uint32_t csrcs[] = {1, 7};
  EXPECT_EQ(0, packer_->SetCSRCs(2, csrcs));
  // The first entry, 1, comes back as the RTP module's own SSRC, while 7 keeps its value and
  // place. The expectation asks the module because this test sets no SSRC itself.
  EXPECT_EQ((std::vector<uint32_t>{rtp_->SSRC(), 7}), packer_->lastCsrcs());
}

TEST_F(ViEPackerTest, StreamBitratesFillStreamsInOrder) {
  VideoCodec codec{};
  // A zeroed codec has no simulcast streams, and the whole bitrate comes back as a single entry.
  EXPECT_EQ((std::vector<uint32_t>{600000}), ViEPacker::AllocateStreamBitrates(600000, codec));
  codec.simulcastStreamCount = 2;
  codec.simulcastStreams[0].maxBitrate = 300;
  codec.simulcastStreams[1].maxBitrate = 1000;
  // Stream limits are in kbps and the split is in bps: the first stream takes its full 300 x 1000,
  // and the remaining 300000 fit under the second one's 1000000.
  EXPECT_EQ((std::vector<uint32_t>{300000, 300000}), ViEPacker::AllocateStreamBitrates(600000, codec));
  // All 200000 fit into the first stream. The second still gets an entry, of 0, so the result has
  // one entry per stream.
  EXPECT_EQ((std::vector<uint32_t>{200000, 0}), ViEPacker::AllocateStreamBitrates(200000, codec));
}

TEST_F(ViEPackerTest, PaddingStopsAfterTwoSecondsWithoutFramesAndSingleStreamsPadNothing) {
  SetVideoFecFrameMode(false);
  RegisterVp8();
  VideoCodec codec{};
  ASSERT_EQ(0, coding_->SendCodec(&codec));
  ASSERT_GT(codec.minBitrate, 0u);
  const uint8_t unit[4] = {1, 2, 3, 4};
  // The frame marks the moment from which the two seconds are measured.
  packer_->SendData(kVideoFrameKey, 100, 0, 0, unit, sizeof(unit), nullptr, nullptr, 0, 0);
  clock_.AdvanceMs(2000);
  packer_->OnNetworkChanged(500000, 0, 50);
  // Exactly 2000 ms after the frame still counts as active, so the codec's minimum bitrate is the
  // padding limit; at 2001 ms it falls to 0.
  EXPECT_EQ(static_cast<int>(codec.minBitrate), packer_->lastMaxPaddingKbps());
  clock_.AdvanceMs(1);
  packer_->OnNetworkChanged(500000, 0, 50);
  EXPECT_EQ(0, packer_->lastMaxPaddingKbps());
  EXPECT_EQ(0, packer_->TimeToSendPadding(1000));
  EXPECT_EQ(0, transport_.packets);
}

TEST_F(ViEPackerTest, ProtectionFollowsFecAndNack) {
  // FEC is read from the RTP module and NACK comes as the argument; `method` is what the packer
  // makes of the pair. The order matters: with both off the result is 6 only because protection
  // was on before, whereas the same state at the start leaves -1.
  struct Case {
    bool fec, nack;
    int method;
  } cases[] = {{true, true, 5}, {true, false, 4}, {false, true, 1}, {false, false, 6}};
  // Both start off: a first update that finds them off tells the coding module nothing.
  ASSERT_EQ(0, rtp_->SetGenericFECStatus(false, 116, 117));
  EXPECT_EQ(0, packer_->UpdateProtectionMethod(false));
  EXPECT_EQ(-1, packer_->lastProtection());
  for (const Case& c : cases) {
    ASSERT_EQ(0, rtp_->SetGenericFECStatus(c.fec, 116, 117));
    EXPECT_EQ(0, packer_->UpdateProtectionMethod(c.nack));
    EXPECT_EQ(c.method, packer_->lastProtection()) << c.fec << c.nack;
  }
}

// Two API threads switch NACK while FEC is on: every read sees a whole state (FEC with or
// without NACK), and the last switch decides.
TEST_F(ViEPackerTest, ProtectionSwitchedFromTwoThreadsEndsAsTheLastSwitch) {
  ASSERT_EQ(0, rtp_->SetGenericFECStatus(true, 116, 117));
  std::thread other([&] {
    for (int i = 0; i < 500; ++i) packer_->UpdateProtectionMethod(i % 2 == 0);
  });
  for (int i = 0; i < 500; ++i) {
    packer_->UpdateProtectionMethod(i % 2 != 0);
    const int method = packer_->lastProtection();
    // The value may come from either thread, so only the set is checked. FEC stays on throughout,
    // which rules out 1 and 6, and this thread's own update has already replaced the initial -1.
    EXPECT_TRUE(method == 4 || method == 5) << method;
  }
  other.join();
  EXPECT_EQ(0, packer_->UpdateProtectionMethod(false));
  EXPECT_EQ(4, packer_->lastProtection());
}

// The coding module's protection request reaches the RTP module: the same frame goes out with
// FEC packets after a request with a FEC rate, and the sent rates come back.
TEST_F(ViEPackerTest, ProtectionRequestGivesTheRtpModuleItsFecRate) {
  SetVideoFecFrameMode(false);
  // The module made here is the module's own kind; its video sender takes the standard road.
  static_cast<ModuleRtpRtcpImpl*>(rtp_.get())->rtp_sender()->video_sender()->SetCustomCodecMode(false);
  VideoCodec codec{};
  ASSERT_EQ(0, VideoCodingModule::DefaultCodecSettings(kVideoCodecH264, &codec));
  ASSERT_EQ(0, packer_->SetEncoder(codec, false));
  ASSERT_EQ(0, rtp_->SetGenericFECStatus(true, 116, 117));
  const std::vector<uint8_t> frame(4000, 0x5A);
  // Sends one frame and returns how many packets it added. The timestamp step of 3000 is 33.3 ms
  // at 90 kHz, in line with the 33 ms the clock moves.
  auto sendFrame = [&](uint32_t number) {
    const int before = transport_.packets;
    EXPECT_EQ(0, packer_->SendData(kVideoFrameDelta, codec.payloadType, number * 3000, clock_.NowMs(),
                                   frame.data(), static_cast<uint32_t>(frame.size()), nullptr, nullptr, number, 0));
    clock_.AdvanceMs(33);
    return transport_.packets - before;
  };
  // FEC is enabled but no rate has been requested yet, so this frame gives the baseline. It must
  // be above 0, or the later comparison could pass without media having been sent before.
  const int mediaOnly = sendFrame(1);
  ASSERT_GT(mediaOnly, 0);
  FecProtectionParams delta;
  delta.fec_rate = 128;
  delta.max_fec_frames = 1;
  FecProtectionParams key = delta;
  uint32_t video = 1, nack = 1, fec = 1;
  EXPECT_EQ(0, packer_->ProtectionRequest(&delta, &key, &video, &nack, &fec));
  EXPECT_GT(sendFrame(2), mediaOnly);
  EXPECT_EQ(-1, packer_->ProtectionRequest(nullptr, &key, &video, &nack, &fec));
}

class RateObserver : public ViEPackerCodecObserver {
 public:
  void OutgoingRate(uint32_t frameRate, uint32_t bitrateBps) override {
    lastFrameRate = frameRate;
    lastBitrate = bitrateBps;
  }
  void SuspendChange(bool value) override { suspended = value; }
  uint32_t lastFrameRate = 0, lastBitrate = 0;
  bool suspended = false;
};

TEST_F(ViEPackerTest, SendStatisticsReachTheCodecObserverWhileRegistered) {
  RateObserver observer;
  // The observer's fields keep only the latest call, so a dropped forward shows as an unchanged
  // value.
  packer_->OutgoingRate(0, 15, 300000);  // none registered: dropped
  packer_->RegisterCodecObserver(&observer);
  packer_->OutgoingRate(7, 15, 300000);
  packer_->SuspendChange(7, true);
  EXPECT_EQ(15u, observer.lastFrameRate);
  EXPECT_EQ(300000u, observer.lastBitrate);
  EXPECT_TRUE(observer.suspended);
  packer_->DeregisterCodecObserver();
  packer_->OutgoingRate(7, 30, 1);
  EXPECT_EQ(15u, observer.lastFrameRate);
  // No bitrate controller: no estimate.
  uint32_t bandwidth = 0;
  EXPECT_EQ(-1, packer_->GetEstimatedBandwidth(&bandwidth));
}

// The encoder's thread forwards statistics while the API thread swaps the observer: a forward
// reaches the observer registered at that moment or none, never one being taken away.
TEST_F(ViEPackerTest, CodecObserverSwapsWhileStatisticsArrive) {
  RateObserver first, second;
  std::atomic<bool> stop{false};
  std::thread encoder([&] {
    for (uint32_t i = 1; !stop; ++i) packer_->OutgoingRate(0, i, i * 1000);
  });
  for (int i = 0; i < 2000; ++i) {
    // Registering also replaces an observer that is still in place: two passes out of three skip
    // the deregistration, so both ways of swapping run against the encoder thread.
    packer_->RegisterCodecObserver(i % 2 ? &first : &second);
    if (i % 3 == 0) packer_->DeregisterCodecObserver();
  }
  // The last pass, i = 1999, registers `first` and does not deregister it (1999 % 3 is 1), so it
  // must be taken away here.
  packer_->DeregisterCodecObserver();
  stop = true;
  encoder.join();
  // The observer's fields are plain integers written on the encoder thread, so they may be read
  // only after the join.
  const uint32_t seen = first.lastFrameRate;
  packer_->OutgoingRate(0, 0, 0);
  EXPECT_EQ(seen, first.lastFrameRate);
}

}  // namespace
}  // namespace TavroRTC
