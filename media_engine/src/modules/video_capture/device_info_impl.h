// The generic part of a device information: the capability list of one device at a time,
// rebuilt when another device is asked about (shared lock to read, exclusive to rebuild), and
// the best-capability search. DeviceInfoNull is this platform's: it has no devices.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "modules/video_capture/interface/video_capture.h"

namespace TavroRTC {

class RWLockWrapper;

class DeviceInfoImpl : public CaptureDeviceInfo {
 public:
  explicit DeviceInfoImpl(int32_t id);
  ~DeviceInfoImpl() override;

  int32_t NumberOfCapabilities(const char* uniqueId) override;
  int32_t GetCapability(const char* uniqueId, uint32_t index,
                        VideoCaptureCapability& capability) override;
  int32_t FindBestCapability(const char* uniqueId, const VideoCaptureCapability& requested,
                             VideoCaptureCapability& resulting) override;

  struct DelayValue {
    int32_t width;
    int32_t height;
    int32_t delay;
  };
  static const int kDelayRows = 40;
  struct DelayValues {
    const char* deviceName;
    const char* productId;
    DelayValue delayValues[kDelayRows];
  };
  // The table row closest to width x height for the device, capped at 270 ms; 120 when the
  // device is not in the table.
  int32_t ExpectedCaptureDelay(const DelayValues* table, uint32_t tableSize, const char* uniqueId,
                               uint32_t width, uint32_t height);

 protected:
  // Fills capabilities_ for the device under the exclusive lock; the count.
  virtual int32_t BuildCapabilityList(const char* uniqueId) = 0;

  int32_t id_;
  std::map<int, VideoCaptureCapability> capabilities_;
  int32_t capabilityCount_ = 0;
  std::unique_ptr<RWLockWrapper> apiLock_;
  std::string lastUsedDevice_;

 private:
  // The stored count when uniqueId is the device the list belongs to, else the rebuilt one.
  int32_t EnsureList(const char* uniqueId);
};

class DeviceInfoNull : public DeviceInfoImpl {
 public:
  explicit DeviceInfoNull(int32_t id) : DeviceInfoImpl(id) {}
  int32_t RefreshDevices() override { return 0; }
  uint32_t NumberOfDevices() override { return 0; }
  int32_t GetDeviceName(uint32_t, char*, uint32_t, char*, uint32_t, char*, uint32_t) override {
    return -1;
  }
  int32_t GetOrientation(const char*, int32_t& orientation) override {
    orientation = 0;
    return 0;
  }
  int32_t DisplayCaptureSettingsDialogBox(const char*, const char*, void*, uint32_t,
                                          uint32_t) override {
    return -1;
  }

 protected:
  int32_t BuildCapabilityList(const char*) override {
    capabilities_.clear();
    capabilityCount_ = 0;
    return 0;
  }
};

}  // namespace TavroRTC
