// One local capture source of the video engine: a capture module (external, pushed, or of a
// named device) or a desktop capturer, whose newest frame the thread "ViECaptureThread" takes,
// crops to the target aspect when needed, runs through the enabled image stages and the
// pre-processor hook, and hands to the frame callbacks.
//
// Locks, always in this order: deliverLock_ (delivery, the image stages, the capture rectangle,
// the delivery frame), then captureLock_ (the captured frame, the captured, target and crop
// sizes, the desktop capturers), then the provider lock. observerLock_ guards the capture
// observer and the brightness report alone. All are recursive: OnDesktopFrame runs inside
// TakeCapturedFrame on the same thread.
//
// Threads: the engine's API thread (Init, Start, Stop, setters, registration); the producer of
// the module's frames (OnIncomingCapturedFrame; for external sources the pushing thread); the
// process thread (the module's feedback, the overuse detector); "ViECaptureThread" (passes and
// delivery). The input manager creates and destroys capturers; the destructor stops the capture
// thread after releasing every lock the thread takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "chat_engine/video_engine.h"
#include "chat_engine/video_frame_provider_base.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/desktop_capture/interface/desktop_capturer.h"
#include "modules/video_capture/interface/video_capture.h"
#include "modules/video_coding/main/interface/exp_filter.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class Clock;
class Config;
class CriticalSectionWrapper;
class EventWrapper;
class ProcessThread;
class ThreadWrapper;

// The names that choose a capturer's source.
extern const char kExternalPushName[];    // "External Push"
extern const char kScreenCaptureName[];   // "Screen Capture"
extern const char kWindowCaptureName[];   // "Window Capture"

class CaptureObserver {
 public:
  virtual void OnBrightnessChange(int captureId, int brightness) = 0;
  virtual void OnFrameRateReport(int captureId, uint8_t frameRate) = 0;
  virtual void OnPictureAlarm(int id, int alarm) = 0;

 protected:
  virtual ~CaptureObserver() {}
};

class CpuOveruseObserver {
 public:
  virtual void OverUse() = 0;
  virtual void NormalUsage() = 0;

 protected:
  virtual ~CpuOveruseObserver() {}
};

// Capture-interval statistics; the decisions are kept, and no observer is called.
class CaptureOveruseDetector : public Module {
 public:
  explicit CaptureOveruseDetector(Clock* clock);
  ~CaptureOveruseDetector() override;

  void SetObserver(CpuOveruseObserver* observer);
  void OnFrameCaptured(int width, int height);
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  // For tests: the last decisions and the statistics.
  bool overusing() const { return overusing_; }
  int64_t sampleCount();
  float standardDeviation();

 private:
  struct CaptureIntervalStatistics {
    CaptureIntervalStatistics();
    void Reset();
    void AddSample(float sampleMs);
    float StdDev() const;
    float sum;
    uint64_t count;
    ExpFilter mean;
    ExpFilter variance;
  };

  std::unique_ptr<CriticalSectionWrapper> lock_;
  Clock* clock_;
  const float normalUseStdDevMs_ = 7.0f;
  const float overuseStdDevMs_ = 15.0f;
  CpuOveruseObserver* observer_ = nullptr;
  int64_t nextProcessTimeMs_;
  int64_t lastCaptureTimeMs_ = 0;
  CaptureIntervalStatistics statistics_;
  int64_t lastOveruseTimeMs_ = -1;
  int checksAboveThreshold_ = 0;
  int64_t lastRampUpTimeMs_ = -1;
  bool inQuickRampUp_ = false;
  int currentRampUpDelayMs_ = 30000;
  int numPixels_ = 0;
  bool overusing_ = false;
};

