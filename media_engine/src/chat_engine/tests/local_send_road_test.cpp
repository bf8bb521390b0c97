// The local side of the video engine: the captured pictures' road through the frame observer,
// the processing module and the real send coding module to the local recording sink, and the
// capture and send-codec controls around it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine_api.h"
#include "common_video/interface/i420_video_frame.h"
#include "main/rtc_parameters.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/interface/network_condition.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "modules/vbfec/interface/feedback_message.h"
#include "modules/video_capture/interface/video_capture.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "modules/video_capture/video_capture_impl.h"
#include "real_picture.h"
#include "trace_collector.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "chat_engine/tests/silent_chat_observer.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

const int kRoadWidth = 640;
const int kRoadHeight = 360;
const int kNumberBits = 12;

// The local recording sink: every unit the encoder wrote, in order.
class SentUnitsFile final : public ICMFile {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override { return 0; }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t* data, int length, VideoFileFrameInfo) override {
    std::lock_guard<std::mutex> lock(mutex);
    units.emplace_back(data, data + length);
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t enableAudio() override { return 0; }
  int32_t enableVideo() override {
    ++videoEnabled;
    return 0;
  }
  int32_t stopAudio() override { return 0; }
  int32_t stopVideo() override { return 0; }
  int32_t setRotation(int) override { return 0; }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> units;
  std::atomic<int> videoEnabled{0};
};

class SentUnitsFiles final : public ICMFileObserver {
 public:
  ICMFile* getFile(unsigned int uid) override { return uid == 0 ? &local : nullptr; }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override { return 0; }
  SentUnitsFile local;
};

// The luma of the moving pattern at (x, y) of picture n.
uint8_t PatternLuma(int x, int y, int n) { return static_cast<uint8_t>(40 + (((x + 3 * n) / 2 + y / 3) % 160)); }

// Paints the moving pattern with the picture's number as blocks along the top, and keeps what
// it painted by number.
class PaintingObserver final : public tavro::media::IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame& frame) override {
    const int n = next++;
    uint8_t* y = static_cast<uint8_t*>(frame.yBuffer);
    for (int row = 0; row < frame.height; ++row)
      for (int col = 0; col < frame.width; ++col) y[row * frame.yStride + col] = PatternLuma(col, row, n);
    for (int bit = 0; bit < kNumberBits; ++bit) {
      const uint8_t value = (n >> bit) & 1 ? 235 : 16;
      for (int row = 0; row < 32; ++row)
        for (int col = bit * 48; col < bit * 48 + 40; ++col) y[row * frame.yStride + col] = value;
    }
    for (int plane = 0; plane < 2; ++plane) {
      uint8_t* c = static_cast<uint8_t*>(plane == 0 ? frame.uBuffer : frame.vBuffer);
      const int stride = plane == 0 ? frame.uStride : frame.vStride;
      for (int row = 0; row < (frame.height + 1) / 2; ++row)
        for (int col = 0; col < (frame.width + 1) / 2; ++col) c[row * stride + col] = 128;
    }
    std::vector<uint8_t> luma(static_cast<size_t>(frame.width * frame.height));
    for (int row = 0; row < frame.height; ++row)
      std::copy(y + row * frame.yStride, y + row * frame.yStride + frame.width, luma.begin() + row * frame.width);
    std::lock_guard<std::mutex> lock(mutex);
    painted[n] = std::move(luma);
    return true;
  }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
  int next = 0;
  std::mutex mutex;
  std::map<int, std::vector<uint8_t>> painted;
};

int ReadNumber(const uint8_t* y, int stride) {
  int n = 0;
  for (int bit = 0; bit < kNumberBits; ++bit) {
    int sum = 0;
    for (int row = 8; row < 24; ++row)
      for (int col = bit * 48 + 8; col < bit * 48 + 32; ++col) sum += y[row * stride + col];
    if (sum / (16 * 24) > 128) n |= 1 << bit;
  }
  return n;
}

