// Lip sync, REMB and the wrapping receive estimator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "chat_engine/audio_engine.h"
#include "chat_engine/vie_remb.h"
#include "chat_engine/vie_sync_module.h"
#include "modules/interface/module_common_types.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "system_wrappers/interface/clock.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

const uint32_t kSyncUid = 42;
const uint32_t kSyncTicksPerMs = 90;

// The audio side's delays, as the test sets them.
class FakeDelaySource : public VoEVideoSync {
 public:
  int Release() override { return 0; }
  int GetPlayoutBufferSize(int&) override { return 0; }
  int SetMinimumPlayoutDelay(unsigned int, int ms) override { return minimum = ms, 0; }
  int SetInitialPlayoutDelay(unsigned int, int) override { return 0; }
  int GetDelayEstimate(unsigned int, int* delayMs, int* playoutDelayMs) override {
    if (fail) return -1;
    *delayMs = jitter;
    *playoutDelayMs = playout;
    return 0;
  }
  int GetLeastRequiredDelayMS(unsigned int) override { return 0; }
  int SetInitTimestamp(unsigned int, unsigned int) override { return 0; }
  int SetInitSequenceNumber(unsigned int, short) override { return 0; }
  int GetPlayoutTimestamp(unsigned int, unsigned int&) override { return 0; }
  int GetNTP(unsigned int, unsigned int&, unsigned int&) override { return 0; }
  int GetLeastRequiredDelay(unsigned int, int&) override { return 0; }
  int GetLastPacketTime(unsigned int, int64_t&) override { return 0; }

  int jitter = 0;
  int playout = 0;
  bool fail = false;
  int minimum = -1;
};

class RecordingSyncCallback : public ViESyncCallback {
 public:
  int SyncCurrentVideoDelay(uint32_t) override { return currentDelay; }
  int SetVideoMinimumDelay(uint32_t, int ms, bool fromSync) override {
    minimums.push_back(ms);
    EXPECT_TRUE(fromSync);
    return 0;
  }
  void SyncSetVideoDelayLimit(uint32_t, int ms) override { limits.push_back(ms); }
  void SyncUserList(std::deque<uint32_t>* uids) override { uids->push_back(kSyncUid); }
  int currentDelay = 0;
  std::vector<int> minimums;
  std::vector<int> limits;
};

class ViESyncModuleTest : public ::testing::Test {
 protected:
  ViESyncModuleTest() : clock_(50000 * 1000) {}
  void SetUp() override { evp_ = VideoFecFrameMode(); }
  void TearDown() override { SetVideoFecFrameMode(evp_); }

  ManualClock clock_;
  FakeDelaySource audio_;
  RecordingSyncCallback callback_;
  bool evp_ = true;
};

TEST_F(ViESyncModuleTest, RenderTimeStepsTowardTheAudioDelayAndSpacesFrames) {
  SetVideoFecFrameMode(true);
  ViESyncModule sync(nullptr, nullptr, &callback_, &audio_, &clock_);
  ASSERT_EQ(0, sync.ConfigureSync(kSyncUid, &audio_));
  audio_.jitter = 1000;
  ASSERT_EQ(0, sync.Process());
  ASSERT_EQ(300, sync.TargetDelay(kSyncUid));
  ASSERT_EQ(std::vector<int>{300}, callback_.minimums);  // smoothed total: 0.3 x 1000
  uint32_t ts = 1000;
  EXPECT_EQ(clock_.NowMs(), sync.RenderTimeMs(kSyncUid, ts));
  for (int step = 1; step <= 4; ++step) {
    clock_.AdvanceMs(66);
    ts += 66 * kSyncTicksPerMs;
    EXPECT_EQ(clock_.NowMs() + std::min(step * 100, 300), sync.RenderTimeMs(kSyncUid, ts)) << step;
  }
  // Frames 20 ms apart in RTP time, arriving at once, are still 5 ms apart.
  ViESyncModule spaced(nullptr, nullptr, &callback_, &audio_, &clock_);
  spaced.ConfigureSync(kSyncUid, &audio_);
  int64_t last = spaced.RenderTimeMs(kSyncUid, ts);
  for (int i = 1; i <= 5; ++i) {
    const int64_t next = spaced.RenderTimeMs(kSyncUid, ts + i * 20 * kSyncTicksPerMs);
    EXPECT_GE(next - last, 5);
    last = next;
  }
  // Unknown users render now.
  EXPECT_EQ(clock_.NowMs(), sync.RenderTimeMs(7, ts));
}

