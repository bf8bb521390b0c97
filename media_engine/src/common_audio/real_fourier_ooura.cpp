#include "common_audio/real_fourier_ooura.h"

#include <cmath>
#include <cstring>

#include "common_audio/rdft.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

size_t IndexTableSize(size_t length) {
  return 2 + static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(length))));
}

void Conjugate(std::complex<float>* array, size_t length) {
  for (size_t i = 0; i < length; ++i) array[i] = std::conj(array[i]);
}

}  // namespace

RealFourierOoura::RealFourierOoura(int fft_order)
    : order_(fft_order),
      length_(TransformLength(fft_order)),
      complex_length_(SpectrumLength(fft_order)),
      work_ip_(new size_t[IndexTableSize(length_)]()),
      work_w_(new float[complex_length_]()) {
  TAVRO_CHECK_GE(fft_order, 1);
}

void RealFourierOoura::Forward(const float* src, std::complex<float>* dest) const {
  float* dest_float = reinterpret_cast<float*>(dest);
  memcpy(dest_float, src, length_ * sizeof(float));
  TavroRtc_rdft(length_, 1, dest_float, work_ip_.get(), work_w_.get());
  // The transform packs the Nyquist term beside bin 0; move it to its own bin.
  dest[complex_length_ - 1] = std::complex<float>(dest[0].imag(), 0.0f);
  dest[0] = std::complex<float>(dest[0].real(), 0.0f);
  // It computes the conjugate of the usual forward transform.
  Conjugate(dest, complex_length_);
}

void RealFourierOoura::Inverse(const std::complex<float>* src, float* dest) const {
  std::complex<float>* dest_complex = reinterpret_cast<std::complex<float>*>(dest);
  // Conjugate the first n / 2 bins back into the transform's layout, with the Nyquist term
  // beside bin 0.
  for (size_t i = 0; i < complex_length_ - 1; ++i) dest_complex[i] = std::conj(src[i]);
  dest[1] = src[complex_length_ - 1].real();
  TavroRtc_rdft(length_, -1, dest, work_ip_.get(), work_w_.get());
  const float scale = 2.0f / static_cast<float>(length_);
  for (size_t i = 0; i < length_; ++i) dest[i] *= scale;
}

}  // namespace TavroRTC
