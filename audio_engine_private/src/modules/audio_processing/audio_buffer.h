// One 10 ms block of the capture or the render stream while the processing components work on
// it: the full-band samples of each channel, the same samples split into 160-sample bands (two
// at 32 kHz, three at 48 kHz), mono mixes, a copy of the low band kept as echo reference, the
// two-band splitting filter's states, and the frame's voice-activity and mute marks.
//
// All storage is allocated at construction for the capacity and block length given; a mono
// block is worked on in the frame's own storage (data(0) aliases the frame until InterleaveTo).
// Channel indices, channel counts and block lengths that do not fit are programming errors.
//
// No lock of its own: the owning module's lock covers every use, and the module destroys it.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

// Samples of one 10 ms channel at 48 kHz, the longest block.
const int kSamplesPer48kHzChannel = 480;
// Samples of one 10 ms band at 16 kHz.
const int kSamplesPerSplitChannel = 160;

struct AudioChannel {
  int16_t data[kSamplesPer48kHzChannel] = {};
};

struct SplitAudioChannel {
  int16_t low_pass_data[kSamplesPerSplitChannel] = {};
  int16_t high_pass_data[kSamplesPerSplitChannel] = {};
  int16_t extra_pass_data[kSamplesPerSplitChannel] = {};
  int32_t analysis_filter_state1[6] = {};
  int32_t analysis_filter_state2[6] = {};
  int32_t synthesis_filter_state1[6] = {};
  int32_t synthesis_filter_state2[6] = {};
};

class AudioBuffer {
 public:
  // max_num_channels: 1 or 2; samples_per_channel: 80, 160, 320 or 480.
  AudioBuffer(int max_num_channels, int samples_per_channel);
  virtual ~AudioBuffer();

  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;

  int num_channels() const { return num_channels_; }
  int samples_per_channel() const { return samples_per_channel_; }
  int samples_per_split_channel() const { return samples_per_split_channel_; }

  int16_t* data(int channel);
  const int16_t* data(int channel) const;
  // The bands: without split channels the low and the extra band are the full band and the
  // high band is null.
  int16_t* low_pass_split_data(int channel);
  const int16_t* low_pass_split_data(int channel) const;
  int16_t* high_pass_split_data(int channel);
  const int16_t* high_pass_split_data(int channel) const;
  int16_t* extra_pass_split_data(int channel);
  const int16_t* extra_pass_split_data(int channel) const;
  const int16_t* mixed_data(int channel) const;
  const int16_t* mixed_low_pass_data(int channel) const;
  // Null unless CopyLowPassToReference ran for this block.
  const int16_t* low_pass_reference(int channel) const;

  int32_t* analysis_filter_state1(int channel);
  int32_t* analysis_filter_state2(int channel);
  int32_t* synthesis_filter_state1(int channel);
  int32_t* synthesis_filter_state2(int channel);

  void set_activity(AudioFrame::VADActivity activity) { activity_ = activity; }
  AudioFrame::VADActivity activity() const { return activity_; }
  bool is_muted() const { return is_muted_; }

  // Starts a block: the frame's samples (a mono frame is aliased, not copied), activity and
  // mute mark. The frame may be 480 samples per channel for a shorter buffer: the first
  // samples of each channel are taken.
  void DeinterleaveFrom(AudioFrame* audioFrame);
  // Writes the activity into the frame and, when data_changed, the samples.
  void InterleaveTo(AudioFrame* audioFrame, bool data_changed) const;
  // Stereo to mono in channel 0; num_channels becomes 1.
  void Mix(int num_mixed_channels);
  // Stereo to mono into mixed_data(0); the channels stay.
  void CopyAndMix(int num_mixed_channels);
  // Low bands of a stereo block to mono into mixed_low_pass_data(0).
  void CopyAndMixLowPass(int num_mixed_channels);
  void CopyLowPassToReference();
  void ClearHighPassSplitData();

  // out[i] = (left[i] + right[i]) >> 1, rounding toward minus infinity; out may be left.
  static void StereoToMono(const int16_t* left, const int16_t* right, int16_t* out,
                           int samples_per_channel);

 private:
  void CheckChannel(int channel) const;

  const int max_num_channels_;
  int num_channels_ = 0;
  int num_mixed_channels_ = 0;
  int num_mixed_low_pass_channels_ = 0;
  bool data_was_mixed_ = false;
  const int samples_per_channel_;
  const int samples_per_split_channel_;
  bool reference_copied_ = false;
  AudioFrame::VADActivity activity_ = AudioFrame::kVadUnknown;
  bool is_muted_ = false;

  // The mono frame's samples while a mono block is worked on in place; null otherwise.
  int16_t* data_ = nullptr;
  std::unique_ptr<AudioChannel[]> channels_;
  std::unique_ptr<SplitAudioChannel[]> split_channels_;
  std::unique_ptr<AudioChannel[]> mixed_channels_;
  std::unique_ptr<AudioChannel[]> mixed_low_pass_channels_;
  std::unique_ptr<AudioChannel[]> low_pass_reference_channels_;
};

}  // namespace TavroRTC
