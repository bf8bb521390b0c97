#include "modules/remote_bitrate_estimator/source/remote_rate_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

const int64_t kInitializationTimeMs = 500;
const uint32_t kMinRttForTimeToReduceMs = 10;
const uint32_t kMaxRttForTimeToReduceMs = 200;

// Rates are products of network-driven factors (an increase factor raised to a long silence,
// for one): a value past the 32-bit range saturates instead of being undefined.
uint32_t SaturatedBps(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

RemoteRateControl::RemoteRateControl()
    : min_configured_bit_rate_(kDefaultMinBitrateBps),
      max_configured_bit_rate_(kDefaultMaxBitrateBps) {
  Reset();
  // A new controller counts as coming from a decrease; a reset one as coming from hold.
  came_from_state_ = kRcDecrease;
}

void RemoteRateControl::Reset() {
  current_bit_rate_ = max_configured_bit_rate_;
  max_hold_rate_ = 0;
  avg_max_bit_rate_ = -1.0f;
  var_max_bit_rate_ = 0.4f;
  rate_control_state_ = kRcHold;
  came_from_state_ = kRcHold;
  rate_control_region_ = kRcMaxUnknown;
  last_bit_rate_change_ = -1;
  current_input_ = RateControlInput();
  updated_ = false;
  time_first_incoming_estimate_ = -1;
  initialized_bit_rate_ = false;
  avg_change_period_ = 1000.0f;
  last_change_ms_ = -1;
  beta_ = 0.9f;
  rtt_ = 200;
}

int32_t RemoteRateControl::SetConfiguredBitRates(uint32_t min_bit_rate_bps,
                                                 uint32_t max_bit_rate_bps) {
  if (min_bit_rate_bps > max_bit_rate_bps) return -1;
  max_configured_bit_rate_ = max_bit_rate_bps;
  min_configured_bit_rate_ = min_bit_rate_bps;
  current_bit_rate_ = std::min(std::max(min_bit_rate_bps, current_bit_rate_), max_bit_rate_bps);
  return 0;
}

bool RemoteRateControl::TimeToReduceFurther(int64_t time_now, uint32_t incoming_bitrate) const {
  const int64_t bitrate_reduction_interval =
      std::max<uint32_t>(std::min<uint32_t>(rtt_, kMaxRttForTimeToReduceMs),
                         kMinRttForTimeToReduceMs);
  if (time_now - last_bit_rate_change_ >= bitrate_reduction_interval) return true;
  if (ValidEstimate()) {
    const int threshold = static_cast<int>(std::min(1.05 * incoming_bitrate, 2147483647.0));
    const int64_t bitrate_difference =
        static_cast<int64_t>(LatestEstimate()) - static_cast<int64_t>(incoming_bitrate);
    return bitrate_difference > threshold;
  }
  return false;
}

RateControlRegion RemoteRateControl::Update(const RateControlInput* input, int64_t now_ms) {
  TAVRO_CHECK(input) << "input";
  // The estimate becomes valid at the incoming rate once that rate has been seen for more
  // than half a second.
  if (!initialized_bit_rate_) {
    if (time_first_incoming_estimate_ < 0) {
      if (input->incomingBitRate > 0) time_first_incoming_estimate_ = now_ms;
    } else if (now_ms - time_first_incoming_estimate_ > kInitializationTimeMs &&
               input->incomingBitRate > 0) {
      current_bit_rate_ = input->incomingBitRate;
      initialized_bit_rate_ = true;
    }
  }
  if (updated_ && current_input_.bwState == kBwOverusing) {
    // A pending over-use is acted on before any other input replaces it: only its
    // measurements are refreshed.
    current_input_.noiseVar = input->noiseVar;
    current_input_.incomingBitRate = input->incomingBitRate;
    return rate_control_region_;
  }
  updated_ = true;
  current_input_ = *input;
  return rate_control_region_;
}

uint32_t RemoteRateControl::UpdateBandwidthEstimate(int64_t now_ms) {
  current_bit_rate_ = ChangeBitRate(current_bit_rate_, current_input_.incomingBitRate,
                                    current_input_.noiseVar, now_ms);
  return current_bit_rate_;
}

uint32_t RemoteRateControl::ChangeBitRate(uint32_t current_bit_rate, uint32_t incoming_bit_rate,
                                          double noise_var, int64_t now_ms) {
  if (!updated_) return current_bit_rate_;
  updated_ = false;
  UpdateChangePeriod(now_ms);
  ChangeState(current_input_, now_ms);
  const float incoming_bit_rate_kbps = incoming_bit_rate / 1000.0f;
  // The spread of the link's maximum rate; its variance is kept relative to the mean.
  const float std_max_bit_rate = std::sqrt(var_max_bit_rate_ * avg_max_bit_rate_);
  bool recovery = false;
  switch (rate_control_state_) {
    case kRcHold:
      max_hold_rate_ = std::max(max_hold_rate_, incoming_bit_rate);
      break;
    case kRcIncrease: {
      if (avg_max_bit_rate_ >= 0) {
        if (incoming_bit_rate_kbps > avg_max_bit_rate_ + 3 * std_max_bit_rate) {
          ChangeRegion(kRcMaxUnknown);
          avg_max_bit_rate_ = -1.0f;
        } else if (incoming_bit_rate_kbps > avg_max_bit_rate_ + 2.5 * std_max_bit_rate) {
          ChangeRegion(kRcAboveMax);
        }
      }
      const uint32_t response_time = SaturatedBps(avg_change_period_ + 0.5) + rtt_ + 300;
      const double alpha =
          RateIncreaseFactor(now_ms, last_bit_rate_change_, response_time, noise_var);
      current_bit_rate = SaturatedBps(current_bit_rate * alpha + 1000.0);
      if (max_hold_rate_ > 0 && beta_ * max_hold_rate_ > current_bit_rate) {
        current_bit_rate = static_cast<uint32_t>(beta_ * max_hold_rate_);
        avg_max_bit_rate_ = beta_ * max_hold_rate_ / 1000.0f;
        ChangeRegion(kRcNearMax);
        recovery = true;
      }
      max_hold_rate_ = 0;
      last_bit_rate_change_ = now_ms;
      break;
    }
    case kRcDecrease:
      if (incoming_bit_rate < min_configured_bit_rate_) {
        current_bit_rate = min_configured_bit_rate_;
      } else {
        // A little under what arrives, so that the queue the sender built up drains.
        current_bit_rate = SaturatedBps(beta_ * incoming_bit_rate + 0.5);
        if (current_bit_rate > current_bit_rate_) {
          // A decrease never raises the target.
          if (rate_control_region_ != kRcMaxUnknown) {
            current_bit_rate = SaturatedBps(beta_ * avg_max_bit_rate_ * 1000.0 + 0.5);
          }
          current_bit_rate = std::min(current_bit_rate, current_bit_rate_);
        }
        ChangeRegion(kRcNearMax);
        if (incoming_bit_rate_kbps < avg_max_bit_rate_ - 3 * std_max_bit_rate) {
          avg_max_bit_rate_ = -1.0f;
        }
        UpdateMaxBitRateEstimate(incoming_bit_rate_kbps);
      }
      // The next change waits for a fresh input.
      ChangeState(kRcHold);
      last_bit_rate_change_ = now_ms;
      break;
  }
  if (!recovery && (incoming_bit_rate > 100000 || current_bit_rate > 150000) &&
      current_bit_rate > 1.5 * incoming_bit_rate) {
    // A target far above what arrives is not taken, unless both rates are low.
    current_bit_rate = current_bit_rate_;
    last_bit_rate_change_ = now_ms;
  }
  return current_bit_rate;
}

double RemoteRateControl::RateIncreaseFactor(int64_t now_ms, int64_t last_ms,
                                             uint32_t reaction_time_ms, double noise_var) const {
  // A logistic step between 1.005 and 1.0457 per second: slow reactions and noisy delays
  // (the noise moves the step's midpoint) give the small end.
  const double kStepHeight = 0.0407;
  const double kSteepness = 0.0025;
  const double kNoiseWeight = -6700.0 / (33 * 33);
  const double kMidpointMs = 800.0;
  const double kReactionWeight = 0.85;
  double alpha =
      1.005 + kStepHeight / (1 + std::exp(kSteepness * (kReactionWeight * reaction_time_ms -
                                                        (kNoiseWeight * noise_var + kMidpointMs))));
  if (alpha < 1.005) {
    alpha = 1.005;
  } else if (alpha > 1.3) {
    alpha = 1.3;
  }
  if (last_ms > -1) alpha = std::pow(alpha, (now_ms - last_ms) / 1000.0);
  if (rate_control_region_ == kRcNearMax) {
    // Near the link's maximum the increase is halved; with the maximum unknown it is tripled.
    alpha = alpha - (alpha - 1.0) / 2.0;
  } else if (rate_control_region_ == kRcMaxUnknown) {
    alpha = alpha + (alpha - 1.0) * 2.0;
  }
  return alpha;
}

void RemoteRateControl::UpdateChangePeriod(int64_t now_ms) {
  int64_t change_period = 0;
  if (last_change_ms_ > -1) change_period = now_ms - last_change_ms_;
  last_change_ms_ = now_ms;
  avg_change_period_ = 0.9f * avg_change_period_ + 0.1f * change_period;
}

void RemoteRateControl::UpdateMaxBitRateEstimate(float incoming_bit_rate_kbps) {
  const float alpha = 0.05f;
  if (avg_max_bit_rate_ == -1.0f) {
    avg_max_bit_rate_ = incoming_bit_rate_kbps;
  } else {
    avg_max_bit_rate_ = (1 - alpha) * avg_max_bit_rate_ + alpha * incoming_bit_rate_kbps;
  }
  // The variance relative to the mean, kept within [0.4, 2.5] (about 14 to 35 kbit/s of
  // spread at 500 kbit/s).
  const float norm = std::max(avg_max_bit_rate_, 1.0f);
  var_max_bit_rate_ = (1 - alpha) * var_max_bit_rate_ +
                      alpha * (avg_max_bit_rate_ - incoming_bit_rate_kbps) *
                          (avg_max_bit_rate_ - incoming_bit_rate_kbps) / norm;
  if (var_max_bit_rate_ < 0.4f) var_max_bit_rate_ = 0.4f;
  if (var_max_bit_rate_ > 2.5f) var_max_bit_rate_ = 2.5f;
}

void RemoteRateControl::ChangeState(const RateControlInput& input, int64_t now_ms) {
  switch (input.bwState) {
    case kBwNormal:
      if (rate_control_state_ == kRcHold) {
        last_bit_rate_change_ = now_ms;
        ChangeState(kRcIncrease);
      }
      break;
    case kBwOverusing:
      if (rate_control_state_ != kRcDecrease) ChangeState(kRcDecrease);
      break;
    case kBwUnderusing:
      ChangeState(kRcHold);
      break;
    default:
      TAVRO_CHECK(false) << "unknown bandwidth state " << static_cast<int>(input.bwState);
  }
}

void RemoteRateControl::ChangeRegion(RateControlRegion region) {
  rate_control_region_ = region;
  switch (region) {
    case kRcAboveMax:
    case kRcMaxUnknown:
      beta_ = 0.9f;
      break;
    case kRcNearMax:
      beta_ = 0.95f;
      break;
    default:
      TAVRO_CHECK(false) << "unknown rate control region " << static_cast<int>(region);
  }
}

void RemoteRateControl::ChangeState(RateControlState new_state) {
  came_from_state_ = rate_control_state_;
  rate_control_state_ = new_state;
}

}  // namespace TavroRTC
