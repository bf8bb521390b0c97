/*
 * Feeds one jitter buffer with packets and takes frames out of it when they are due. Packets that
 * complete a frame without retransmission also feed the timing with the frame's arrival. The two
 * main frame calls share one selection step, which waits for a timestamp, updates the timing,
 * computes the render time and flushes when the delay leaves its bounds; they then wait on the
 * render event and extract the frame. State, delay limit and counters change under the receiver's
 * lock, while atomics tell the waiting calls that they must give up.
 */
#include "modules/video_coding/main/source/receiver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Serves twice in SetMinReceiverDelay: as the largest delay accepted and as the headroom added to
// that delay to form the limit.
const int kMaxReceiverDelayMs = 10000;
const int kDefaultMaxVideoDelayMs = 10000;
// Counting stops here; later key frames are handled like delta frames, which only move the
// remembered timestamp.
const int kMaxKeyFramesCounted = 10;
// More than 400 ms at 90 kHz between early key frames means the stream restarted.
const uint32_t kKeyFrameResetTicks = 36001;
// Just under half of the 32-bit range: a larger unsigned difference is read as a step backwards.
const uint32_t kMaxForwardTicks = 2147483646u;
// Frames due later than this after now wait in the buffer on the feedback road.
const int64_t kFeedbackRoadHoldMs = 50;

// Translates the 16-bit "no deadline" value into the jitter buffer's own one; passed on unchanged,
// it would be an ordinary wait in milliseconds.
uint32_t JitterBufferWait(uint16_t maxWaitTimeMs) {
  return maxWaitTimeMs == kVcmWaitForFrame ? VCMJitterBuffer::kWaitWithoutDeadline : maxWaitTimeMs;
}

// Counts a caller for as long as it is inside a frame call. The decrement in the destructor covers
// the early returns too, which matters because the receiver's destructor loops until the count is
// zero.
class WaiterScope {
 public:
  explicit WaiterScope(std::atomic<int>* waiters) : waiters_(waiters) { ++*waiters_; }
  ~WaiterScope() { --*waiters_; }

 private:
  std::atomic<int>* waiters_;
};

// Compares across the 32-bit wrap. With 5 against a remembered 4294967290 the difference is 11, so
// it is newer; 100 against 200 gives 4294967196, so it is older. Equal timestamps are not newer.
bool TimestampNewer(uint32_t timestamp, uint32_t remembered) {
  const uint32_t diff = timestamp - remembered;
  return diff > 0 && diff <= kMaxForwardTicks;
}

}  // namespace

VCMReceiver::VCMReceiver(VCMTiming* timing, Clock* clock, EventFactory* eventFactory,
                         int32_t vcmId, int32_t receiverId, bool master)
    : crit_sect_(CriticalSectionWrapper::Create()),
      vcm_id_(vcmId),
      clock_(clock),
      receiver_id_(receiverId),
      master_(master),
      jitter_buffer_(clock, eventFactory, vcmId, receiverId, master),
      timing_(timing),
      render_wait_event_(eventFactory->CreateEvent()),
      state_(kPassive),
      max_video_delay_ms_(kDefaultMaxVideoDelayMs),
      frames_handed_out_(0),
      waiters_(0),
      destroying_(false),
      waits_released_(false),
      complete_key_frames_(0),
      last_complete_frame_timestamp_(0) {
  TAVRO_CHECK(render_wait_event_ != nullptr) << "no render wait event";
}

