// The local picture sources: frame provider fan-out, the input manager, capturers on their
// thread, and the engine's hand-over of remote frames to frame callbacks.
#include <gtest/gtest.h>
#include <libyuv/scale.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/video_capturer.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_frame_provider_base.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine_api.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "main/rtc_parameters.h"
#include "modules/video_capture/video_capture_impl.h"
#include "real_picture.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/tick_util.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "trace_collector.h"
#include "chat_engine/tests/silent_chat_observer.h"

namespace TavroRTC {
namespace {

// Records what a frame callback is given; ObserveCapturedFrame answers `allow`. The capture
// thread may be held inside DeliverFrame with `hold`.
class SourceTestCallback : public ViEFrameCallback {
 public:
  void DeliverFrame(int id, I420VideoFrame* frame, int csrcCount, const uint32_t*) override {
    std::unique_lock<std::mutex> lock(mutex);
    ids.push_back(id);
    csrcCounts.push_back(csrcCount);
    pointers.push_back(frame);
    widths.push_back(frame->width());
    heights.push_back(frame->height());
    firstY.push_back(frame->buffer(kYPlane)[0]);
    if (keepFrames) {
      frames.emplace_back(new I420VideoFrame());
      frames.back()->CopyFrame(*frame);
    }
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    threadNames.push_back(name);
    delivered.notify_all();
    released.wait(lock, [&] { return !hold; });
  }
  bool ObserveCapturedFrame(I420VideoFrame*) override {
    ++observed;
    return allow;
  }
  void DelayChanged(int, int delay) override {
    lastDelay = delay;
    ++delayChanges;
  }
  int GetPreferedFrameSettings(int* width, int* height, int* rate) override {
    if (!preference) return -1;
    *width = prefWidth;
    *height = prefHeight;
    *rate = prefRate;
    return 0;
  }
  void OnProviderDeleted(int) override {}

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.size();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    released.notify_all();
  }