// The RTC layer's side of the engine: the packets it was asked to send.
class SentPacketListener final : public tavro::media::NullVideoListener {
 public:
  int sendVideoPacket(const PacketInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex);
    infos.push_back(info);
    bytes.emplace_back(info.payload, info.payload + info.length);
    return 0;
  }
  void onVideoSizeChanged(unsigned int uid, int width, int height, int rotation) override {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back({static_cast<int>(uid), width, height, rotation});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return infos.size();
  }
  std::mutex mutex;
  std::vector<std::array<int, 4>> sizes;  // uid, width, height, rotation
  std::vector<PacketInfo> infos;
  std::vector<std::vector<uint8_t>> bytes;
};

class StatusLog final : public TavroRTC::test::SilentChatObserver {
 public:
  void OnChatEngineStatus(int code) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
  }
  bool Has(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  std::mutex mutex;
  std::vector<int> codes;
};

// The engine over the RTC stack's configuration engine, as in the recorder.
class LocalSendRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configEngine_.reset(tavro::rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(nullptr, collection_);
    context_.parameters = collection_;
  }
  void TearDown() override {
    engine_.reset();
    registerVideoFrameObserver(nullptr);
    RegisterICMFileObserver(nullptr);
    CaptureModuleFactory::SetDeviceInfoMakerForTesting(nullptr);
    if (collection_) collection_->release();
  }
  void Set(const std::string& json) { ASSERT_EQ(0, configEngine_->setParameters(json.c_str())); }
  // The mixing road's check, below (`wanted` pictures painted, after the role switch when asked).
  void RunMixingRoad(bool unifiedRoleSwitch, size_t wanted);
  void MakeEngine() {
    engine_.reset(static_cast<tavro::media::VideoEngineImpl*>(
        tavro::media::createVideoEngine(&context_, &status_, nullptr)));
  }

  std::unique_ptr<tavro::rtc::RtcParameters> configEngine_;
  tavro::media::MediaEngineParameterCollection* collection_ = nullptr;
  tavro::media::MediaEngineContext context_;
  StatusLog status_;
  std::unique_ptr<tavro::media::VideoEngineImpl> engine_;
};

double LumaPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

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

TEST_F(LocalSendRoadTest, CaptureControlAnswers) {
  // Local capture off: nothing is made.
  Set("{\"che.video.local.capture\":false,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(-1, engine_->captureId());
  engine_.reset();
  // Audience mode.
  Set("{\"che.video.local.capture\":true,\"che.audienceMode\":true}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_TRUE(status_.Has(0x2000003));
  EXPECT_FALSE(engine_->isCapturing());
  // A second start while capturing.
  Set("{\"che.audienceMode\":false}");
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_TRUE(status_.Has(0x2000004));
  EXPECT_EQ(0, engine_->stopCapture());
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(0, engine_->stopCapture());
  EXPECT_TRUE(status_.Has(0x200000C));
}

// A call stop asks the capture to stop whether or not one runs: a running one ends, and without
// one the observer is told there was none.
TEST_F(LocalSendRoadTest, StopCallAlwaysAsksTheCaptureToStop) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_FALSE(engine_->isCapturing());
  EXPECT_EQ(0, engine_->stopCall());
  EXPECT_TRUE(status_.Has(0x200000C));
  EXPECT_EQ(0, engine_->terminate());
}

// What init wires beyond the encode road: the remote side's intra requests for the engine's own
// SSRC are served, a remote user's feedback reaches the FEC manager in the own framing, and the
// quality mode's settings retarget the processing module until terminate.
TEST_F(LocalSendRoadTest, InitServesIntraRequestsFeedbackAndQualityMode) {
  MakeEngine();
  tavro::media::videoEngineState().targetBitrateKbps = 500;
  ASSERT_EQ(0, engine_->init());
  // The stale figure is gone: init's publish of the local statistics stores the FEC manager's
  // target, which has none before anything was sent.
  EXPECT_EQ(0, tavro::media::videoEngineState().targetBitrateKbps.load());
  engine_->packer()->OnReceivedIntraFrameRequest(engine_->sendRtpModule()->SSRC());
  EXPECT_EQ(1, engine_->packer()->intraRequestsServed());
  const uint8_t feedback[12] = {0x80, 0xc9, 0, 2};
  EXPECT_EQ(0, engine_->receiveFeedbackPacket(7, feedback, sizeof(feedback), 0));
  TavroRTC::VCMQMSettingsCallback* qm = engine_->qmSettingsCallback();
  ASSERT_NE(nullptr, qm);
  EXPECT_EQ(0, qm->SetVideoQMSettings(10, 320, 180));
  EXPECT_EQ(320u, engine_->processingModule()->OutputWidth());
  EXPECT_EQ(180u, engine_->processingModule()->OutputHeight());
  EXPECT_GT(0, qm->SetVideoQMSettings(10, 0, 180));
  EXPECT_EQ(0, engine_->terminate());
  EXPECT_EQ(nullptr, engine_->qmSettingsCallback());
  ASSERT_EQ(0, engine_->init());
  EXPECT_NE(nullptr, engine_->qmSettingsCallback());
}

TEST_F(LocalSendRoadTest, VideoFilePathsStayInsideTheWorkingDirectory) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  for (const char* path : {"/x.h264", "../x.h264", "a/../../x.h264", "a/.."}) {
    EXPECT_EQ(-1, engine_->startVideoFile(path)) << path;
  }
}

