/* Least-squares machinery of the LTP analysis: correlation matrix and vector with a common
 * right shift, diagonal loading, the LDL' solver with its pivot guard, the residual energy of
 * a quadratic form and a Q26 vector scaling. Integer only; every sum is kept below 2^31 by
 * explicit shifts. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

#define LDL_MAX_M 16

void HALC_corrMatrix_FIX(const int16_t* x, int L, int order, int head_room, int32_t* XX,
                         int* rshifts) {
  int32_t energy;
  int s;
  HALC_sum_sqr_shift(&energy, &s, x, L + order - 1);
  int h = head_room - CLZ32(energy);
  if (h < 0) h = 0;
  energy >>= h;
  s += h;
  for (int i = 0; i < order - 1; i++) energy -= SMULBB(x[i], x[i]) >> s;
  if (s < *rshifts) {
    energy >>= *rshifts - s;
    s = *rshifts;
  }

  /* Diagonal: the energy of each column, by sliding. */
  const int16_t* ptr1 = &x[order - 1]; /* column 0 */
  XX[0] = energy;
  for (int j = 1; j < order; j++) {
    energy -= SMULBB(ptr1[L - j], ptr1[L - j]) >> s;
    energy += SMULBB(ptr1[-j], ptr1[-j]) >> s;
    XX[j * order + j] = energy;
  }

  /* Off-diagonals, one lag at a time, also by sliding down the diagonal. */
  const int16_t* ptr2 = &x[order - 2];
  for (int lag = 1; lag < order; lag++) {
    if (s > 0) {
      energy = 0;
      for (int i = 0; i < L; i++) energy += SMULBB(ptr1[i], ptr2[i]) >> s;
    } else {
      energy = HALC_inner_prod_aligned(ptr1, ptr2, L);
    }
    XX[lag * order] = XX[lag] = energy;
    for (int j = 1; j < order - lag; j++) {
      energy -= SMULBB(ptr1[L - j], ptr2[L - j]) >> s;
      energy += SMULBB(ptr1[-j], ptr2[-j]) >> s;
      XX[(lag + j) * order + j] = XX[j * order + lag + j] = energy;
    }
    ptr2--;
  }
  *rshifts = s;
}

void HALC_corrVector_FIX(const int16_t* x, const int16_t* t, int L, int order, int32_t* Xt,
                         int rshifts) {
  const int16_t* ptr1 = &x[order - 1];
  for (int lag = 0; lag < order; lag++) {
    if (rshifts > 0) {
      int32_t inner = 0;
      for (int i = 0; i < L; i++) inner += SMULBB(ptr1[i], t[i]) >> rshifts;
      Xt[lag] = inner;
    } else {
      Xt[lag] = HALC_inner_prod_aligned(ptr1, t, L);
    }
    ptr1--;
  }
}

void HALC_regularize_correlations_FIX(int32_t* XX, int32_t* xx, int32_t noise, int D) {
  for (int i = 0; i < D; i++) XX[i * D + i] += noise;
  *xx += noise;
}

