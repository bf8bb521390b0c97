// The local capture sources of one video engine: capture ids 4097..4352, the capturers made
// for them, and device questions answered through the capture module's device information.
//
// Locks, in order: the manager's reader-writer lock (shared while a capturer found through
// InputManagerReadScope is used, exclusive while one is destroyed), then mapLock_ (the provider
// map and the free ids), then deviceLock_ (the device information). A capturer is deleted with
// none of them held. The engine creates and destroys the manager on its API thread.
#pragma once

#include <map>
#include <memory>

#include "chat_engine/video_capturer.h"
#include "chat_engine/video_engine.h"
#include "chat_engine/video_manager_base.h"

namespace TavroRTC {

class Config;
class CriticalSectionWrapper;
class ProcessThread;
class ViEFrameCallback;
class ViEFrameProviderBase;

// Result codes of capture-device creation.
const int kViECaptureDeviceDoesNotExist = 12301;
const int kViECaptureDeviceAlreadyAllocated = 12306;
const int kViECaptureDeviceMaxNoDevicesAllocated = 12307;
const int kViECaptureDeviceUnknownError = 12310;
const int kViECaptureDeviceNoDevices = 12312;

const int kViECaptureIdBase = 4097;
const int kViEMaxCaptureDevices = 256;
// The last id a read scope answers for (one above the last id handed out).
const int kViECaptureIdMax = 4353;

class ViEInputManager : public ViEManagerBase {
 public:
  ViEInputManager(Config* config, int engineId);
  ~ViEInputManager() override;

  // Once; every capturer made after it is driven by this thread.
  void SetModuleProcessThread(ProcessThread* processThread);

  int RefreshDevices();
  int NumberOfDevices();
  int GetDeviceName(uint32_t index, char* name, uint32_t nameSize, char* uniqueId,
                    uint32_t uniqueIdSize);
  int NumberOfCaptureCapabilities(const char* uniqueId);
  int GetCaptureCapability(const char* uniqueId, uint32_t index,
                           tavro::media::IVideoEngine::CaptureCapability& capability);
  int GetOrientation(const char* uniqueId,
                     tavro::media::IVideoEngine::RotateCapturedFrame& orientation);
  int DisplayCaptureSettingsDialogBox(const char* uniqueId, const char* title, void* parentWindow,
                                      uint32_t x, uint32_t y);

  int CreateCaptureDevice(const char* uniqueId, uint32_t length, int& captureId);
  int CreateExternalCaptureDevice(int& captureId, bool push);
  int CreateScreenCaptureDevice(int& captureId, int left, int top, int right, int bottom);
  int CreateWindowCaptureDevice(int& captureId, WindowId window);
  int CreateCaptureDevice(VideoCaptureModule* captureModule, int& captureId);
  int DestroyCaptureDevice(int captureId);

  // Under the map lock; the first provider in id order on which callback is registered.
  ViEFrameProviderBase* ViEFrameProvider(const ViEFrameCallback* callback);
  ViEFrameProviderBase* ViEFrameProvider(int providerId);

  // The clock given to the capturers made from now on (tests); null: the system clock.
  void SetClockForTesting(Clock* clock) { clock_ = clock; }

 private:
  friend class InputManagerReadScope;
  // Under mapLock_: the lowest free id, or false.
  bool GetFreeCaptureId(int* captureId);
  void ReturnCaptureId(int captureId);
  ViECapturer* ViECapturePtr(int captureId);
  // Makes and initialises a capturer under the map lock; 0 or 12307 / 12310.
  int CreateNamed(const char* name, uint32_t length, const char* operation,
                  const char* failureText, int& captureId, ViECapturer** made);
  // Under mapLock_: a capturer under the lowest free id, kept when init (called with it) answers
  // 0. Answers 0, 12307 (no free id; traced with operation) or 12310 (init failed; the caller
  // traces why).
  template <typename Init>
  int CreateCapturer(const char* operation, Init init, int& captureId, ViECapturer** made);
  // Under deviceLock_.
  CaptureDeviceInfo* DeviceInfo();

  Config* config_;
  const int engineId_;
  std::unique_ptr<CriticalSectionWrapper> mapLock_;
  std::unique_ptr<CriticalSectionWrapper> deviceLock_;
  std::map<int, ViEFrameProviderBase*> providers_;  // owned; mapLock_
  std::unique_ptr<CaptureDeviceInfo> deviceInfo_;   // deviceLock_
  bool freeIds_[kViEMaxCaptureDevices];             // mapLock_
  ProcessThread* processThread_ = nullptr;
  Clock* clock_ = nullptr;
};

// Keeps the manager's capturers alive while the caller uses one.
class InputManagerReadScope : private ViEManagerScopedBase {
 public:
  explicit InputManagerReadScope(const ViEInputManager& manager);
  ~InputManagerReadScope();

  ViECapturer* Capture(int captureId) const;
  ViEFrameProviderBase* FrameProvider(const ViEFrameCallback* callback) const;
  ViEFrameProviderBase* FrameProvider(int providerId) const;
};

}  // namespace TavroRTC
