// Per-channel model of the background noise: an order-8 all-pole filter with its gain and
// energy, estimated from the last 256 played samples whenever the signal is not speech. Expand
// adds noise from it during concealment, Normal caps the level after concealment with it and
// the time stretchers tell speech from noise by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/post_decode_vad.h"

namespace TavroRTC {

class BackgroundNoise {
 public:
  // Noise modes: 0 on, 1 fade, 2 off; 3 (fading of the local comfort noise) acts like 0 here.
  enum BackgroundNoiseMode { kBgnOn = 0, kBgnFade = 1, kBgnOff = 2, kBgnOnFadeLocalCng = 3 };

  static constexpr int kMaxLpcOrder = 8;

  explicit BackgroundNoise(size_t num_channels);
  virtual ~BackgroundNoise();
  BackgroundNoise(const BackgroundNoise&) = delete;
  BackgroundNoise& operator=(const BackgroundNoise&) = delete;

  void Reset();
  // Updates the model from the end of sync_buffer unless the detector reports speech.
  void Estimate(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad);

  int32_t Energy(size_t channel) const;
  void SetMuteFactor(size_t channel, int16_t value);
  int16_t MuteFactor(size_t channel) const;
  const int16_t* Filter(size_t channel) const;        // kMaxLpcOrder + 1 Q12 coefficients
  const int16_t* FilterState(size_t channel) const;   // kMaxLpcOrder values
  void SetFilterState(size_t channel, const int16_t* input, size_t length);
  int16_t Scale(size_t channel) const;
  int16_t ScaleShift(size_t channel) const;

  bool initialized() const { return initialized_; }
  int mode() const { return mode_; }
  void set_mode(int mode) { mode_ = mode; }
  size_t num_channels() const { return num_channels_; }

 private:
  static constexpr int kVecLen = 256;
  static constexpr int kLogVecLen = 8;
  static constexpr int kResidualLength = 64;
  static constexpr int kLogResidualLength = 6;
  static constexpr int32_t kThresholdIncrement = 229;  // Q16: 0.35 % per update
  static constexpr int32_t kMaxEnergyDecayShift = 10;

  struct ChannelParameters {
    ChannelParameters() { Reset(); }
    void Reset();
    int32_t energy;
    int32_t max_energy;
    int32_t energy_update_threshold;
    int32_t low_energy_update_threshold;  // fractional part of the threshold, Q16
    int16_t filter_state[kMaxLpcOrder];
    int16_t filter[kMaxLpcOrder + 1];
    int16_t mute_factor;
    int16_t scale;
    int16_t scale_shift;
  };

  int32_t AutoCorrelation(const int16_t* signal, int length, int32_t* auto_correlation) const;
  void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
  void SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                      const int16_t* filter_state, int32_t sample_energy,
                      int32_t residual_energy);

  size_t num_channels_;
  std::vector<ChannelParameters> channel_parameters_;
  bool initialized_ = false;
  int mode_ = kBgnOn;
};

}  // namespace TavroRTC