// The flag is raised before the events are signalled, so that a woken caller finds it set and
// returns instead of going on to the next wait.
VCMReceiver::~VCMReceiver() {
  destroying_ = true;
  render_wait_event_->Set();
  jitter_buffer_.Stop();
  // A decoding thread still inside a selection must leave before the events go.
  while (waiters_.load() > 0) {
    // Signalled again on each round, because a caller that tested destroying_ just before it was
    // set may begin its wait after the first signal.
    render_wait_event_->Set();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Then the lock, the event and the jitter buffer, in that order.
  crit_sect_.reset();
  render_wait_event_.reset();
}

// Starts a stopped buffer or empties a running one, then returns the counters to their first-frame
// values. waits_released_ is left alone, so a release of the waits outlasts a reset.
void VCMReceiver::Reset() {
  CriticalSectionScoped lock(crit_sect_.get());
  if (!jitter_buffer_.Running()) {
    jitter_buffer_.Start();
  } else {
    jitter_buffer_.Flush();
  }
  // A signal left over from an earlier interrupt would otherwise end the next render wait at once.
  render_wait_event_->Reset();
  frames_handed_out_ = 0;
  complete_key_frames_ = 0;
  last_complete_frame_timestamp_ = 0;
  state_ = master_ ? kReceiving : kPassive;
}

int32_t VCMReceiver::Initialize() {
  Reset();
  CriticalSectionScoped lock(crit_sect_.get());
  // SetNackMode takes crit_sect_ again while it is held here, so the lock has to be re-entrant.
  if (!master_) SetNackMode(kNoNack, -1, -1);
  return 0;
}

void VCMReceiver::UpdateRtt(uint32_t rtt) { jitter_buffer_.UpdateRtt(rtt); }

// The buffer is called before crit_sect_ is taken; the lock covers only the bookkeeping for a
// completed frame.
int32_t VCMReceiver::InsertPacket(const VCMPacket& packet, uint16_t /*frameWidth*/,
                                  uint16_t /*frameHeight*/) {
  bool retransmitted = false;
  const VCMFrameBufferEnum ret = jitter_buffer_.InsertPacket(packet, &retransmitted);
  // A packet that comes too late is no error for the caller, but it must not reach the timing.
  if (ret == kOldPacket) return kOk;
  // Tested ahead of the general error branch so that the caller learns that the buffer was emptied
  // and a key frame is needed.
  if (ret == kFlushIndicator) return kFlushedNeedKeyFrame;
  if (ret < 0) {
    Trace::Add(kTraceError, kTraceVideoCoding, TraceId(),
               "Error inserting packet seqnum=%u, timestamp=%u", packet.seqNum, packet.timestamp);
    return kInsertError;
  }
  // Only the packet that completes a frame gives a timing sample. A retransmitted one is left out,
  // since its arrival time includes the wait for the resend.
  if (ret != kCompleteSession || retransmitted) return kOk;

  CriticalSectionScoped lock(crit_sect_.get());
  if (packet.frameType == kVideoFrameKey && complete_key_frames_ < kMaxKeyFramesCounted) {
    ++complete_key_frames_;
    // The first complete key frame after a reset only sets the reference for the comparisons that
    // follow.
    if (complete_key_frames_ == 1) {
      last_complete_frame_timestamp_ = packet.timestamp;
    } else if (complete_key_frames_ <= 4) {
      if (packet.timestamp != last_complete_frame_timestamp_) {
        const uint32_t diff = packet.timestamp - last_complete_frame_timestamp_;
        // With a reference of 90000, a key frame at 126001 is 36001 ticks ahead and resets the
        // timing, while one at 126000 only moves the reference. Delta frames move the reference
        // too, so the gap is measured from the newest complete frame, not from the previous key
        // frame.
        if (diff >= kKeyFrameResetTicks && diff <= kMaxForwardTicks) {
          // The sender restarted: the old timing no longer fits.
          timing_->Reset();
          // Jumping to five leaves the range of two to four in which restarts are looked for, so
          // the timing is not reset here again before Reset() clears the count.
          complete_key_frames_ = 5;
        } else if (TimestampNewer(packet.timestamp, last_complete_frame_timestamp_)) {
          last_complete_frame_timestamp_ = packet.timestamp;
        }
      }
    } else if (TimestampNewer(packet.timestamp, last_complete_frame_timestamp_)) {
      last_complete_frame_timestamp_ = packet.timestamp;
    }
  } else if (TimestampNewer(packet.timestamp, last_complete_frame_timestamp_)) {
    // A frame completed out of order is older than the reference and leaves it as it is.
    last_complete_frame_timestamp_ = packet.timestamp;
  }
  // Comes after a possible timing reset, so that the restarted stream's first sample is kept
  // rather than wiped.
  timing_->IncomingTimestamp(packet.timestamp, clock_->NowMs());
  return kOk;
}

// Common first half of FrameForDecoding and FrameForFeedbackRoad. It takes nothing out of the
// buffer, so a caller may still decide to leave the frame there.
bool VCMReceiver::SelectFrame(uint16_t maxWaitTimeMs, bool allowIncomplete,
                              VCMReceiver* dualReceiver, uint32_t* timestamp, int64_t* nowMs,
                              int64_t* renderTimeMs) {
  if (!jitter_buffer_.NextCompleteTimestamp(JitterBufferWait(maxWaitTimeMs), timestamp)) {
    // An incomplete frame is considered only after the wait for a complete one has failed, and not
    // during destruction.
    if (!allowIncomplete || destroying_) return false;
    if (dualReceiver != nullptr && dualReceiver->State() == kPassive &&
        dualReceiver->NackMode() == kNack && !jitter_buffer_.CompleteSequenceWithNextFrame()) {
      // The passive dual receiver gets this buffer's state before the incomplete frame is taken
      // out, while that state still describes the point before the gap.
      dualReceiver->CopyJitterBufferStateFromReceiver(*this);
    }
    if (!jitter_buffer_.NextMaybeIncompleteTimestamp(timestamp)) return false;
  }
  // The new jitter estimate goes in before the current delay is updated and the render time
  // computed, so both work with it.
  timing_->SetJitterDelay(jitter_buffer_.EstimatedJitterMs());
  *nowMs = clock_->NowMs();
  timing_->UpdateCurrentDelay(*timestamp);
  *renderTimeMs = timing_->RenderTimeMs(*timestamp, *nowMs);

  int maxVideoDelayMs = 0;
  {
    // The limit is set from the API's thread.
    CriticalSectionScoped lock(crit_sect_.get());
    // Copied so that the lock is not held during the tracing and flushing below.
    maxVideoDelayMs = max_video_delay_ms_;
  }
  // The absolute value catches frames far in the past as well as far ahead. With a limit of 10000
  // and now at 50000, render times of 60001 and 39999 both give 10001 and cause a flush.
  const int64_t difference = std::llabs(*renderTimeMs - *nowMs);
  bool flush = false;
  if (*renderTimeMs < 0 || difference > maxVideoDelayMs) {
    Trace::Add(kTraceWarning, kTraceVideoCoding, TraceId(),
               "This frame is out of our delay bounds, resetting jitter buffer: %d > %d",
               static_cast<int>(difference), maxVideoDelayMs);
    flush = true;
  } else if (static_cast<int>(timing_->TargetVideoDelay()) > maxVideoDelayMs) {
    Trace::Add(kTraceWarning, kTraceVideoCoding, TraceId(),
               "More than %u ms target delay. Flushing jitter buffer andresetting timing.",
               static_cast<unsigned>(maxVideoDelayMs));
    flush = true;
  }
  if (flush) {
    // Buffer and timing are cleared together; old timing kept for an empty buffer could push the
    // next frame out of bounds again.
    jitter_buffer_.Flush();
    timing_->Reset();
    return false;
  }
  return true;
}

// With renderTiming true the frame is returned as soon as it is selected and its render time is
// left to the caller. With false the call itself sleeps until the frame is due. The frame stays in
// the jitter buffer until ExtractAndSetDecode, so returning null before that loses nothing.
VCMEncodedFrame* VCMReceiver::FrameForDecoding(uint16_t maxWaitTimeMs, int64_t& nextRenderTimeMs,
                                               bool renderTiming, VCMReceiver* dualReceiver,
                                               bool allowIncomplete) {
  // Must come before the test of destroying_: a caller that tested first and counted itself
  // afterwards could be missed by the destructor's loop.
  WaiterScope waiter(&waiters_);
  if (destroying_) return nullptr;
  // Taken before the selection so that time spent waiting for a frame counts against the caller's
  // allowance.
  const int64_t startTimeMs = clock_->NowMs();
  uint32_t timestamp = 0;
  int64_t nowMs = 0;
  // Reported as soon as it is known, also for a frame the delay bounds then flush.
  if (!SelectFrame(maxWaitTimeMs, allowIncomplete, dualReceiver, &timestamp, &nowMs,
                   &nextRenderTimeMs)) {
    return nullptr;
  }
  const int64_t renderTimeMs = nextRenderTimeMs;

  if (!renderTiming) {
    const int64_t elapsed = nowMs - startTimeMs;
    const int64_t remaining = maxWaitTimeMs - elapsed;
    // With 100 ms allowed and 30 spent in the selection, 70 remain. After 120 ms the difference is
    // -20 and becomes 0; cast directly, it would wrap to a huge wait.
    const uint16_t availableWaitTimeMs = static_cast<uint16_t>(remaining > 0 ? remaining : 0);
    const uint32_t waitTimeMs = timing_->MaxWaitingTime(renderTimeMs, nowMs);
    // Without a deadline the call sleeps until the frame is due, however far off.
    if (maxWaitTimeMs != kVcmWaitForFrame && waitTimeMs > availableWaitTimeMs) {
      // Not due within the time allowed: the frame stays for a later call.
      if (!destroying_ && !waits_released_) render_wait_event_->Wait(maxWaitTimeMs);
      return nullptr;
    }
    // The outcome of the wait is not looked at: an interrupt ends it early and the frame is then
    // extracted ahead of its time.
    if (!destroying_ && !waits_released_) render_wait_event_->Wait(waitTimeMs);
  }
  if (destroying_) return nullptr;

  VCMEncodedFrame* frame = jitter_buffer_.ExtractAndSetDecode(timestamp);
  // No lock has been held since the selection, so another thread may have flushed the buffer
  // meanwhile; null has to be expected.
  if (frame == nullptr) return nullptr;
  frame->SetRenderTime(renderTimeMs);
  // Lets the dual receiver start or stop receiving according to what is about to be decoded.
  if (dualReceiver != nullptr) dualReceiver->UpdateState(*frame);
  FeedIncompleteFrameTiming(frame);
  return frame;
}

VCMEncodedFrame* VCMReceiver::FrameForFeedbackRoad(uint16_t maxWaitTimeMs,
                                                   int64_t& nextRenderTimeMs) {
  WaiterScope waiter(&waiters_);
  if (destroying_) return nullptr;
  const int64_t startTimeMs = clock_->NowMs();
  uint32_t timestamp = 0;
  int64_t nowMs = 0;
  if (!SelectFrame(maxWaitTimeMs, false, nullptr, &timestamp, &nowMs, &nextRenderTimeMs)) {
    return nullptr;
  }
  const int64_t renderTimeMs = nextRenderTimeMs;
  // Given the render time itself, unlike the call in SelectFrame, which passes the frame's
  // timestamp.
  timing_->UpdateCurrentDelay(renderTimeMs, nowMs);
  int handedOut = 0;
  {
    CriticalSectionScoped lock(crit_sect_.get());
    // Zero means that no frame has left this way since the last reset; such a frame skips the hold
    // below.
    handedOut = frames_handed_out_;
  }
  if (renderTimeMs - nowMs > kFeedbackRoadHoldMs && handedOut > 0) {
    // Not due yet: sleep until it is rather than be asked again and again meanwhile.
    int64_t waitMs = renderTimeMs - nowMs - kFeedbackRoadHoldMs;
    if (maxWaitTimeMs != kVcmWaitForFrame) {
      const int64_t allowed = maxWaitTimeMs - (clock_->NowMs() - startTimeMs);
      waitMs = std::min(waitMs, allowed);
    }
    // The allowance may be used up and negative by now; this test keeps such a value from the
    // unsigned cast below.
    if (waitMs > 0 && !destroying_ && !waits_released_) {
      render_wait_event_->Wait(static_cast<uint64_t>(waitMs));
    }
    return nullptr;
  }

  VCMEncodedFrame* frame = jitter_buffer_.ExtractAndSetDecode(timestamp);
  if (frame == nullptr) return nullptr;
  frame->SetRenderTime(renderTimeMs);
  if (handedOut == 0) {
    Trace::Add(kTraceWarning, kTraceVideoCoding, TraceId(),
               "first frame (ts %u type %d) hand over to decoder directly, not to buffer it",
               frame->TimeStamp(),
               static_cast<int>(VCMEncodedFrame::ConvertFrameType(frame->FrameType())));
  }
  FeedIncompleteFrameTiming(frame);
  CriticalSectionScoped lock(crit_sect_.get());
  // Counted only after a successful extraction, so that after a failed one the next frame is still
  // treated as the first.
  ++frames_handed_out_;
  return frame;
}

// Asks with a wait of zero and skips SelectFrame, so it neither touches the timing, applies the
// delay bounds nor sets a render time on the frame.
VCMEncodedFrame* VCMReceiver::CompleteFrameNow() {
  WaiterScope waiter(&waiters_);
  if (destroying_) return nullptr;
  uint32_t timestamp = 0;
  if (!jitter_buffer_.NextCompleteTimestamp(0, &timestamp)) return nullptr;
  return jitter_buffer_.ExtractAndSetDecode(timestamp);
}

// Signals both places where a frame call can sleep, because the caller cannot know which one the
// decoding thread is in.
void VCMReceiver::InterruptDecodeWait() {
  jitter_buffer_.InterruptWait(false);
  render_wait_event_->Set();
}

void VCMReceiver::ReleaseDecodeWaits() {
  // Set before the signals, so that a thread woken from the buffer's wait sees it and does not
  // start a render wait.
  waits_released_ = true;
  jitter_buffer_.InterruptWait(true);
  render_wait_event_->Set();
}

// Counterpart to the timing sample in InsertPacket. A frame handed out incomplete never gave one
// there, so its last packet's arrival is used, unless the time is negative or the packet was
// retransmitted.
void VCMReceiver::FeedIncompleteFrameTiming(const VCMEncodedFrame* frame) {
  if (frame->Complete()) return;
  bool retransmitted = false;
  const int64_t lastPacketTimeMs = jitter_buffer_.LastPacketTime(frame, &retransmitted);
  if (lastPacketTimeMs >= 0 && !retransmitted) {
    // Frames the buffer completed have fed the timing at insertion already.
    timing_->IncomingTimestamp(frame->TimeStamp(), lastPacketTimeMs);
  }
}

void VCMReceiver::ReleaseFrame(VCMEncodedFrame* frame) { jitter_buffer_.ReleaseFrame(frame); }

void VCMReceiver::ReceiveStatistics(uint32_t* bitrate, uint32_t* framerate) {
  TAVRO_CHECK(bitrate != nullptr) << "bitrate";
  TAVRO_CHECK(framerate != nullptr) << "framerate";
  unsigned int frameRate = 0;
  unsigned int bitRate = 0;
  // The buffer takes the frame rate first and the bit rate second, the reverse of this method's
  // parameters.
  jitter_buffer_.IncomingRateStatistics(&frameRate, &bitRate);
  *bitrate = bitRate;
  *framerate = frameRate;
}

void VCMReceiver::ReceivedFrameCount(VCMFrameCount* frameCount) const {
  TAVRO_CHECK(frameCount != nullptr) << "frame_count";
  // Delta frames come first in this call, although the struct lists key frames first.
  jitter_buffer_.FrameStatistics(&frameCount->numDeltaFrames, &frameCount->numKeyFrames);
}

uint32_t VCMReceiver::DiscardedPackets() const {
  return static_cast<uint32_t>(jitter_buffer_.num_discarded_packets());
}

int VCMReceiver::NonDecodableDurationMs() { return jitter_buffer_.NonDecodableDurationMs(); }

void VCMReceiver::SetNackMode(VCMNackMode nackMode, int lowRttNackThresholdMs,
                              int highRttNackThresholdMs) {
  CriticalSectionScoped lock(crit_sect_.get());
  jitter_buffer_.SetNackMode(nackMode, lowRttNackThresholdMs, highRttNackThresholdMs);
  // Any change of mode makes a non-master passive; a master keeps its state.
  if (!master_) state_ = kPassive;
}

void VCMReceiver::SetNackSettings(size_t maxNackListSize, int maxPacketAgeToNack,
                                  int maxIncompleteTimeMs) {
  jitter_buffer_.SetNackSettings(maxNackListSize, maxPacketAgeToNack, maxIncompleteTimeMs);
}

VCMNackMode VCMReceiver::NackMode() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return jitter_buffer_.nack_mode();
}

