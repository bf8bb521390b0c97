/* Noise-shape analysis of the HALC core encoder: coding SNR and quality, the per-subframe
 * gains, the two shaping filters, prefilter gain, low-frequency shaping, tilt and harmonic
 * shaping; with the warped autocorrelation and the fixed-point sigmoid it uses. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

/* Derives the noise-shaping parameters of a frame from the input signal, the pitch residual and
   the encoder state. The main method first fixes SNR and quality figures, which steer the steps
   after it. Per subframe it windows the input, computes a plain or warped autocorrelation, and
   turns that into a gain and two bandwidth-expanded filters, limited to the range of their Q13
   output. Gains are then scaled and floored, and low-frequency, tilt and harmonic values are set.
   The average gain and the smoothed shaping values persist in the state, so frames must be
   processed in order. The sigmoid interpolates linearly in tables with one entry per unit of
   input. */
int32_t HALC_sigm_Q15(int32_t x_Q5) {
  if (x_Q5 < 0) {
    if (x_Q5 <= -6 * 32) return 0; /* before negating: INT32_MIN has no positive twin */
    x_Q5 = -x_Q5;
    int ind = x_Q5 >> 5;
    /* The table is indexed by magnitude: -40 gives entry 1 and remainder 8. Slope Q10 times
       remainder Q5 is Q15. */
    return HALC_sigm_LUT_neg_Q15[ind] - SMULBB(HALC_sigm_LUT_slope_Q10[ind], x_Q5 & 0x1F);
  }
  if (x_Q5 >= 6 * 32) return 32767;
  int ind = x_Q5 >> 5;
  return HALC_sigm_LUT_pos_Q15[ind] + SMULBB(HALC_sigm_LUT_slope_Q10[ind], x_Q5 & 0x1F);
}

/* Sized for 15 ms at 24 kHz; shape_win_len must not exceed it. */
#define SHAPE_MAX_WIN_LENGTH (15 * 24)
/* Just under 4.0, so that a coefficient rounded to Q13 (32760) still fits 16 bits. */
#define SHAPE_COEF_LIMIT_Q24 67092087 /* 3.999 */
#define SHAPE_SMOOTH_COEF_Q16 26214  /* 0.4 */
/* States are held in Q14 and correlations in Q10, so a Q28 product is shifted down by 18. */
#define QS 14
#define QC 10

/* Passes each sample through a chain of all-pass sections and correlates every tap with the newest
   sample. With warping 0 a section is a plain delay and the result an ordinary autocorrelation.
   The true value is corr times 2^scale. */
void HALC_warped_autocorrelation_FIX(int32_t* corr, int* scale, const int16_t* input,
                                     int32_t warping_Q16, int length, int order) {
  int32_t state[HALC_MAX_SHAPE_LPC_ORDER + 1] = {0};
  int64_t corr64[HALC_MAX_SHAPE_LPC_ORDER + 1] = {0};
  /* Order must be even: the all-pass chain runs two sections per step. */
  for (int n = 0; n < length; n++) {
    int32_t tmp1 = (int32_t)input[n] << QS;
    for (int i = 0; i < order; i += 2) {
      /* tmp2 must be formed from the old state[i] before the next line overwrites it; tmp1 and
         tmp2 take turns as section input. */
      int32_t tmp2 = state[i] + SMULWB(state[i + 1] - tmp1, warping_Q16);
      state[i] = tmp1;
      corr64[i] += ((int64_t)tmp1 * state[0]) >> (2 * QS - QC);
      tmp1 = state[i + 1] + SMULWB(state[i + 2] - tmp2, warping_Q16);
      state[i + 1] = tmp2;
      corr64[i + 1] += ((int64_t)tmp2 * state[0]) >> (2 * QS - QC);
    }
    state[order] = tmp1;
    corr64[order] += ((int64_t)tmp1 * state[0]) >> (2 * QS - QC);
  }
  /* Normalises corr[0] to below 2^29, leaving headroom in 32 bits: 2^40 has 23 leading zeros, so
     lsh is -12 and the result 2^28. Zero is handled apart because the builtin is undefined for it. */
  int lsh = (corr64[0] == 0 ? 64 : __builtin_clzll((uint64_t)corr64[0])) - 35;
  lsh = lsh < -12 - QC ? -12 - QC : (lsh > 30 - QC ? 30 - QC : lsh);
  *scale = -(QC + lsh);
  for (int i = 0; i < order + 1; i++) {
    /* One shift serves all lags, so their ratios survive. The left shift goes through unsigned
       because higher lags may be negative. */
    corr[i] = lsh >= 0 ? (int32_t)((uint64_t)corr64[i] << lsh) : (int32_t)(corr64[i] >> -lsh);
  }
}

