// The input manager and the engine around the local picture sources: the managers' scopes,
// capture ids and devices, the engine's hand-over of remote frames to frame callbacks, the
// camera list and keys, and the host's push adapter.
#include "video_capture_source_fixture.h"

#include <libyuv/scale.h>

#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/tests/silent_chat_observer.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

using namespace capture_source_test;

// An item found through a read scope counts as in use until its item scope ends; a read scope
// that ends while one is still in use is a programming error.
TEST(ViEManagerBase, ReadScopeEndingWithAnItemInUseIsFatal) {
  ViEManagerBase manager;
  {
    ViEManagerScopedBase scope(manager);
    ManagerItemScope first(&scope);
    { ManagerItemScope second(&scope); }
  }
  // The manager's lock was released: a writer gets it.
  { ViEManagerWriteScoped write(&manager); }
  EXPECT_DEATH(
      {
        std::unique_ptr<ManagerItemScope> item;
        ViEManagerScopedBase scope(manager);
        item.reset(new ManagerItemScope(&scope));
      },
      "refCount_ == 0");
}

// Two cameras: "Front" and "Back" (the back one mounted at 90 degrees).
class TwoCameraInfo : public CaptureDeviceInfo {
 public:
  int32_t RefreshDevices() override { return 0; }
  uint32_t NumberOfDevices() override { return 2; }
  int32_t GetDeviceName(uint32_t index, char* name, uint32_t nameSize, char* uniqueId,
                        uint32_t uniqueIdSize, char*, uint32_t) override {
    if (index > 1) return -1;
    snprintf(name, nameSize, "%s", index == 0 ? "Front" : "Back");
    snprintf(uniqueId, uniqueIdSize, "%s", index == 0 ? "cam-front" : "cam-back");
    return 0;
  }
  int32_t NumberOfCapabilities(const char*) override { return 0; }
  int32_t GetCapability(const char*, uint32_t, VideoCaptureCapability&) override { return -1; }
  int32_t GetOrientation(const char* uniqueId, int32_t& orientation) override {
    orientation = strcmp(uniqueId, "cam-back") == 0 ? 5 : 0;
    return 0;
  }
  int32_t FindBestCapability(const char*, const VideoCaptureCapability&,
                             VideoCaptureCapability&) override {
    return -1;
  }
  int32_t DisplayCaptureSettingsDialogBox(const char*, const char*, void*, uint32_t,
                                          uint32_t) override {
    return -1;
  }
};

CaptureDeviceInfo* MakeTwoCameras(int32_t) { return new TwoCameraInfo(); }

// No camera at all.
class NoCameraInfo : public TwoCameraInfo {
 public:
  uint32_t NumberOfDevices() override { return 0; }
  int32_t GetDeviceName(uint32_t, char*, uint32_t, char*, uint32_t, char*, uint32_t) override { return -1; }
};

CaptureDeviceInfo* MakeNoCameras(int32_t) { return new NoCameraInfo(); }

TEST_F(CaptureSourceTest, CaptureIdsRunOutAt256AndComeBackLowestFirst) {
  std::vector<int> ids;
  for (int i = 0; i < kViEMaxCaptureDevices; ++i) {
    int id = 0;
    ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, false));
    ids.push_back(id);
  }
  EXPECT_EQ(4097, ids.front());
  EXPECT_EQ(4352, ids.back());
  tavro::test::TraceCollector traces;
  int id = 0;
  EXPECT_EQ(kViECaptureDeviceMaxNoDevicesAllocated, manager_->CreateExternalCaptureDevice(id, true));
  EXPECT_EQ(1, traces.Count("CreateExternalCaptureDevice: Maximum supported number of capture devices already in use"));
  EXPECT_EQ(0, manager_->DestroyCaptureDevice(4200));
  EXPECT_EQ(0, manager_->DestroyCaptureDevice(4150));
  EXPECT_EQ(-1, manager_->DestroyCaptureDevice(4150));
  EXPECT_EQ(-1, manager_->DestroyCaptureDevice(99));
  ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, false));
  EXPECT_EQ(4150, id);
  EXPECT_NE(nullptr, Capturer(4150));
  EXPECT_EQ(nullptr, Capturer(4200));
}