// Copies the buffer's list into the caller's array, all of it or nothing.
int32_t VCMReceiver::NackList(uint16_t* nackList, uint16_t size, uint16_t* nackListLength) {
  bool requestKeyFrame = false;
  uint16_t length = 0;
  const uint16_t* internal = jitter_buffer_.GetNackList(&length, &requestKeyFrame);
  // With room for 10 numbers and 12 to report, nothing is copied and the length is set to 0.
  if (length > size) {
    *nackListLength = 0;
    return kNackNeedMoreMemory;
  }
  if (internal != nullptr && length > 0) {
    for (uint16_t i = 0; i < length; ++i) nackList[i] = internal[i];
  }
  *nackListLength = length;
  // The list has been filled in even when a key frame is requested, so the caller gets both.
  return requestKeyFrame ? kNackKeyFrameRequest : kNackOk;
}

// The primary has caught up when the last timestamp it decoded is that of the dual frame. The dual
// receiver must not be passive at that point, because UpdateState refuses the step from kPassive
// to kWaitForPrimaryDecode.
bool VCMReceiver::DualDecoderCaughtUp(VCMEncodedFrame* dualFrame,
                                      VCMReceiver& dualReceiver) const {
  if (dualFrame == nullptr) return false;
  if (jitter_buffer_.LastDecodedTimestamp() == dualFrame->TimeStamp()) {
    dualReceiver.UpdateState(kWaitForPrimaryDecode);
    return true;
  }
  return false;
}

