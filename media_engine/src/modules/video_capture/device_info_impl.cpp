/*
 * Answers capability questions from a cached list that belongs to one device at a time, and looks
 * up expected capture delays in a table the caller passes in. The capability queries go through
 * EnsureList, which builds the list when the device changes, and then read it under the shared
 * lock. EnsureList takes the lock itself, so it must be called before the caller locks. The two
 * searches share one idea of closeness: height decides first, then width, and the capability
 * search goes on to rate, raw type and codec type.
 */
#include "modules/video_capture/device_info_impl.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
const int32_t kDefaultCaptureDelayMs = 120;
const int32_t kMaxCaptureDelayMs = 270;
const size_t kDeviceNameCompareLength = 512;

// The lengths are compared first, because strncasecmp over the length of uniqueId alone would
// accept a stored name that merely starts with it. uniqueId must not be null; the public methods
// check that.
bool SameDevice(const std::string& stored, const char* uniqueId) {
  const size_t length = strlen(uniqueId);
  return stored.size() == length && strncasecmp(stored.c_str(), uniqueId, length) == 0;
}
}  // namespace

DeviceInfoImpl::DeviceInfoImpl(int32_t id) : id_(id), apiLock_(RWLockWrapper::Create()) {}

DeviceInfoImpl::~DeviceInfoImpl() = default;

int32_t DeviceInfoImpl::EnsureList(const char* uniqueId) {
  {
    // The inner scope gives the shared lock back before the exclusive one is requested; asking for
    // it while still holding the shared lock would block on itself.
    ReadLockScoped read(*apiLock_);
    if (SameDevice(lastUsedDevice_, uniqueId)) return capabilityCount_;
  }
  WriteLockScoped write(*apiLock_);
  const int32_t count = BuildCapabilityList(uniqueId);
  // The name is stored after a successful build only, so a device whose build failed is not taken
  // for the cached one.
  if (count >= 0) lastUsedDevice_ = uniqueId;
  return count;
}

int32_t DeviceInfoImpl::NumberOfCapabilities(const char* uniqueId) {
  if (uniqueId == nullptr) return -1;
  return EnsureList(uniqueId);
}

int32_t DeviceInfoImpl::GetCapability(const char* uniqueId, uint32_t index,
                                      VideoCaptureCapability& capability) {
  if (uniqueId == nullptr) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_,
               "deviceUniqueIdUTF8 parameter not set in call to GetCapability");
    return -1;
  }
  if (EnsureList(uniqueId) < 0) return -1;
  ReadLockScoped read(*apiLock_);
  if (index >= static_cast<uint32_t>(capabilityCount_)) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_,
               "deviceCapabilityNumber %d is invalid in call to GetCapability", index);
    return -1;
  }
  // find is used because operator[] would insert a missing key, a write that the shared lock does
  // not allow.
  auto it = capabilities_.find(static_cast<int>(index));
  if (it == capabilities_.end()) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_,
               "Failed to find capability number %d of %d possible", index, capabilityCount_);
    return -1;
  }
  capability = it->second;
  return 0;
}