// A capturer whose module cannot be attached is not kept: the call says why, and its id goes back
// to the pool for the next capturer.
TEST_F(CaptureSourceTest, FailedAttachTracesAndGivesTheIdBack) {
  tavro::test::TraceCollector traces;
  int id = 0;
  EXPECT_EQ(kViECaptureDeviceUnknownError, manager_->CreateCaptureDevice(nullptr, id));
  EXPECT_EQ(1, traces.Count("CreateCaptureDevice: Could attach capture module."));
  EXPECT_EQ(nullptr, Capturer(4097));
  ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, false));
  EXPECT_EQ(4097, id);
}

TEST_F(CaptureSourceTest, DevicesByNameOrientationAndCameraList) {
  int id = 0;
  EXPECT_EQ(0, manager_->NumberOfDevices());
  EXPECT_EQ(kViECaptureDeviceNoDevices, manager_->CreateCaptureDevice("cam-front", 9, id));

  // A new manager meets the fake device information when it first asks.
  manager_.reset();
  CaptureModuleFactory::SetDeviceInfoMakerForTesting(&MakeTwoCameras);
  manager_.reset(new ViEInputManager(config_.get(), 0));
  EXPECT_EQ(2, manager_->NumberOfDevices());
  EXPECT_EQ(kViECaptureDeviceDoesNotExist, manager_->CreateCaptureDevice("cam-side", 8, id));
  ASSERT_EQ(0, manager_->CreateCaptureDevice("cam-back", 8, id));
  EXPECT_EQ(4097, id);
  ASSERT_NE(nullptr, Capturer(id));
  EXPECT_STREQ("cam-back", Capturer(id)->DeviceName());
  int again = 0;
  EXPECT_EQ(kViECaptureDeviceAlreadyAllocated, manager_->CreateCaptureDevice("cam-back", 8, again));

  tavro::media::IVideoEngine::RotateCapturedFrame rotation =
      tavro::media::IVideoEngine::RotateCapturedFrame_0;
  EXPECT_EQ(0, manager_->GetOrientation("cam-back", rotation));
  EXPECT_EQ(tavro::media::IVideoEngine::RotateCapturedFrame_90, rotation);
  EXPECT_EQ(0, manager_->GetOrientation("cam-front", rotation));
  EXPECT_EQ(tavro::media::IVideoEngine::RotateCapturedFrame_0, rotation);
}

TEST_F(CaptureSourceTest, EngineHandsRemoteFramesToTheUsersCallbacks) {
  std::unique_ptr<tavro::media::VideoEngineImpl> engine(static_cast<tavro::media::VideoEngineImpl*>(
      tavro::media::createVideoEngine(&context_, nullptr, nullptr)));
  ASSERT_NE(nullptr, engine->inputManager());
  SourceTestCallback user5, user6;
  ASSERT_EQ(0, engine->RegisterFrameCallback(5, &user5));
  ASSERT_EQ(0, engine->RegisterFrameCallback(6, &user6));
  std::unique_ptr<I420VideoFrame> frame(FilledFrame(32, 16, 90));
  EXPECT_EQ(0, engine->FrameToRender(5, *frame));
  ASSERT_EQ(1u, user5.count());
  EXPECT_EQ(0u, user6.count());
  EXPECT_EQ(5, user5.ids[0]);
  EXPECT_EQ(frame.get(), user5.pointers[0]);
  // Without contributing sources the sender itself is the one source handed on.
  EXPECT_EQ(1, user5.csrcCounts[0]);
  // With colour enhancement on, the callbacks get the filtered chroma.
  std::unique_ptr<I420VideoFrame> coloured(FilledFrame(32, 16, 90));
  memset(coloured->buffer(kUPlane), 80, static_cast<size_t>(coloured->allocated_size(kUPlane)));
  memset(coloured->buffer(kVPlane), 100, static_cast<size_t>(coloured->allocated_size(kVPlane)));
  I420VideoFrame expected;
  expected.CopyFrame(*coloured);
  ASSERT_EQ(0, VideoProcessing::ColorEnhancement(&expected));
  ASSERT_NE(80, expected.buffer(kUPlane)[0]);
  engine->enableRemoteColorEnhancement(true);
  EXPECT_EQ(0, engine->FrameToRender(5, *coloured));
  ASSERT_EQ(2u, user5.count());
  EXPECT_EQ(expected.buffer(kUPlane)[0], coloured->buffer(kUPlane)[0]);
  EXPECT_EQ(expected.buffer(kVPlane)[0], coloured->buffer(kVPlane)[0]);
  engine->DeregisterFrameCallback(&user5);
  engine->DeregisterFrameCallback(&user6);
}

