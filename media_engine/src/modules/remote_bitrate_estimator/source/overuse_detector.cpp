#include "modules/remote_bitrate_estimator/source/overuse_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const int kOverUsingTimeThresholdMs = 100;
const uint16_t kMaxNumDeltas = 1000;
const int kDeltaCounterForStability = 60;
const int kFastAlphaDeltaCount = 300;
const double kMinNoiseVariance = 1e-7;

}  // namespace

OveruseDetector::OveruseDetector(const OverUseDetectorOptions& options)
    : options_(options),
      num_of_deltas_(0),
      threshold_(options.initial_threshold),
      time_of_last_received_packet_(-1),
      resets_(0) {
  ResetFilter();
}

void OveruseDetector::ResetFilter() {
  current_frame_ = FrameSample();
  prev_frame_ = FrameSample();
  num_of_deltas_ = 0;
  slope_ = options_.initial_slope;
  offset_ = options_.initial_offset;
  std::memcpy(E_, options_.initial_e, sizeof(E_));
  std::memcpy(process_noise_, options_.initial_process_noise, sizeof(process_noise_));
  avg_noise_ = options_.initial_avg_noise;
  var_noise_ = options_.initial_var_noise;
  threshold_ = options_.initial_threshold;
  ts_delta_hist_size_ = 0;
  ts_delta_hist_next_ = 0;
  ts_delta_min_ = 0;
  ts_delta_min_count_ = 0;
  noise_beta_alpha_ = -1;
  noise_beta_period_ = -1;
  noise_beta_ = 0;
  prev_offset_ = 0.0;
  time_over_using_ = -1;
  over_use_counter_ = 0;
  hypothesis_ = kBwNormal;
}

void OveruseDetector::UpdateNewFrame(uint16_t packet_size, int64_t timestamp_ms,
                                     uint32_t rtp_timestamp, int64_t arrival_time_ms) {
  time_of_last_received_packet_ = arrival_time_ms;
  if (current_frame_.timestamp == -1) {
    current_frame_.timestamp = rtp_timestamp;
    current_frame_.timestamp_ms = timestamp_ms;
  } else {
    const uint32_t current = static_cast<uint32_t>(current_frame_.timestamp);
    // A packet 2^31 or more behind the current frame belongs to an older frame: its size
    // would only distort the sums.
    if (static_cast<uint32_t>(rtp_timestamp - current) >= 0x80000000u) return;
    if (rtp_timestamp != current) {
      if (prev_frame_.complete_time_ms >= 0) {
        int64_t t_delta = 0;
        double ts_delta = 0;
        TimeDeltas(current_frame_, prev_frame_, &t_delta, &ts_delta);
        UpdateKalman(t_delta, ts_delta, current_frame_.size, prev_frame_.size);
      }
      prev_frame_ = current_frame_;
      current_frame_.timestamp = rtp_timestamp;
      current_frame_.timestamp_ms = timestamp_ms;
      current_frame_.size = 0;
    }
  }
  current_frame_.size += packet_size;
  current_frame_.complete_time_ms = arrival_time_ms;
}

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

void OveruseDetector::TimeDeltas(const FrameSample& current_frame, const FrameSample& prev_frame,
                                 int64_t* t_delta, double* ts_delta) {
  if (num_of_deltas_ < kMaxNumDeltas) ++num_of_deltas_;
  // Frames differ in timestamp and arrive in order (a frame older than the current one is
  // refused), so the difference is in 1..2^31-1.
  const uint32_t diff = static_cast<uint32_t>(current_frame.timestamp - prev_frame.timestamp);
  *ts_delta = diff / 90.0;
  *t_delta = current_frame.complete_time_ms - prev_frame.complete_time_ms;
  TAVRO_CHECK(*ts_delta > 0) << "*ts_delta > 0";
}

double OveruseDetector::UpdateMinFramePeriod(double ts_delta) {
  bool rescan = false;
  if (ts_delta_hist_size_ == kMinFramePeriodHistoryLength) {
    // The oldest falls out.
    if (ts_delta_hist_[ts_delta_hist_next_] == ts_delta_min_ && --ts_delta_min_count_ == 0) {
      rescan = true;
    }
  } else {
    ++ts_delta_hist_size_;
  }
  ts_delta_hist_[ts_delta_hist_next_] = ts_delta;
  ts_delta_hist_next_ = (ts_delta_hist_next_ + 1) % kMinFramePeriodHistoryLength;
  if (rescan || ts_delta_hist_size_ == 1) {
    ts_delta_min_ = ts_delta_hist_[0];
    ts_delta_min_count_ = 0;
    for (int i = 0; i < ts_delta_hist_size_; ++i) {
      if (ts_delta_hist_[i] < ts_delta_min_) {
        ts_delta_min_ = ts_delta_hist_[i];
        ts_delta_min_count_ = 1;
      } else if (ts_delta_hist_[i] == ts_delta_min_) {
        ++ts_delta_min_count_;
      }
    }
  } else if (ts_delta < ts_delta_min_) {
    ts_delta_min_ = ts_delta;
    ts_delta_min_count_ = 1;
  } else if (ts_delta == ts_delta_min_) {
    ++ts_delta_min_count_;
  }
  return ts_delta_min_;
}

