/* Prediction coefficients of the HALC core encoder: the LTP taps by weighted least squares with
 * smoothing and their entropy-constrained, matrix-weighted quantiser, the LTP state scaling,
 * the removal of the long-term prediction, the full-frame LPC with its NLSF quantisation and
 * the residual energy per subframe. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

#define LTP_CORRS_HEAD_ROOM 2
#define LTP_DAMPING_Q16 218         /* 0.01 / 3 */
#define LTP_SMOOTHING_Q26 6710887   /* 0.1 */
#define LTP_NB_CBKS 3
/* The smallest inverse gain whose weight is not 0: 363 * 363 >> 16 is 2, halved to 1, while 362
   would give 0. */
#define LTP_MIN_INV_GAIN_Q14 363
/* One subframe together with the LPC history in front of it. */
#define LTP_MAX_BLOCK (HALC_MAX_SUBFRAME_LENGTH + HALC_MAX_LPC_ORDER)

void HALC_fit_LTP(const int32_t* ltp_coefs_Q16, int16_t* ltp_coefs_Q14) {
  for (int i = 0; i < HALC_LTP_ORDER; i++) ltp_coefs_Q14[i] = (int16_t)SAT16(RSHIFT_ROUND(ltp_coefs_Q16[i], 2));
}

/* For each subframe, solves the regularised normal equations for the taps, then turns the
   correlation matrix in WLTP into the quantiser's weighting matrix. A second pass over the
   subframes pulls the tap sums toward a weighted mean. The residual must hold at least lag +
   HALC_LTP_ORDER / 2 samples of history before each subframe. */
