// RealFourier over TavroRtc_rdft; owns its work area, so separate objects may run in parallel.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

#include "common_audio/real_fourier.h"

namespace TavroRTC {

class RealFourierOoura : public RealFourier {
 public:
  explicit RealFourierOoura(int fft_order);

  void Forward(const float* src, std::complex<float>* dest) const override;
  void Inverse(const std::complex<float>* src, float* dest) const override;
  int Order() const override { return order_; }

 private:
  const int order_;
  const size_t length_;
  const size_t complex_length_;
  // The transform fills its tables on the first call; they are only a cache of the length.
  const std::unique_ptr<size_t[]> work_ip_;
  const std::unique_ptr<float[]> work_w_;
};

}  // namespace TavroRTC
