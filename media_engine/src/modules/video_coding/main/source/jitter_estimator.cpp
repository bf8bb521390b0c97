/*
 * Turns the delay and size of each frame into a jitter estimate in milliseconds. UpdateEstimate()
 * keeps running frame-size statistics, then compares the measured delay with a line: slope
 * theta_[0] times the size change, plus offset theta_[1]. The difference feeds the noise mean and
 * variance first, and the Kalman filter that corrects the line then uses that fresh variance.
 * GetJitterEstimate() combines the slope, the noise margin and, after enough NACKed frames, the
 * round-trip time. A Kalman update that goes numerically bad restarts the whole model. The class
 * takes no lock, so its callers must serialize access.
 */
#include "modules/video_coding/main/source/jitter_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {
const uint32_t kStartupDelaySamples = 30;
const uint32_t kFsAccuStartupSamples = 5;
// Clean Kalman updates after which a further forced reset is traced again.
const uint32_t kCleanUpdatesBetweenResetTraces = 100;
}  // namespace

// The tuning constants are set here once, and Reset() fills in the changing state. clean_updates_
// starts at its limit so that the very first forced reset is traced.
VCMJitterEstimator::VCMJitterEstimator(int32_t vcmId, int32_t receiverId)
    : vcm_id_(vcmId),
      receiver_id_(receiverId),
      phi_(0.97),
      psi_(0.9999),
      alpha_count_max_(400),
      theta_low_(0.000001),
      nack_limit_(3),
      num_std_dev_delay_outlier_(15),
      num_std_dev_frame_size_outlier_(3),
      noise_std_devs_(2.33),
      noise_std_dev_offset_(30.0),
      rtt_filter_(vcmId, receiverId),
      resets_(0),
      clean_updates_(kCleanUpdatesBetweenResetTraces) {
  Reset();
}

// The const tuning members cannot be assigned and are the same in every instance. The rest are
// copied by hand, so a new state member has to be added here too.
VCMJitterEstimator& VCMJitterEstimator::operator=(const VCMJitterEstimator& rhs) {
  if (this != &rhs) {
    theta_[0] = rhs.theta_[0];
    theta_[1] = rhs.theta_[1];
    var_noise_ = rhs.var_noise_;
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        theta_cov_[i][j] = rhs.theta_cov_[i][j];
        q_cov_[i][j] = rhs.q_cov_[i][j];
      }
    }
    vcm_id_ = rhs.vcm_id_;
    receiver_id_ = rhs.receiver_id_;
    avg_frame_size_ = rhs.avg_frame_size_;
    var_frame_size_ = rhs.var_frame_size_;
    max_frame_size_ = rhs.max_frame_size_;
    f_size_sum_ = rhs.f_size_sum_;
    f_count_ = rhs.f_count_;
    prev_estimate_ = rhs.prev_estimate_;
    prev_frame_size_ = rhs.prev_frame_size_;
    avg_noise_ = rhs.avg_noise_;
    alpha_count_ = rhs.alpha_count_;
    filter_jitter_estimate_ = rhs.filter_jitter_estimate_;
    startup_count_ = rhs.startup_count_;
    nack_count_ = rhs.nack_count_;
    rtt_filter_ = rhs.rtt_filter_;
    resets_ = rhs.resets_;
    clean_updates_ = rhs.clean_updates_;
  }
  return *this;
}

// Also clears the NACK count and the RTT filter, but leaves resets_ and clean_updates_ alone,
// because these have to outlive a forced reset.
void VCMJitterEstimator::Reset() {
  theta_[0] = 1 / (512e3 / 8);
  theta_[1] = 0;
  var_noise_ = 4.0;
  theta_cov_[0][0] = 1e-4;
  theta_cov_[1][1] = 1e2;
  theta_cov_[0][1] = theta_cov_[1][0] = 0;
  q_cov_[0][0] = 2.5e-10;
  q_cov_[1][1] = 1e-10;
  q_cov_[0][1] = q_cov_[1][0] = 0;
  avg_frame_size_ = 500;
  max_frame_size_ = 500;
  var_frame_size_ = 100;
  f_size_sum_ = 0;
  f_count_ = 0;
  // A negative value means no earlier estimate, which makes CalculateEstimate() fall back to 1.0.
  prev_estimate_ = -1.0;
  prev_frame_size_ = 0;
  avg_noise_ = 0.0;
  // A count of 1 gives the old noise values a weight of 0, so the first sample replaces them.
  alpha_count_ = 1;
  filter_jitter_estimate_ = 0.0;
  startup_count_ = 0;
  nack_count_ = 0;
  rtt_filter_.Reset();
}