void HALC_find_LTP_FIX(int16_t* b_Q14, int32_t* WLTP, int32_t* ltp_pred_gain_Q7,
                       const int16_t* r_first, const int16_t* r_last, const int* lag,
                       const int32_t* weights_Q15, int subfr_length, int mem_offset,
                       int* corr_rshifts) {
  int32_t b_Q16[HALC_LTP_ORDER], Rr[HALC_LTP_ORDER], delta_b_Q14[HALC_LTP_ORDER];
  int32_t rr[HALC_NB_SUBFR], nrg[HALC_NB_SUBFR], w[HALC_NB_SUBFR], d_Q14[HALC_NB_SUBFR];
  const int16_t* r_ptr = &r_first[mem_offset];
  int16_t* b_ptr = b_Q14;
  int32_t* W_ptr = WLTP;

  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    if (k == (HALC_NB_SUBFR >> 1)) r_ptr = &r_last[mem_offset]; /* the last 10 ms */
    /* HALC_corrMatrix_FIX takes column 0 from the end of this history, so tap 0 meets the newest
       delayed sample and later taps older ones, as in HALC_LTP_analysis_filter_FIX. */
    const int16_t* lag_ptr = r_ptr - (lag[k] + HALC_LTP_ORDER / 2);

    int rr_shifts;
    HALC_sum_sqr_shift(&rr[k], &rr_shifts, r_ptr, subfr_length);
    int lz = CLZ32(rr[k]);
    /* Keeps two leading zeros in the energy and records the added shift, so that rr, the matrix
       and the vector can share one scale. */
    if (lz < LTP_CORRS_HEAD_ROOM) {
      rr[k] = RSHIFT_ROUND(rr[k], LTP_CORRS_HEAD_ROOM - lz);
      rr_shifts += LTP_CORRS_HEAD_ROOM - lz;
    }
    corr_rshifts[k] = rr_shifts;
    /* The shift goes in as a minimum and comes back possibly larger. With 3 going in and 5 coming
       out, the vector is built with 5 and rr is shifted by the missing 2. */
    HALC_corrMatrix_FIX(lag_ptr, subfr_length, HALC_LTP_ORDER, LTP_CORRS_HEAD_ROOM, W_ptr, &corr_rshifts[k]);
    HALC_corrVector_FIX(lag_ptr, r_ptr, subfr_length, HALC_LTP_ORDER, Rr, corr_rshifts[k]);
    if (corr_rshifts[k] > rr_shifts) rr[k] >>= corr_rshifts[k] - rr_shifts;

    /* Starting at 1 keeps the diagonal above zero for a silent subframe. The rest grows with the
       target energy and with both ends of the diagonal, and the same amount is added to rr so that
       the quadratic form stays consistent. */
    int32_t regu = 1;
    regu = SMLAWB(regu, rr[k], LTP_DAMPING_Q16);
    regu = SMLAWB(regu, W_ptr[0], LTP_DAMPING_Q16);
    regu = SMLAWB(regu, W_ptr[HALC_LTP_ORDER * HALC_LTP_ORDER - 1], LTP_DAMPING_Q16);
    HALC_regularize_correlations_FIX(W_ptr, &rr[k], regu, HALC_LTP_ORDER);

    /* The solver may load the diagonal of W_ptr further, in place, so the residual energy and the
       weighting matrix below use the matrix it leaves behind. */
    HALC_solve_LDL_FIX(W_ptr, HALC_LTP_ORDER, Rr, b_Q16);
    HALC_fit_LTP(b_Q16, b_ptr);
    /* Uses the rounded Q14 taps rather than b_Q16, and returns at least 1. */
    nrg[k] = HALC_residual_energy16_covar_FIX(b_ptr, W_ptr, Rr, rr[k], HALC_LTP_ORDER, 14);

    /* Weighting matrix of the quantiser: W x weight / (energy x weight + 0.01 x length). */
    int extra = corr_rshifts[k] < LTP_CORRS_HEAD_ROOM ? corr_rshifts[k] : LTP_CORRS_HEAD_ROOM;
    /* Up to two of the right shifts are undone to keep precision. With a shift of 5, the energy
       term moves back by 2 and the length term is shifted by the remaining 3. */
    int32_t denom = LSHIFT_SAT32(SMULWB(nrg[k], weights_Q15[k]), 1 + extra) +
                    (SMULWB(subfr_length, 655) >> (corr_rshifts[k] - extra));
    /* The length term is 0 for subframes under 101 samples and the energy product can also round
       to 0, so the divisor needs this floor. */
    if (denom < 1) denom = 1;
    int32_t t = (weights_Q15[k] << 16) / denom;
    /* The quotient has 31 fraction bits plus the shifts still left in the divisor; this brings it
       to Q26. A shift of 32 or more would be undefined, hence the test on the next line. */
    int sh = 31 + corr_rshifts[k] - extra - 26;
    t = sh < 32 ? t >> sh : 0;
    int32_t W_max = 0;
    for (int i = 0; i < HALC_LTP_ORDER * HALC_LTP_ORDER; i++) W_max = W_ptr[i] > W_max ? W_ptr[i] : W_max;
    int lshift = CLZ32(W_max) - 1 - 3; /* three bits free for the quantiser's sums */
    /* Caps the scale so that the largest entry ends at 2^28 or less. With two leading zeros in
       W_max, lshift is -2 and the cap 64, and an entry below 2^30 times 64 / 256 stays below 2^28.
       A cap of 2^31 or more is not representable and cannot bind. */
    if (26 - 18 + lshift < 31 && t > (1 << (26 - 18 + lshift))) t = 1 << (26 - 18 + lshift);
    HALC_scale_vector32_Q26_lshift_18(W_ptr, t, HALC_LTP_ORDER * HALC_LTP_ORDER);
    /* The centre diagonal entry stands for the whole subframe in the smoothing. It still carries
       that subframe's right shift. */
    w[k] = W_ptr[(HALC_LTP_ORDER >> 1) * HALC_LTP_ORDER + (HALC_LTP_ORDER >> 1)];

    r_ptr += subfr_length;
    b_ptr += HALC_LTP_ORDER;
    W_ptr += HALC_LTP_ORDER * HALC_LTP_ORDER;
  }

  int max_rshifts = 0;
  for (int k = 0; k < HALC_NB_SUBFR; k++) max_rshifts = corr_rshifts[k] > max_rshifts ? corr_rshifts[k] : max_rshifts;

  /* LTP coding gain. */
  if (ltp_pred_gain_Q7 != NULL) {
    int32_t lpc_res_nrg = 0, lpc_ltp_res_nrg = 0;
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      /* Brings every subframe to the largest shift before adding; the extra 1 leaves headroom for
         the sum. */
      int s = 1 + (max_rshifts - corr_rshifts[k]);
      lpc_res_nrg += (SMULWB(rr[k], weights_Q15[k]) + 1) >> s;
      lpc_ltp_res_nrg += (SMULWB(nrg[k], weights_Q15[k]) + 1) >> s;
    }
    if (lpc_ltp_res_nrg < 1) lpc_ltp_res_nrg = 1;
    /* The logarithm is base 2 in Q7, so subtracting 16 << 7 removes the Q16 scale and the factor 3
       gives about 3 dB per doubling. A ratio of 4 gives (2304 - 2048) * 3 = 768, or 6 dB. */
    int32_t div_Q16 = divide_q(lpc_res_nrg, lpc_ltp_res_nrg, 16);
    *ltp_pred_gain_Q7 = SMULBB(3, HALC_lin2log(div_Q16) - (16 << 7));
  }

  /* Smoothing toward a common tap sum, weighted by each subframe's weight. */
  int32_t max_abs_d_Q14 = 0, max_w_bits = 0;
  b_ptr = b_Q14;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    d_Q14[k] = 0;
    for (int i = 0; i < HALC_LTP_ORDER; i++) d_Q14[k] += b_ptr[i];
    b_ptr += HALC_LTP_ORDER;
    int32_t a = d_Q14[k] < 0 ? -d_Q14[k] : d_Q14[k];
    max_abs_d_Q14 = a > max_abs_d_Q14 ? a : max_abs_d_Q14;
    int32_t bits = 32 - CLZ32(w[k]) + corr_rshifts[k] - max_rshifts;
    max_w_bits = bits > max_w_bits ? bits : max_w_bits;
  }
  /* Estimates the bits of the largest weight times the largest tap sum. Whatever exceeds the 29
     available bits becomes an extra shift, with two bits reserved for the sum over subframes. */
  int extra_shifts = max_w_bits + 32 - CLZ32(max_abs_d_Q14) - 14;
  extra_shifts -= 32 - 1 - 2 + max_rshifts;
  if (extra_shifts < 0) extra_shifts = 0;
  const int max_rshifts_wxtra = max_rshifts + extra_shifts;

  /* The constant also keeps the divisor positive when all weights shift down to 0. */
  int32_t den = (262 >> max_rshifts_wxtra) + 1; /* 0.001 */
  int32_t wd = 0;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    int32_t wk = w[k] >> (max_rshifts_wxtra - corr_rshifts[k]);
    den += wk;
    /* The product drops 16 bits and regains 2, which cancels the Q14 of the tap sum and leaves wd
       in the scale of den. */
    wd += SMULWW(wk, d_Q14[k]) << 2;
  }
  int32_t m_Q12 = divide_q(wd, den, 12);

  b_ptr = b_Q14;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    /* Converts the weight from Q18 less its own right shift to plain Q16. */
    int32_t v = 2 - corr_rshifts[k] > 0 ? w[k] >> (2 - corr_rshifts[k]) : LSHIFT_SAT32(w[k], corr_rshifts[k] - 2);
    /* The factor is 0.1 / (0.1 + weight) in Q10, so a subframe of little weight moves almost fully
       to the mean and a heavy one barely moves. A weight of 6553 gives 6710887 / 13106 = 512,
       which is half the distance. */
    int32_t g_Q26 = (LTP_SMOOTHING_Q26 / ((LTP_SMOOTHING_Q26 >> 10) + v)) *
                    LSHIFT_SAT32(SUB_SAT32(m_Q12, d_Q14[k] >> 2), 4);
    int32_t sum = 0;
    for (int i = 0; i < HALC_LTP_ORDER; i++) {
      /* Taps below 0.1 count as 0.1 when the correction is shared out, so the sum is positive and
         the division by it is defined. */
      delta_b_Q14[i] = b_ptr[i] > 1638 ? b_ptr[i] : 1638;
      sum += delta_b_Q14[i];
    }
    int32_t q = g_Q26 / sum;
    for (int i = 0; i < HALC_LTP_ORDER; i++) {
      int32_t tap = (int32_t)b_ptr[i] + SMULWB(LSHIFT_SAT32(q, 4), delta_b_Q14[i]);
      /* Limits each tap to about -0.98 to 1.71. */
      b_ptr[i] = (int16_t)(tap < -16000 ? -16000 : (tap > 28000 ? 28000 : tap));
    }
    b_ptr += HALC_LTP_ORDER;
  }
}

