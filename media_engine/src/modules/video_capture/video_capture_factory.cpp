/*
 * Hands out capture modules, either named for a device or nameless and fed from outside, and
 * device-info objects, which come from an installed maker when one is set.
 */
#include <atomic>

#include "modules/video_capture/device_info_impl.h"
#include "modules/video_capture/video_capture_impl.h"

namespace TavroRTC {

namespace {
std::atomic<CaptureModuleFactory::DeviceInfoMaker> g_deviceInfoMaker{nullptr};
}  // namespace

VideoCaptureModule* CaptureModuleFactory::CreateForDevice(int32_t id, const char* uniqueId,
                                                          Clock* clock) {
  // The name is what tells two capturers of one device apart.
  return new VideoCaptureImpl(id, uniqueId, clock);
}

VideoCaptureModule* CaptureModuleFactory::CreateExternal(int32_t id, ExternalCaptureEntry*& entry,
                                                         Clock* clock) {
  VideoCaptureImpl* module = new VideoCaptureImpl(id, nullptr, clock);
  // entry points into the returned module itself and dies with it.
  entry = module;
  return module;
}

CaptureDeviceInfo* CaptureModuleFactory::CreateDeviceInfo(int32_t id) {
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // the maker in between.
  DeviceInfoMaker maker = g_deviceInfoMaker.load();
  if (maker != nullptr) return maker(id);
  return new DeviceInfoNull(id);
}

void CaptureModuleFactory::SetDeviceInfoMakerForTesting(DeviceInfoMaker maker) {
  g_deviceInfoMaker.store(maker);
}

}  // namespace TavroRTC
