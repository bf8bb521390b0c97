// Common analysis of the time stretchers: the dominant pitch period of a 30 ms block (found at
// 4 kHz on the master channel), how alike two consecutive periods are, and whether the block is
// active speech. Accelerate removes one period and PreemptiveExpand inserts one, each deciding
// by its own criteria.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/background_noise.h"

namespace TavroRTC {

class TimeStretch {
 public:
  enum ReturnCodes {
    kStretched = 0,
    kStretchedQuiet = 1,  // done; the signal was not active speech
    kNotStretched = 2,
    kStretchError = -1,
  };

  TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise);
  virtual ~TimeStretch();
  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  // Analyses input (interleaved) and lets the subclass edit it into output. On kStretched and
  // kStretchedQuiet *length_change_samples is the period removed or added, else 0.
  ReturnCodes Process(const int16_t* input, size_t input_len, AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  static constexpr size_t kCorrelationLength = 50;
  static constexpr size_t kMinLag = 10;
  static constexpr size_t kMaxLag = 60;
  static constexpr size_t kDownsampledLength = kCorrelationLength + kMaxLag;  // 110
  static constexpr int kCorrelationThreshold = 14746;  // 0.9 in Q14

  // Correlation and period for a block that is not active speech.
  virtual void SetPassiveSpeechParameters(size_t len, int16_t* best_correlation,
                                          size_t* peak_index) const = 0;
  virtual ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                              size_t peak_index, int16_t best_correlation,
                                              bool active_speech, AudioMultiVector* output) = 0;

  const int sample_rate_hz_;
  const int fs_mult_;
  const size_t num_channels_;
  static constexpr size_t master_channel_ = 0;
  const BackgroundNoise& background_noise_;
  int16_t max_input_value_ = 0;
  int16_t downsampled_input_[kDownsampledLength];
  // The 51st value stays 0: peak refinement reads one past the 50 correlation values.
  int16_t auto_correlation_[kCorrelationLength + 1];
  AudioMultiVector temp_vector_;  // the period cross-faded in, per edit

 private:
  void AutoCorrelation();
  bool IsActiveSpeech(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                      int scaling) const;

  std::vector<int16_t> master_signal_;
};

}  // namespace TavroRTC
