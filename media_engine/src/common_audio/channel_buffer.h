// A multi-channel block of samples in one zeroed allocation, with pointers per channel (for each
// band) and per band (for each channel); the blocker keeps its blocks in it with one band. Band
// or channel access beyond the buffer is a programming error.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

template <typename T>
class ChannelBuffer {
 public:
  ChannelBuffer(size_t num_frames, size_t num_channels, size_t num_bands = 1)
      : data_(new T[num_frames * num_channels]()),
        channels_(num_channels * num_bands),
        bands_(num_channels * num_bands),
        num_frames_(num_frames),
        num_frames_per_band_(num_frames / num_bands),
        num_channels_(num_channels),
        num_bands_(num_bands) {
    for (size_t i = 0; i < num_channels_; ++i) {
      for (size_t j = 0; j < num_bands_; ++j) {
        channels_[j * num_channels_ + i] = &data_[i * num_frames_ + j * num_frames_per_band_];
        bands_[i * num_bands_ + j] = channels_[j * num_channels_ + i];
      }
    }
  }

  T* const* channels(size_t band = 0) {
    TAVRO_CHECK_LT(band, num_bands_);
    return &channels_[band * num_channels_];
  }
  const T* const* channels(size_t band = 0) const {
    TAVRO_CHECK_LT(band, num_bands_);
    return &channels_[band * num_channels_];
  }

  // The bands of one channel.
  T* const* bands(size_t channel) {
    TAVRO_CHECK_LT(channel, num_channels_);
    return &bands_[channel * num_bands_];
  }
  const T* const* bands(size_t channel) const {
    TAVRO_CHECK_LT(channel, num_channels_);
    return &bands_[channel * num_bands_];
  }
  size_t num_frames() const { return num_frames_; }
  size_t num_frames_per_band() const { return num_frames_per_band_; }
  size_t num_channels() const { return num_channels_; }
  size_t num_bands() const { return num_bands_; }

 private:
  std::unique_ptr<T[]> data_;
  std::vector<T*> channels_;
  std::vector<T*> bands_;
  const size_t num_frames_;
  const size_t num_frames_per_band_;
  const size_t num_channels_;
  const size_t num_bands_;
};

}  // namespace TavroRTC
