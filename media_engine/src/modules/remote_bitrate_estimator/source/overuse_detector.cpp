/*
 * Sums packets that share an RTP timestamp into a frame; the first packet of a newer frame closes
 * the current one. The closed frame is compared with the one before it: arrival spacing minus
 * timestamp spacing goes through the Kalman filter, and Detect turns the resulting offset into the
 * state. The first comparison therefore comes with the third distinct timestamp. The rate control
 * feeds back through SetRateControlRegion, which changes how large an offset counts.
 */
#include "modules/remote_bitrate_estimator/source/overuse_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const int kOveruseTimeMs = 100;
// Saturating at 1000 keeps the uint16_t from wrapping to a small count. It lies above the values
// the count is compared with (2, 60 and 300), so no decision changes.
const uint16_t kDeltaCountCap = 1000;
const int kStableWindow = 60;
const int kSlowNoiseAfterDeltas = 300;
// Nearly constant residuals let the variance decay towards zero; the floor keeps it positive for
// the gain's denominator.
const double kNoiseVarFloor = 1e-7;

}  // namespace

OveruseDetector::OveruseDetector(const OverUseDetectorOptions& options)
    : options_(options),
      delta_count_(0),
      threshold_(options.initial_threshold),
      last_packet_ms_(-1),
      resets_(0) {
  ResetFilter();
}

// Also runs from inside UpdateKalman. resets_ survives, and the threshold stays at its initial
// value until the next SetRateControlRegion.
void OveruseDetector::ResetFilter() {
  current_ = FrameSample();
  previous_ = FrameSample();
  delta_count_ = 0;
  slope_ = options_.initial_slope;
  offset_ = options_.initial_offset;
  std::memcpy(E_, options_.initial_e, sizeof(E_));
  std::memcpy(process_noise_, options_.initial_process_noise, sizeof(process_noise_));
  noise_avg_ = options_.initial_avg_noise;
  noise_var_ = options_.initial_var_noise;
  threshold_ = options_.initial_threshold;
  period_count_ = 0;
  period_next_ = 0;
  period_min_ = 0;
  period_min_count_ = 0;
  // No real alpha or period is -1, so the first noise update has to compute its weight.
  noise_weight_alpha_ = -1;
  noise_weight_period_ = -1;
  noise_weight_ = 0;
  previous_offset_ = 0.0;
  overuse_time_ms_ = -1;
  overuse_count_ = 0;
  hypothesis_ = kBwNormal;
}

void OveruseDetector::UpdateNewFrame(uint16_t packet_size, int64_t timestamp_ms,
                                     uint32_t rtp_timestamp, int64_t arrival_time_ms) {
  // Set before the older-frame test below, so a late packet also shows that the stream is alive.
  last_packet_ms_ = arrival_time_ms;
  if (current_.timestamp == -1) {
    current_.timestamp = rtp_timestamp;
    current_.timestamp_ms = timestamp_ms;
  } else {
    const uint32_t current = static_cast<uint32_t>(current_.timestamp);
    // A packet 2^31 or more behind the current frame belongs to an older frame: its size
    // would only distort the sums.
    if (static_cast<uint32_t>(rtp_timestamp - current) >= 0x80000000u) return;
    if (rtp_timestamp != current) {
      if (previous_.completion_ms >= 0) {
        int64_t t_delta = 0;
        double ts_delta = 0;
        TimeDeltas(current_, previous_, &t_delta, &ts_delta);
        UpdateKalman(t_delta, ts_delta, current_.size, previous_.size);
      }
      // If UpdateKalman has just reset the filter, current_ is empty here: previous_ becomes empty
      // too, and this packet starts a first frame again.
      previous_ = current_;
      current_.timestamp = rtp_timestamp;
      current_.timestamp_ms = timestamp_ms;
      current_.size = 0;
    }
  }
  current_.size += packet_size;
  // The last packet's arrival completes the frame, so t_delta runs from last packet to last
  // packet.
  current_.completion_ms = arrival_time_ms;
}

// With 60 or more deltas and the default threshold of 25, an offset beyond 25 / 60 = 0.42 ms
// counts; after halving to 12.5, 0.21 ms is enough.
void OveruseDetector::SetRateControlRegion(RateControlRegion region) {
  switch (region) {
    case kRcMaxUnknown:
      threshold_ = options_.initial_threshold;
      break;
    case kRcAboveMax:
    case kRcNearMax:
      threshold_ = options_.initial_threshold / 2;
      break;
    default:
      TAVRO_CHECK(false) << "unknown rate control region " << static_cast<int>(region);
  }
}

