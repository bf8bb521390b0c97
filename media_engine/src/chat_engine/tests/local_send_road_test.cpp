// The local side of the video engine: the captured pictures' road through the frame observer,
// the processing module and the real send coding module to the local recording sink and onto the
// wire, and the local figures and feedback of what was sent. Shared pieces in
// local_send_road_fixture.h.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chat_engine/participant_manager.h"
#include "local_send_road_fixture.h"
#include "modules/interface/network_condition.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "modules/vbfec/interface/feedback_message.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "real_picture.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace local_send_test {

void LocalSendRoadTest::RunMixingRoad(bool unifiedRoleSwitch, size_t wanted) {
  Set("{\"che.video.local.camera_index\":1024,\"che.video.local.send\":false,"
      "\"che.video.recording\":true,\"che.video.videoCodecIndex\":1}");
  SentUnitsFiles files;
  RegisterICMFileObserver(&files);
  PaintingObserver painter;
  registerVideoFrameObserver(&painter);
  MakeEngine();
  SentPacketListener listener;
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(0, engine_->setVideoParameters(kRoadWidth, kRoadHeight, 15, 500000));
  Set("{\"che.audienceMode\":false,\"che.video.recording\":false}");
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  ASSERT_TRUE(engine_->isCapturing());
  EXPECT_EQ("TavroCapExternalDevice", engine_->captureDeviceName());
  // The external source ticks at the codec's rate with a picture the observer paints: 150
  // pictures are 10 s of it, however late a loaded machine runs the ticks.
  auto paintedCount = [&painter] {
    std::lock_guard<std::mutex> lock(painter.mutex);
    return painter.painted.size();
  };
  // The rebuild drops the few pictures its old encoder still held.
  size_t lostAtRebuild = 0;
  if (unifiedRoleSwitch) {
    // As the recorder's mode switch does: the live application mode, then the role.
    collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
    ASSERT_EQ(0, engine_->setClientRole(5, true));
    ASSERT_TRUE(engine_->isCapturing());
    wanted += paintedCount();
    lostAtRebuild = 10;
  }
  test::WaitUntil([&] { return paintedCount() >= wanted; }, 120000);
  ASSERT_EQ(0, engine_->stopCapture());
  const size_t paintedPictures = paintedCount();
  ASSERT_GE(paintedPictures, wanted);
  // Local sending is off: the packer's packets stop at the engine.
  EXPECT_EQ(0u, listener.count());
  EXPECT_GT(engine_->withheldPackets(), 0u);
  // The pictures queued before the stop leave the encoder.
  test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(files.local.mutex);
        return files.local.units.size() >= engine_->encodedFrames();
      },
      60000);

  test::TempDir dir;
  {
    std::ofstream out(dir.File("sent.h264"), std::ios::binary);
    std::lock_guard<std::mutex> lock(files.local.mutex);
    for (const auto& unit : files.local.units)
      out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
  }
  ASSERT_TRUE(test::RunFfmpeg({"-loglevel", "error", "-y", "-f", "h264", "-i", dir.File("sent.h264"), "-fps_mode",
                               "passthrough", "-f",
                               "rawvideo", "-pix_fmt", "yuv420p", dir.File("sent.yuv")}));
  std::ifstream in(dir.File("sent.yuv"), std::ios::binary);
  std::vector<uint8_t> yuv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t frameBytes = static_cast<size_t>(kRoadWidth * kRoadHeight * 3 / 2);
  ASSERT_EQ(0u, yuv.size() % frameBytes);
  const size_t pictures = yuv.size() / frameBytes;
  // Every painted picture is encoded, but for the few a stop can catch in the encoder's queue.
  EXPECT_GE(pictures + 5 + lostAtRebuild, paintedPictures);
  EXPECT_LE(pictures, paintedPictures);
  int previous = -1;
  double worst = 99.0;
  for (size_t i = 0; i < pictures; ++i) {
    const uint8_t* y = yuv.data() + i * frameBytes;
    const int n = ReadNumber(y, kRoadWidth);
    ASSERT_GT(n, previous) << "picture " << i;
    previous = n;
    std::lock_guard<std::mutex> lock(painter.mutex);
    auto it = painter.painted.find(n);
    ASSERT_NE(painter.painted.end(), it) << "number " << n;
    worst = std::min(worst, LumaPsnr(y, it->second.data(), it->second.size()));
  }
  EXPECT_GT(worst, 30.0);
  collection_->applicationMode = 0;
}

}  // namespace local_send_test