  std::mutex mutex;
  std::condition_variable delivered;
  std::condition_variable released;
  bool hold = false;
  bool keepFrames = false;
  std::vector<int> ids;
  std::vector<int> csrcCounts;
  std::vector<I420VideoFrame*> pointers;
  std::vector<int> widths, heights, firstY;
  std::vector<std::string> threadNames;
  std::vector<std::unique_ptr<I420VideoFrame>> frames;
  std::atomic<int> observed{0};
  bool allow = true;
  int lastDelay = -1;
  std::atomic<int> delayChanges{0};
  bool preference = false;
  int prefWidth = 0, prefHeight = 0, prefRate = 0;
};

class PlainProvider : public ViEFrameProviderBase {
 public:
  PlainProvider() : ViEFrameProviderBase(4097, 0) {}
  void OnFrameCallbacksChanged() override { ++changes; }
  int changes = 0;
};

I420VideoFrame* FilledFrame(int width, int height, uint8_t y) {
  I420VideoFrame* frame = new I420VideoFrame();
  frame->CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  memset(frame->buffer(kYPlane), y, static_cast<size_t>(frame->allocated_size(kYPlane)));
  memset(frame->buffer(kUPlane), 128, static_cast<size_t>(frame->allocated_size(kUPlane)));
  memset(frame->buffer(kVPlane), 128, static_cast<size_t>(frame->allocated_size(kVPlane)));
  return frame;
}

TEST(ViEFrameProviderBase, BroadcastCopiesOnceTargetsByObserverIdAndRefusesTwice) {
  PlainProvider provider;
  SourceTestCallback a, b, seven;
  provider.SetFrameDelay(12);
  EXPECT_EQ(0, provider.RegisterFrameCallback(0, &a));
  EXPECT_EQ(0, provider.RegisterFrameCallback(0, &b));
  EXPECT_EQ(0, provider.RegisterFrameCallback(7, &seven));
  EXPECT_EQ(-1, provider.RegisterFrameCallback(0, &a));
  EXPECT_EQ(3, provider.changes);
  EXPECT_EQ(12, a.lastDelay);
  EXPECT_EQ(7, seven.observerId());

  std::unique_ptr<I420VideoFrame> frame(FilledFrame(16, 16, 77));
  provider.DeliverFrame(frame.get(), kViEBroadcast);
  // One copy, given to both callbacks of observer id 0; the first of them was asked.
  ASSERT_EQ(1u, a.count());
  ASSERT_EQ(1u, b.count());
  EXPECT_EQ(a.pointers[0], b.pointers[0]);
  EXPECT_NE(frame.get(), a.pointers[0]);
  EXPECT_EQ(77, a.firstY[0]);
  EXPECT_EQ(1, a.observed.load());
  EXPECT_EQ(0, b.observed.load());
  EXPECT_EQ(0u, seven.count());

  provider.DeliverFrame(frame.get(), 7);
  ASSERT_EQ(1u, seven.count());
  EXPECT_EQ(frame.get(), seven.pointers[0]);
  EXPECT_EQ(7, seven.ids[0]);
  EXPECT_EQ(1u, a.count());

  // The first callback of id 0 may stop a broadcast.
  a.allow = false;
  provider.DeliverFrame(frame.get(), kViEBroadcast);
  EXPECT_EQ(1u, a.count());
  EXPECT_EQ(1u, b.count());

  // The preferred format is the largest of each kind among those that have one.
  a.preference = b.preference = true;
  a.prefWidth = 640, a.prefHeight = 480, a.prefRate = 15;
  b.prefWidth = 320, b.prefHeight = 720, b.prefRate = 30;
  int w = 0, h = 0, r = 0;
  provider.QueryPreferredFormat(&w, &h, &r);
  EXPECT_EQ(640, w);
  EXPECT_EQ(720, h);
  EXPECT_EQ(30, r);

  EXPECT_EQ(0, provider.DeregisterFrameCallback(&a));
  EXPECT_EQ(-1, provider.DeregisterFrameCallback(&a));
  EXPECT_FALSE(provider.IsFrameCallbackRegistered(&a));
  EXPECT_EQ(0, provider.DeregisterFrameCallback(&b));
  EXPECT_EQ(0, provider.DeregisterFrameCallback(&seven));
}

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

// A parameter collection over the RTC stack's configuration engine, and the module
// configuration the engine gives its capturers.
class CaptureSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configEngine_.reset(tavro::rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(nullptr, collection_);
    context_.parameters = collection_;
    config_.reset(new Config(&context_));
    processThread_ = ProcessThread::Create("CaptureTestProcess");
    processThread_->Start();
    manager_.reset(new ViEInputManager(config_.get(), 0));
    manager_->SetModuleProcessThread(processThread_);
  }
  void TearDown() override {
    manager_.reset();
    processThread_->Stop();
    ProcessThread::Destroy(processThread_);
    CaptureModuleFactory::SetDeviceInfoMakerForTesting(nullptr);
    config_.reset();
    if (collection_) collection_->release();
  }
  void set(const std::string& json) { configEngine_->setParameters(json.c_str()); }
  ViECapturer* Capturer(int id) {
    InputManagerReadScope scope(*manager_);
    return scope.Capture(id);
  }

  std::unique_ptr<tavro::rtc::RtcParameters> configEngine_;
  tavro::media::MediaEngineParameterCollection* collection_ = nullptr;
  tavro::media::MediaEngineContext context_;
  std::unique_ptr<Config> config_;
  ProcessThread* processThread_ = nullptr;
  std::unique_ptr<ViEInputManager> manager_;
};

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

// Waits until the callback holds at least n frames.
// (The shared test helpers' folder type clashes with the real-picture one; this file has both
// needs, so it waits with its own loop.)
bool WaitForFrames(SourceTestCallback* callback, size_t n) {
  const int64_t deadline = Clock::GetSystemClock()->NowMs() + 30000;
  while (callback->count() < n) {
    if (Clock::GetSystemClock()->NowMs() > deadline) return false;
    SleepMs(5);
  }
  return true;
}