void VCMReceiver::CopyJitterBufferStateFromReceiver(const VCMReceiver& receiver) {
  jitter_buffer_.CopyFrom(receiver.jitter_buffer_);
}

VCMReceiverState VCMReceiver::State() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return state_;
}

void VCMReceiver::UpdateState(VCMReceiverState newState) {
  CriticalSectionScoped lock(crit_sect_.get());
  // Checked under the same lock as the assignment, so the state cannot change between the two.
  TAVRO_CHECK(!(state_ == kPassive && newState == kWaitForPrimaryDecode))
      << "!(state_ == kPassive && new_state == kWaitForPrimaryDecode)";
  state_ = newState;
}

// The order of the tests matters, since a later one overrides an earlier. A complete key frame
// first makes the receiver passive, but if a frame before it is missing the last test sets it back
// to receiving. Without NACK the state does not follow the frames.
void VCMReceiver::UpdateState(const VCMEncodedFrame& frame) {
  if (jitter_buffer_.nack_mode() == kNoNack) return;
  if (frame.Complete() && frame.FrameType() == kKeyFrame) {
    UpdateState(kPassive);
  }
  if (State() == kWaitForPrimaryDecode && frame.Complete() && !frame.MissingFrame()) {
    UpdateState(kPassive);
  }
  if (frame.MissingFrame() || !frame.Complete()) {
    UpdateState(kReceiving);
  }
}

