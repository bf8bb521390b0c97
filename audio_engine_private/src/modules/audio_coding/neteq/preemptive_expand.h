// Lengthens decoded audio by one pitch period, inserted after the part of the block that has
// already been played, when consecutive periods are alike enough (or the block is not speech).
#pragma once

#include "modules/audio_coding/neteq/time_stretch.h"

namespace TavroRTC {

class PreemptiveExpand : public TimeStretch {
 public:
  PreemptiveExpand(int sample_rate_hz, size_t num_channels,
                   const BackgroundNoise& background_noise, int overlap_samples)
      : TimeStretch(sample_rate_hz, num_channels, background_noise),
        overlap_samples_(overlap_samples) {}

  // old_data_length: samples per channel at the start of input that were already played.
  // Short input, or too much of it already played, is copied through with kStretchError.
  ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length,
                      AudioMultiVector* output, size_t* length_change_samples);

 protected:
  void SetPassiveSpeechParameters(size_t len, int16_t* best_correlation,
                                  size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                      size_t peak_index, int16_t best_correlation,
                                      bool active_speech, AudioMultiVector* output) override;

 private:
  int old_data_length_per_channel_ = -1;
  int overlap_samples_;
};

class PreemptiveExpandFactory {
 public:
  PreemptiveExpandFactory() {}
  virtual ~PreemptiveExpandFactory() {}
  virtual PreemptiveExpand* Create(int sample_rate_hz, size_t num_channels,
                                   const BackgroundNoise& background_noise,
                                   int overlap_samples) const;
};

}  // namespace TavroRTC
