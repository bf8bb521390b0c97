// Fits frame delay against frame-size change with a two-state Kalman filter and adds a noise
// margin: the jitter estimate that sets how long the jitter buffer holds frames.
#pragma once

#include <cstdint>

#include "modules/video_coding/main/source/rtt_filter.h"
#include "modules/video_coding/main/source/trace_id.h"

namespace TavroRTC {

class VCMJitterEstimator {
 public:
  VCMJitterEstimator(int32_t vcmId = 0, int32_t receiverId = 0);
  VCMJitterEstimator& operator=(const VCMJitterEstimator& rhs);

  void Reset();
  void ResetNackCount() { nack_count_ = 0; }
  void UpdateEstimate(int64_t frameDelayMs, uint32_t frameSizeBytes, bool incompleteFrame = false);
  void FrameNacked();
  void UpdateRtt(uint32_t rttMs) { rtt_filter_.Update(rttMs); }
  // Milliseconds; the RTT allowance is weighted by rttMultiplier once enough frames were NACKed.
  uint32_t GetJitterEstimate(double rttMultiplier);

  // For tests and traces.
  double AverageFrameSize() const { return avg_frame_size_; }
  double MaxFrameSize() const { return max_frame_size_; }
  double Slope() const { return theta_[0]; }
  double Offset() const { return theta_[1]; }
  double NoiseVariance() const { return var_noise_; }
  uint32_t FrameSizeCount() const { return f_count_; }
  int resets() const { return resets_; }

 private:
  // Tests put the filter into the degenerate states that rounding on network values can
  // leave it in, to show that the estimator starts afresh.
  friend class VCMJitterEstimatorPeer;

  void KalmanEstimateChannel(int64_t frameDelayMs, int32_t deltaFSBytes);
  void EstimateRandomJitter(double d_dT, bool incompleteFrame);
  double NoiseThreshold() const;
  double CalculateEstimate();
  double DeviationFromExpectedDelay(int64_t frameDelayMs, int32_t deltaFSBytes) const;
  int32_t TraceId() const { return VcmTraceId(vcm_id_, receiver_id_); }
  // Starts afresh after a degenerate Kalman update; `check` names the condition that failed.
  void NumericalReset(const char* check);

  double theta_[2];
  double var_noise_;
  int32_t vcm_id_;
  int32_t receiver_id_;
  const double phi_;
  const double psi_;
  const uint32_t alpha_count_max_;
  const double theta_low_;
  const uint32_t nack_limit_;
  const int32_t num_std_dev_delay_outlier_;
  const int32_t num_std_dev_frame_size_outlier_;
  const double noise_std_devs_;
  const double noise_std_dev_offset_;

  double theta_cov_[2][2];
  double q_cov_[2][2];
  double avg_frame_size_;
  double var_frame_size_;
  double max_frame_size_;
  uint32_t f_size_sum_;
  uint32_t f_count_;
  double prev_estimate_;
  uint32_t prev_frame_size_;
  double avg_noise_;
  uint32_t alpha_count_;
  double filter_jitter_estimate_;
  uint32_t startup_count_;
  uint32_t nack_count_;
  RttFilter rtt_filter_;
  int resets_;  // estimator resets forced by a numerical failure
  // Kalman updates since the last forced reset: a run of resets is traced once, and again
  // only after the estimator ran cleanly for a while.
  uint32_t clean_updates_;
};

}  // namespace TavroRTC
