/*
 * Fits a straight line between a stream's RTP clock and the local clock, and reads local times off
 * it. Update unwraps a timestamp to 64 bits, gives its residual to the change detector and then
 * corrects the fit; ExtrapolateLocalTime inverts the same line. Timestamps older than the newest
 * one seen reach neither detector nor filter. ResetLocked takes no lock itself, so that Update can
 * call it with the write lock already held.
 */
#include "modules/video_coding/main/source/timestamp_extrapolator.h"

#include "modules/video_coding/main/source/jitter_buffer_common.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const int64_t kWrapSpan = int64_t{1} << 32;
const double kTicksPerMs = 90.0;

}  // namespace

VCMTimestampExtrapolator::VCMTimestampExtrapolator(Clock* clock, int32_t vcmId, int32_t timingId)
    : lock_(RWLockWrapper::Create()), vcm_id_(vcmId), timing_id_(timingId), clock_(clock) {
  TAVRO_CHECK(lock_ != nullptr) << "read-write lock";
  TAVRO_CHECK(clock_ != nullptr) << "clock";
  ResetLocked(clock_->NowMs());
}

VCMTimestampExtrapolator::~VCMTimestampExtrapolator() {}

void VCMTimestampExtrapolator::Reset(int64_t startMs) {
  WriteLockScoped cs(*lock_);
  ResetLocked(startMs);
}

void VCMTimestampExtrapolator::ResetLocked(int64_t startMs) {
  start_ms_ = startMs;
  prev_ms_ = startMs;
  first_timestamp_ = 0;
  w_[0] = kTicksPerMs;
  w_[1] = 0.0;
  p_[0][0] = 1.0;
  p_[0][1] = 0.0;
  p_[1][0] = 0.0;
  p_[1][1] = kP11;
  first_after_reset_ = true;
  prev_unwrapped_timestamp_ = -1;
  prev_wrap_timestamp_ = -1;
  wrap_arounds_ = 0;
  packet_count_ = 0;
  detector_accumulator_pos_ = 0.0;
  detector_accumulator_neg_ = 0.0;
}

// A smaller value that is newer has wrapped forwards; a larger one that is older dates from before
// the wrap, so the count goes one back. After 4294967290, timestamp 84 gives the count plus 1; a
// late 4294967291 after that gives the old count again.
int32_t VCMTimestampExtrapolator::WrapAroundsFor(uint32_t timestamp) const {
  if (prev_wrap_timestamp_ == -1) return wrap_arounds_;
  const uint32_t previous = static_cast<uint32_t>(prev_wrap_timestamp_);
  if (timestamp < previous && IsNewerTimestamp(timestamp, previous)) return wrap_arounds_ + 1;
  if (timestamp > previous && IsNewerTimestamp(previous, timestamp)) return wrap_arounds_ - 1;
  return wrap_arounds_;
}