// The unsigned difference holds across a timestamp wrap: from 4294967000 to 2704 is 3000 ticks,
// which at 90 kHz is 33.3 ms.
void OveruseDetector::TimeDeltas(const FrameSample& current, const FrameSample& previous,
                                 int64_t* t_delta, double* ts_delta) {
  if (delta_count_ < kDeltaCountCap) ++delta_count_;
  // Frames differ in timestamp and arrive in order (a frame older than the current one is
  // refused), so the difference is in 1..2^31-1.
  const uint32_t diff = static_cast<uint32_t>(current.timestamp - previous.timestamp);
  *ts_delta = diff / 90.0;
  *t_delta = current.completion_ms - previous.completion_ms;
  TAVRO_CHECK(*ts_delta > 0) << "*ts_delta > 0";
}

// Smallest timestamp delta among the last 60. Until the ring is full, period_next_ equals the old
// period_count_, so the filled slots are always 0 to period_count_ - 1.
double OveruseDetector::UpdateMinFramePeriod(double ts_delta) {
  bool rescan = false;
  if (period_count_ == kPeriodHistory) {
    // The oldest falls out.
    if (periods_[period_next_] == period_min_ && --period_min_count_ == 0) {
      // The last copy of the minimum is leaving. The scan has to wait until the new delta has
      // overwritten that slot.
      rescan = true;
    }
  } else {
    ++period_count_;
  }
  periods_[period_next_] = ts_delta;
  period_next_ = (period_next_ + 1) % kPeriodHistory;
  if (rescan || period_count_ == 1) {
    period_min_ = periods_[0];
    period_min_count_ = 0;
    for (int i = 0; i < period_count_; ++i) {
      if (periods_[i] < period_min_) {
        period_min_ = periods_[i];
        period_min_count_ = 1;
      } else if (periods_[i] == period_min_) {
        ++period_min_count_;
      }
    }
  } else if (ts_delta < period_min_) {
    period_min_ = ts_delta;
    period_min_count_ = 1;
  } else if (ts_delta == period_min_) {
    ++period_min_count_;
  }
  return period_min_;
}

// Models the delay growth d as slope_ * size_delta + offset_ plus noise, so that growth explained
// by a larger frame does not count as congestion.
void OveruseDetector::UpdateKalman(int64_t t_delta, double ts_delta, uint32_t frame_size,
                                   uint32_t previous_size) {
  const double min_period = UpdateMinFramePeriod(ts_delta);
  const double d = static_cast<double>(t_delta) - ts_delta;
  const double size_delta = static_cast<double>(frame_size) - static_cast<double>(previous_size);

  // Process noise is given per frame at 30 fps: a minimum period of 66.7 ms doubles it.
  const double scale = min_period / (1000.0 / 30.0);
  E_[0][0] += process_noise_[0] * scale;
  E_[1][1] += process_noise_[1] * scale;
  // When the offset is already moving back from over-use or under-use, its process noise is eleven
  // times as large in total, so the filter follows the recovery faster.
  if ((hypothesis_ == kBwOverusing && offset_ < previous_offset_) ||
      (hypothesis_ == kBwUnderusing && offset_ > previous_offset_)) {
    E_[1][1] += 10 * process_noise_[1] * scale;
  }

  const double h[2] = {size_delta, 1.0};
  const double Eh[2] = {E_[0][0] * h[0] + E_[0][1] * h[1], E_[1][0] * h[0] + E_[1][1] * h[1]};
  const double residual = d - slope_ * h[0] - offset_;

  // The same product that Detect tests, but with the offset from before this frame. Noise is
  // learnt only below the threshold, so congestion does not pass for noise.
  const bool stable = static_cast<float>(std::min<int>(delta_count_, kStableWindow)) *
                          static_cast<float>(std::fabs(offset_)) <
                      threshold_;
  const double residual_cap = 3.0 * std::sqrt(noise_var_);
  if (std::fabs(residual) < residual_cap) {
    UpdateNoiseEstimate(residual, min_period, stable);
  } else {
    UpdateNoiseEstimate(residual_cap, min_period, stable);
  }

  const double denom = noise_var_ + h[0] * Eh[0] + h[1] * Eh[1];
  const double K[2] = {Eh[0] / denom, Eh[1] / denom};
  const double i_minus_kh[2][2] = {{1.0 - K[0] * h[0], -K[0] * h[1]},
                                   {-K[1] * h[0], 1.0 - K[1] * h[1]}};
  // The old top row is saved because both lower-row results still need it after it is overwritten.
  const double e00 = E_[0][0];
  const double e01 = E_[0][1];
  E_[0][0] = e00 * i_minus_kh[0][0] + E_[1][0] * i_minus_kh[0][1];
  E_[0][1] = e01 * i_minus_kh[0][0] + E_[1][1] * i_minus_kh[0][1];
  E_[1][0] = e00 * i_minus_kh[1][0] + E_[1][0] * i_minus_kh[1][1];
  E_[1][1] = e01 * i_minus_kh[1][0] + E_[1][1] * i_minus_kh[1][1];

  // Arrival times and sizes come from the network: a covariance that is no longer positive
  // semi-definite starts this stream's filter afresh instead of stopping the process.
  const bool psd = E_[0][0] + E_[1][1] >= 0 && E_[0][0] * E_[1][1] - E_[0][1] * E_[1][0] >= 0 &&
                   E_[0][0] >= 0;
  // A NaN in the covariance fails the comparisons and so lands here as well. Returning before
  // slope_ and offset_ are updated keeps the bad gain out of the fresh state.
  if (!psd || !std::isfinite(K[0]) || !std::isfinite(K[1]) || !std::isfinite(residual)) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, -1,
               "Over-use detector: covariance lost positive semi-definiteness; filter reset");
    ++resets_;
    ResetFilter();
    return;
  }

  slope_ = slope_ + K[0] * residual;
  // Saved just before the update, so Detect can tell whether the offset is still rising.
  previous_offset_ = offset_;
  offset_ = offset_ + K[1] * residual;

  Detect(ts_delta);
}

