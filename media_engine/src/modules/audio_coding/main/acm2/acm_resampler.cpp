/*
 * Turns one 10 ms block of interleaved audio into another sample rate, or copies it when the rates
 * match, and reports samples per channel rather than the total. The converter lives across calls
 * and is configured through InitializeIfNeeded, so a caller may change rates or channel count from
 * one block to the next.
 */
#include "modules/audio_coding/main/acm2/acm_resampler.h"

#include <cstring>

#include "system_wrappers/interface/logging.h"

namespace TavroRTC {
namespace acm2 {

ACMResampler::ACMResampler() {}

ACMResampler::~ACMResampler() {}

int ACMResampler::Resample10Msec(const int16_t* in_audio, int in_freq_hz, int out_freq_hz,
                                 int num_audio_channels, int out_capacity_samples,
                                 int16_t* out_audio) {
  // Keeps the divisions by the channel count below from dividing by zero.
  if (num_audio_channels <= 0) return -1;
  // Total over the channels: 48000 Hz stereo gives 48000 * 2 / 100 = 960, returned as 480.
  const int in_length = in_freq_hz * num_audio_channels / 100;
  if (in_freq_hz == out_freq_hz) {
    // A negative rate gives a negative length, which memcpy would take as a huge size.
    if (in_length < 0 || out_capacity_samples < in_length) {
      TAVRO_LOG(LS_ERROR) << "Resample10Msec" << " failed" << ": " << "in_length" << "="
                          << in_length << ", " << "out_capacity_samples" << "="
                          << out_capacity_samples;
      return -1;
    }
    memcpy(out_audio, in_audio, in_length * sizeof(int16_t));
    return in_length / num_audio_channels;
  }

  if (resampler_.InitializeIfNeeded(in_freq_hz, out_freq_hz, num_audio_channels) != 0) {
    TAVRO_LOG(LS_ERROR) << "InitializeIfNeeded" << " failed" << ": " << "in_freq_hz" << "="
                        << in_freq_hz << ", " << "out_freq_hz" << "=" << out_freq_hz << ", "
                        << "num_audio_channels" << "=" << num_audio_channels;
    return -1;
  }

  const int out_length =
      resampler_.ResampleBlock(in_audio, in_length, out_audio, out_capacity_samples);
  if (out_length == -1) {
    TAVRO_LOG(LS_ERROR) << "Resample" << " failed" << ": " << "in_audio" << "="
                        << static_cast<const void*>(in_audio) << ", " << "in_length" << "="
                        << in_length << ", " << "out_audio" << "="
                        << static_cast<const void*>(out_audio) << ", "
                        << "out_capacity_samples" << "=" << out_capacity_samples;
    return -1;
  }
  return out_length / num_audio_channels;
}

}  // namespace acm2
}  // namespace TavroRTC
