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
void MixedRadixFft(const MixedRadixFftTables<T, kMaxPoints>& tables, T* re, T* im, T* scratch_re,
                   T* scratch_im, int sign) {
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
        } else if (r == 3) {
          const int sm = s * m;
          const T ar = xr[in0], ai = xi[in0];
          const T br = xr[in0 + sm], bi = xi[in0 + sm];
          const T cr = xr[in0 + 2 * sm], ci = xi[in0 + 2 * sm];
          // W3 = -1/2 + sign i sqrt(3)/2
          const T h = T(0.86602540378443864676) * sgn;
          const T tr = br + cr, ti = bi + ci;
          const T mr = ar - T(0.5) * tr, mi = ai - T(0.5) * ti;
          const T dr = -h * (bi - ci), di = h * (br - cr);
          const T o1r = mr + dr, o1i = mi + di;
          const T o2r = mr - dr, o2i = mi - di;
          yr[out0] = ar + tr;
          yi[out0] = ai + ti;
          const int w1 = p * tw_step;
          T wr = ct[w1], wi = sgn * st[w1];
          yr[out0 + s] = o1r * wr - o1i * wi;
          yi[out0 + s] = o1r * wi + o1i * wr;
          wr = ct[2 * w1], wi = sgn * st[2 * w1];
          yr[out0 + 2 * s] = o2r * wr - o2i * wi;
          yi[out0 + 2 * s] = o2r * wi + o2i * wr;
        } else if (r == 5) {
          const int sm = s * m;
          const T x0r = xr[in0], x0i = xi[in0];
          const T x1r = xr[in0 + sm], x1i = xi[in0 + sm];
          const T x2r = xr[in0 + 2 * sm], x2i = xi[in0 + 2 * sm];
          const T x3r = xr[in0 + 3 * sm], x3i = xi[in0 + 3 * sm];
          const T x4r = xr[in0 + 4 * sm], x4i = xi[in0 + 4 * sm];
          const T c1 = T(0.30901699437494742410), c2 = T(-0.80901699437494742410);
          const T s1 = T(0.95105651629515357212) * sgn, s2 = T(0.58778525229247312917) * sgn;
          const T a1r = x1r + x4r, a1i = x1i + x4i, b1r = x1r - x4r, b1i = x1i - x4i;
          const T a2r = x2r + x3r, a2i = x2i + x3i, b2r = x2r - x3r, b2i = x2i - x3i;
          const T m1r = x0r + c1 * a1r + c2 * a2r, m1i = x0i + c1 * a1i + c2 * a2i;
          const T m2r = x0r + c2 * a1r + c1 * a2r, m2i = x0i + c2 * a1i + c1 * a2i;
          // i (s1 b1 + s2 b2) and i (s2 b1 - s1 b2)
          const T n1r = -(s1 * b1i + s2 * b2i), n1i = s1 * b1r + s2 * b2r;
          const T n2r = -(s2 * b1i - s1 * b2i), n2i = s2 * b1r - s1 * b2r;
          T o[5][2] = {{x0r + a1r + a2r, x0i + a1i + a2i},
                       {m1r + n1r, m1i + n1i},
                       {m2r + n2r, m2i + n2i},
                       {m2r - n2r, m2i - n2i},
                       {m1r - n1r, m1i - n1i}};
          yr[out0] = o[0][0];
          yi[out0] = o[0][1];
          const int w1 = p * tw_step;
          for (int u = 1; u < 5; ++u) {
            const int w = u * w1;
            const T wr = ct[w], wi = sgn * st[w];
            yr[out0 + u * s] = o[u][0] * wr - o[u][1] * wi;
            yi[out0 + u * s] = o[u][0] * wi + o[u][1] * wr;
          }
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