void OveruseDetector::UpdateKalman(int64_t t_delta, double ts_delta, uint32_t frame_size,
                                   uint32_t prev_frame_size) {
  const double min_frame_period = UpdateMinFramePeriod(ts_delta);
  const double drift = static_cast<double>(t_delta) - ts_delta;
  const double t_ts_delta = drift;
  const double fs_delta = static_cast<double>(frame_size) - static_cast<double>(prev_frame_size);

  const double scale_factor = min_frame_period / (1000.0 / 30.0);
  E_[0][0] += process_noise_[0] * scale_factor;
  E_[1][1] += process_noise_[1] * scale_factor;
  if ((hypothesis_ == kBwOverusing && offset_ < prev_offset_) ||
      (hypothesis_ == kBwUnderusing && offset_ > prev_offset_)) {
    E_[1][1] += 10 * process_noise_[1] * scale_factor;
  }

  const double h[2] = {fs_delta, 1.0};
  const double Eh[2] = {E_[0][0] * h[0] + E_[0][1] * h[1], E_[1][0] * h[0] + E_[1][1] * h[1]};
  const double residual = t_ts_delta - slope_ * h[0] - offset_;

  const bool stable_state =
      static_cast<float>(std::min<int>(num_of_deltas_, kDeltaCounterForStability)) *
          static_cast<float>(std::fabs(offset_)) <
      threshold_;
  const double max_residual = 3.0 * std::sqrt(var_noise_);
  if (std::fabs(residual) < max_residual) {
    UpdateNoiseEstimate(residual, min_frame_period, stable_state);
  } else {
    UpdateNoiseEstimate(max_residual, min_frame_period, stable_state);
  }

  const double denom = var_noise_ + h[0] * Eh[0] + h[1] * Eh[1];
  const double K[2] = {Eh[0] / denom, Eh[1] / denom};
  const double IKh[2][2] = {{1.0 - K[0] * h[0], -K[0] * h[1]}, {-K[1] * h[0], 1.0 - K[1] * h[1]}};
  const double e00 = E_[0][0];
  const double e01 = E_[0][1];
  E_[0][0] = e00 * IKh[0][0] + E_[1][0] * IKh[0][1];
  E_[0][1] = e01 * IKh[0][0] + E_[1][1] * IKh[0][1];
  E_[1][0] = e00 * IKh[1][0] + E_[1][0] * IKh[1][1];
  E_[1][1] = e01 * IKh[1][0] + E_[1][1] * IKh[1][1];

  // Arrival times and sizes come from the network: a covariance that is no longer positive
  // semi-definite starts this stream's filter afresh instead of stopping the process.
  const bool psd = E_[0][0] + E_[1][1] >= 0 && E_[0][0] * E_[1][1] - E_[0][1] * E_[1][0] >= 0 &&
                   E_[0][0] >= 0;
  if (!psd || !std::isfinite(K[0]) || !std::isfinite(K[1]) || !std::isfinite(residual)) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, -1,
               "Over-use detector: covariance lost positive semi-definiteness; filter reset");
    ++resets_;
    ResetFilter();
    return;
  }

  slope_ = slope_ + K[0] * residual;
  prev_offset_ = offset_;
  offset_ = offset_ + K[1] * residual;

  Detect(ts_delta);
}

void OveruseDetector::UpdateNoiseEstimate(double residual, double ts_delta, bool stable_state) {
  if (!stable_state) return;
  // The noise filter learns fast for the first 300 deltas, slowly after; its weight is given
  // per frame at 30 fps and raised to the real frame period.
  double alpha = 0.01;
  if (num_of_deltas_ > kFastAlphaDeltaCount) alpha = 0.002;
  if (alpha != noise_beta_alpha_ || ts_delta != noise_beta_period_) {
    noise_beta_alpha_ = alpha;
    noise_beta_period_ = ts_delta;
    noise_beta_ = std::pow(1 - alpha, ts_delta * 30.0 / 1000.0);
  }
  const double beta = noise_beta_;
  avg_noise_ = beta * avg_noise_ + (1 - beta) * residual;
  var_noise_ = beta * var_noise_ + (1 - beta) * (avg_noise_ - residual) * (avg_noise_ - residual);
  if (var_noise_ < kMinNoiseVariance) var_noise_ = kMinNoiseVariance;
}

BandwidthUsage OveruseDetector::Detect(double ts_delta) {
  if (num_of_deltas_ < 2) return kBwNormal;
  const double T = std::min<int>(num_of_deltas_, kDeltaCounterForStability) * offset_;
  if (std::fabs(T) > threshold_) {
    if (offset_ > 0) {
      if (time_over_using_ == -1) {
        // An over-use that starts now counts from half a frame period.
        time_over_using_ = ts_delta / 2;
      } else {
        time_over_using_ += ts_delta;
      }
      over_use_counter_++;
      if (time_over_using_ > kOverUsingTimeThresholdMs && over_use_counter_ > 1) {
        if (offset_ >= prev_offset_) {
          time_over_using_ = 0;
          over_use_counter_ = 0;
          hypothesis_ = kBwOverusing;
        }
      }
    } else {
      time_over_using_ = -1;
      over_use_counter_ = 0;
      hypothesis_ = kBwUnderusing;
    }
  } else {
    time_over_using_ = -1;
    over_use_counter_ = 0;
    hypothesis_ = kBwNormal;
  }
  return hypothesis_;
}

}  // namespace TavroRTC
