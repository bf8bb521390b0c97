/* FIR/MA filters, second-order sections, energies, inner products and vector scaling. */
#include <stdint.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

/* Whether two sample ranges share memory: a filter run in place keeps to its recurrence, which
 * reads each input before the output overwrites it. */
static int halc_ranges_overlap(const int16_t* a, const int16_t* b, int length) {
  return a < b + length && b < a + length;
}

/* Sum of taps[m] * x[m] over the HALC_MAX_LPC_ORDER taps of a filter whose reversed taps are
 * padded in front with zeros (a fixed count vectorises): the 32-bit sum wraps, so its order does
 * not matter. */
static inline int32_t halc_fir_sum(const int16_t* taps, const int16_t* x) {
  int32_t sum = 0;
  for (int m = 0; m < HALC_MAX_LPC_ORDER; m++) sum += (int32_t)taps[m] * x[m];
  return sum;
}

/* The taps reversed and padded in front with zeros to HALC_MAX_LPC_ORDER. */
static void halc_fir_taps(int16_t* taps, const int16_t* b_Q12, int order) {
  for (int m = 0; m < HALC_MAX_LPC_ORDER; m++) {
    const int j = HALC_MAX_LPC_ORDER - 1 - m;
    taps[m] = j < order ? b_Q12[j] : 0;
  }
}

void HALC_MA_Prediction(const int16_t* in, const int16_t* b_Q12, int32_t* state, int16_t* out,
                        int length, int order) {
  /* The first `order` samples take the state in through the recurrence; from then on state[0]
   * is exactly the taps times the last `order` inputs, read straight from the input (from the
   * first HALC_MAX_LPC_ORDER on, so that a whole padded tap set lies within the input). */
  const int direct = order <= HALC_MAX_LPC_ORDER && length > HALC_MAX_LPC_ORDER &&
                     !halc_ranges_overlap(in, out, length);
  const int head = direct ? HALC_MAX_LPC_ORDER : length;
  int k = 0;
  for (; k < head; k++) {
    int32_t x = in[k];
    int32_t out32 = (x << 12) - state[0];
    for (int j = 0; j < order - 1; j++) state[j] = state[j + 1] + x * b_Q12[j];
    state[order - 1] = x * b_Q12[order - 1];
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(out32, 12));
  }
  if (!direct) return;
  int16_t taps[HALC_MAX_LPC_ORDER];
  halc_fir_taps(taps, b_Q12, order);
  for (; k < length; k++) {
    int32_t out32 = ((int32_t)in[k] << 12) - halc_fir_sum(taps, &in[k - HALC_MAX_LPC_ORDER]);
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(out32, 12));
  }
  /* The state the recurrence leaves: state[j] = sum over i >= j of b[i] x[length - 1 - i + j]. */
  for (int j = 0; j < order; j++) {
    int32_t sum = 0;
    for (int i = j; i < order; i++) sum += (int32_t)b_Q12[i] * in[length - 1 - i + j];
    state[j] = sum;
  }
}

void HALC_LPC_analysis_filter(const int16_t* in, const int16_t* b_Q12, int16_t* state,
                              int16_t* out, int length, int order) {
  /* The state holds the last `order` inputs, newest first: past the first HALC_MAX_LPC_ORDER
   * samples they are read straight from the input. */
  const int direct = order <= HALC_MAX_LPC_ORDER && length > HALC_MAX_LPC_ORDER &&
                     !halc_ranges_overlap(in, out, length);
  const int head = direct ? HALC_MAX_LPC_ORDER : length;
  int k = 0;
  for (; k < head; k++) {
    int16_t x = in[k];
    int32_t prediction = 0;
    for (int j = 0; j < order; j++) prediction += (int32_t)b_Q12[j] * state[j];
    for (int j = order - 1; j > 0; j--) state[j] = state[j - 1];
    state[0] = x;
    int32_t residual = SUB_SAT32((int32_t)x << 12, prediction);
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(residual, 12));
  }
  if (!direct) return;
  int16_t taps[HALC_MAX_LPC_ORDER];
  halc_fir_taps(taps, b_Q12, order);
  for (; k < length; k++) {
    int32_t residual = SUB_SAT32((int32_t)in[k] << 12, halc_fir_sum(taps, &in[k - HALC_MAX_LPC_ORDER]));
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(residual, 12));
  }
  for (int j = 0; j < order; j++) state[j] = in[length - 1 - j];
}

void HALC_biquad(const int16_t* in, const int16_t* b_Q13, const int16_t* a_Q13, int32_t* state,
                 int16_t* out, int length) {
  int32_t s0 = state[0], s1 = state[1];
  int32_t a0_neg = -a_Q13[0], a1_neg = -a_Q13[1];
  for (int k = 0; k < length; k++) {
    int32_t x = in[k];
    int32_t y = s0 + x * b_Q13[0];
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(y, 13) + 1);
    s0 = s1 + x * b_Q13[1] + (SMULWB(y, a0_neg) << 3);
    s1 = (SMULWB(y, a1_neg) << 3) + x * b_Q13[2];
  }
  state[0] = s0;
  state[1] = s1;
}

void HALC_sum_sqr_shift(int32_t* energy, int* shift, const int16_t* x, int length) {
  int i = 0;
  int s = 0;
  uint32_t e = 0;
  /* Samples are read in pairs from a four-byte boundary, so a 2-byte-offset start takes its
   * first sample alone. */
  if (((uintptr_t)x & 3) != 0 && length > 0) {
    e = (uint32_t)(x[0] * x[0]);
    i = 1;
  }
  for (; i < length - 1; i += 2) {
    e += (uint32_t)(x[i] * x[i]) + (uint32_t)(x[i + 1] * x[i + 1]);
    if ((int32_t)e < 0) {
      e >>= 2;
      s = 2;
      i += 2;
      break;
    }
  }
  for (; i < length - 1; i += 2) {
    uint32_t pair = (uint32_t)(x[i] * x[i]) + (uint32_t)(x[i + 1] * x[i + 1]);
    e += pair >> s;
    if ((int32_t)e < 0) {
      e >>= 2;
      s += 2;
    }
  }
  if (i == length - 1) e += (uint32_t)(x[i] * x[i]) >> s;
  if (e >= 0x40000000u) {
    e >>= 2;
    s += 2;
  }
  *energy = (int32_t)e;
  *shift = s;
}

int32_t HALC_inner_prod_aligned(const int16_t* x, const int16_t* y, int length) {
  int32_t sum = 0;
  for (int i = 0; i < length; i++) sum += (int32_t)x[i] * y[i];
  return sum;
}

int64_t HALC_inner_prod16_aligned_64(const int16_t* x, const int16_t* y, int length) {
  int64_t sum = 0;
  for (int i = 0; i < length; i++) sum += (int32_t)x[i] * y[i];
  return sum;
}

void HALC_scale_copy_vector16(int16_t* out, const int16_t* in, int32_t gain_Q16, int length) {
  for (int i = 0; i < length; i++) out[i] = (int16_t)SMULWB(gain_Q16, in[i]);
}

void HALC_scale_copy_vector_FIX(int16_t* out, const int16_t* in, int32_t gain, int length) {
  for (int i = 0; i < length; i++) out[i] = (int16_t)(gain * in[i]);
}
