/* Core decoder synthesis: excitation rebuild, long-term and short-term prediction, gains; and
 * the encoder's measure of the excitation level that the decoder will rebuild. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

/* The last lag + 2 samples of the window are needed whitened, and order more let the filter,
   started from zero state, settle. For a frame of 480, lag 432 and order 16 this gives 30. */
int HALC_rewhitening_start(int frame_len, int lag, int order) {
  int start = frame_len - lag - order - 2;
  return start < 0 ? 0 : start;
}

/* Expects 16 past samples at the front of lpc_hist_Q14 for either order, newest at index 15; any
   order but 16 uses ten taps. Each output is stored as Q14 before the next is predicted, since the
   filter feeds back on it. */
void HALC_decode_short_term_prediction(int32_t* vec_Q10, const int32_t* residual_Q10,
                                       int32_t* lpc_hist_Q14, const int16_t* A_Q12, int order,
                                       int length) {
  /* Two loops with fixed tap counts, so that the compiler unrolls them. */
  if (order == 16) {
    for (int i = 0; i < length; i++) {
      int32_t pred = 0;
      for (int j = 0; j < 16; j++) pred += SMULWB(lpc_hist_Q14[15 + i - j], A_Q12[j]);
      vec_Q10[i] = residual_Q10[i] + pred;
      lpc_hist_Q14[16 + i] = vec_Q10[i] << 4;
    }
  } else {
    for (int i = 0; i < length; i++) {
      int32_t pred = 0;
      for (int j = 0; j < 10; j++) pred += SMULWB(lpc_hist_Q14[15 + i - j], A_Q12[j]);
      vec_Q10[i] = residual_Q10[i] + pred;
      lpc_hist_Q14[16 + i] = vec_Q10[i] << 4;
    }
  }
}

/* Excitation (Q10) from the pulses: each pulse is offset by the quantisation offset and its sign
 * flipped where the dither seed is negative. */
static void rebuild_excitation(int32_t* exc_Q10, const int32_t* q, int length, int32_t seed,
                               int32_t offset_Q10) {
  /* The pulse feeds the seed only after its own sign is drawn, so later signs depend on all
     earlier pulses and this order must stay. With q = 2, offset 100 and a negative seed, 2148
     becomes -2148. */
  for (int i = 0; i < length; i++) {
    seed = RAND(seed);
    int32_t dither = seed >> 31;
    exc_Q10[i] = (q[i] << 10) + offset_Q10;
    exc_Q10[i] = (exc_Q10[i] ^ dither) - dither;
    seed += q[i];
  }
}

/* On entry the first N samples of output_hist must be the previous frame's output; the new frame
   is written behind them. The prediction histories are kept divided by the current gain, so they
   are rescaled whenever it changes. */