TEST_F(CaptureSourceTest, ExternalSourceTicksAtTheMixRateFromABlackCanvas) {
  set("{\"che.video.maxVideoFrameRate\": 15}");
  int id = 0;
  ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, false));
  ViECapturer* capturer = Capturer(id);
  ASSERT_NE(nullptr, capturer);
  SourceTestCallback callback;
  callback.keepFrames = true;
  ASSERT_EQ(0, capturer->RegisterFrameCallback(0, &callback));
  capturer->SetTargetSize(640, 360);
  ASSERT_EQ(0, capturer->Start(tavro::media::IVideoEngine::CaptureCapability()));
  EXPECT_EQ(66, capturer->passPeriodMs());
  // Three seconds of ticks without any input, however long a loaded machine takes for them.
  constexpr size_t kTicks = 46;
  ASSERT_TRUE(WaitForFrames(&callback, kTicks));
  capturer->Stop();
  capturer->DeregisterFrameCallback(&callback);
  std::lock_guard<std::mutex> lock(callback.mutex);
  // Each canvas carries the time of its tick. The ticks keep to the timer's 66 ms grid: a late
  // tick is followed by a shorter gap, never by an extra tick, so the median gap is the period
  // and the ticks never outnumber the grid's points in their span.
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < callback.frames.size(); ++i) {
    gaps.push_back(callback.frames[i]->render_time_ms() - callback.frames[i - 1]->render_time_ms());
  }
  ASSERT_GE(gaps.size(), kTicks - 1);
  const int64_t span = callback.frames.back()->render_time_ms() - callback.frames.front()->render_time_ms();
  EXPECT_LE(static_cast<int64_t>(callback.frames.size()), span / 66 + 2) << "ticks faster than the rate";
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(66.0, static_cast<double>(gaps[gaps.size() / 2]), 3.0) << "the median gap between ticks";
  for (size_t i = 0; i < callback.widths.size(); ++i) {
    ASSERT_EQ(640, callback.widths[i]);
    ASSERT_EQ(360, callback.heights[i]);
    ASSERT_EQ(std::string("ViECaptureThrea"), callback.threadNames[i].substr(0, 15));
  }
  // The first canvas is black: nothing of an uninitialised buffer reaches the observer.
  const I420VideoFrame& first = *callback.frames.front();
  for (int p = 0; p < kNumOfPlanes; ++p) {
    const PlaneType plane = static_cast<PlaneType>(p);
    const int rows = p == 0 ? 360 : 180, cols = p == 0 ? 640 : 320;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        ASSERT_EQ(p == 0 ? 0 : 128, first.buffer(plane)[r * first.stride(plane) + c])
            << "plane " << p << " row " << r << " col " << c;
  }
}

TEST_F(CaptureSourceTest, PassPeriodFollowsTheMaxFrameRate) {
  struct {
    const char* json;
    int period;
  } cases[] = {{nullptr, 66}, {"{\"che.video.maxVideoFrameRate\": 0}", 100},
               {"{\"che.video.maxVideoFrameRate\": 7}", 142}};
  for (const auto& c : cases) {
    if (c.json) set(c.json);
    int id = 0;
    ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, true));
    ViECapturer* capturer = Capturer(id);
    capturer->Start(tavro::media::IVideoEngine::CaptureCapability());
    EXPECT_EQ(c.period, capturer->passPeriodMs()) << (c.json ? c.json : "default");
    capturer->Stop();
    EXPECT_EQ(0, manager_->DestroyCaptureDevice(id));
  }
}

// A packed I420 picture of one luma value.
std::vector<uint8_t> FlatI420(int width, int height, uint8_t y) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width * height * 3 / 2), 128);
  std::fill(bytes.begin(), bytes.begin() + width * height, y);
  return bytes;
}

VideoCaptureCapability RawI420(int width, int height) {
  VideoCaptureCapability c;
  c.width = width;
  c.height = height;
  c.rawType = kVideoI420;
  c.codecType = kCaptureCodecRaw;
  return c;
}

TEST_F(CaptureSourceTest, PushSourceDeliversEachFrameOnceAndOnlyTheNewest) {
  int id = 0;
  ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, true));
  ViECapturer* capturer = Capturer(id);
  SourceTestCallback callback;
  ASSERT_EQ(0, capturer->RegisterFrameCallback(0, &callback));
  capturer->SetTargetSize(64, 36);
  ASSERT_EQ(0, capturer->Start(tavro::media::IVideoEngine::CaptureCapability()));
  ExternalCaptureEntry* entry = capturer->externalEntry();
  ASSERT_NE(nullptr, entry);
  const int64_t ntp = Clock::GetSystemClock()->NowNtpMs();
  // The capture thread is held inside the first delivery while two more frames arrive.
  callback.hold = true;
  std::vector<uint8_t> a = FlatI420(64, 36, 10), b = FlatI420(64, 36, 20), c = FlatI420(64, 36, 30);
  ASSERT_EQ(0, entry->IncomingFrame(a.data(), static_cast<int32_t>(a.size()), RawI420(64, 36), ntp + 1));
  ASSERT_TRUE(WaitForFrames(&callback, 1));
  ASSERT_EQ(0, entry->IncomingFrame(b.data(), static_cast<int32_t>(b.size()), RawI420(64, 36), ntp + 2));
  ASSERT_EQ(0, entry->IncomingFrame(c.data(), static_cast<int32_t>(c.size()), RawI420(64, 36), ntp + 3));
  callback.Release();
  ASSERT_TRUE(WaitForFrames(&callback, 2));
  // A push source has no timer: nothing more comes, however long one waits for it.
  SleepMs(400);
  capturer->Stop();
  capturer->DeregisterFrameCallback(&callback);
  std::lock_guard<std::mutex> lock(callback.mutex);
  EXPECT_EQ((std::vector<int>{10, 30}), callback.firstY);
  EXPECT_EQ(id, callback.ids[0]);
}

