// 10 ms block resampling of 16-bit audio between any two of the usual rates, mono or
// interleaved stereo, one push sinc resampler per channel; and Resample(), the channel-converting
// front the chat engine's mixers and effects use around a caller-owned PushResampler.
#pragma once

#include <cstdint>
#include <memory>

#include "common_audio/resampler/push_sinc_resampler.h"

namespace TavroRTC {

class PushResampler {
 public:
  PushResampler();
  virtual ~PushResampler();

  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // True for one 10 ms frame: rate 8000, 16000, 22050, 24000, 32000, 44100 or 48000, 1 or 2
  // channels and length = rate x channels / 100.
  static bool IsValidFrame(int sample_rate_hz, int num_channels, int length);

  // 0 when ready (at once when nothing changed); -1 for a source rate outside 4900..192000 Hz
  // (a shorter 10 ms block does not fill the sinc resampler's kernel), a destination rate
  // outside 100..192000 Hz, or a channel count other than 1 or 2.
  int InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz, int num_channels);

  // Resamples one 10 ms block of src_length interleaved samples into dst, which has room for
  // dst_capacity samples. src_length must be src_rate x channels / 100 (a 22050 Hz stereo block
  // may also be 440 samples: 220 frames are resampled per channel either way), and dst_capacity
  // must hold the block written. Returns the samples written, or -1 (nothing written) when a
  // length does not fit or no successful InitializeIfNeeded came first.
  int ResampleBlock(const int16_t* src, int src_length, int16_t* dst, int dst_capacity);

 private:
  std::unique_ptr<PushSincResampler> sinc_resampler_;
  std::unique_ptr<PushSincResampler> sinc_resampler_right_;
  int src_sample_rate_hz_;
  int dst_sample_rate_hz_;
  int num_channels_;
  std::unique_ptr<int16_t[]> src_left_;
  std::unique_ptr<int16_t[]> src_right_;
  std::unique_ptr<int16_t[]> dst_left_;
  std::unique_ptr<int16_t[]> dst_right_;
};

// Resamples 10 ms of audio from src_rate to dst_rate, converting stereo to mono before (average
// of the two channels) and mono to stereo after (each sample duplicated); resampler keeps the
// filter state between calls. dst has room for dst_length interleaved samples.
// Returns the samples per channel written, except mono to stereo, where it returns the total of
// interleaved samples; -2 for src_rate <= 0, -3 for dst_rate <= 0, -4 when the resampler cannot
// be set up for the rates, -5 when the block is not 10 ms long or dst_length is too small (then
// nothing is written).
int Resample(const int16_t* src, int samples_per_channel, uint8_t src_channels, int src_rate,
             int16_t* dst, int dst_length, uint8_t dst_channels, int dst_rate,
             PushResampler* resampler);

}  // namespace TavroRTC
