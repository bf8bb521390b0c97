// Joins newly decoded audio to a signal that was being concealed: draws one more concealment
// period, finds at 4 kHz the offset where the new audio best continues it, scales the new audio
// to the concealment's level and cross-fades into it. The part that overlaps not-yet-played
// samples is written back into the sync buffer; the rest is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/expand.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace TavroRTC {

class Merge {
 public:
  Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer);
  virtual ~Merge();
  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // input: interleaved decoded audio; output: an empty vector. Returns the samples per channel
  // that the output adds beyond what the sync buffer already held.
  virtual int Process(int16_t* input, size_t input_length, int16_t* external_mute_factor_array,
                      AudioMultiVector* output);
  virtual int FutureSamplesNeeded();

 private:
  static constexpr int kMaxSampleRate = 48000;
  static constexpr int kExpandDownsampLength = 100;
  static constexpr int kInputDownsampLength = 40;
  static constexpr int kMaxCorrelationLength = 60;
  static constexpr int kMaxOldLength = 1260;  // longest carried-over history: 210 at 8 kHz times 6
  static constexpr int kWorkLength = 7200;

  int GetExpandedSignal(int* old_length, int* expand_period);
  int16_t SignalScaling(const int16_t* input, int input_length, const int16_t* expanded_signal,
                        int16_t* expanded_max, int16_t* input_max) const;
  void DecimateInputs(const int16_t* input, int input_length, const int16_t* expanded_signal,
                      int expanded_length);
  int CorrelateAndPeakSearch(int16_t expanded_max, int16_t input_max, int start_position,
                             int input_length);

  const int fs_hz_;
  const size_t num_channels_;
  const int fs_mult_;
  const int timestamps_per_call_;
  Expand* expand_;
  SyncBuffer* sync_buffer_;
  int16_t expanded_downsampled_[kExpandDownsampLength];
  int16_t input_downsampled_[kInputDownsampLength];
  AudioMultiVector expanded_;
  std::unique_ptr<AudioMultiVector> expanded_period_;
  std::unique_ptr<AudioMultiVector> input_vector_;
  std::vector<int16_t> expanded_channel_;
  std::vector<int16_t> decoded_output_;
};

}  // namespace TavroRTC
