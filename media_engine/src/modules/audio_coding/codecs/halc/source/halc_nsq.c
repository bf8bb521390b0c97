/* Noise-shaping quantisers with one decision per sample: HALC_NSQ_Mode0 (complexity 0, shaping
 * on the coding error through a warped chain) and HALC_NSQ (prefiltered input). Both run the
 * decoder's excitation rebuild and synthesis on each pulse, so quant_out matches the decoder. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/source/halc_nsq_common.h"

/* Turns one frame into pulses in a domain where signals are divided by the subframe gain. The
   setup loads the dither seed, puts both write positions at the frame length, where the previous
   frame's history ends, and derives the decision thresholds. In a subframe the order matters: a
   voiced frame may first rebuild its whitened history, the scaling step then moves the carried
   histories to the new gain, and the sample loop predicts, decides and rebuilds. Scaling reads the
   flag and write position that rewhitening sets, so it must follow it. Histories stay in
   HALC_nsq_state between frames. */
void HALC_nsq_frame_setup(HALC_nsq_frame* f, const HALC_encoder_state* st,
                          const HALC_encoder_control* ctrl, HALC_nsq_state* nsq,
                          int nlsf_interp_Q2, int32_t rd_lambda_Q10) {
  nsq->dither_seed = ctrl->frame_seed;
  f->lag = nsq->last_lag;
  f->offset_Q10 = HALC_Quantization_Offsets_Q10[ctrl->signal_type][ctrl->offset_type];
  f->interpolated = nlsf_interp_Q2 != 4;
  /* Mask 3 rewhitens at subframe 0 alone; with interpolated filters mask 1 adds subframe 2, where
     the second filter set takes over. */
  f->mask = 3 - 2 * f->interpolated;
  nsq->ltp_pos = st->frame_len;
  nsq->shape_pos = st->frame_len;
  f->half_lambda = rd_lambda_Q10 >> 1;
  /* With a lambda of 1024 and an offset of 100 the limits are -2048, -924 and 1024. A residual of
     1024 gives 0, while 1025 gives 1 once half of lambda is taken off and the rest is rounded. */
  f->thr1 = -1536 - f->half_lambda;
  f->thr2 = -512 - f->half_lambda + (SMULBB(f->offset_Q10, rd_lambda_Q10) >> 10);
  f->thr3 = 512 + f->half_lambda;
}

/* Filters past output so that whitened index N lines up with the start of subframe k. For N = 320
   and k = 2 the input ends just before quant_out[480], so the first two subframes must already be
   in quant_out. The flag tells the scaling step to refill the LTP history from whitened, and the
   write position returns to N to match. */
void HALC_nsq_rewhiten(const HALC_encoder_state* st, HALC_nsq_state* nsq, const int16_t* A_Q12,
                       int k, int lag, int16_t* whitened) {
  const int N = st->frame_len;
  int32_t ma_state[HALC_MAX_LPC_ORDER];
  /* The pitch analysis keeps lags below N - order - 2; the clamp only guards the reads. */
  int start = HALC_rewhitening_start(N, lag, st->lpc_order);
  memset(ma_state, 0, sizeof ma_state);
  HALC_MA_Prediction(&nsq->quant_out[start + k * (N / 4)], A_Q12, ma_state, &whitened[start],
                     N - start, st->lpc_order);
  nsq->rewhitened = 1;
  nsq->ltp_pos = N;
}

/* Histories are stored divided by the gain, so after a gain change they would disagree with new
   samples; they are multiplied by the ratio of new to old inverse gain. mode0 selects the shaping
   histories, as the two kinds of quantiser keep separate ones. */
