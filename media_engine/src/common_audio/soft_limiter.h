// Gain with a soft limiter: samples are scaled and then bent by an attenuation curve, so that
// a gain above 1 approaches full scale smoothly instead of clipping.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

// Attenuation T at the normalised magnitude k / 32 (0 to 4); the output of a normalised sample
// x is x (1 - T(|x|)), with T interpolated linearly between entries.
const int kSoftLimiterTableSize = 129;
extern const float kSoftLimiterTable[kSoftLimiterTableSize];

// Applies *gain to all samples per channel x channels samples of the frame, in place (the
// playout volume of the chat engine). Gains within 0.02 of 1 leave the frame untouched; others
// are boosted by 1.1 before the curve.
void ApplyGainWithSoftLimiter(const float* gain, AudioFrame* frame);

// The recording gain of the level estimator: the same curve without the 1.1 and without the
// scale clamp.
class UniversalGainProcessor {
 public:
  UniversalGainProcessor() {}

  void set_gain(float gain) { gain_ = gain; }
  float gain() const { return gain_; }

  // Every channel's samples of a block store that offers num_channels(), data(channel) and
  // samples_per_channel() (the audio processing module's AudioBuffer), in place.
  template <typename Buffer>
  void Process(Buffer* buffer) {
    for (int channel = 0; channel < buffer->num_channels(); ++channel) {
      ProcessChannel(buffer->data(channel), buffer->samples_per_channel());
    }
  }

  // One channel of samples, in place.
  void ProcessChannel(int16_t* samples, int length) const;

 private:
  float gain_ = 1.0f;
};

}  // namespace TavroRTC
