/*
 * Combines clock mapping, decode time and jitter into the moments at which frames are to be
 * decoded and shown. IncomingTimestamp trains the extrapolator, while StopDecodeTimer,
 * SetJitterDelay and UpdateDelayHints supply the parts of the target delay. The two
 * UpdateCurrentDelay overloads move the current delay, one by stream time and one by observed
 * lateness, and RenderTimeMs adds that delay to the extrapolated arrival time. MaxWaitingTime then
 * works back from the render time to the latest start of decoding. The private helpers expect the
 * timing's lock to be held.
 */
#include "modules/video_coding/main/source/timing.h"

#include <algorithm>

#include "modules/video_coding/main/source/timestamp_extrapolator.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

VCMTiming::VCMTiming(Clock* clock, int32_t vcmId, int32_t timingId, VCMTiming* masterTiming)
    : lock_(CriticalSectionWrapper::Create()),
      vcm_id_(vcmId),
      timing_id_(timingId),
      clock_(clock),
      master_(masterTiming == nullptr),
      extrapolator_(nullptr),
      render_delay_ms_(kDefaultRenderDelayMs),
      min_playout_delay_ms_(0),
      max_playout_delay_ms_(kDefaultMaxPlayoutDelayMs),
      jitter_delay_ms_(0),
      current_delay_ms_(0),
      last_decode_ms_(0),
      prev_frame_timestamp_(0),
      smoothed_jitter_ms_(0),
      last_hint_ms_(0) {
  TAVRO_CHECK(clock != nullptr) << "clock";
  if (master_) {
    own_extrapolator_.reset(new VCMTimestampExtrapolator(clock, vcmId, timingId));
    extrapolator_ = own_extrapolator_.get();
  } else {
    extrapolator_ = masterTiming->extrapolator_;
  }
}

VCMTiming::~VCMTiming() {}

void VCMTiming::Reset() {
  CriticalSectionScoped cs(lock_.get());
  // The extrapolator may be shared, so resetting either timing makes both learn the clock mapping
  // again.
  extrapolator_->Reset(clock_->NowMs());
  codec_timer_.Reset();
  render_delay_ms_ = kDefaultRenderDelayMs;
  jitter_delay_ms_ = 0;
  current_delay_ms_ = 0;
  prev_frame_timestamp_ = 0;
}

void VCMTiming::ResetDecodeTime() {
  CriticalSectionScoped cs(lock_.get());
  codec_timer_.Reset();
}

void VCMTiming::SetRenderDelay(uint32_t renderDelayMs) {
  CriticalSectionScoped cs(lock_.get());
  render_delay_ms_ = renderDelayMs;
}

void VCMTiming::SetMinimumPlayoutDelay(uint32_t minPlayoutDelayMs) {
  CriticalSectionScoped cs(lock_.get());
  min_playout_delay_ms_ = minPlayoutDelayMs;
}

void VCMTiming::SetMaximumPlayoutDelay(uint32_t maxPlayoutDelayMs) {
  CriticalSectionScoped cs(lock_.get());
  max_playout_delay_ms_ = maxPlayoutDelayMs;
}

void VCMTiming::SetJitterDelay(uint32_t requiredDelayMs) {
  CriticalSectionScoped cs(lock_.get());
  if (requiredDelayMs != jitter_delay_ms_) {
    if (master_) {
      Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "Desired jitter buffer level: %u ms",
                 requiredDelayMs);
    }
    jitter_delay_ms_ = requiredDelayMs;
  }
  // No current delay yet (or it fell to 0): the jitter delay becomes it at once, repeated or not.
  if (current_delay_ms_ == 0) current_delay_ms_ = jitter_delay_ms_;
}

void VCMTiming::IncomingTimestamp(uint32_t timestamp, int64_t nowMs) {
  CriticalSectionScoped cs(lock_.get());
  extrapolator_->Update(nowMs, timestamp, master_);
}

int32_t VCMTiming::StopDecodeTimer(uint32_t timestamp, int64_t startMs, int64_t nowMs) {
  CriticalSectionScoped cs(lock_.get());
  // Read before StopTimer handles this decode, so the trace shows the estimate that held while the
  // frame was being decoded.
  const int32_t maxDecodeMs = MaxDecodeTimeMs();
  const int64_t duration = nowMs - startMs;
  if (duration < 0) {
    // A clock that went back: reported, and kept out of the decode-time filter.
    Trace::Add(kTraceError, kTraceVideoCoding, TraceId(), "Codec timer error: %d",
               static_cast<int32_t>(duration));
    return 0;
  }
  const int32_t decodeMs = codec_timer_.StopTimer(startMs, nowMs);
  last_decode_ms_ = static_cast<uint32_t>(decodeMs);
  if (master_) {
    Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(),
               "Frame decoded: time_stamp=%u dec_time=%d max_dec_time=%u, at %u", timestamp,
               decodeMs, static_cast<uint32_t>(maxDecodeMs), static_cast<uint32_t>(nowMs));
  }
  return 0;
}