void VCMReceiver::SetDecodeErrorMode(VCMDecodeErrorMode decodeErrorMode) {
  jitter_buffer_.SetDecodeErrorMode(decodeErrorMode);
}

VCMDecodeErrorMode VCMReceiver::DecodeErrorMode() const { return jitter_buffer_.decode_error_mode(); }

// Accepts 0 to 10000 ms; other values return -1 and change neither limit nor timing.
int VCMReceiver::SetMinReceiverDelay(int desiredDelayMs) {
  CriticalSectionScoped lock(crit_sect_.get());
  if (desiredDelayMs < 0 || desiredDelayMs > kMaxReceiverDelayMs) return -1;
  // The limit grows with the requested delay, so that the delay alone cannot trigger the flush in
  // SelectFrame: 500 gives 10500.
  max_video_delay_ms_ = desiredDelayMs + kMaxReceiverDelayMs;
  timing_->SetMinimumPlayoutDelay(static_cast<uint32_t>(desiredDelayMs));
  return 0;
}

// Measures the buffered span as the difference between the render times of its two end timestamps.
// The timing receives the current jitter estimate on the way, so this is not a pure query.
int VCMReceiver::RenderBufferSizeMs() {
  uint32_t timestampStart = 0;
  uint32_t timestampEnd = 0;
  jitter_buffer_.RenderBufferSize(&timestampStart, &timestampEnd);
  if (timestampStart == timestampEnd) return 0;
  timing_->SetJitterDelay(jitter_buffer_.EstimatedJitterMs());
  const int64_t nowMs = clock_->NowMs();
  // Both ends use the same nowMs, so time passing between the two calls does not enter the result.
  const int64_t startRenderMs = timing_->RenderTimeMs(timestampStart, nowMs);
  const int64_t endRenderMs = timing_->RenderTimeMs(timestampEnd, nowMs);
  return static_cast<int>(endRenderMs - startRenderMs);
}

int32_t VCMReceiver::UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs) {
  CriticalSectionScoped lock(crit_sect_.get());
  timing_->UpdateDelayHints(networkDelayMs, jitterMs);
  return 0;
}

void VCMReceiver::SetH264ContinuityOverride(bool enable) {
  jitter_buffer_.SetH264ContinuityOverride(enable);
}

void VCMReceiver::ReadAndClearFrameCounters(uint32_t* completeInsertions,
                                            uint32_t* droppedCompleteFrames) {
  jitter_buffer_.ReadAndClearFrameCounters(completeInsertions, droppedCompleteFrames);
}

}  // namespace TavroRTC
