/*
 * Smooths a series of samples, starting from the first one unchanged and optionally capping the
 * result.
 */
#include "modules/video_coding/main/interface/exp_filter.h"

#include <cmath>

namespace TavroRTC {

void ExpFilter::Reset(float newAlpha) {
  alpha = newAlpha;
  filtered = kValueUndefined;
}

float ExpFilter::Apply(float exponent, float sample) {
  if (filtered == kValueUndefined) {
    filtered = sample;
  } else {
    // With alpha 0.9 and exponent 2 the old value keeps a weight of 0.81.
    const float weight = exponent == 1.0f ? alpha : std::pow(alpha, exponent);
    filtered = weight * filtered + (1.0f - weight) * sample;
  }
  if (max != kValueUndefined && filtered > max) filtered = max;
  return filtered;
}

}  // namespace TavroRTC