// A sender restart or a switch to a stream with another timestamp base steps the RTP time back
// or far ahead: the user's timing restarts instead of running hours ahead of the render queue.
TEST_F(ViESyncModuleTest, TimestampStepRestartsTheUsersTiming) {
  SetVideoFecFrameMode(true);
  ViESyncModule sync(nullptr, nullptr, &callback_, &audio_, &clock_);
  sync.ConfigureSync(kSyncUid, &audio_);
  const uint32_t steps[] = {900000, 900000 + 3000, 5000 /* back */, 5000 + 3000,
                            5000 + 3000 + 3600u * 1000 * kSyncTicksPerMs /* an hour ahead */,
                            5000 + 6000 + 3600u * 1000 * kSyncTicksPerMs};
  for (uint32_t ts : steps) {
    clock_.AdvanceMs(33);
    const int64_t render = sync.RenderTimeMs(kSyncUid, ts);
    EXPECT_LE(render, clock_.NowMs() + 10000) << ts;
    EXPECT_GE(render, clock_.NowMs()) << ts;
  }
}

TEST_F(ViESyncModuleTest, StandardModeLimitsOnceAfterZeroReadingsAndSteersTheDelay) {
  SetVideoFecFrameMode(false);
  ViESyncModule sync(nullptr, nullptr, &callback_, &audio_, &clock_);
  sync.ConfigureSync(kSyncUid, &audio_);
  for (int i = 0; i < 6; ++i) sync.Process();
  EXPECT_EQ(std::vector<int>{10000}, callback_.limits);
  EXPECT_TRUE(callback_.minimums.empty());
  // The video delay moves an eighth of the way to the audio's total.
  audio_.jitter = 100;
  audio_.playout = 60;
  callback_.currentDelay = 0;
  sync.Process();
  EXPECT_EQ(std::vector<int>{20}, callback_.minimums);
  EXPECT_EQ(clock_.NowMs() - 60, sync.RenderTimeMs(kSyncUid, 1234));
  // A failed read skips the user.
  audio_.fail = true;
  sync.Process();
  EXPECT_EQ(1u, callback_.minimums.size());
}

TEST_F(ViESyncModuleTest, PassWithoutInterfacesOnlyTraces) {
  tavro::test::TraceCollector traces;
  ViESyncModule sync(nullptr, nullptr, &callback_, nullptr, &clock_);
  EXPECT_EQ(0, sync.Process());
  EXPECT_EQ(1, traces.Count("Sync module process alive but sync interface or callback not registered"));
  EXPECT_TRUE(callback_.minimums.empty());
  EXPECT_EQ(0u, sync.UserCount());
  EXPECT_EQ(-1, sync.SetTargetBufferingDelay(100));
  EXPECT_EQ(1000, sync.TimeUntilNextProcess());
  clock_.AdvanceMs(400);
  EXPECT_EQ(600, sync.TimeUntilNextProcess());
}