int32_t HALC_nsq_scale(const HALC_encoder_state* st, HALC_nsq_state* nsq, int32_t* ltp_local_Q16,
                       const int16_t* whitened, int k, int lag, int32_t gain_Q16,
                       int32_t ltp_state_scale_Q14, int mode0, int32_t* adj_out) {
  const int N = st->frame_len;
  int32_t inv = inverse_q(gain_Q16 > 1 ? gain_Q16 : 1, 32);
  /* The cap keeps the inverse within a signed 16-bit operand and lets the shift by 16 below fit in
     32 bits. A gain of 4.0 (262144) gives about 16384; a gain of 1.0 hits the cap. */
  if (inv > 32767) inv = 32767;
  *adj_out = 65536;
  if (nsq->rewhitened) {
    int32_t g = inv << 16;
    /* The extra LTP state scale applies to the frame's first subframe; 8192 halves the history.
       The shift by 2 turns the 16-bit product shift into the 14 bits of the scale. */
    if (k == 0) g = SMULWB(g, ltp_state_scale_Q14) << 2;
    /* Starts two samples before the lag, because the LTP taps spread around it. With inv at 16384
       a whitened 100 becomes 1638400, which is 25.0 in Q16. */
    for (int i = nsq->ltp_pos - lag - 2; i < nsq->ltp_pos; i++) {
      ltp_local_Q16[i] = SMULWB(g, whitened[i]);
    }
  }
  if (inv != nsq->last_inv_gain_Q16) {
    /* When the gain doubles, inv falls from 16384 to 8192, adj is 32768 and the stored values
       halve. */
    int32_t adj = divide_q(inv, nsq->last_inv_gain_Q16, 16);
    *adj_out = adj;
    int32_t* shape = mode0 ? nsq->harm_hist_Q10 : nsq->ltp_shape_Q10;
    for (int i = nsq->shape_pos - N; i < nsq->shape_pos; i++) shape[i] = SMULWW(adj, shape[i]);
    /* A history refilled above already uses the new inverse; scaling it here as well would apply
       the change twice. */
    if (!nsq->rewhitened) {
      for (int i = nsq->ltp_pos - lag - 2; i < nsq->ltp_pos; i++) {
        ltp_local_Q16[i] = SMULWW(adj, ltp_local_Q16[i]);
      }
    }
    for (int i = 0; i < 32; i++) nsq->lpc_hist_Q14[i] = SMULWW(adj, nsq->lpc_hist_Q14[i]);
    if (mode0) {
      nsq->warp_low_freq_Q12 = SMULWW(adj, nsq->warp_low_freq_Q12);
      nsq->harm_last_Q12 = SMULWW(adj, nsq->harm_last_Q12);
      nsq->coding_err_Q14 = SMULWW(adj, nsq->coding_err_Q14);
      for (int i = 0; i < HALC_MAX_SHAPE_LPC_ORDER; i++) {
        nsq->warp_chain_Q14[i] = SMULWW(adj, nsq->warp_chain_Q14[i]);
      }
    } else {
      nsq->low_freq_Q12 = SMULWW(adj, nsq->low_freq_Q12);
      for (int i = 0; i < HALC_MAX_SHAPE_LPC_ORDER; i++) {
        nsq->ar_shape_Q14[i] = SMULWW(adj, nsq->ar_shape_Q14[i]);
      }
    }
  }
  nsq->last_inv_gain_Q16 = inv;
  return inv;
}

/* Needs an even order, as coefficients are taken in pairs. Q14 history times Q12 coefficients,
   shifted down by 16, gives Q10. */
static int32_t nsq_lpc_prediction(const int32_t* P, const int16_t* A, int order) {
  /* P points at the newest value; two coefficients per step, as the sums wrap the order does not
   * matter. */
  int32_t lpc = 0;
  for (int j = 0; j < order; j += 2) {
    lpc += SMULWB(P[-j], A[j]);
    lpc += SMULWB(P[-j - 1], A[j + 1]);
  }
  return lpc;
}

/* The second half of both buffers becomes the history that the next setup expects below index N.
   The last subframe's lag is kept because an unvoiced frame that follows goes on with harmonic
   shaping at that lag. */
static void nsq_end_frame(const HALC_encoder_state* st, const HALC_encoder_control* ctrl,
                          HALC_nsq_state* nsq, int mode0) {
  const int N = st->frame_len;
  nsq->last_lag = ctrl->pitch_lags[3];
  memmove(nsq->quant_out, &nsq->quant_out[N], sizeof(int16_t) * (size_t)N);
  int32_t* shape = mode0 ? nsq->harm_hist_Q10 : nsq->ltp_shape_Q10;
  memmove(shape, &shape[N], sizeof(int32_t) * (size_t)N);
}

