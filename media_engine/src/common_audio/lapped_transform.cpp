/*
 * FeedChunk passes the chunk to the blocker, which calls back into BlockThunk for each complete
 * block before it returns. The thunk transforms every channel into cplx_pre_ and then makes one
 * OnSpectrum call for all channels together. The buffers are members reused for every block, so a
 * callback must copy any spectrum it wants to keep.
 */
#include "common_audio/lapped_transform.h"

#include <algorithm>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

void LappedTransform::BlockThunk::OnBlock(const float* const* input, size_t num_frames,
                                          size_t num_input_channels, size_t num_output_channels,
                                          float* const* output) {
  (void)output;
  TAVRO_CHECK_EQ(num_input_channels, parent_->num_in_channels_);
  TAVRO_CHECK_EQ(num_output_channels, parent_->num_out_channels_);
  TAVRO_CHECK_EQ(parent_->block_length_, num_frames);

  for (size_t i = 0; i < num_input_channels; ++i) {
    // The samples are copied into a row of the aligned buffer, which is what the transform reads.
    std::copy(input[i], input[i] + num_frames, parent_->real_buf_.Row(i));
    parent_->fft_->Forward(parent_->real_buf_.Row(i), parent_->cplx_pre_.Row(i));
  }

  // Recomputes the bin count from the frames received: 256 frames give order 8 and 129 bins, which
  // must match the row length of the spectrum buffers.
  const size_t block_length = RealFourier::SpectrumLength(RealFourier::TransformOrder(num_frames));
  TAVRO_CHECK_EQ(parent_->cplx_length_, block_length);
  parent_->block_processor_->OnSpectrum(parent_->cplx_pre_.Array(), num_input_channels,
                                        parent_->cplx_length_, num_output_channels,
                                        parent_->cplx_post_.Array());
}

// Members are built in declaration order, so fft_ exists before cplx_length_ reads its order, and
// cplx_length_ is known before the spectrum buffers are sized.
LappedTransform::LappedTransform(size_t num_in_channels, size_t num_out_channels,
                                 size_t chunk_length, const float* window, size_t block_length,
                                 size_t shift_amount, SpectrumCallback* callback)
    : blocker_callback_(this),
      num_in_channels_(num_in_channels),
      num_out_channels_(num_out_channels),
      block_length_(block_length),
      chunk_length_(chunk_length),
      block_processor_(callback),
      blocker_(chunk_length_, block_length_, num_in_channels_, num_out_channels_, window,
               shift_amount, &blocker_callback_),
      fft_(RealFourier::Create(RealFourier::TransformOrder(block_length_ > 0 ? block_length_ : 1))),
      cplx_length_(RealFourier::SpectrumLength(fft_->Order())),
      real_buf_(num_in_channels, block_length_, RealFourier::kFftBufferAlignment),
      cplx_pre_(num_in_channels, cplx_length_, RealFourier::kFftBufferAlignment),
      cplx_post_(num_out_channels, cplx_length_, RealFourier::kFftBufferAlignment) {
  TAVRO_CHECK(num_in_channels_ > 0 && num_out_channels_ > 0);
  TAVRO_CHECK_GT(block_length_, 0u);
  TAVRO_CHECK_GT(chunk_length_, 0u);
  TAVRO_CHECK(block_processor_);
  // A power of two shares no bit with the number below it: 256 & 255 is 0, but 240 & 239 is 224.
  // Rounding 240 up to a 256-point transform would read past a 240-sample row. Zero passes this
  // test, so it has its own check above.
  TAVRO_CHECK_EQ(0u, block_length_ & (block_length_ - 1));
}

void LappedTransform::FeedChunk(const float* const* in_chunk, float* const* out_chunk) {
  blocker_.FeedChunk(in_chunk, chunk_length_, num_in_channels_, num_out_channels_, out_chunk);
}

}  // namespace TavroRTC
