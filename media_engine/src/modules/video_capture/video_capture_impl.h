// The generic capture module: fed through its external entry, delivering to one data callback.
// Locks: apiLock_ (setters, the delay to report) before callbackLock_ (everything a frame or
// Process touches: the working frame, the arrival history, the alarm and rate state, the
// decimator, both callbacks). Destroyed by the last Release.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "modules/video_capture/interface/video_capture.h"
#include "modules/video_processing/main/interface/frame_decimator.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;

class VideoCaptureImpl : public VideoCaptureModule, public ExternalCaptureEntry {
 public:
  static const int kFrameRateHistorySize = 90;
  static const int kProcessIntervalMs = 300;

  // name may be null; clock null means the system clock.
  VideoCaptureImpl(int32_t id, const char* name, Clock* clock);

  // Module.
  int32_t ChangeId(const int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t AddRef() override;
  int32_t Release() override;

  int32_t SetDataCallback(CaptureDataCallback* callback) override;
  int32_t ClearDataCallback() override;
  int32_t SetFeedbackCallback(CaptureFeedbackCallback* callback) override;
  int32_t ClearFeedbackCallback() override;
  int32_t StartCapture(const VideoCaptureCapability& capability) override;
  int32_t StopCapture() override;
  int32_t CameraZoomSupported() override { return 0; }
  int32_t CameraTorchSupported() override { return 0; }
  int32_t CameraFocusSupported() override { return 0; }
  int32_t CameraFaceFocusSupported() override { return 0; }
  int32_t SetCameraZoom(float) override { return 0; }
  float GetCameraMaxZoom() override { return 1.0f; }
  int32_t SetCameraFlash(bool) override { return 0; }
  int32_t SetCameraFocus(float, float, float, float, bool, float, float) override { return 0; }
  int32_t SetCameraFaceDetection(bool) override { return 0; }
  const char* DeviceName() const override { return name_.empty() ? nullptr : name_.c_str(); }
  bool IsCapturing() override { return started_; }
  int32_t CurrentCaptureSettings(VideoCaptureCapability&) override { return -1; }
  int32_t SetCaptureDelay(int32_t delayMs) override;
  int32_t ReportedCaptureDelay() override;
  int32_t SetFrameRotation(int32_t degrees) override;
  int32_t EnableFrameRateReport(bool enable) override;
  int32_t EnableNoPictureReport(bool enable) override;
  int32_t EnableFrameDropping(bool enable) override;

  // ExternalCaptureEntry.
  int32_t IncomingFrame(const uint8_t* buffer, int32_t length,
                        const VideoCaptureCapability& frameInfo, int64_t captureTime) override;
  int32_t IncomingPlanarFrame(const ExternalI420Frame& frame, int64_t captureTime) override;

  // The rate the arrival history shows at now (ms on the module's clock).
  int32_t MeasuredFrameRate(int64_t nowMs);
  const VideoCaptureCapability& RequestedCapability() const { return requested_; }

 protected:
  ~VideoCaptureImpl() override;

 private:
  int32_t DeliverCapturedFrame(I420VideoFrame& frame, int64_t captureTime);
  void RecordArrival(int64_t nowMs);

  int32_t id_;
  std::atomic<bool> started_{false};
  std::string name_;
  Clock* clock_;
  std::unique_ptr<CriticalSectionWrapper> apiLock_;
  // Written under apiLock_, read by the delivering thread under callbackLock_ alone.
  std::atomic<int32_t> setCaptureDelay_{0};
  VideoCaptureCapability requested_;
  std::unique_ptr<CriticalSectionWrapper> callbackLock_;
  int64_t lastProcessTimeMs_;
  int64_t lastFrameRateReportMs_;
  bool frameRateReport_ = false;
  bool noPictureReport_ = false;
  int32_t alarm_ = kNoPictureCleared;
  int32_t captureDelay_ = 0;
  CaptureDataCallback* dataCallback_ = nullptr;
  CaptureFeedbackCallback* feedbackCallback_ = nullptr;
  int64_t lastSeenArrivalMs_ = 0;
  int64_t arrivals_[kFrameRateHistorySize] = {};
  int32_t rotation_ = 0;
  I420VideoFrame frame_;
  int64_t lastCaptureTimeMs_;
  int64_t ntpOffsetMs_;
  FrameDecimator decimator_;
  int frameLogCounter_ = 0;
  std::atomic<int32_t> refCount_{0};
};

}  // namespace TavroRTC
