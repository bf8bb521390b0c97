/*
 * Mixed-radix complex FFT of any length whose factors are small (4, 2, 3, 5, then other odd
 * factors), in place on split real and imaginary arrays, for float or double. A Stockham
 * autosort formulation: each stage reads one buffer and writes the other, so the output comes
 * out in natural order without a digit-reversal pass; the caller supplies a scratch area of n
 * values per array and a twiddle table for n built by MixedRadixFftTables::Build. Nothing is
 * allocated here, so a caller that keeps tables and scratch in its own state runs the
 * transform on a hot path.
 *
 * out[k] = sum over j of in[j] exp(sign 2 pi i j k / n), unscaled; sign is -1 (forward) or +1.
 * Single-threaded on the caller's buffers; the tables are only read while transforming.
 */
#ifndef MODULES_AUDIO_PROCESSING_VAD_MIXED_RADIX_FFT_H_
#define MODULES_AUDIO_PROCESSING_VAD_MIXED_RADIX_FFT_H_

#include <math.h>
#include <string.h>

namespace tavro_apm {

// Largest number of factors a length up to 2^16 can have.
constexpr int kMixedRadixMaxFactors = 32;

template <typename T, int kMaxPoints>
struct MixedRadixFftTables {
  int n = 0;
  int factor_count = 0;
  int factors[kMixedRadixMaxFactors] = {};
  T cos_table[kMaxPoints] = {};  // cos(2 pi k / n)
  T sin_table[kMaxPoints] = {};  // sin(2 pi k / n)

  // Factors n and fills the tables; false when n is below 1 or above kMaxPoints.
  bool Build(int points) {
    if (points < 1 || points > kMaxPoints) {
      return false;
    }
    n = points;
    factor_count = 0;
    int rest = points;
    // Radix 4 first: its butterfly has no multiplications inside.
    while (rest % 4 == 0) {
      factors[factor_count++] = 4;
      rest /= 4;
    }
    static const int kSmall[] = {2, 3, 5};
    for (int f : kSmall) {
      while (rest % f == 0) {
        factors[factor_count++] = f;
        rest /= f;
      }
    }
    for (int f = 7; rest > 1; f += 2) {
      while (rest % f == 0) {
        factors[factor_count++] = f;
        rest /= f;
      }
    }
    const double step = 2.0 * 3.14159265358979323846 / points;
    for (int k = 0; k < points; ++k) {
      cos_table[k] = static_cast<T>(cos(step * k));
      sin_table[k] = static_cast<T>(sin(step * k));
    }
    return true;
  }
};

// One transform of tables.n points. re/im hold the data and receive the result; scratch_re and
// scratch_im hold tables.n values each.
template <typename T, int kMaxPoints>
void MixedRadixFft(const MixedRadixFftTables<T, kMaxPoints>& tables, T* re, T* im,
                   T* scratch_re, T* scratch_im, int sign) {
  const int n = tables.n;
  if (n <= 1) {
    return;
  }
  const T* ct = tables.cos_table;
  const T* st = tables.sin_table;
  const T sgn = sign < 0 ? T(-1) : T(1);
  T* xr = re;
  T* xi = im;
  T* yr = scratch_re;
  T* yi = scratch_im;
  int len = n;  // length of the sub-transforms of this stage
  int s = 1;    // their stride
  for (int f = 0; f < tables.factor_count; ++f) {
    const int r = tables.factors[f];
    const int m = len / r;
    const int tw_step = n / len;  // W_len^x = W_n^(x tw_step)
    for (int p = 0; p < m; ++p) {
      for (int q = 0; q < s; ++q) {
        const int in0 = q + s * p;
        const int out0 = q + s * r * p;
        if (r == 2) {
          const T ar = xr[in0], ai = xi[in0];
          const T br = xr[in0 + s * m], bi = xi[in0 + s * m];
          const int w = p * tw_step;
          const T wr = ct[w], wi = sgn * st[w];
          const T dr = ar - br, di = ai - bi;
          yr[out0] = ar + br;
          yi[out0] = ai + bi;
          yr[out0 + s] = dr * wr - di * wi;
          yi[out0 + s] = dr * wi + di * wr;
        } else if (r == 4) {
          const int sm = s * m;
          const T ar = xr[in0], ai = xi[in0];
          const T br = xr[in0 + sm], bi = xi[in0 + sm];
          const T cr = xr[in0 + 2 * sm], ci = xi[in0 + 2 * sm];
          const T dr = xr[in0 + 3 * sm], di = xi[in0 + 3 * sm];
          const T s0r = ar + cr, s0i = ai + ci;
          const T d0r = ar - cr, d0i = ai - ci;
          const T s1r = br + dr, s1i = bi + di;
          // (b - d) times sign i
          const T d1r = -sgn * (bi - di), d1i = sgn * (br - dr);
          const T o0r = s0r + s1r, o0i = s0i + s1i;
          const T o1r = d0r + d1r, o1i = d0i + d1i;
          const T o2r = s0r - s1r, o2i = s0i - s1i;
          const T o3r = d0r - d1r, o3i = d0i - d1i;
          yr[out0] = o0r;
          yi[out0] = o0i;
          const int w1 = p * tw_step;
          const int w2 = 2 * w1;
          const int w3 = 3 * w1;
          T wr = ct[w1], wi = sgn * st[w1];
          yr[out0 + s] = o1r * wr - o1i * wi;
          yi[out0 + s] = o1r * wi + o1i * wr;
          wr = ct[w2], wi = sgn * st[w2];
          yr[out0 + 2 * s] = o2r * wr - o2i * wi;
          yi[out0 + 2 * s] = o2r * wi + o2i * wr;
          wr = ct[w3], wi = sgn * st[w3];
          yr[out0 + 3 * s] = o3r * wr - o3i * wi;
          yi[out0 + 3 * s] = o3r * wi + o3i * wr;
        } else {
          // Generic radix: each output is an r-term DFT sum; the indices stay below n because
          // u < r and p < m, so (u p tw_step) < n and (t u mod r) (n / r) < n.
          const int root_step = n / r;
          for (int u = 0; u < r; ++u) {
            T sr = 0, si = 0;
            for (int t = 0; t < r; ++t) {
              const int w = ((t * u) % r) * root_step;
              const T wr = ct[w], wi = sgn * st[w];
              const T vr = xr[in0 + t * s * m], vi = xi[in0 + t * s * m];
              sr += vr * wr - vi * wi;
              si += vr * wi + vi * wr;
            }
            const int w = u * p * tw_step;
            const T wr = ct[w], wi = sgn * st[w];
            yr[out0 + s * u] = sr * wr - si * wi;
            yi[out0 + s * u] = sr * wi + si * wr;
          }
        }
      }
    }
    T* tr = xr;
    T* ti = xi;
    xr = yr;
    xi = yi;
    yr = tr;
    yi = ti;
    len = m;
    s *= r;
  }
  if (xr != re) {
    memcpy(re, xr, sizeof(T) * n);
    memcpy(im, xi, sizeof(T) * n);
  }
}

}  // namespace tavro_apm

#endif  // MODULES_AUDIO_PROCESSING_VAD_MIXED_RADIX_FFT_H_