namespace {

using namespace local_send_test;

// The recorder's mixing road: settings before the engine starts, then what its server mode
// does; with `unifiedRoleSwitch`, the live application mode and the switch to unified
// communication (role 5) the recorder makes when its first user arrives, which rebuilds the
// engine under the running capture. Every painted picture must reach the sink as painted: the
// composed canvas is upright already, whatever orientation a camera would have.
TEST_F(LocalSendRoadTest, MixingRoadEncodesThePaintedPicturesIntoTheLocalSink) {
  RunMixingRoad(false, 150);
}

TEST_F(LocalSendRoadTest, MixingRoadAfterTheSwitchToUnifiedCommunicationEncodesThePicturesUpright) {
  RunMixingRoad(true, 30);
}

TEST_F(LocalSendRoadTest, SentPacketsCarryCodecVersionAndRotation) {
  struct Case {
    const char* settings;
    int codec;
    int standardFlag;
  } cases[] = {
      {"{\"che.video.standardVP8\":false}", 4, 0},
      {"{\"che.video.standardVP8\":true}", 2, 8},
  };
  for (const Case& c : cases) {
    Set("{\"che.video.local.camera_index\":1024,\"che.video.local.send\":true,\"che.video.videoCodecIndex\":1}");
    Set(c.settings);
    // The local user's record outlives an engine: each case starts without a size told.
    tavro::ParticipantManager::Instance().DeleteParticipant(0);
    MakeEngine();
    SentPacketListener listener;
    engine_->registerVideoListener(&listener);
    ASSERT_EQ(0, engine_->init());
    ASSERT_EQ(0, engine_->startCapture(nullptr));
    test::WaitUntil([&] { return listener.count() >= 10; }, 60000);
    ASSERT_EQ(0, engine_->stopCapture());
    engine_.reset();
    std::lock_guard<std::mutex> lock(listener.mutex);
    ASSERT_GE(listener.infos.size(), 10u) << c.settings;
    for (size_t i = 0; i < listener.infos.size(); ++i) {
      const auto& info = listener.infos[i];
      EXPECT_EQ(c.codec, info.codec);
      EXPECT_EQ(1, info.desc5);
      EXPECT_EQ(c.standardFlag, info.desc4 & 8);
      EXPECT_EQ(0, info.streamType);
      // The external source turns by 90 degrees: one quarter turn in the own framing.
      if (c.codec == 4) EXPECT_EQ(1, listener.bytes[i][1] & 0x03);
    }
    // The local stream's size and turn are told once, when they first become known.
    ASSERT_EQ(1u, listener.sizes.size()) << c.settings;
    EXPECT_EQ((std::array<int, 4>{0, 640, 360, 90}), listener.sizes[0]);
  }
}

// An engine that switches from its own framing to the standard road sends the picture's rotation
// in the RTP header extension on every packet, as one that started on the standard road does.
TEST_F(LocalSendRoadTest, SwitchToTheStandardRoadCarriesTheRotationExtension) {
  Set("{\"che.video.local.camera_index\":1024,\"che.video.local.send\":true,"
      "\"che.video.videoCodecIndex\":1,\"che.video.standardVP8\":false}");
  tavro::ParticipantManager::Instance().DeleteParticipant(0);
  SentPacketListener listener;
  std::shared_ptr<void> engineFirst(nullptr, [this](void*) { engine_.reset(); });
  MakeEngine();
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setCodec(1));  // the standard family, H.264
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  test::WaitUntil([&] { return listener.count() >= 10; }, 60000);
  ASSERT_EQ(0, engine_->stopCapture());
  engine_.reset();
  std::lock_guard<std::mutex> lock(listener.mutex);
  ASSERT_GE(listener.infos.size(), 10u);
  for (size_t i = 0; i < listener.infos.size(); ++i) {
    EXPECT_EQ(2, listener.infos[i].codec);
    ASSERT_GE(listener.bytes[i].size(), 12u);
    EXPECT_EQ(2, listener.bytes[i][0] >> 6);
    EXPECT_NE(0, listener.bytes[i][0] & 0x10) << "packet " << i << " has no header extension";
  }
}