// The API thread configures the audio side again and again, two users each with an audio
// interface of its own, while another thread passes buffering delays on: every delay reaches an
// interface on that interface's own channel (interface and channel are read as one pair under
// the module's lock), in order, and none is lost.
TEST_F(ViESyncModuleTest, BufferingDelaysWhileTheAudioSideIsConfiguredAgain) {
  struct ChannelLog : FakeDelaySource {
    int SetMinimumPlayoutDelay(unsigned int channel, int ms) override {
      calls.emplace_back(channel, ms);
      return 0;
    }
    std::vector<std::pair<unsigned int, int>> calls;  // the delaying thread's only
  };
  const uint32_t kUids[] = {7, 9};
  ChannelLog sides[2];
  ViESyncModule sync(nullptr, nullptr, &callback_, &sides[0], &clock_);
  ASSERT_EQ(0, sync.ConfigureSync(kUids[0], &sides[0]));
  std::atomic<bool> done{false};
  std::atomic<int> configured{0};
  int last_side = 0;  // read after the join
  std::thread api([&] {
    for (int i = 1; !done.load(); ++i) {
      last_side = i % 2;
      sync.ConfigureSync(kUids[last_side], &sides[last_side]);
      configured.store(i);
    }
  });
  // On until both interfaces have had delays and the configurations went on meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int delays = 0;
  while (delays < 2000 || configured.load() < 2000 || sides[0].calls.empty() ||
         sides[1].calls.empty()) {
    if (std::chrono::steady_clock::now() > deadline) break;
    if (sync.SetTargetBufferingDelay(++delays) != 0) {
      ADD_FAILURE() << "delay " << delays << " refused";
      break;
    }
  }
  done = true;
  api.join();
  ASSERT_FALSE(sides[0].calls.empty());
  ASSERT_FALSE(sides[1].calls.empty());
  size_t heard = 0;
  for (int s = 0; s < 2; ++s) {
    int previous = 0;
    for (const auto& call : sides[s].calls) {
      ASSERT_EQ(kUids[s], call.first) << "delay " << call.second;
      ASSERT_GT(call.second, previous);
      previous = call.second;
    }
    heard += sides[s].calls.size();
  }
  EXPECT_EQ(static_cast<size_t>(delays), heard);
  // The last delay goes to the side configured last, on its channel.
  ASSERT_EQ(0, sync.SetTargetBufferingDelay(123456));
  const std::pair<unsigned int, int> last(kUids[last_side], 123456);
  EXPECT_EQ(last, sides[last_side].calls.back());
}

TEST(StreamSynchronization, MeasurementsAndDelaySteps) {
  StreamSynchronization::Measurements audio;
  EXPECT_TRUE(StreamSynchronization::UpdateMeasurements(&audio, 100, 0, 8000));
  EXPECT_FALSE(StreamSynchronization::UpdateMeasurements(&audio, 100, 0, 8000));
  EXPECT_TRUE(StreamSynchronization::UpdateMeasurements(&audio, 101, 0, 16000));
  EXPECT_TRUE(StreamSynchronization::UpdateMeasurements(&audio, 102, 0, 24000));
  ASSERT_EQ(2u, audio.rtcp.size());
  EXPECT_EQ(102u, audio.rtcp.front().ntp_secs);
  StreamSynchronization::Measurements video;
  StreamSynchronization::UpdateMeasurements(&video, 101, 0, 90000);
  StreamSynchronization::UpdateMeasurements(&video, 102, 0, 180000);
  // Captured at the same instant, video received 150 ms after audio.
  audio.latest_timestamp = 24000;
  audio.latest_receive_time_ms = 1000;
  video.latest_timestamp = 180000;
  video.latest_receive_time_ms = 1150;
  int relative = 0;
  ASSERT_TRUE(StreamSynchronization::ComputeRelativeDelay(audio, video, &relative));
  EXPECT_EQ(150, relative);
  StreamSynchronization sync(1, 1);
  int audioTarget = 0, videoTarget = 0;
  // A small difference only accumulates.
  EXPECT_FALSE(sync.ComputeDelays(20, 0, &audioTarget, &videoTarget));
  // Video late: audio waits, by at most 80 ms a step.
  EXPECT_TRUE(sync.ComputeDelays(1000, 0, &audioTarget, &videoTarget));
  EXPECT_EQ(80, audioTarget);
  EXPECT_EQ(0, videoTarget);
  sync.SetTargetBufferingDelay(50);
  EXPECT_EQ(130, sync.extraAudioDelay());
}

class VieRembTest : public ::testing::Test {
 protected:
  VieRembTest() : clock_(10000 * 1000) {}
  void SetUp() override {
    RtpRtcp::Configuration config;
    config.clock = &clock_;
    module_.reset(RtpRtcp::CreateRtpRtcp(config));
  }
  ManualClock clock_;
  std::unique_ptr<RtpRtcp> module_;
};

