// Packet-loss concealment. Once per concealment period it analyses the last 256 * fs_mult
// samples of the sync buffer (pitch lag candidates at 4 kHz refined at full rate, an energy-
// matched pair of pitch cycles, an all-pole model of the unvoiced part); every call then writes
// one pitch period that mixes repeated cycles with filtered noise, mutes progressively and adds
// the background noise of the noise mode. Normal and Merge draw one more period from it to fade
// from. All buffers are sized for 48 kHz at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/random_vector.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace TavroRTC {

class ExpandFactory;

class Expand {
 public:
  static constexpr int kMaxConsecutiveExpands = 200;

  virtual ~Expand();
  Expand(const Expand&) = delete;
  Expand& operator=(const Expand&) = delete;

  // The next Process analyses the history again.
  virtual void Reset();
  // Writes one concealment period (one pitch period per channel) into output; returns 0.
  virtual int Process(AudioMultiVector* output);
  // Freeze the level for the one period that Normal draws.
  virtual void PrepareForNormal();
  // Freeze the level for the one period that Merge draws.
  virtual void PrepareForMerge();
  virtual size_t overlap_length() const { return overlap_length_; }

  int16_t MuteFactor(size_t channel) const;
  void SetMuteFactor(size_t channel, int16_t value);
  bool ExpandLimitReached() const { return consecutive_expands_ >= kMaxConsecutiveExpands; }

  int16_t max_lag() const { return max_lag_; }
  int consecutive_expands() const { return consecutive_expands_; }
  // Samples from the end of the buffered audio to the next packet; -1 when there is none.
  int next_packet_distance() const { return next_packet_distance_; }
  void set_next_packet_distance(int value) { next_packet_distance_ = value; }
  size_t num_channels() const { return num_channels_; }

 protected:
  friend class ExpandFactory;
  Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector,
         int fs, size_t num_channels);

 private:
  static constexpr int kUnvoicedLpcOrder = 6;
  static constexpr int kNumCorrelationCandidates = 3;
  static constexpr int kDistortionLength = 20;
  static constexpr int kLpcAnalysisLength = 160;
  static constexpr int kMaxSampleRate = 48000;
  static constexpr int kNumLags = 3;
  static constexpr int kCorrelationLength = 54;  // lags of the 4 kHz correlation
  static constexpr int kMaxRandomLength = kMaxSampleRate / 8000 * 120 + 30;  // 750

  struct ChannelParameters {
    ChannelParameters();
    int16_t mute_factor;
    int16_t unvoiced_filter[kUnvoicedLpcOrder + 1];
    int16_t unvoiced_filter_state[kUnvoicedLpcOrder];
    int16_t unvoiced_gain;
    int16_t unvoiced_gain_shift;
    int16_t voiced_weight_target;  // Q14
    int16_t voiced_weight;         // Q14
    AudioVector expand_vector0;
    AudioVector expand_vector1;
    bool onset;
    int16_t mute_slope;  // Q20
  };

  void StartExpandPeriod();
  // 54 values of the 4 kHz correlation; returns their total scale.
  int DownsampledCorrelation(const int16_t* input, int input_length, int16_t* output);
  void AnalyzeSignal(int16_t* random_vector);
  void StepLagIndex();
  void FillRandomVector(int increment, size_t length, int16_t* random_vector);
  void GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int16_t mute_slope,
                               bool too_many_expands, size_t num_noise_samples, int16_t* buffer);

  RandomVector* random_vector_;
  SyncBuffer* sync_buffer_;
  BackgroundNoise* background_noise_;
  const int fs_hz_;
  const size_t num_channels_;
  const int fs_mult_;
  bool needs_analysis_ = true;
  int consecutive_expands_ = 0;
  const size_t overlap_length_;
  int16_t max_lag_ = 0;
  size_t expand_lags_[kNumLags] = {0, 0, 0};
  int lag_index_ = 0;
  int lag_step_ = 0;
  bool hold_level_ = false;
  int next_packet_distance_ = 0;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;

  // Scratch, sized for 48 kHz at construction.
  std::vector<int16_t> random_buffer_;
  std::vector<int16_t> history_;
  std::vector<int16_t> voiced_storage_;
  std::vector<int16_t> unvoiced_storage_;  // filter state in front of the samples
  std::vector<int16_t> mixed_;
  std::vector<int16_t> noise_storage_;     // filter state in front of the samples
  std::vector<int16_t> scaled_random_;
  std::vector<int16_t> lpc_input_;
};

class ExpandFactory {
 public:
  ExpandFactory() {}
  virtual ~ExpandFactory() {}
  virtual Expand* Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                         RandomVector* random_vector, int fs, size_t num_channels) const;
};

}  // namespace TavroRTC
