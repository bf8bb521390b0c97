// The capture source suites' shared pieces (video_capture_source_test.cpp,
// video_capture_source_engine_test.cpp): a frame callback that records what it is given, flat
// and filled pictures, the raw I420 capability, FFmpeg's crop as the reference of the crops, and
// the fixture of an input manager over the RTC stack's configuration engine.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_capturer.h"
#include "chat_engine/video_frame_provider_base.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine_api.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "main/rtc_parameters.h"
#include "real_picture.h"
#include "parameter_context_test.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace capture_source_test {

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

inline I420VideoFrame* FilledFrame(int width, int height, uint8_t y) {
  I420VideoFrame* frame = new I420VideoFrame();
  frame->CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  memset(frame->buffer(kYPlane), y, static_cast<size_t>(frame->allocated_size(kYPlane)));
  memset(frame->buffer(kUPlane), 128, static_cast<size_t>(frame->allocated_size(kUPlane)));
  memset(frame->buffer(kVPlane), 128, static_cast<size_t>(frame->allocated_size(kVPlane)));
  return frame;
}

// A parameter collection over the RTC stack's configuration engine, and the module
// configuration the engine gives its capturers.
class CaptureSourceTest : public test::ParameterContextTest {
 protected:
  void SetUp() override {
    ParameterContextTest::SetUp();
    if (HasFatalFailure()) return;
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
    ParameterContextTest::TearDown();
  }
  void set(const std::string& json) { configEngine_->setParameters(json.c_str()); }
  ViECapturer* Capturer(int id) {
    InputManagerReadScope scope(*manager_);
    return scope.Capture(id);
  }

  std::unique_ptr<Config> config_;
  ProcessThread* processThread_ = nullptr;
  std::unique_ptr<ViEInputManager> manager_;
};

// Waits until the callback holds at least n frames.
// (The shared test helpers' folder type clashes with the real-picture one; these suites have both
// needs, so it waits with its own loop.)
inline bool WaitForFrames(SourceTestCallback* callback, size_t n) {
  const int64_t deadline = Clock::GetSystemClock()->NowMs() + 30000;
  while (callback->count() < n) {
    if (Clock::GetSystemClock()->NowMs() > deadline) return false;
    SleepMs(5);
  }
  return true;
}

// A packed I420 picture of one luma value.
inline std::vector<uint8_t> FlatI420(int width, int height, uint8_t y) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width * height * 3 / 2), 128);
  std::fill(bytes.begin(), bytes.begin() + width * height, y);
  return bytes;
}

inline VideoCaptureCapability RawI420(int width, int height) {
  VideoCaptureCapability c;
  c.width = width;
  c.height = height;
  c.rawType = kVideoI420;
  c.codecType = kCaptureCodecRaw;
  return c;
}

// Crops the packed I420 picture with FFmpeg's crop filter.
inline std::vector<uint8_t> FfmpegCrop(const I420VideoFrame& in, int w, int h, int x, int y) {
  test::TempDir dir;
  if (!test::WriteI420(dir.File("in.yuv"), in)) return {};
  const std::string size = std::to_string(in.width()) + "x" + std::to_string(in.height());
  const std::string crop = "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" +
                           std::to_string(x) + ":" + std::to_string(y) +
                           // Odd sizes as asked, not rounded down to whole chroma samples.
                           ":exact=1";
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

}  // namespace capture_source_test
}  // namespace TavroRTC
