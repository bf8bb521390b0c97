#include "common_audio/soft_limiter.h"

#include <cmath>

namespace TavroRTC {
namespace {

// Gains this close to 1 are not worth the per-sample work.
const float kUnityBypass = 0.02f;
const float kFrameGainBoost = 1.1f;
const float kMaxScale = 4.0f;

// Scales and limits length samples with scale s (sample x s is the normalised value),
// from the last to the first.
void Limit(int16_t* samples, int length, float s) {
  for (int i = length - 1; i >= 0; --i) {
    const float x = samples[i] * s;
    const float a = std::fabs(x) * 32.0f;
    float t;
    if (a < static_cast<float>(kSoftLimiterTableSize - 1)) {
      const int k = static_cast<int>(a);
      t = kSoftLimiterTable[k] +
          (kSoftLimiterTable[k + 1] - kSoftLimiterTable[k]) * (a - static_cast<float>(k));
    } else {
      t = kSoftLimiterTable[kSoftLimiterTableSize - 1];
    }
    const float y = x * (1.0f - t);
    if (y > 0.0f) {
      samples[i] = y >= 1.0f ? 32767 : static_cast<int16_t>(static_cast<int>(y * 32767.0f + 0.5f));
    } else {
      samples[i] =
          y <= -1.0f ? -32768 : static_cast<int16_t>(static_cast<int>(y * 32768.0f - 0.5f));
    }
  }
}

}  // namespace

void ApplyGainWithSoftLimiter(const float* gain, AudioFrame* frame) {
  const float g = *gain;
  if (std::fabs(g - 1.0f) < kUnityBypass) return;
  float s = g * kFrameGainBoost / 32768.0f;
  if (s < 0.0f) s = 0.0f;
  if (s > kMaxScale) s = kMaxScale;
  int length = frame->samples_per_channel_ * frame->num_channels_;
  if (length > AudioFrame::kMaxDataSizeSamples) length = AudioFrame::kMaxDataSizeSamples;
  Limit(frame->data_, length, s);
}

void UniversalGainProcessor::ProcessChannel(int16_t* samples, int length) const {
  if (std::fabs(gain_ - 1.0f) < kUnityBypass) return;
  Limit(samples, length, gain_ / 32768.0f);
}

}  // namespace TavroRTC
