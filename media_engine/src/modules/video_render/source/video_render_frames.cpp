/*
 * Decides when each waiting frame is due and reuses the frame buffers. AddFrame checks the render
 * time and queues in order of arrival; FrameToRender takes frames from the front while
 * ReleaseWaitMs finds them due, and keeps the newest. Waiting is measured by comparing steps of
 * the RTP timestamp with the time since the last release, not by the render time. A frame handed
 * out is in neither list until ReturnFrame, so the caller must give it back.
 */
#include "modules/video_render/include/video_render_frames.h"

#include <algorithm>
#include <cmath>

#include "common_video/interface/i420_video_frame.h"
#include "common_video/interface/texture_video_frame.h"
#include "modules/video_render/include/video_render_defines.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Above this many waiting frames the queue no longer holds frames back for the expected delay.
const size_t kHoldLimitFrames = 40;
// Each waiting frame shortens the wait by this share; at 32 frames every frame is due.
const double kWaitShrinkPerFrame = 0.03125;
const int64_t kMaxWaitMs = 100;
const int64_t kHoldWaitMs = 100;
const int64_t kHoldWindowMs = 200;
// A head frame whose wait is this short is released now, slightly early. The 100 ms hold lies
// above it, so a held frame stays queued.
const int64_t kDueThresholdMs = 16;
// 9000 ticks are 100 ms; the limit below, 8999, therefore means an expected delay of 100 ms or
// more.
const uint32_t kExpectedDelaySlackTicks = 9000;
const uint32_t kLongExpectedDelayTicks = 8999;
const int kLiveKind = 6;
const int kLiveJumpCount = 5;
const int64_t kLiveJumpMs = 300;
const uint32_t kIdleReleaseWaitMs = 200;

}  // namespace

// The render clock: monotonic, never stepped by the wall clock.
Clock* RenderClock() { return Clock::GetSteadyClock(); }

VideoRenderFrames::VideoRenderFrames(uint32_t streamId, Clock* clock)
    : stream_id_(streamId), clock_(clock ? clock : RenderClock()) {
  incoming_.reserve(kMaxFrames + 1);
  empty_.reserve(kMaxFrames + 1);
}

VideoRenderFrames::~VideoRenderFrames() { ReleaseAllFrames(); }

void VideoRenderFrames::CountTimingDrop(const char* why, uint32_t timestamp, int64_t now_ms) {
  if (!drops_.Count(now_ms)) return;
  Trace::Add(kTraceWarning, kTraceVideoRenderer, -1,
             "%s: %s, timestamp=%u. %llu dropped since the last line, %llu in all", "AddFrame",
             why, timestamp, static_cast<unsigned long long>(drops_.SinceLastLine()),
             static_cast<unsigned long long>(drops_.Total()));
}