/* A gain times a Q16 multiplier, INT32_MAX when the true product does not fit: wrapped, an
 * overflow could land on any value, small or negative. */
static int32_t gain_mult_sat(int32_t gain, int32_t mult_Q16) {
  int64_t exact = ((int64_t)gain * mult_Q16) >> 16;
  if (exact > INT32_MAX) return INT32_MAX;
  int32_t r = SMULWW(gain, mult_Q16);
  /* A negative product also becomes INT32_MAX, so callers get no gain below zero. */
  return r < 0 ? INT32_MAX : r;
}

/* Inverse gain of a warped filter, Q16. */
static int32_t warped_gain(const int32_t* coefs_Q24, int32_t lambda_Q16, int order) {
  int32_t gain_Q24 = coefs_Q24[order - 1];
  /* Horner evaluation at -lambda; for order 2 the result is 1 / (1 + lambda * (c0 - lambda * c1)). */
  for (int i = order - 2; i >= 0; i--) gain_Q24 = SMLAWB(coefs_Q24[i], gain_Q24, -lambda_Q16);
  gain_Q24 = SMLAWB(1 << 24, gain_Q24, lambda_Q16);
  return inverse_q(gain_Q24, 40);
}

/* Converts both warped filters to a form with a leading coefficient of 1, in place. The loop runs
   from the top down because each step needs the already updated higher coefficient. The gains are
   returned so that the conversion can be undone; with lambda 0 they are 1.0. */
static void monic(int32_t* syn, int32_t* ana, int32_t lambda_Q16, int32_t* gain_syn,
                  int32_t* gain_ana, int order) {
  for (int i = order - 1; i > 0; i--) {
    syn[i - 1] = SMLAWB(syn[i - 1], syn[i], -lambda_Q16);
    ana[i - 1] = SMLAWB(ana[i - 1], ana[i], -lambda_Q16);
  }
  int32_t nom_Q16 = SMLAWB(1 << 16, -lambda_Q16, lambda_Q16);
  *gain_syn = divide_q(nom_Q16, SMLAWB(1 << 24, syn[0], lambda_Q16), 24);
  *gain_ana = divide_q(nom_Q16, SMLAWB(1 << 24, ana[0], lambda_Q16), 24);
  for (int i = 0; i < order; i++) {
    syn[i] = SMULWW(*gain_syn, syn[i]);
    ana[i] = SMULWW(*gain_ana, ana[i]);
  }
}