// The local recording sink is started by every capture start, and only by one that succeeds.
TEST_F(LocalSendRoadTest, CaptureStartStartsTheLocalRecordingSink) {
  Set("{\"che.video.local.camera_index\":1024,\"che.video.videoCodecIndex\":1}");
  SentUnitsFiles files;
  RegisterICMFileObserver(&files);
  std::shared_ptr<void> engineFirst(nullptr, [this](void*) { engine_.reset(); });
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  // Receive-only: nothing is captured, the sink is not started.
  Set("{\"che.audienceMode\":true}");
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_EQ(0, files.local.videoEnabled.load());
  Set("{\"che.audienceMode\":false}");
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_EQ(1, files.local.videoEnabled.load());
  ASSERT_EQ(0, engine_->stopCapture());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_EQ(2, files.local.videoEnabled.load());
  ASSERT_EQ(0, engine_->stopCapture());
}

// Terminating the engine publishes the last period's figures once, marked as not initialised.
TEST_F(LocalSendRoadTest, TerminatePublishesTheLastPeriod) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  LocalStatsListener listener;
  std::shared_ptr<void> engineFirst(nullptr, [this](void*) { engine_.reset(); });
  MakeEngine();
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    ASSERT_EQ(1, listener.reports);
    EXPECT_NE(0, listener.last.value[Local::kFlags] & (1 << 27));
  }
  ASSERT_EQ(0, engine_->terminate());
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    ASSERT_EQ(2, listener.reports);
    EXPECT_EQ(0, listener.last.value[Local::kFlags] & (1 << 27));
  }
  // Not initialised: nothing more is published.
  ASSERT_EQ(0, engine_->terminate());
  std::lock_guard<std::mutex> lock(listener.mutex);
  EXPECT_EQ(2, listener.reports);
}

// With the recorder's mixing capture running and sending on, a period's local figures carry the
// codec size, the captured size and exactly the pictures delivered to the send road in the period.
TEST_F(LocalSendRoadTest, PeriodReportCarriesTheMixingCapturesFigures) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  GatedCaptureObserver gate;
  LocalStatsListener listener;
  std::shared_ptr<void> engineFirst;
  ASSERT_NO_FATAL_FAILURE(StartGatedMixingCapture(gate, listener, engineFirst));
  ASSERT_TRUE(test::WaitUntil([&] { return gate.passed >= 3; }, 60000));
  ASSERT_TRUE(gate.HoldAndSettle());
  engine_->onTimer();  // the first period starts
  const uint64_t encodedBefore = engine_->encodedFrames();
  const int passedBefore = gate.passed;  // held: nothing passes until released
  gate.hold = false;
  ASSERT_TRUE(test::WaitUntil([&] { return gate.passed >= passedBefore + 10; }, 60000));
  ASSERT_TRUE(gate.HoldAndSettle());
  const int encodedInPeriod = static_cast<int>(engine_->encodedFrames() - encodedBefore);
  const int deliveredInPeriod = gate.passed - passedBefore;
  engine_->onTimer();
  Local local;
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    local = listener.last;
  }
  EXPECT_GE(encodedInPeriod, 10);
  EXPECT_EQ(deliveredInPeriod, local.value[Local::kEncoderFrames]);
  EXPECT_EQ(640, local.value[Local::kWidth]);
  EXPECT_EQ(360, local.value[Local::kHeight]);
  EXPECT_EQ(gate.width.load(), local.value[Local::kCapturedWidth]);
  EXPECT_EQ(gate.height.load(), local.value[Local::kCapturedHeight]);
  EXPECT_GT(local.value[Local::kCapturedWidth], 0);
  EXPECT_EQ(engine_->captureId(), local.value[Local::kCaptureState]);
  // The period's counts start again; the sizes stay.
  const Local after = engine_->localVideoStat();
  EXPECT_EQ(0, after.value[Local::kEncoderFrames]);
  EXPECT_EQ(640, after.value[Local::kWidth]);
  ASSERT_EQ(0, engine_->stopCapture());
}