int32_t VideoRenderFrames::AddFrame(const I420VideoFrame& frame) {
  const int64_t now = clock_->NowMs();
  // An old frame is still taken when the queue is empty, so a stream that runs late keeps showing
  // something. With now at 10000, a render time of 9500 passes and 9499 is refused.
  if (!incoming_.empty() && frame.render_time_ms() + kOldFrameMs < now) {
    CountTimingDrop("too old frame", frame.timestamp(), now);
    return -1;
  }
  if (now + kFutureFrameMs < frame.render_time_ms()) {
    CountTimingDrop("frame too long into the future", frame.timestamp(), now);
    return -1;
  }
  // Wrapped or copied, no stream holds more than kMaxFrames frames.
  if (empty_.empty() && incoming_.size() >= static_cast<size_t>(kMaxFrames)) {
    if (drops_.Count(now)) {
      Trace::Add(kTraceWarning, kTraceVideoRenderer, -1,
                 "%s: too many frames, timestamp=%u, limit=%d; %llu dropped in all", "AddFrame",
                 frame.timestamp(), kMaxFrames, static_cast<unsigned long long>(drops_.Total()));
    }
    return -1;
  }
  if (frame.native_handle() != nullptr) {
    if (!empty_.empty()) {
      // A texture takes no buffer: a spare copy frame is not needed for it.
      delete empty_.back();
      empty_.pop_back();
    }
    I420VideoFrame* wrapped =
        new TextureVideoFrame(static_cast<NativeHandle*>(frame.native_handle()), frame.width(),
                              frame.height(), frame.timestamp(), frame.render_time_ms());
    // The constructor takes only the handle, size and times. ReleaseWaitMs reads the index and
    // kind, and the frame delay needs the local time.
    wrapped->set_stream_index(frame.stream_index());
    wrapped->set_frame_kind(frame.frame_kind());
    wrapped->set_local_time_ms(frame.local_time_ms());
    incoming_.push_back(wrapped);
    return static_cast<int32_t>(incoming_.size());
  }
  I420VideoFrame* copy = nullptr;
  if (!empty_.empty()) {
    copy = empty_.back();
    empty_.pop_back();
  } else {
    Trace::Add(kTraceMemory, kTraceVideoRenderer, -1, "%s: allocating buffer %d", "AddFrame",
               static_cast<int>(incoming_.size()));
    copy = new I420VideoFrame();
  }
  if (copy->CreateEmptyFrame(frame.width(), frame.height(), frame.stride(kYPlane),
                             frame.stride(kUPlane), frame.stride(kVPlane)) != 0 ||
      copy->CopyFrame(frame) != 0) {
    // Goes to the spare list, so a failed copy neither leaks the frame nor adds to the total.
    empty_.push_back(copy);
    if (drops_.Count(now)) {
      Trace::Add(kTraceError, kTraceVideoRenderer, -1, "%s: could not create new frame for "
                 "timestamp=%u; %llu dropped in all", "AddFrame", frame.timestamp(),
                 static_cast<unsigned long long>(drops_.Total()));
    }
    return -1;
  }
  // A copy keeps its own stream index; the queue decides on the sender's.
  copy->set_stream_index(frame.stream_index());
  incoming_.push_back(copy);
  return static_cast<int32_t>(incoming_.size());
}

// The wait in ms for frame, which sits at the head of the queue; candidate is the frame already
// taken in the same call, or null. Not a plain query: it can change the live count and the
// remembered stream index.
int64_t VideoRenderFrames::ReleaseWaitMs(const I420VideoFrame& frame,
                                         const I420VideoFrame* candidate) {
  const int64_t now = clock_->NowMs();
  const size_t n = incoming_.size();
  // With 4 frames waiting the factor is 0.875, so a step of 3000 ticks (33 ms) shrinks to 29 ms.
  // If 20 ms have passed since the last release, 9 ms remain and the frame is due; after 10 ms, 19
  // remain and it waits.
  const double factor = std::max(0.0, 1.0 - static_cast<double>(n) * kWaitShrinkPerFrame);
  // Unsigned subtraction stays right when the timestamp wraps: from 4294967000 to 2704 is 3000
  // ticks.
  const uint32_t distance = frame.timestamp() - last_release_timestamp_;
  const int64_t d = static_cast<int64_t>(std::trunc(distance * factor / kTicksPerMs));
  const int64_t elapsed = now - last_release_time_ms_;
  const int64_t clamped = elapsed >= d ? 0 : std::min(d - elapsed, kMaxWaitMs);
  if (stream_id_ == kLocalRenderStreamId) return clamped;
  const uint32_t span = frame.timestamp() - last_pop_timestamp_;
  const uint32_t expected = expected_delay_;
  int64_t wait;
  if (span < expected && n <= kHoldLimitFrames) {
    // The frame follows the last one taken by less than the expected delay, so it is held, but
    // only until 200 ms have passed since then. With 9000 expected, a step of 3000 gives 100 at
    // first and 0 later.
    wait = static_cast<uint32_t>(now - last_pop_time_ms_) <= kHoldWindowMs ? kHoldWaitMs : 0;
  } else if (expected > kLongExpectedDelayTicks && span < expected + kExpectedDelaySlackTicks &&
             candidate != nullptr && n <= kHoldLimitFrames) {
    // Keeps the frame already taken from being dropped for a close successor: with 9000 expected,
    // a head up to 17999 ticks later stays queued.
    wait = kHoldWaitMs;
  } else if (live_count_ < kLiveJumpCount && frame.frame_kind() == kLiveKind && expected == 0 &&
             d > kLiveJumpMs) {
    // One jump ahead for a live stream that fell behind.
    live_count_ = kLiveJumpCount;
    // The count now stands at the limit, so there is no second jump until a new stream index sets
    // it back to 1.
    wait = 0;
  } else {
    wait = clamped;
  }
  // Comes last so that it overrides every wait above: the first frame of another stream index is
  // due at once.
  if (frame.stream_index() != last_stream_index_) {
    last_stream_index_ = frame.stream_index();
    live_count_ = 1;
    return 0;
  }
  return wait;
}

