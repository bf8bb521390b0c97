// The decode-time filter of the timing: a windowed maximum of measured decode times, so
// that the timing can reserve enough time for decoding. No lock: the timing guards it.
#pragma once

#include <cstdint>

namespace TavroRTC {

class VCMCodecTimer {
 public:
  // Samples ignored after a reset (the first decodes of a stream are slow).
  static const int32_t kIgnoredSampleCount = 5;
  // One history entry per this many milliseconds, and how long entries count.
  static const int64_t kHistoryEntryMs = 1000;
  static const int64_t kHistoryWindowMs = 10000;
  static const int kHistorySize = 10;

  VCMCodecTimer();

  void Reset();
  // duration = nowMs - startMs, added as a sample at nowMs; returns it.
  int32_t StopTimer(int64_t startMs, int64_t nowMs);
  // The filtered maximum decode time in milliseconds.
  int32_t RequiredDecodeTimeMs() const { return filtered_max_; }

 private:
  struct HistoryEntry {
    int32_t max_ms = 0;
    int64_t time_ms = -1;  // -1: unused
  };

  void AddSample(int32_t durationMs, int64_t nowMs);
  void ProcessHistory(int64_t nowMs);

  int32_t filtered_max_;
  int32_t ignored_samples_;
  int32_t short_term_max_;
  HistoryEntry history_[kHistorySize];  // newest first
};

}  // namespace TavroRTC
