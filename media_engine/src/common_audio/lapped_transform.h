// Spectral analysis of a chunked multi-channel float stream: a blocker cuts the stream into
// windowed, overlapping blocks of a power-of-two length and each block's forward real Fourier
// transform is handed to a SpectrumCallback. Analysis only: no inverse transform follows and
// the output arrays of FeedChunk keep their contents.
//
// Bad construction arguments (no channels, zero lengths, no callback, a block length that is
// not a power of two) end the process. Single-threaded.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

#include "common_audio/aligned_array.h"
#include "common_audio/blocker.h"
#include "common_audio/real_fourier.h"

namespace TavroRTC {

class SpectrumCallback {
 public:
  virtual ~SpectrumCallback() {}
  // in_block: num_in_channels spectra of num_frequencies bins.
  virtual void OnSpectrum(const std::complex<float>* const* in_block, size_t num_in_channels,
                          size_t num_frequencies, size_t num_out_channels,
                          std::complex<float>* const* out_block) = 0;
};

class LappedTransform {
 public:
  // window: block_length values.
  LappedTransform(size_t num_in_channels, size_t num_out_channels, size_t chunk_length,
                  const float* window, size_t block_length, size_t shift_amount,
                  SpectrumCallback* callback);

  LappedTransform(const LappedTransform&) = delete;
  LappedTransform& operator=(const LappedTransform&) = delete;

  void FeedChunk(const float* const* in_chunk, float* const* out_chunk);

  size_t num_in_channels() const { return num_in_channels_; }
  size_t num_out_channels() const { return num_out_channels_; }
  size_t chunk_length() const { return chunk_length_; }
  size_t spectrum_length() const { return cplx_length_; }

 private:
  class BlockThunk : public BlockerCallback {
   public:
    explicit BlockThunk(LappedTransform* parent) : parent_(parent) {}
    void OnBlock(const float* const* input, size_t num_frames, size_t num_input_channels,
                 size_t num_output_channels, float* const* output) override;

   private:
    LappedTransform* const parent_;
  } blocker_callback_;  // given to the blocker; reaches the members below only from OnBlock

  const size_t num_in_channels_;
  const size_t num_out_channels_;
  const size_t block_length_;
  const size_t chunk_length_;
  SpectrumCallback* const block_processor_;
  Blocker blocker_;
  std::unique_ptr<RealFourier> fft_;
  const size_t cplx_length_;
  AlignedArray<float> real_buf_;
  AlignedArray<std::complex<float>> cplx_pre_;
  AlignedArray<std::complex<float>> cplx_post_;
};

}  // namespace TavroRTC