void HALC_decode_core(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* xq,
                      const int32_t* q) {
  const int N = st->frame_len;
  const int L = st->subframe_len;
  int16_t A_Q12[HALC_MAX_LPC_ORDER] __attribute__((aligned(4)));
  int16_t w[HALC_MAX_FRAME_LENGTH];
  int32_t vec_Q10[HALC_MAX_SUBFRAME_LENGTH];
  int32_t ma_state[HALC_MAX_LPC_ORDER];

  int32_t offset_Q10 = HALC_Quantization_Offsets_Q10[ctrl->signal_type][ctrl->offset_type];
  rebuild_excitation(st->excitation_Q10, q, N, ctrl->frame_seed, offset_Q10);

  int interp_flag = ctrl->nlsf_interp_Q2 < 4 ? 1 : 0;
  /* The LPC row changes at subframe 2 only when interpolation is on. Mask 1 then rewhitens at
     subframes 0 and 2; mask 3 does so at 0 alone. */
  int mask = 3 - 2 * interp_flag;
  int index = N;

  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    memcpy(A_Q12, ctrl->lpc_coef_Q12[k >> 1], sizeof(int16_t) * (size_t)st->lpc_order);
    int16_t* B_Q14 = &ctrl->ltp_taps_Q14[k * HALC_LTP_ORDER];
    int32_t gain_Q16 = ctrl->subframe_gain_Q16[k];
    int type = ctrl->signal_type;

    int32_t inv_gain_Q16 = inverse_q(gain_Q16 > 1 ? gain_Q16 : 1, 32);
    /* The cap keeps the shift by 16 in the rewhitening step within 32 bits. */
    if (inv_gain_Q16 > 32767) inv_gain_Q16 = 32767;
    /* Exactly 65536, 1.0 in Q16, marks an unchanged gain. Otherwise last_inv_gain_Q16 is the
       divisor and must not be zero. */
    int32_t gain_adj_Q16 = inv_gain_Q16 == st->last_inv_gain_Q16
                               ? 65536
                               : divide_q(inv_gain_Q16, st->last_inv_gain_Q16, 16);

    /* After a lost voiced frame an unvoiced frame starts as voiced, from the last lag. */
    if (st->lost_frames != 0 && st->last_signal_type == HALC_SIGNAL_VOICED &&
        ctrl->signal_type == HALC_SIGNAL_UNVOICED && k < 2) {
      /* A single centre tap of 0.25 (4096 in Q14) fades the old pitch out over two subframes. This
         overwrites the taps and lag in ctrl, but its signal_type stays unvoiced. */
      memset(B_Q14, 0, sizeof(int16_t) * HALC_LTP_ORDER);
      B_Q14[HALC_LTP_ORDER / 2] = 4096;
      type = HALC_SIGNAL_VOICED;
      ctrl->pitch_lags[k] = st->last_lag;
    }

    int lag = 0;
    if (type == HALC_SIGNAL_VOICED) {
      lag = ctrl->pitch_lags[k];
      if ((k & mask) == 0) {
        /* Rewhitening: the LTP history is rebuilt from the decoded output with this
         * subframe's LPC filter. */
        int start = HALC_rewhitening_start(N, lag, st->lpc_order);
        memset(ma_state, 0, sizeof ma_state);
        /* The window ends just before subframe k, so at k = 2 it takes in the output of subframes
           0 and 1, which must already be stored. */
        HALC_MA_Prediction(&st->output_hist[start + k * L], A_Q12, ma_state, &w[start], N - start,
                           st->lpc_order);
        int32_t g = inv_gain_Q16 << 16;
        /* Only at k = 0 does the history come wholly from the previous frame, and only there is
           the transmitted scale applied. */
        if (k == 0) g = SMULWB(g, ctrl->ltp_state_scale_Q14) << 2;
        for (int i = 0; i < lag + 2; i++) st->ltp_hist_Q16[index - i - 1] = SMULWB(g, w[N - i - 1]);
      } else if (gain_adj_Q16 != 65536) {
        for (int i = 0; i < lag + 2; i++) {
          st->ltp_hist_Q16[index - i - 1] = SMULWW(gain_adj_Q16, st->ltp_hist_Q16[index - i - 1]);
        }
      }
    }

    /* This runs for unvoiced subframes too, because the short-term filter's memory carries over
       between subframes and frames. */
    for (int i = 0; i < HALC_MAX_LPC_ORDER; i++) st->lpc_hist_Q14[i] = SMULWW(gain_adj_Q16, st->lpc_hist_Q14[i]);
    st->last_inv_gain_Q16 = inv_gain_Q16;

    int32_t* res = &st->residual_Q10[k * L];
    const int32_t* exc = &st->excitation_Q10[k * L];
    if (type == HALC_SIGNAL_VOICED) {
      for (int i = 0; i < L; i++) {
        /* The five taps reach back lag - 2 to lag + 2 samples, which is why lag + 2 entries are
           prepared above. Voiced subframes come first in a frame, so index equals N + k * L at the
           start of each. */
        int p = index - lag + 2;
        int32_t pred = SMULWB(st->ltp_hist_Q16[p], B_Q14[0]);
        pred = SMLAWB(pred, st->ltp_hist_Q16[p - 1], B_Q14[1]);
        pred = SMLAWB(pred, st->ltp_hist_Q16[p - 2], B_Q14[2]);
        pred = SMLAWB(pred, st->ltp_hist_Q16[p - 3], B_Q14[3]);
        pred = SMLAWB(pred, st->ltp_hist_Q16[p - 4], B_Q14[4]);
        res[i] = exc[i] + RSHIFT_ROUND(pred, 4);
        st->ltp_hist_Q16[index] = res[i] << 6;
        index++;
      }
    } else {
      memcpy(res, exc, sizeof(int32_t) * (size_t)L);
    }

    HALC_decode_short_term_prediction(vec_Q10, res, st->lpc_hist_Q14, A_Q12, st->lpc_order, L);
    for (int i = 0; i < L; i++) {
      /* The gain is put back here: 2048 (2.0 in Q10) with a gain of 100.0 gives the sample 200. */
      st->output_hist[N + k * L + i] = (int16_t)SAT16(RSHIFT_ROUND(SMULWW(vec_Q10[i], gain_Q16), 10));
    }
    memmove(st->lpc_hist_Q14, &st->lpc_hist_Q14[L], sizeof(int32_t) * HALC_MAX_LPC_ORDER);
  }
  memcpy(xq, &st->output_hist[N], sizeof(int16_t) * (size_t)N);
}

/* Needs the frame's final pulses, seed and offset type, since it rebuilds the excitation with the
   decoder's own routine, before any prediction or gain. */
void HALC_get_exc_rms_FIX(const HALC_encoder_control* ctrl, HALC_encoder_state* st) {
  int32_t q[HALC_MAX_FRAME_LENGTH];
  int32_t exc_Q10[HALC_MAX_FRAME_LENGTH];
  int N = st->frame_len, L = st->subframe_len;
  for (int i = 0; i < N; i++) q[i] = st->pulses[i];
  int32_t offset_Q10 = HALC_Quantization_Offsets2_Q10[2 * ctrl->signal_type + ctrl->offset_type];
  rebuild_excitation(exc_Q10, q, N, ctrl->frame_seed, offset_Q10);

  int32_t inv = inverse_q(L, 16);
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    int32_t e = 0;
    for (int i = 0; i < L; i++) {
      int32_t v = (int16_t)exc_Q10[k * L + i];
      e += v * v;
    }
    /* The sum of squares is Q20; the shift and the Q16 reciprocal of L turn it into a Q30 mean,
       whose root is Q15. The added constant is about 0.01 in Q30, so a zero sum yields 3276, about
       0.1, and not zero. */
    int32_t x = (e >> 6) * inv + 10737418;
    /* Integer square root, bit by bit. */
    int32_t result = 0, bit = 1 << 30;
    /* Sixteen steps give the 16 root bits of a 32-bit value. For x = 2^30 the first step sets 2^30
       and the other fifteen halve it to 32768, 1.0 in Q15. */
    for (int step = 0; step < 16; step++) {
      int32_t t = result | bit;
      if (x - t >= 0 || x < 0) {
        x -= t;
        result = (result >> 1) | bit;
      } else {
        result >>= 1;
      }
      bit >>= 2;
    }
    st->exc_level_Q15[k] = result;
  }
}
