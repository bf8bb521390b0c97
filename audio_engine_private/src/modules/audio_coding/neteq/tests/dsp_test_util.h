// Signals and measurements for the NetEq signal-processing suites: a synthetic vowel, white and
// pink noise, periodic tones, sync buffers holding a history, and level, correlation and band
// spectrum measures.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace TavroRTC {
namespace test {

// Wide enough that the cast result does not depend on the platform's optional M_PI macro.
const double kPi = 3.14159265358979323846;

// Clamping comes before the cast because converting a double outside the int16_t range is
// undefined. Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3.
inline int16_t Clip16(double v) {
  return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
}

// Harmonics of f0 shaped by three formant resonances (an /a/-like vowel), peak near `peak`.
inline std::vector<int16_t> Vowel(int rate, size_t n, double f0 = 150.0, double peak = 12000.0) {
  const double formants[3][2] = {{700, 110}, {1220, 120}, {2600, 160}};
  std::vector<double> x(n, 0.0);
  // The fixed seed gives each harmonic the same phase on every run. One phase is drawn per
  // harmonic, before its samples, so the phases do not depend on n.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> phase(0, 2 * kPi);
  // Harmonics stop short of 90% of half the rate, or of 5 kHz if that is lower. At 8000 Hz the
  // limit is 3600, so with f0 = 150 the last one is k = 23 (3450 Hz).
  for (int k = 1; k * f0 < std::min(rate / 2.0 * 0.9, 5000.0); ++k) {
    const double f = k * f0;
    double gain = 1.0;
    for (const auto& fb : formants) {
      // Second-order resonance with a centre and a bandwidth in Hz. At f = 700 the real part
      // vanishes and |d| = 110 / 700, a gain of about 6.4; far above the centre the gain falls
      // with the square of f.
      const std::complex<double> d(1.0 - (f / fb[0]) * (f / fb[0]), f * fb[1] / (fb[0] * fb[0]));
      gain /= std::abs(d);
    }
    const double ph = phase(rng);
    for (size_t i = 0; i < n; ++i) x[i] += gain * std::sin(2 * kPi * f * i / rate + ph);
  }
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  std::vector<int16_t> out(n);
  // Scaling by the largest magnitude puts the biggest sample at `peak`, whatever the harmonics sum
  // to.
  for (size_t i = 0; i < n; ++i) out[i] = Clip16(x[i] * peak / m);
  return out;
}

// Here rms is the spread of the distribution, so a short vector only comes near it, whereas
// PinkNoise scales to the level it measures.
inline std::vector<int16_t> WhiteNoise(size_t n, double rms, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, rms);
  std::vector<int16_t> out(n);
  for (auto& v : out) v = Clip16(g(rng));
  return out;
}

// 1/f noise (Paul Kellet's filter over white noise), optionally high-passed, scaled to rms.
inline std::vector<int16_t> PinkNoise(size_t n, double rms, unsigned seed = 2,
                                      double highpass_hz = 0, int rate = 16000) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = g(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    x[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    // Stored after x[i] is formed, so b6 adds the previous sample's white noise to the sum; moving
    // it up would change the spectrum.
    b6 = w * 0.115926;
  }
  if (highpass_hz > 0) {
    // One-pole high-pass: leaves the 1/f slope above the corner.
    const double a = std::exp(-2 * kPi * highpass_hz / rate);
    double prev_in = 0, prev_out = 0;
    for (size_t i = 0; i < n; ++i) {
      const double y = a * (prev_out + x[i] - prev_in);
      // The filter works in place, so the input sample must be saved before x[i] is overwritten
      // with y.
      prev_in = x[i];
      prev_out = y;
      x[i] = y;
    }
  }
  double s = 0;
  for (double v : x) s += v * v;
  // Measured after the high-pass, so the power it removed is made up for. Only rounding and
  // clipping can then move the result off rms.
  const double k = rms / std::sqrt(s / n);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = Clip16(x[i] * k);
  return out;
}

// A periodic, harmonic-rich signal with a period of exactly `period` samples.
inline std::vector<int16_t> Periodic(size_t period, size_t n, double amplitude = 8000.0) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Taking the phase from i % period makes samples one period apart identical, with no rounding
    // drift over a long signal. The three sines sum to at most 1.05 times the amplitude, 8400 by
    // default.
    const double t = 2 * kPi * static_cast<double>(i % period) / period;
    out[i] = Clip16(amplitude * (0.6 * std::sin(t) + 0.3 * std::sin(2 * t + 0.5) +
                                 0.15 * std::sin(3 * t + 1.0)));
  }
  return out;
}

// `to` is cut to the vector's size, so the default reads to the end; a `from` at or past it gives
// an empty result.
inline std::vector<int16_t> Samples(const AudioVector& v, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, v.Size());
  std::vector<int16_t> out;
  for (size_t i = from; i < to; ++i) out.push_back(v[i]);
  return out;
}

// Pushes history into a sync buffer of the same length, all of it counted as played.
inline void FillHistory(SyncBuffer* sync, const std::vector<int16_t>& history) {
  AudioMultiVector v(sync->Channels());
  // Each channel receives the same samples, so the channels start out identical.
  for (size_t ch = 0; ch < sync->Channels(); ++ch) v[ch].PushBack(history.data(), history.size());
  sync->PushBack(v);
  sync->set_next_index(sync->Size());
}

inline double Power(const std::vector<int16_t>& x, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, x.size());
  // Leaving early on an empty range also keeps the unsigned to - from below from wrapping or being
  // zero.
  if (to <= from) return 0;
  double s = 0;
  for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return s / (to - from);
}