/* Brings the predictions and shaping terms to Q10, adds them into one residual and quantises it.
   The chosen pulse then runs through the synthesis, and the histories are updated from that result
   before the next sample, which depends on them. */
void HALC_NSQ_Mode0(const HALC_encoder_state* st, const HALC_encoder_control* ctrl,
                    HALC_nsq_state* nsq, const int16_t* x, int8_t* pulses, int nlsf_interp_Q2,
                    const int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER], const int16_t* ltp_taps_Q14,
                    const int16_t* shape_synthesis_Q13, const int32_t* harmonic_shape_gain_Q14,
                    const int32_t* spectral_tilt_Q14, const int32_t* low_freq_shape_Q14,
                    const int16_t* shape_analysis_Q13, const int32_t* subframe_gain_Q16,
                    int32_t rd_lambda_Q10, int32_t ltp_state_scale_Q14,
                    const int32_t* harmonic_boost_Q14) {
  (void)shape_analysis_Q13;
  const int N = st->frame_len;
  const int L = st->subframe_len;
  const int order = st->shaping_order;
  const int16_t w = (int16_t)st->warp_factor_Q16;
  HALC_nsq_frame f;
  int32_t ltp_local_Q16[2 * HALC_MAX_FRAME_LENGTH];
  int16_t whitened[HALC_MAX_FRAME_LENGTH];
  int16_t A[HALC_MAX_LPC_ORDER] __attribute__((aligned(4)));
  int32_t adj;

  memset(ltp_local_Q16, 0, sizeof ltp_local_Q16);
  HALC_nsq_frame_setup(&f, st, ctrl, nsq, nlsf_interp_Q2, rd_lambda_Q10);
  /* An unvoiced frame keeps this lag from the previous frame for its harmonic shaping; a voiced
     one replaces it in each subframe. */
  int lag = f.lag;
  const int voiced = ctrl->signal_type == HALC_SIGNAL_VOICED;

  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    /* Without interpolation the index is 1 throughout; with it the four subframes use 0, 0, 1, 1. */
    memcpy(A, lpc_coef_Q12[(k >> 1) | (1 - f.interpolated)], sizeof A);
    const int16_t* B = &ltp_taps_Q14[k * HALC_LTP_ORDER];
    const int16_t* AR = &shape_synthesis_Q13[k * HALC_MAX_SHAPE_LPC_ORDER];
    /* Two Q14 factors give Q12, which read as Q14 is a quarter of the gain: 8192 without boost
       gives 2048, and the taps HG, 2 HG, HG add up to 8192 again. */
    int32_t HG = SMULWB(harmonic_shape_gain_Q14[k], (int16_t)(16384 - harmonic_boost_Q14[k]));
    nsq->rewhitened = 0;
    if (voiced) {
      lag = ctrl->pitch_lags[k];
      if ((k & f.mask) == 0) HALC_nsq_rewhiten(st, nsq, A, k, lag, whitened);
    }
    int32_t inv = HALC_nsq_scale(st, nsq, ltp_local_Q16, whitened, k, lag, subframe_gain_Q16[k],
                                 ltp_state_scale_Q14, 1, &adj);
    const int32_t tilt_k = spectral_tilt_Q14[k];
    const int32_t lf_k = low_freq_shape_Q14[k];
    const int32_t gain = subframe_gain_Q16[k];
    /* P[0] is the newest carried value. The loop writes P[i + 1], so the prediction for sample i
       reads backwards from P[i]. */
    int32_t* P = &nsq->lpc_hist_Q14[31];
    /* The running values in locals for the subframe (the stores through the history pointers
     * would otherwise make the compiler reload them each sample), written back after it. */
    int32_t* s = nsq->warp_chain_Q14;
    int32_t* harm_hist = nsq->harm_hist_Q10;
    int16_t* q_out = &nsq->quant_out[N + k * L];
    int8_t* q_pulses = &pulses[k * L];
    const int16_t* x_k = &x[k * L];
    int32_t seed = nsq->dither_seed;
    int32_t coding_err = nsq->coding_err_Q14;
    int32_t warp_lf = nsq->warp_low_freq_Q12;
    int32_t harm_last = nsq->harm_last_Q12;
    int ltp_pos = nsq->ltp_pos;
    int shape_pos = nsq->shape_pos;
    int32_t y = 0;

    for (int i = 0; i < L; i++) {
      seed = RAND(seed);
      /* Either 0 or -1, so (v ^ dither) - dither leaves v as it is or negates it. */
      int32_t dither = seed >> 31;
      int32_t lpc = nsq_lpc_prediction(&P[i], A, st->lpc_order);
      int32_t ltp_floor = 0, ltp_round = 0;
      if (voiced) {
        const int32_t* p = &ltp_local_Q16[ltp_pos - lag + 2];
        int32_t ltp = 0;
        for (int t = 0; t < HALC_LTP_ORDER; t++) ltp += SMULWB(p[-t], B[t]);
        /* The floored value goes into the residual and the rounded one into the rebuilt signal; an
           ltp of 24 gives 1 and 2. */
        ltp_floor = ltp >> 4;
        ltp_round = RSHIFT_ROUND(ltp, 4);
      }
      /* Warped shaping of the coding error. */
      int32_t t2 = coding_err + SMULWB(s[0], w);
      int32_t t1 = s[0] + SMULWB(s[1] - t2, w);
      s[0] = t2;
      int32_t n_ar = SMULWB(t2, AR[0]);
      for (int j = 2; j < order; j += 2) {
        t2 = s[j - 1] + SMULWB(s[j] - t1, w);
        s[j - 1] = t1;
        n_ar += SMULWB(t1, AR[j - 1]);
        t1 = s[j] + SMULWB(s[j + 1] - t2, w);
        s[j] = t2;
        n_ar += SMULWB(t2, AR[j]);
      }
      s[order - 1] = t1;
      /* Q14 times Q13 leaves Q11, so the halving brings the sum to Q10. */
      n_ar = (n_ar + SMULWB(t1, AR[order - 1])) >> 1;

      int32_t tilt = SMULWB(warp_lf, tilt_k);
      /* The low half of lf_k weights the error after low-frequency shaping, the high half the
         error before it. */
      int32_t n_lf = SMULWB(harm_last, lf_k) + SMULWT(warp_lf, lf_k);
      int32_t n_ltp = 0;
      if (lag > 0) {
        const int32_t* q = &harm_hist[shape_pos - lag + 1];
        n_ltp = SMULWB(q[0], HG) + SMULWB(q[-1], 2 * HG) + SMULWB(q[-2], HG);
        /* The products are in Q8; up 6 and down 4 leaves Q10. */
        n_ltp = (int32_t)((uint32_t)n_ltp << 6) >> 4;
      }
      int32_t x14 = SMULWB((int32_t)x_k[i] << 14, inv);
      int32_t r = (x14 >> 4) + n_ltp + n_ar + n_lf + tilt - lpc - ltp_floor;
      r = ((r ^ dither) - dither) - f.offset_Q10;
      /* The limit is 64 in Q10, which keeps the pulse within int8_t. */
      if (r < -65536) r = -65536;
      if (r > 65536) r = 65536;
      int32_t qv = HALC_nsq_decide(r, &f);
      q_pulses[i] = (int8_t)qv;

      /* Puts back the offset and the sign: pulse 2 with offset 100 and dither -1 gives -2148. */
      int32_t exc = (((qv << 10) + f.offset_Q10) ^ dither) - dither;
      int32_t lexc = exc + ltp_round;
      y = lexc + lpc;
      q_out[i] = (int16_t)SAT16(RSHIFT_ROUND(SMULWW(y, gain), 10));

      P[i + 1] = y << 4;
      coding_err = (y << 4) - x14;
      /* The short-term and tilt terms come off first for the low-frequency state; the harmonic
         history also loses the low-frequency term. */
      int32_t v = (coding_err >> 4) - n_ar - tilt;
      warp_lf = v << 2;
      harm_hist[shape_pos] = v - n_lf;
      harm_last = (v - n_lf) << 2;
      ltp_local_Q16[ltp_pos] = lexc << 6;
      ltp_pos++;
      shape_pos++;
      /* The pulse feeds the next random step, so the dither can be followed from the starting seed
         and the pulses. */
      seed += qv;
    }
    if (L > 0) nsq->ar_shape_Q14[0] = y << 4;
    nsq->dither_seed = seed;
    nsq->coding_err_Q14 = coding_err;
    nsq->warp_low_freq_Q12 = warp_lf;
    nsq->harm_last_Q12 = harm_last;
    nsq->ltp_pos = ltp_pos;
    nsq->shape_pos = shape_pos;
    /* Moves the 32 newest values to the front, so that P[0] is right for the next subframe. */
    memmove(nsq->lpc_hist_Q14, &nsq->lpc_hist_Q14[L], sizeof(int32_t) * 32);
  }
  nsq_end_frame(st, ctrl, nsq, 1);
}