/* Keeps both filters' coefficients within the limit by chirping them together. */
static void limit_warped_coefs(int32_t* syn, int32_t* ana, int32_t lambda_Q16, int32_t limit_Q24,
                               int order) {
  int32_t gain_syn, gain_ana;
  monic(syn, ana, lambda_Q16, &gain_syn, &gain_ana, order);
  for (int iter = 0; iter < 10; iter++) {
    int32_t maxabs = -1;
    int ind = 0;
    for (int i = 0; i < order; i++) {
      int32_t a = syn[i] < 0 ? -syn[i] : syn[i];
      int32_t b = ana[i] < 0 ? -ana[i] : ana[i];
      int32_t t = a > b ? a : b;
      if (t > maxabs) {
        maxabs = t;
        ind = i;
      }
    }
    if (maxabs <= limit_Q24) return;
    /* Undoes monic, since the chirp has to act on the original coefficients. Going upwards reads
       syn[i] and ana[i] before they change. */
    for (int i = 1; i < order; i++) {
      syn[i - 1] = SMLAWB(syn[i - 1], syn[i], lambda_Q16);
      ana[i - 1] = SMLAWB(ana[i - 1], ana[i], lambda_Q16);
    }
    gain_syn = inverse_q(gain_syn, 32);
    gain_ana = inverse_q(gain_ana, 32);
    for (int i = 0; i < order; i++) {
      syn[i] = SMULWW(gain_syn, syn[i]);
      ana[i] = SMULWW(gain_ana, ana[i]);
    }
    /* The product saturates: wrapped, it could reach 0 or turn negative. */
    int64_t den = (int64_t)maxabs * (ind + 1);
    /* The chirp is 0.99 minus (0.8 + 0.1 * iter) times the relative excess, divided by ind + 1
       because expansion acts more strongly on higher coefficients. A peak of twice the limit at
       index 0 gives about 0.59 in the first round. */
    int32_t chirp_Q16 = 64881 - divide_q(SMULWB(maxabs - limit_Q24, SMLABB(819, 102, iter)),
                                         den > INT32_MAX ? INT32_MAX : (int32_t)den, 22);
    HALC_bwexpander_32(syn, order, chirp_Q16);
    HALC_bwexpander_32(ana, order, chirp_Q16);
    monic(syn, ana, lambda_Q16, &gain_syn, &gain_ana, order);
  }
}

