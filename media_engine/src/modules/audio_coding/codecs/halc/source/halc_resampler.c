/* The HALC resampler family. The filters are this project's own designs (tools/halc_tablegen
 * writes them, with their goals and measured responses, into halc_tables.c):
 *  - all-pass half-band pairs: each branch a cascade of first-order all-pass sections in z^2,
 *    H(z) = (A0(z^2) + z^-1 A1(z^2)) / 2; one section per branch (low quality) or three (high);
 *  - AR2 + polyphase down FIR: y[n] = x[n] + a1 y[n-1] + a2 y[n-2] (Q14), then HALC_DOWN_FIR_TAPS
 *    taps per phase (Q14), each phase's taps summing to 16384 - a1 - a2 (unit gain at DC);
 *  - ARMA4: two sections g (1 + c z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2), each with unit gain at
 *    DC, g = mantissa (Q14) x 2^-shift;
 *  - the fractional interpolator: 144 phases of 6 taps (Q15, each phase summing to 32768), phase
 *    143 - p being phase p reversed, so that only phases 0..71 are stored. */
#include "modules/audio_coding/codecs/halc/interface/halc_resampler.h"

#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

#define DOWN_FIR_TAPS HALC_DOWN_FIR_TAPS
#define FRAC_TAPS 6
#define FRAC_PHASES 144

/* One first-order all-pass section (a + z^-1) / (1 + a z^-1), a in Q15, x in Q10. */
static inline int32_t allpass(int32_t* s, int32_t x, int32_t a_Q15) {
  /* The section needs one state word: the output is the old state plus t, the new state is the
     input plus t, so the output is taken before *s is overwritten. The product is 64 bits wide
     because a Q10 sample reaches 2^25 and a Q15 coefficient nearly 2^15. */
  int32_t y = x - *s;
  int32_t t = (int32_t)(((int64_t)y * a_Q15) >> 15);
  int32_t out = *s + t;
  *s = x + t;
  return out;
}

/* Saturation is needed although all-pass sections have unit gain: their phase shifts can push a
   peak beyond that of the input. */
static inline int16_t q10_to_int16(int32_t v) { return (int16_t)SAT16(RSHIFT_ROUND(v, 10)); }

/* The earlier sample of a pair feeds branch 1 and the later one branch 0, which gives the z^-1
   between the branches. S holds one word per branch, and an odd last sample is dropped. */
void HALC_resampler_down2(int32_t* S, int16_t* out, const int16_t* in, int32_t in_len) {
  for (int32_t k = 0; k < in_len / 2; k++) {
    int32_t b1 = allpass(&S[1], (int32_t)in[2 * k] << 10, HALC_resampler_up2_lq_1);
    int32_t b0 = allpass(&S[0], (int32_t)in[2 * k + 1] << 10, HALC_resampler_up2_lq_0);
    /* Ten bits of the shift undo Q10 and one is the half in H(z): a steady 100 settles at 102400
       in both branches, and (204800 + 1024) >> 11 = 100. */
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(b0 + b1, 11));
  }
}

void HALC_resampler_private_down4(int32_t* S, int16_t* out, const int16_t* in, int32_t in_len) {
  for (int32_t k = 0; k < in_len / 4; k++) {
    /* Adjacent samples are averaged first, then the pair of averages goes through the same filter
       as in down2. The sum shifted by 9 is the mean in Q10: 100 and 102 give 202 << 9 = 101 << 10. */
    int32_t x1 = ((int32_t)in[4 * k] + in[4 * k + 1]) << 9;
    int32_t x0 = ((int32_t)in[4 * k + 2] + in[4 * k + 3]) << 9;
    int32_t b1 = allpass(&S[1], x1, HALC_resampler_up2_lq_1);
    int32_t b0 = allpass(&S[0], x0, HALC_resampler_up2_lq_0);
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(b0 + b1, 11));
  }
}

/* Both branches take the same input and give one output each. The half in H(z) is left out because
   doubling the rate calls for a gain of 2, which cancels it. */
