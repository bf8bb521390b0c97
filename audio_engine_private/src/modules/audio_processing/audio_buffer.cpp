/*
 * Holds one block of audio per channel for processing, together with its split bands, mono mixes
 * and a low-band reference copy. DeinterleaveFrom starts each block and resets the mix and
 * reference state; processing then works through the data accessors, and InterleaveTo writes the
 * result back. Mono blocks are used in place in the caller's frame, while stereo blocks are copied
 * into the buffer's own arrays. Band accessors depend on the block size, since separate band
 * storage exists just for 320 and 480 samples per channel.
 */
#include "modules/audio_processing/audio_buffer.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

AudioBuffer::AudioBuffer(int max_num_channels, int samples_per_channel)
    : max_num_channels_(max_num_channels),
      samples_per_channel_(samples_per_channel),
      samples_per_split_channel_((samples_per_channel == 320 || samples_per_channel == 480)
                                     ? kSamplesPerSplitChannel
                                     : samples_per_channel) {
  TAVRO_CHECK(max_num_channels >= 1 && max_num_channels <= 2);
  TAVRO_CHECK(samples_per_channel == 80 || samples_per_channel == 160 ||
              samples_per_channel == 320 || samples_per_channel == 480);
  // A mono buffer needs neither channel storage nor mixes: its samples stay in the frame, and both
  // mix methods insist on two channels.
  if (max_num_channels_ > 1) {
    channels_.reset(new AudioChannel[max_num_channels_]);
    mixed_channels_.reset(new AudioChannel[max_num_channels_]);
    mixed_low_pass_channels_.reset(new AudioChannel[max_num_channels_]);
  }
  low_pass_reference_channels_.reset(new AudioChannel[max_num_channels_]);
  if (samples_per_channel_ == 320 || samples_per_channel_ == 480) {
    split_channels_.reset(new SplitAudioChannel[max_num_channels_]);
  }
}

AudioBuffer::~AudioBuffer() = default;

void AudioBuffer::CheckChannel(int channel) const {
  TAVRO_CHECK(channel >= 0 && channel < num_channels_);
}

// The cast is sound because this overload runs on a non-const object; the const version holds the
// single copy of the lookup and its checks. The band accessors below follow the same pattern.
int16_t* AudioBuffer::data(int channel) {
  return const_cast<int16_t*>(static_cast<const AudioBuffer*>(this)->data(channel));
}

const int16_t* AudioBuffer::data(int channel) const {
  CheckChannel(channel);
  // A non-null pointer means a mono block inside the frame, and CheckChannel has then already
  // limited channel to 0. After Mix the pointer is still null, so channel 0 comes from the
  // buffer's own array.
  if (data_ != nullptr) return data_;
  // A mono capacity has no channel array: its blocks are always aliased.
  TAVRO_CHECK(channels_ != nullptr);
  return channels_[channel].data;
}

int16_t* AudioBuffer::low_pass_split_data(int channel) {
  return const_cast<int16_t*>(static_cast<const AudioBuffer*>(this)->low_pass_split_data(channel));
}

const int16_t* AudioBuffer::low_pass_split_data(int channel) const {
  CheckChannel(channel);
  // Without split storage the full-band block serves as the low band, so writes through this
  // pointer change the main data.
  if (split_channels_ == nullptr) return data(channel);
  return split_channels_[channel].low_pass_data;
}

int16_t* AudioBuffer::high_pass_split_data(int channel) {
  return const_cast<int16_t*>(static_cast<const AudioBuffer*>(this)->high_pass_split_data(channel));
}

const int16_t* AudioBuffer::high_pass_split_data(int channel) const {
  CheckChannel(channel);
  // Unlike the low and extra bands, the high band has no full-band fallback; callers must handle
  // null for 80 and 160 sample blocks.
  if (split_channels_ == nullptr) return nullptr;
  return split_channels_[channel].high_pass_data;
}