/* Searches one codebook for the row with the lowest cost: the rate times mu plus the error
   weighted by W. On a tie the earlier row wins. */
void HALC_VQ_WMat_EC_FIX(int* ind, int32_t* rate_dist_Q14, const int16_t* in_Q14,
                         const int32_t* W_Q18, const int16_t* cb_Q14, const int16_t* cl_Q6,
                         int mu_Q8, int L) {
  int16_t diff[HALC_LTP_ORDER];
  *rate_dist_Q14 = INT32_MAX;
  *ind = 0;
  const int16_t* cb_row = cb_Q14;
  for (int k = 0; k < L; k++) {
    for (int i = 0; i < HALC_LTP_ORDER; i++) diff[i] = (int16_t)(in_Q14[i] - cb_row[i]);
    int32_t sum1 = SMULBB(mu_Q8, cl_Q6[k]);
    /* Only the upper triangle of W: off-diagonal terms count twice. */
    for (int r = 0; r < HALC_LTP_ORDER; r++) {
      int32_t sum2 = 0;
      for (int c = r + 1; c < HALC_LTP_ORDER; c++) sum2 = SMLAWB(sum2, W_Q18[r * HALC_LTP_ORDER + c], diff[c]);
      sum2 = (sum2 << 1) + SMULWB(W_Q18[r * HALC_LTP_ORDER + r], diff[r]);
      /* Each multiplication by a Q14 difference drops 16 bits, so Q18 becomes Q16 and then Q14,
         the scale of the rate term. */
      sum1 = SMLAWB(sum1, sum2, diff[r]);
    }
    if (sum1 < *rate_dist_Q14) {
      *rate_dist_Q14 = sum1;
      *ind = k;
    }
    cb_row += HALC_LTP_ORDER;
  }
}

