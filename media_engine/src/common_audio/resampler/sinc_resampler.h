// Band-limited resampling of a float signal by an arbitrary ratio with a windowed-sinc kernel of
// 32 taps, tabulated at 33 sub-sample offsets and interpolated linearly between them.
//
// Kernels are 32-byte aligned for the eight-lane convolution on processors that have it.
//
// Pull-driven: the owner asks for output frames with Resample(), and the resampler asks its
// callback for input in blocks of request_frames whenever it runs dry. Every buffer is taken and
// the kernel built in the constructor; nothing allocates afterwards. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "system_wrappers/interface/aligned_malloc.h"

namespace TavroRTC {

// Supplies the resampler's input.
class SincResamplerCallback {
 public:
  virtual ~SincResamplerCallback() {}
  // Fills exactly `frames` samples at destination.
  virtual void Run(int frames, float* destination) = 0;
};

class SincResampler {
 public:
  static const int kKernelSize = 32;
  static const int kKernelOffsetCount = 32;
  static const int kKernelStorageSize = kKernelSize * (kKernelOffsetCount + 1);

  // io_sample_rate_ratio: input rate / output rate. request_frames: the block the callback is
  // asked for, which must exceed 48 (fatal checks "request_frames_ > 0" and
  // "block_size_ > kKernelSize"). The callback is not owned and must outlive the resampler.
  SincResampler(double io_sample_rate_ratio, int request_frames, SincResamplerCallback* read_cb);
  ~SincResampler();

  SincResampler(const SincResampler&) = delete;
  SincResampler& operator=(const SincResampler&) = delete;

  // Writes exactly `frames` output samples to destination, calling back for input as needed.
  void Resample(int frames, float* destination);

  // Output frames that one callback block yields: the current block size / ratio, truncated.
  int ChunkFrames() const;

  // The block the callback is asked for.
  int request_frames() const { return request_frames_; }

  // The convolution of kKernelSize input samples with two neighbouring kernels, interpolated.
  using ConvolveFn = float (*)(const float* input, const float* k1, const float* k2, double factor);

 private:
  struct AlignedFree {
    void operator()(float* p) const { FreeAligned(p); }
  };
  using AlignedFloats = std::unique_ptr<float[], AlignedFree>;

  static AlignedFloats AllocateFloats(int count);
  void InitializeKernel();
  void UpdateRegions(bool second_load);
  void Flush();

  const double io_sample_rate_ratio_;
  // Fractional read position in the input buffer, relative to r1_.
  double virtual_source_idx_;
  bool buffer_primed_;
  SincResamplerCallback* const read_cb_;
  const int request_frames_;
  // Source samples consumed per refill.
  int block_size_;
  const int input_buffer_size_;

  // The kernels at every sub-sample offset, and the pre-sinc and window values they came from.
  AlignedFloats kernel_storage_;
  AlignedFloats kernel_pre_sinc_storage_;
  AlignedFloats kernel_window_storage_;
  AlignedFloats input_buffer_;

  // r0_ is where the callback writes; r1_ .. r2_ and r3_ .. r4_ are the kernel-sized margins
  // whose samples are carried from one block to the next.
  float* r0_;
  float* const r1_;
  float* const r2_;
  float* r3_;
  float* r4_;

  // The fastest variant the processor runs.
  const ConvolveFn convolve_;
};

}  // namespace TavroRTC