class CameraListObserver : public TavroRTC::test::SilentChatObserver {
 public:
  void onVideoDeviceDataReport(const std::vector<_tagCameraInfo>& list) override {
    ++reports;
    cameras = list;
  }
  int reports = 0;
  std::vector<_tagCameraInfo> cameras;
};

TEST_F(CaptureSourceTest, CameraListReportsEveryDeviceWithTheSelectedOne) {
  CaptureModuleFactory::SetDeviceInfoMakerForTesting(&MakeTwoCameras);
  CameraListObserver observer;
  std::unique_ptr<tavro::media::VideoEngineImpl> engine(static_cast<tavro::media::VideoEngineImpl*>(
      tavro::media::createVideoEngine(&context_, &observer, nullptr)));
  engine->reportCameraList(1);
  ASSERT_EQ(1, observer.reports);
  ASSERT_EQ(2u, observer.cameras.size());
  EXPECT_EQ("Front", observer.cameras[0].friendlyName);
  EXPECT_EQ("cam-front", observer.cameras[0].deviceId);
  EXPECT_FALSE(observer.cameras[0].inUse);
  EXPECT_EQ("Back", observer.cameras[1].friendlyName);
  EXPECT_EQ("cam-back", observer.cameras[1].deviceId);
  EXPECT_TRUE(observer.cameras[1].inUse);
}

// Settings above what the running camera was opened for reopen it once, with the new size
// remembered; settings it can serve, or a source that is no camera, leave capture alone.
TEST_F(CaptureSourceTest, LargerVideoSettingsReopenTheCameraOnce) {
  struct Case {
    const char* source;
    int w, h, fps;
    int wantReopens;
  };
  const Case cases[] = {
      {"{\"che.video.local.camera_index\":1}", 1280, 720, 30, 1},
      {"{\"che.video.local.camera_id\":\"TavroCapExternalDevice\"}", 1280, 720, 30, 0},
  };
  for (const Case& c : cases) {
    CaptureModuleFactory::SetDeviceInfoMakerForTesting(&MakeTwoCameras);
    set(c.source);
    std::unique_ptr<tavro::media::VideoEngineImpl> engine_(static_cast<tavro::media::VideoEngineImpl*>(
        tavro::media::createVideoEngine(&context_, nullptr, nullptr)));
    ASSERT_EQ(0, engine_->init());
    ASSERT_EQ(0, engine_->startCapture(nullptr));
    ASSERT_TRUE(engine_->isCapturing()) << c.source;
    tavro::test::TraceCollector traces;
    engine_->setVideoParameters(c.w, c.h, c.fps, 1500000);
    // The same and smaller settings again: the reopened camera serves them.
    engine_->setVideoParameters(c.w, c.h, c.fps, 1500000);
    engine_->setVideoParameters(640, 360, 15, 500000);
    EXPECT_EQ(c.wantReopens, traces.Count("stop camera")) << c.source << traces.Lines("stop camera");
    EXPECT_EQ(c.wantReopens, traces.Count("Start camera!")) << c.source;
    EXPECT_TRUE(engine_->isCapturing()) << c.source;
    ASSERT_EQ(0, engine_->stopCapture());
    engine_.reset();
  }
}

// A camera index that names no device gives init the first camera there is, with a warning; with
// no camera the source stays invalid.
TEST_F(CaptureSourceTest, InitFallsBackToTheFirstCameraForAnIndexWithoutOne) {
  struct Case {
    CaptureDeviceInfo* (*maker)(int32_t);
    const char* wantSource;
  };
  const Case cases[] = {{&MakeTwoCameras, "cam-front"}, {&MakeNoCameras, "TavroCapInvalid"}};
  for (const Case& c : cases) {
    CaptureModuleFactory::SetDeviceInfoMakerForTesting(c.maker);
    set("{\"che.video.local.camera_index\":5}");
    std::unique_ptr<tavro::media::VideoEngineImpl> engine(static_cast<tavro::media::VideoEngineImpl*>(
        tavro::media::createVideoEngine(&context_, nullptr, nullptr)));
    tavro::test::TraceCollector traces;
    ASSERT_EQ(0, engine->init());
    EXPECT_EQ(c.wantSource, engine->captureDeviceName());
    EXPECT_EQ(1, traces.Count(std::string("Camera index 5 is invalid! Use first camera ") + c.wantSource +
                              " instead"))
        << traces.Lines("Camera index");
    engine.reset();
  }
}