void HALC_resampler_up2(int32_t* S, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len; k++) {
    int32_t x = (int32_t)in[k] << 10;
    out[2 * k] = q10_to_int16(allpass(&S[0], x, HALC_resampler_up2_lq_0));
    out[2 * k + 1] = q10_to_int16(allpass(&S[1], x, HALC_resampler_up2_lq_1));
  }
}

void HALC_resampler_private_up4(int32_t* S, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len; k++) {
    int32_t x = (int32_t)in[k] << 10;
    int16_t y0 = q10_to_int16(allpass(&S[0], x, HALC_resampler_up2_lq_0));
    int16_t y1 = q10_to_int16(allpass(&S[1], x, HALC_resampler_up2_lq_1));
    /* The second doubling is plain repetition, so the filter runs at twice the input rate and no
       further state is needed. */
    out[4 * k] = out[4 * k + 1] = y0;
    out[4 * k + 2] = out[4 * k + 3] = y1;
  }
}

/* S holds six words: 0 to 2 for the cascade of even outputs, 3 to 5 for that of odd outputs. */
void HALC_resampler_private_up2_HQ(int32_t* S, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len; k++) {
    int32_t x = (int32_t)in[k] << 10;
    int32_t y0 = x, y1 = x;
    for (int i = 0; i < 3; i++) {
      y0 = allpass(&S[i], y0, HALC_resampler_up2_hq_0[i]);
      y1 = allpass(&S[3 + i], y1, HALC_resampler_up2_hq_1[i]);
    }
    out[2 * k] = q10_to_int16(y0);
    out[2 * k + 1] = q10_to_int16(y1);
  }
}

void HALC_resampler_private_AR2(int32_t* S, int32_t* out_Q8, const int16_t* in,
                                const int16_t* coefs, int32_t len) {
  for (int32_t k = 0; k < len; k++) {
    int32_t y = ((int32_t)in[k] << 8) + S[0];
    /* S[0] is the whole feedback for the next sample, S[1] the a2 part for the one after. S[0]
       must be updated first, since it takes in the old S[1]. */
    S[0] = S[1] + (int32_t)(((int64_t)y * coefs[0]) >> 14);
    S[1] = (int32_t)(((int64_t)y * coefs[1]) >> 14);
    out_Q8[k] = y;
  }
}

/* A section has five coefficients, in the order a1, a2, c, gain mantissa, gain shift, and two
   state words. Feedback is subtracted here, whereas AR2 adds it, so the two coefficient layouts
   can't be exchanged. */
void HALC_resampler_private_ARMA4(int32_t* S, int16_t* out, const int16_t* in,
                                  const int16_t* coefs, int32_t len) {
  for (int32_t k = 0; k < len; k++) {
    int32_t x = (int32_t)in[k] << 8;
    for (int sec = 0; sec < 2; sec++) {
      const int16_t* c = &coefs[5 * sec];
      int32_t* s = &S[2 * sec];
      int32_t w = (int32_t)(((int64_t)x * c[3]) >> (14 + c[4]));
      int32_t y = w + s[0];
      s[0] = (int32_t)(((int64_t)c[2] * w - (int64_t)c[0] * y) >> 14) + s[1];
      s[1] = w - (int32_t)(((int64_t)c[1] * y) >> 14);
      /* The first section's output, still in Q8 and not saturated, is the input of the second;
         rounding to 16 bits comes once, after both. */
      x = y;
    }
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(x, 8));
  }
}

void HALC_resampler_private_copy(HALC_resampler_state* s, int16_t* out, const int16_t* in,
                                 int32_t in_len) {
  (void)s;
  if (in_len > 0) memcpy(out, in, sizeof(int16_t) * (size_t)in_len);
}

/* Gives the filter the signature resampler_function needs. No batching is required, as the filter
   has no scratch buffer. */
void HALC_resampler_private_up2_HQ_wrapper(HALC_resampler_state* s, int16_t* out,
                                           const int16_t* in, int32_t in_len) {
  HALC_resampler_private_up2_HQ(s->sIIR, out, in, in_len);
}

/* The fractional interpolator over buf (5 samples of history, then the batch): one output per
 * step of inv_ratio_Q16 while the position stays inside the batch. Returns the outputs written. */