void VCMJitterEstimator::UpdateEstimate(int64_t frameDelayMs, uint32_t frameSizeBytes,
                                        bool incompleteFrame) {
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(),
             "Jitter estimate updated with: frameSize=%d frameDelayMS=%d",
             static_cast<int>(frameSizeBytes), static_cast<int>(frameDelayMs));
  if (frameSizeBytes == 0) return;

  // The first five sizes are summed, and the sixth frame replaces the running average with their
  // mean. The count then stands at 6, so neither branch runs again until a reset.
  if (f_count_ < kFsAccuStartupSamples) {
    f_size_sum_ += frameSizeBytes;
    ++f_count_;
  } else if (f_count_ == kFsAccuStartupSamples) {
    avg_frame_size_ = static_cast<double>(f_size_sum_) / static_cast<double>(f_count_);
    ++f_count_;
  }
  // An incomplete frame may still grow, so its size counts only if it already exceeds the average.
  if (!incompleteFrame || frameSizeBytes > avg_frame_size_) {
    const double avgFrameSize = phi_ * avg_frame_size_ + (1 - phi_) * frameSizeBytes;
    // With the starting average of 500 and variance of 100, frames of 520 bytes or more leave the
    // average alone, though they still widen the variance.
    if (frameSizeBytes < avg_frame_size_ + 2 * std::sqrt(var_frame_size_)) {
      // Only the average of the smaller, delta-like frames.
      avg_frame_size_ = avgFrameSize;
    }
    var_frame_size_ = std::max(phi_ * var_frame_size_ + (1 - phi_) * (frameSizeBytes - avgFrameSize) *
                                                             (frameSizeBytes - avgFrameSize),
                               1.0);
  }
  // The maximum jumps up at once but decays slowly: 10000 becomes 9999 after one small frame.
  max_frame_size_ = std::max(psi_ * max_frame_size_, static_cast<double>(frameSizeBytes));

  // Zero means no previous frame, which is unambiguous because empty frames returned above. The
  // first frame has no size change to learn from.
  if (prev_frame_size_ == 0) {
    prev_frame_size_ = frameSizeBytes;
    return;
  }
  // The unsigned difference wraps and the cast makes it signed again: 1000 after 1500 gives -500.
  const int32_t deltaFS = static_cast<int32_t>(frameSizeBytes - prev_frame_size_);
  prev_frame_size_ = frameSizeBytes;

  const double deviation = DeviationFromExpectedDelay(frameDelayMs, deltaFS);
  const double limit = num_std_dev_delay_outlier_ * std::sqrt(var_noise_);
  // A NaN or huge deviation must not reach an integer conversion.
  const bool finite = std::isfinite(deviation) && std::fabs(deviation) < 9e18;
  // At the starting variance of 4 the limit is 15 * 2 = 30 ms. A frame far above the average size
  // is accepted even beyond the limit, since a large size change tells the most about the slope.
  if ((finite && std::abs(static_cast<int64_t>(deviation)) < limit) ||
      frameSizeBytes > avg_frame_size_ + num_std_dev_frame_size_outlier_ * std::sqrt(var_frame_size_)) {
    EstimateRandomJitter(deviation, incompleteFrame);
    // An incomplete frame that seems early is left out, as its delay is not final. So is a sharp
    // drop in size: with a maximum of 10000, a change of -2500 or less does not reach the Kalman
    // filter.
    if ((!incompleteFrame || deviation >= 0.0) &&
        static_cast<double>(deltaFS) > -0.25 * max_frame_size_) {
      KalmanEstimateChannel(frameDelayMs, deltaFS);
    }
  } else {
    // An outlier enters the noise only as the limit itself, +30 or -30 ms at variance 4, and does
    // not touch the slope or offset.
    const int nStdDev = deviation >= 0 ? num_std_dev_delay_outlier_ : -num_std_dev_delay_outlier_;
    EstimateRandomJitter(nStdDev * std::sqrt(var_noise_), incompleteFrame);
  }
  // The stored estimate stays 0 for the first 30 size changes; until then GetJitterEstimate()
  // relies on its own fresh calculation.
  if (startup_count_ >= kStartupDelaySamples) {
    filter_jitter_estimate_ = CalculateEstimate();
  } else {
    ++startup_count_;
  }
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "Framesize statistics: max=%f average=%f",
             max_frame_size_, avg_frame_size_);
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "The estimated slope is: theta=(%f, %f)",
             theta_[0], theta_[1]);
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "Random jitter: mean=%f variance=%f",
             avg_noise_, var_noise_);
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "Current jitter estimate: %f",
             filter_jitter_estimate_);
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(), "Current max RTT: %u", rtt_filter_.RttMs());
}

