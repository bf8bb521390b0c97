/*
 * Create hides the concrete transform class from callers, and the static helpers turn block
 * lengths into orders and orders into buffer sizes.
 */
#include "common_audio/real_fourier.h"

#include "common_audio/real_fourier_ooura.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

const size_t RealFourier::kFftBufferAlignment;

std::unique_ptr<RealFourier> RealFourier::Create(int fft_order) {
  return std::unique_ptr<RealFourier>(new RealFourierOoura(fft_order));
}

int RealFourier::TransformOrder(size_t length) {
  TAVRO_CHECK_GT(length, 0U);
  int bits = 0;
  // Counts the bits of length - 1, which rounds up: 256 gives 8, 257 gives 9 and 1 gives 0.
  for (size_t v = length - 1; v != 0; v >>= 1) ++bits;
  return bits;
}

size_t RealFourier::TransformLength(int order) {
  TAVRO_CHECK_GE(order, 0);
  return static_cast<size_t>(1) << order;
}

size_t RealFourier::SpectrumLength(int order) { return TransformLength(order) / 2 + 1; }

// The returned pointer releases the memory through FreeAligned, the counterpart of
// AllocateAligned.
RealFourier::fft_real_scoper RealFourier::AllocRealBuffer(int count) {
  return fft_real_scoper(static_cast<float*>(
      AllocateAligned(sizeof(float) * static_cast<size_t>(count), kFftBufferAlignment)));
}

RealFourier::fft_cplx_scoper RealFourier::AllocCplxBuffer(int count) {
  return fft_cplx_scoper(static_cast<std::complex<float>*>(AllocateAligned(
      sizeof(std::complex<float>) * static_cast<size_t>(count), kFftBufferAlignment)));
}

}  // namespace TavroRTC