static int32_t frac_fir(int16_t* out, const int16_t* buf, int32_t max_index_Q16, int32_t inv_ratio_Q16) {
  int32_t n = 0;
  /* The position restarts at 0 in each call, so a batch should hold a whole number of input/output
     cycles for the output spacing to stay even across batches. */
  for (int64_t idx = 0; idx < max_index_Q16; idx += inv_ratio_Q16) {
    const int16_t* x = &buf[idx >> 16];
    /* The fraction picks one of 144 phases: a step of 87382 (4/3) puts the second output at sample
       1 with fraction 21846, and 21846 * 144 >> 16 = 48. */
    int phase = (int)(((idx & 0xFFFF) * FRAC_PHASES) >> 16);
    int64_t acc = 0;
    if (phase < FRAC_PHASES / 2) {
      const int16_t* h = HALC_resampler_frac_FIR_144[phase];
      for (int k = 0; k < FRAC_TAPS; k++) acc += (int32_t)h[k] * x[k];
    } else {
      const int16_t* h = HALC_resampler_frac_FIR_144[FRAC_PHASES - 1 - phase];
      for (int k = 0; k < FRAC_TAPS; k++) acc += (int32_t)h[FRAC_TAPS - 1 - k] * x[k];
    }
    out[n++] = (int16_t)SAT16((int32_t)((acc + 16384) >> 15));
  }
  return n;
}

void HALC_resampler_private_IIR_FIR(HALC_resampler_state* s, int16_t* out, const int16_t* in,
                                    int32_t in_len) {
  /* Room for the history plus a batch that the 2x filter may have doubled. n must therefore not
     exceed HALC_RESAMPLER_MAX_BATCH. */
  int16_t buf[FRAC_TAPS - 1 + 2 * HALC_RESAMPLER_MAX_BATCH];
  for (int i = 0; i < FRAC_TAPS - 1; i++) buf[i] = (int16_t)s->sFIR[i];
  while (in_len > 0) {
    int32_t n = in_len < s->batch_size ? in_len : s->batch_size;
    int32_t m;
    /* input2x means here that the signal is doubled before interpolation; otherwise ARMA4
       low-passes it at its own rate. inv_ratio_Q16 counts in samples of whichever signal results. */
    if (s->input2x) {
      s->up2_function(s->sIIR, &buf[FRAC_TAPS - 1], in, n);
      m = 2 * n;
    } else {
      HALC_resampler_private_ARMA4(s->sIIR, &buf[FRAC_TAPS - 1], in, s->coefs, n);
      m = n;
    }
    out += frac_fir(out, buf, m << 16, s->inv_ratio_Q16);
    /* The last five filtered samples become the history of the next batch. The regions overlap
       when m is below 5, hence memmove. */
    memmove(buf, &buf[m], sizeof(int16_t) * (FRAC_TAPS - 1));
    in += n;
    in_len -= n;
  }
  for (int i = 0; i < FRAC_TAPS - 1; i++) s->sFIR[i] = buf[i];
}

/* AR2 + polyphase FIR over one batch: hist holds taps - 1 samples (Q8) and is updated. */
static int32_t down_fir_batch(int32_t* ar2_state, int32_t* hist, int taps, const int16_t* coefs,
                              int phases, int32_t step_Q16, const int16_t* in, int32_t n,
                              int16_t* out) {
  /* Sized by DOWN_FIR_TAPS for callers with shorter filters too: taps must not exceed it, nor n
     the batch maximum. */
  int32_t buf[DOWN_FIR_TAPS - 1 + HALC_RESAMPLER_MAX_BATCH];
  memcpy(buf, hist, sizeof(int32_t) * (size_t)(taps - 1));
  HALC_resampler_private_AR2(ar2_state, &buf[taps - 1], in, coefs, n);
  int32_t count = 0;
  for (int64_t idx = 0; idx < ((int64_t)n << 16); idx += step_Q16) {
    const int32_t* x = &buf[idx >> 16];
    int phase = (int)(((idx & 0xFFFF) * phases) >> 16);
    /* The two AR2 coefficients lead the table and the phases follow as rows of taps. With two
       phases and a step of 0x18000, fraction 0x8000 selects row 1. */
    const int16_t* h = &coefs[2 + phase * taps];
    int64_t acc = 0;
    for (int k = 0; k < taps; k++) acc += (int64_t)h[k] * x[k];
    /* Q8 samples times Q14 taps give Q22, so 1 << 21 is the rounding half. */
    out[count++] = (int16_t)SAT16((int32_t)((acc + (1 << 21)) >> 22));
  }
  /* The history is kept after the AR2 filter, in Q8, so it must not be mixed with raw input
     samples. */
  memcpy(hist, &buf[n], sizeof(int32_t) * (size_t)(taps - 1));
  return count;
}