// Crops the packed I420 picture with FFmpeg's crop filter.
std::vector<uint8_t> FfmpegCrop(const I420VideoFrame& in, int w, int h, int x, int y) {
  test::TempDir dir;
  if (!test::WriteI420(dir.File("in.yuv"), in)) return {};
  const std::string size = std::to_string(in.width()) + "x" + std::to_string(in.height());
  const std::string crop = "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" +
                           std::to_string(x) + ":" + std::to_string(y);
  if (!test::RunFfmpeg({"-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size,
                        "-i", dir.File("in.yuv"), "-vf", crop, "-f", "rawvideo", "-pix_fmt",
                        "yuv420p", dir.File("out.yuv")})) {
    return {};
  }
  I420VideoFrame out;
  if (!test::ReadI420(dir.File("out.yuv"), w, h, &out)) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(CalcBufferSize(kI420, w, h)));
  ExtractBuffer(out, static_cast<int>(bytes.size()), bytes.data());
  return bytes;
}

TEST_F(CaptureSourceTest, CropToTargetAspectMatchesFfmpegCrop) {
  struct {
    int capturedW, capturedH, targetW, targetH, cropW, cropH, x, y;
  } cases[] = {
      {640, 480, 1280, 720, 640, 360, 0, 60},
      {1280, 720, 480, 640, 540, 720, 370, 0},
      {640, 360, 1280, 720, 640, 360, 0, 0},  // equal aspect: the frame as it is
      {640, 480, -1, -1, 640, 480, 0, 0},     // no target: the frame as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capturedW) + "x" + std::to_string(c.capturedH) + " -> " +
                 std::to_string(c.targetW) + "x" + std::to_string(c.targetH));
    // A capturer on a module of its own: its frames are used as they come.
    ExternalCaptureEntry* entry = nullptr;
    VideoCaptureModule* module = CaptureModuleFactory::CreateExternal(1, entry);
    int id = 0;
    ASSERT_EQ(0, manager_->CreateCaptureDevice(module, id));
    ViECapturer* capturer = Capturer(id);
    SourceTestCallback callback;
    callback.keepFrames = true;
    ASSERT_EQ(0, capturer->RegisterFrameCallback(0, &callback));
    if (c.targetW > 0) capturer->SetTargetSize(c.targetW, c.targetH);
    I420VideoFrame picture;
    ASSERT_TRUE(test::DecodedPicture(c.capturedW, c.capturedH, &picture));
    std::vector<uint8_t> bytes(static_cast<size_t>(CalcBufferSize(kI420, c.capturedW, c.capturedH)));
    ExtractBuffer(picture, static_cast<int>(bytes.size()), bytes.data());
    ASSERT_EQ(0, entry->IncomingFrame(bytes.data(), static_cast<int32_t>(bytes.size()),
                                      RawI420(c.capturedW, c.capturedH),
                                      Clock::GetSystemClock()->NowNtpMs() + 5));
    ASSERT_TRUE(WaitForFrames(&callback, 1));
    capturer->DeregisterFrameCallback(&callback);
    const I420VideoFrame& got = *callback.frames[0];
    ASSERT_EQ(c.cropW, got.width());
    ASSERT_EQ(c.cropH, got.height());
    std::vector<uint8_t> delivered(static_cast<size_t>(CalcBufferSize(kI420, c.cropW, c.cropH)));
    ExtractBuffer(got, static_cast<int>(delivered.size()), delivered.data());
    const std::vector<uint8_t> reference = FfmpegCrop(picture, c.cropW, c.cropH, c.x, c.y);
    ASSERT_FALSE(reference.empty());
    EXPECT_TRUE(reference == delivered);
    int w = 0, h = 0;
    capturer->GetCapturedSize(&w, &h);
    EXPECT_EQ(c.capturedW, w);
    EXPECT_EQ(0, manager_->DestroyCaptureDevice(id));
  }
}