/* Feeds its shaping filters with past outputs instead of an error against x, and keeps its own
   delay line, low-frequency and long-term shaping state. Decision and rebuild take the same steps
   as in HALC_NSQ_Mode0. */
void HALC_NSQ(const HALC_encoder_state* st, const HALC_encoder_control* ctrl, HALC_nsq_state* nsq,
              const int16_t* x, int8_t* pulses, int nlsf_interp_Q2,
              const int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER], const int16_t* ltp_taps_Q14,
              const int16_t* shape_synthesis_Q13, const int32_t* harmonic_shape_gain_Q14,
              const int32_t* spectral_tilt_Q14, const int32_t* low_freq_shape_Q14,
              const int32_t* subframe_gain_Q16, int32_t rd_lambda_Q10,
              int32_t ltp_state_scale_Q14) {
  const int N = st->frame_len;
  const int L = st->subframe_len;
  const int order = st->shaping_order;
  HALC_nsq_frame f;
  int32_t ltp_local_Q16[2 * HALC_MAX_FRAME_LENGTH];
  int16_t whitened[HALC_MAX_FRAME_LENGTH];
  int16_t A[HALC_MAX_LPC_ORDER] __attribute__((aligned(4)));
  int32_t adj;

  memset(ltp_local_Q16, 0, sizeof ltp_local_Q16);
  HALC_nsq_frame_setup(&f, st, ctrl, nsq, nlsf_interp_Q2, rd_lambda_Q10);
  int lag = f.lag;
  const int voiced = ctrl->signal_type == HALC_SIGNAL_VOICED;

  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    memcpy(A, lpc_coef_Q12[(k >> 1) | (1 - f.interpolated)], sizeof A);
    const int16_t* B = &ltp_taps_Q14[k * HALC_LTP_ORDER];
    const int16_t* AR = &shape_synthesis_Q13[k * HALC_MAX_SHAPE_LPC_ORDER];
    /* Harmonic shaping taps g/4, g/2, g/4, packed. */
    int32_t g = harmonic_shape_gain_Q14[k];
    /* For g = 8192 the low half is 2048 and the high half 4096. g has to be non-negative and below
       65536, or the halves would overlap or change sign. */
    int32_t harm_packed = (g >> 2) | (int32_t)((uint32_t)(g >> 1) << 16);
    nsq->rewhitened = 0;
    if (voiced) {
      lag = ctrl->pitch_lags[k];
      if ((k & f.mask) == 0) HALC_nsq_rewhiten(st, nsq, A, k, lag, whitened);
    }
    int32_t inv = HALC_nsq_scale(st, nsq, ltp_local_Q16, whitened, k, lag, subframe_gain_Q16[k],
                                 ltp_state_scale_Q14, 0, &adj);
    const int32_t tilt_k = spectral_tilt_Q14[k];
    const int32_t lf_k = low_freq_shape_Q14[k];
    const int32_t gain = subframe_gain_Q16[k];
    int32_t* P = &nsq->lpc_hist_Q14[31];

    for (int i = 0; i < L; i++) {
      /* Q16 down to Q10: a sample of 1000 with inv at 16384 gives 256000, which is 250.0. */
      int32_t x10 = SMULBB(x[k * L + i], (int16_t)inv) >> 6;
      nsq->dither_seed = RAND(nsq->dither_seed);
      int32_t dither = nsq->dither_seed >> 31;
      int32_t lpc = nsq_lpc_prediction(&P[i], A, st->lpc_order);
      int32_t ltp = 0;
      if (voiced) {
        const int32_t* p = &ltp_local_Q16[nsq->ltp_pos - lag + 2];
        for (int t = 0; t < HALC_LTP_ORDER; t++) ltp += SMULWB(p[-t], B[t]);
      }
      int32_t n_ltp = 0;
      if (lag > 0) {
        const int32_t* q = &nsq->ltp_shape_Q10[nsq->shape_pos - lag + 1];
        /* The outer taps share one weight, so their samples are added first. The final shift gives
           Q14, the format of ltp. */
        n_ltp = SMULWB(q[0] + q[-2], harm_packed);
        n_ltp = SMLAWT(n_ltp, q[-1], harm_packed);
        n_ltp = (int32_t)((uint32_t)n_ltp << 6);
      }
      /* Shaping of past outputs through a delay line. */
      int32_t* s = nsq->ar_shape_Q14;
      /* The newest output enters the line and older values move up one cell, with t1 and t2
         holding the displaced ones. */
      int32_t t2 = P[i];
      int32_t t1 = s[0];
      s[0] = t2;
      int32_t n_ar = SMULWB(t2, AR[0]);
      for (int j = 2; j < order; j += 2) {
        t2 = s[j - 1];
        s[j - 1] = t1;
        n_ar = SMLAWB(n_ar, t1, AR[j - 1]);
        t1 = s[j];
        s[j] = t2;
        n_ar = SMLAWB(n_ar, t2, AR[j]);
      }
      s[order - 1] = t1;
      n_ar = SMLAWB(n_ar, t1, AR[order - 1]);
      n_ar = SMLAWB(n_ar >> 1, nsq->low_freq_Q12, tilt_k);
      /* This history is in Q10, hence the shift by 2 that the Q12 term added next does not need. */
      int32_t n_lf = SMULWB(nsq->ltp_shape_Q10[nsq->shape_pos - 1], lf_k) << 2;
      n_lf = SMLAWT(n_lf, nsq->low_freq_Q12, lf_k);

      /* Harmonic shaping comes off the LTP prediction for the decision alone. The rebuild below
         uses ltp without it, otherwise the shaping term would enter the output. */
      int32_t t = RSHIFT_ROUND(ltp - n_ltp, 4) + lpc - n_ar - n_lf;
      int32_t r = x10 - t;
      r = ((r ^ dither) - dither) - f.offset_Q10;
      if (r < -65536) r = -65536;
      if (r > 65536) r = 65536;
      int32_t qv = HALC_nsq_decide(r, &f);
      pulses[k * L + i] = (int8_t)qv;

      int32_t exc = (((qv << 10) + f.offset_Q10) ^ dither) - dither;
      int32_t lexc = exc + RSHIFT_ROUND(ltp, 4);
      int32_t y = lexc + lpc;
      nsq->quant_out[N + k * L + i] = (int16_t)SAT16(RSHIFT_ROUND(SMULWW(y, gain), 10));

      P[i + 1] = y << 4;
      /* The output less its short-term shaping drives the tilt; with the low-frequency term also
         removed it becomes the history for the harmonic taps. */
      int32_t lf10 = y - n_ar;
      nsq->low_freq_Q12 = lf10 << 2;
      nsq->ltp_shape_Q10[nsq->shape_pos] = lf10 - n_lf;
      ltp_local_Q16[nsq->ltp_pos] = lexc << 6;
      nsq->ltp_pos++;
      nsq->shape_pos++;
      nsq->dither_seed += qv;
    }
    memmove(nsq->lpc_hist_Q14, &nsq->lpc_hist_Q14[L], sizeof(int32_t) * 32);
  }
  nsq_end_frame(st, ctrl, nsq, 0);
}