void HALC_resampler_private_down_FIR(HALC_resampler_state* s, int16_t* out, const int16_t* in,
                                     int32_t in_len) {
  int16_t half[HALC_RESAMPLER_MAX_BATCH];
  while (in_len > 0) {
    int32_t n = in_len < s->batch_size ? in_len : s->batch_size;
    /* In this function input2x means that the input is halved first, the reverse of its sense in
       the IIR+FIR path. For 48 to 8 kHz the FIR then sees 24 kHz and steps by 3. */
    if (s->input2x) {
      HALC_resampler_down2(s->sDown2, half, in, n);
      out += down_fir_batch(s->sIIR, s->sFIR, DOWN_FIR_TAPS, s->coefs, s->fir_fracs, s->inv_ratio_Q16,
                            half, n >> 1, out);
    } else {
      out += down_fir_batch(s->sIIR, s->sFIR, DOWN_FIR_TAPS, s->coefs, s->fir_fracs, s->inv_ratio_Q16,
                            in, n, out);
    }
    in += n;
    in_len -= n;
  }
}

/* Must stay within HALC_RESAMPLER_MAX_BATCH, which sizes the scratch in down_fir_batch, and be a
   multiple of 3 so that a full batch ends on an output boundary: 160 outputs at 1/3, 320 at 2/3. */
#define LQ_BATCH 480

/* S[0] onwards is the FIR history and S[6], S[7] the AR2 state, so HALC_DOWN3_LQ_TAPS - 1 words
   must fit below S[6]. A length that isn't a multiple of 3 rounds the output count up: 4 inputs
   give 2. */
void HALC_resampler_down3(int32_t* S, int16_t* out, const int16_t* in, int32_t in_len) {
  while (in_len > 0) {
    int32_t n = in_len < LQ_BATCH ? in_len : LQ_BATCH;
    out += down_fir_batch(&S[6], S, HALC_DOWN3_LQ_TAPS, HALC_Resampler_1_3_COEFS_LQ, 1, 3 << 16, in, n, out);
    in += n;
    in_len -= n;
  }
}

/* As in down3, but the AR2 pair sits at S[4], above the history. Three inputs give two outputs, at
   positions 0 and 1.5. */
void HALC_resampler_down2_3(int32_t* S, int16_t* out, const int16_t* in, int32_t in_len) {
  while (in_len > 0) {
    int32_t n = in_len < LQ_BATCH ? in_len : LQ_BATCH;
    out += down_fir_batch(&S[4], S, HALC_DOWN2_3_LQ_TAPS, HALC_Resampler_2_3_COEFS_LQ, 2, 0x18000, in, n, out);
    in += n;
    in_len -= n;
  }
}

static int32_t gcd32(int32_t a, int32_t b) {
  while (b > 0) {
    int32_t t = a - b * (a / b);
    a = b;
    b = t;
  }
  return a;
}

