// Window shapes for the spectral modules.
#pragma once

#include <cstddef>

namespace TavroRTC {

class WindowGenerator {
 public:
  // window[i] = 0.5 (1 - cos(2 pi i / (length - 1))); length must be above 1.
  static void Hanning(int length, float* window);
  // Kaiser-Bessel-derived window of the given alpha: symmetric, and for an even length its two
  // halves are power-complementary (w[i]^2 + w[i + length / 2]^2 = 1). length must be above 1.
  static void KaiserBesselDerived(float alpha, size_t length, float* window);

 private:
  WindowGenerator() = delete;
};

}  // namespace TavroRTC
