// Comfort noise shaped like the stream's own background, without SID packets. Everything NetEq
// decodes is analysed into a 65-bin power spectrum (128-point FFT, 64-sample hop; at 32 kHz the
// lower band of a QMF split) with minimum statistics steered by the post-decode VAD's class;
// noise with that spectrum and random phases is synthesised by inverse FFT and overlap-add.
// Inactive at 48 kHz. No allocation after Init.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_audio/ring_buffer.h"
#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace TavroRTC {

class LocalCng {
 public:
  LocalCng();
  virtual ~LocalCng();
  LocalCng(const LocalCng&) = delete;
  LocalCng& operator=(const LocalCng&) = delete;

  // Creates the ring buffers and resets the estimate; 0, or -1 with nothing kept.
  int Init();
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  void SetFade(bool fade) { fade_ = fade; }
  // The post-decode VAD's signal class of the latest block: 0 speech, 1 quiet, 2 non-speech.
  void SetMode(int mode) { mode_ = mode; }
  // The next fill or add overlaps with the sync buffer again, at full gain.
  void Reset();

  // Analyses decoded audio at rate fs; 0, or -1 without a signal (or under 320 samples at
  // 32 kHz).
  int Update(const int16_t* signal, int length, int fs);
  // Fills channel 0 of output with length samples of noise; the first call after Reset
  // cross-fades the end of the sync buffer into overlap more samples.
  int FillCng(size_t length, size_t overlap, AudioMultiVector* output, SyncBuffer* sync_buffer);
  // Adds noise to a concealment period in channel 0 of output.
  int AddToExpand(size_t length, size_t overlap, AudioMultiVector* output,
                  SyncBuffer* sync_buffer);

  bool enabled() const { return enabled_; }
  bool fade() const { return fade_; }
  int mode() const { return mode_; }
  int frame_count() const { return frame_count_; }
  int noise_frames() const { return noise_frames_; }
  int16_t gain() const { return gain_; }

 private:
  static constexpr int kBlock = 64;
  static constexpr int kFftLength = 128;
  static constexpr int kBins = 65;
  static constexpr int kFeedChunk = 80;
  static constexpr int kMaxRequest = 640;

  void FreeBuffers();
  void FeedBlock(const int16_t* lower, const int16_t* upper);
  void Analyze();
  void NoiseSpectrum(float* real, float* imag);
  void Generate(int16_t* output, int length);
  void GenerateIfReady(int16_t* output, int length);
  void FadeNoise(int16_t* noise, int length);

  int fs_ = 32000;
  int fs_mult_ = 4;
  bool enabled_ = true;
  bool first_ = true;
  bool fade_ = false;
  int mode_ = 0;
  int noise_frames_ = 0;
  int frame_count_ = 0;
  int16_t gain_ = 16384;
  uint32_t seed_ = 777;

  RingBuffer* input_low_ = nullptr;
  RingBuffer* input_high_ = nullptr;
  RingBuffer* output_low_ = nullptr;
  RingBuffer* output_high_ = nullptr;

  float analysis_low_[kFftLength];
  float analysis_high_[kFftLength];
  float psd_[kBins];
  float noise_[kBins];
  float initial_noise_[kBins];
  float overlap_[kBlock];
  const float* current_;
  float window_[kFftLength];

  // 32 kHz band split and join.
  int16_t band_low_[160];
  int16_t band_high_[160];
  int32_t analysis_state1_[6];
  int32_t analysis_state2_[6];
  int32_t synthesis_state1_[6];
  int32_t synthesis_state2_[6];

  int16_t noise_buffer_[kMaxRequest];
};

}  // namespace TavroRTC
