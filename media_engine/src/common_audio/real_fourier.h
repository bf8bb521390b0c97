// Forward and inverse transform between a real block of 2^order samples and its 2^order / 2 + 1
// non-redundant spectrum bins, in the usual sign convention (forward uses exp(-i...)); the
// inverse is normalised, so Inverse(Forward(x)) = x.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

#include "system_wrappers/interface/aligned_malloc.h"

namespace TavroRTC {

class RealFourier {
 public:
  struct AlignedFreeDeleter {
    void operator()(void* ptr) const { FreeAligned(ptr); }
  };
  using fft_real_scoper = std::unique_ptr<float[], AlignedFreeDeleter>;
  using fft_cplx_scoper = std::unique_ptr<std::complex<float>[], AlignedFreeDeleter>;

  // Alignment of the buffers the allocators give.
  static const size_t kFftBufferAlignment = 32;

  // The transform of 2^fft_order points (fft_order >= 1).
  static std::unique_ptr<RealFourier> Create(int fft_order);

  // Smallest order with 2^order >= length; length must be above 0.
  static int TransformOrder(size_t length);
  // 2^order; order must not be negative.
  static size_t TransformLength(int order);
  // Bins of the spectrum of 2^order points: 2^order / 2 + 1.
  static size_t SpectrumLength(int order);

  // Aligned arrays of count floats / complex values.
  static fft_real_scoper AllocRealBuffer(int count);
  static fft_cplx_scoper AllocCplxBuffer(int count);

  virtual ~RealFourier() {}

  // src: 2^order samples; dest: SpectrumLength(order) bins.
  virtual void Forward(const float* src, std::complex<float>* dest) const = 0;
  // src: SpectrumLength(order) bins; dest: 2^order samples.
  virtual void Inverse(const std::complex<float>* src, float* dest) const = 0;

  virtual int Order() const = 0;
};

}  // namespace TavroRTC