int16_t* AudioBuffer::extra_pass_split_data(int channel) {
  return const_cast<int16_t*>(
      static_cast<const AudioBuffer*>(this)->extra_pass_split_data(channel));
}

const int16_t* AudioBuffer::extra_pass_split_data(int channel) const {
  CheckChannel(channel);
  if (split_channels_ == nullptr) return data(channel);
  return split_channels_[channel].extra_pass_data;
}

const int16_t* AudioBuffer::mixed_data(int channel) const {
  // The mixed count is 0 until CopyAndMix has run for the current block, so an earlier call stops
  // here instead of returning an old mix.
  TAVRO_CHECK(channel >= 0 && channel < num_mixed_channels_);
  return mixed_channels_[channel].data;
}

const int16_t* AudioBuffer::mixed_low_pass_data(int channel) const {
  TAVRO_CHECK(channel >= 0 && channel < num_mixed_low_pass_channels_);
  return mixed_low_pass_channels_[channel].data;
}

const int16_t* AudioBuffer::low_pass_reference(int channel) const {
  CheckChannel(channel);
  // Null tells the caller that CopyLowPassToReference has not run since the last DeinterleaveFrom.
  if (!reference_copied_) return nullptr;
  return low_pass_reference_channels_[channel].data;
}

// Filter states exist only with split storage, and asking for one without it fails the check.
// DeinterleaveFrom leaves them untouched, so they carry over from block to block.
int32_t* AudioBuffer::analysis_filter_state1(int channel) {
  CheckChannel(channel);
  TAVRO_CHECK(split_channels_ != nullptr);
  return split_channels_[channel].analysis_filter_state1;
}

int32_t* AudioBuffer::analysis_filter_state2(int channel) {
  CheckChannel(channel);
  TAVRO_CHECK(split_channels_ != nullptr);
  return split_channels_[channel].analysis_filter_state2;
}

int32_t* AudioBuffer::synthesis_filter_state1(int channel) {
  CheckChannel(channel);
  TAVRO_CHECK(split_channels_ != nullptr);
  return split_channels_[channel].synthesis_filter_state1;
}

int32_t* AudioBuffer::synthesis_filter_state2(int channel) {
  CheckChannel(channel);
  TAVRO_CHECK(split_channels_ != nullptr);
  return split_channels_[channel].synthesis_filter_state2;
}

void AudioBuffer::DeinterleaveFrom(AudioFrame* frame) {
  TAVRO_CHECK(frame != nullptr);
  TAVRO_CHECK(frame->num_channels_ >= 1 && frame->num_channels_ <= max_num_channels_);
  TAVRO_CHECK(frame->samples_per_channel_ == samples_per_channel_ ||
              frame->samples_per_channel_ == kSamplesPer48kHzChannel);

  num_channels_ = frame->num_channels_;
  data_was_mixed_ = false;
  num_mixed_channels_ = 0;
  num_mixed_low_pass_channels_ = 0;
  reference_copied_ = false;
  activity_ = frame->vad_activity_;
  is_muted_ = frame->energy_ == 0;

  if (num_channels_ == 1) {
    // Aliases the frame rather than copying: the frame must outlive the use of this block, and
    // edits through data(0) land in it directly.
    data_ = frame->data_;
    return;
  }
  // Must be cleared, or data() would keep returning the frame of an earlier mono block.
  data_ = nullptr;
  const int16_t* interleaved = frame->data_;
  for (int c = 0; c < num_channels_; ++c) {
    int16_t* dest = channels_[c].data;
    // With two channels, channel 1 starts at j = 1 and reads samples 1, 3, 5 and so on.
    for (int i = 0, j = c; i < samples_per_channel_; ++i, j += num_channels_) {
      dest[i] = interleaved[j];
    }
  }
}

