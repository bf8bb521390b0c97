// Regroups a stream of fixed-size chunks into overlapping, windowed blocks of another size (a
// power of two for the transforms behind it) and hands each block to a callback. Analysis only:
// the output arrays FeedChunk accepts are never written, so the stream passes through as it is.
//
// The first block of the stream starts block size - gcd(chunk size, shift) frames before the
// first chunk (those frames are silence), so that every later block starts inside a chunk at a
// whole multiple of the gcd. Mismatched sizes or channel counts are programming errors and end
// the process. Single-threaded.
#pragma once

#include <cstddef>
#include <memory>

#include "common_audio/audio_ring_buffer.h"
#include "common_audio/channel_buffer.h"

namespace TavroRTC {

class BlockerCallback {
 public:
  virtual ~BlockerCallback() {}
  // input: num_input_channels arrays of num_frames windowed samples.
  virtual void OnBlock(const float* const* input, size_t num_frames,
                            size_t num_input_channels, size_t num_output_channels,
                            float* const* output) = 0;
};

class Blocker {
 public:
  // window: block_size values, copied. num_output_channels <= num_input_channels and
  // 0 < shift_amount <= block_size, else the process ends.
  Blocker(size_t chunk_size, size_t block_size, size_t num_input_channels,
          size_t num_output_channels, const float* window, size_t shift_amount,
          BlockerCallback* callback);

  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  void FeedChunk(const float* const* input, size_t chunk_size, size_t num_input_channels,
                    size_t num_output_channels, float* const* output);

  size_t initial_delay() const { return initial_delay_; }
  // Where the next block starts inside the next chunk.
  size_t frame_offset() const { return frame_offset_; }

 private:
  const size_t chunk_size_;
  const size_t block_size_;
  const size_t num_input_channels_;
  const size_t num_output_channels_;
  const size_t initial_delay_;
  size_t frame_offset_ = 0;
  AudioRingBuffer input_buffer_;
  // Room for a chunk of output plus the delay; sized, never written, since the blocker only
  // analyses.
  ChannelBuffer<float> output_buffer_;
  ChannelBuffer<float> input_block_;
  ChannelBuffer<float> output_block_;
  std::unique_ptr<float[]> window_;
  const size_t shift_amount_;
  BlockerCallback* const callback_;
};

}  // namespace TavroRTC
