// Shortens decoded audio by one pitch period: the two periods at the 15 ms point are
// cross-faded into one when they are alike enough (or the block is not speech).
#pragma once

#include "modules/audio_coding/neteq/time_stretch.h"

namespace TavroRTC {

class Accelerate : public TimeStretch {
 public:
  Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
      : TimeStretch(sample_rate_hz, num_channels, background_noise) {}

  // Input shorter than 239 * fs_mult samples per channel is copied through with
  // kStretchError.
  ReturnCodes Process(const int16_t* input, size_t input_length, AudioMultiVector* output,
                      size_t* length_change_samples);
  // Q14, at most 14746 (read as unsigned 16-bit); -1 with nothing changed otherwise.
  int SetCorrelationThreshold(int value);
  int correlation_threshold() const { return correlation_threshold_; }

 protected:
  void SetPassiveSpeechParameters(size_t len, int16_t* best_correlation,
                                  size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                      size_t peak_index, int16_t best_correlation,
                                      bool active_speech, AudioMultiVector* output) override;

 private:
  int16_t correlation_threshold_ = kCorrelationThreshold;
};

class AccelerateFactory {
 public:
  AccelerateFactory() {}
  virtual ~AccelerateFactory() {}
  virtual Accelerate* Create(int sample_rate_hz, size_t num_channels,
                             const BackgroundNoise& background_noise) const;
};

}  // namespace TavroRTC
