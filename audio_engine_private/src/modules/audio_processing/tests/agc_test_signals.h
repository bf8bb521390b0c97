// Signals for the gain-control tests: the speech fixture at a chosen active level, tones,
// noise, and level measures in dBFS.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tavro_test {

inline double AgcDbfs(double rms) { return 20.0 * std::log10(std::max(rms, 1e-9) / 32768.0); }

inline double AgcRms(const int16_t* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(s / n) : 0.0;
}

// RMS over the 10 ms frames within 30 dB of the loudest one: the level of the speech itself,
// not of the pauses.
inline double AgcActiveRms(const std::vector<int16_t>& x, int rate) {
  const size_t frame = rate / 100;
  double loudest = 0;
  for (size_t i = 0; i + frame <= x.size(); i += frame) {
    loudest = std::max(loudest, AgcRms(&x[i], frame));
  }
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i + frame <= x.size(); i += frame) {
    const double r = AgcRms(&x[i], frame);
    if (r > loudest * 0.0316) {
      sum += r * r;
      ++count;
    }
  }
  return count ? std::sqrt(sum / count) : 0.0;
}

// The samples scaled so that their active level is `dbfs`; as doubles so that the caller can
// apply further gains before rounding.
inline std::vector<double> AgcScaledToActiveLevel(const std::vector<int16_t>& x, int rate,
                                                  double dbfs) {
  const double gain = 32768.0 * std::pow(10.0, dbfs / 20.0) / AgcActiveRms(x, rate);
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * gain;
  return out;
}

inline int16_t AgcSaturate(double v) {
  return static_cast<int16_t>(std::lround(std::min(32767.0, std::max(-32768.0, v))));
}

// White noise at an RMS of `dbfs`.
inline std::vector<int16_t> AgcWhiteNoise(size_t n, double dbfs, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, 32768.0 * std::pow(10.0, dbfs / 20.0));
  std::vector<int16_t> out(n);
  for (auto& v : out) v = AgcSaturate(dist(gen));
  return out;
}

// Pink noise (Kellet's filter over white noise) at an RMS of `dbfs`.
inline std::vector<int16_t> AgcPinkNoise(size_t n, double dbfs, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  std::vector<double> y(n);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = dist(gen);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    y[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    b6 = w * 0.115926;
  }
  double s = 0;
  for (double v : y) s += v * v;
  const double gain = 32768.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(s / n);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = AgcSaturate(y[i] * gain);
  return out;
}

}  // namespace tavro_test
