/* Noise-shaping prefilter: the analysis half of the noise shaping (warped whitening, emphasis,
 * tilt, low-frequency shaping and a harmonic comb), run before the quantisers that apply the
 * synthesis half. */
#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"

/* Predicts each sample through a chain of first-order allpass sections in place of plain delays,
   and outputs the prediction error. The order must be even, and s needs order + 1 entries kept
   between calls. */
void HALC_warped_LPC_analysis_filter_FIX(int32_t* s, int16_t* res, const int16_t* coef_Q13,
                                         const int16_t* input, int16_t lambda_Q16, int length,
                                         int order) {
  const int32_t w = lambda_Q16;
  for (int n = 0; n < length; n++) {
    int32_t t2 = s[0] + SMULWB(s[1], w);
    /* s[0] is replaced only after t2 has used the previous input; the sections below likewise read
       each state before overwriting it. */
    s[0] = (int32_t)input[n] << 14;
    int32_t t1 = s[1] + SMULWB(s[2] - t2, w);
    s[1] = t2;
    int32_t acc = SMULWB(t2, coef_Q13[0]);
    for (int i = 2; i < order; i += 2) {
      t2 = s[i] + SMULWB(s[i + 1] - t1, w);
      s[i] = t1;
      acc += SMULWB(t1, coef_Q13[i - 1]);
      t1 = s[i + 1] + SMULWB(s[i + 2] - t2, w);
      s[i + 1] = t2;
      acc += SMULWB(t2, coef_Q13[i]);
    }
    s[order] = t1;
    acc += SMULWB(t1, coef_Q13[order - 1]);
    res[n] = (int16_t)SAT16(input[n] - RSHIFT_ROUND(acc, 11));
  }
}

void HALC_prefilter_FIX(HALC_encoder_state* st, const HALC_encoder_control* ctrl, int16_t* xw,
                        const int16_t* x) {
  HALC_prefilter_state* pf = &st->prefilter;
  const int L = st->subframe_len;
  int16_t res[HALC_MAX_SUBFRAME_LENGTH];
  int32_t f[HALC_MAX_SUBFRAME_LENGTH];
  int lag = pf->last_lag;

  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    if (ctrl->signal_type == HALC_SIGNAL_VOICED) lag = ctrl->pitch_lags[k];
    int32_t hg = SMULWB(ctrl->harmonic_shape_gain_Q14[k],
                        (int16_t)(16384 - ctrl->harmonic_boost_Q14[k]));
    /* Packs a symmetric three-tap filter: the outer weight hg / 4 in the low half, the middle hg /
       2 in the high half. For hg = 2048 they are 512, 1024, 512. A negative hg would spill sign
       bits into the high half. */
    int32_t p = (hg >> 2) | (int32_t)((uint32_t)(hg >> 1) << 16);

    HALC_warped_LPC_analysis_filter_FIX(pf->warp_state_Q14, res, &ctrl->shape_analysis_Q13[k * HALC_MAX_SHAPE_LPC_ORDER],
                                        &x[k * L], (int16_t)st->warp_factor_Q16, L, st->shaping_order);

    int32_t b0 = RSHIFT_ROUND(ctrl->prefilter_gain_Q14[k], 2);
    /* With unit gain and neither boost nor quality, b0 is 4096 and b1 is -205, a high-pass with a
       coefficient of 0.05. */
    int32_t t = SMLABB(SMLABB(3355443, ctrl->harmonic_boost_Q14[k], hg), ctrl->coding_quality_Q14, 410);
    t = SMULWB(t, -ctrl->prefilter_gain_Q14[k]);
    int32_t b1 = SAT16(RSHIFT_ROUND(t, 12));
    f[0] = SMULBB(res[0], b0) + SMULBB(pf->harm_hp_prev, b1);
    for (int j = 1; j < L; j++) f[j] = SMULBB(res[j], b0) + SMULBB(res[j - 1], b1);
    /* Lets the next subframe's first sample see its true predecessor. */
    pf->harm_hp_prev = res[L - 1];

    const int32_t tilt = ctrl->spectral_tilt_Q14[k];
    const int32_t lf = ctrl->low_freq_shape_Q14[k];
    for (int j = 0; j < L; j++) {
      int32_t comb = 0;
      if (lag > 0) {
        /* The buffer is filled downwards, so adding to the position goes back in time; i - 1 is
           exactly one lag before the current sample. */
        int i = lag + pf->harm_buf_pos;
        comb = SMULBB(pf->harm_buf[(i - 2) & 511], p) + SMULBT(pf->harm_buf[(i - 1) & 511], p) +
               SMULBB(pf->harm_buf[i & 511], p);
      }
      int32_t ar = pf->lf_ar_Q12, ma = pf->lf_ma_Q12;
      int32_t ar_new = f[j] - (SMULWB(ar, tilt) << 2);
      int32_t ma_new = ar_new - ((SMULWT(ar, lf) + SMULWB(ma, lf)) << 2);
      pf->harm_buf_pos = (pf->harm_buf_pos - 1) & 511;
      /* Stored before the comb is subtracted, so the comb has no feedback. */
      pf->harm_buf[pf->harm_buf_pos] = (int16_t)SAT16(RSHIFT_ROUND(ma_new, 12));
      xw[k * L + j] = (int16_t)SAT16(RSHIFT_ROUND(ma_new - comb, 12));
      pf->lf_ar_Q12 = ar_new;
      pf->lf_ma_Q12 = ma_new;
    }
  }
  pf->last_lag = ctrl->pitch_lags[3];
}
