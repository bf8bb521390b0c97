// The queue of one render stream: frames wait here until their turn, and delivered or dropped
// frames come back to be reused. At most kMaxFrames frames exist per stream (both lists
// together), so a sender cannot make a stream hold more; frame buffers are allocated only while
// the spare list is empty.
//
// Not locked: the owning stream's buffer lock guards every call.
#pragma once

#include <cstdint>
#include <vector>

#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class Clock;
class I420VideoFrame;

class VideoRenderFrames {
 public:
  static constexpr int kMaxFrames = 100;
  // A frame this much older than now is refused while others wait.
  static constexpr int64_t kOldFrameMs = 500;
  // A frame this much ahead of now is refused.
  static constexpr int64_t kFutureFrameMs = 10000;
  // Ticks of the 90 kHz RTP clock per millisecond.
  static constexpr int kTicksPerMs = 90;

  VideoRenderFrames(uint32_t streamId, Clock* clock);
  ~VideoRenderFrames();
  VideoRenderFrames(const VideoRenderFrames&) = delete;
  VideoRenderFrames& operator=(const VideoRenderFrames&) = delete;

  // Queues a copy of frame; the queue length, or -1 when refused (too old, too far ahead, full).
  int32_t AddFrame(const I420VideoFrame& frame);
  // The due frame, older due frames recycled; null when none is due. The caller gives it back
  // with ReturnFrame.
  I420VideoFrame* FrameToRender();
  void ReturnFrame(I420VideoFrame* frame);
  // Deletes every frame and forgets the release history.
  void ReleaseAllFrames();
  int32_t SetRenderDelay(int32_t ms);
  // The wait for the head frame alone; 200 with nothing queued.
  uint32_t TimeToNextFrameRelease();

  void SetExpectedDelay(uint32_t ticks) { expected_delay_ = ticks; }
  uint32_t ExpectedDelay() const { return expected_delay_; }
  size_t IncomingCount() const { return incoming_.size(); }
  size_t EmptyCount() const { return empty_.size(); }
  int LiveCount() const { return live_count_; }
  // Frames refused so far.
  uint64_t Dropped() const { return drops_.Total(); }

 private:
  int64_t ReleaseWaitMs(const I420VideoFrame& frame, const I420VideoFrame* candidate);
  // Counts a frame refused for its render time; the line names why, at most once per burst.
  void CountTimingDrop(const char* why, uint32_t timestamp, int64_t now_ms);

  const uint32_t stream_id_;
  Clock* const clock_;
  // Oldest first; capacity reserved for kMaxFrames, so no list grows per frame.
  std::vector<I420VideoFrame*> incoming_;
  std::vector<I420VideoFrame*> empty_;
  int render_delay_ms_ = 10;
  int64_t last_release_time_ms_ = 0;
  uint32_t last_release_timestamp_ = 0;
  uint32_t expected_delay_ = 0;
  int64_t last_pop_time_ms_ = 0;
  uint32_t last_pop_timestamp_ = 0;
  int live_count_ = 0;
  int last_stream_index_ = -1;
  DropCounter drops_;
};

}  // namespace TavroRTC