/* Quantises all subframes with one shared codebook, the one of lowest total cost, and overwrites
   the taps with the chosen rows. */
void HALC_quant_LTP_gains_FIX(int16_t* b_Q14, int* cbk_index, int* periodicity_index,
                              const int32_t* W_Q18, int mu_Q8, int low_complexity) {
  int temp_idx[HALC_NB_SUBFR];
  int32_t min_rate_dist = INT32_MAX;
  *periodicity_index = 0;
  for (int k = 0; k < HALC_NB_SUBFR; k++) cbk_index[k] = 0;
  for (int k = 0; k < LTP_NB_CBKS; k++) {
    int32_t rate_dist = 0;
    for (int j = 0; j < HALC_NB_SUBFR; j++) {
      int32_t rd_subfr;
      HALC_VQ_WMat_EC_FIX(&temp_idx[j], &rd_subfr, &b_Q14[j * HALC_LTP_ORDER],
                          &W_Q18[j * HALC_LTP_ORDER * HALC_LTP_ORDER], HALC_LTP_vq_ptrs_Q14[k],
                          HALC_LTP_gain_BITS_Q6_ptrs[k], mu_Q8, HALC_LTP_vq_sizes[k]);
      rate_dist = ADD_SAT32(rate_dist, rd_subfr);
    }
    /* Even a saturated total stays below the initial minimum, so the first codebook is always
       recorded. */
    if (rate_dist > INT32_MAX - 1) rate_dist = INT32_MAX - 1;
    if (rate_dist < min_rate_dist) {
      min_rate_dist = rate_dist;
      for (int j = 0; j < HALC_NB_SUBFR; j++) cbk_index[j] = temp_idx[j];
      *periodicity_index = k;
    }
    /* Tested after the minimum is updated, so the codebook that ends the search early is also the
       one selected. */
    if (low_complexity && rate_dist < HALC_LTP_gain_middle_avg_RD_Q14) break;
  }
  const int16_t* cbk = HALC_LTP_vq_ptrs_Q14[*periodicity_index];
  for (int j = 0; j < HALC_NB_SUBFR; j++) {
    for (int i = 0; i < HALC_LTP_ORDER; i++) {
      b_Q14[j * HALC_LTP_ORDER + i] = cbk[cbk_index[j] * HALC_LTP_ORDER + i];
    }
  }
}