void VCMJitterEstimator::FrameNacked() {
  if (nack_count_ < nack_limit_) ++nack_count_;
}

void VCMJitterEstimator::KalmanEstimateChannel(int64_t frameDelayMs, int32_t deltaFSBytes) {
  // Prediction step: the process noise widens the uncertainty, so that the filter keeps adapting
  // to a changing channel.
  theta_cov_[0][0] += q_cov_[0][0];
  theta_cov_[0][1] += q_cov_[0][1];
  theta_cov_[1][0] += q_cov_[1][0];
  theta_cov_[1][1] += q_cov_[1][1];

  // The covariance times the measurement vector (deltaFSBytes, 1).
  double Mh[2];
  Mh[0] = theta_cov_[0][0] * deltaFSBytes + theta_cov_[0][1];
  Mh[1] = theta_cov_[1][0] * deltaFSBytes + theta_cov_[1][1];
  if (max_frame_size_ < 1.0) return;
  // Small size changes say little about the slope, so they count as noisier: at variance 4, sigma
  // is 602 for no change and about 223 for a change as large as max_frame_size_.
  double sigma = (300.0 * std::exp(-std::fabs(static_cast<double>(deltaFSBytes)) / max_frame_size_) + 1) *
                 std::sqrt(var_noise_);
  if (sigma < 1.0) sigma = 1.0;
  const double hMh_sigma = deltaFSBytes * Mh[0] + Mh[1] + sigma;
  // Arrival times and sizes come from the network: a degenerate update starts the estimator
  // afresh instead of stopping the process.
  if (!std::isfinite(hMh_sigma) || (hMh_sigma < 1e-9 && hMh_sigma > -1e-9)) {
    NumericalReset("false");
    return;
  }
  double kalmanGain[2];
  kalmanGain[0] = Mh[0] / hMh_sigma;
  kalmanGain[1] = Mh[1] / hMh_sigma;

  const double measureRes = frameDelayMs - (deltaFSBytes * theta_[0] + theta_[1]);
  theta_[0] += kalmanGain[0] * measureRes;
  theta_[1] += kalmanGain[1] * measureRes;
  // The floor keeps the slope positive, so a larger frame is not modelled as arriving sooner.
  if (theta_[0] < theta_low_) theta_[0] = theta_low_;

  // The first row is overwritten before the second row is computed from its old values, hence the
  // two copies. The second row is still old when the first one reads it.
  const double t00 = theta_cov_[0][0];
  const double t01 = theta_cov_[0][1];
  theta_cov_[0][0] = (1 - kalmanGain[0] * deltaFSBytes) * t00 - kalmanGain[0] * theta_cov_[1][0];
  theta_cov_[0][1] = (1 - kalmanGain[0] * deltaFSBytes) * t01 - kalmanGain[0] * theta_cov_[1][1];
  theta_cov_[1][0] = theta_cov_[1][0] * (1 - kalmanGain[1]) - kalmanGain[1] * deltaFSBytes * t00;
  theta_cov_[1][1] = theta_cov_[1][1] * (1 - kalmanGain[1]) - kalmanGain[1] * deltaFSBytes * t01;

  // A covariance must be positive semidefinite. NaN fails these comparisons as well, so it also
  // leads to the reset.
  const bool psd = theta_cov_[0][0] + theta_cov_[1][1] >= 0 &&
                   theta_cov_[0][0] * theta_cov_[1][1] - theta_cov_[0][1] * theta_cov_[1][0] >= 0 &&
                   theta_cov_[0][0] >= 0;
  if (!psd || !std::isfinite(theta_[0]) || !std::isfinite(theta_[1])) {
    NumericalReset(
        "_thetaCov[0][0] + _thetaCov[1][1] >= 0 && _thetaCov[0][0] * _thetaCov[1][1] - "
        "_thetaCov[0][1] * _thetaCov[1][0] >= 0 && _thetaCov[0][0] >= 0");
    return;
  }
  if (clean_updates_ < kCleanUpdatesBetweenResetTraces) ++clean_updates_;
}

