// The capture module: the source end of local video. A module takes raw frames (or texture
// handles) from whoever produces them, converts them to I420, may thin them to a frame-rate
// ceiling, stamps them and hands them to its data callback (a capturer). This platform has no
// camera back end: every module is the generic one, fed through its external entry, and the
// device information answers no devices.
//
// Threads: IncomingFrame and IncomingPlanarFrame run on the pushing thread under the module's
// callback lock, and the data callback runs under it; Process and TimeUntilNextProcess run on
// the process thread under the same lock; setters take the API lock, then the callback lock.
// A module is reference counted (starting at 0) and deletes itself when Release drops the last
// reference; whoever holds a reference must clear its callbacks before releasing it.
#pragma once

#include <cstdint>

#include "common_video/interface/i420_video_frame.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class Clock;
struct VideoCodec;

// Codec types of a capability.
const int32_t kCaptureCodecRaw = 6;
const int32_t kCaptureCodecTexture = 7;
// Raw types beyond the RawVideoType table.
const int32_t kCaptureRawUnknown = 99;
// Pictures and rows a producer may hand over: larger ones are refused before anything is sized
// from them (their byte counts would not fit an int).
const int32_t kMaxCapturePictureSide = 16384;
const int32_t kMaxCapturePitch = 4 * kMaxCapturePictureSide;

struct VideoCaptureCapability {
  virtual ~VideoCaptureCapability() {}
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxFPS = 0;
  int32_t expectedCaptureDelay = 0;
  int32_t rawType = kCaptureRawUnknown;
  int32_t codecType = kCaptureCodecRaw;
  int32_t interlaced = 0;
  // When non-zero: the width of the source buffer used for conversion.
  int32_t strideY = 0;
  // Not read by the generic module.
  int32_t strideSecond = 0;
  // When non-zero: the height of the source buffer used for conversion.
  int32_t sourceHeight = 0;
};

// A three-plane picture handed over by pointers and pitches (bytes per row).
struct ExternalI420Frame {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t yPitch = 0;
  int32_t uPitch = 0;
  int32_t vPitch = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

class CaptureDataCallback {
 public:
  virtual void OnIncomingCapturedFrame(int32_t id, I420VideoFrame& frame) = 0;
  virtual void OnCaptureDelayChanged(int32_t id, int32_t delay) = 0;

 protected:
  virtual ~CaptureDataCallback() {}
};

// Alarm values of OnNoPictureAlarm.
const int32_t kNoPictureRaised = 0;
const int32_t kNoPictureCleared = 1;

class CaptureFeedbackCallback {
 public:
  virtual void OnCaptureFrameRate(int32_t id, uint32_t frameRate) = 0;
  virtual void OnNoPictureAlarm(int32_t id, int32_t alarm) = 0;

 protected:
  virtual ~CaptureFeedbackCallback() {}
};

// Where an external producer pushes frames. captureTime is NTP milliseconds, or 0 for "now".
class ExternalCaptureEntry {
 public:
  // Raw picture (codec type 6) of length bytes, or a texture (codec type 7, no buffer, length
  // carries the texture id). 0 also when the frame was thinned out; -1 on failure.
  virtual int32_t IncomingFrame(const uint8_t* buffer, int32_t length,
                                const VideoCaptureCapability& frameInfo, int64_t captureTime) = 0;
  virtual int32_t IncomingPlanarFrame(const ExternalI420Frame& frame, int64_t captureTime) = 0;

