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
  int32_t SetConfiguredBitRates(uint32_t min_bit_rate_bps, uint32_t max_bit_rate_bps);
  uint32_t LatestEstimate() const { return current_bit_rate_; }
  uint32_t UpdateBandwidthEstimate(int64_t now_ms);
  void SetRtt(uint32_t rtt) { rtt_ = rtt; }
  RateControlRegion Update(const RateControlInput* input, int64_t now_ms);
  // Back to the initial values (came-from state hold); the configured range stays.
  void Reset();
  bool ValidEstimate() const { return initialized_bit_rate_; }
  bool TimeToReduceFurther(int64_t time_now, uint32_t incoming_bitrate) const;

  RateControlState state() const { return rate_control_state_; }
  RateControlRegion region() const { return rate_control_region_; }

 private:
  uint32_t ChangeBitRate(uint32_t current_bit_rate, uint32_t incoming_bit_rate,
                         double delay_factor, int64_t now_ms);
  double RateIncreaseFactor(int64_t now_ms, int64_t last_ms, uint32_t reaction_time_ms,
                            double noise_var) const;
  void UpdateChangePeriod(int64_t now_ms);
  void UpdateMaxBitRateEstimate(float incoming_bit_rate_kbps);
  void ChangeState(const RateControlInput& input, int64_t now_ms);
  void ChangeState(RateControlState new_state);
  void ChangeRegion(RateControlRegion region);

  uint32_t min_configured_bit_rate_;
  uint32_t max_configured_bit_rate_;
  uint32_t current_bit_rate_;
  uint32_t max_hold_rate_;
  float avg_max_bit_rate_;
  float var_max_bit_rate_;
  RateControlState rate_control_state_;
  RateControlState came_from_state_;
  RateControlRegion rate_control_region_;
  int64_t last_bit_rate_change_;
  RateControlInput current_input_;
  bool updated_;
  int64_t time_first_incoming_estimate_;
  bool initialized_bit_rate_;
  float avg_change_period_;
  int64_t last_change_ms_;
  float beta_;
  uint32_t rtt_;
};

}  // namespace TavroRTC
