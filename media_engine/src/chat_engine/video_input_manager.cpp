/*
 * Gives out numbered capture sources backed by cameras, external frames, the screen or a window,
 * and owns them until they are destroyed. The creation calls run under the map lock and meet in
 * one template that claims an id, builds a capturer, initialises it and enters it in the map.
 * Device questions go through one lazily made device-information object under a lock of its own.
 * Lookups return raw pointers, so a user goes through a read scope, which holds off destruction
 * for as long as it lives. Destruction takes an entry out under the locks and deletes it
 * afterwards, and the process thread and clock have to be set before the capturers meant to use
 * them are made.
 */
#include "chat_engine/video_input_manager.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Size of the id buffer in bytes, terminator included, and also the largest length argument taken:
// with a device present, a length of 1025 is refused with -1.
const uint32_t kMaxUniqueIdLength = 1024;
// The name is fetched only because GetDeviceName fills both buffers; the search compares ids.
const uint32_t kDeviceNameLength = 512;
}  // namespace

ViEInputManager::ViEInputManager(Config* config, int engineId)
    : config_(config),
      engineId_(engineId),
      mapLock_(CriticalSectionWrapper::Create()),
      deviceLock_(CriticalSectionWrapper::Create()) {
  // Trace ids of the manager carry the engine id in the upper 16 bits and 0xffff in the lower
  // ones, so engine 1 traces as 0x1ffff.
  Trace::Add(kTraceMemory, kTraceVideo, (engineId_ << 16) + 0xffff, "%s", "ViEInputManager");
  // The array has no initialiser of its own, so every slot must be marked free before the first id
  // is asked for.
  for (bool& free : freeIds_) free = true;
}

ViEInputManager::~ViEInputManager() {
  Trace::Add(kTraceMemory, kTraceVideo, (engineId_ << 16) + 0xffff, "%s", "~ViEInputManager");
  std::map<int, ViEFrameProviderBase*> providers;
  {
    CriticalSectionScoped map(mapLock_.get());
    // The swap leaves the member map empty: a lookup made while the capturers are being deleted
    // finds nothing rather than a pointer to one that is going away.
    providers.swap(providers_);
  }
  // The capturers stop their threads as they go: no lock of ours is held.
  for (auto& entry : providers) delete entry.second;
  CriticalSectionScoped device(deviceLock_.get());
  deviceInfo_.reset();
}

// Capturers take the pointer at construction, so setting it later would not reach those that
// exist. The check therefore lets it change from null only.
void ViEInputManager::SetModuleProcessThread(ProcessThread* processThread) {
  TAVRO_CHECK(processThread_ == nullptr);
  processThread_ = processThread;
}

// Made on first use. When the factory gives nothing, the pointer stays null and the next call
// tries again, so each caller handles null. The result may be used only while deviceLock_ is held.
CaptureDeviceInfo* ViEInputManager::DeviceInfo() {
  if (!deviceInfo_) {
    deviceInfo_.reset(CaptureModuleFactory::CreateDeviceInfo((engineId_ << 16) + 0xffff));
  }
  return deviceInfo_.get();
}

int ViEInputManager::RefreshDevices() {
  CriticalSectionScoped device(deviceLock_.get());
  CaptureDeviceInfo* info = DeviceInfo();
  return info ? info->RefreshDevices() : -1;
}

int ViEInputManager::NumberOfDevices() {
  CriticalSectionScoped device(deviceLock_.get());
  CaptureDeviceInfo* info = DeviceInfo();
  // Without device information the count is 0 rather than an error code, so the answer can bound a
  // loop over indexes.
  return info ? static_cast<int>(info->NumberOfDevices()) : 0;
}

int ViEInputManager::GetDeviceName(uint32_t index, char* name, uint32_t nameSize, char* uniqueId,
                                   uint32_t uniqueIdSize) {
  CriticalSectionScoped device(deviceLock_.get());
  CaptureDeviceInfo* info = DeviceInfo();
  return info ? info->GetDeviceName(index, name, nameSize, uniqueId, uniqueIdSize) : -1;
}

int ViEInputManager::NumberOfCaptureCapabilities(const char* uniqueId) {
  CriticalSectionScoped device(deviceLock_.get());
  CaptureDeviceInfo* info = DeviceInfo();
  // Here a missing device-information object gives -1, unlike NumberOfDevices, which answers 0.
  return info ? info->NumberOfCapabilities(uniqueId) : -1;
}