// Takes a ratio of powers, not amplitudes. The floor keeps silence finite: a ratio of 0 gives -300
// dB.
inline double Db(double ratio) { return 10 * std::log10(std::max(ratio, 1e-30)); }

// Normalised to -1..1, so a change of gain alone does not matter; the mean is not removed. If
// either side is silent the result is 0 instead of a division by zero.
inline double Correlation(const int16_t* a, const int16_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
}

inline double MeanAbsDiff(const std::vector<int16_t>& x) {
  double s = 0;
  for (size_t i = 1; i < x.size(); ++i) s += std::abs(x[i] - x[i - 1]);
  return x.size() > 1 ? s / (x.size() - 1) : 0;
}

// Root mean square of the first difference: the signal's typical step.
inline double RmsDiff(const std::vector<int16_t>& x) {
  double s = 0;
  // The cast makes the product a double: a step of 65535 squared would overflow an int.
  for (size_t i = 1; i < x.size(); ++i) s += static_cast<double>(x[i] - x[i - 1]) * (x[i] - x[i - 1]);
  return x.size() > 1 ? std::sqrt(s / (x.size() - 1)) : 0;
}

inline int MaxAbsDiff(const std::vector<int16_t>& x, size_t from = 1, size_t to = SIZE_MAX) {
  to = std::min(to, x.size());
  int m = 0;
  // Each index names the later sample of a pair, so from = 10 includes the step from x[9] to
  // x[10]. The lower bound of 1 keeps x[i - 1] inside the vector.
  for (size_t i = std::max<size_t>(from, 1); i < to; ++i) m = std::max(m, std::abs(x[i] - x[i - 1]));
  return m;
}

// Mean power per band (Hann-windowed 512-point DFTs, averaged over frames) for the band edges.
inline std::vector<double> BandPowers(const std::vector<int16_t>& x, int rate,
                                      const std::vector<double>& edges) {
  const size_t kN = 512;
  std::vector<double> bins(kN / 2 + 1, 0.0);
  std::vector<std::complex<double>> twiddle(kN);
  for (size_t k = 0; k < kN; ++k) twiddle[k] = std::polar(1.0, -2 * kPi * k / kN);
  size_t frames = 0;
  // Frames overlap by half, so 1024 samples give three, at 0, 256 and 512. A tail too short for a
  // frame is left out, and input under 512 samples leaves all bands at 0.
  for (size_t start = 0; start + kN <= x.size(); start += kN / 2, ++frames) {
    std::vector<std::complex<double>> a(kN);
    for (size_t i = 0; i < kN; ++i) {
      a[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * kPi * i / kN));
    }
    // Iterative radix-2 FFT.
    for (size_t i = 1, j = 0; i < kN; ++i) {
      // j counts in bit-reversed order: the carry runs down from the top bit, so i = 1, 2, 3 gives
      // j = 256, 128, 384. Swapping only when i < j exchanges each pair once.
      size_t bit = kN >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= kN; len <<= 1) {
      for (size_t i = 0; i < kN; i += len) {
        for (size_t k = 0; k < len / 2; ++k) {
          const std::complex<double> u = a[i + k];
          // The stride kN / len lets one table serve all stages: at len = 8, k = 1 reads
          // twiddle[64].
          const std::complex<double> v = a[i + k + len / 2] * twiddle[k * (kN / len)];
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
        }
      }
    }
    for (size_t k = 0; k <= kN / 2; ++k) bins[k] += std::norm(a[k]);
  }
  std::vector<double> bands;
  for (size_t b = 0; b + 1 < edges.size(); ++b) {
    double s = 0;
    int count = 0;
    for (size_t k = 0; k <= kN / 2; ++k) {
      const double f = static_cast<double>(k) * rate / kN;
      // Bands are half open, so a bin on a shared edge counts only in the upper band. At 16 kHz
      // the bins lie 31.25 Hz apart, and a band narrower than that may hold none and report 0.
      if (f >= edges[b] && f < edges[b + 1]) s += bins[k], ++count;
    }
    bands.push_back(count > 0 && frames > 0 ? s / count / frames : 0);
  }
  return bands;
}

// Band levels in dB relative to their own mean level.
inline std::vector<double> RelativeShapeDb(const std::vector<double>& bands) {
  double mean = 0;
  // The mean is taken over the dB values, so an overall gain shifts every band equally and cancels
  // out.
  for (double b : bands) mean += Db(b);
  mean /= bands.size();
  std::vector<double> out;
  for (double b : bands) out.push_back(Db(b) - mean);
  return out;
}

// Frequency of the strongest component between lo and hi Hz (0.25 Hz steps).
inline double PeakFrequency(const std::vector<int16_t>& x, size_t from, size_t n, int rate,
                            double lo, double hi) {
  double best_f = lo, best = -1;
  for (double f = lo; f <= hi; f += 0.25) {
    // Correlates directly at each step, which allows a grid finer than FFT bins. The caller must
    // keep from + n within x; on a tie the lower frequency stays.
    double re = 0, im = 0;
    const double w = 2 * kPi * f / rate;
    for (size_t i = 0; i < n; ++i) {
      re += x[from + i] * std::cos(w * i);
      im += x[from + i] * std::sin(w * i);
    }
    const double p = re * re + im * im;
    if (p > best) best = p, best_f = f;
  }
  return best_f;
}

}  // namespace test
}  // namespace TavroRTC