TEST_F(LocalSendRoadTest, VideoParameterValidationTable) {
  Set("{\"che.video.videoCodecIndex\":1}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  struct Case {
    int w, h, fps, rate;
    int wantW, wantH, wantFps, wantFlags;
    int event;
  };
  const double areaFactor = std::pow(1284.0 * 720.0 / 230400.0, 0.75);
  const Case cases[] = {
      {1281, 719, 15, 100, 1284, 720, 15, 0x80, 0x3000003},
      {5000, 3000, 15, 5000000, 4096, 2160, 15, 0x05, 0x3000001},
      {640, 360, 0, 60000, 640, 360, 1, 0x20, 0x3000002},
      {640, 360, 15, 300000, 640, 360, 15, 0, 0},
  };
  for (const Case& c : cases) {
    int w = c.w, h = c.h, fps = c.fps, rate = c.rate;
    status_.codes.clear();
    EXPECT_EQ(c.wantFlags, engine_->validateVideoParameters(&w, &h, &fps, &rate)) << c.w << "x" << c.h;
    EXPECT_EQ(c.wantW, w);
    EXPECT_EQ(c.wantH, h);
    EXPECT_EQ(c.wantFps, fps);
    if (c.event != 0) EXPECT_TRUE(status_.Has(c.event)) << c.w;
    if (c.w == 1281) EXPECT_EQ(static_cast<int>(200000.0 * areaFactor), rate);
  }
}

TEST_F(LocalSendRoadTest, SetCodecTwiceRegistersOnceAndShrinkingFollowsTheCodecType) {
  Set("{\"che.video.videoCodecIndex\":0,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setCodec(0, 640, 320));
  {
    // The same settings again register nothing.
    tavro::test::TraceCollector traces;
    EXPECT_EQ(0, engine_->setCodec(0, 640, 320));
    EXPECT_EQ(0, traces.Count("setCodec : 0 :"));
    EXPECT_EQ(0, engine_->setCodec(0, 640, 360));
    EXPECT_EQ(1, traces.Count("setCodec : 0 :"));
  }
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  // VP8 while capturing: only the processing module is retargeted.
  EXPECT_EQ(0, engine_->setCodecResolution(320, 180));
  VideoCodec after{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&after));
  EXPECT_EQ(640, after.width);
  EXPECT_EQ(320, engine_->codecWidth());
  // H.264: the codec is registered again at the new size.
  ASSERT_EQ(0, engine_->setCodec(1, 640, 360));
  EXPECT_EQ(0, engine_->setCodecResolution(320, 180));
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&after));
  EXPECT_EQ(320, after.width);
  EXPECT_EQ(180, after.height);
  EXPECT_EQ(0, engine_->stopCapture());
}