// The chat engine's camera keys answer from the engine's input manager: the device list, one
// device by index, the count and the current camera after init chose camera index 1.
TEST_F(CaptureSourceTest, CameraKeysAnswerFromTheInputManager) {
  CaptureModuleFactory::SetDeviceInfoMakerForTesting(&MakeTwoCameras);
  set("{\"che.video.local.camera_index\":1}");
  std::unique_ptr<tavro::media::VideoEngineImpl> engine(static_cast<tavro::media::VideoEngineImpl*>(
      tavro::media::createVideoEngine(&context_, nullptr, nullptr)));
  tavro::media::ChatEngineParameterHelper helper(nullptr, engine.get(), nullptr);
  std::string answer;
  ASSERT_EQ(0, helper.getParameter("che.video.local.get_camera_count", nullptr, answer));
  EXPECT_EQ("2", answer);
  ASSERT_EQ(0, helper.getParameter("che.video.local.enum_camera", nullptr, answer));
  EXPECT_EQ("[[0,\"cam-front\",\"Front\"],[1,\"cam-back\",\"Back\"]]", answer);
  ASSERT_EQ(0, helper.getParameter("che.video.local.get_camera_name", "[1]", answer));
  EXPECT_EQ("[1,\"cam-back\",\"Back\"]", answer);
  EXPECT_EQ(-22, helper.getParameter("che.video.local.get_camera_name", "[2]", answer));
  // No camera is chosen before init.
  EXPECT_EQ(-22, helper.getParameter("che.video.local.get_camera_id", nullptr, answer));
  ASSERT_EQ(0, engine->init());
  ASSERT_EQ(0, helper.getParameter("che.video.local.get_camera_id", nullptr, answer));
  EXPECT_EQ("\"cam-back\"", answer);
  // A name longer than the caller's room is cut and terminated.
  char name[3] = {'x', 'x', 'x'};
  char id[64] = {};
  ASSERT_EQ(0, engine->getCaptureDevice(0, name, sizeof(name), id, sizeof(id)));
  EXPECT_STREQ("Fr", name);
  EXPECT_EQ(-1, engine->getCaptureDevice(-1, name, sizeof(name), id, sizeof(id)));
  engine->refreshCaptureDevices();
  EXPECT_EQ(2, engine->numberOfCaptureDevices());
  // Unique ids back to indices; an unknown one is named in the log.
  tavro::test::TraceCollector traces;
  EXPECT_EQ(0, engine->captureIndexFromDeviceId("cam-front"));
  EXPECT_EQ(1, engine->captureIndexFromDeviceId("cam-back"));
  EXPECT_EQ(-1, engine->captureIndexFromDeviceId("cam-side"));
  EXPECT_EQ(1, traces.Count("failed to get device index for device cam-side"));
  // Named camera parameters are not served: the query says so and answers nothing.
  answer = "stale";
  EXPECT_EQ(0, engine->getCameraParameter("exposure", answer));
  EXPECT_EQ("", answer);
  EXPECT_EQ(1, traces.Count("should not go to there"));
}

// The codec-size copies the extended registration hands back.
struct ScaledCopies {
  static void OnScaled(const uint8_t* y, const uint8_t* u, const uint8_t* v, int yStride,
                       int uStride, int width, int height, int rotation, int64_t) {
    I420VideoFrame* copy = new I420VideoFrame();
    copy->CreateEmptyFrame(width, height, yStride, uStride, uStride);
    memcpy(copy->buffer(kYPlane), y, static_cast<size_t>(yStride * height));
    memcpy(copy->buffer(kUPlane), u, static_cast<size_t>(uStride * ((height + 1) / 2)));
    memcpy(copy->buffer(kVPlane), v, static_cast<size_t>(uStride * ((height + 1) / 2)));
    copy->set_rotation(rotation);
    frames().emplace_back(copy);
  }
  static std::vector<std::unique_ptr<I420VideoFrame>>& frames() {
    static std::vector<std::unique_ptr<I420VideoFrame>> all;
    return all;
  }
};