// Replaces the whole model, so callers must return right after it. A reset following only 40 clean
// updates is counted but not traced, which keeps a run of failures from flooding the trace.
void VCMJitterEstimator::NumericalReset(const char* check) {
  ++resets_;
  if (clean_updates_ >= kCleanUpdatesBetweenResetTraces) {
    Trace::Add(kTraceWarning, kTraceVideoCoding, TraceId(),
               "Jitter estimate reset after a degenerate update (%d so far): %s", resets_, check);
  }
  clean_updates_ = 0;
  Reset();
}

// With a slope of 0.01 and an offset of 2, a growth of 1000 bytes is expected to take 12 ms; a
// measured 15 ms gives a deviation of 3.
double VCMJitterEstimator::DeviationFromExpectedDelay(int64_t frameDelayMs,
                                                      int32_t deltaFSBytes) const {
  return frameDelayMs - (theta_[0] * deltaFSBytes + theta_[1]);
}

void VCMJitterEstimator::EstimateRandomJitter(double d_dT, bool incompleteFrame) {
  TAVRO_CHECK(alpha_count_ > 0) << "_alphaCount > 0";
  // The weight of the past grows with the samples: 0 for the first, 0.5 for the second, and at
  // most 399/400, so the filter learns fast at first and stays adaptive later.
  double alpha = static_cast<double>(alpha_count_ - 1) / static_cast<double>(alpha_count_);
  ++alpha_count_;
  if (alpha_count_ > alpha_count_max_) alpha_count_ = alpha_count_max_;
  const double avgNoise = alpha * avg_noise_ + (1 - alpha) * d_dT;
  const double varNoise = alpha * var_noise_ + (1 - alpha) * (d_dT - avg_noise_) * (d_dT - avg_noise_);
  // An incomplete frame may raise the noise variance but not lower it.
  if (!incompleteFrame || varNoise > var_noise_) {
    avg_noise_ = avgNoise;
    var_noise_ = varNoise;
  }
  if (var_noise_ < 1.0 || !std::isfinite(var_noise_)) var_noise_ = 1.0;
  if (!std::isfinite(avg_noise_)) avg_noise_ = 0.0;
}

// A variance of 400 gives 2.33 * 20 - 30 = 16.6 ms, while the starting variance of 4 falls to the
// floor of 1.
double VCMJitterEstimator::NoiseThreshold() const {
  double noiseThreshold = noise_std_devs_ * std::sqrt(var_noise_) - noise_std_dev_offset_;
  if (noiseThreshold < 1.0) noiseThreshold = 1.0;
  return noiseThreshold;
}

double VCMJitterEstimator::CalculateEstimate() {
  // The delay of the largest frame over an average one, plus the noise margin: slope 0.01, sizes
  // 10000 and 2000 and a margin of 16.6 give 96.6 ms.
  double ret = theta_[0] * (max_frame_size_ - avg_frame_size_) + NoiseThreshold();
  if (ret < 1.0) {
    ret = prev_estimate_ <= 0.01 ? 1.0 : prev_estimate_;
  }
  if (ret > 10000.0) ret = 10000.0;
  prev_estimate_ = ret;
  return ret;
}

// Uses the larger of a fresh and the stored estimate. From 96.6, the added 10 ms gives 106.6; with
// three NACKed frames, an RTT of 50 and a multiplier of 1 it becomes 156.6, returned as 157.
uint32_t VCMJitterEstimator::GetJitterEstimate(double rttMultiplier) {
  double jitterMS = CalculateEstimate() + 10.0;
  if (filter_jitter_estimate_ > jitterMS) jitterMS = filter_jitter_estimate_;
  if (nack_count_ >= nack_limit_) jitterMS += rtt_filter_.RttMs() * rttMultiplier;
  return static_cast<uint32_t>(jitterMS + 0.5);
}

}  // namespace TavroRTC