/* Chooses how strongly to scale the LTP state from the prediction gain, its recent rises and the
   expected loss. The gain history in st is updated on each call, also for frames that keep index
   0. */
void HALC_LTP_scale_ctrl_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl) {
  int32_t gain = ctrl->ltp_pred_gain_Q7;
  int32_t rise = gain - st->prev_ltp_pred_gain_Q7;
  /* Only rises feed this value, and it halves per call. From a zero state a gain of 1536 (12 dB)
     gives 1536 here and g_Q5 = 192, so the sigmoid sees 192 - 96 = 96, or 3.0. */
  st->hp_ltp_pred_gain_Q7 = (rise > 0 ? rise : 0) + RSHIFT_ROUND(st->hp_ltp_pred_gain_Q7, 1);
  st->prev_ltp_pred_gain_Q7 = gain;
  int32_t g_Q5 = RSHIFT_ROUND((gain >> 1) + (st->hp_ltp_pred_gain_Q7 >> 1), 3);
  int32_t limit_Q15 = HALC_sigm_Q15(g_Q5 - (3 << 5));

  ctrl->ltp_scale_index = 0;
  /* Only a packet's first frame protects its LTP state against the loss of earlier packets. */
  if (st->frames_in_packet_so_far == 0) {
    /* A loss of 2 percent with 60 ms packets gives 2 + 3 - 1 = 4, so entries 4 and 5 are compared.
       From 10 on both thresholds are entry 10, and index 1 can no longer be chosen. */
    int n = st->packet_loss_perc + st->packet_size_ms / 20 - 1;
    if (n < 0) n = 0;
    int32_t t1 = HALC_LTPScaleThresholds_Q15[n < 10 ? n : 10];
    int32_t t2 = HALC_LTPScaleThresholds_Q15[n + 1 < 10 ? n + 1 : 10];
    if (limit_Q15 > t1) {
      ctrl->ltp_scale_index = 2;
    } else if (limit_Q15 > t2) {
      ctrl->ltp_scale_index = 1;
    }
  }
  ctrl->ltp_state_scale_Q14 = HALC_LTPScales_table_Q14[ctrl->ltp_scale_index];
}

/* Subtracts the long-term prediction and applies the inverse gain. Output blocks lie end to end,
   each of pre_length + subfr_length samples, while the input advances by subfr_length only. The
   history in front of a subframe is therefore filtered again with that subframe's own lag, taps
   and gain. x must point pre_length samples before the first subframe. */
