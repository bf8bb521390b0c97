// Least-squares fits of tones to a signal, to judge filters and resamplers on what they do to
// amplitudes and frequencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavro_test {

const double kPi = 3.14159265358979323846;

struct Fit {
  std::vector<double> amplitude;
  std::vector<double> phase;      // radians, of cos(2 pi f i / rate + phase)
  std::vector<double> frequency;  // as fitted (equal to the given ones unless refined)
  double residual_rms = 0;
};

// Fits sum of a_k cos + b_k sin at the given frequencies, plus a constant, to x[start ..].
Fit FitTones(const std::vector<double>& x, size_t start, const std::vector<double>& freqs,
             double rate);
Fit FitTones(const std::vector<int16_t>& x, size_t start, const std::vector<double>& freqs,
             double rate);
// The same, with each frequency moved within +-span_hz to where the fit leaves the least.
Fit FitTonesAndFrequencies(const std::vector<double>& x, size_t start, std::vector<double> freqs,
                           double rate, double span_hz);

// Sum of amplitude x sin(2 pi f i / rate + 0.3), rounded to int16.
std::vector<int16_t> Tones(const std::vector<std::pair<double, double>>& freq_amp, double rate,
                           size_t length);

double Db(double ratio);

}  // namespace tavro_test