TEST_F(LocalSendRoadTest, LowStreamFollowsThePeerCount) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.audio.live_for_comm\":true,\"che.video.standardVP8\":true}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(22, engine_->setMaxVideoBitrateLow(4));
  EXPECT_EQ(22, engine_->setMaxVideoBitrateLow(401));
  EXPECT_EQ(0, engine_->setMaxVideoBitrateLow(5));
  EXPECT_EQ(22, engine_->setCodecResolutionLow(322, 180));
  EXPECT_EQ(22, engine_->setCodecFramerateLow(16));
  ASSERT_EQ(0, engine_->setCodecResolutionLow(320, 180));
  ASSERT_EQ(0, engine_->setCodecFramerateLow(15));
  ASSERT_EQ(0, engine_->setMaxVideoBitrateLow(200));
  engine_->setDualStreamEnabled(true);
  engine_->notifyPeerCount(4);
  engine_->notifyPeerCount(12);
  auto low = engine_->effectiveLowStream();
  EXPECT_EQ(192, low.width);
  EXPECT_EQ(108, low.height);
  EXPECT_EQ(6, low.frameRate);
  EXPECT_EQ(60, low.bitrate);
  VideoCodec codec{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&codec));
  EXPECT_EQ(192, codec.lowStreamWidth);
  engine_->notifyPeerCount(8);
  low = engine_->effectiveLowStream();
  EXPECT_EQ(320, low.width);
  EXPECT_EQ(180, low.height);
  EXPECT_EQ(10, low.frameRate);
  EXPECT_EQ(100, low.bitrate);
  EXPECT_EQ(-1, engine_->setDefaultLiveVideoDelay(199));
  EXPECT_EQ(0, engine_->setDefaultLiveVideoDelay(10000));
  collection_->applicationMode = 0;
}

TEST_F(LocalSendRoadTest, AudienceRoleInLiveModeStopsCapture) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  ASSERT_TRUE(engine_->isCapturing());
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, true));
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(3, engine_->roleMode());
  collection_->applicationMode = 0;
}

// A switch to the audience asks the capture to stop also when none runs: the observer hears of it.
TEST_F(LocalSendRoadTest, AudienceSwitchWithoutCaptureTellsTheObserver) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setClientRole(1, false));
  ASSERT_FALSE(engine_->isCapturing());
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, true));
  EXPECT_TRUE(status_.Has(0x200000C));
  EXPECT_EQ(3, engine_->roleMode());
  collection_->applicationMode = 0;
}

// The recorder's switch to unified communication (role 5) rebuilds the engine when the first
// user arrives: the send size and rate set before (the mix resolution) must outlive it.
TEST_F(LocalSendRoadTest, RoleRebuildKeepsTheSendSizeAndRate) {
  Set("{\"che.video.videoCodecIndex\":1,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setCodecRates(0, 20));
  ASSERT_EQ(0, engine_->setCodec(1, 960, 540));
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  EXPECT_EQ(0, engine_->setClientRole(5, true));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ(960, engine_->codecWidth());
  EXPECT_EQ(20, engine_->codecFrameRate());
  VideoCodec codec{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&codec));
  EXPECT_EQ(960, codec.width);
  EXPECT_EQ(540, codec.height);
  EXPECT_EQ(20, codec.maxFramerate);
  EXPECT_EQ(0, engine_->stopCapture());
}

