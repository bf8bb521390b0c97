// The 128-point case of Ooura's real DFT, specialised to radix-4 stages with fixed boundaries.
// The buffer holds 64 complex values (even element real, odd imaginary) between the stages.
#include "modules/audio_processing/aec/aec_rdft.h"

#include <cmath>
#include <mutex>

namespace {

// Twiddles e^(i m pi / 32), m = 0 .. 15, as (cos, sin) pairs in 4-bit bit-reversed order of m.
float rdft_w[32];
// Post- and pre-processing cosines: C[j] = 0.5 cos(j pi / 64), C[32 - j] = 0.5 sin(j pi / 64).
float rdft_c[32];
// The third-power twiddles of the even and the odd units.
float rdft_wk3ri_first[16];
float rdft_wk3ri_second[16];

struct Complex {
  float re;
  float im;
};

inline Complex At(const float* a, int c) { return {a[2 * c], a[2 * c + 1]}; }
inline void Put(float* a, int c, Complex v) {
  a[2 * c] = v.re;
  a[2 * c + 1] = v.im;
}
inline Complex Mul(Complex w, Complex x) {
  return {w.re * x.re - w.im * x.im, w.re * x.im + w.im * x.re};
}

// The radix-4 butterfly on the complex values at p, p + s, p + 2s, p + 3s.
inline void Butterfly(float* a, int p, int s, Complex wk1, Complex wk2, Complex wk3) {
  const Complex x0 = At(a, p), x1 = At(a, p + s), x2 = At(a, p + 2 * s), x3 = At(a, p + 3 * s);
  const Complex sum01 = {x0.re + x1.re, x0.im + x1.im};
  const Complex sum23 = {x2.re + x3.re, x2.im + x3.im};
  const Complex u = {x0.re - x1.re, x0.im - x1.im};
  const Complex v = {x2.re - x3.re, x2.im - x3.im};
  Put(a, p, {sum01.re + sum23.re, sum01.im + sum23.im});
  Put(a, p + 2 * s, Mul(wk2, {sum01.re - sum23.re, sum01.im - sum23.im}));
  Put(a, p + s, Mul(wk1, {u.re - v.im, u.im + v.re}));      // u + i v
  Put(a, p + 3 * s, Mul(wk3, {u.re + v.im, u.im - v.re}));  // u - i v
}

// The twiddles of unit k of the two twiddled stages.
inline void UnitTwiddles(int k, Complex* wk1, Complex* wk2, Complex* wk3) {
  const int g = k / 2;
  const Complex w = At(rdft_w, g);
  if (k % 2 == 0) {
    *wk2 = w;
    *wk1 = At(rdft_w, 2 * g);
    *wk3 = At(rdft_wk3ri_first, g);
  } else {
    *wk2 = {-w.im, w.re};  // i W[g]
    *wk1 = At(rdft_w, 2 * g + 1);
    *wk3 = At(rdft_wk3ri_second, g);
  }
}

void Cft1st128(float* a) {
  for (int k = 0; k < 16; ++k) {
    Complex wk1, wk2, wk3;
    UnitTwiddles(k, &wk1, &wk2, &wk3);
    Butterfly(a, 4 * k, 1, wk1, wk2, wk3);
  }
}

void Cftmdl128(float* a) {
  for (int k = 0; k < 4; ++k) {
    Complex wk1, wk2, wk3;
    UnitTwiddles(k, &wk1, &wk2, &wk3);
    for (int p = 16 * k; p < 16 * k + 4; ++p) Butterfly(a, p, 4, wk1, wk2, wk3);
  }
}

void Rftfsub128(float* a) {
  for (int j = 1; j < 32; ++j) {
    const int k = 64 - j;
    const float wkr = 0.5f - rdft_c[32 - j];
    const float wki = rdft_c[j];
    const float xr = a[2 * j] - a[2 * k];
    const float xi = a[2 * j + 1] + a[2 * k + 1];
    const float yr = wkr * xr - wki * xi;
    const float yi = wkr * xi + wki * xr;
    a[2 * j] -= yr;
    a[2 * j + 1] -= yi;
    a[2 * k] += yr;
    a[2 * k + 1] -= yi;
  }
}

void Rftbsub128(float* a) {
  a[1] = -a[1];
  for (int j = 1; j < 32; ++j) {
    const int k = 64 - j;
    const float wkr = 0.5f - rdft_c[32 - j];
    const float wki = rdft_c[j];
    const float xr = a[2 * j] - a[2 * k];
    const float xi = a[2 * j + 1] + a[2 * k + 1];
    const float yr = wkr * xr + wki * xi;
    const float yi = wkr * xi - wki * xr;
    a[2 * j] = a[2 * j] - yr;
    a[2 * j + 1] = yi - a[2 * j + 1];
    a[2 * k] = a[2 * k] + yr;
    a[2 * k + 1] = yi - a[2 * k + 1];
  }
  a[65] = -a[65];
}

// The pairs of complex indices that 6-bit bit reversal swaps (28 of them).
struct SwapTable {
  int count = 0;
  int pairs[32][2] = {};
  constexpr SwapTable() {
    for (int c = 0; c < 64; ++c) {
      int r = 0;
      for (int bit = 0; bit < 6; ++bit) r |= ((c >> bit) & 1) << (5 - bit);
      if (r > c) {
        pairs[count][0] = c;
        pairs[count][1] = r;
        ++count;
      }
    }
  }
};
constexpr SwapTable kBitReversal;

// Swaps the 64 complex values into 6-bit bit-reversed order of their index.
void BitReverse128(float* a) {
  for (int i = 0; i < kBitReversal.count; ++i) {
    const int c = kBitReversal.pairs[i][0], r = kBitReversal.pairs[i][1];
    const Complex t = At(a, c);
    Put(a, c, At(a, r));
    Put(a, r, t);
  }
}

void ForwardLastStage(float* a) {
  const Complex one = {1.0f, 0.0f};
  for (int p = 0; p < 16; ++p) Butterfly(a, p, 16, one, one, one);
}

// The last stage of the inverse: the first two inputs conjugated, which conjugates the output.
void InverseLastStage(float* a) {
  for (int j = 0; j < 16; ++j) {
    const Complex a0 = At(a, j), a1 = At(a, j + 16), a2 = At(a, j + 32), a3 = At(a, j + 48);
    const Complex x0 = {a0.re + a1.re, -a0.im - a1.im};
    const Complex x1 = {a0.re - a1.re, -a0.im + a1.im};
    const Complex x2 = {a2.re + a3.re, a2.im + a3.im};
    const Complex x3 = {a2.re - a3.re, a2.im - a3.im};
    Put(a, j, {x0.re + x2.re, x0.im - x2.im});
    Put(a, j + 32, {x0.re - x2.re, x0.im + x2.im});
    Put(a, j + 16, {x1.re - x3.im, x1.im - x3.re});
    Put(a, j + 48, {x1.re + x3.im, x1.im + x3.re});
  }
}

void InitTables() {
  // pi / 64 and every angle as single-precision values.
  const float delta = 0.049087387f;

  rdft_w[0] = 1.0f;
  rdft_w[1] = 0.0f;
  rdft_w[16] = 0.70710677f;
  rdft_w[17] = 0.70710677f;
  for (int j = 2; j <= 14; j += 2) {
    const float angle = static_cast<float>(j) * delta;
    const float c = j == 2 ? 0.9951847f : cosf(angle);
    const float s = j == 2 ? 0.09801714f : sinf(angle);
    rdft_w[j] = c;
    rdft_w[j + 1] = s;
    rdft_w[32 - j] = s;
    rdft_w[33 - j] = c;
  }
  const int swaps[][2] = {{1, 8}, {2, 4}, {3, 12}, {5, 10}, {7, 14}, {11, 13}};
  for (const auto& sw : swaps) {
    const Complex t = At(rdft_w, sw[0]);
    Put(rdft_w, sw[0], At(rdft_w, sw[1]));
    Put(rdft_w, sw[1], t);
  }

  rdft_c[0] = 0.70710677f;
  rdft_c[16] = 0.35355338f;
  for (int j = 1; j <= 15; ++j) {
    const float angle = static_cast<float>(j) * delta;
    const float c = j == 1 ? 0.99879545f : cosf(angle);
    const float s = j == 1 ? 0.049067676f : sinf(angle);
    rdft_c[j] = 0.5f * c;
    rdft_c[32 - j] = 0.5f * s;
  }

  const float* w = rdft_w;
  for (int k = 0; k < 8; ++k) {
    rdft_wk3ri_first[2 * k] = w[4 * k] - 2 * w[2 * k + 1] * w[4 * k + 1];
    rdft_wk3ri_first[2 * k + 1] = 2 * w[2 * k + 1] * w[4 * k] - w[4 * k + 1];
    rdft_wk3ri_second[2 * k] = w[4 * k + 2] - 2 * w[2 * k] * w[4 * k + 3];
    rdft_wk3ri_second[2 * k + 1] = 2 * w[2 * k] * w[4 * k + 2] - w[4 * k + 3];
  }

  aec_rdft_cft1st_128 = Cft1st128;
  aec_rdft_cftmdl_128 = Cftmdl128;
  aec_rdft_rftfsub_128 = Rftfsub128;
  aec_rdft_rftbsub_128 = Rftbsub128;
}

}  // namespace