TEST_F(CaptureSourceTest, StartPassesAFullCapabilityAndDefaultsTheRest) {
  ExternalCaptureEntry* entry = nullptr;
  VideoCaptureImpl* module =
      static_cast<VideoCaptureImpl*>(CaptureModuleFactory::CreateExternal(1, entry));
  int id = 0;
  ASSERT_EQ(0, manager_->CreateCaptureDevice(module, id));
  ViECapturer* capturer = Capturer(id);
  tavro::media::IVideoEngine::CaptureCapability full;
  full.width = 1280;
  full.height = 720;
  full.maxFPS = 24;
  full.rawType = kVideoNV12;
  EXPECT_EQ(0, capturer->Start(full));
  EXPECT_EQ(1280, module->RequestedCapability().width);
  EXPECT_EQ(24, module->RequestedCapability().maxFPS);
  EXPECT_EQ(kVideoNV12, module->RequestedCapability().rawType);
  EXPECT_EQ(kCaptureCodecRaw, module->RequestedCapability().codecType);
  capturer->Stop();
  tavro::media::IVideoEngine::CaptureCapability partial;
  partial.width = 1280;
  EXPECT_EQ(0, capturer->Start(partial));
  EXPECT_EQ(352, module->RequestedCapability().width);
  EXPECT_EQ(288, module->RequestedCapability().height);
  EXPECT_EQ(30, module->RequestedCapability().maxFPS);
  EXPECT_EQ(kVideoI420, module->RequestedCapability().rawType);
  capturer->Stop();
  // Misused image stages answer -1 and leave the rest alone.
  EXPECT_EQ(-1, capturer->EnableBrightnessAlarm(false));
  EXPECT_EQ(-1, capturer->EnableDeflickering(false));
  EXPECT_EQ(0, capturer->EnableDeflickering(true));
  EXPECT_EQ(-1, capturer->EnableDeflickering(true));
  EXPECT_EQ(0, capturer->EnableDeflickering(false));
  EXPECT_EQ(-1, capturer->RegisterEffectFilter(nullptr));
}

TEST_F(CaptureSourceTest, WindowSourceDeliversNothing) {
  int id = 0;
  ASSERT_EQ(0, manager_->CreateWindowCaptureDevice(id, 42));
  ViECapturer* capturer = Capturer(id);
  SourceTestCallback callback;
  ASSERT_EQ(0, capturer->RegisterFrameCallback(0, &callback));
  int w = -1, h = -1;
  capturer->GetSourceSize(&w, &h);
  EXPECT_EQ(0, w);
  ASSERT_EQ(0, capturer->Start(tavro::media::IVideoEngine::CaptureCapability()));
  SleepMs(300);  // a few passes
  capturer->Stop();
  // A restarted window source keeps its window capturer's one callback.
  ASSERT_EQ(0, capturer->Start(tavro::media::IVideoEngine::CaptureCapability()));
  capturer->Stop();
  capturer->DeregisterFrameCallback(&callback);
  EXPECT_EQ(0u, callback.count());
  // No screen capturer exists here: the screen source is made, and delivers nothing either.
  EXPECT_EQ(0, manager_->CreateScreenCaptureDevice(id, 0, 0, 100, 100));
  Capturer(id)->GetSourceSize(&w, &h);
  EXPECT_EQ(0, w);
}

TEST(CaptureOveruseDetector, SizeChangeResetsStatisticsAndFewSamplesOnlyAdvance) {
  ManualClock clock(1000000000);
  CaptureOveruseDetector detector(&clock);
  for (int i = 0; i < 10; ++i) {
    detector.OnFrameCaptured(640, 360);
    clock.AdvanceMs(33);
  }
  EXPECT_EQ(9, detector.sampleCount());
  EXPECT_EQ(0, detector.Process());
  EXPECT_EQ(5000, detector.TimeUntilNextProcess());
  detector.OnFrameCaptured(1280, 720);
  EXPECT_EQ(0, detector.sampleCount());
  // Steady intervals: the deviation settles low; irregular ones push it up to an overuse.
  for (int i = 0; i < 40; ++i) {
    clock.AdvanceMs(33);
    detector.OnFrameCaptured(1280, 720);
  }
  EXPECT_LT(detector.standardDeviation(), 11.0f);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      clock.AdvanceMs(i % 2 ? 5 : 90);
      detector.OnFrameCaptured(1280, 720);
    }
    clock.AdvanceMs(5000);
    detector.Process();
  }
  EXPECT_TRUE(detector.overusing());
}

