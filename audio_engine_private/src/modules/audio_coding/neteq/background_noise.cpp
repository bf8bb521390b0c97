/*
 * Models the background noise per channel as an LPC filter with its state, an energy and a gain,
 * taken from the newest kVecLen samples of the sync buffer. Estimate picks candidate blocks, by
 * the VAD when it runs and by an adaptive energy threshold when it doesn't, and stores those with
 * a flat enough spectrum through SaveParameters. With no VAD running, blocks at or above the
 * threshold go to IncrementEnergyThreshold, so that louder noise can qualify later. The accessors
 * read the last saved model or the defaults of Reset; callers may replace the filter state and
 * mute factor in between.
 */
#include "modules/audio_coding/neteq/background_noise.h"

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/neteq/dsp_helper.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

void BackgroundNoise::ChannelParameters::Reset() {
  energy = 2500;
  max_energy = 0;
  energy_update_threshold = 500000;
  low_energy_update_threshold = 0;
  std::memset(filter_state, 0, sizeof(filter_state));
  std::memset(filter, 0, sizeof(filter));
  // 4096 is 1.0 in Q12, so the default filter passes its input unchanged.
  filter[0] = 4096;
  mute_factor = 0;
  scale = 20000;
  scale_shift = 24;
}

BackgroundNoise::BackgroundNoise(size_t num_channels)
    : num_channels_(num_channels), channel_parameters_(num_channels) {
  Reset();
}

BackgroundNoise::~BackgroundNoise() = default;

void BackgroundNoise::Reset() {
  initialized_ = false;
  for (ChannelParameters& p : channel_parameters_) p.Reset();
}

void BackgroundNoise::Estimate(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad) {
  if (vad.running() && vad.active_speech()) return;  // speech: keep the model
  int32_t auto_correlation[kMaxLpcOrder + 1];
  int16_t filter_output[kResidualLength];
  int16_t reflection[kMaxLpcOrder];
  int16_t lpc[kMaxLpcOrder + 1];
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    ChannelParameters& p = channel_parameters_[channel];
    // kMaxLpcOrder zeros in front serve as the correlation's history.
    int16_t signal_array[kVecLen + kMaxLpcOrder] = {0};
    int16_t* signal = &signal_array[kMaxLpcOrder];
    const AudioVector& source = sync_buffer[channel];
    TAVRO_CHECK_GE(source.Size(), static_cast<size_t>(kVecLen));
    std::memcpy(signal, &source[source.Size() - kVecLen], sizeof(int16_t) * kVecLen);

    const int32_t sample_energy = AutoCorrelation(signal, kVecLen, auto_correlation);
    if ((!vad.running() && sample_energy < p.energy_update_threshold) || vad.running()) {
      if (auto_correlation[0] <= 0) return;  // silence: nothing to model
      // The threshold falls at once, even if the block then fails the flatness test. The minimum
      // of 1 matters because the raise in IncrementEnergyThreshold is proportional to the
      // threshold and would get nowhere from 0.
      if (sample_energy < p.energy_update_threshold) {
        p.energy_update_threshold = std::max(sample_energy, 1);
        p.low_energy_update_threshold = 0;
      }
      if (TavroRtcSpl_LevinsonDurbin(auto_correlation, lpc, reflection, kMaxLpcOrder) != 1) return;
      // Residual of the last kResidualLength samples through the inverse filter.
      TavroRtcSpl_FilterMAFastQ12(&signal[kVecLen - kResidualLength], filter_output, lpc,
                                  kMaxLpcOrder + 1, kResidualLength);
      // A sum over kResidualLength samples, whereas sample_energy is a mean; hence the factor in
      // the comparison below. A mean energy of 1000 needs a mean residual energy of at least 50.
      const int32_t residual_energy =
          TavroRtcSpl_DotProductWithScale(filter_output, filter_output, kResidualLength, 0);
      // Spectrum flat enough to be noise. Compared in 64 bits: loud blocks overflow 32.
      if (20 * static_cast<int64_t>(residual_energy) >=
              static_cast<int64_t>(sample_energy) * kResidualLength &&
          sample_energy > 0) {
        SaveParameters(channel, lpc, &signal[kVecLen - kMaxLpcOrder], sample_energy,
                       residual_energy);
      }
    } else {
      IncrementEnergyThreshold(channel, sample_energy);
    }
  }
}

int32_t BackgroundNoise::Energy(size_t channel) const {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  return channel_parameters_[channel].energy;
}

void BackgroundNoise::SetMuteFactor(size_t channel, int16_t value) {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  channel_parameters_[channel].mute_factor = value;
}

