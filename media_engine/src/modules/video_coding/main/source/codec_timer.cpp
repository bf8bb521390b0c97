/*
 * Turns decode durations into a sliding maximum. StopTimer makes a sample from two times,
 * AddSample gathers samples into roughly one history entry per second, and ProcessHistory then
 * recomputes the value RequiredDecodeTimeMs returns. Samples ignored after a reset leave that
 * value at 0.
 */
#include "modules/video_coding/main/source/codec_timer.h"

namespace TavroRTC {

VCMCodecTimer::VCMCodecTimer() { Reset(); }

void VCMCodecTimer::Reset() {
  filtered_max_ = 0;
  ignored_samples_ = 0;
  short_term_max_ = 0;
  for (HistoryEntry& entry : history_) entry = HistoryEntry();
}

int32_t VCMCodecTimer::StopTimer(int64_t startMs, int64_t nowMs) {
  const int32_t duration = static_cast<int32_t>(nowMs - startMs);
  AddSample(duration, nowMs);
  return duration;
}

void VCMCodecTimer::AddSample(int32_t durationMs, int64_t nowMs) {
  if (ignored_samples_ < kIgnoredSampleCount) {
    ++ignored_samples_;
    return;
  }
  if (history_[0].time_ms != -1 && nowMs - history_[0].time_ms < kHistoryEntryMs) {
    if (durationMs > short_term_max_) short_term_max_ = durationMs;
  } else {
    if (history_[0].time_ms == -1) {
      short_term_max_ = durationMs;
    } else {
      // Shift from the oldest end, so each entry is copied before it is overwritten; the last one
      // drops out.
      for (int i = kHistorySize - 1; i > 0; --i) history_[i] = history_[i - 1];
    }
    history_[0].max_ms = short_term_max_ != 0 ? short_term_max_ : durationMs;
    history_[0].time_ms = nowMs;
    short_term_max_ = 0;
  }
  ProcessHistory(nowMs);
}

void VCMCodecTimer::ProcessHistory(int64_t nowMs) {
  filtered_max_ = short_term_max_;
  for (const HistoryEntry& entry : history_) {
    // Entries are newest first, so behind the first unused or expired one there is nothing left
    // that counts.
    if (entry.time_ms == -1 || nowMs - entry.time_ms > kHistoryWindowMs) break;
    if (entry.max_ms > filtered_max_) filtered_max_ = entry.max_ms;
  }
}

}  // namespace TavroRTC
