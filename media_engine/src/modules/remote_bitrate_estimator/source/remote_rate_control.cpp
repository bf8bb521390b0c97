#include "modules/remote_bitrate_estimator/source/remote_rate_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

const int64_t kFirstEstimateAfterMs = 500;
const uint32_t kReduceIntervalMinMs = 10;
const uint32_t kReduceIntervalMaxMs = 200;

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
    : min_bps_(kDefaultMinBitrateBps), max_bps_(kDefaultMaxBitrateBps) {
  Reset();
  // A new controller counts as coming from a decrease; a reset one as coming from hold.
  came_from_ = kRcDecrease;
}

void RemoteRateControl::Reset() {
  current_bps_ = max_bps_;
  hold_max_bps_ = 0;
  avg_max_kbps_ = -1.0f;
  var_max_ = 0.4f;
  state_ = kRcHold;
  came_from_ = kRcHold;
  region_ = kRcMaxUnknown;
  last_change_ms_ = -1;
  input_ = RateControlInput();
  input_pending_ = false;
  first_estimate_ms_ = -1;
  valid_estimate_ = false;
  avg_change_period_ms_ = 1000.0f;
  last_update_ms_ = -1;
  beta_ = 0.9f;
  rtt_ms_ = 200;
}

int32_t RemoteRateControl::SetConfiguredBitRates(uint32_t min_bps, uint32_t max_bps) {
  if (min_bps > max_bps) return -1;
  max_bps_ = max_bps;
  min_bps_ = min_bps;
  current_bps_ = std::min(std::max(min_bps, current_bps_), max_bps);
  return 0;
}

bool RemoteRateControl::TimeToReduceFurther(int64_t now_ms, uint32_t incoming_bps) const {
  const int64_t interval_ms =
      std::max<uint32_t>(std::min<uint32_t>(rtt_ms_, kReduceIntervalMaxMs), kReduceIntervalMinMs);
  if (now_ms - last_change_ms_ >= interval_ms) return true;
  if (ValidEstimate()) {
    const int threshold = static_cast<int>(std::min(1.05 * incoming_bps, 2147483647.0));
    const int64_t excess =
        static_cast<int64_t>(LatestEstimate()) - static_cast<int64_t>(incoming_bps);
    return excess > threshold;
  }
  return false;
}

RateControlRegion RemoteRateControl::Update(const RateControlInput* input, int64_t now_ms) {
  TAVRO_CHECK(input) << "input";
  // The estimate becomes valid at the incoming rate once that rate has been seen for more
  // than half a second.
  if (!valid_estimate_) {
    if (first_estimate_ms_ < 0) {
      if (input->incomingBitRate > 0) first_estimate_ms_ = now_ms;
    } else if (now_ms - first_estimate_ms_ > kFirstEstimateAfterMs && input->incomingBitRate > 0) {
      current_bps_ = input->incomingBitRate;
      valid_estimate_ = true;
    }
  }
  if (input_pending_ && input_.bwState == kBwOverusing) {
    // A pending over-use is acted on before any other input replaces it: only its
    // measurements are refreshed.
    input_.noiseVar = input->noiseVar;
    input_.incomingBitRate = input->incomingBitRate;
    return region_;
  }
  input_pending_ = true;
  input_ = *input;
  return region_;
}

uint32_t RemoteRateControl::UpdateBandwidthEstimate(int64_t now_ms) {
  current_bps_ = ChangeBitRate(current_bps_, input_.incomingBitRate, input_.noiseVar, now_ms);
  return current_bps_;
}