TEST_F(VieRembTest, DropBelowThresholdGoesOutAtOnceOtherwiseEvery200Ms) {
  tavro::test::TraceCollector traces;
  VieRemb remb(&clock_);
  const std::vector<unsigned int> ssrcs = {1234};
  // Without a module nothing is sent, however long it waits.
  clock_.AdvanceMs(1000);
  remb.OnReceiveBitrateChanged(ssrcs, 100000);
  EXPECT_FALSE(remb.InUse());
  remb.AddReceiveChannel(module_.get());
  remb.AddReceiveChannel(module_.get());
  EXPECT_TRUE(remb.InUse());
  clock_.AdvanceMs(200);
  remb.OnReceiveBitrateChanged(ssrcs, 100000);
  EXPECT_EQ(1, traces.Count("SetREMBData(bitrate:100000"));
  // 150 ms later, 96 % goes out at once; 97 % waits for the 200 ms.
  clock_.AdvanceMs(150);
  remb.OnReceiveBitrateChanged(ssrcs, 96000);
  EXPECT_EQ(1, traces.Count("SetREMBData(bitrate:96000"));
  remb.OnReceiveBitrateChanged(ssrcs, 96000);  // current = last sent again
  clock_.AdvanceMs(150);
  remb.OnReceiveBitrateChanged(ssrcs, 93120);  // 97 % of 96000
  EXPECT_EQ(0, traces.Count("SetREMBData(bitrate:93120"));
  clock_.AdvanceMs(50);
  remb.OnReceiveBitrateChanged(ssrcs, 93120);
  EXPECT_EQ(1, traces.Count("SetREMBData(bitrate:93120"));
  remb.RemoveReceiveChannel(module_.get());
  EXPECT_FALSE(remb.InUse());
}

TEST(WrappingBitrateEstimator, SwitchesOnAbsoluteSendTimeAndBackAfter30Packets) {
  tavro::test::TraceCollector traces;
  ManualClock clock(1000 * 1000);
  VieRemb remb(&clock);
  WrappingBitrateEstimator estimator(0, &remb, &clock, ChannelGroup::kMinBitrateBps);
  RTPHeader plain;
  plain.ssrc = 5;
  RTPHeader withAbs = plain;
  withAbs.extension.hasAbsoluteSendTime = true;
  estimator.IncomingPacket(clock.NowMs(), 1000, plain);
  EXPECT_FALSE(estimator.UsingAbsoluteSendTime());
  estimator.IncomingPacket(clock.NowMs(), 1000, withAbs);
  EXPECT_TRUE(estimator.UsingAbsoluteSendTime());
  EXPECT_EQ(1, traces.Count("Switching to absolute send time RBE."));
  for (int i = 0; i < 29; ++i) estimator.IncomingPacket(clock.NowMs(), 1000, plain);
  EXPECT_TRUE(estimator.UsingAbsoluteSendTime());
  estimator.IncomingPacket(clock.NowMs(), 1000, withAbs);  // restarts the count
  for (int i = 0; i < 29; ++i) estimator.IncomingPacket(clock.NowMs(), 1000, plain);
  EXPECT_TRUE(estimator.UsingAbsoluteSendTime());
  estimator.IncomingPacket(clock.NowMs(), 1000, plain);
  EXPECT_FALSE(estimator.UsingAbsoluteSendTime());
  EXPECT_EQ(1, traces.Count("Switching to transmission time offset RBE."));
}

TEST(ChannelGroup, KeepsChannelsAndItsEstimator) {
  ChannelGroup group(0, nullptr, nullptr);
  EXPECT_TRUE(group.Empty());
  group.AddChannel(3);
  EXPECT_TRUE(group.HasChannel(3));
  EXPECT_NE(nullptr, group.GetBitrateController());
  EXPECT_NE(nullptr, group.GetRemoteBitrateEstimator());
  group.RemoveChannel(3, 99);
  EXPECT_TRUE(group.Empty());
}

}  // namespace
}  // namespace TavroRTC
