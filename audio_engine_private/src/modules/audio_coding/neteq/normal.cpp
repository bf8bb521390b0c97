#include "modules/audio_coding/neteq/normal.h"

#include <algorithm>
#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/neteq/dsp_helper.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

const size_t kCngLength = 48;

// The fade weight stops at full: at 48 kHz the step count would take it to 48/32 and the faded-from
// audio to a negative weight, an overshoot that wraps loud samples to the opposite sign. The clip
// stays as a guard.
int FadeFraction(int fraction, int increment) { return std::min(fraction + increment, 32); }

int16_t FadeSample(int fraction, int16_t signal, int16_t source) {
  const int32_t v = (fraction * signal + (32 - fraction) * source + 8) >> 5;
  return static_cast<int16_t>(std::min<int32_t>(std::max<int32_t>(v, -32768), 32767));
}

}  // namespace

Normal::Normal(int fs_hz, DecoderDatabase* decoder_database,
               const BackgroundNoise& background_noise, Expand* expand)
    : fs_hz_(fs_hz),
      decoder_database_(decoder_database),
      background_noise_(background_noise),
      expand_(expand),
      expanded_(new AudioMultiVector(expand->num_channels())) {
  TavroRtcSpl_Init();
  // Room for the longest concealment period (15 ms at 48 kHz), so that playout never
  // allocates.
  expanded_->AssertSize(120 * 6);
  expanded_->Clear();
}

Normal::~Normal() = default;

int Normal::Process(const int16_t* input, size_t length, Modes last_mode,
                    int16_t* external_mute_factor_array, AudioMultiVector* output) {
  if (length == 0) {
    output->Clear();
    return 0;
  }
  TAVRO_CHECK(output->Empty()) << "output->Empty()";
  output->PushBackInterleaved(input, length);
  const size_t channels = output->Channels();
  const size_t per_channel = output->Size();

  const int fs_mult = fs_hz_ / 8000;
  TAVRO_CHECK_GT(fs_mult, 0);
  // 0, 1, 2, 2 at 8, 16, 32 and 48 kHz.
  const int fs_shift = 30 - TavroRtcSpl_NormW32(fs_mult);
  TAVRO_CHECK_LT(fs_shift, 3);
  const int mute_increment = 64 / fs_mult;

  if (last_mode == kModeExpand) {
    // One more concealment period to fade from, at a frozen level.
    expand_->PrepareForNormal();
    expanded_->Clear();
    expand_->Process(expanded_.get());
    expand_->Reset();

    for (size_t ch = 0; ch < channels; ++ch) {
      external_mute_factor_array[ch] = static_cast<int16_t>(
          (external_mute_factor_array[ch] * expand_->MuteFactor(ch)) >> 14);
      int16_t* signal = &(*output)[ch][0];

      // Start no louder than the background noise allows relative to the new audio's energy.
      const int16_t peak = TavroRtcSpl_MaxAbsValueW16(signal, static_cast<int>(per_channel));
      const int scaling = std::max(
          0, 6 + fs_shift - TavroRtcSpl_NormW32(static_cast<int32_t>(peak) * peak));
      const int energy_length = std::min(64 * fs_mult, static_cast<int>(per_channel));
      int32_t energy = DotProductWithScaleSat(signal, signal, energy_length, scaling);
      if ((energy_length >> scaling) > 0) {
        energy = energy / (energy_length >> scaling);
      } else {
        energy = 0;
      }
      int mute_target;
      const int32_t bgn_energy = background_noise_.Energy(ch);
      if (energy != 0 && energy > bgn_energy) {
        const int s = TavroRtcSpl_NormW32(energy) - 16;
        const int32_t ratio = TavroRtcSpl_DivW32W16(ShiftW32(bgn_energy, s + 14),
                                                    static_cast<int16_t>(ShiftW32(energy, s)));
        mute_target = TavroRtcSpl_SqrtFloor(ShiftLeftW32(ratio, 14));
      } else {
        mute_target = 16384;
      }
      if (mute_target > external_mute_factor_array[ch]) {
        external_mute_factor_array[ch] = static_cast<int16_t>(std::min(mute_target, 16384));
      }

      int mute = external_mute_factor_array[ch];
      for (size_t i = 0; i < per_channel; ++i) {
        signal[i] = static_cast<int16_t>((signal[i] * mute + 8192) >> 14);
        mute = std::min(mute + mute_increment, 16384);
      }
      external_mute_factor_array[ch] = static_cast<int16_t>(mute);

      // Fade in from the concealment period.
      const int increment = 4 >> fs_shift;
      int fraction = increment;
      const size_t fade_length = std::min<size_t>(
          std::min<size_t>(8 * fs_mult, per_channel), (*expanded_)[ch].Size());
      for (size_t i = 0; i < fade_length; ++i) {
        signal[i] = FadeSample(fraction, signal[i], (*expanded_)[ch][i]);
        fraction = FadeFraction(fraction, increment);
      }
    }
  } else if (last_mode == kModeRfc3389Cng) {
    for (size_t ch = 0; ch < channels; ++ch) {
      external_mute_factor_array[ch] = 16384;
      int16_t* signal = &(*output)[ch][0];
      const size_t fade_length = std::min<size_t>(8 * fs_mult, per_channel);
      int16_t source[kCngLength] = {0};
      AudioDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
      if (cng_decoder != nullptr) {
        // Advances the noise generator in step with the stream; the fade itself is from
        // silence.
        int16_t cng_output[kCngLength];
        TavroRtcCng_Generate(static_cast<CNG_dec_inst*>(cng_decoder->state()), cng_output,
                             static_cast<int16_t>(kCngLength), 0);
      } else {
        std::memcpy(source, signal, fade_length * sizeof(int16_t));
      }
      const int increment = 4 >> fs_shift;
      int fraction = increment;
      for (size_t i = 0; i < fade_length; ++i) {
        signal[i] = FadeSample(fraction, signal[i], source[i]);
        fraction = FadeFraction(fraction, increment);
      }
    }
  } else if (external_mute_factor_array[0] < 16384) {
    // Raise a muted output back to full level.
    for (size_t i = 0; i < per_channel; ++i) {
      for (size_t ch = 0; ch < channels; ++ch) {
        int mute = external_mute_factor_array[ch];
        (*output)[ch][i] = static_cast<int16_t>(((*output)[ch][i] * mute + 8192) >> 14);
        external_mute_factor_array[ch] = static_cast<int16_t>(std::min(mute + mute_increment,
                                                                       16384));
      }
    }
  }
  return static_cast<int>(length);
}

}  // namespace TavroRTC
