/* NLSF decoding (multi-stage VQ sum and stabiliser), the insertion sorts, and the pitch lag
 * decoder. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"

/* Rebuilds NLSF vectors and pitch lags from their indices, and holds the insertion sorts. Decoding
   adds one codebook vector per stage, found at index times order, and then calls the stabiliser,
   because a sum of vectors need not be ordered or well spaced. The encoder search decodes its own
   candidates through the same path, so it continues from the vector that the indices reproduce. No
   state is kept between calls, and callers must pass indices that lie inside the tables. */
void HALC_NLSF_MSVQ_decode(int32_t* nlsf_Q15, const HALC_NLSF_CB_struct* cb, const int* indices,
                           int order) {
  const int16_t* v = cb->stages[0].vectors_Q15 + indices[0] * order;
  for (int i = 0; i < order; i++) nlsf_Q15[i] = v[i];
  for (int s = 1; s < cb->n_stages; s++) {
    v = cb->stages[s].vectors_Q15 + indices[s] * order;
    for (int i = 0; i < order; i++) nlsf_Q15[i] += v[i];
  }
  HALC_NLSF_stabilize(nlsf_Q15, cb->ndelta_min_Q15, order);
}

#define HALC_NLSF_STABILIZE_PASSES 20

/* d holds L + 1 spacings: d[0] from zero, d[L] up to 32768, the others between neighbours. A pass
   repairs the worst violation, which may create a new one next to it, hence the repetition. */
void HALC_NLSF_stabilize(int32_t* x, const int32_t* d, int L) {
  for (int pass = 0; pass < HALC_NLSF_STABILIZE_PASSES; pass++) {
    /* The smallest margin: the first of equal ones, the top one only when strictly smaller. */
    int32_t min_diff = x[0] - d[0];
    int I = 0;
    for (int i = 1; i < L; i++) {
      int32_t diff = x[i] - (x[i - 1] + d[i]);
      if (diff < min_diff) {
        min_diff = diff;
        I = i;
      }
    }
    int32_t diff = 32768 - (x[L - 1] + d[L]);
    if (diff < min_diff) {
      min_diff = diff;
      I = L;
    }
    if (min_diff >= 0) return;

    if (I == 0) {
      x[0] = d[0];
    } else if (I == L) {
      x[L - 1] = 32768 - d[L];
    } else {
      /* lo and hi bound the pair's centre so that the spacings below and above it still have room. */
      int32_t lo = 0;
      for (int k = 0; k < I; k++) lo += d[k];
      lo += d[I] >> 1;
      int32_t hi = 32768;
      for (int k = L; k > I; k--) hi -= d[k];
      hi -= d[I] - (d[I] >> 1);
      int32_t c = RSHIFT_ROUND(x[I - 1] + x[I], 1);
      if (lo > hi) {
        c = c > lo ? lo : (c < hi ? hi : c);
      } else {
        c = c < lo ? lo : (c > hi ? hi : c);
      }
      /* With d[I] = 50, values 1000 and 1010 have centre 1005 and become 980 and 1030. */
      x[I - 1] = c - (d[I] >> 1);
      x[I] = x[I - 1] + d[I];
    }
  }
  /* Still unstable: sort, then push apart from below and from above. */
  HALC_insertion_sort_increasing_all_values(x, L);
  /* The upward sweep may push values past the top; the downward sweep then has the last word. */
  if (x[0] < d[0]) x[0] = d[0];
  for (int i = 1; i < L; i++) {
    if (x[i] < x[i - 1] + d[i]) x[i] = x[i - 1] + d[i];
  }
  if (x[L - 1] > 32768 - d[L]) x[L - 1] = 32768 - d[L];
  for (int i = L - 2; i >= 0; i--) {
    if (x[i] > x[i + 1] - d[i + 1]) x[i] = x[i + 1] - d[i + 1];
  }
}

/* Only the first K entries of a and idx are meaningful afterwards, and K must lie in 1..L. Equal
   values keep their order. For {5, 3, 4, 1} with K = 2 the result is {1, 3} with indices {3, 1}. */
void HALC_insertion_sort_increasing(int32_t* a, int* idx, int L, int K) {
  for (int i = 0; i < K; i++) idx[i] = i;
  for (int i = 1; i < K; i++) {
    int32_t value = a[i];
    int j;
    for (j = i - 1; j >= 0 && value < a[j]; j--) {
      a[j + 1] = a[j];
      idx[j + 1] = idx[j];
    }
    a[j + 1] = value;
    idx[j + 1] = i;
  }
  /* Later values enter only when strictly smaller than the K-th. */
  for (int i = K; i < L; i++) {
    int32_t value = a[i];
    if (value < a[K - 1]) {
      int j;
      /* Starting at K - 2 drops the old K-th entry, which gets overwritten. */
      for (j = K - 2; j >= 0 && value < a[j]; j--) {
        a[j + 1] = a[j];
        idx[j + 1] = idx[j];
      }
      a[j + 1] = value;
      idx[j + 1] = i;
    }
  }
}

void HALC_insertion_sort_decreasing_int16(int16_t* a, int* idx, int L, int K) {
  for (int i = 0; i < K; i++) idx[i] = i;
  for (int i = 1; i < K; i++) {
    int16_t value = a[i];
    int j;
    for (j = i - 1; j >= 0 && value > a[j]; j--) {
      a[j + 1] = a[j];
      idx[j + 1] = idx[j];
    }
    a[j + 1] = value;
    idx[j + 1] = i;
  }
  for (int i = K; i < L; i++) {
    int16_t value = a[i];
    if (value > a[K - 1]) {
      int j;
      for (j = K - 2; j >= 0 && value > a[j]; j--) {
        a[j + 1] = a[j];
        idx[j + 1] = idx[j];
      }
      a[j + 1] = value;
      idx[j + 1] = i;
    }
  }
}

void HALC_insertion_sort_increasing_all_values(int32_t* a, int L) {
  for (int i = 1; i < L; i++) {
    int32_t value = a[i];
    int j;
    for (j = i - 1; j >= 0 && value < a[j]; j--) a[j + 1] = a[j];
    a[j + 1] = value;
  }
}

void HALC_decode_pitch(int lag_index, int contour_index, int* pitch_lags, int fs_kHz) {
  /* Index 0 stands for a 2 ms lag: at 16 kHz, lag_index 10 gives 42 samples before the contour
     offset. */
  int lag = 2 * fs_kHz + lag_index;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    pitch_lags[k] = lag + (fs_kHz == 8 ? HALC_CB_lags_stage2[k][contour_index]
                                       : HALC_CB_lags_stage3[k][contour_index]);
  }
}
