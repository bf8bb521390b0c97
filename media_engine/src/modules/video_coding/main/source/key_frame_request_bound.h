// Bounds the key-frame requests a video receiver sends while its frames cannot be used because a
// reference frame was lost: a sender whose periodic key frames are far apart would otherwise
// leave the user's video missing until its next one, and a receiver must not flood the sender
// with a request per frame either.
//
// Threads: the packet thread (a key frame arrives, frames wait behind a gap) and the decode
// thread (a frame's reference is missing, a key frame passes) both call it, the latter under the
// receiver's receive lock; lock_ guards every member. Nothing is called and nothing logged
// while lock_ is held. Owned and destroyed by its video receiver.
#pragma once

#include <cstdint>
#include <mutex>

namespace TavroRTC {

class KeyFrameRequestBound {
 public:
  // One request per this long at most, while the loss lasts.
  static const int64_t kMinIntervalMs = 500;
  // A key frame received this long ago no longer stands for the frames before it.
  static const int64_t kKeyFrameMemoryMs = 10000;

  explicit KeyFrameRequestBound(int32_t uid) : uid_(uid) {}
  KeyFrameRequestBound(const KeyFrameRequestBound&) = delete;
  KeyFrameRequestBound& operator=(const KeyFrameRequestBound&) = delete;

  // A key frame with this RTP timestamp arrived (seen in its packets, or as it passed the
  // reference check): it ends a burst of requests, and the frames before it need none (it
  // repairs them).
  void KeyFrameArrived(uint32_t timestamp, int64_t nowMs);
  // The frame of this RTP timestamp cannot be used for want of a reference (why says what was
  // seen): true when a request is to be sent now, which is counted. One log line as a burst of
  // requests begins.
  bool ShouldRequest(uint32_t timestamp, int64_t nowMs, const char* why);
  // The same for frames waiting behind a gap, whose timestamps are all after the last key
  // frame seen.
  bool ShouldRequest(int64_t nowMs, const char* why);
  // Requests counted since creation.
  uint32_t Requests() const;

 private:
  // Counts a request unless one went out less than kMinIntervalMs ago; burstBegins tells
  // whether it is the first of a burst.
  bool CountRequestLocked(int64_t nowMs, bool* burstBegins);
  void TraceBurstBegins(const char* why) const;

  const int32_t uid_;
  mutable std::mutex lock_;
  int64_t lastRequestMs_ = -1;   // -1: none sent yet
  int64_t burstStartMs_ = -1;    // -1: no burst of requests under way
  uint32_t burstRequests_ = 0;
  uint32_t requests_ = 0;
  int64_t keyFrameArrivalMs_ = -1;  // -1: no key frame seen
  uint32_t keyFrameTimestamp_ = 0;
};

}  // namespace TavroRTC
