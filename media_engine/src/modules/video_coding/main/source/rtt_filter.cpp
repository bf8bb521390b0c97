/*
 * Keeps a running average, variance and maximum of round-trip times and reports the maximum. Each
 * sample is first blended into the statistics and then tested, first for a jump and then for a
 * drift. Five suspicious samples in a row replace the average and maximum with values taken from
 * those samples alone; until a jump is confirmed, the average and variance are put back.
 */
#include "modules/video_coding/main/source/rtt_filter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/video_coding/main/source/trace_id.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

RttFilter::RttFilter(int32_t vcmId, int32_t receiverId)
    : vcm_id_(vcmId),
      receiver_id_(receiverId),
      filt_fact_max_(35),
      jump_std_devs_(2.5),
      drift_std_devs_(3.5),
      detect_threshold_(kMaxDriftJumpCount) {
  Reset();
}

// Copies the adaptive state only. The ids stay with the target, and the const tuning values cannot
// be assigned.
RttFilter& RttFilter::operator=(const RttFilter& rhs) {
  if (this != &rhs) {
    got_non_zero_update_ = rhs.got_non_zero_update_;
    avg_rtt_ = rhs.avg_rtt_;
    var_rtt_ = rhs.var_rtt_;
    max_rtt_ = rhs.max_rtt_;
    filt_fact_count_ = rhs.filt_fact_count_;
    jump_count_ = rhs.jump_count_;
    drift_count_ = rhs.drift_count_;
    memcpy(jump_buf_, rhs.jump_buf_, sizeof(jump_buf_));
    memcpy(drift_buf_, rhs.drift_buf_, sizeof(drift_buf_));
  }
  return *this;
}

void RttFilter::Reset() {
  got_non_zero_update_ = false;
  avg_rtt_ = 0;
  var_rtt_ = 0;
  max_rtt_ = 0;
  // A count of one gives a filter factor of zero in Update, so the first sample replaces the zero
  // average entirely.
  filt_fact_count_ = 1;
  jump_count_ = 0;
  drift_count_ = 0;
  memset(jump_buf_, 0, sizeof(jump_buf_));
  memset(drift_buf_, 0, sizeof(drift_buf_));
}

void RttFilter::Update(uint32_t rttMs) {
  if (!got_non_zero_update_) {
    // Zeros are skipped only until the first real sample; later ones are filtered like other
    // values.
    if (rttMs == 0) return;
    got_non_zero_update_ = true;
  }
  // Larger samples are taken as an error of the measurement.
  if (rttMs > 3000) rttMs = 3000;

  double filtFactor = 0;
  if (filt_fact_count_ > 1) {
    // The old average's weight grows from 0 through 1/2 to 34/35 at the cap. Samples of 100 and
    // then 200 give an average of 150 and, from the new average, a variance of 0.5 * 50 * 50 =
    // 1250.
    filtFactor = static_cast<double>(filt_fact_count_ - 1) / filt_fact_count_;
  }
  ++filt_fact_count_;
  if (filt_fact_count_ > filt_fact_max_) filt_fact_count_ = filt_fact_max_;
  const double oldAvg = avg_rtt_;
  const double oldVar = var_rtt_;
  avg_rtt_ = filtFactor * avg_rtt_ + (1 - filtFactor) * rttMs;
  var_rtt_ = filtFactor * var_rtt_ + (1 - filtFactor) * (rttMs - avg_rtt_) * (rttMs - avg_rtt_);
  if (rttMs > max_rtt_) max_rtt_ = rttMs;
  // A sample held back as a possible jump never reaches the drift test. The maximum it may have
  // raised is not restored below.
  if (!JumpDetection(rttMs) || !DriftDetection(rttMs)) {
    // Sample taken as a jump in progress: keep the old statistics.
    avg_rtt_ = oldAvg;
    var_rtt_ = oldVar;
  }
  Trace::Add(kTraceDebug, kTraceVideoCoding, VcmTraceId(vcm_id_, receiver_id_),
             "RttFilter Update: sample=%u avgRtt=%f varRtt=%f maxRtt=%u", rttMs, avg_rtt_,
             var_rtt_, max_rtt_);
}

// The sign of jump_count_ holds the direction: negative for samples above the average, positive
// for those below. Returns false while a jump is suspected but not yet confirmed.
bool RttFilter::JumpDetection(uint32_t rttMs) {
  const double diffFromAvg = avg_rtt_ - rttMs;
  if (std::abs(static_cast<int64_t>(diffFromAvg)) > jump_std_devs_ * std::sqrt(var_rtt_)) {
    const int diffSign = diffFromAvg >= 0 ? 1 : -1;
    const int jumpCountSign = jump_count_ >= 0 ? 1 : -1;
    // A change of direction starts the run again, so five samples on the same side are needed.
    if (diffSign != jumpCountSign) jump_count_ = 0;
    if (std::abs(jump_count_) < detect_threshold_) {
      jump_buf_[std::abs(jump_count_)] = rttMs;
      jump_count_ += diffSign;
    }
    if (std::abs(jump_count_) >= detect_threshold_) {
      ShortRttFilter(jump_buf_, static_cast<uint32_t>(std::abs(jump_count_)));
      // The next factor becomes 5/6, so the filter follows the new level faster than at its cap of
      // 34/35.
      filt_fact_count_ = detect_threshold_ + 1;
      jump_count_ = 0;
      Trace::Add(kTraceDebug, kTraceVideoCoding, VcmTraceId(vcm_id_, receiver_id_),
                 "Detected an RTT jump");
    } else {
      return false;
    }
  } else {
    jump_count_ = 0;
  }
  return true;
}

// Looks for a maximum that stays far above the average. Rebuilding it from the last five samples
// is what lets an outdated maximum fall. The result is true in either case.
bool RttFilter::DriftDetection(uint32_t rttMs) {
  if (max_rtt_ - avg_rtt_ > drift_std_devs_ * std::sqrt(var_rtt_)) {
    if (drift_count_ < detect_threshold_) {
      drift_buf_[drift_count_] = rttMs;
      ++drift_count_;
    }
    if (drift_count_ >= detect_threshold_) {
      ShortRttFilter(drift_buf_, static_cast<uint32_t>(drift_count_));
      filt_fact_count_ = detect_threshold_ + 1;
      drift_count_ = 0;
      Trace::Add(kTraceDebug, kTraceVideoCoding, VcmTraceId(vcm_id_, receiver_id_),
                 "Detected an RTT drift");
    }
  } else {
    drift_count_ = 0;
  }
  return true;
}

// Replaces the average and maximum but not the variance: 100, 110, 120, 130 and 140 give 120 and
// 140. An empty buffer changes nothing.
void RttFilter::ShortRttFilter(const uint32_t* buf, uint32_t length) {
  if (length == 0) return;
  max_rtt_ = 0;
  avg_rtt_ = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (buf[i] > max_rtt_) max_rtt_ = buf[i];
    avg_rtt_ += buf[i];
  }
  avg_rtt_ = avg_rtt_ / static_cast<double>(length);
}

uint32_t RttFilter::RttMs() const { return static_cast<uint32_t>(max_rtt_ + 0.5); }

}  // namespace TavroRTC