int ViEInputManager::GetCaptureCapability(
    const char* uniqueId, uint32_t index,
    tavro::media::IVideoEngine::CaptureCapability& capability) {
  CriticalSectionScoped device(deviceLock_.get());
  CaptureDeviceInfo* info = DeviceInfo();
  if (!info) return -1;
  VideoCaptureCapability module;
  const int result = info->GetCapability(uniqueId, index, module);
  // The query fills a local record first, so on failure the caller's capability is left as it was.
  if (result != 0) return result;
  capability.width = module.width;
  capability.height = module.height;
  capability.maxFPS = module.maxFPS;
  capability.rawType = module.rawType;
  capability.codecType = module.codecType;
  capability.expectedCaptureDelay = module.expectedCaptureDelay;
  capability.interlaced = module.interlaced != 0;
  return 0;
}

int ViEInputManager::GetOrientation(const char* uniqueId,
                                    tavro::media::IVideoEngine::RotateCapturedFrame& orientation) {
  CriticalSectionScoped device(deviceLock_.get());
  CaptureDeviceInfo* info = DeviceInfo();
  if (!info) return -1;
  int32_t deviceOrientation = -1;
  const int result = info->GetOrientation(uniqueId, deviceOrientation);
  // The codes go up by 5 for each quarter turn, so 10 is 180 degrees. An unknown code, or the
  // initial -1 when the query wrote nothing, leaves the caller's orientation untouched, while the
  // query's own result is still returned.
  switch (deviceOrientation) {
    case 0:
      orientation = tavro::media::IVideoEngine::RotateCapturedFrame_0;
      break;
    case 5:
      orientation = tavro::media::IVideoEngine::RotateCapturedFrame_90;
      break;
    case 10:
      orientation = tavro::media::IVideoEngine::RotateCapturedFrame_180;
      break;
    case 15:
      orientation = tavro::media::IVideoEngine::RotateCapturedFrame_270;
      break;
    default:
      break;
  }
  return result;
}

int ViEInputManager::DisplayCaptureSettingsDialogBox(const char* uniqueId, const char* title,
                                                     void* parentWindow, uint32_t x, uint32_t y) {
  // The device lock is held until the call returns, so other device questions wait that long.
  CriticalSectionScoped device(deviceLock_.get());
  CaptureDeviceInfo* info = DeviceInfo();
  return info ? info->DisplayCaptureSettingsDialogBox(uniqueId, title, parentWindow, x, y) : -1;
}

// Scans from the bottom, so a returned id is reused before higher ones: with slots 0 and 1 taken
// the answer is 4099. On false, captureId is not written.
bool ViEInputManager::GetFreeCaptureId(int* captureId) {
  for (int i = 0; i < kViEMaxCaptureDevices; ++i) {
    if (freeIds_[i]) {
      freeIds_[i] = false;
      *captureId = kViECaptureIdBase + i;
      return true;
    }
  }
  return false;
}

// An id outside the table is ignored; 4353, for one, gives index 256 and changes nothing.
void ViEInputManager::ReturnCaptureId(int captureId) {
  const int index = captureId - kViECaptureIdBase;
  if (index >= 0 && index < kViEMaxCaptureDevices) freeIds_[index] = true;
}