int16_t BackgroundNoise::MuteFactor(size_t channel) const {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  return channel_parameters_[channel].mute_factor;
}

const int16_t* BackgroundNoise::Filter(size_t channel) const {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  return channel_parameters_[channel].filter;
}

const int16_t* BackgroundNoise::FilterState(size_t channel) const {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  return channel_parameters_[channel].filter_state;
}

void BackgroundNoise::SetFilterState(size_t channel, const int16_t* input, size_t length) {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  // A shorter input replaces just the first length values; the others keep their old contents.
  length = std::min(length, static_cast<size_t>(kMaxLpcOrder));
  std::memcpy(channel_parameters_[channel].filter_state, input, length * sizeof(int16_t));
}

int16_t BackgroundNoise::Scale(size_t channel) const {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  return channel_parameters_[channel].scale;
}

int16_t BackgroundNoise::ScaleShift(size_t channel) const {
  TAVRO_CHECK_LT(channel, num_channels_) << "channel < num_channels_";
  return channel_parameters_[channel].scale_shift;
}

int32_t BackgroundNoise::AutoCorrelation(const int16_t* signal, int length,
                                         int32_t* auto_correlation) const {
  const int16_t peak = TavroRtcSpl_MaxAbsValueW16(signal, length);
  // The shift makes the sum fit 32 bits: a peak of 32767 squares to 1073676289, which has 1 spare
  // bit, so the scale is kLogVecLen - 1.
  const int correlation_scale =
      std::max(0, kLogVecLen - TavroRtcSpl_NormW32(static_cast<int32_t>(peak) * peak));
  // The lag step of -1 reads up to kMaxLpcOrder samples before signal, which the caller must
  // provide.
  TavroRtcSpl_CrossCorrelation(auto_correlation, signal, signal, length, kMaxLpcOrder + 1,
                               correlation_scale, -1);
  // Mean energy per sample.
  return auto_correlation[0] >> (kLogVecLen - correlation_scale);
}

void BackgroundNoise::IncrementEnergyThreshold(size_t channel, int32_t sample_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  const int32_t temp =
      ((static_cast<int16_t>(p.low_energy_update_threshold) * kThresholdIncrement) >> 16) +
      kThresholdIncrement * (p.energy_update_threshold & 0xFFFF);
  // low_energy_update_threshold holds the fraction of the threshold in units of 1/65536. Its carry
  // must reach the threshold before the mask below drops it. A threshold of 131072 with no
  // fraction rises by 2 * kThresholdIncrement.
  p.low_energy_update_threshold += temp;
  p.energy_update_threshold += kThresholdIncrement * (p.energy_update_threshold >> 16) +
                               (p.low_energy_update_threshold >> 16);
  p.low_energy_update_threshold &= 0xFFFF;
  p.max_energy -= p.max_energy >> kMaxEnergyDecayShift;
  p.max_energy = std::max(p.max_energy, sample_energy);
  // Never more than 60 dB below the loudest block seen.
  const int32_t floor = (p.max_energy + 524288) >> 20;
  // A max_energy of 10485760 gives a floor of 10; the added 524288 rounds to nearest.
  p.energy_update_threshold = std::max(p.energy_update_threshold, floor);
}

void BackgroundNoise::SaveParameters(size_t channel, const int16_t* lpc_coefficients,
                                     const int16_t* filter_state, int32_t sample_energy,
                                     int32_t residual_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  std::memcpy(p.filter, lpc_coefficients, sizeof(p.filter));
  std::memcpy(p.filter_state, filter_state, sizeof(p.filter_state));
  p.energy = std::max(sample_energy, 1);
  // Without a running VAD the next block has to be quieter than this one, or wait until the
  // threshold has risen.
  p.energy_update_threshold = p.energy;
  p.low_energy_update_threshold = 0;
  // Normalise to an even shift so the square root keeps its scale exact.
  int norm_shift = TavroRtcSpl_NormW32(residual_energy) - 1;
  // A residual energy of 1000000 has 11 spare bits, so the shift is 10, the shifted value
  // 1024000000 and the root 32000. The one bit held back keeps the root below 32768, within
  // int16_t.
  if (norm_shift & 1) norm_shift -= 1;
  residual_energy = ShiftW32(residual_energy, norm_shift);
  p.scale = static_cast<int16_t>(TavroRtcSpl_SqrtFloor(residual_energy));
  p.scale_shift =
      static_cast<int16_t>(norm_shift < 0 ? 15 : 13 + (kLogResidualLength + norm_shift) / 2);
  initialized_ = true;
}

}  // namespace TavroRTC
