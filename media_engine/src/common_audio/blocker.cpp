/*
 * Each FeedChunk call writes one chunk to the input ring, then cuts as many overlapping blocks as
 * start inside that chunk, windows a copy of each and calls the callback synchronously. The ring's
 * read position and frame_offset_ carry the stream's state from one call to the next, so chunks
 * must arrive in stream order.
 */
#include "common_audio/blocker.h"

#include <algorithm>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

// Euclid's algorithm: (160, 128) goes to (128, 32), then (32, 0), giving 32. With a 256-frame
// block the initial delay is then 224.
size_t BlockerGcd(size_t a, size_t b) { return b == 0 ? a : BlockerGcd(b, a % b); }

}  // namespace

Blocker::Blocker(size_t chunk_size, size_t block_size, size_t num_input_channels,
                 size_t num_output_channels, const float* window, size_t shift_amount,
                 BlockerCallback* callback)
    : chunk_size_(chunk_size),
      block_size_(block_size),
      num_input_channels_(num_input_channels),
      num_output_channels_(num_output_channels),
      initial_delay_(block_size_ - BlockerGcd(chunk_size, shift_amount)),
      input_buffer_(num_input_channels, chunk_size_ + initial_delay_),
      output_buffer_(chunk_size_ + initial_delay_, num_output_channels_),
      input_block_(block_size_, num_input_channels_),
      output_block_(block_size_, num_output_channels_),
      window_(new float[block_size_]),
      shift_amount_(shift_amount),
      callback_(callback) {
  TAVRO_CHECK_LE(num_output_channels_, num_input_channels_);
  TAVRO_CHECK_LE(shift_amount_, block_size_);
  // A zero hop would never leave the block loop.
  TAVRO_CHECK_GT(shift_amount_, 0u);
  TAVRO_CHECK(callback_ != nullptr);
  TAVRO_CHECK(window != nullptr);
  std::copy(window, window + block_size_, window_.get());
  // The storage starts zeroed: stepping back over it makes the first block begin with
  // initial-delay frames of silence.
  input_buffer_.MoveReadBackward(initial_delay_);
}

void Blocker::FeedChunk(const float* const* input, size_t chunk_size,
                           size_t num_input_channels, size_t num_output_channels,
                           float* const* output) {
  TAVRO_CHECK_EQ(chunk_size, chunk_size_);
  TAVRO_CHECK_EQ(num_input_channels, num_input_channels_);
  TAVRO_CHECK_EQ(num_output_channels, num_output_channels_);
  (void)output;  // analysis only: the stream passes through untouched

  input_buffer_.Write(input, num_input_channels, chunk_size_);
  // Positions count from the start of this chunk. With chunk 160 and shift 128, blocks start at 0
  // and 128, and the leftover offset 96 is where the next chunk's first block starts.
  size_t position = frame_offset_;
  while (position < chunk_size_) {
    input_buffer_.Read(input_block_.channels(), num_input_channels, block_size_);
    // Only shift_amount_ frames are really consumed; the rest stay readable as the overlap of the
    // next block.
    input_buffer_.MoveReadBackward(block_size_ - shift_amount_);
    for (size_t c = 0; c < num_input_channels_; ++c) {
      float* block = input_block_.channels()[c];
      // The window is applied to the copy, so the overlapping frames in the ring stay unwindowed
      // for the next block.
      for (size_t i = 0; i < block_size_; ++i) block[i] *= window_[i];
    }
    callback_->OnBlock(input_block_.channels(), block_size_, num_input_channels_,
                            num_output_channels_, output_block_.channels());
    position += shift_amount_;
  }
  frame_offset_ = position - chunk_size_;
}

}  // namespace TavroRTC