// The engine with a 640x360 VP8 send codec, its external frames recorded.
class PushAdapterTest : public CaptureSourceTest {
 protected:
  void SetUp() override {
    CaptureSourceTest::SetUp();
    source_ = tavro::media::ExternalVideoSource{};
    registerVideoSource(&source_);
    ScaledCopies::frames().clear();
    sink_.keepFrames = true;
  }
  void TearDown() override {
    tavro::media::ExternalVideoSourceAdapter::instance().setClockForTesting(nullptr);
    registerVideoSource(nullptr);
    engine_.reset();
    CaptureSourceTest::TearDown();
  }
  void MakeEngine(bool live = false, bool codec = true) {
    if (live) collection_->applicationMode = tavro::media::MediaEngineParameterCollection::kApplicationModeLive;
    engine_.reset(static_cast<tavro::media::VideoEngineImpl*>(
        tavro::media::createVideoEngine(&context_, nullptr, nullptr)));
    if (live) ASSERT_EQ(0, engine_->init());
    engine_->SetExternalFrameSinkForTesting(&sink_);
    if (codec) {
      VideoCodec settings{};
      ASSERT_EQ(0, VideoCodingModule::DefaultCodecSettings(kVideoCodecVP8, &settings));
      settings.width = 640;
      settings.height = 360;
      ASSERT_EQ(0, engine_->sendCodingModule()->RegisterSendCodec(&settings, 1, 1200));
    }
  }
  void Push(const std::vector<uint8_t>& bytes, int width, int height, int rotation = 0,
            int64_t timestamp = 1000, int format = 1, int cl = 0, int ct = 0, int cr = 0,
            int cb = 0) {
    source_.pushFrame(source_.context, bytes.data(), width, height, cl, ct, cr, cb, rotation,
                      timestamp, format);
  }
  static std::vector<uint8_t> Packed(const I420VideoFrame& frame) {
    std::vector<uint8_t> out(static_cast<size_t>(CalcBufferSize(kI420, frame.width(), frame.height())));
    ExtractBuffer(frame, static_cast<int>(out.size()), out.data());
    return out;
  }

  tavro::media::ExternalVideoSource source_;
  SourceTestCallback sink_;
  std::unique_ptr<tavro::media::VideoEngineImpl> engine_;
};

TEST_F(PushAdapterTest, WindowAtTheCodecAspectMatchesFfmpegCrop) {
  MakeEngine();
  I420VideoFrame picture;
  ASSERT_TRUE(test::DecodedPicture(640, 480, &picture));
  Push(Packed(picture), 640, 480);
  ASSERT_EQ(1u, sink_.count());
  const I420VideoFrame& got = *sink_.frames[0];
  ASSERT_EQ(640, got.width());
  ASSERT_EQ(360, got.height());
  EXPECT_TRUE(FfmpegCrop(picture, 640, 360, 0, 60) == Packed(got));
}

TEST_F(PushAdapterTest, ExtendedRegistrationScalesToTheCodecSizeBilinear) {
  MakeEngine();
  source_.onScaledFrame = &ScaledCopies::OnScaled;
  registerVideoSourceEx(&source_);
  I420VideoFrame picture;
  ASSERT_TRUE(test::DecodedPicture(1280, 720, &picture));
  Push(Packed(picture), 1280, 720, 0, 5000);
  ASSERT_EQ(1u, ScaledCopies::frames().size());
  I420VideoFrame reference;
  reference.CreateEmptyFrame(640, 360, 640, 320, 320);
  libyuv::I420Scale(picture.buffer(kYPlane), picture.stride(kYPlane), picture.buffer(kUPlane),
                    picture.stride(kUPlane), picture.buffer(kVPlane), picture.stride(kVPlane), 1280,
                    720, reference.buffer(kYPlane), reference.stride(kYPlane),
                    reference.buffer(kUPlane), reference.stride(kUPlane), reference.buffer(kVPlane),
                    reference.stride(kVPlane), 640, 360, libyuv::kFilterBilinear);
  EXPECT_TRUE(Packed(reference) == Packed(*ScaledCopies::frames()[0]));
  // The engine gets the codec-size copy too.
  ASSERT_EQ(1u, sink_.count());
  EXPECT_TRUE(Packed(reference) == Packed(*sink_.frames[0]));
}

