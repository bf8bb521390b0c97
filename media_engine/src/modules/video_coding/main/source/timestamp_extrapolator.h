// Estimates the mapping from 90 kHz RTP timestamps to local milliseconds with a two-state
// recursive least-squares filter (slope in ticks per ms, offset) and a change detector that
// lets the offset re-converge after a jump.
//
// The primary and the dual timing of a receiver share one extrapolator: Update takes the
// write side of the lock, ExtrapolateLocalTime the read side and changes nothing, so that
// both timings may extrapolate at once.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/video_coding/main/source/trace_id.h"

namespace TavroRTC {

class Clock;
class RWLockWrapper;

class VCMTimestampExtrapolator {
 public:
  // clock is borrowed; resets to its current time.
  VCMTimestampExtrapolator(Clock* clock, int32_t vcmId = 0, int32_t timingId = 0);
  ~VCMTimestampExtrapolator();
  VCMTimestampExtrapolator(const VCMTimestampExtrapolator&) = delete;
  VCMTimestampExtrapolator& operator=(const VCMTimestampExtrapolator&) = delete;

  void Reset(int64_t startMs);
  // One received timestamp at local time nowMs; trace writes the filter state.
  void Update(int64_t nowMs, uint32_t timestamp, bool trace = true);
  // Local time in ms of timestamp, -1 while nothing has been learnt.
  int64_t ExtrapolateLocalTime(uint32_t timestamp) const;

 private:
  static constexpr double kAlarmThreshold = 60000.0;
  static constexpr double kAccDrift = 6600.0;
  static constexpr double kAccMaxError = 7000.0;
  static constexpr double kP11 = 1e10;
  static constexpr double kLambda = 1.0;
  static const uint32_t kStartUpFilterDelayInPackets = 2;
  // A pause longer than this starts the estimate again.
  static const int64_t kMaxPauseMs = 10000;

  void ResetLocked(int64_t startMs);
  // The wrap count that timestamp has against the last one seen.
  int32_t WrapAroundsFor(uint32_t timestamp) const;
  // Change detection on a residual; true on an alarm.
  bool DelayChangeDetection(double error, bool trace);

  int32_t TraceId() const { return VcmTraceId(vcm_id_, timing_id_); }

  std::unique_ptr<RWLockWrapper> lock_;
  const int32_t vcm_id_;
  const int32_t timing_id_;
  Clock* const clock_;
  int64_t start_ms_;
  int64_t prev_ms_;
  int64_t first_timestamp_;  // unwrapped origin of the estimate
  int32_t wrap_arounds_;
  int64_t prev_unwrapped_timestamp_;  // -1: none
  int64_t prev_wrap_timestamp_;       // -1: none
  double w_[2];
  double p_[2][2];
  bool first_after_reset_;
  uint32_t packet_count_;
  double detector_accumulator_pos_;
  double detector_accumulator_neg_;
};

}  // namespace TavroRTC
