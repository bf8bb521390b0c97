#include "common_audio/window_generator.h"

#include <cmath>
#include <complex>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const double kPi = 3.14159265358979323846;

// Modified Bessel function of order 0 by its polynomial approximation in (x / 3.75)^2, in
// complex arithmetic so that an imaginary argument is accepted.
std::complex<double> I0(std::complex<double> x) {
  const std::complex<double> y = x / 3.75;
  const std::complex<double> y2 = y * y;
  return 1.0 +
         y2 * (3.5156229 +
               y2 * (3.0899425 +
                     y2 * (1.2067492 + y2 * (0.2659732 + y2 * (0.0360768 + y2 * 0.0045813)))));
}

}  // namespace

void WindowGenerator::Hanning(int length, float* window) {
  TAVRO_CHECK_GT(length, 1);
  TAVRO_CHECK(window != NULL);
  for (int i = 0; i < length; ++i) {
    window[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * kPi * i / (length - 1))));
  }
}

void WindowGenerator::KaiserBesselDerived(float alpha, size_t length, float* window) {
  TAVRO_CHECK_GT(length, 1U);
  TAVRO_CHECK(window != NULL);
  const size_t half = (length + 1) / 2;
  // Cumulative sums of the Kaiser kernel, kept in double and stored as they go.
  double sum = 0.0;
  for (size_t i = 0; i <= half; ++i) {
    const double r = (4.0 * static_cast<double>(i)) / static_cast<double>(length) - 1.0;
    sum += I0(kPi * alpha * std::sqrt(std::complex<double>(1.0 - r * r, 0.0))).real();
    window[i] = static_cast<float>(sum);
  }
  for (size_t i = length - 1; i >= half; --i) {
    window[length - i - 1] = static_cast<float>(std::sqrt(window[length - i - 1] / sum));
    window[i] = window[length - i - 1];
  }
  if (length % 2 == 1) {
    window[half - 1] = static_cast<float>(std::sqrt(window[half - 1] / sum));
  }
}

}  // namespace TavroRTC