TEST_F(PushAdapterTest, PrerotationTurnsTheWindowForQuarterTurns) {
  MakeEngine(/*live=*/true);
  std::vector<uint8_t> bytes = FlatI420(1280, 720, 80);
  Push(bytes, 1280, 720, 90);
  Push(bytes, 1280, 720, 180, 1040);
  ASSERT_EQ(2u, sink_.count());
  EXPECT_EQ(404, sink_.widths[0]);
  EXPECT_EQ(720, sink_.heights[0]);
  EXPECT_EQ(1280, sink_.widths[1]);
  EXPECT_EQ(720, sink_.heights[1]);
  EXPECT_EQ(180, tavro::media::ExternalVideoSourceAdapter::instance().lastRotation());
}

TEST_F(PushAdapterTest, RenderTimeFollowsTheFirstOffsetAndFormatChangesTraceOnce) {
  MakeEngine();
  ManualClock clock(777000000);  // L = 777000 ms
  tavro::media::ExternalVideoSourceAdapter::instance().setClockForTesting(&clock);
  registerVideoSource(&source_);  // a registration starts a new offset
  tavro::test::TraceCollector traces;
  std::vector<uint8_t> i420 = FlatI420(64, 36, 50);
  std::vector<uint8_t> nv12 = FlatI420(64, 36, 50);  // NV12 has the same size
  Push(i420, 64, 36, 0, 1000);
  clock.AdvanceMs(7);  // our clock's drift does not move the source's stamps
  Push(nv12, 64, 36, 0, 1040, 8);
  Push(nv12, 64, 36, 0, 1080, 8);
  ASSERT_EQ(3u, sink_.count());
  EXPECT_EQ(777000, sink_.frames[0]->render_time_ms());
  EXPECT_EQ(777040, sink_.frames[1]->render_time_ms());
  EXPECT_EQ(static_cast<uint32_t>(777040u * 90u), sink_.frames[1]->timestamp());
  EXPECT_EQ(1, traces.Count("Different format, previous 1, current 8!"));
}

// Format 5: a luma plane, then lines of width bytes with U samples in the first half and V in
// the second. The window is taken from the crop corner, not centred.
TEST_F(PushAdapterTest, ChromaLineLayoutIsTakenFromTheCropCorner) {
  MakeEngine();
  const int width = 40, height = 12;
  std::vector<uint8_t> bytes(static_cast<size_t>(width * height + width * height / 2));
  auto luma = [&](int row, int col) { return static_cast<uint8_t>(row * 16 + col); };
  auto chroma = [&](int line, int col) { return static_cast<uint8_t>(200 - line * 40 + col); };
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) bytes[row * width + col] = luma(row, col);
  for (int line = 0; line < height / 2; ++line)
    for (int col = 0; col < width; ++col) bytes[width * height + line * width + col] = chroma(line, col);
  // A smaller picture first: the planes gathered for it must grow for the next one.
  Push(std::vector<uint8_t>(16 * 8 * 3 / 2, 9), 16, 8, 0, 1000, 5);
  // Visible 36 x 10 at (4, 2); the 16:9 window is 17 x 10, made even: 16 x 10.
  Push(bytes, width, height, 0, 1000, 5, /*cl=*/4, /*ct=*/2);
  ASSERT_EQ(2u, sink_.count());
  const I420VideoFrame& got = *sink_.frames[1];
  ASSERT_EQ(16, got.width());
  ASSERT_EQ(10, got.height());
  for (int row = 0; row < 10; ++row)
    for (int col = 0; col < 16; ++col)
      ASSERT_EQ(luma(2 + row, 4 + col), got.buffer(kYPlane)[row * got.stride(kYPlane) + col]) << row << "," << col;
  for (int row = 0; row < 5; ++row) {
    for (int col = 0; col < 8; ++col) {
      EXPECT_EQ(chroma(1 + row, 2 + col), got.buffer(kUPlane)[row * got.stride(kUPlane) + col]);
      EXPECT_EQ(chroma(1 + row, width / 2 + 2 + col), got.buffer(kVPlane)[row * got.stride(kVPlane) + col]);
    }
  }
}