uint32_t RemoteRateControl::ChangeBitRate(uint32_t bitrate, uint32_t incoming_bps, double noise_var,
                                          int64_t now_ms) {
  if (!input_pending_) return current_bps_;
  input_pending_ = false;
  UpdateChangePeriod(now_ms);
  ChangeState(input_, now_ms);
  const float incoming_kbps = incoming_bps / 1000.0f;
  // The spread of the link's maximum rate; its variance is kept relative to the mean.
  const float std_max_kbps = std::sqrt(var_max_ * avg_max_kbps_);
  bool recovery = false;
  switch (state_) {
    case kRcHold:
      hold_max_bps_ = std::max(hold_max_bps_, incoming_bps);
      break;
    case kRcIncrease: {
      if (avg_max_kbps_ >= 0) {
        if (incoming_kbps > avg_max_kbps_ + 3 * std_max_kbps) {
          ChangeRegion(kRcMaxUnknown);
          avg_max_kbps_ = -1.0f;
        } else if (incoming_kbps > avg_max_kbps_ + 2.5 * std_max_kbps) {
          ChangeRegion(kRcAboveMax);
        }
      }
      const uint32_t response_ms = SaturatedBps(avg_change_period_ms_ + 0.5) + rtt_ms_ + 300;
      const double alpha = RateIncreaseFactor(now_ms, last_change_ms_, response_ms, noise_var);
      bitrate = SaturatedBps(bitrate * alpha + 1000.0);
      if (hold_max_bps_ > 0 && beta_ * hold_max_bps_ > bitrate) {
        bitrate = static_cast<uint32_t>(beta_ * hold_max_bps_);
        avg_max_kbps_ = beta_ * hold_max_bps_ / 1000.0f;
        ChangeRegion(kRcNearMax);
        recovery = true;
      }
      hold_max_bps_ = 0;
      last_change_ms_ = now_ms;
      break;
    }
    case kRcDecrease:
      if (incoming_bps < min_bps_) {
        bitrate = min_bps_;
      } else {
        // A little under what arrives, so that the queue the sender built up drains.
        bitrate = SaturatedBps(beta_ * incoming_bps + 0.5);
        if (bitrate > current_bps_) {
          // A decrease never raises the target.
          if (region_ != kRcMaxUnknown) {
            bitrate = SaturatedBps(beta_ * avg_max_kbps_ * 1000.0 + 0.5);
          }
          bitrate = std::min(bitrate, current_bps_);
        }
        ChangeRegion(kRcNearMax);
        if (incoming_kbps < avg_max_kbps_ - 3 * std_max_kbps) {
          avg_max_kbps_ = -1.0f;
        }
        UpdateMaxBitRateEstimate(incoming_kbps);
      }
      // The next change waits for a fresh input.
      ChangeState(kRcHold);
      last_change_ms_ = now_ms;
      break;
  }
  if (!recovery && (incoming_bps > 100000 || bitrate > 150000) && bitrate > 1.5 * incoming_bps) {
    // A target far above what arrives is not taken, unless both rates are low.
    bitrate = current_bps_;
    last_change_ms_ = now_ms;
  }
  return bitrate;
}

double RemoteRateControl::RateIncreaseFactor(int64_t now_ms, int64_t last_ms, uint32_t reaction_ms,
                                             double noise_var) const {
  // A logistic step between 1.005 and 1.0457 per second: slow reactions and noisy delays
  // (the noise moves the step's midpoint) give the small end.
  const double kStepHeight = 0.0407;
  const double kSteepness = 0.0025;
  const double kNoiseWeight = -6700.0 / (33 * 33);
  const double kMidpointMs = 800.0;
  const double kReactionWeight = 0.85;
  double alpha =
      1.005 + kStepHeight / (1 + std::exp(kSteepness * (kReactionWeight * reaction_ms -
                                                        (kNoiseWeight * noise_var + kMidpointMs))));
  if (alpha < 1.005) {
    alpha = 1.005;
  } else if (alpha > 1.3) {
    alpha = 1.3;
  }
  if (last_ms > -1) alpha = std::pow(alpha, (now_ms - last_ms) / 1000.0);
  if (region_ == kRcNearMax) {
    // Near the link's maximum the increase is halved; with the maximum unknown it is tripled.
    alpha = alpha - (alpha - 1.0) / 2.0;
  } else if (region_ == kRcMaxUnknown) {
    alpha = alpha + (alpha - 1.0) * 2.0;
  }
  return alpha;
}

void RemoteRateControl::UpdateChangePeriod(int64_t now_ms) {
  int64_t period_ms = 0;
  if (last_update_ms_ > -1) period_ms = now_ms - last_update_ms_;
  last_update_ms_ = now_ms;
  avg_change_period_ms_ = 0.9f * avg_change_period_ms_ + 0.1f * period_ms;
}

void RemoteRateControl::UpdateMaxBitRateEstimate(float incoming_kbps) {
  const float alpha = 0.05f;
  if (avg_max_kbps_ == -1.0f) {
    avg_max_kbps_ = incoming_kbps;
  } else {
    avg_max_kbps_ = (1 - alpha) * avg_max_kbps_ + alpha * incoming_kbps;
  }
  // The variance relative to the mean, kept within [0.4, 2.5] (about 14 to 35 kbit/s of
  // spread at 500 kbit/s).
  const float scale = std::max(avg_max_kbps_, 1.0f);
  var_max_ = (1 - alpha) * var_max_ +
             alpha * (avg_max_kbps_ - incoming_kbps) * (avg_max_kbps_ - incoming_kbps) / scale;
  if (var_max_ < 0.4f) var_max_ = 0.4f;
  if (var_max_ > 2.5f) var_max_ = 2.5f;
}

void RemoteRateControl::ChangeState(const RateControlInput& input, int64_t now_ms) {
  switch (input.bwState) {
    case kBwNormal:
      if (state_ == kRcHold) {
        last_change_ms_ = now_ms;
        ChangeState(kRcIncrease);
      }
      break;
    case kBwOverusing:
      if (state_ != kRcDecrease) ChangeState(kRcDecrease);
      break;
    case kBwUnderusing:
      ChangeState(kRcHold);
      break;
    default:
      TAVRO_CHECK(false) << "unknown bandwidth state " << static_cast<int>(input.bwState);
  }
}

void RemoteRateControl::ChangeRegion(RateControlRegion region) {
  region_ = region;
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
  came_from_ = state_;
  state_ = new_state;
}

}  // namespace TavroRTC
