// Turns the worst over-use state of the incoming streams, the measured incoming bitrate and the
// mean noise into a target bitrate with a hold / increase / decrease state machine.
//
// No lock: the estimator that owns it serialises every call.
#pragma once

#include <cstdint>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"

namespace TavroRTC {

class RemoteRateControl {
 public:
  static constexpr uint32_t kDefaultMinBitrateBps = 30000;
  static constexpr uint32_t kDefaultMaxBitrateBps = 30000000;

  RemoteRateControl();

  // -1 when min > max; else stores the range and clamps the current bitrate into it.
  int32_t SetConfiguredBitRates(uint32_t min_bps, uint32_t max_bps);
  uint32_t LatestEstimate() const { return current_bps_; }
  uint32_t UpdateBandwidthEstimate(int64_t now_ms);
  void SetRtt(uint32_t rtt) { rtt_ms_ = rtt; }
  RateControlRegion Update(const RateControlInput* input, int64_t now_ms);
  // Back to the initial values (came-from state hold); the configured range stays.
  void Reset();
  bool ValidEstimate() const { return valid_estimate_; }
  bool TimeToReduceFurther(int64_t now_ms, uint32_t incoming_bps) const;

  RateControlState state() const { return state_; }
  RateControlRegion region() const { return region_; }

 private:
  uint32_t ChangeBitRate(uint32_t bitrate, uint32_t incoming_bps, double noise_var, int64_t now_ms);
  double RateIncreaseFactor(int64_t now_ms, int64_t last_ms, uint32_t reaction_ms,
                            double noise_var) const;
  void UpdateChangePeriod(int64_t now_ms);
  void UpdateMaxBitRateEstimate(float incoming_kbps);
  void ChangeState(const RateControlInput& input, int64_t now_ms);
  void ChangeState(RateControlState new_state);
  void ChangeRegion(RateControlRegion region);

  uint32_t min_bps_;
  uint32_t max_bps_;
  uint32_t current_bps_;
  uint32_t hold_max_bps_;
  float avg_max_kbps_;
  float var_max_;
  RateControlState state_;
  RateControlState came_from_;
  RateControlRegion region_;
  int64_t last_change_ms_;
  RateControlInput input_;
  bool input_pending_;
  int64_t first_estimate_ms_;
  bool valid_estimate_;
  float avg_change_period_ms_;
  int64_t last_update_ms_;
  float beta_;
  uint32_t rtt_ms_;
};

}  // namespace TavroRTC