TEST_F(LocalSendRoadTest, ScreenShareBitrateRule) {
  struct Case {
    int w, h, wantW, wantH, bitrate;
  } cases[] = {{3840, 2160, 1920, 1080, 1500000},
               {1280, 720, 1280, 720, 1200000},
               {640, 480, 640, 480, 300000},
               {480, 360, 480, 360, 0}};
  for (const Case& c : cases) {
    int w = c.w, h = c.h;
    EXPECT_EQ(c.bitrate, tavro::media::VideoEngineImpl::screenShareBitrate(&w, &h)) << c.w;
    EXPECT_EQ(c.wantW, w);
    EXPECT_EQ(c.wantH, h);
  }
  // No screen capturer exists here: the screen and window sources are made but know no size,
  // so a share that takes its size from the source fails, and gives its capture id back.
  Set("{\"che.video.local.camera_index\":2048}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  tavro::test::TraceCollector traces;
  for (int attempt = 0; attempt < 300; ++attempt) {
    status_.codes.clear();
    ASSERT_EQ(-1, engine_->startCapture(nullptr)) << attempt;
    ASSERT_TRUE(status_.Has(0x200000B)) << attempt;
    ASSERT_EQ(-1, engine_->captureId());
  }
  EXPECT_EQ(300, traces.Count("Create Screen Sharing Window failed, width or height is 0"));
  EXPECT_FALSE(engine_->isCapturing());
  // A window shared in a mode that keeps the codec's size runs (paced), and its end gives the
  // codec settings of before the share back.
  ASSERT_EQ(0, engine_->setCodec(1, 640, 360));
  const int widthBefore = engine_->codecWidth();
  EXPECT_EQ(0, engine_->startScreenCapture(42, nullptr, 1, 5));
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_EQ("TavroCapWindowShare", engine_->captureDeviceName());
  EXPECT_EQ(1, traces.Count("Enabling PS for screen capture, camIndex = 2049"));
  EXPECT_EQ(0, engine_->stopScreenCapture());
  EXPECT_FALSE(engine_->isCapturing());
  EXPECT_EQ(widthBefore, engine_->codecWidth());
}

TEST_F(LocalSendRoadTest, BandwidthLevelFallsAfterHalfASecondAndRisesAtOnce) {
  TickTime::UseFakeClock(100000);
  MakeEngine();
  SentPacketListener listener;
  engine_->registerVideoListener(&listener);
  engine_->OnBandwidthValue(50);
  TickTime::AdvanceFakeClock(400);
  engine_->OnBandwidthValue(50);
  EXPECT_EQ(1, engine_->bandwidthLevel());
  TickTime::AdvanceFakeClock(200);
  engine_->OnBandwidthValue(50);
  EXPECT_EQ(0, engine_->bandwidthLevel());
  engine_->OnBandwidthValue(90);
  EXPECT_EQ(1, engine_->bandwidthLevel());
  engine_.reset();
  TickTime::use_fake_clock_ = false;
}

TEST_F(LocalSendRoadTest, SmoothModeFollowsTheLocalNetworkAndFamilySwitchKeepsTheSendCodec) {
  Set("{\"che.extSmoothMode\":true,\"che.video.standardVP8\":true,\"che.video.videoCodecIndex\":0}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(0, engine_->notifyNetworkType(0, 3));
  EXPECT_EQ(10, engine_->codecFrameRate());
  EXPECT_EQ(80000, engine_->codecBitrate());
  // Types outside 2..5 change nothing.
  EXPECT_EQ(0, engine_->notifyNetworkType(0, 6));
  EXPECT_EQ(10, engine_->codecFrameRate());
  // The own framing with H.264: the send codec is registered again in the new family.
  ASSERT_EQ(0, engine_->setCodec(7));
  EXPECT_TRUE(VideoFecFrameMode());
  VideoCodec codec{};
  ASSERT_EQ(0, engine_->sendCodingModule()->SendCodec(&codec));
  EXPECT_EQ(kVideoCodecH264, codec.codecType);
  EXPECT_EQ(1, engine_->codecIndex());
}

TEST_F(LocalSendRoadTest, NoCamerasRefusesCapture) {
  Set("{\"che.video.local.camera_index\":0}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  if (engine_->inputManager()->NumberOfDevices() == 0) {
    EXPECT_EQ(-1, engine_->startCapture(nullptr));
    EXPECT_TRUE(status_.Has(0x2000006));
  }
}

// A remote user's low-stream request turns dual-stream sending on unless a large group or the
// dual-stream setting already sends the low stream; the request is kept in the user's record.
TEST_F(LocalSendRoadTest, RemoteStreamTypeRequestsTable) {
  struct Case {
    bool largeGroup;
    bool dualStreamSetting;
    int streamType;
    bool lowStreamSent;
  };
  const Case cases[] = {
      {false, false, 0, false}, {false, false, 1, true}, {false, false, 2, true},
      {true, false, 1, false},  {false, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "largeGroup " << c.largeGroup << " dual " << c.dualStreamSetting
                                    << " type " << c.streamType);
    collection_->largeGroupCall = c.largeGroup;
    MakeEngine();
    ASSERT_EQ(0, engine_->init());
    Set(c.dualStreamSetting ? "{\"che.video.enableLowBitRateStream\":1}" : "{\"che.video.enableLowBitRateStream\":-1}");
    tavro::test::TraceCollector traces;
    EXPECT_EQ(0, engine_->setRemoteStreamType(31, c.streamType));
    if (c.lowStreamSent) EXPECT_FALSE(engine_->lowStreamDisabled());
    EXPECT_EQ(c.lowStreamSent ? 1 : 0, traces.Count("low bit rate stream requested"));
    auto& table = tavro::ParticipantManager::Instance();
    tavro::Participant* participant = table.Acquire(31);
    ASSERT_NE(nullptr, participant);
    EXPECT_EQ(c.streamType, participant->requested_stream_type);
    table.Release(31);
    engine_.reset();
  }
  collection_->largeGroupCall = false;
}

// Periodic key-frame requests wait for a first decode module and then come at most every 30 s.
TEST_F(LocalSendRoadTest, PeriodicKeyFramesWaitForADecoderAndAreThrottled) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  tavro::test::TraceCollector traces;
  engine_->requestPeriodicKeyFrames();
  EXPECT_EQ(0, traces.Count("Request Periodic KeyFrame"));
  ASSERT_NE(nullptr, engine_->decodeModules()->GetCodingModule(41, true, 0, 0));
  engine_->requestPeriodicKeyFrames();
  engine_->requestPeriodicKeyFrames();
  EXPECT_EQ(1, traces.Count("Request Periodic KeyFrame from 1 users"));
  EXPECT_EQ(1, traces.Count("Request Periodic KeyFrame"));
}

// Lets the captured pictures through to the encoder, or holds them back, and counts both.
class GatedCaptureObserver final : public tavro::media::IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame& frame) override {
    width = frame.width;
    height = frame.height;
    if (hold) {
      ++held;
      return false;
    }
    ++passed;
    return true;
  }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  std::atomic<int> passed{0};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
};

