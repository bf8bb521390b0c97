// The audio coding module's 10 ms resampler: one PushResampler behind the module's contract of
// samples per channel in and out.
#pragma once

#include <cstdint>

#include "modules/audio_coding/main/acm2/push_resampler.h"

namespace TavroRTC {
namespace acm2 {

class ACMResampler {
 public:
  ACMResampler();
  ~ACMResampler();

  // Resamples 10 ms of interleaved audio (in_freq_hz x channels / 100 samples) into out_audio,
  // which has room for out_capacity_samples. Returns the samples per channel written, or -1
  // (logged) when the rates or channels are not supported or the output does not fit.
  int Resample10Msec(const int16_t* in_audio, int in_freq_hz, int out_freq_hz,
                     int num_audio_channels, int out_capacity_samples, int16_t* out_audio);

 private:
  PushResampler resampler_;
};

}  // namespace acm2
}  // namespace TavroRTC