void HALC_LTP_analysis_filter_FIX(int16_t* ltp_res, const int16_t* x, const int16_t* ltp_coef_Q14,
                                  const int* pitch_l, const int32_t* inv_gains_Q16,
                                  int subfr_length, int pre_length) {
  const int16_t* x_ptr = x;
  int16_t* out = ltp_res;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    const int16_t* x_lag = x_ptr - pitch_l[k];
    const int16_t* B = &ltp_coef_Q14[k * HALC_LTP_ORDER];
    for (int i = 0; i < subfr_length + pre_length; i++) {
      int32_t est = SMULBB(x_lag[HALC_LTP_ORDER / 2], B[0]);
      for (int j = 1; j < HALC_LTP_ORDER; j++) est += SMULBB(x_lag[HALC_LTP_ORDER / 2 - j], B[j]);
      est = RSHIFT_ROUND(est, 14);
      int32_t v = SAT16(x_ptr[i] - est);
      out[i] = (int16_t)SMULWB(inv_gains_Q16[k], v);
      x_lag++;
    }
    out += subfr_length + pre_length;
    x_ptr += subfr_length;
  }
}

/* Filters each half frame with its own LPC set and measures the residual energy per subframe, with
   the gains squared back in. True energy is nrgs divided by 2^nrgs_Q. */
void HALC_residual_energy_FIX(int32_t* nrgs, int* nrgs_Q, const int16_t* x,
                              const int16_t a_Q12[2][HALC_MAX_LPC_ORDER], const int32_t* gains,
                              int subfr_length, int lpc_order) {
  int16_t lpc_res[(HALC_NB_SUBFR >> 1) * LTP_MAX_BLOCK];
  int16_t S[HALC_MAX_LPC_ORDER];
  const int offset = lpc_order + subfr_length;
  const int16_t* x_ptr = x;
  for (int i = 0; i < 2; i++) {
    memset(S, 0, sizeof(S));
    HALC_LPC_analysis_filter(x_ptr, a_Q12[i], S, lpc_res, (HALC_NB_SUBFR >> 1) * offset, lpc_order);
    /* The first lpc_order outputs of each block still depend on the zero state or on the previous
       block, so they are left out of the energy. */
    const int16_t* res_ptr = lpc_res + lpc_order;
    for (int j = 0; j < HALC_NB_SUBFR >> 1; j++) {
      int rshift;
      HALC_sum_sqr_shift(&nrgs[i * 2 + j], &rshift, res_ptr, subfr_length);
      nrgs_Q[i * 2 + j] = -rshift;
      res_ptr += offset;
    }
    x_ptr += (HALC_NB_SUBFR >> 1) * offset;
  }
  /* Apply the squared gains. */
  for (int i = 0; i < HALC_NB_SUBFR; i++) {
    /* Both factors are normalised first, because each high-word product drops 32 bits. An energy
       of 2^20 with gain 4 gives lz1 = 10, lz2 = 28 and a result of 2^26 with Q 2, which is 2^20 *
       16. */
    int lz1 = CLZ32(nrgs[i]) - 1;
    int lz2 = CLZ32(gains[i]) - 1;
    int32_t g = (int32_t)((uint32_t)gains[i] << lz2);
    g = SMMUL(g, g);
    nrgs[i] = SMMUL(g, (int32_t)((uint32_t)nrgs[i] << lz1));
    nrgs_Q[i] += lz1 + 2 * lz2 - 64;
  }
}

/* Gain normalisation comes first, then the LTP stage for voiced frames or a plain scaled copy,
   then LPC, NLSF processing and residual energies. Both branches fill lpc_in_pre with the same
   layout, one block of order + L samples per subframe, which the later steps rely on. */