int32_t DeviceInfoImpl::FindBestCapability(const char* uniqueId,
                                           const VideoCaptureCapability& requested,
                                           VideoCaptureCapability& resulting) {
  if (uniqueId == nullptr || EnsureList(uniqueId) < 0) return -1;
  ReadLockScoped read(*apiLock_);
  // The best starts as 0x0 at rate 0, so its differences are the negated request and an ordinary
  // first entry counts as closer.
  int32_t bestWidth = 0, bestHeight = 0, bestRate = 0;
  int32_t bestRaw = kCaptureRawUnknown;
  int32_t bestCodec = kCaptureCodecRaw;
  int32_t bestIndex = -1;
  auto take = [&](int index, const VideoCaptureCapability& c) {
    bestWidth = c.width;
    bestHeight = c.height;
    bestRate = c.maxFPS;
    bestRaw = c.rawType;
    bestCodec = c.codecType;
    bestIndex = index;
  };
  // Closer from above, or less far below: the rule for each of height, width and rate.
  auto closer = [](int32_t diff, int32_t bestDiff, bool absolute) {
    // While the best is below the request, anything not lower than the best passes; once it has
    // reached the request, only values between the two do. For a height of 480 with best 240, 720
    // passes; with best 720, 480 still passes but 240 no longer does.
    const int32_t bound = absolute ? std::abs(bestDiff) : bestDiff;
    return (diff >= 0 && diff <= bound) || (bestDiff < 0 && diff >= bestDiff);
  };
  for (const auto& entry : capabilities_) {
    const VideoCaptureCapability& c = entry.second;
    const int32_t dH = c.height - requested.height, bestDH = bestHeight - requested.height;
    const int32_t dW = c.width - requested.width, bestDW = bestWidth - requested.width;
    const int32_t dR = c.maxFPS - requested.maxFPS, bestDR = bestRate - requested.maxFPS;
    if (!closer(dH, bestDH, true)) continue;
    // A better height wins whatever the width and rate are. An entry of another codec type is
    // passed over and leaves the best as it was.
    if (dH != bestDH) {
      if (c.codecType == requested.codecType) take(entry.first, c);
      continue;
    }
    if (!closer(dW, bestDW, true)) continue;
    if (dW != bestDW) {
      if (c.codecType == requested.codecType) take(entry.first, c);
      continue;
    }
    if (!closer(dR, bestDR, false)) continue;
    // A higher rate replaces the best only while that is below the requested rate. A best that
    // already reaches it is not replaced just because another rate is nearer.
    if (dR != bestDR && bestDR < 0) {
      if (c.codecType == requested.codecType) take(entry.first, c);
      continue;
    }
    // Among entries that got this far, the raw type decides: the requested one, or I420, YV12 or
    // YUY2 as long as the requested one has not been found. Size and rate of the best stay as they
    // are.
    if (bestRaw != requested.rawType && requested.rawType != kCaptureRawUnknown &&
        (c.rawType == requested.rawType || c.rawType == kVideoI420 || c.rawType == kVideoYV12 ||
         c.rawType == kVideoYUY2)) {
      bestRaw = c.rawType;
      bestCodec = c.codecType;
      bestIndex = entry.first;
    }
    if (c.height == requested.height && c.width == requested.width &&
        c.maxFPS >= requested.maxFPS && c.codecType == requested.codecType &&
        bestCodec != requested.codecType) {
      bestCodec = c.codecType;
      bestIndex = entry.first;
    }
  }
  // No entry was taken, for example because the list is empty; resulting is left untouched.
  if (bestIndex < 0) return -1;
  resulting = capabilities_[bestIndex];
  return bestIndex;
}

int32_t DeviceInfoImpl::ExpectedCaptureDelay(const DelayValues* table, uint32_t tableSize,
                                             const char* uniqueId, uint32_t width,
                                             uint32_t height) {
  int32_t delay = kDefaultCaptureDelayMs;
  if (table == nullptr || uniqueId == nullptr) return delay;
  for (uint32_t device = 0; device < tableSize; ++device) {
    if (strncmp(uniqueId, table[device].deviceName, kDeviceNameCompareLength) != 0) continue;
    // These start values lie far below real sizes, so the first filled row is taken.
    int32_t bestH = -1000000, bestW = -1000000;
    bool found = false;
    for (int row = 0; row < kDelayRows; ++row) {
      const DelayValue& v = table[device].delayValues[row];
      // An empty row is no size to compare against; the rows after it still count.
      if (v.width == 0 || v.height == 0) continue;
      const int32_t dH = v.height - static_cast<int32_t>(height);
      const int32_t dW = v.width - static_cast<int32_t>(width);
      const bool heightBetter = (dH >= 0 && dH <= std::abs(bestH)) || (bestH < 0 && dH >= bestH);
      if (!heightBetter) continue;
      // A closer height takes the whole row, whatever its width. For 600x400, a 320x240 row (-160)
      // gives way to 640x480 (+80), and 1280x720 (+320) is then too far.
      if (dH != bestH || !found) {
        bestH = dH;
        bestW = dW;
        delay = v.delay;
        found = true;
      } else if (((dW >= 0 && dW <= std::abs(bestW)) || (bestW < 0 && dW >= bestW)) &&
                 dW != bestW) {
        // The height is equal here, so the width breaks the tie.
        bestW = dW;
        delay = v.delay;
      }
    }
    // Only the first table entry with this name is used. Unlike the cached device name, it is
    // compared with regard to case.
    break;
  }
  if (delay > kMaxCaptureDelayMs) {
    Trace::Add(kTraceWarning, kTraceVideoCapture, id_,
               "Expected capture delay too high. %dms, will use %d", delay, kMaxCaptureDelayMs);
    delay = kMaxCaptureDelayMs;
  }
  return delay;
}

}  // namespace TavroRTC