int HALC_resampler_init(HALC_resampler_state* s, int32_t fs_in, int32_t fs_out) {
  /* This also wipes magic_number, which is set again as the last step, after every field is in
     place. */
  memset(s, 0, sizeof(*s));
  if (fs_in < 8000 || fs_in > 192000 || fs_out < 8000 || fs_out > 192000) return -1;

  /* Rates above 48 kHz are brought down outside the core: 192000 >> 2 and 96000 >> 1 are both
     48000. */
  if (fs_in > 96000) {
    s->n_pre_down_samplers = 2;
    s->down_pre_function = HALC_resampler_private_down4;
  } else if (fs_in > 48000) {
    s->n_pre_down_samplers = 1;
    s->down_pre_function = HALC_resampler_down2;
  }
  if (fs_out > 96000) {
    s->n_post_up_samplers = 2;
    s->up_post_function = HALC_resampler_private_up4;
  } else if (fs_out > 48000) {
    s->n_post_up_samplers = 1;
    s->up_post_function = HALC_resampler_up2;
  }
  if (s->n_pre_down_samplers + s->n_post_up_samplers > 0) {
    /* Shifting by 13 before the division and 3 after keeps 192000 within 32 bits. The loop then
       rounds up: for 96000 to 44100, 30104 becomes 30106, and a 960-sample batch yields 441
       outputs where 30104 would yield 440. This must precede the shifts of fs_in and fs_out. */
    s->ratio_Q16 = ((fs_out << 13) / fs_in) << 3;
    while ((int32_t)(((int64_t)s->ratio_Q16 * fs_in) >> 16) < fs_out) s->ratio_Q16++;
    s->batch_size_prepost = fs_in / 100;
    fs_in >>= s->n_pre_down_samplers;
    fs_out >>= s->n_post_up_samplers;
  }

  if (fs_in % 100 == 0) {
    s->batch_size = fs_in / 100;
  } else {
    /* A rate with no whole 10 ms batch gets whole cycles instead: 11025 to 8000 has gcd 25, so 441
       inputs match 320 outputs and batches are multiples of 441 if one fits. */
    int32_t cycle = fs_in / gcd32(fs_in, fs_out);
    s->batch_size = cycle <= HALC_RESAMPLER_MAX_BATCH ? (HALC_RESAMPLER_MAX_BATCH / cycle) * cycle
                                                      : HALC_RESAMPLER_MAX_BATCH;
  }

  int up2x = 0;        /* IIR+FIR rows that double their input */
  int down_half = 0;   /* the 1/4 and 1/6 rows */
  if (fs_out == 2 * fs_in) {
    s->resampler_function = HALC_resampler_private_up2_HQ_wrapper;
  } else if (fs_out > fs_in) {
    s->resampler_function = HALC_resampler_private_IIR_FIR;
    s->up2_function = fs_in > 24000 ? HALC_resampler_up2 : HALC_resampler_private_up2_HQ;
    s->input2x = 1;
    up2x = 1;
  } else if (fs_out == fs_in) {
    s->resampler_function = HALC_resampler_private_copy;
  } else {
    s->resampler_function = HALC_resampler_private_down_FIR;
    /* Ratios are compared by cross-multiplication, free of division error. fir_fracs is the number
       of distinct fractions the step runs through: at 3/4 the step is 4/3, with fractions 0, 1/3
       and 2/3. */
    if (4 * fs_out == 3 * fs_in) {
      s->coefs = HALC_Resampler_3_4_COEFS;
      s->fir_fracs = 3;
    } else if (3 * fs_out == 2 * fs_in) {
      s->coefs = HALC_Resampler_2_3_COEFS;
      s->fir_fracs = 2;
    } else if (2 * fs_out == fs_in) {
      s->coefs = HALC_Resampler_1_2_COEFS;
      s->fir_fracs = 1;
    } else if (8 * fs_out == 3 * fs_in) {
      s->coefs = HALC_Resampler_3_8_COEFS;
      s->fir_fracs = 3;
    } else if (3 * fs_out == fs_in) {
      s->coefs = HALC_Resampler_1_3_COEFS;
      s->fir_fracs = 1;
    } else if (4 * fs_out == fs_in) {
      s->coefs = HALC_Resampler_1_2_COEFS;
      s->fir_fracs = 1;
      s->input2x = 1;
      down_half = 1;
    } else if (6 * fs_out == fs_in) {
      s->coefs = HALC_Resampler_1_3_COEFS;
      s->fir_fracs = 1;
      s->input2x = 1;
      down_half = 1;
    } else {
      s->resampler_function = HALC_resampler_private_IIR_FIR;
      /* Scaling by 441 matches the ratio rather than the rates, so 44100 to 8000 and 22050 to 4
         times 1000 more, 8000, land on different rows: 80/441 and 160/441. */
      int64_t r = 441 * (int64_t)fs_out;
      if (r == 80 * (int64_t)fs_in) {
        s->coefs = HALC_Resampler_80_441_ARMA4_COEFS;
      } else if (r == 120 * (int64_t)fs_in) {
        s->coefs = HALC_Resampler_120_441_ARMA4_COEFS;
      } else if (r == 160 * (int64_t)fs_in) {
        s->coefs = HALC_Resampler_160_441_ARMA4_COEFS;
      } else if (r == 240 * (int64_t)fs_in) {
        s->coefs = HALC_Resampler_240_441_ARMA4_COEFS;
      } else if (r == 320 * (int64_t)fs_in) {
        s->coefs = HALC_Resampler_320_441_ARMA4_COEFS;
      } else {
        s->up2_function = fs_in > 24000 ? HALC_resampler_up2 : HALC_resampler_private_up2_HQ;
        s->input2x = 1;
        up2x = 1;
      }
    }
  }

  /* The step is in samples of the signal the FIR reads, so doubling adds a bit and halving takes
     one away. It is rounded up: for 16000 to 12000, 87380 becomes 87382, whose fraction 21846 * 3
     >> 16 selects phase 1, while 21845 would still select phase 0. */
  int shift = 14 + up2x - down_half;
  int64_t inv = (((int64_t)fs_in << shift) / fs_out) << 2;
  int64_t out_eff = (int64_t)fs_out << down_half;
  int64_t in_eff = (int64_t)fs_in << up2x;
  while (((inv * out_eff) >> 16) < in_eff) inv++;
  s->inv_ratio_Q16 = (int32_t)inv;

  s->magic_number = HALC_RESAMPLER_INITIALISED;
  return 0;
}

