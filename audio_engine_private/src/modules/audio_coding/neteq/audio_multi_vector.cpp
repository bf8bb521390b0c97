/*
 * Handles multichannel audio as one heap-allocated AudioVector per channel and converts between
 * interleaved and per-channel samples. Appends, removals and overwrites run the same operation
 * with the same length on each channel, which keeps the channels equally long; Size() and Empty()
 * look at channel 0 alone and rely on that. Lengths count samples per channel, except in
 * PushBackInterleaved and in the results of the interleaved reads, which count values over all
 * channels. The three reads end in ReadInterleavedFromIndex, which does the copying.
 */
#include "modules/audio_coding/neteq/audio_multi_vector.h"

#include <algorithm>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

AudioMultiVector::AudioMultiVector(size_t N) : num_channels_(N) {
  TAVRO_CHECK_GT(N, 0u);
  for (size_t n = 0; n < N; ++n) channels_.push_back(new AudioVector);
}

AudioMultiVector::AudioMultiVector(size_t N, size_t initial_size) : num_channels_(N) {
  TAVRO_CHECK_GT(N, 0u);
  for (size_t n = 0; n < N; ++n) channels_.push_back(new AudioVector(initial_size));
}

AudioMultiVector::~AudioMultiVector() {
  for (AudioVector* channel : channels_) delete channel;
}

void AudioMultiVector::Clear() {
  for (AudioVector* channel : channels_) channel->Clear();
}

void AudioMultiVector::Zeros(size_t length) {
  for (AudioVector* channel : channels_) {
    // Clear comes first because Extend appends: without it a vector of 100 samples would end up
    // with 100 + length. The array is kept, so a length within its capacity allocates nothing.
    channel->Clear();
    channel->Extend(length);
  }
}

void AudioMultiVector::CopyFrom(AudioMultiVector* copy_to) const {
  if (copy_to == nullptr) return;
  TAVRO_CHECK_GE(copy_to->Channels(), num_channels_);
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CopyFrom(&(*copy_to)[i]);
}

void AudioMultiVector::PushBackInterleaved(const int16_t* append_this, size_t length) {
  TAVRO_CHECK_EQ(length % num_channels_, 0u);
  if (num_channels_ == 1) {
    channels_[0]->PushBack(append_this, length);
    return;
  }
  // De-interleaved straight into the channels, so that a pre-sized owner allocates nothing.
  const size_t per_channel = length / num_channels_;
  // With 2 channels and length 6, per_channel is 3 and channel 1 takes values 1, 3 and 5. Extend
  // runs before the writes because operator[] is unchecked and needs the samples to exist.
  for (size_t c = 0; c < num_channels_; ++c) {
    AudioVector& channel = *channels_[c];
    const size_t start = channel.Size();
    channel.Extend(per_channel);
    for (size_t i = 0; i < per_channel; ++i)
      channel[start + i] = append_this[i * num_channels_ + c];
  }
}

void AudioMultiVector::PushBack(const AudioMultiVector& append_this) {
  TAVRO_CHECK_EQ(num_channels_, append_this.num_channels_);
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i]);
}

void AudioMultiVector::PushBackFromIndex(const AudioMultiVector& append_this, size_t index) {
  TAVRO_CHECK_LT(index, append_this.Size());
  index = std::min(index, append_this.Size() - 1);
  const size_t length = append_this.Size() - index;
  TAVRO_CHECK_EQ(num_channels_, append_this.num_channels_);
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(&append_this[i][index], length);
}

void AudioMultiVector::PopFront(size_t length) {
  for (AudioVector* channel : channels_) channel->PopFront(length);
}

void AudioMultiVector::PopBack(size_t length) {
  for (AudioVector* channel : channels_) channel->PopBack(length);
}

size_t AudioMultiVector::ReadInterleaved(size_t length, int16_t* destination) const {
  return ReadInterleavedFromIndex(0, length, destination);
}

size_t AudioMultiVector::ReadInterleavedFromIndex(size_t start_index, size_t length,
                                                  int16_t* destination) const {
  if (destination == nullptr) return 0;
  TAVRO_CHECK_LE(start_index, Size());
  start_index = std::min(start_index, Size());
  // Comparing with the remainder avoids the overflow that start_index + length could have. With
  // 480 samples, start 400 and length 160, 80 per channel are read, and two channels return 160.
  if (length > Size() - start_index) length = Size() - start_index;
  if (num_channels_ == 1) {
    for (size_t i = 0; i < length; ++i) destination[i] = (*channels_[0])[start_index + i];
    return length;
  }
  size_t written = 0;
  for (size_t i = start_index; i < start_index + length; ++i) {
    for (size_t c = 0; c < num_channels_; ++c) destination[written++] = (*channels_[c])[i];
  }
  return written;
}

size_t AudioMultiVector::ReadInterleavedFromEnd(size_t length, int16_t* destination) const {
  // Clamped before the subtraction, which would otherwise wrap for a length above Size().
  length = std::min(length, Size());
  return ReadInterleavedFromIndex(Size() - length, length, destination);
}

// AudioVector clamps position to its size and grows when the data run past the end; equal channel
// lengths make that come out the same for each channel.
void AudioMultiVector::OverwriteAt(const AudioMultiVector& insert_this, size_t length,
                                   size_t position) {
  TAVRO_CHECK_EQ(num_channels_, insert_this.num_channels_);
  TAVRO_CHECK_LE(length, insert_this.Size());
  length = std::min(length, insert_this.Size());
  if (length == 0) return;
  for (size_t i = 0; i < num_channels_; ++i) {
    channels_[i]->OverwriteAt(&insert_this[i][0], length, position);
  }
}

void AudioMultiVector::CrossFade(const AudioMultiVector& append_this, size_t fade_length) {
  TAVRO_CHECK_EQ(num_channels_, append_this.num_channels_);
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CrossFade(append_this[i], fade_length);
}

size_t AudioMultiVector::Channels() const { return num_channels_; }

size_t AudioMultiVector::Size() const {
  TAVRO_CHECK(!channels_.empty());
  return channels_[0]->Size();
}

void AudioMultiVector::AssertSize(size_t required_size) {
  if (Size() < required_size) {
    // Fixed before the loop, since Size() reads channel 0 and its Extend would turn the difference
    // into 0 for the others.
    const size_t extend_length = required_size - Size();
    for (AudioVector* channel : channels_) channel->Extend(extend_length);
  }
}

bool AudioMultiVector::Empty() const {
  TAVRO_CHECK(!channels_.empty());
  return channels_[0]->Empty();
}

const AudioVector& AudioMultiVector::operator[](size_t index) const { return *channels_[index]; }

AudioVector& AudioMultiVector::operator[](size_t index) { return *channels_[index]; }

}  // namespace TavroRTC
