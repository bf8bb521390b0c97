/*
 * Measures tones in a signal by linear least squares and generates the test tones. With the
 * frequencies given, the model is linear in its cosine, sine and constant coefficients, so one
 * pass builds the normal equations, elimination solves them and a second pass measures what is
 * left over. When the frequencies are only roughly known, a golden-section search moves them one
 * at a time, scored by a cheaper residual, before the same fit gives the final result.
 */
#include "tone_fit.h"

#include <algorithm>
#include <cmath>

namespace tavro_test {

// Start must lie before the end of x, since the residual is divided by the number of samples used.
// The frequencies must differ from each other and stay away from 0 and rate / 2, where the sine
// column vanishes and leaves no usable pivot.
Fit FitTones(const std::vector<double>& x, size_t start, const std::vector<double>& freqs,
             double rate) {
  const size_t p = 2 * freqs.size() + 1;
  std::vector<double> basis(p);
  auto fill_basis = [&](size_t i) {
    for (size_t k = 0; k < freqs.size(); ++k) {
      const double phase = 2 * kPi * freqs[k] * i / rate;
      basis[2 * k] = std::cos(phase);
      basis[2 * k + 1] = std::sin(phase);
    }
    basis[p - 1] = 1.0;
  };
  // Each row carries its right-hand side, the basis times x, in the extra column p.
  std::vector<std::vector<double>> a(p, std::vector<double>(p + 1, 0.0));
  for (size_t i = start; i < x.size(); ++i) {
    fill_basis(i);
    for (size_t r = 0; r < p; ++r) {
      for (size_t c = 0; c < p; ++c) a[r][c] += basis[r] * basis[c];
      a[r][p] += basis[r] * x[i];
    }
  }
  for (size_t col = 0; col < p; ++col) {  // Gauss-Jordan on the normal equations
    for (size_t r = 0; r < p; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      // Starting at col is enough: the pivot row is already zero to the left of it.
      for (size_t c = col; c <= p; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::vector<double> coef(p);
  for (size_t r = 0; r < p; ++r) coef[r] = a[r][p] / a[r][r];
  Fit fit;
  fit.frequency = freqs;
  for (size_t k = 0; k < freqs.size(); ++k) {
    // a cos(t) + b sin(t) equals A cos(t + phase) with a = A cos(phase) and b = -A sin(phase),
    // hence the minus sign. A pure sine (a = 0, b = 1) gives amplitude 1 and phase -pi / 2.
    fit.amplitude.push_back(std::hypot(coef[2 * k], coef[2 * k + 1]));
    fit.phase.push_back(std::atan2(-coef[2 * k + 1], coef[2 * k]));
  }
  double err = 0;
  for (size_t i = start; i < x.size(); ++i) {
    fill_basis(i);
    double model = 0;
    for (size_t k = 0; k < p; ++k) model += coef[k] * basis[k];
    err += (x[i] - model) * (x[i] - model);
  }
  fit.residual_rms = std::sqrt(err / (x.size() - start));
  return fit;
}

Fit FitTones(const std::vector<int16_t>& x, size_t start, const std::vector<double>& freqs,
             double rate) {
  return FitTones(std::vector<double>(x.begin(), x.end()), start, freqs, rate);
}

namespace {

// The least-squares residual energy of a fit at the given frequencies, from the normal equations
// alone (one pass, the basis by rotation): what the frequency search compares, thousands of times.
double ResidualEnergy(const std::vector<double>& x, size_t start, const std::vector<double>& freqs,
                      double rate) {
  const size_t k_count = freqs.size(), p = 2 * k_count + 1;
  std::vector<double> a(p * (p + 1), 0.0), basis(p), step_cos(k_count), step_sin(k_count);
  double energy = 0;
  for (size_t k = 0; k < k_count; ++k) {
    step_cos[k] = std::cos(2 * kPi * freqs[k] / rate);
    step_sin[k] = std::sin(2 * kPi * freqs[k] / rate);
  }
  basis[p - 1] = 1.0;
  double* const b = basis.data();
  double* const m = a.data();
  for (size_t i = start; i < x.size(); ++i) {
    if ((i - start) % 256 == 0) {  // re-anchored now and then so the rotation does not drift
      for (size_t k = 0; k < k_count; ++k) {
        const double phase = 2 * kPi * freqs[k] * i / rate;
        b[2 * k] = std::cos(phase);
        b[2 * k + 1] = std::sin(phase);
      }
    }
    const double xi = x[i];
    energy += xi * xi;
    for (size_t r = 0; r < p; ++r) {
      double* const row = m + r * (p + 1);
      const double br = b[r];
      // The matrix is symmetric, so only the upper triangle is summed here; the lower one is
      // mirrored from it after the loop.
      for (size_t c = r; c < p; ++c) row[c] += br * b[c];
      row[p] += br * xi;
    }
    for (size_t k = 0; k < k_count; ++k) {
      // Both new values need both old ones, so these are copied before either is overwritten.
      const double c = b[2 * k], s = b[2 * k + 1];
      b[2 * k] = c * step_cos[k] - s * step_sin[k];
      b[2 * k + 1] = s * step_cos[k] + c * step_sin[k];
    }
  }
  for (size_t r = 0; r < p; ++r)
    for (size_t c = 0; c < r; ++c) m[r * (p + 1) + c] = m[c * (p + 1) + r];
  // Kept apart because the elimination overwrites the last column, and the explained energy needs
  // the original values.
  const std::vector<double> rhs = [&] {
    std::vector<double> v(p);
    for (size_t r = 0; r < p; ++r) v[r] = m[r * (p + 1) + p];
    return v;
  }();
  for (size_t col = 0; col < p; ++col) {  // Gauss-Jordan on the normal equations
    for (size_t r = 0; r < p; ++r) {
      if (r == col) continue;
      const double f = m[r * (p + 1) + col] / m[col * (p + 1) + col];
      for (size_t c = col; c <= p; ++c) m[r * (p + 1) + c] -= f * m[col * (p + 1) + c];
    }
  }
  // At the least-squares solution the residual energy is |x|^2 - coef . (basis' x).
  double explained = 0;
  for (size_t r = 0; r < p; ++r) explained += m[r * (p + 1) + p] / m[r * (p + 1) + r] * rhs[r];
  // On a near-perfect fit, rounding can push the difference slightly below zero.
  return std::max(energy - explained, 0.0);
}

}  // namespace

Fit FitTonesAndFrequencies(const std::vector<double>& x, size_t start, std::vector<double> freqs,
                           double rate, double span_hz) {
  const double kGolden = 0.6180339887498949;
  // Moving one tone shifts the best place of its neighbours, so a second round searches again
  // around the results of the first.
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < freqs.size(); ++k) {
      auto residual = [&](double f) {
        std::vector<double> trial = freqs;
        trial[k] = f;
        return ResidualEnergy(x, start, trial, rate);
      };
      double lo = freqs[k] - span_hz, hi = freqs[k] + span_hz;
      // With the interval scaled to 0 .. 1 the probes sit at 0.382 and 0.618. After cutting at
      // 0.618 the old lower probe is exactly where the new upper one belongs, so each step costs
      // one new residual. The search expects a single minimum inside the span.
      double m1 = hi - kGolden * (hi - lo), m2 = lo + kGolden * (hi - lo);
      double r1 = residual(m1), r2 = residual(m2);
      while (hi - lo > 1e-4) {
        if (r1 < r2) {
          hi = m2;
          m2 = m1;
          r2 = r1;
          m1 = hi - kGolden * (hi - lo);
          r1 = residual(m1);
        } else {
          lo = m1;
          m1 = m2;
          r1 = r2;
          m2 = lo + kGolden * (hi - lo);
          r2 = residual(m2);
        }
      }
      freqs[k] = 0.5 * (lo + hi);
    }
  }
  return FitTones(x, start, freqs, rate);
}

// The amplitudes should add up to no more than the int16 range, as the cast does not saturate.
std::vector<int16_t> Tones(const std::vector<std::pair<double, double>>& freq_amp, double rate,
                           size_t length) {
  std::vector<int16_t> out(length);
  for (size_t i = 0; i < length; ++i) {
    double v = 0;
    for (const auto& fa : freq_amp) v += fa.second * std::sin(2 * kPi * fa.first * i / rate + 0.3);
    out[i] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

// For amplitude ratios: 0.5 gives about -6 dB, and zero gives minus infinity.
double Db(double ratio) { return 20 * std::log10(ratio); }

}  // namespace tavro_test