extern "C" {

// Bound to the portable stages from the start, so that no stage pointer is ever null.
aec_rdft_stage_128_t aec_rdft_cft1st_128 = Cft1st128;
aec_rdft_stage_128_t aec_rdft_cftmdl_128 = Cftmdl128;
aec_rdft_stage_128_t aec_rdft_rftfsub_128 = Rftfsub128;
aec_rdft_stage_128_t aec_rdft_rftbsub_128 = Rftbsub128;

void aec_rdft_init(void) {
  // Several users initialise from their own set-up, possibly on different threads; the tables
  // must be complete before any of them transforms.
  static std::once_flag once;
  std::call_once(once, InitTables);
}

void aec_rdft_forward_128(float* a) {
  BitReverse128(a);
  aec_rdft_cft1st_128(a);
  aec_rdft_cftmdl_128(a);
  ForwardLastStage(a);
  aec_rdft_rftfsub_128(a);
  const float d = a[0] - a[1];
  a[0] += a[1];
  a[1] = d;
}

void aec_rdft_inverse_128(float* a) {
  a[1] = 0.5f * (a[0] - a[1]);
  a[0] -= a[1];
  aec_rdft_rftbsub_128(a);
  BitReverse128(a);
  aec_rdft_cft1st_128(a);
  aec_rdft_cftmdl_128(a);
  InverseLastStage(a);
}

}  // extern "C"