// Frames pushed from one thread while the timer ticks, the target size changes and callbacks
// come and go on another: the capture and deliver locks hand frames over without a race.
TEST_F(CaptureSourceTest, PushesRaceTicksTargetChangesAndRegistrations) {
  set("{\"che.video.maxVideoFrameRate\": 30}");
  int id = 0;
  ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, false));
  ViECapturer* capturer = Capturer(id);
  SourceTestCallback steady, coming;
  // A callback with a preference restarts the module when it comes and goes, while the module
  // reports capture-delay changes from the pushing thread.
  for (SourceTestCallback* callback : {&steady, &coming}) {
    callback->preference = true;
    callback->prefWidth = 320;
    callback->prefHeight = 180;
    callback->prefRate = 15;
  }
  ASSERT_EQ(0, capturer->RegisterFrameCallback(0, &steady));
  capturer->SetTargetSize(64, 36);
  ASSERT_EQ(0, capturer->Start(tavro::media::IVideoEngine::CaptureCapability()));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<uint8_t> bytes = FlatI420(64, 48, 60);
    int64_t ntp = Clock::GetSystemClock()->NowNtpMs();
    for (int i = 0; i < 200; ++i) {
      capturer->externalEntry()->IncomingFrame(bytes.data(), static_cast<int32_t>(bytes.size()),
                                               RawI420(64, 48), ++ntp);
      SleepMs(2);
    }
    done = true;
  });
  for (int i = 0; !done; ++i) {
    capturer->SetTargetSize(i % 2 ? 64 : 48, 36);
    capturer->SetCaptureDelay(i % 7);
    capturer->RegisterFrameCallback(0, &coming);
    capturer->DeregisterFrameCallback(&coming);
    SleepMs(3);
  }
  producer.join();
  capturer->Stop();
  EXPECT_TRUE(WaitForFrames(&steady, 10));
  // The module's delay reports reached the callbacks.
  EXPECT_GT(steady.delayChanges.load(), 1);
  capturer->DeregisterFrameCallback(&steady);
  EXPECT_EQ(0, manager_->DestroyCaptureDevice(id));
}

class RecordingCaptureObserver : public CaptureObserver {
 public:
  void OnBrightnessChange(int, int level) override { brightness.push_back(level); }
  void OnFrameRateReport(int id, uint8_t rate) override {
    rates.push_back(rate);
    rateId = id;
  }
  void OnPictureAlarm(int, int alarm) override { alarms.push_back(alarm); }
  std::vector<int> brightness, rates, alarms;
  int rateId = 0;
};

// A hand-driven clock that the capture thread may read while the test moves it.
class SharedSteppedClock : public Clock {
 public:
  explicit SharedSteppedClock(int64_t startMs) : ms_(startMs) {}
  int64_t NowMs() override { return ms_.load(); }
  int64_t NowUs() override { return ms_.load() * 1000; }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    seconds = static_cast<uint32_t>(NowNtpMs() / 1000);
    fractions = 0;
  }
  int64_t NowNtpMs() override { return ms_.load() + 1000LL * kNtpJan1970; }
  void AdvanceMs(int64_t ms) { ms_ += ms; }

 private:
  std::atomic<int64_t> ms_;
};