void OveruseDetector::UpdateNoiseEstimate(double residual, double ts_delta, bool stable) {
  if (!stable) return;
  // The noise filter learns fast for the first 300 deltas, slowly after; its weight is given
  // per frame at 30 fps and raised to the real frame period.
  double alpha = 0.01;
  if (delta_count_ > kSlowNoiseAfterDeltas) alpha = 0.002;
  if (alpha != noise_weight_alpha_ || ts_delta != noise_weight_period_) {
    noise_weight_alpha_ = alpha;
    noise_weight_period_ = ts_delta;
    // At alpha 0.01 a 33.3 ms period gives 0.99 and a 66.7 ms period 0.99 squared, about 0.98, so
    // learning keeps pace with time and not with the frame count.
    noise_weight_ = std::pow(1 - alpha, ts_delta * 30.0 / 1000.0);
  }
  const double beta = noise_weight_;
  noise_avg_ = beta * noise_avg_ + (1 - beta) * residual;
  noise_var_ = beta * noise_var_ + (1 - beta) * (noise_avg_ - residual) * (noise_avg_ - residual);
  if (noise_var_ < kNoiseVarFloor) noise_var_ = kNoiseVarFloor;
}

BandwidthUsage OveruseDetector::Detect(double ts_delta) {
  if (delta_count_ < 2) return kBwNormal;
  // Few deltas demand a larger offset: at threshold 25, ten deltas need more than 2.5 ms.
  const double t = std::min<int>(delta_count_, kStableWindow) * offset_;
  if (std::fabs(t) > threshold_) {
    if (offset_ > 0) {
      if (overuse_time_ms_ == -1) {
        // An over-use that starts now counts from half a frame period.
        overuse_time_ms_ = ts_delta / 2;
      } else {
        overuse_time_ms_ += ts_delta;
      }
      overuse_count_++;
      // At 33.3 ms per frame the time runs 16.7, 50, 83.3, 116.7, so the fourth frame reports
      // over-use. If the offset is falling, the time is kept and a later frame that is not falling
      // reports it.
      if (overuse_time_ms_ > kOveruseTimeMs && overuse_count_ > 1) {
        if (offset_ >= previous_offset_) {
          overuse_time_ms_ = 0;
          overuse_count_ = 0;
          hypothesis_ = kBwOverusing;
        }
      }
    } else {
      // Under-use needs no minimum duration and takes effect with this frame.
      overuse_time_ms_ = -1;
      overuse_count_ = 0;
      hypothesis_ = kBwUnderusing;
    }
  } else {
    overuse_time_ms_ = -1;
    overuse_count_ = 0;
    hypothesis_ = kBwNormal;
  }
  return hypothesis_;
}

}  // namespace TavroRTC