// The host's own pushed pictures enter the send path directly: the capture-frame observer
// (which may paint or veto camera frames) never sees them.
TEST_F(PushAdapterTest, PushedFramesBypassTheCaptureFrameObserver) {
  struct CountingObserver final : tavro::media::IVideoFrameObserver {
    bool deliverCapturedFrame(VideoFrame&) override {
      ++captured;
      return false;
    }
    bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
    int captured = 0;
  } observer;
  MakeEngine();
  engine_->SetExternalFrameSinkForTesting(nullptr);
  registerVideoFrameObserver(&observer);
  Push(FlatI420(64, 36, 50), 64, 36);
  registerVideoFrameObserver(nullptr);
  EXPECT_EQ(0, observer.captured);
}

// The period's local figures count every frame that reaches the send road, also one the
// processing module refuses, and carry the size of the last frame the encoder was given.
TEST_F(PushAdapterTest, LocalFiguresCountEveryDeliveredFrame) {
  using Local = tavro::media::IVideoListener::LocalVideoStat;
  ASSERT_EQ(0, Set("{\"che.video.local.capture\":true}"));
  MakeEngine(/*live=*/true);
  engine_->SetExternalFrameSinkForTesting(nullptr);
  ASSERT_EQ(0, engine_->startCapture(nullptr));
  ASSERT_TRUE(engine_->isCapturing());
  const int deliveredBefore = engine_->localVideoStat().value[Local::kEncoderFrames];
  tavro::test::TraceCollector traces;
  // 16 x 8 leaves a 14 x 8 window: too small for the processing module to scale.
  Push(FlatI420(16, 8, 50), 16, 8, 0, 1000);
  EXPECT_EQ(1, traces.Count("Error preprocessing frame"));
  Push(FlatI420(64, 36, 50), 64, 36, 0, 1040);
  const Local local = engine_->localVideoStat();
  EXPECT_EQ(deliveredBefore + 2, local.value[Local::kEncoderFrames]);
  EXPECT_EQ(640, local.value[Local::kWidth]);
  EXPECT_EQ(360, local.value[Local::kHeight]);
  EXPECT_EQ(0, engine_->stopCapture());
}

TEST_F(PushAdapterTest, HostSizesAndCropsThatLeaveNoPictureAreDropped) {
  MakeEngine();
  std::vector<uint8_t> bytes = FlatI420(64, 36, 50);
  tavro::test::TraceCollector traces;
  struct {
    const char* what;
    int width, height, cl, ct, cr, cb;
  } bad[] = {
      {"width 0", 0, 36, 0, 0, 0, 0},
      {"negative height", 64, -36, 0, 0, 0, 0},
      {"negative crop", 64, 36, -2, 0, 0, 0},
      {"crops leave one column", 64, 36, 40, 0, 23, 0},
      {"crops leave one row", 64, 36, 0, 20, 0, 15},
      {"crops beyond the picture", 64, 36, 0, 0, 2147483647, 0},
      {"a picture whose bytes overflow an int", 46341, 46341, 0, 0, 0, 0},
  };
  tavro::media::ExternalVideoSourceAdapter& adapter = tavro::media::ExternalVideoSourceAdapter::instance();
  const uint64_t refusedBefore = adapter.refusedPushes();
  for (const auto& b : bad) {
    Push(bytes, b.width, b.height, 0, 1000, 1, b.cl, b.ct, b.cr, b.cb);
    EXPECT_EQ(0u, sink_.count()) << b.what;
  }
  // Each one counted; a burst of them is one line.
  EXPECT_EQ(refusedBefore + 7, adapter.refusedPushes());
  EXPECT_LE(traces.Count("dropped"), 1);
  // Every format code converts a buffer of its own size (ABGR has four bytes a pixel).
  for (int format : {2, 3, 4, 5, 6, 7, 8, 1}) {
    std::vector<uint8_t> sample(64 * 36 * 4, 120);
    const size_t before = sink_.count();
    Push(sample, 64, 36, 0, 1000 + format, format);
    EXPECT_EQ(before + 1, sink_.count()) << "format " << format;
  }
  // Without a send codec the push is dropped as an invalid encoder size.
  engine_.reset();
  MakeEngine(false, false);
  const size_t delivered = sink_.count();
  Push(bytes, 64, 36);
  EXPECT_EQ(delivered, sink_.count());
  EXPECT_EQ(1, traces.Count("Invalid encoder size!"));
  // A valid push after all that is delivered.
  engine_.reset();
  MakeEngine();
  const size_t before = sink_.count();
  Push(bytes, 64, 36);
  EXPECT_EQ(before + 1, sink_.count());
}

}  // namespace
}  // namespace TavroRTC