// The map lock is held from the duplicate check to the insertion, so two threads asking for the
// same device cannot both pass the check.
int ViEInputManager::CreateCaptureDevice(const char* uniqueId, uint32_t length, int& captureId) {
  CriticalSectionScoped map(mapLock_.get());
  if (uniqueId == nullptr) return kViECaptureDeviceDoesNotExist;
  // 1. A capturer of that device exists already.
  for (auto& entry : providers_) {
    if (entry.first < kViECaptureIdBase ||
        entry.first >= kViECaptureIdBase + kViEMaxCaptureDevices - 1) {
      continue;
    }
    // The cast relies on every provider in the map being a ViECapturer, which holds because
    // CreateCapturer is the only place that inserts one.
    const char* name = static_cast<ViECapturer*>(entry.second)->DeviceName();
    if (name != nullptr && strncmp(uniqueId, name, strlen(name)) == 0) {
      return kViECaptureDeviceAlreadyAllocated;
    }
  }
  // 2, 3. Find it among the devices.
  {
    // Held for the search only: it is released before the capturer is initialised, so that step
    // does not keep device questions waiting.
    CriticalSectionScoped device(deviceLock_.get());
    CaptureDeviceInfo* info = DeviceInfo();
    // A missing device-information object counts as zero devices, so both cases answer 12312.
    const uint32_t devices = info ? info->NumberOfDevices() : 0;
    if (devices == 0) return kViECaptureDeviceNoDevices;
    bool found = false;
    for (uint32_t i = 0; i < devices && !found; ++i) {
      if (length > kMaxUniqueIdLength) return -1;
      char name[kDeviceNameLength] = {};
      char id[kMaxUniqueIdLength] = {};
      // A device that cannot be described is passed over; the search goes on with the next one.
      if (info->GetDeviceName(i, name, sizeof(name), id, sizeof(id)) != 0) continue;
      // Ends the string whatever was written to the buffer, so the comparison stays inside it.
      id[sizeof(id) - 1] = '\0';
      if (strncmp(id, uniqueId, strlen(uniqueId)) == 0) {
        Trace::Add(kTraceDebug, kTraceVideo, (engineId_ << 16) + 0xffff,
                   "%s:%d Capture device was found by unique ID: %s. Returning", __FUNCTION__,
                   __LINE__, uniqueId);
        found = true;
      }
    }
    if (!found) {
      Trace::Add(kTraceDebug, kTraceVideo, (engineId_ << 16) + 0xffff,
                 "%s:%d Capture device NOT found by unique ID: %s. Returning", __FUNCTION__,
                 __LINE__, uniqueId);
      return kViECaptureDeviceDoesNotExist;
    }
  }
  // 4.
  const int result = CreateCapturer(
      "CreateCaptureDevice",
      [uniqueId, length](ViECapturer* capturer) { return capturer->Init(uniqueId, length); },
      captureId, nullptr);
  // Running out of ids is traced inside CreateCapturer, so only a failed init is traced here,
  // where the device id is at hand.
  if (result == kViECaptureDeviceUnknownError) {
    Trace::Add(kTraceError, kTraceVideo, (engineId_ << 16) + 0xffff,
               "%s: Could not create capture module for %s", "CreateCaptureDevice", uniqueId);
  }
  return result;
}

// The callable hides which Init overload runs, so all kinds of source share one handling of ids
// and failure. captureId and made are written only on success.
template <typename Init>
int ViEInputManager::CreateCapturer(const char* operation, Init init, int& captureId,
                                    ViECapturer** made) {
  int newId = 0;
  if (!GetFreeCaptureId(&newId)) {
    Trace::Add(kTraceError, kTraceVideo, (engineId_ << 16) + 0xffff,
               "%s: Maximum supported number of capture devices already in use", operation);
    return kViECaptureDeviceMaxNoDevicesAllocated;
  }
  // The capturer is given its id when constructed, which is why the id is claimed first and has to
  // be handed back if init fails.
  ViECapturer* capturer = new ViECapturer(config_, newId, engineId_, processThread_, clock_);
  // A capturer that fails here was never in the map, so no lookup can have found it and it can be
  // deleted under the map lock.
  if (init(capturer) != 0) {
    delete capturer;
    ReturnCaptureId(newId);
    return kViECaptureDeviceUnknownError;
  }
  providers_[newId] = capturer;
  captureId = newId;
  if (made) *made = capturer;
  return 0;
}

// failureText is used as the trace format with operation as its one argument, so it must contain
// exactly one %s.
int ViEInputManager::CreateNamed(const char* name, uint32_t length, const char* operation,
                                 const char* failureText, int& captureId, ViECapturer** made) {
  const int result = CreateCapturer(
      operation, [name, length](ViECapturer* capturer) { return capturer->Init(name, length); },
      captureId, made);
  if (result == kViECaptureDeviceUnknownError) {
    Trace::Add(kTraceError, kTraceVideo, (engineId_ << 16) + 0xffff, failureText, operation);
  }
  return result;
}

int ViEInputManager::CreateExternalCaptureDevice(int& captureId, bool push) {
  CriticalSectionScoped map(mapLock_.get());
  // Without push the capturer is initialised with a null name and length 0.
  return CreateNamed(push ? kExternalPushName : nullptr,
                     push ? static_cast<uint32_t>(strlen(kExternalPushName)) : 0,
                     "CreateExternalCaptureDevice",
                     "%s: Could not create capture module for external capture.", captureId,
                     nullptr);
}

int ViEInputManager::CreateScreenCaptureDevice(int& captureId, int left, int top, int right,
                                               int bottom) {
  CriticalSectionScoped map(mapLock_.get());
  ViECapturer* capturer = nullptr;
  const int result =
      CreateNamed(kScreenCaptureName, static_cast<uint32_t>(strlen(kScreenCaptureName)),
                  "CreateScreenCaptureDevice",
                  "%s: Could not create capture module for screen capture.", captureId, &capturer);
  // On failure capturer is still null. The map lock is still held here, so the new capturer cannot
  // be destroyed before its rectangle is set.
  if (result == 0) capturer->SetCaptureRect(left, top, right, bottom);
  return result;
}