void HALC_noise_shape_analysis_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                                   const int16_t* pitch_res, const int16_t* x) {
  HALC_shape_state* shape = &st->shape;
  int16_t x_windowed[SHAPE_MAX_WIN_LENGTH];
  int32_t auto_corr[HALC_MAX_SHAPE_LPC_ORDER + 1];
  int32_t refl_coef_Q16[HALC_MAX_SHAPE_LPC_ORDER];
  int32_t AR1_Q24[HALC_MAX_SHAPE_LPC_ORDER], AR2_Q24[HALC_MAX_SHAPE_LPC_ORDER];
  const int32_t SA = st->speech_activity_Q8;
  const int O = st->shaping_order;
  const int L = st->subframe_len;
  const int voiced = ctrl->signal_type == HALC_SIGNAL_VOICED;

  /* Coding SNR and quality. */
  ctrl->current_snr_Q7 = st->target_snr_Q7 - SMULWB(st->buffered_ms << 7, 3277);
  if (SA > 128) ctrl->current_snr_Q7 -= st->fec_snr_comp_Q8 >> 1;
  /* The sum of two Q15 values shifted by 2 is their mean in Q14. */
  ctrl->input_quality_Q14 = (ctrl->band_quality_Q15[0] + ctrl->band_quality_Q15[1]) >> 2;
  const int32_t IQ = ctrl->input_quality_Q14;
  /* 2304 is 18.0 in Q7, and the shift by 4 both converts to Q5 and scales by 0.25: an SNR of 22.0
     enters the sigmoid as 1.0. */
  ctrl->coding_quality_Q14 = HALC_sigm_Q15(RSHIFT_ROUND(ctrl->current_snr_Q7 - 2304, 4)) >> 1;
  const int32_t CQ = ctrl->coding_quality_Q14;

  int32_t b_Q8 = 256 - SA;
  b_Q8 = SMULWB(b_Q8 << 8, b_Q8);
  /* Lowers the SNR target when activity is low, by the square of the inactivity. With no activity
     and both qualities near 1.0 the reduction is about 4.0. */
  int32_t snr_adj_Q7 = SMLAWB(ctrl->current_snr_Q7, SMULBB(-16, b_Q8), SMULWB(16384 + IQ, CQ));

  if (voiced) {
    /* Q15 shifted by 7 is Q8, so added to a Q7 value it counts double: a correlation near 1.0 adds
       about 2.0. */
    snr_adj_Q7 += (int32_t)(int16_t)st->ltp_corr_Q15 >> 7;
    ctrl->offset_type = 0;
    ctrl->sparseness_Q8 = 0;
  } else {
    /* Sparseness: variation of the residual's log energy over ten 2 ms blocks. */
    const int n = 2 * st->fs_kHz;
    int32_t variation = 0, log_prev = 0;
    for (int k = 0; k < 10; k++) {
      int32_t nrg;
      int s;
      HALC_sum_sqr_shift(&nrg, &s, pitch_res + k * n, n);
      /* Adds one unit per sample, scaled like the energy, which keeps very quiet blocks from
         swinging the logarithm. */
      nrg = ADD_SAT32(nrg, n >> s);
      int32_t log_nrg = HALC_lin2log(nrg);
      if (k > 0) variation += log_nrg > log_prev ? log_nrg - log_prev : log_prev - log_nrg;
      log_prev = log_nrg;
    }
    /* The variation is centred at 5.0 (640 in Q7); a value of 10.0 gives 64, or 2.0, as sigmoid
       input. */
    ctrl->sparseness_Q8 = HALC_sigm_Q15(SMULWB(variation - 640, 6554)) >> 7;
    ctrl->offset_type = ctrl->sparseness_Q8 > 192 ? 0 : 1;
    /* Adds (6 - 0.4 * SNR) * (1 - input quality), about -2.0 for an SNR of 20 and quality 0, then
       up to 1.0 either way for sparseness. */
    snr_adj_Q7 += SMULWB(3072 + SMULWB(-104858, ctrl->current_snr_Q7), (int16_t)(16384 - IQ)) +
                  (ctrl->sparseness_Q8 - 128);
  }

  /* Bandwidth expansion of the two filters and the warping. */
  int32_t strength_Q16 = SMULWB(ctrl->pred_gain_Q16, 66);
  /* 0.95 / (1 + strength squared): strongly predictable input gets more expansion. */
  int32_t bw_Q16 = divide_q(62259, SMLAWW(1 << 16, strength_Q16, strength_Q16), 16);
  int32_t delta_Q16 = st->complexity != 0 ? SMULWB((1 << 16) - 3 * CQ, 655) : 0;
  int32_t bw2_Q16 = bw_Q16 + delta_Q16;
  /* A ratio, because the first filter is made by expanding the second one again; the two steps
     together give bw - delta. Shifting 14 up and 2 down yields Q16 without leaving 32 bits. */
  int32_t bw1_Q16 = ((bw_Q16 - delta_Q16) << 14) / ((bw_Q16 + delta_Q16) >> 2);
  int32_t warping_Q16 = st->warp_factor_Q16 > 0 ? st->warp_factor_Q16 + SMULWB(CQ, 2621) : 0;

  const int flat = 5 * st->fs_kHz;
  /* The window is a rising slope, 5 ms flat and a falling slope; 360 samples at 24 kHz split into
     120 each. */
  const int slope = (st->shape_win_len - flat) >> 1;
  const int16_t* x_ptr = x - st->shape_lookahead;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    HALC_apply_sine_window_new(x_windowed, x_ptr, 1, slope);
    memcpy(x_windowed + slope, x_ptr + slope, (size_t)flat * sizeof(int16_t));
    HALC_apply_sine_window_new(x_windowed + slope + flat, x_ptr + slope + flat, 2, slope);
    x_ptr += L;

    int scale;
    if (warping_Q16 > 0) {
      HALC_warped_autocorrelation_FIX(auto_corr, &scale, x_windowed, warping_Q16,
                                      st->shape_win_len, O);
    } else {
      HALC_autocorr(auto_corr, &scale, x_windowed, st->shape_win_len, O + 1);
    }
    /* Adds about 1e-5 of the energy, and at least 1, so that silence does not reach the recursion
       with zero energy. */
    int32_t floor_add = SMULWB(auto_corr[0] >> 4, 10);
    auto_corr[0] += floor_add > 1 ? floor_add : 1;

    int32_t nrg = HALC_schur64(refl_coef_Q16, auto_corr, O);
    HALC_k2a_Q16(AR2_Q24, refl_coef_Q16, O);

    int q = -scale;
    /* A square root halves the Q value, so it must be even. With scale -5, q becomes 4 and nrg is
       halved; the root is then Q2 and needs a left shift of 14 to reach Q16. */
    if (q & 1) {
      q -= 1;
      nrg >>= 1;
    }
    int32_t g = SQRT_APPROX(nrg);
    int sh = 16 - q / 2;
    ctrl->subframe_gain_Q16[k] = sh >= 0 ? LSHIFT_SAT32(g, sh) : g >> (-sh < 31 ? -sh : 31);

    if (warping_Q16 > 0) {
      ctrl->subframe_gain_Q16[k] =
          gain_mult_sat(ctrl->subframe_gain_Q16[k], warped_gain(AR2_Q24, warping_Q16, O));
    }

    HALC_bwexpander_32(AR2_Q24, O, bw2_Q16);
    memcpy(AR1_Q24, AR2_Q24, (size_t)O * sizeof(int32_t));
    HALC_bwexpander_32(AR1_Q24, O, bw1_Q16);

    /* Prefilter gain: 0.3 + 0.7 x the ratio of the two filters' prediction gains. An unstable
     * filter (not expected after the expansion) counts as a ratio of 1. */
    int32_t pre_nrg_Q30, nrg1_Q30;
    if (HALC_LPC_inverse_pred_gain_Q24(&pre_nrg_Q30, AR2_Q24, O) ||
        HALC_LPC_inverse_pred_gain_Q24(&nrg1_Q30, AR1_Q24, O) || nrg1_Q30 <= 0) {
      pre_nrg_Q30 = nrg1_Q30 = 1 << 30;
    }
    /* 22938 is 0.7 in Q15 and 4915 is 0.3 in Q14, so equal prediction gains give about 1.0. */
    pre_nrg_Q30 = SMULWB(pre_nrg_Q30, 22938) << 1;
    ctrl->prefilter_gain_Q14[k] = 4915 + divide_q(pre_nrg_Q30, nrg1_Q30, 14);

    /* Must come after the prediction gains, because it rewrites the coefficients in place. */
    limit_warped_coefs(AR2_Q24, AR1_Q24, warping_Q16, SHAPE_COEF_LIMIT_Q24, O);
    for (int i = 0; i < O; i++) {
      ctrl->shape_analysis_Q13[k * HALC_MAX_SHAPE_LPC_ORDER + i] = (int16_t)SAT16(RSHIFT_ROUND(AR1_Q24[i], 11));
      ctrl->shape_synthesis_Q13[k * HALC_MAX_SHAPE_LPC_ORDER + i] = (int16_t)SAT16(RSHIFT_ROUND(AR2_Q24[i], 11));
    }
  }

  /* Gain adjustment: by the adjusted SNR, then a noise floor and a floor relative to the
   * running average gain. */
  int32_t gain_mult_Q16 = HALC_log2lin(2048 - SMULWB(snr_adj_Q7, 10486));
  int32_t gain_add_Q16 = HALC_log2lin(2129);
  /* log2lin(1024) is 2^8, which in Q16 is 1/256 of the average gain. The floor uses the average as
     it stood before this frame. */
  gain_add_Q16 = ADD_SAT32(gain_add_Q16, SMULWW(st->avg_gain_Q16, HALC_log2lin(1024)));
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    ctrl->subframe_gain_Q16[k] = gain_mult_sat(ctrl->subframe_gain_Q16[k], gain_mult_Q16);
  }
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    ctrl->subframe_gain_Q16[k] = ADD_POS_SAT32(ctrl->subframe_gain_Q16[k], gain_add_Q16);
    /* The step size follows activity, about 0.001 per subframe at full activity, and the average
       stands still without speech. */
    st->avg_gain_Q16 = ADD_SAT32(st->avg_gain_Q16, SMULWB(ctrl->subframe_gain_Q16[k] - st->avg_gain_Q16,
                                                          RSHIFT_ROUND(SA, 2)));
  }

  /* De-essing of unvoiced frames with a falling input spectrum. */
  int32_t pm_Q16 = (1 << 16) + RSHIFT_ROUND(3355443 + CQ * 410, 10);
  if (ctrl->input_tilt_Q15 <= 0 && !voiced) {
    int32_t coef = st->fs_kHz == 24 ? 81 : (st->fs_kHz == 16 ? 40 : 0);
    if (coef != 0) {
      /* Grows with the downward tilt and activity and shrinks with sparseness. At its strongest at
         24 kHz the factor is about 0.81. */
      int32_t es_Q15 = SMULWW(-ctrl->input_tilt_Q15, SMULBB(SA, 256 - ctrl->sparseness_Q8));
      pm_Q16 = SMULWW(pm_Q16, HALC_log2lin(2048 - SMULWB(es_Q15, coef)));
    }
  }
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    ctrl->prefilter_gain_Q14[k] = SMULWB(pm_Q16, ctrl->prefilter_gain_Q14[k]);
  }

  /* Low-frequency shaping and tilt. */
  int32_t strength_lf_Q16 = 3 * ((1 << 16) + (int16_t)(ctrl->band_quality_Q15[0] - 32768));
  int32_t tilt_Q16;
  if (voiced) {
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      /* Guards the division below against a lag of zero. */
      int32_t lag = ctrl->pitch_lags[k] > 0 ? ctrl->pitch_lags[k] : 1;
      int32_t b_Q14 = 3277 / st->fs_kHz + 49152 / lag;
      /* Packs two Q14 coefficients: 1 - b - strength * b in the high half and b - 1 in the low
         half. At 16 kHz with lag 100, b is 204 + 491 = 695 and the low half -15689. */
      ctrl->low_freq_shape_Q14[k] =
          (int32_t)(((uint32_t)(16384 - b_Q14 - SMULWB(strength_lf_Q16, b_Q14)) << 16) |
                    (uint16_t)(b_Q14 - 16384));
    }
    /* From -0.3 without activity to about -0.545 at full activity. */
    tilt_Q16 = -19661 - SMULWB(45875, SMULWB(5872026, SA));
  } else {
    int32_t b_Q14 = 21299 / st->fs_kHz;
    int32_t v = (int32_t)(((uint32_t)(16384 - b_Q14 - SMULWB(strength_lf_Q16, SMULWB(39322, b_Q14))) << 16) |
                          (uint16_t)(b_Q14 - 16384));
    for (int k = 0; k < HALC_NB_SUBFR; k++) ctrl->low_freq_shape_Q14[k] = v;
    tilt_Q16 = -19661;
  }

  /* Harmonic shaping. */
  int32_t boost_Q16 = SMLAWB(SMULWB(SMULWB(131072 - (CQ << 3), st->ltp_corr_Q15), 6554),
                             65536 - (IQ << 2), 6554);
  int32_t hs_Q16 = 0;
  if (voiced) {
    /* 0.3 plus up to 0.2, less when coding quality is low while input quality is high; the next
       step scales it by the square root of the pitch correlation, so 0.25 halves it. */
    hs_Q16 = SMLAWB(19661, 65536 - SMULWB(262144 - (CQ << 4), IQ), 13107);
    hs_Q16 = SMULWB(hs_Q16 << 1, SQRT_APPROX(st->ltp_corr_Q15 << 15));
  }
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    /* Each subframe closes 40% of the gap to the target: 0.4, 0.64, 0.784 and 0.87 of a step over
       four subframes. Unvoiced frames have harmonic gain target 0, so that value fades instead of
       stopping abruptly. */
    shape->harm_boost_smth_Q16 += SMULWB(boost_Q16 - shape->harm_boost_smth_Q16, SHAPE_SMOOTH_COEF_Q16);
    shape->harm_shape_gain_smth_Q16 +=
        SMULWB(hs_Q16 - shape->harm_shape_gain_smth_Q16, SHAPE_SMOOTH_COEF_Q16);
    shape->tilt_smth_Q16 += SMULWB(tilt_Q16 - shape->tilt_smth_Q16, SHAPE_SMOOTH_COEF_Q16);
    ctrl->harmonic_boost_Q14[k] = RSHIFT_ROUND(shape->harm_boost_smth_Q16, 2);
    ctrl->harmonic_shape_gain_Q14[k] = RSHIFT_ROUND(shape->harm_shape_gain_smth_Q16, 2);
    ctrl->spectral_tilt_Q14[k] = RSHIFT_ROUND(shape->tilt_smth_Q16, 2);
  }
}
