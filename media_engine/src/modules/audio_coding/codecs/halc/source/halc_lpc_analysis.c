/* LPC analysis primitives shared by the pitch search and the noise-shape analysis: the sine
 * window, the autocorrelation, the two Schur recursions and the two step-up conversions. */
#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

/* Multiplies the input by part of a sine that starts at 0 for type 1 and at 1.0 for other types.
   The length must be a multiple of 4 and at least 16: samples are written in fours and the table
   index is length / 4 - 4. */
void HALC_apply_sine_window_new(int16_t* out, const int16_t* in, int type, int length) {
  int32_t f_Q16 = HALC_sine_window_freq_Q16[(length >> 2) - 4];
  /* For a small f, 2 cos(f) is about 2 - f^2. Only -f^2 is kept here; the recursion adds the 2 as
     a left shift by one. */
  int32_t c_Q16 = SMULWB(f_Q16, -f_Q16);
  int32_t S0_Q16, S1_Q16;
  if (type == 1) {
    S0_Q16 = 0;
    S1_Q16 = f_Q16 + (length >> 3);
  } else {
    S0_Q16 = 1 << 16;
    S1_Q16 = (1 << 16) + (c_Q16 >> 1) + (length >> 4);
  }
  /* The window follows the sine recursion s[n+1] = 2 cos(f) s[n] - s[n-1], two steps per pair. */
  for (int k = 0; k < length; k += 4) {
    out[k] = (int16_t)SMULWB((S0_Q16 + S1_Q16) >> 1, in[k]);
    out[k + 1] = (int16_t)SMULWB(S1_Q16, in[k + 1]);
    S0_Q16 = SMULWB(S1_Q16, c_Q16) + (S1_Q16 << 1) - S0_Q16 + 1;
    if (S0_Q16 > (1 << 16)) S0_Q16 = 1 << 16;
    out[k + 2] = (int16_t)SMULWB((S0_Q16 + S1_Q16) >> 1, in[k + 2]);
    out[k + 3] = (int16_t)SMULWB(S0_Q16, in[k + 3]);
    S1_Q16 = SMULWB(S0_Q16, c_Q16) + (S0_Q16 << 1) - S1_Q16;
    if (S1_Q16 > (1 << 16)) S1_Q16 = 1 << 16;
  }
}

void HALC_autocorr(int32_t* results, int* scale, const int16_t* in, int in_len, int count) {
  if (count > in_len) count = in_len;
  /* Starting at 1 keeps the leading-zero count defined for an all-zero input, which then gives
     shift -28 and a zero lag of 2^28. */
  int64_t e = 1;
  for (int i = 0; i < in_len; i++) e += (int64_t)in[i] * in[i];
  int z = __builtin_clzll((uint64_t)e);
  int shift = 35 - z; /* puts the zero-lag result in [2^28, 2^29) */
  *scale = shift;
  if (shift <= 0) {
    results[0] = (int32_t)((uint32_t)e << -shift);
    for (int i = 1; i < count; i++) {
      /* The energy is below 2^29 here and no lag exceeds it in magnitude, so the 32-bit sum fits. */
      results[i] = (int32_t)((uint32_t)HALC_inner_prod_aligned(in, in + i, in_len - i) << -shift);
    }
  } else {
    results[0] = (int32_t)(e >> shift);
    for (int i = 1; i < count; i++) {
      results[i] = (int32_t)(HALC_inner_prod16_aligned_64(in, in + i, in_len - i) >> shift);
    }
  }
}

int32_t HALC_schur(int16_t* rc_Q15, const int32_t* c, int order) {
  int32_t C[HALC_MAX_LPC_ORDER + 1][2];
  int lz = CLZ32(c[0]);
  for (int k = 0; k < order + 1; k++) {
    int32_t v;
    /* Scaling c[0] to two leading zeros leaves room for the doubling inside the recursion. */
    if (lz < 2) {
      v = c[k] >> 1;
    } else if (lz > 2) {
      v = (int32_t)((uint32_t)c[k] << (lz - 2));
    } else {
      v = c[k];
    }
    C[k][0] = C[k][1] = v;
  }
  for (int k = 0; k < order; k++) {
    int32_t den = C[0][1] >> 15;
    if (den < 1) den = 1;
    /* With c = {2^29, 2^28} the divisor is 2^14 and rc is -16384, or -0.5. The update below then
       leaves C[0][1] at 0.75 of its start, the residual energy of order 1. */
    int32_t rc = SAT16(-C[k + 1][0] / den);
    rc_Q15[k] = (int16_t)rc;
    for (int n = 0; n < order - k; n++) {
      int32_t a = C[n + k + 1][0], b = C[n][1];
      C[n + k + 1][0] = SMLAWB(a, b << 1, rc);
      C[n][1] = SMLAWB(b, a << 1, rc);
    }
  }
  /* This energy is in the normalised scale, not in that of c. */
  return C[0][1];
}

int32_t HALC_schur64(int32_t* rc_Q16, const int32_t* c, int order) {
  int32_t C[HALC_MAX_LPC_ORDER + 1][2];
  if (c[0] <= 0) {
    for (int k = 0; k < order; k++) rc_Q16[k] = 0;
    return 0;
  }
  for (int k = 0; k < order + 1; k++) C[k][0] = C[k][1] = c[k];
  for (int k = 0; k < order; k++) {
    int32_t rc_Q31 = divide_q(-C[k + 1][0], C[0][1], 31);
    rc_Q16[k] = RSHIFT_ROUND(rc_Q31, 15);
    for (int n = 0; n < order - k; n++) {
      int32_t a = C[n + k + 1][0], b = C[n][1];
      /* Doubling one factor makes up for the bit that the high word of a Q31 product loses. */
      C[n + k + 1][0] = a + SMMUL(b << 1, rc_Q31);
      C[n][1] = b + SMMUL(a << 1, rc_Q31);
    }
  }
  return C[0][1];
}

void HALC_k2a(int32_t* A_Q24, const int16_t* rc_Q15, int order) {
  int32_t tmp[HALC_MAX_LPC_ORDER];
  for (int k = 0; k < order; k++) {
    /* The update reads the old coefficients in mirrored order, so it needs a copy. */
    for (int n = 0; n < k; n++) tmp[n] = A_Q24[n];
    for (int n = 0; n < k; n++) A_Q24[n] = SMLAWB(A_Q24[n], tmp[k - n - 1] << 1, rc_Q15[k]);
    A_Q24[k] = -((int32_t)rc_Q15[k] << 9);
  }
}

void HALC_k2a_Q16(int32_t* A_Q24, const int32_t* rc_Q16, int order) {
  int32_t tmp[HALC_MAX_LPC_ORDER];
  for (int k = 0; k < order; k++) {
    for (int n = 0; n < k; n++) tmp[n] = A_Q24[n];
    /* A Q16 coefficient needs no doubling here, unlike the Q15 one in HALC_k2a. */
    for (int n = 0; n < k; n++) A_Q24[n] = SMLAWW(A_Q24[n], tmp[k - n - 1], rc_Q16[k]);
    A_Q24[k] = -(rc_Q16[k] << 8);
  }
}