 protected:
  virtual ~ExternalCaptureEntry() {}
};

// An encoder inside a capture device; no module of this system has one.
class VideoCaptureEncodeInterface {
 public:
  virtual ~VideoCaptureEncodeInterface() {}
};

class RefCountedModule : public Module {
 public:
  // Both return the new count; Release deletes the module when it reaches 0.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
};

class VideoCaptureModule : public RefCountedModule {
 public:
  virtual int32_t SetDataCallback(CaptureDataCallback* callback) = 0;
  virtual int32_t ClearDataCallback() = 0;
  virtual int32_t SetFeedbackCallback(CaptureFeedbackCallback* callback) = 0;
  virtual int32_t ClearFeedbackCallback() = 0;
  virtual int32_t StartCapture(const VideoCaptureCapability& capability) = 0;
  virtual int32_t StopCapture() = 0;
  virtual int32_t CameraZoomSupported() = 0;
  virtual int32_t CameraTorchSupported() = 0;
  virtual int32_t CameraFocusSupported() = 0;
  virtual int32_t CameraFaceFocusSupported() = 0;
  virtual int32_t SetCameraZoom(float factor) = 0;
  virtual float GetCameraMaxZoom() = 0;
  virtual int32_t SetCameraFlash(bool on) = 0;
  virtual int32_t SetCameraFocus(float left, float top, float right, float bottom, bool inPreview,
                                 float x, float y) = 0;
  virtual int32_t SetCameraFaceDetection(bool on) = 0;
  // Null when the module has none.
  virtual const char* DeviceName() const = 0;
  virtual bool IsCapturing() = 0;
  virtual int32_t CurrentCaptureSettings(VideoCaptureCapability& settings) = 0;
  virtual int32_t SetCaptureDelay(int32_t delayMs) = 0;
  virtual int32_t ReportedCaptureDelay() = 0;
  // 0, 90, 180 or 270; any other value leaves the rotation as it is.
  virtual int32_t SetFrameRotation(int32_t degrees) = 0;
  // The module's own encoder for codec: none here (frames are encoded by the send coding
  // module).
  virtual VideoCaptureEncodeInterface* EncodeInterface(const VideoCodec& codec) {
    (void)codec;
    return nullptr;
  }
  virtual int32_t EnableFrameRateReport(bool enable) = 0;
  virtual int32_t EnableNoPictureReport(bool enable) = 0;
  virtual int32_t EnableFrameDropping(bool enable) { (void)enable; return -2; }
  virtual int32_t GetCaptureStatus() { return 0; }
};

// Device enumeration. Orientation values: 0, 5, 10, 15 for 0, 90, 180, 270 degrees.
class CaptureDeviceInfo {
 public:
  virtual ~CaptureDeviceInfo() {}
  virtual int32_t RefreshDevices() = 0;
  virtual uint32_t NumberOfDevices() = 0;
  virtual int32_t GetDeviceName(uint32_t index, char* name, uint32_t nameSize, char* uniqueId,
                                uint32_t uniqueIdSize, char* productId = nullptr,
                                uint32_t productIdSize = 0) = 0;
  virtual int32_t NumberOfCapabilities(const char* uniqueId) = 0;
  virtual int32_t GetCapability(const char* uniqueId, uint32_t index,
                                VideoCaptureCapability& capability) = 0;
  virtual int32_t GetOrientation(const char* uniqueId, int32_t& orientation) = 0;
  // The chosen index, or -1.
  virtual int32_t FindBestCapability(const char* uniqueId, const VideoCaptureCapability& requested,
                                     VideoCaptureCapability& resulting) = 0;
  virtual int32_t DisplayCaptureSettingsDialogBox(const char* uniqueId, const char* title,
                                                  void* parentWindow, uint32_t x, uint32_t y) = 0;
};

class CaptureModuleFactory {
 public:
  // A generic module that remembers the device's unique id as its name. clock null: the
  // system's monotonic clock.
  static VideoCaptureModule* CreateForDevice(int32_t id, const char* uniqueId,
                                             Clock* clock = nullptr);
  // A generic module without a name; entry receives its external entry.
  static VideoCaptureModule* CreateExternal(int32_t id, ExternalCaptureEntry*& entry,
                                            Clock* clock = nullptr);
  // The platform's device information (no devices), or what a test installed.
  static CaptureDeviceInfo* CreateDeviceInfo(int32_t id);
  // Tests stand a device information of their own in for the platform's; null restores it.
  typedef CaptureDeviceInfo* (*DeviceInfoMaker)(int32_t id);
  static void SetDeviceInfoMakerForTesting(DeviceInfoMaker maker);
};

}  // namespace TavroRTC
