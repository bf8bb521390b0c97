// The local picture sources on their own: frame provider fan-out, capturers on their thread
// (ticks, pushes, crops, image stages, observers) and the capture overuse detector.
#include "video_capture_source_fixture.h"

#include <thread>

#include "modules/video_capture/video_capture_impl.h"

namespace TavroRTC {
namespace {

using namespace capture_source_test;

class PlainProvider : public ViEFrameProviderBase {
 public:
  PlainProvider() : ViEFrameProviderBase(4097, 0) {}
  void OnFrameCallbacksChanged() override { ++changes; }
  int changes = 0;
};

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

  // A frame that cannot be copied is not broadcast: the callbacks would get the last picture again.
  a.allow = true;
  I420VideoFrame empty;
  provider.DeliverFrame(&empty, kViEBroadcast);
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

// Before any target is set, a pushed frame goes out as it came, but like every frame of an
// external source it carries the time of the pass that hands it out, not its producer's stamp.
TEST_F(CaptureSourceTest, ExternalFrameWithoutTargetCarriesThePassTime) {
  int id = 0;
  ASSERT_EQ(0, manager_->CreateExternalCaptureDevice(id, true));
  ViECapturer* capturer = Capturer(id);
  SourceTestCallback callback;
  callback.keepFrames = true;
  ASSERT_EQ(0, capturer->RegisterFrameCallback(0, &callback));
  ExternalCaptureEntry* entry = capturer->externalEntry();
  ASSERT_NE(nullptr, entry);
  // Stamped a thousand seconds ahead of the capture clock.
  const int64_t ahead = Clock::GetSystemClock()->NowNtpMs() + 1000000;
  std::vector<uint8_t> picture = FlatI420(64, 36, 40);
  const int64_t before = capturer->clock()->NowMs();
  ASSERT_EQ(0, entry->IncomingFrame(picture.data(), static_cast<int32_t>(picture.size()),
                                    RawI420(64, 36), ahead));
  ASSERT_TRUE(WaitForFrames(&callback, 1));
  const int64_t after = capturer->clock()->NowMs();
  capturer->DeregisterFrameCallback(&callback);
  std::lock_guard<std::mutex> lock(callback.mutex);
  EXPECT_EQ(64, callback.widths[0]);
  EXPECT_EQ(40, callback.firstY[0]);
  EXPECT_GE(callback.frames[0]->render_time_ms(), before);
  EXPECT_LE(callback.frames[0]->render_time_ms(), after);
}

TEST_F(CaptureSourceTest, CropToTargetAspectMatchesFfmpegCrop) {
  struct {
    int capturedW, capturedH, targetW, targetH, cropW, cropH, x, y;
  } cases[] = {
      {640, 480, 1280, 720, 640, 360, 0, 60},
      {1280, 720, 480, 640, 540, 720, 370, 0},
      {1280, 721, 480, 640, 540, 721, 370, 0},  // odd height: its last chroma row too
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
    if (c.capturedH % 2 == 0) {
      ASSERT_TRUE(test::DecodedPicture(c.capturedW, c.capturedH, &picture));
    } else {
      // The encoder makes even sizes only: the odd picture is the next even one without its
      // last row (both have the same chroma rows).
      I420VideoFrame even;
      ASSERT_TRUE(test::DecodedPicture(c.capturedW, c.capturedH + 1, &even));
      const int chromaRows = (c.capturedH + 1) / 2;
      ASSERT_EQ(0, picture.CreateFrame(
                       even.stride(kYPlane) * c.capturedH, even.buffer(kYPlane),
                       even.stride(kUPlane) * chromaRows, even.buffer(kUPlane),
                       even.stride(kVPlane) * chromaRows, even.buffer(kVPlane), c.capturedW,
                       c.capturedH, even.stride(kYPlane), even.stride(kUPlane),
                       even.stride(kVPlane)));
    }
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

}  // namespace
}  // namespace TavroRTC