// The period's flags tell whether the last picture given to the encoder was a texture: camera
// pictures clear the bit, a texture picture sets it until the next camera picture.
TEST_F(LocalSendRoadTest, PeriodFlagsTellWhetherTheLastPictureWasATexture) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  const int32_t kTextureBit = 1 << 26;
  GatedCaptureObserver gate;
  LocalStatsListener listener;
  std::shared_ptr<void> engineFirst;
  ASSERT_NO_FATAL_FAILURE(StartGatedMixingCapture(gate, listener, engineFirst));
  auto periodFlags = [&] {
    engine_->onTimer();
    std::lock_guard<std::mutex> lock(listener.mutex);
    return listener.last.value[Local::kFlags];
  };
  ASSERT_TRUE(test::WaitUntil([&] { return gate.passed >= 3; }, 60000));
  ASSERT_TRUE(gate.HoldAndSettle());
  engine_->onTimer();  // the first period starts
  EXPECT_EQ(0, periodFlags() & kTextureBit);

  I420VideoFrame texture;
  ASSERT_EQ(0, texture.CreateEmptyFrame(640, 360, 640, 320, 320));
  memset(texture.buffer(kYPlane), 80, static_cast<size_t>(texture.allocated_size(kYPlane)));
  memset(texture.buffer(kUPlane), 128, static_cast<size_t>(texture.allocated_size(kUPlane)));
  memset(texture.buffer(kVPlane), 128, static_cast<size_t>(texture.allocated_size(kVPlane)));
  engine_->DeliverTexture(&texture, 0, nullptr);
  EXPECT_NE(0, periodFlags() & kTextureBit);

  const int passed = gate.passed;
  gate.hold = false;
  ASSERT_TRUE(test::WaitUntil([&] { return gate.passed > passed; }, 60000));
  ASSERT_TRUE(gate.HoldAndSettle());
  EXPECT_EQ(0, periodFlags() & kTextureBit);
  ASSERT_EQ(0, engine_->stopCapture());
}

// An audience member of a live channel reports no capturer figures, judged by the collection's
// values of the report's time: the server-mode switch turns the engine into one without a new
// init.
TEST_F(LocalSendRoadTest, PeriodReportOfALiveAudienceMemberLeavesTheCapturerOut) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  GatedCaptureObserver gate;
  LocalStatsListener listener;
  std::shared_ptr<void> engineFirst;
  ASSERT_NO_FATAL_FAILURE(StartGatedMixingCapture(gate, listener, engineFirst));
  ASSERT_TRUE(test::WaitUntil([&] { return gate.passed >= 3; }, 60000));
  engine_->onTimer();  // the first period starts
  auto capturedWidth = [&] {
    engine_->onTimer();
    std::lock_guard<std::mutex> lock(listener.mutex);
    return listener.last.value[Local::kCapturedWidth];
  };
  EXPECT_GT(capturedWidth(), 0);
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, capturedWidth());
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    EXPECT_EQ(0, listener.last.value[Local::kCapturedHeight]);
    EXPECT_EQ(0, listener.last.value[Local::kCaptureStatus]);
  }
  Set("{\"che.audienceMode\":false}");
  EXPECT_GT(capturedWidth(), 0);
  ASSERT_EQ(0, engine_->stopCapture());
}

// A standard-mode live send tells the feedback manager of every main-stream frame: its
// send-time table fills (the peers' good/bad reports are measured against it).
TEST_F(LocalSendRoadTest, StandardLiveSendFillsTheFeedbackSendTimes) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024,\"che.video.local.send\":true,"
      "\"che.video.videoCodecIndex\":1}");
  MakeEngine();
  SentPacketListener listener;
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  uint32_t keyFrames = 0, deltaFrames = 0;
  test::WaitUntil(
      [&] { return engine_->SendCodecStatistics(&keyFrames, &deltaFrames) == 0 && keyFrames + deltaFrames >= 10; },
      60000);
  ASSERT_GE(keyFrames, 1u);
  ASSERT_GE(keyFrames + deltaFrames, 10u);
  auto stamped = [this] {
    int count = 0;
    for (uint32_t frame = 0; frame < 256; ++frame) count += engine_->fecManager()->SendTimeMs(frame) > 0 ? 1 : 0;
    return count;
  };
  EXPECT_GE(stamped(), 10);
  // A stopped capture starts the feedback afresh.
  ASSERT_EQ(0, engine_->stopCapture());
  EXPECT_EQ(0, stamped());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  // A broadcaster that becomes a solo broadcaster keeps its engine; only the frame table goes.
  ASSERT_EQ(1, engine_->roleMode());
  EXPECT_EQ(0, engine_->setClientRole(2, true));
  EXPECT_EQ(2, engine_->roleMode());
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ(0, engine_->stopCapture());
  collection_->applicationMode = 0;
}