class ViECapturer : public ViEFrameProviderBase,
                    public DesktopCapturer::Callback,
                    public CaptureDataCallback,
                    public CaptureFeedbackCallback {
 public:
  // clock null: the system's monotonic clock.
  ViECapturer(Config* config, int captureId, int engineId, ProcessThread* processThread,
              Clock* clock = nullptr);
  ~ViECapturer() override;

  // Source by name: null (external), kExternalPushName, kScreenCaptureName, kWindowCaptureName
  // or a device's unique id. -1 when no module could be made, the process thread refused it, or
  // the capture thread did not start.
  int32_t Init(const char* deviceUniqueId, uint32_t length);
  // A module made elsewhere (takes a reference).
  int32_t Init(VideoCaptureModule* captureModule);

  int32_t Start(const tavro::media::IVideoEngine::CaptureCapability& capability);
  int32_t Stop();
  void SetTargetSize(int width, int height);
  void SetCaptureRect(int left, int top, int right, int bottom);
  int32_t SelectCaptureWindow(WindowId window);
  int32_t GetSourceSize(int* width, int* height);
  void GetCapturedSize(int* width, int* height);
  int32_t SetFrameRotation(int32_t degrees);
  int32_t EnableFrameDropping(bool enable);
  int32_t GetCaptureStatus();
  const char* DeviceName() const;
  int32_t SetCameraZoom(float factor);
  float GetCameraMaxZoom();
  int32_t CameraZoomSupported();
  int32_t CameraTorchSupported();
  int32_t CameraFocusSupported();
  int32_t CameraFaceFocusSupported();
  int32_t SetCameraFlash(bool on);
  int32_t SetCameraFocus(float left, float top, float right, float bottom, bool inPreview,
                         float x, float y);
  int32_t SetCameraFaceDetection(bool on);
  bool IsCapturing();
  // The clock of the render times its frames carry.
  Clock* clock() const { return clock_; }
  int32_t SetCaptureDelay(int32_t delayMs);

  // Image stages (off in this system unless switched on here).
  int32_t RegisterEffectFilter(void* filter);
  int32_t EnableDenoise(bool enable);
  int32_t EnableDeflickering(bool enable);
  int32_t EnableBrightnessAlarm(bool enable);
  int32_t RegisterObserver(CaptureObserver* observer);
  int32_t DeregisterObserver();
  bool IsObserverRegistered();
  void SetOveruseObserver(CpuOveruseObserver* observer);

  // Where an external source pushes (null for other sources).
  ExternalCaptureEntry* externalEntry() { return externalEntry_; }
  // The pass period in ms that Start chose.
  int passPeriodMs() const { return passPeriodMs_; }
  CaptureOveruseDetector* overuseDetector() { return overuseDetector_.get(); }
  // A pass's work without its wait, on the caller's thread (benchmarks): whether a frame went
  // out.
  bool CapturePassForTesting();

  // ViEFrameProviderBase.
  bool IsFrameCallbackRegistered(const ViEFrameCallback* callback) override;
  void OnFrameCallbacksChanged() override;

  // CaptureDataCallback.
  void OnIncomingCapturedFrame(int32_t id, I420VideoFrame& frame) override;
  void OnCaptureDelayChanged(int32_t id, int32_t delay) override;
  // DesktopCapturer::Callback.
  SharedMemory* CreateSharedMemory(size_t) override { return nullptr; }
  void OnDesktopFrame(DesktopFrame* frame) override;
  // CaptureFeedbackCallback.
  void OnCaptureFrameRate(int32_t id, uint32_t frameRate) override;
  void OnNoPictureAlarm(int32_t id, int32_t alarm) override;

 private:
  static bool CaptureThreadFunction(void* obj);
  bool CaptureThreadPass();
  bool TakeCapturedFrame();
  void DeliverI420Frame(I420VideoFrame* frame);
  void ComputeCropSize();
  // False when the window cannot be made.
  bool CropFrame(const I420VideoFrame& source);
  // The external source's frame at the target size (new buffers start black), stamped now.
  void DimensionExternalFrame();
  int32_t IncImageProcRefCount();
  int32_t DecImageProcRefCount();
  int32_t FinishInit();
  int TraceId() const;

  Config* config_;
  Clock* clock_;
  std::unique_ptr<CriticalSectionWrapper> captureLock_;
  std::unique_ptr<CriticalSectionWrapper> deliverLock_;
  VideoCaptureModule* captureModule_ = nullptr;  // one reference held
  ExternalCaptureEntry* externalEntry_ = nullptr;
  DesktopCapturer* screenCapturer_ = nullptr;  // owned by composer_ when it exists
  WindowCapturer* windowCapturer_ = nullptr;   // owned by composer_ when it exists
  bool desktopCapturerStarted_ = false;        // captureLock_: the desktop capturer has its callback
  MouseCursorMonitor* cursorMonitor_ = nullptr;
  std::unique_ptr<DesktopAndCursorComposer> composer_;
  std::unique_ptr<DesktopCapturer> ownedDesktopCapturer_;  // when no composer owns it
  ProcessThread* processThread_;
  bool moduleRegistered_ = false;
  bool external_ = false;
  bool screen_ = false;
  bool window_ = false;
  bool push_ = false;
  int captureRect_[4] = {0, 0, 0, 0};  // deliverLock_
  std::unique_ptr<ThreadWrapper> captureThread_;
  bool threadStarted_ = false;
  std::unique_ptr<EventWrapper> captureEvent_;
  I420VideoFrame capturedFrame_;  // captureLock_
  I420VideoFrame deliverFrame_;   // deliverLock_
  int capturedWidth_ = -1;        // captureLock_, and the crop and target sizes
  int capturedHeight_ = -1;
  int targetWidth_ = -1;
  int targetHeight_ = -1;
  int cropWidth_ = -1;
  int cropHeight_ = -1;
  void* effectFilter_ = nullptr;
  VideoProcessingModule* imageProcModule_ = nullptr;
  int imageProcUsers_ = 0;
  std::unique_ptr<VideoProcessingModule::FrameStats> deflickerStats_;
  std::unique_ptr<VideoProcessingModule::FrameStats> brightnessStats_;
  std::atomic<int> currentBrightness_{0};
  int reportedBrightness_ = 0;
  bool denoise_ = false;
  std::unique_ptr<CriticalSectionWrapper> observerLock_;
  CaptureObserver* observer_ = nullptr;
  tavro::media::IVideoEngine::CaptureCapability requested_;
  int passPeriodMs_ = 100;
  std::unique_ptr<CaptureOveruseDetector> overuseDetector_;
};

}  // namespace TavroRTC