class LocalStatsListener final : public tavro::media::NullVideoListener {
 public:
  void onVideoStat(const LocalVideoStat& local, RemoteVideoStat*, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    last = local;
    ++reports;
  }
  std::mutex mutex;
  LocalVideoStat last{};
  int reports = 0;
};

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
// codec size, the captured size and exactly the pictures handed to the encoder in the period.
TEST_F(LocalSendRoadTest, PeriodReportCarriesTheMixingCapturesFigures) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  Set("{\"che.video.local.camera_index\":1024,\"che.video.local.send\":true,"
      "\"che.video.recording\":true,\"che.video.videoCodecIndex\":1}");
  GatedCaptureObserver gate;
  registerVideoFrameObserver(&gate);
  LocalStatsListener listener;
  // The engine and the source's observer go before the test's objects they were given.
  std::shared_ptr<void> engineFirst(nullptr, [this](void*) {
    engine_.reset();
    registerVideoFrameObserver(nullptr);
  });
  MakeEngine();
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  Set("{\"che.audienceMode\":false,\"che.video.recording\":false}");
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  // Holds the pictures back and waits until one was refused: the capture thread has finished
  // whatever picture it was encoding before.
  auto holdAndSettle = [&gate] {
    gate.hold = true;
    const int held = gate.held;
    return test::WaitUntil([&] { return gate.held > held; }, 60000);
  };
  ASSERT_TRUE(test::WaitUntil([&] { return gate.passed >= 3; }, 60000));
  ASSERT_TRUE(holdAndSettle());
  engine_->onTimer();  // the first period starts
  const uint64_t encodedBefore = engine_->encodedFrames();
  gate.hold = false;
  const int passedBefore = gate.passed;
  ASSERT_TRUE(test::WaitUntil([&] { return gate.passed >= passedBefore + 10; }, 60000));
  ASSERT_TRUE(holdAndSettle());
  const int encodedInPeriod = static_cast<int>(engine_->encodedFrames() - encodedBefore);
  engine_->onTimer();
  Local local;
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    local = listener.last;
  }
  EXPECT_GE(encodedInPeriod, 10);
  EXPECT_EQ(encodedInPeriod, local.value[Local::kEncoderFrames]);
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