void HALC_solve_LDL_FIX(int32_t* A, int M, const int32_t* b, int32_t* x_Q16) {
  int32_t L_Q16[LDL_MAX_M * LDL_MAX_M];
  int32_t D[LDL_MAX_M], inv_Q36[LDL_MAX_M], inv_Q48[LDL_MAX_M], v[LDL_MAX_M], y[LDL_MAX_M];
  if (M > LDL_MAX_M) M = LDL_MAX_M;

  const int32_t diag_min = SMMUL(ADD_SAT32(A[0], A[M * M - 1]), 21475) > 512
                               ? SMMUL(ADD_SAT32(A[0], A[M * M - 1]), 21475)
                               : 512;
  int failed = 1;
  for (int attempt = 1; attempt <= M && failed; attempt++) {
    failed = 0;
    for (int j = 0; j < M; j++) {
      int32_t t = 0;
      for (int i = 0; i < j; i++) {
        v[i] = SMULWW(D[i], L_Q16[j * M + i]);
        t = SMLAWW(t, v[i], L_Q16[j * M + i]);
      }
      int32_t p = A[j * M + j] - t;
      if (p < diag_min) {
        if (attempt < M) {
          /* Load the diagonal and factorise again from the first row. */
          int32_t load = attempt * diag_min - p;
          for (int i = 0; i < M; i++) A[i * M + i] += load;
          failed = 1;
          break;
        }
        /* Last attempt: go on with the pivot raised to the minimum, so that every reciprocal
         * below is of 512 or more. */
        p = diag_min;
      }
      D[j] = p;
      inv_Q36[j] = inverse_q(p, 36);
      int32_t inv_Q40 = inv_Q36[j] << 4;
      int32_t err = (1 << 24) - SMULWW(p, inv_Q40);
      inv_Q48[j] = SMULWW(err, inv_Q40);
      L_Q16[j * M + j] = 65536;
      for (int i = j + 1; i < M; i++) {
        t = 0;
        for (int k = 0; k < j; k++) t = SMLAWW(t, v[k], L_Q16[i * M + k]);
        t = A[j * M + i] - t;
        L_Q16[i * M + j] = SMMUL(t, inv_Q48[j]) + (SMULWW(t, inv_Q36[j]) >> 4);
      }
    }
  }

  /* L y = b, then D z = y, then L' x = z. */
  for (int i = 0; i < M; i++) {
    int32_t t = 0;
    for (int j = 0; j < i; j++) t = SMLAWW(t, L_Q16[i * M + j], y[j]);
    y[i] = b[i] - t;
  }
  for (int i = 0; i < M; i++) y[i] = SMMUL(y[i], inv_Q48[i]) + (SMULWW(y[i], inv_Q36[i]) >> 4);
  for (int i = M - 1; i >= 0; i--) {
    int32_t t = 0;
    for (int j = M - 1; j > i; j--) t = SMLAWW(t, L_Q16[j * M + i], x_Q16[j]);
    x_Q16[i] = y[i] - t;
  }
}

int32_t HALC_residual_energy16_covar_FIX(const int16_t* c, const int32_t* wXX, const int32_t* wXx,
                                         int32_t wxx, int D, int cQ) {
  int32_t cn[LDL_MAX_M];
  int q = 16 - cQ;
  int32_t c_max = 0;
  for (int i = 0; i < D; i++) {
    int32_t a = c[i] < 0 ? -c[i] : c[i];
    if (a > c_max) c_max = a;
  }
  if (CLZ32(c_max) - 17 < q) q = CLZ32(c_max) - 17;
  int32_t w_max = wXX[0] > wXX[D * D - 1] ? wXX[0] : wXX[D * D - 1];
  int lim = CLZ32(D * (SMULWB(w_max, c_max) >> 4)) - 5;
  if (lim < q) q = lim;
  if (q < 0) q = 0;
  for (int i = 0; i < D; i++) cn[i] = (int32_t)c[i] << q;
  const int s = 16 - cQ - q;

  int32_t nrg = wxx >> (1 + s);
  for (int i = 0; i < D; i++) nrg -= SMULWB(wXx[i], cn[i]);
  int32_t u = 0;
  for (int i = 0; i < D; i++) {
    int32_t t = 0;
    for (int j = i + 1; j < D; j++) t = SMLAWB(t, wXX[i * D + j], cn[j]);
    t = SMLAWB(t, wXX[i * D + i] >> 1, cn[i]);
    u = SMLAWB(u, t, cn[i]);
  }
  nrg += u << s;
  if (nrg < 1) return 1;
  if (nrg > (INT32_MAX >> (s + 2))) return INT32_MAX >> 1;
  return nrg << (s + 1);
}

void HALC_scale_vector32_Q26_lshift_18(int32_t* data, int32_t gain_Q26, int len) {
  for (int i = 0; i < len; i++) data[i] = (int32_t)(((int64_t)data[i] * gain_Q26) >> 8);
}
