// Levinson-Durbin recursion on double-word values and the step-up from reflection coefficients.
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AbsW32;
using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

namespace {

// A 32-bit value as its high word and a 15-bit non-negative low word: x = (hi << 16) + (lo << 1).
struct HiLow {
  int16_t hi;
  int16_t low;
};

HiLow Split(int32_t x) {
  HiLow v;
  v.hi = static_cast<int16_t>(x >> 16);
  v.low = static_cast<int16_t>(SubW32(x, ShiftLeftW32(v.hi, 16)) >> 1);
  return v;
}

int32_t Join(HiLow v) { return AddW32(ShiftLeftW32(v.hi, 16), ShiftLeftW32(v.low, 1)); }

// (a x b) in Q31 of two double words, dropping the low x low term.
int32_t MulHiLow(HiLow a, HiLow b) {
  const int32_t t =
      AddW32(AddW32(MulW32(a.hi, b.hi), MulW32(a.hi, b.low) >> 15), MulW32(a.low, b.hi) >> 15);
  return ShiftLeftW32(t, 1);
}

// 1 - K^2 in Q31 from the reflection coefficient's double word.
HiLow OneMinusSquare(HiLow k) {
  int32_t t = ShiftLeftW32(AddW32(MulW32(k.hi, k.low) >> 14, MulW32(k.hi, k.hi)), 1);
  t = SubW32(0x7FFFFFFF, AbsW32(t));
  return Split(t);
}

}  // namespace

extern "C" {

int16_t TavroRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, int16_t order) {
  if (order < 1 || order > TAVRO_SPL_LEVINSON_MAX_ORDER) return 0;
  HiLow r[TAVRO_SPL_LEVINSON_MAX_ORDER + 1];
  HiLow a[TAVRO_SPL_LEVINSON_MAX_ORDER + 1];
  HiLow a_new[TAVRO_SPL_LEVINSON_MAX_ORDER + 1];

  // Normalise the autocorrelation by R[0]'s shift.
  const int16_t norm = TavroRtcSpl_NormW32(R[0]);
  for (int i = order; i >= 0; --i) r[i] = Split(ShiftLeftW32(R[i], norm));

  // First coefficient: K = -R[1] / R[0], stored without a stability test.
  int32_t t = Join(r[1]);
  int32_t k = TavroRtcSpl_DivW32HiLow(AbsW32(t), r[0].hi, r[0].low);
  if (t > 0) k = SubW32(0, k);
  HiLow kk = Split(k);
  K[0] = kk.hi;
  a[1] = Split(k >> 4);  // Q27

  // Prediction error Alpha = R[0] (1 - K^2), kept normalised with its shift in alpha_exp.
  int32_t alpha = MulHiLow(r[0], OneMinusSquare(kk));
  int16_t alpha_exp = TavroRtcSpl_NormW32(alpha);
  HiLow alpha_hl = Split(ShiftLeftW32(alpha, alpha_exp));

  for (int i = 2; i <= order; ++i) {
    t = 0;
    for (int j = 1; j < i; ++j) t = AddW32(t, MulHiLow(r[j], a[i - j]));
    t = AddW32(ShiftLeftW32(t, 4), Join(r[i]));

    k = TavroRtcSpl_DivW32HiLow(AbsW32(t), alpha_hl.hi, alpha_hl.low);
    if (t > 0) k = SubW32(0, k);

    // De-normalising would overflow: the filter cannot be stable.
    if (k != 0 && TavroRtcSpl_NormW32(k) < alpha_exp) {
      K[i - 1] = k > 0 ? 32767 : -32768;
      return 0;
    }
    k = ShiftLeftW32(k, alpha_exp);
    kk = Split(k);
    K[i - 1] = kk.hi;
    if (kk.hi > 32750 || kk.hi < -32750) return 0;

    for (int j = 1; j < i; ++j) a_new[j] = Split(AddW32(Join(a[j]), MulHiLow(kk, a[i - j])));
    a_new[i] = Split(k >> 4);

    alpha = MulHiLow(alpha_hl, OneMinusSquare(kk));
    const int16_t shift = TavroRtcSpl_NormW32(alpha);
    alpha_hl = Split(ShiftLeftW32(alpha, shift));
    alpha_exp = static_cast<int16_t>(alpha_exp + shift);

    for (int j = 1; j <= i; ++j) a[j] = a_new[j];
  }

  // Q27 to Q12 with rounding.
  A[0] = 4096;
  for (int i = 1; i <= order; ++i) {
    A[i] = static_cast<int16_t>(AddW32(ShiftLeftW32(Join(a[i]), 1), 32768) >> 16);
  }
  return 1;
}

void TavroRtcSpl_ReflCoefToLpc(const int16_t* k, int use_order, int16_t* a) {
  if (use_order < 1 || use_order > TAVRO_SPL_LEVINSON_MAX_ORDER) return;
  int16_t next[TAVRO_SPL_LEVINSON_MAX_ORDER + 1];
  a[0] = 4096;
  a[1] = static_cast<int16_t>((k[0] + 4) >> 3);
  for (int m = 1; m < use_order; ++m) {
    next[0] = 4096;
    next[m + 1] = static_cast<int16_t>((k[m] + 4) >> 3);
    for (int j = 1; j <= m; ++j) {
      next[j] = static_cast<int16_t>(a[j] + ((MulW32(a[m + 1 - j], k[m]) + 16384) >> 15));
    }
    for (int j = 0; j <= m + 1; ++j) a[j] = next[j];
  }
}

}  // extern "C"
