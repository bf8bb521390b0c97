// Smooths round-trip-time samples and follows jumps and drifts, so that a retransmission
// allowance can be added to the jitter estimate.
#pragma once

#include <cstdint>

namespace TavroRTC {

class RttFilter {
 public:
  RttFilter(int32_t vcmId = 0, int32_t receiverId = 0);
  RttFilter& operator=(const RttFilter& rhs);

  void Reset();
  void Update(uint32_t rttMs);
  // The filtered maximum, rounded.
  uint32_t RttMs() const;

  double AverageRtt() const { return avg_rtt_; }

 private:
  static const uint32_t kMaxDriftJumpCount = 5;

  bool JumpDetection(uint32_t rttMs);
  bool DriftDetection(uint32_t rttMs);
  void ShortRttFilter(const uint32_t* buf, uint32_t length);

  int32_t vcm_id_;
  int32_t receiver_id_;
  bool got_non_zero_update_;
  double avg_rtt_;
  double var_rtt_;
  uint32_t max_rtt_;
  uint32_t filt_fact_count_;
  const uint32_t filt_fact_max_;
  const double jump_std_devs_;
  const double drift_std_devs_;
  int32_t jump_count_;
  int32_t drift_count_;
  const int32_t detect_threshold_;
  uint32_t jump_buf_[kMaxDriftJumpCount];
  uint32_t drift_buf_[kMaxDriftJumpCount];
};

}  // namespace TavroRTC