void HALC_find_pred_coefs_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                              const int16_t* res_pitch) {
  int32_t inv_gains_Q16[HALC_NB_SUBFR], local_gains[HALC_NB_SUBFR], weights_Q15[HALC_NB_SUBFR];
  int32_t WLTP[HALC_NB_SUBFR * HALC_LTP_ORDER * HALC_LTP_ORDER];
  int corr_rshifts[HALC_NB_SUBFR];
  int16_t lpc_in_pre[HALC_NB_SUBFR * LTP_MAX_BLOCK];
  int32_t nlsf_Q15[HALC_MAX_LPC_ORDER];
  const int L = st->subframe_len, order = st->lpc_order, N = st->frame_len;

  int32_t min_gain = INT32_MAX >> 6;
  for (int k = 0; k < HALC_NB_SUBFR; k++) min_gain = ctrl->subframe_gain_Q16[k] < min_gain ? ctrl->subframe_gain_Q16[k] : min_gain;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    /* A gain of 0 (never produced by the noise shaping) has no inverse: it counts as the
     * smallest gain, inverse 1.0, rather than INT32_MAX. */
    int32_t inv = ctrl->subframe_gain_Q16[k] > 0 ? divide_q(min_gain, ctrl->subframe_gain_Q16[k], 14) : 16384;
    /* The floor also keeps the division for local_gains away from zero. Gains of 65536 and 262144
       give inverses 16384 and 4096, weights 2048 and 128, and local gains 4 and 16. */
    inv_gains_Q16[k] = inv < LTP_MIN_INV_GAIN_Q14 ? LTP_MIN_INV_GAIN_Q14 : inv;
    weights_Q15[k] = SMULWB(inv_gains_Q16[k], inv_gains_Q16[k]) >> 1;
    local_gains[k] = (1 << 16) / inv_gains_Q16[k];
  }

  if (ctrl->signal_type == HALC_SIGNAL_VOICED) {
    HALC_find_LTP_FIX(ctrl->ltp_taps_Q14, WLTP, &ctrl->ltp_pred_gain_Q7, res_pitch, res_pitch + (N >> 1),
                      ctrl->pitch_lags, weights_Q15, L, N, corr_rshifts);
    HALC_quant_LTP_gains_FIX(ctrl->ltp_taps_Q14, ctrl->ltp_index, &ctrl->per_index, WLTP, st->mu_ltp_Q8,
                             st->ltp_quant_low_complexity);
    HALC_LTP_scale_ctrl_FIX(st, ctrl);
    /* Starts order samples before the frame, so that the first block has its LPC history. */
    HALC_LTP_analysis_filter_FIX(lpc_in_pre, st->x_buf + N - order, ctrl->ltp_taps_Q14, ctrl->pitch_lags,
                                 inv_gains_Q16, L, order);
  } else {
    const int16_t* x_ptr = st->x_buf + N - order;
    int16_t* x_pre = lpc_in_pre;
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      HALC_scale_copy_vector16(x_pre, x_ptr, inv_gains_Q16[k], L + order);
      x_pre += L + order;
      x_ptr += L;
    }
    memset(ctrl->ltp_taps_Q14, 0, sizeof(ctrl->ltp_taps_Q14));
    ctrl->ltp_pred_gain_Q7 = 0;
  }

  /* Interpolation is held off in the first frame after a reset, when no earlier frame has supplied
     NLSFs. */
  HALC_find_LPC_FIX(nlsf_Q15, &ctrl->nlsf_interp_Q2, st->prev_nlsfq_Q15,
                    st->use_interpolated_nlsfs && !st->first_frame_after_reset, order, lpc_in_pre,
                    L + order);
  HALC_process_NLSFs_FIX(st, ctrl, nlsf_Q15);
  HALC_residual_energy_FIX(ctrl->res_energy, ctrl->res_energy_q, lpc_in_pre,
                           (const int16_t(*)[HALC_MAX_LPC_ORDER])ctrl->lpc_coef_Q12, local_gains, L,
                           order);
  /* Stored last, because HALC_find_LPC_FIX must still be given the previous frame's values. */
  memcpy(st->prev_nlsfq_Q15, nlsf_Q15, sizeof(int32_t) * (size_t)order);
}