int32_t VCMTiming::MaxDecodeTimeMs() const {
  const int32_t required = codec_timer_.RequiredDecodeTimeMs();
  if (required < 0) {
    Trace::Add(kTraceError, kTraceVideoCoding, TraceId(), "Negative maximum decode time: %d",
               required);
    return -1;
  }
  return required;
}

// With decode time 8, jitter delay 120 and render delay 10 the target is 138 ms. A fresh hint with
// smoothed jitter 20 puts min(20 + 60, 120) = 80 in place of 120, which gives 98; a hint can lower
// the jitter part but never raise it.
uint32_t VCMTiming::TargetDelayInternal() const {
  int64_t jitter = jitter_delay_ms_;
  if (last_hint_ms_ > 0 && clock_->NowMs() - last_hint_ms_ <= kHintValidMs) {
    jitter = std::min<int64_t>(smoothed_jitter_ms_ + kHintJitterMarginMs, jitter_delay_ms_);
  }
  int64_t target = MaxDecodeTimeMs() + jitter + render_delay_ms_;
  // The maximum is applied after the minimum and so wins when the two conflict: minimum 500 and
  // maximum 300 give 300. The last clamp matters because an unknown decode time counts as -1 and
  // could make the sum negative before the conversion to unsigned.
  target = std::max<int64_t>(target, min_playout_delay_ms_);
  target = std::min<int64_t>(target, max_playout_delay_ms_);
  return static_cast<uint32_t>(std::max<int64_t>(target, 0));
}

uint32_t VCMTiming::TargetVideoDelay() const {
  CriticalSectionScoped cs(lock_.get());
  return TargetDelayInternal();
}

void VCMTiming::UpdateDelayHints(int32_t networkDelayMs, int32_t jitterMs) {
  CriticalSectionScoped cs(lock_.get());
  // A rejected hint leaves last_hint_ms_ alone, so the previous hint keeps ageing and expires on
  // time.
  if (networkDelayMs <= 0 || jitterMs <= 0) return;
  const uint32_t sample = static_cast<uint32_t>(jitterMs);
  // The first sample has nothing to be averaged with and is taken as it is, up to 1000 ms. Later,
  // from a smoothed 40, a sample of 100 gives 70 while a sample of 20 gives only 38.
  if (last_hint_ms_ == 0) {
    smoothed_jitter_ms_ = std::min<uint32_t>(sample, 1000);
  } else if (sample > smoothed_jitter_ms_) {
    // Rising jitter is followed quickly, falling jitter slowly.
    smoothed_jitter_ms_ = static_cast<uint32_t>(0.5 * smoothed_jitter_ms_ + 0.5 * sample);
  } else {
    smoothed_jitter_ms_ = static_cast<uint32_t>(0.9 * smoothed_jitter_ms_ + 0.1 * sample);
  }
  last_hint_ms_ = clock_->NowMs();
}

int64_t VCMTiming::RenderTimeMs(uint32_t frameTimestamp, int64_t nowMs) const {
  CriticalSectionScoped cs(lock_.get());
  int64_t local = extrapolator_->ExtrapolateLocalTime(frameTimestamp);
  if (master_) {
    Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "ExtrapolateLocalTime(%u)=%u ms",
               frameTimestamp, static_cast<uint32_t>(local));
  }
  // Nothing has been learnt yet, so the frame is treated as if it had arrived now.
  if (local == -1) local = nowMs;
  return local + std::max(min_playout_delay_ms_, current_delay_ms_);
}

uint32_t VCMTiming::MaxWaitingTime(int64_t renderTimeMs, int64_t nowMs) const {
  CriticalSectionScoped cs(lock_.get());
  // For a frame due at 1100 with now = 1000, decode time 20 and render delay 10, decoding can wait
  // 70 ms; a frame already late gets 0, not a wrapped unsigned value.
  const int64_t wait = renderTimeMs - nowMs - MaxDecodeTimeMs() - render_delay_ms_;
  return wait < 0 ? 0 : static_cast<uint32_t>(wait);
}