int ViEInputManager::CreateWindowCaptureDevice(int& captureId, WindowId window) {
  CriticalSectionScoped map(mapLock_.get());
  ViECapturer* capturer = nullptr;
  const int result =
      CreateNamed(kWindowCaptureName, static_cast<uint32_t>(strlen(kWindowCaptureName)),
                  "CreateWindowCaptureDevice",
                  "%s: Could not create capture module for screen capture.", captureId, &capturer);
  if (result == 0) capturer->SelectCaptureWindow(window);
  return result;
}

// Wraps a module the caller already has: the device list is not consulted.
int ViEInputManager::CreateCaptureDevice(VideoCaptureModule* captureModule, int& captureId) {
  CriticalSectionScoped map(mapLock_.get());
  const int result = CreateCapturer(
      "CreateCaptureDevice",
      [captureModule](ViECapturer* capturer) { return capturer->Init(captureModule); }, captureId,
      nullptr);
  if (result == kViECaptureDeviceUnknownError) {
    Trace::Add(kTraceError, kTraceVideo, (engineId_ << 16) + 0xffff,
               "%s: Could attach capture module.", "CreateCaptureDevice");
  }
  return result;
}

int ViEInputManager::DestroyCaptureDevice(int captureId) {
  ViEFrameProviderBase* capturer = nullptr;
  {
    // Waits until every read scope has ended, so nobody is still using the capturer when it leaves
    // the map.
    ViEManagerWriteScoped write(this);
    CriticalSectionScoped map(mapLock_.get());
    auto it = providers_.find(captureId);
    if (captureId < kViECaptureIdBase || captureId > kViECaptureIdMax || it == providers_.end()) {
      Trace::Add(kTraceError, kTraceVideo, (engineId_ << 16) + 0xffff,
                 "%s(capture_id: %d) - No such capture device id", "DestroyCaptureDevice",
                 captureId);
      return -1;
    }
    capturer = it->second;
    const int callbacks = capturer->NumberOfRegisteredFrameCallbacks();
    // Callbacks still registered only cause a warning; the destruction goes ahead.
    if (callbacks > 0) {
      Trace::Add(kTraceWarning, kTraceVideo, (engineId_ << 16) + 0xffff,
                 "%s(capture_id: %d) - %u registered callbacks when destroying capture device",
                 "DestroyCaptureDevice", captureId, static_cast<unsigned>(callbacks));
    }
    providers_.erase(it);
    // From here on the id may go to a new capturer, even while the old one is still being deleted
    // below.
    ReturnCaptureId(captureId);
  }
  // Its destruction stops its thread, which may be waiting for locks of ours.
  delete capturer;
  return 0;
}

ViEFrameProviderBase* ViEInputManager::ViEFrameProvider(const ViEFrameCallback* callback) {
  TAVRO_CHECK(callback != nullptr);
  CriticalSectionScoped map(mapLock_.get());
  for (auto& entry : providers_) {
    if (entry.second->IsFrameCallbackRegistered(callback)) return entry.second;
  }
  return nullptr;
}

ViEFrameProviderBase* ViEInputManager::ViEFrameProvider(int providerId) {
  CriticalSectionScoped map(mapLock_.get());
  auto it = providers_.find(providerId);
  return it == providers_.end() ? nullptr : it->second;
}

// Nothing but a read scope keeps the returned capturer alive once the map lock is released here.
ViECapturer* ViEInputManager::ViECapturePtr(int captureId) {
  if (captureId < kViECaptureIdBase || captureId > kViECaptureIdMax) return nullptr;
  CriticalSectionScoped map(mapLock_.get());
  auto it = providers_.find(captureId);
  return it == providers_.end() ? nullptr : static_cast<ViECapturer*>(it->second);
}

InputManagerReadScope::InputManagerReadScope(const ViEInputManager& manager)
    : ViEManagerScopedBase(manager) {}

InputManagerReadScope::~InputManagerReadScope() {}

ViECapturer* InputManagerReadScope::Capture(int captureId) const {
  // The base stores a plain manager pointer; the downcast holds because the constructor accepts
  // only a ViEInputManager.
  return static_cast<ViEInputManager*>(manager_)->ViECapturePtr(captureId);
}

ViEFrameProviderBase* InputManagerReadScope::FrameProvider(const ViEFrameCallback* callback) const {
  return static_cast<ViEInputManager*>(manager_)->ViEFrameProvider(callback);
}

ViEFrameProviderBase* InputManagerReadScope::FrameProvider(int providerId) const {
  return static_cast<ViEInputManager*>(manager_)->ViEFrameProvider(providerId);
}

}  // namespace TavroRTC
