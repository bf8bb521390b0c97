/*
 * Decides when a receiver may ask for a key frame and traces the start and end of each burst of
 * requests. Both ShouldRequest() forms go through CountRequestLocked(), which spaces requests and
 * opens a burst; KeyFrameArrived() closes it. Values needed for a trace are copied out under the
 * lock.
 */
#include "modules/video_coding/main/source/key_frame_request_bound.h"

#include "modules/video_coding/main/source/jitter_buffer_common.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

void KeyFrameRequestBound::KeyFrameArrived(uint32_t timestamp, int64_t nowMs) {
  uint32_t requests = 0;
  int64_t waitedMs = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The packets of one key frame, or an older one arriving late, change nothing.
    if (keyFrameArrivalMs_ >= 0 && nowMs - keyFrameArrivalMs_ < kKeyFrameMemoryMs &&
        !IsNewerTimestamp(timestamp, keyFrameTimestamp_)) {
      return;
    }
    // The arrival is remembered even when no burst is open, because ShouldRequest() uses it to
    // refuse requests for older frames.
    keyFrameArrivalMs_ = nowMs;
    keyFrameTimestamp_ = timestamp;
    if (burstStartMs_ < 0) return;
    requests = burstRequests_;
    waitedMs = nowMs - burstStartMs_;
    burstStartMs_ = -1;
    burstRequests_ = 0;
  }
  Trace::Add(kTraceInfo, kTraceVideoCoding, uid_,
             "Key frame from uid (%u) %lld ms after the first of %u key-frame request(s)",
             static_cast<uint32_t>(uid_), static_cast<long long>(waitedMs), requests);
}

bool KeyFrameRequestBound::ShouldRequest(uint32_t timestamp, int64_t nowMs, const char* why) {
  bool burstBegins = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (keyFrameArrivalMs_ >= 0 && nowMs - keyFrameArrivalMs_ < kKeyFrameMemoryMs &&
        IsNewerTimestamp(keyFrameTimestamp_, timestamp)) {
      return false;  // a key frame after this frame is already here
    }
    if (!CountRequestLocked(nowMs, &burstBegins)) return false;
  }
  if (burstBegins) TraceBurstBegins(why);
  return true;
}

bool KeyFrameRequestBound::ShouldRequest(int64_t nowMs, const char* why) {
  bool burstBegins = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!CountRequestLocked(nowMs, &burstBegins)) return false;
  }
  if (burstBegins) TraceBurstBegins(why);
  return true;
}

// The caller must hold lock_. After a request at 1000, one at 1300 is refused and not counted, and
// one at 1500 passes. A key frame does not clear lastRequestMs_, so the spacing also holds between
// two bursts.
bool KeyFrameRequestBound::CountRequestLocked(int64_t nowMs, bool* burstBegins) {
  if (lastRequestMs_ >= 0 && nowMs - lastRequestMs_ < kMinIntervalMs) return false;
  lastRequestMs_ = nowMs;
  ++requests_;
  ++burstRequests_;
  *burstBegins = burstStartMs_ < 0;
  if (*burstBegins) burstStartMs_ = nowMs;
  return true;
}

void KeyFrameRequestBound::TraceBurstBegins(const char* why) const {
  Trace::Add(kTraceWarning, kTraceVideoCoding, uid_,
             "%s: asking uid (%u) for a key frame, at most once per %lld ms until one arrives", why,
             static_cast<uint32_t>(uid_), static_cast<long long>(kMinIntervalMs));
}

uint32_t KeyFrameRequestBound::Requests() const {
  std::lock_guard<std::mutex> lock(lock_);
  return requests_;
}

}  // namespace TavroRTC