I420VideoFrame* VideoRenderFrames::FrameToRender() {
  I420VideoFrame* candidate = nullptr;
  while (!incoming_.empty()) {
    I420VideoFrame* head = incoming_.front();
    // Before the first release there is nothing to measure from, so the whole queue is taken and
    // the newest frame returned. Later, each head is measured against the previous release, which
    // does not move inside this loop.
    if (last_release_timestamp_ != 0 && ReleaseWaitMs(*head, candidate) > kDueThresholdMs) break;
    // A newer frame is due as well, so the older one is recycled without being shown.
    if (candidate) ReturnFrame(candidate);
    incoming_.erase(incoming_.begin());
    last_pop_time_ms_ = clock_->NowMs();
    last_pop_timestamp_ = head->timestamp();
    candidate = head;
  }
  if (candidate) {
    if (candidate->frame_kind() == kLiveKind) live_count_ += 1;
    last_release_time_ms_ = clock_->NowMs();
    last_release_timestamp_ = candidate->timestamp();
  }
  return candidate;
}

// Takes the frame back, so the caller must not use it again. A texture wrapper has no buffer worth
// keeping and is deleted; other frames lose their size and times, so nothing old shows up on
// reuse.
void VideoRenderFrames::ReturnFrame(I420VideoFrame* frame) {
  if (frame == nullptr) return;
  if (frame->native_handle() != nullptr) {
    delete frame;
    return;
  }
  frame->ResetSize();
  frame->set_timestamp(0);
  frame->set_render_time_ms(0);
  frame->set_local_time_ms(0);
  empty_.push_back(frame);
}

// Reaches only the frames in the two lists; one still held by a caller has to be returned
// separately. The expected delay goes back to 0 too.
void VideoRenderFrames::ReleaseAllFrames() {
  for (I420VideoFrame* frame : incoming_) delete frame;
  for (I420VideoFrame* frame : empty_) delete frame;
  incoming_.clear();
  empty_.clear();
  render_delay_ms_ = 10;
  last_release_time_ms_ = 0;
  last_release_timestamp_ = 0;
  expected_delay_ = 0;
  last_pop_time_ms_ = 0;
  last_pop_timestamp_ = 0;
}

int32_t VideoRenderFrames::SetRenderDelay(int32_t ms) {
  // Both 10 and 500 are accepted; a refused value leaves the earlier one in place.
  if (ms < 10 || ms > 500) {
    Trace::Add(kTraceWarning, kTraceVideoRenderer, -1, "%s(%d): Invalid argument.", "SetRenderDelay",
               ms);
    return -1;
  }
  render_delay_ms_ = ms;
  return 0;
}

uint32_t VideoRenderFrames::TimeToNextFrameRelease() {
  if (incoming_.empty()) return kIdleReleaseWaitMs;
  return static_cast<uint32_t>(std::max<int64_t>(0, ReleaseWaitMs(*incoming_.front(), nullptr)));
}

}  // namespace TavroRTC