// The local user's video switch starts capture and stops it; a capture device's state change
// reaches the observer as a video device.
TEST_F(LocalSendRoadTest, LocalVideoSwitchAndDeviceStates) {
  class DeviceStates final : public TavroRTC::test::SilentChatObserver {
   public:
    void OnVideoDeviceStateChange(const char* device, int type, int state) override {
      last = std::string(device ? device : "") + "/" + std::to_string(type) + "/" + std::to_string(state);
    }
    std::string last;
  } observer;
  Set("{\"che.video.local.camera_index\":1024}");
  engine_.reset(static_cast<tavro::media::VideoEngineImpl*>(
      tavro::media::createVideoEngine(&context_, &observer, nullptr)));
  ASSERT_EQ(0, engine_->init());
  engine_->enableLocalVideo(true);
  EXPECT_TRUE(engine_->isCapturing());
  engine_->enableLocalVideo(false);
  EXPECT_FALSE(engine_->isCapturing());
  engine_->OnDeviceStateChanged("cam-1", 2);
  EXPECT_EQ("cam-1/3/2", observer.last);
  engine_.reset();
}

// The view orientation the application sets turns the sent pictures (it was stored where the
// send road never read it).
TEST_F(LocalSendRoadTest, ViewOrientationTurnsTheSentPictures) {
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->setViewOrientation(0, 0));
  // A source other than camera 0 adds the view's quarter turns to the camera's 90 degrees.
  EXPECT_EQ(1, engine_->rotationQuadrant());
  ASSERT_EQ(0, engine_->setViewOrientation(0, 1));
  EXPECT_EQ(2, engine_->rotationQuadrant());
  ASSERT_EQ(0, engine_->setViewOrientation(0, 3));
  EXPECT_EQ(0, engine_->rotationQuadrant());
  engine_->setViewOrientation(0, 0);
}

// The role paths: without apply only the role is kept (an audience role leaves the capture
// running); with apply an audience stops it. A codec family that no longer matches the mode
// rebuilds the engine whatever apply says, so that the new family's packets are taken.
TEST_F(LocalSendRoadTest, ClientRoleHonoursApplyAndRebuildsOnAFamilyChange) {
  collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
  Set("{\"che.video.standardVP8\":true,\"che.video.local.camera_index\":1024}");
  MakeEngine();
  ASSERT_EQ(0, engine_->init());
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, false));
  EXPECT_EQ(3, engine_->roleMode());
  EXPECT_TRUE(engine_->isCapturing());
  EXPECT_FALSE(TavroRTC::VideoFecFrameMode());
  // Back to a broadcaster without apply, then an applied audience role.
  Set("{\"che.audienceMode\":false}");
  EXPECT_EQ(0, engine_->setClientRole(1, false));
  Set("{\"che.audienceMode\":true}");
  EXPECT_EQ(0, engine_->setClientRole(3, true));
  EXPECT_FALSE(engine_->isCapturing());
  // The mode asks for the own framing now: rebuilt, though apply is false.
  Set("{\"che.audienceMode\":false,\"che.video.standardVP8\":false}");
  collection_->applicationMode = 0;
  EXPECT_EQ(0, engine_->setClientRole(0, false));
  EXPECT_TRUE(TavroRTC::VideoFecFrameMode());
  EXPECT_EQ(0, engine_->roleMode());
  EXPECT_TRUE(engine_->initialized());
}