void AudioBuffer::InterleaveTo(AudioFrame* frame, bool data_changed) const {
  TAVRO_CHECK(frame != nullptr);
  // After Mix the buffer counts one channel, so the caller has to set the frame to one channel
  // before calling this.
  TAVRO_CHECK_EQ(frame->num_channels_, num_channels_);
  TAVRO_CHECK_EQ(frame->samples_per_channel_, samples_per_channel_);

  // Activity goes back even when the samples did not change, hence its place before the early
  // return.
  frame->vad_activity_ = activity_;
  if (!data_changed) return;

  if (num_channels_ == 1) {
    // A mono block worked on in the frame itself needs no copy; a mixed one, or a block read
    // from another frame, is copied.
    const int16_t* source = data(0);
    if (source != frame->data_)
      memcpy(frame->data_, source, samples_per_channel_ * sizeof(*source));
    return;
  }
  int16_t* interleaved = frame->data_;
  for (int c = 0; c < num_channels_; ++c) {
    const int16_t* source = channels_[c].data;
    for (int i = 0, j = c; i < samples_per_channel_; ++i, j += num_channels_) {
      interleaved[j] = source[i];
    }
  }
}

void AudioBuffer::Mix(int num_mixed_channels) {
  // Only stereo to mono is supported.
  TAVRO_CHECK_EQ(num_channels_, 2);
  TAVRO_CHECK_EQ(num_mixed_channels, 1);
  // Mixes in place over channel 0, so the left channel is lost. Band data is not mixed here.
  StereoToMono(channels_[0].data, channels_[1].data, channels_[0].data, samples_per_channel_);
  num_channels_ = num_mixed_channels;
  data_was_mixed_ = true;
}

void AudioBuffer::CopyAndMix(int num_mixed_channels) {
  TAVRO_CHECK_EQ(num_channels_, 2);
  TAVRO_CHECK_EQ(num_mixed_channels, 1);
  // Leaves both channels and num_channels_ as they were; the mix is read through mixed_data().
  StereoToMono(channels_[0].data, channels_[1].data, mixed_channels_[0].data, samples_per_channel_);
  num_mixed_channels_ = num_mixed_channels;
}

void AudioBuffer::CopyAndMixLowPass(int num_mixed_channels) {
  TAVRO_CHECK_EQ(num_channels_, 2);
  TAVRO_CHECK_EQ(num_mixed_channels, 1);
  StereoToMono(low_pass_split_data(0), low_pass_split_data(1), mixed_low_pass_channels_[0].data,
               samples_per_split_channel_);
  num_mixed_low_pass_channels_ = num_mixed_channels;
}

void AudioBuffer::CopyLowPassToReference() {
  reference_copied_ = true;
  for (int c = 0; c < num_channels_; ++c) {
    memcpy(low_pass_reference_channels_[c].data, low_pass_split_data(c),
           samples_per_split_channel_ * sizeof(int16_t));
  }
}

void AudioBuffer::ClearHighPassSplitData() {
  // Nothing to clear without split storage, where high_pass_split_data() returns null.
  if (split_channels_ == nullptr) return;
  for (int c = 0; c < num_channels_; ++c) {
    memset(split_channels_[c].high_pass_data, 0, samples_per_split_channel_ * sizeof(int16_t));
  }
}

void AudioBuffer::StereoToMono(const int16_t* left, const int16_t* right, int16_t* out,
                               int samples_per_channel) {
  TAVRO_CHECK(left != nullptr && right != nullptr && out != nullptr);
  for (int i = 0; i < samples_per_channel; ++i) {
    // The sum is formed in int, so 32767 + 32767 = 65534 halves to 32767 without wrapping. The
    // shift rounds down: -3 + 0 gives -2. Both inputs at i are read before out[i] is written,
    // which lets Mix pass the left channel as the output.
    out[i] = static_cast<int16_t>((static_cast<int>(left[i]) + right[i]) >> 1);
  }
}

}  // namespace TavroRTC
