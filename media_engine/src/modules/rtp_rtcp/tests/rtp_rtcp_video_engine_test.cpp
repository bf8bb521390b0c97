// The RTP/RTCP module configured as the video engine configures it for its encoder: custom codec
// mode, start timestamp 0, ULPFEC 116/117, 600 stored packets, pacing, the bitrate controller's
// bandwidth observer, a real feedback manager and receive statistics. An x264 clip sent through
// SendOutgoingData reaches a video FEC decoder whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "modules/bitrate_controller/interface/bitrate_controller.h"
#include "modules/pacing/interface/paced_sender.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "rtp_sender_testing.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

// The video engine's pacing callback: forwards to the module.
class EnginePacingToModule : public PacedSender::Callback {
 public:
  // The pacer takes this callback in its constructor, before the module exists, so the module is
  // bound later. Binding null cuts the link again.
  void Bind(RtpRtcp* module) { module_ = module; }
  // With no module bound it reports success, whereas the padding call below reports 0 bytes sent.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms) override {
    return module_ == nullptr || module_->TimeToSendPacket(ssrc, sequence_number, capture_time_ms);
  }
  int TimeToSendPadding(int bytes) override {
    return module_ == nullptr ? 0 : module_->TimeToSendPadding(bytes);
  }

 private:
  RtpRtcp* module_ = nullptr;
};

// Carries frames from the decoder's thread to the test thread. Each payload is copied during the
// callback, so nothing here depends on the decoder's buffer afterwards.
class EngineFrameCollector : public FecFrameSink {
 public:
  int32_t DeliverUserPayload(uint32_t, const uint8_t* payload, uint32_t length,
                             const TavroRtcRTPHeader&, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.emplace_back(payload, payload + length);
    cv_.notify_all();
    return 0;
  }
  // The predicate is checked before waiting, so frames that arrived earlier are counted. The
  // result is false if the count is not reached within 60 seconds.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= count; });
  }
  // Returns a copy, so the caller can compare frames without holding the lock.
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> frames_;
};