bool VCMTiming::EnoughTimeToDecode(uint32_t availableProcessingTimeMs) const {
  CriticalSectionScoped cs(lock_.get());
  const int32_t maxDecodeMs = MaxDecodeTimeMs();
  if (maxDecodeMs < 0) return true;  // nothing known: decode
  // The comparison is strict and the estimate counts as at least 1 ms: 20 ms available for a 20 ms
  // decode is not enough, and neither is 1 ms when the estimate is 0.
  return static_cast<int64_t>(availableProcessingTimeMs) - std::max(maxDecodeMs, 1) > 0;
}

void VCMTiming::UpdateCurrentDelay(uint32_t frameTimestamp) {
  CriticalSectionScoped cs(lock_.get());
  const uint32_t target = TargetDelayInternal();
  if (current_delay_ms_ == 0) {
    current_delay_ms_ = target;
    prev_frame_timestamp_ = frameTimestamp;
    return;
  }
  if (current_delay_ms_ == target) {
    prev_frame_timestamp_ = frameTimestamp;
    return;
  }
  int64_t elapsedTicks;
  // Only a step across the 32-bit wrap gets 2^32 added: from 4294967290 to 84 is 90 ticks. Other
  // backward steps stay negative and are stopped below as reordered.
  if (frameTimestamp < 0x0000FFFF && prev_frame_timestamp_ > 0xFFFF0000) {
    elapsedTicks = static_cast<int64_t>(frameTimestamp) + (int64_t{1} << 32) -
                   static_cast<int64_t>(prev_frame_timestamp_);
  } else {
    elapsedTicks =
        static_cast<int64_t>(frameTimestamp) - static_cast<int64_t>(prev_frame_timestamp_);
  }
  // A frame 3000 ticks after the last one allows 100 * 3000 / 90000 = 3 ms of change. When the
  // result is 0, prev_frame_timestamp_ is left as it was so that short steps add up: 600 ticks
  // allow nothing, but the next 600 make 1200 and allow 1 ms.
  const int64_t allowed = kDelayMaxChangeMsPerS * elapsedTicks / 90000;
  // Below 1 ms nothing moves yet; a frame older than the last one (reordered) moves nothing.
  if (allowed <= 0) return;
  int64_t delta = static_cast<int64_t>(target) - static_cast<int64_t>(current_delay_ms_);
  delta = std::max(-allowed, std::min(allowed, delta));
  current_delay_ms_ = static_cast<uint32_t>(static_cast<int64_t>(current_delay_ms_) + delta);
  prev_frame_timestamp_ = frameTimestamp;
}

void VCMTiming::UpdateCurrentDelay(int64_t renderTimeMs, int64_t actualDecodeTimeMs) {
  CriticalSectionScoped cs(lock_.get());
  // Lateness is measured against the latest start that still meets the render time. With render
  // time 1000, decode time 20 and render delay 10 that is 970, so a start at 985 is 15 ms late; a
  // current delay of 50 would grow to 65 but stops at a target of 60. This path is not bound by
  // the per-second limit.
  const int64_t delayed =
      actualDecodeTimeMs - (renderTimeMs - MaxDecodeTimeMs() - render_delay_ms_);
  if (delayed < 0) return;
  const int64_t grown = static_cast<int64_t>(current_delay_ms_) + delayed;
  current_delay_ms_ = static_cast<uint32_t>(std::min<int64_t>(grown, TargetDelayInternal()));
}

void VCMTiming::GetTimings(int32_t* decodeMs, int32_t* maxDecodeMs, int32_t* currentDelayMs,
                           int32_t* targetDelayMs, int32_t* jitterBufferMs,
                           int32_t* minPlayoutDelayMs, int32_t* renderDelayMs) const {
  // One lock spans all the reads so that the values belong together, which is why the target comes
  // from TargetDelayInternal and not from the locking TargetVideoDelay.
  CriticalSectionScoped cs(lock_.get());
  *decodeMs = static_cast<int32_t>(last_decode_ms_);
  *maxDecodeMs = MaxDecodeTimeMs();
  *currentDelayMs = static_cast<int32_t>(current_delay_ms_);
  *targetDelayMs = static_cast<int32_t>(TargetDelayInternal());
  *jitterBufferMs = static_cast<int32_t>(jitter_delay_ms_);
  *minPlayoutDelayMs = static_cast<int32_t>(min_playout_delay_ms_);
  *renderDelayMs = static_cast<int32_t>(render_delay_ms_);
}

}  // namespace TavroRTC