void VCMTimestampExtrapolator::Update(int64_t nowMs, uint32_t timestamp, bool trace) {
  WriteLockScoped cs(*lock_);
  if (nowMs - prev_ms_ > kMaxPauseMs) {
    // The stream paused for too long: learn the mapping again.
    ResetLocked(nowMs);
  } else {
    prev_ms_ = nowMs;
  }
  const double t_ms = static_cast<double>(nowMs - start_ms_);
  wrap_arounds_ = WrapAroundsFor(timestamp);
  prev_wrap_timestamp_ = timestamp;
  const int64_t unwrapped = wrap_arounds_ * kWrapSpan + timestamp;

  if (prev_unwrapped_timestamp_ >= 0 && unwrapped < prev_unwrapped_timestamp_) {
    return;  // reordered: older than what the filter has seen
  }
  // The offset is chosen so that the first residual is 0 however long after the reset the packet
  // comes: at t_ms = 20, w_[1] is -1800 and 0 - 20 * 90 + 1800 = 0.
  if (first_after_reset_) {
    first_timestamp_ = unwrapped;
    w_[1] = -w_[0] * t_ms;
    first_after_reset_ = false;
  }

  const double residual =
      static_cast<double>(unwrapped - first_timestamp_) - t_ms * w_[0] - w_[1];
  // The detector call stands first so that its sums also take in the start-up samples. With
  // p_[1][1] back at 1e10, gain1 comes out near 1 and the offset absorbs nearly the whole residual
  // in this same update.
  if (DelayChangeDetection(residual, trace) &&
      packet_count_ >= kStartUpFilterDelayInPackets) {
    // A jump: let the offset re-converge quickly.
    p_[1][1] = kP11;
  }

  // Recursive least squares with the regressor (t_ms, 1).
  const double k0 = p_[0][0] * t_ms + p_[0][1];
  const double k1 = p_[1][0] * t_ms + p_[1][1];
  const double tpt = kLambda + t_ms * k0 + k1;
  const double gain0 = k0 / tpt;
  const double gain1 = k1 / tpt;
  w_[0] += gain0 * residual;
  w_[1] += gain1 * residual;
  // Both rows need the old p_, so they are computed before any entry is overwritten.
  const double row0 = t_ms * p_[0][0] + p_[1][0];
  const double row1 = t_ms * p_[0][1] + p_[1][1];
  const double p00 = (p_[0][0] - gain0 * row0) / kLambda;
  const double p01 = (p_[0][1] - gain0 * row1) / kLambda;
  const double p10 = (p_[1][0] - gain1 * row0) / kLambda;
  const double p11 = (p_[1][1] - gain1 * row1) / kLambda;
  p_[0][0] = p00;
  p_[0][1] = p01;
  p_[1][0] = p10;
  p_[1][1] = p11;

  prev_unwrapped_timestamp_ = unwrapped;
  if (packet_count_ < kStartUpFilterDelayInPackets) ++packet_count_;
  if (trace) {
    Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "w[0]=%f w[1]=%f ts=%u tMs=%u", w_[0],
               w_[1], timestamp, static_cast<uint32_t>(t_ms));
  }
}

int64_t VCMTimestampExtrapolator::ExtrapolateLocalTime(uint32_t timestamp) const {
  ReadLockScoped cs(*lock_);
  // Unwrapped against the last timestamp seen without recording the wrap: only Update
  // changes the state, so readers of both timings never write.
  const int64_t unwrapped = WrapAroundsFor(timestamp) * kWrapSpan + timestamp;
  if (packet_count_ == 0) return -1;
  if (packet_count_ < kStartUpFilterDelayInPackets) {
    return static_cast<int64_t>(
        static_cast<double>(prev_ms_) +
        static_cast<double>(unwrapped - prev_unwrapped_timestamp_) / kTicksPerMs + 0.5);
  }
  // The inversion below divides by the slope, so a slope near zero or negative yields the start
  // time instead.
  if (w_[0] < 0.001) return start_ms_;
  // With start_ms_ = 1000, slope 90 and offset -1800, a timestamp 2700 ticks after the first gives
  // (2700 + 1800) / 90 = 50, so 1050 ms.
  return static_cast<int64_t>(static_cast<double>(start_ms_) +
                              (static_cast<double>(unwrapped - first_timestamp_) - w_[1]) / w_[0] +
                              0.5);
}

// Two one-sided sums collect residuals that persist in one direction. A residual is clamped to
// 7000 ticks and the drift takes 6600 off, so one sample adds at most 400: passing 60000 takes at
// least 151 samples, and a single outlier raises no alarm.
bool VCMTimestampExtrapolator::DelayChangeDetection(double error, bool trace) {
  if (error > kAccMaxError) error = kAccMaxError;
  if (error < -kAccMaxError) error = -kAccMaxError;
  detector_accumulator_pos_ = detector_accumulator_pos_ + error - kAccDrift;
  if (detector_accumulator_pos_ < 0.0) detector_accumulator_pos_ = 0.0;
  detector_accumulator_neg_ = detector_accumulator_neg_ + error + kAccDrift;
  if (detector_accumulator_neg_ > 0.0) detector_accumulator_neg_ = 0.0;
  if (detector_accumulator_pos_ > kAlarmThreshold ||
      detector_accumulator_neg_ < -kAlarmThreshold) {
    if (trace) {
      Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "g1=%f g2=%f alarm=1",
                 detector_accumulator_pos_, detector_accumulator_neg_);
    }
    detector_accumulator_pos_ = 0.0;
    detector_accumulator_neg_ = 0.0;
    return true;
  }
  if (trace) {
    Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "g1=%f g2=%f alarm=0",
               detector_accumulator_pos_, detector_accumulator_neg_);
  }
  return false;
}

}  // namespace TavroRTC