// In the own framing outside a live channel the feedback manager, told of the encoder's frames,
// raises the redundancy level with the first key frame: from then on every VP8 frame leaves with
// one parity packet per media packet (before, the manager never heard of the encoder and every
// frame left unprotected).
TEST_F(LocalSendRoadTest, OwnFramingProtectsTheSentFramesFromTheFirstKeyFrame) {
  Set("{\"che.video.standardVP8\":false,\"che.video.local.camera_index\":1024,\"che.video.local.send\":true,"
      "\"che.video.videoCodecIndex\":0}");
  MakeEngine();
  SentPacketListener listener;
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  ASSERT_TRUE(TavroRTC::VideoFecFrameMode());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  // A few frames: the key frame alone fills dozens of packets.
  auto framesSent = [&listener] {
    std::lock_guard<std::mutex> lock(listener.mutex);
    std::set<uint32_t> frames;
    FecPacketHeader header;
    for (const auto& bytes : listener.bytes)
      if (ParseFecPacketHeader(bytes.data(), bytes.size(), &header)) frames.insert(header.timestamp);
    return frames.size();
  };
  ASSERT_TRUE(test::WaitUntil([&] { return framesSent() >= 5; }, 60000));
  EXPECT_EQ(1, engine_->fecManager()->GetRedundancyLevel());
  ASSERT_EQ(0, engine_->stopCapture());
  engine_.reset();
  std::lock_guard<std::mutex> lock(listener.mutex);
  std::set<uint32_t> frames, unprotected;
  int parity = 0;
  for (const auto& bytes : listener.bytes) {
    FecPacketHeader header;
    ASSERT_TRUE(ParseFecPacketHeader(bytes.data(), bytes.size(), &header));
    ASSERT_EQ(static_cast<int>(kFecPayloadTypeVp8), FecPayloadType(header.type_byte));
    frames.insert(header.timestamp);
    if (header.parity_count != header.media_count) unprotected.insert(header.timestamp);
    if (header.packet_index >= header.media_count) ++parity;
  }
  EXPECT_GE(frames.size(), 5u);
  EXPECT_EQ(0u, unprotected.size()) << "of " << frames.size() << " frames";
  EXPECT_GT(parity, 0);
}

// What the receivers of a standard-mode live send report back, relayed by the media server and
// handed to the engine's receive entry as the bridge does (flag set: it came from the server),
// reaches the send side: the delays of the frames they report bad, measured against the
// send-time table, are the period's round-trip figure, and the loss they report is the
// network condition the audio side adapts to.
TEST_F(LocalSendRoadTest, StandardLiveSendTakesTheRelayedFeedback) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024,\"che.video.local.send\":true,"
      "\"che.video.videoCodecIndex\":1}");
  LocalStatsListener listener;
  MakeEngine();
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  BcManager* manager = engine_->fecManager();
  const int kSamples = 16;  // the delay ring: its average counts once it is full
  auto stampedFrames = [manager] {
    std::vector<uint32_t> frames;
    for (uint32_t frame = 0; frame < 256; ++frame)
      if (manager->SendTimeMs(frame) > 0) frames.push_back(frame);
    return frames;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return stampedFrames().size() >= kSamples + 4u; }, 60000));
  const std::vector<uint32_t> sent = stampedFrames();
  const uint32_t kReceiver = 41;
  auto relay = [&](const FeedbackMessage& message) {
    const std::vector<uint8_t> bytes = message.Serialize();
    return engine_->receiveFeedbackPacket(kReceiver, bytes.data(), static_cast<uint16_t>(bytes.size()), 1);
  };
  const uint8_t history[kGoodBadHistoryLength] = {};
  engine_->onTimer();  // a period without reports
  for (int i = 0; i < kSamples; ++i) {
    const uint8_t bad = 0;
    ASSERT_EQ(0, relay(BuildGoodBadInfo(sent[i], &bad, 1, history)));
  }
  engine_->onTimer();
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    EXPECT_GT(listener.last.value[Local::kFecRtt], 0);
  }
  const struct {
    double loss;
    int conditionClass;
  } reports[] = {{0.12, kNetworkConditionBad}, {0.0, kNetworkConditionGood}};
  for (const auto& r : reports) {
    LossReport report;
    report.loss_rate = r.loss;
    ASSERT_EQ(0, relay(BuildLossReport(report)));
    RemoteUserFeedback feedback;
    ASSERT_TRUE(manager->GetRemoteUserFeedback(kReceiver, &feedback));
    EXPECT_NEAR(r.loss, feedback.loss_report.loss_rate, 0.001);
    EXPECT_EQ(r.conditionClass, ProcessNetworkCondition().conditionClass.load()) << r.loss;
  }
  EXPECT_EQ(0, engine_->stopCapture());
  engine_.reset();
  EXPECT_EQ(kNetworkConditionUnknown, ProcessNetworkCondition().conditionClass.load());
  collection_->applicationMode = 0;
}

}  // namespace
}  // namespace TavroRTC
