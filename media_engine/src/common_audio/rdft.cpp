// The real transform of n points runs as a complex FFT of n / 2 points over the even and odd
// samples, followed by the split that separates their spectra. All twiddles come from one
// quarter-wave cos/sin table of n / 4 entries each.
#include "common_audio/rdft.h"

#include <cmath>
#include <utility>

namespace {

struct Tables {
  size_t n;
  size_t quarter;  // n / 4: entries of the cos table and of the sin table
  const float* cos_q;
  const float* sin_q;
  int half_bits;          // bits of the bit-reversal table index
  const size_t* reverse;  // bit reversal of half_bits-bit numbers
};

void BuildTables(size_t n, size_t* ip, float* w) {
  const size_t quarter = n / 4;
  const double kPi = 3.14159265358979323846;
  for (size_t j = 0; j < quarter; ++j) {
    const double angle = 2.0 * kPi * static_cast<double>(j) / static_cast<double>(n);
    w[j] = static_cast<float>(std::cos(angle));
    w[quarter + j] = static_cast<float>(std::sin(angle));
  }
  int bits = 0;  // log2 of the complex length n / 2
  while ((static_cast<size_t>(2) << bits) < n) ++bits;
  const int half_bits = bits / 2;
  size_t* reverse = ip + 2;
  for (size_t x = 0; x < (static_cast<size_t>(1) << half_bits); ++x) {
    size_t r = 0;
    for (int b = 0; b < half_bits; ++b) {
      if (x & (static_cast<size_t>(1) << b)) r |= static_cast<size_t>(1) << (half_bits - 1 - b);
    }
    reverse[x] = r;
  }
  ip[0] = quarter;
  ip[1] = quarter;
}

// cos and sin of 2 pi j / n for 0 <= j < n / 2: angles past the first quadrant are read from
// the quarter-wave tables a quarter turn back.
inline void Twiddle(const Tables& t, size_t j, float* c, float* s) {
  if (j < t.quarter) {
    *c = t.cos_q[j];
    *s = t.sin_q[j];
  } else {
    *c = -t.sin_q[j - t.quarter];
    *s = t.cos_q[j - t.quarter];
  }
}

// Bit reversal of i over bits = 2 x half_bits or 2 x half_bits + 1 bits.
inline size_t Reverse(const Tables& t, size_t i, int bits) {
  const int low_bits = bits - t.half_bits;  // half_bits or half_bits + 1
  const size_t low = i & ((static_cast<size_t>(1) << low_bits) - 1);
  const size_t high = i >> low_bits;
  size_t reversed_low;
  if (low_bits == t.half_bits) {
    reversed_low = t.reverse[low];
  } else {
    reversed_low = ((low & 1) << t.half_bits) | t.reverse[low >> 1];
  }
  return (reversed_low << t.half_bits) | t.reverse[high];
}

// In-place radix-2 FFT of m = n / 2 complex values; inverse uses conjugate twiddles and does
// not normalise.
void ComplexFft(const Tables& t, float* z, size_t m, bool inverse) {
  int bits = 0;
  while ((static_cast<size_t>(1) << bits) < m) ++bits;
  for (size_t i = 0; i < m; ++i) {
    const size_t r = Reverse(t, i, bits);
    if (i < r) {
      std::swap(z[2 * i], z[2 * r]);
      std::swap(z[2 * i + 1], z[2 * r + 1]);
    }
  }
  for (size_t len = 2; len <= m; len <<= 1) {
    const size_t half = len / 2;
    const size_t stride = t.n / len;  // twiddle step on the n-point grid
    for (size_t k = 0; k < half; ++k) {
      float c, s;
      Twiddle(t, k * stride, &c, &s);
      const float wr = c;
      const float wi = inverse ? s : -s;
      for (size_t i = k; i < m; i += len) {
        const size_t p = i + half;
        const float tr = wr * z[2 * p] - wi * z[2 * p + 1];
        const float ti = wr * z[2 * p + 1] + wi * z[2 * p];
        z[2 * p] = z[2 * i] - tr;
        z[2 * p + 1] = z[2 * i + 1] - ti;
        z[2 * i] += tr;
        z[2 * i + 1] += ti;
      }
    }
  }
}

void Forward(const Tables& t, float* a) {
  const size_t m = t.n / 2;
  ComplexFft(t, a, m, false);
  // Spectrum of the even samples E and of the odd samples O from Z = E + iO, then
  // X[k] = E[k] + W^k O[k] with W = exp(-2 pi i / n).
  const float z0r = a[0], z0i = a[1];
  a[0] = z0r + z0i;
  a[1] = z0r - z0i;
  for (size_t k = 1; k <= m / 2; ++k) {
    const size_t km = m - k;
    const float zr = a[2 * k], zi = a[2 * k + 1];
    const float zmr = a[2 * km], zmi = a[2 * km + 1];
    const float er = 0.5f * (zr + zmr), ei = 0.5f * (zi - zmi);
    const float orr = 0.5f * (zi + zmi), oi = -0.5f * (zr - zmr);
    float c, s;
    Twiddle(t, k, &c, &s);
    // W^k O = (c - i s)(orr + i oi)
    const float wor = c * orr + s * oi, woi = c * oi - s * orr;
    // X[k] = E + WO; X[m - k] = conj(E - WO). Stored as (Re, -Im).
    a[2 * k] = er + wor;
    a[2 * k + 1] = -(ei + woi);
    a[2 * km] = er - wor;
    a[2 * km + 1] = ei - woi;
  }
}

void Inverse(const Tables& t, float* a) {
  const size_t m = t.n / 2;
  const float x0 = a[0], xm = a[1];
  a[0] = 0.5f * (x0 + xm);
  a[1] = 0.5f * (x0 - xm);
  for (size_t k = 1; k <= m / 2; ++k) {
    const size_t km = m - k;
    // X[k] and X[m - k] from the (Re, -Im) layout.
    const float xr = a[2 * k], xi = -a[2 * k + 1];
    const float xmr = a[2 * km], xmi = -a[2 * km + 1];
    // E = (X[k] + conj X[m-k]) / 2, O = (X[k] - conj X[m-k]) conj(W^k) / 2.
    const float er = 0.5f * (xr + xmr), ei = 0.5f * (xi - xmi);
    const float dr = 0.5f * (xr - xmr), di = 0.5f * (xi + xmi);
    float c, s;
    Twiddle(t, k, &c, &s);
    // conj(W^k) = c + i s
    const float orr = dr * c - di * s, oi = dr * s + di * c;
    // Z[k] = E + iO; Z[m - k] = conj(E) + i conj(O).
    a[2 * k] = er - oi;
    a[2 * k + 1] = ei + orr;
    a[2 * km] = er + oi;
    a[2 * km + 1] = orr - ei;
  }
  ComplexFft(t, a, m, true);
}

}  // namespace

extern "C" void TavroRtc_rdft(size_t n, int sign, float* a, size_t* ip, float* w) {
  if (n < 2) return;
  if (n == 2) {
    const float x0 = a[0], x1 = a[1];
    if (sign >= 0) {
      a[0] = x0 + x1;
      a[1] = x0 - x1;
    } else {
      a[0] = 0.5f * (x0 + x1);
      a[1] = 0.5f * (x0 - x1);
    }
    return;
  }
  const size_t quarter = n / 4;
  if (ip[0] != quarter || ip[1] != quarter) BuildTables(n, ip, w);
  int bits = 0;
  while ((static_cast<size_t>(2) << bits) < n) ++bits;
  const Tables t = {n, quarter, w, w + quarter, bits / 2, ip + 2};
  if (sign >= 0) {
    Forward(t, a);
  } else {
    Inverse(t, a);
  }
}
