// Signals for the encoder analysis suites: harmonic tones, white noise, autoregressive processes
// and the speech fixture at the four internal rates.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "speech_fixture.h"

namespace halc_test {

// A tone of f0 with every harmonic below 0.45 fs, harmonic h at amplitude / h.
inline std::vector<int16_t> HarmonicTone(int fs_hz, double f0, int n, double amplitude) {
  std::vector<int16_t> out(n);
  int harmonics = (int)(0.45 * fs_hz / f0);
  double norm = 0;
  for (int h = 1; h <= harmonics; h++) norm += 1.0 / h;
  for (int i = 0; i < n; i++) {
    double v = 0;
    for (int h = 1; h <= harmonics; h++) v += std::sin(2 * M_PI * f0 * h * i / fs_hz + 0.3 * h) / h;
    out[i] = (int16_t)std::lrint(amplitude * v / norm);
  }
  return out;
}

// A harmonic tone (harmonic h at amplitude / h, all below 0.45 fs) whose period glides by 6 %
// around period_ms, once every 0.3 s.
inline std::vector<int16_t> GlidingHarmonicTone(int fs_hz, double period_ms, int n, double amplitude) {
  std::vector<int16_t> out(n);
  double phase = 0;
  for (int i = 0; i < n; i++) {
    double f0 = 1000.0 / period_ms * (1.0 + 0.06 * std::sin(2 * M_PI * i / (0.3 * fs_hz)));
    phase += 2 * M_PI * f0 / fs_hz;
    double v = 0;
    for (int h = 1; h * f0 < 0.45 * fs_hz; h++) v += std::sin(h * phase) / h;
    out[i] = (int16_t)std::lrint(amplitude * v);
  }
  return out;
}

inline std::vector<int16_t> WhiteNoise(int n, double rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, rms);
  std::vector<int16_t> out(n);
  for (auto& v : out) {
    double x = g(gen);
    v = (int16_t)std::lrint(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
  }
  return out;
}

// White noise through the all-pole filter 1 / (1 - sum a[k] z^-(k+1)).
inline std::vector<int16_t> ArProcess(const std::vector<double>& a, int n, double rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, rms);
  std::vector<double> y(n + a.size(), 0.0);
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; i++) {
    double v = g(gen);
    for (size_t k = 0; k < a.size(); k++) v += a[k] * y[a.size() + i - 1 - k];
    y[a.size() + i] = v;
    out[i] = (int16_t)std::lrint(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
  return out;
}

// Prediction coefficients of a stable all-pole filter with resonances at the given frequencies
// (Hz) and pole radius, order 2 x the number of resonances.
inline std::vector<double> ResonatorAr(const std::vector<double>& freqs_hz, double radius, int fs_hz) {
  std::vector<double> poly = {1.0};  // 1 + c1 z^-1 + ...
  for (double f : freqs_hz) {
    double c1 = -2 * radius * std::cos(2 * M_PI * f / fs_hz), c2 = radius * radius;
    std::vector<double> next(poly.size() + 2, 0.0);
    for (size_t i = 0; i < poly.size(); i++) {
      next[i] += poly[i];
      next[i + 1] += c1 * poly[i];
      next[i + 2] += c2 * poly[i];
    }
    poly = next;
  }
  std::vector<double> a(poly.size() - 1);
  for (size_t k = 0; k < a.size(); k++) a[k] = -poly[k + 1];
  return a;
}

// The speech fixture at 8, 12, 16 or 24 kHz (12 and 24 resampled from 16).
inline std::vector<int16_t> SpeechAt(int fs_hz) {
  if (fs_hz == 8000 || fs_hz == 16000) return LoadSpeech(fs_hz);
  return codec_test::LoadSpeech(fs_hz);
}

}  // namespace halc_test