TEST(RtpRtcpAsVideoEngine, X264ClipReachesTheFecDecoderWhole) {
  // Two time sources are in play: the tick clock faked here and the ManualClock handed to the
  // module. Whoever advances one has to advance the other by the same amount.
  TickTime::UseFakeClock(777000);
  ManualClock clock(5000000000LL);
  test::CapturingTransport transport;
  EnginePacingToModule pacing;
  PacedSender pacer(&pacing, 2000, 1.6f);
  BcManager manager(nullptr, &clock);
  std::unique_ptr<BitrateController> controller(
      BitrateController::CreateBitrateController(&clock, true));
  std::unique_ptr<ReceiveStatistics> statistics(ReceiveStatistics::Create(&clock));

  RtpRtcp::Configuration config;
  config.id = 0;
  config.audio = false;
  config.clock = &clock;
  config.receive_statistics = statistics.get();
  config.outgoing_transport = &transport;
  config.bandwidth_callback = controller->CreateRtcpBandwidthObserver();
  config.paced_sender = &pacer;
  config.bc_manager = &manager;
  // Declared after everything its configuration points to, so the module is destroyed before the
  // clock, transport, pacer and managers it uses.
  std::unique_ptr<RtpRtcp> module(RtpRtcp::CreateRtpRtcp(config));
  pacing.Bind(module.get());

  EXPECT_EQ(0, module->SetREMBStatus(false));
  EXPECT_EQ(0, module->SetStartTimestamp(0));
  EXPECT_EQ(0, module->SetGenericFECStatus(true, 116, 117));
  EXPECT_EQ(0, module->RegisterSendRtpHeaderExtension(kRtpExtensionVideoRotation, 5));
  // Takes the extension away again before any frame is sent; both calls have to succeed.
  EXPECT_EQ(0, module->DeregisterSendRtpHeaderExtension(kRtpExtensionVideoRotation));
  module->SetStorePacketsStatus(true, 600);
  EXPECT_EQ(0, module->SetRotation(0));
  EXPECT_EQ(0, module->SetPacingStatus(true));
  EXPECT_EQ(0, module->SetH264WebInterop(false));
  VideoCodec codec;
  strcpy(codec.payloadName, "H264");
  codec.payloadType = 107;
  codec.maxBitrate = 2000;
  ASSERT_EQ(0, module->RegisterSendPayload(codec));
  EXPECT_EQ(0, module->SetRTCPStatus(kRtcpCompound));
  EXPECT_EQ(0, module->SetSendingStatus(true));
  module->SetTargetSendBitrate({500000});

  test::X264Config x264;
  x264.width = 320;
  x264.height = 180;
  const std::vector<test::EncodedUnit> clip = test::EncodeClip(x264, 40);
  for (size_t f = 0; f < clip.size(); ++f) {
    const bool key = clip[f].type == test::PictureType::kIdr;
    // The manager hears of each frame before its packets are made, under the same number f that
    // SendOutgoingData receives below.
    manager.OnEncodedFrame(500, static_cast<uint32_t>(f), !key, 0);
    RTPVideoHeader header;
    header.codec = kRtpVideoH264;
    // Both clocks stand still in this loop, so the 40 frames share one capture time and are told
    // apart by RTP timestamps 3000 apart. The pacer's own Process is first called after the loop.
    ASSERT_EQ(0, module->SendOutgoingData(key ? kVideoFrameKey : kVideoFrameDelta, 107,
                                          static_cast<uint32_t>(f) * 3000, clock.NowMs(),
                                          clip[f].bytes.data(),
                                          static_cast<uint32_t>(clip[f].bytes.size()), nullptr,
                                          &header, static_cast<uint32_t>(f), 0));
    EXPECT_EQ(0, module->Process());
  }
  // The pacer runs until it has been quiet for a second.
  size_t quiet = 0, last = transport.PacketCount();
  // 200 rounds of 5 ms without a new packet make the quiet second. The limit of 100000 rounds, 500
  // seconds of fake time, ends the loop if packets never stop coming.
  for (int i = 0; i < 100000 && quiet < 200; ++i) {
    TickTime::AdvanceFakeClock(5);
    clock.AdvanceMs(5);
    pacer.Process();
    const size_t now = transport.PacketCount();
    // One new packet starts the count again, so a short pause between paced packets does not end
    // the loop early.
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  pacing.Bind(nullptr);

  EngineFrameCollector collector;
  // Declared after the collector, which therefore outlives the decoder that delivers into it.
  FecDecoder decoder(9, nullptr);
  decoder.SetUnpacker(&collector);
  // Every captured packet goes in, in sending order and without loss, so the frames have to come
  // out complete.
  for (const test::CapturedPacket& p : transport.Packets()) {
    FecPacketHeader h;
    ASSERT_TRUE(ParseFecPacketHeader(p.bytes.data(), p.bytes.size(), &h));
    EXPECT_EQ(module->SSRC(), h.ssrc);
    ASSERT_GE(decoder.IncomingPacket(p.bytes.data(), static_cast<int32_t>(p.bytes.size()), true), 0);
  }
  ASSERT_TRUE(collector.WaitFor(clip.size()));
  // Stopping the thread before the frames are read keeps late deliveries out of the comparison.
  decoder.StopDecodeThread();
  const std::vector<std::vector<uint8_t>> frames = collector.Frames();
  // WaitFor is content with at least this many frames; this check also catches extra ones.
  ASSERT_EQ(clip.size(), frames.size());
  for (size_t f = 0; f < clip.size(); ++f) {
    const std::vector<uint8_t>& original = clip[f].bytes;
    // Has to come before the comparison below, which reads original.size() bytes from the
    // delivered frame and would run past the end of a shorter one.
    ASSERT_GE(frames[f].size(), original.size()) << f;
    EXPECT_TRUE(std::equal(original.begin(), original.end(), frames[f].begin())) << f;
    // A delivered frame may be longer than the encoded one, but only by zero bytes at its end.
    EXPECT_TRUE(std::all_of(frames[f].begin() + original.size(), frames[f].end(),
                            [](uint8_t b) { return b == 0; }))
        << f;
  }
}

}  // namespace
}  // namespace TavroRTC