/* Silences the filter memories but keeps rates, function pointers and batch sizes, so the stream
   can restart without another init. */
int HALC_resampler_clear(HALC_resampler_state* s) {
  memset(s->sIIR, 0, sizeof(s->sIIR));
  memset(s->sFIR, 0, sizeof(s->sFIR));
  memset(s->sDown2, 0, sizeof(s->sDown2));
  memset(s->sDownPre, 0, sizeof(s->sDownPre));
  memset(s->sUpPost, 0, sizeof(s->sUpPost));
  return 0;
}

int HALC_resampler(HALC_resampler_state* s, int16_t* out, const int16_t* in, int32_t in_len) {
  if (s->magic_number != HALC_RESAMPLER_INITIALISED) return -1;
  if (in_len <= 0) return 0;
  if (s->n_pre_down_samplers + s->n_post_up_samplers == 0) {
    s->resampler_function(s, out, in, in_len);
    return 0;
  }
  int16_t pre[HALC_RESAMPLER_MAX_BATCH];
  int16_t post[HALC_RESAMPLER_MAX_BATCH];
  while (in_len > 0) {
    int32_t n = in_len < s->batch_size_prepost ? in_len : s->batch_size_prepost;
    /* The outer ratio fixes how far out advances per batch, whatever count the core function
       produces. */
    int32_t n_out = (int32_t)(((int64_t)s->ratio_Q16 * n) >> 16);
    const int16_t* core_in = in;
    int32_t core_n = n;
    if (s->n_pre_down_samplers > 0) {
      s->down_pre_function(s->sDownPre, pre, in, n);
      core_in = pre;
      core_n = n >> s->n_pre_down_samplers;
    }
    if (s->n_post_up_samplers > 0) {
      /* The up stage reads a count derived from n_out, not from what the core wrote, so any sample
         beyond the core's output must read as 0. */
      memset(post, 0, sizeof post);
      s->resampler_function(s, post, core_in, core_n);
      s->up_post_function(s->sUpPost, out, post, n_out >> s->n_post_up_samplers);
    } else {
      s->resampler_function(s, out, core_in, core_n);
    }
    in += n;
    in_len -= n;
    out += n_out;
  }
  return 0;
}
