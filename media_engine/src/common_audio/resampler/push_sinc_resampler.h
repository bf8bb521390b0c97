// A push-style converter of fixed-size int16 blocks over the pull-style SincResampler: each
// Resample() call takes exactly one block of source frames (10 ms at the source rate) and
// returns exactly one block of destination frames. It is its own resampler's input callback,
// handing over the caller's block. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "common_audio/resampler/sinc_resampler.h"

namespace TavroRTC {

class PushSincResampler : public SincResamplerCallback {
 public:
  PushSincResampler(int source_frames, int destination_frames);
  ~PushSincResampler() override;

  PushSincResampler(const PushSincResampler&) = delete;
  PushSincResampler& operator=(const PushSincResampler&) = delete;

  // source_length must be the source block size and destination_capacity at least the
  // destination block size (fatal checks). Returns the destination frames written.
  int Resample(const int16_t* source, int source_length, int16_t* destination,
               int destination_capacity);

  // The resampler's request for input; only valid inside Resample().
  void Run(int frames, float* destination) override;

 private:
  std::unique_ptr<SincResampler> resampler_;
  std::unique_ptr<float[]> float_buffer_;
  const int16_t* source_ptr_;
  const int destination_frames_;
  bool first_pass_;
  int source_available_;
};

}  // namespace TavroRTC