TEST_F(LocalSendRoadTest, CodecCatalogueTargetBitrateAndResizeRequests) {
  MakeEngine();
  char text[32] = {};
  EXPECT_EQ(-1, engine_->numOfCodecs());
  EXPECT_EQ(0, engine_->getSendTargetBitRate());
  EXPECT_EQ(-1, engine_->setActualSendBitrate(100, 200));
  ASSERT_EQ(0, engine_->init());
  EXPECT_EQ(2, engine_->numOfCodecs());
  ASSERT_EQ(0, engine_->getCodecInfo(0, text, sizeof(text)));
  EXPECT_STREQ("VP8", text);
  ASSERT_EQ(0, engine_->getCodecInfo(1, text, sizeof(text)));
  EXPECT_STREQ("H264", text);
  EXPECT_EQ(-1, engine_->getCodecInfo(2, text, sizeof(text)));
  const int sizes = engine_->numOfCodecSizes();
  ASSERT_GT(sizes, 0);
  int32_t width = 0, height = 0;
  ASSERT_EQ(0, VideoCodingModule::Resolution(0, &width, &height));
  ASSERT_EQ(0, engine_->getCodecSizeInfo(0, text, sizeof(text)));
  EXPECT_EQ(std::to_string(width) + "*" + std::to_string(height), text);
  EXPECT_EQ(-1, engine_->getCodecSizeInfo(sizes, text, sizeof(text)));
  // The feedback knows no target yet.
  EXPECT_EQ(200, engine_->getSendTargetBitRate());
  EXPECT_EQ(0, engine_->setActualSendBitrate(100, 200));
  EXPECT_EQ(200, engine_->getDefaultLiveVideoDelay());
  // Resize requests of the encoder (codec 640 x 360).
  struct Case {
    const char* settings;
    int width, height, result;
  } cases[] = {
      {"{\"che.video.enableAutoVideoResize\":false}", 320, 180, -1},
      {"{\"che.video.enableAutoVideoResize\":true}", 320, 180, 0},
      {"{\"che.video.enableAutoVideoResize\":true}", 1280, 720, -1},
      {"{\"che.video.enableAutoVideoResize\":true}", 320, 240, -1},
  };
  for (const Case& c : cases) {
    Set(c.settings);
    EXPECT_EQ(c.result, engine_->onRequestVideoFrameResize(c.width, c.height)) << c.settings << " " << c.width;
  }
}

// The listener's SEI payload reaches the encoder when it fits its room, and not at all when not.
TEST_F(LocalSendRoadTest, SeiRequestsAskTheListener) {
  class SeiListener final : public tavro::media::NullVideoListener {
   public:
    int onEncodeVideoSEI(char** data, int* length) override {
      *data = payload.data();
      *length = static_cast<int>(payload.size());
      return 0;
    }
    std::string payload = "layout";
  } listener;
  MakeEngine();
  engine_->registerVideoListener(&listener);
  uint8_t buffer[8] = {};
  ASSERT_EQ(6, engine_->TakeSeiPayload(buffer, sizeof(buffer)));
  EXPECT_EQ(0, memcmp(buffer, "layout", 6));
  listener.payload = "a longer layout";
  EXPECT_EQ(0, engine_->TakeSeiPayload(buffer, sizeof(buffer)));
  engine_->deregisterVideoListener();
  EXPECT_EQ(0, engine_->TakeSeiPayload(buffer, sizeof(buffer)));
}

}  // namespace
}  // namespace TavroRTC