TEST(ViECapturer, ObserverGetsTheModulesRateAndPictureAlarms) {
  SharedSteppedClock clock(1000000);
  ExternalCaptureEntry* entry = nullptr;
  VideoCaptureModule* module = CaptureModuleFactory::CreateExternal(9, entry, &clock);
  // No process thread: the test runs the module's processing itself.
  ViECapturer capturer(nullptr, 4100, 0, nullptr, &clock);
  ASSERT_EQ(0, capturer.Init(module));
  RecordingCaptureObserver observer;
  EXPECT_EQ(0, capturer.RegisterObserver(&observer));
  EXPECT_EQ(-1, capturer.RegisterObserver(&observer));
  EXPECT_TRUE(capturer.IsObserverRegistered());
  std::vector<uint8_t> bytes = FlatI420(16, 16, 40);
  for (int i = 0; i < 45; ++i) {
    clock.AdvanceMs(33);
    ASSERT_EQ(0, entry->IncomingFrame(bytes.data(), static_cast<int32_t>(bytes.size()), RawI420(16, 16), 0));
  }
  module->Process();
  ASSERT_EQ(1u, observer.rates.size());
  EXPECT_EQ(30, observer.rates[0]);
  EXPECT_EQ(4100, observer.rateId);
  clock.AdvanceMs(300);
  module->Process();
  clock.AdvanceMs(33);
  ASSERT_EQ(0, entry->IncomingFrame(bytes.data(), static_cast<int32_t>(bytes.size()), RawI420(16, 16), 0));
  module->Process();
  // The module's raised (0) and cleared (1) come through as 0 and 1.
  EXPECT_EQ((std::vector<int>{0, 1}), observer.alarms);
  EXPECT_EQ(0, capturer.DeregisterObserver());
  EXPECT_FALSE(capturer.IsObserverRegistered());
}

TEST(ViECapturer, PreProcessorHookChangesTheFrameBeforeTheCallbacks) {
  ManualClock clock(1000000000);
  ViECapturer capturer(nullptr, 4101, 0, nullptr, &clock);
  ASSERT_EQ(0, capturer.Init(nullptr, 0));
  SourceTestCallback callback;
  ASSERT_EQ(0, capturer.RegisterFrameCallback(0, &callback));
  capturer.SetTargetSize(32, 16);
  struct Seen {
    int width = 0, height = 0, yStride = 0;
  } seen;
  registerVideoPreProcessor(
      [](void* context, unsigned char* y, unsigned char*, unsigned char*, int yStride, int, int,
         int width, int height) {
        Seen* s = static_cast<Seen*>(context);
        s->width = width;
        s->height = height;
        s->yStride = yStride;
        y[0] = 201;
      },
      &seen);
  // The mixing source's pass without its wait: the black canvas, painted by the hook.
  EXPECT_TRUE(capturer.CapturePassForTesting());
  registerVideoPreProcessor(nullptr, nullptr);
  ASSERT_EQ(1u, callback.count());
  EXPECT_EQ(201, callback.firstY[0]);
  EXPECT_EQ(32, seen.width);
  EXPECT_EQ(16, seen.height);
  EXPECT_GE(seen.yStride, 32);
  EXPECT_EQ(4101, callback.ids[0]);
  // No target: nothing to hand out.
  ViECapturer idle(nullptr, 4102, 0, nullptr, &clock);
  ASSERT_EQ(0, idle.Init(nullptr, 0));
  EXPECT_FALSE(idle.CapturePassForTesting());
  capturer.DeregisterFrameCallback(&callback);
}

TEST(ViECapturer, WindowTooThinToCutHandsNothingOut) {
  ExternalCaptureEntry* entry = nullptr;
  VideoCaptureModule* module = CaptureModuleFactory::CreateExternal(9, entry);
  ViECapturer capturer(nullptr, 4103, 0, nullptr);
  ASSERT_EQ(0, capturer.Init(module));
  SourceTestCallback callback;
  ASSERT_EQ(0, capturer.RegisterFrameCallback(0, &callback));
  // 64 / 2000 rounds to a crop height of 0.
  capturer.SetTargetSize(4000, 2);
  std::vector<uint8_t> bytes = FlatI420(64, 48, 40);
  ASSERT_EQ(0, entry->IncomingFrame(bytes.data(), static_cast<int32_t>(bytes.size()), RawI420(64, 48),
                                    Clock::GetSystemClock()->NowNtpMs() + 3));
  // The pass has taken the frame once the captured size is known.
  const int64_t deadline = Clock::GetSystemClock()->NowMs() + 30000;
  int w = -1, h = -1;
  while (w != 64 && Clock::GetSystemClock()->NowMs() < deadline) {
    SleepMs(2);
    capturer.GetCapturedSize(&w, &h);
  }
  ASSERT_EQ(64, w);
  // The deliver lock is free again only once that pass has ended.
  capturer.SetCaptureRect(0, 0, 0, 0);
  EXPECT_EQ(0u, callback.count());
  capturer.DeregisterFrameCallback(&callback);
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
