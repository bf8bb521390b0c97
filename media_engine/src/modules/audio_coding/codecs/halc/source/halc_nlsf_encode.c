/* NLSF quantisation of the HALC core encoder: the rate-distortion tree search over the
 * multi-stage codebook with a bounded number of survivors, fluctuation reduction against the
 * previous frame, and the predictor coefficients of both half-frames. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

/* Quantises the NLSFs of a frame and derives the predictor coefficients from the quantised result.
   The frame-level method sets the rate and fluctuation weights from speech activity, builds the
   error weights and runs the tree search. At each stage the search scores all pairs of survivor
   and codebook vector, sorts them, prunes, and passes residuals, rates and index paths on to the
   next stage. The winning path is decoded back over the caller's NLSFs, so the coefficients must
   be computed after the search. The previous frame's quantised NLSFs are read but not updated
   here. */
#define NLSF_MSVQ_MAX_SURVIVORS 16
#define NLSF_MSVQ_MAX_CB_VECTORS 128
#define NLSF_RD_PRUNE_LIMIT 134217727 /* below (2^31 - 1) / 16 */
#define NLSF_RD_PRUNE_FRAC_Q16 6554  /* 0.1 */

/* Writes N rows of K errors, one row per input vector. order must be even, since elements are
   handled in pairs. The squared difference is Q30, the weight Q6, and the multiply drops 16 bits,
   which gives Q20. */
void HALC_NLSF_VQ_sum_error_FIX(int32_t* err_Q20, const int32_t* in_Q15, const int32_t* w_Q6,
                                const int16_t* cb_Q15, int N, int K, int order) {
  int32_t w_packed[HALC_MAX_LPC_ORDER / 2];
  /* Two weights per word: the even one in the low half, the odd one in the high half. */
  for (int m = 0; m < order; m += 2) w_packed[m >> 1] = (int32_t)(((uint32_t)w_Q6[m + 1] << 16) | (uint16_t)w_Q6[m]);
  for (int n = 0; n < N; n++) {
    const int16_t* cb = cb_Q15;
    for (int i = 0; i < K; i++) {
      int32_t sum = 0;
      for (int m = 0; m < order; m += 2) {
        int32_t w = w_packed[m >> 1];
        int32_t d = in_Q15[m] - cb[m];
        sum = SMLAWB(sum, SMULBB(d, d), w);
        d = in_Q15[m + 1] - cb[m + 1];
        sum = SMLAWT(sum, SMULBB(d, d), w);
      }
      err_Q20[i] = sum;
      cb += order;
    }
    err_Q20 += K;
    in_Q15 += order;
  }
}

/* Adds mu times the total rate, the rate of the path so far plus that of the new vector. Q5 times
   Q15 is Q20, so it adds directly to the error: a rate of 96 (3.0) with mu 66 costs 6336. */
void HALC_NLSF_VQ_rate_distortion_FIX(int32_t* pRD_Q20, const HALC_NLSF_CB_stage_info* stage,
                                      const int32_t* in_Q15, const int32_t* w_Q6,
                                      const int32_t* rate_acc_Q5, int32_t mu_Q15, int N, int order) {
  HALC_NLSF_VQ_sum_error_FIX(pRD_Q20, in_Q15, w_Q6, stage->vectors_Q15, N, stage->n_vectors, order);
  int32_t* rd = pRD_Q20;
  for (int n = 0; n < N; n++) {
    for (int i = 0; i < stage->n_vectors; i++) rd[i] = SMLABB(rd[i], rate_acc_Q5[n] + stage->rates_Q5[i], mu_Q15);
    rd += stage->n_vectors;
  }
}

/* nlsf_Q15 is the target on entry and the quantised vector on return. The work arrays assume at
   most 128 vectors in a stage and an order within HALC_MAX_LPC_ORDER. */
void HALC_NLSF_MSVQ_encode_FIX(int* indices, int32_t* nlsf_Q15, const HALC_NLSF_CB_struct* cb,
                               const int32_t* prev_nlsfq_Q15, const int32_t* w_Q6,
                               int32_t nlsf_mu_Q15, int32_t nlsf_mu_fluc_red_Q16, int survivors,
                               int order, int deactivate_fluc_red) {
  int32_t rate_dist[NLSF_MSVQ_MAX_SURVIVORS * NLSF_MSVQ_MAX_CB_VECTORS];
  int temp_idx[NLSF_MSVQ_MAX_SURVIVORS * NLSF_MSVQ_MAX_CB_VECTORS];
  int32_t res[NLSF_MSVQ_MAX_SURVIVORS * HALC_MAX_LPC_ORDER], res_new[NLSF_MSVQ_MAX_SURVIVORS * HALC_MAX_LPC_ORDER];
  int32_t rate[NLSF_MSVQ_MAX_SURVIVORS], rate_new[NLSF_MSVQ_MAX_SURVIVORS];
  int path[NLSF_MSVQ_MAX_SURVIVORS * HALC_MAX_NLSF_STAGES], path_new[NLSF_MSVQ_MAX_SURVIVORS * HALC_MAX_NLSF_STAGES];
  int32_t decoded[HALC_MAX_LPC_ORDER];
  const int n_stages = cb->n_stages < HALC_MAX_NLSF_STAGES ? cb->n_stages : HALC_MAX_NLSF_STAGES;

  if (survivors < 1) survivors = 1;
  if (survivors > NLSF_MSVQ_MAX_SURVIVORS) survivors = NLSF_MSVQ_MAX_SURVIVORS;
  /* Pruning may not go below half of the requested survivors, so later stages keep some choice. */
  const int min_survivors = survivors / 2;

  memcpy(res, nlsf_Q15, sizeof(int32_t) * (size_t)order);
  rate[0] = 0;
  int prev_survivors = 1, cur_survivors = 1;
  for (int s = 0; s < n_stages; s++) {
    const HALC_NLSF_CB_stage_info* stage = &cb->stages[s];
    const int K = stage->n_vectors;
    /* Early stages can offer fewer candidates than requested; the sort must not be asked for more
       than exist. */
    cur_survivors = prev_survivors * K < survivors ? prev_survivors * K : survivors;

    HALC_NLSF_VQ_rate_distortion_FIX(rate_dist, stage, res, w_Q6, rate, nlsf_mu_Q15, prev_survivors, order);
    HALC_insertion_sort_increasing(rate_dist, temp_idx, prev_survivors * K, cur_survivors);

    /* Drop the survivors that are clearly worse than the best. */
    if (rate_dist[0] < NLSF_RD_PRUNE_LIMIT) {
      /* The limit above keeps survivors * rate_dist[0] within 32 bits for up to 16 survivors. With
         16 survivors and a best cost of 1000, the threshold is 1000 + 1600 = 2600. */
      int32_t thres = SMLAWB(rate_dist[0], survivors * rate_dist[0], NLSF_RD_PRUNE_FRAC_Q16);
      while (rate_dist[cur_survivors - 1] > thres && cur_survivors > min_survivors) cur_survivors--;
    }

    for (int k = 0; k < cur_survivors; k++) {
      int input_index, cb_index;
      if (s > 0) {
        /* Candidates are numbered row by row, so with K = 8 candidate 19 is survivor 2 with vector
           3. */
        input_index = temp_idx[k] / K;
        cb_index = temp_idx[k] - input_index * K;
      } else {
        input_index = 0;
        cb_index = temp_idx[k];
      }
      const int32_t* src = &res[input_index * order];
      const int16_t* vec = &stage->vectors_Q15[cb_index * order];
      /* The new arrays are separate because several candidates may descend from the same survivor,
         whose data must stay intact until the loop ends. */
      for (int i = 0; i < order; i++) res_new[k * order + i] = src[i] - vec[i];
      rate_new[k] = rate[input_index] + stage->rates_Q5[cb_index];
      for (int i = 0; i < s; i++) path_new[k * n_stages + i] = path[input_index * n_stages + i];
      path_new[k * n_stages + s] = cb_index;
    }
    /* After the last stage nothing is copied back; the final choice reads path_new. */
    if (s < n_stages - 1) {
      memcpy(res, res_new, sizeof(int32_t) * (size_t)(cur_survivors * order));
      memcpy(rate, rate_new, sizeof(int32_t) * (size_t)cur_survivors);
      memcpy(path, path_new, sizeof(int) * (size_t)(cur_survivors * n_stages));
    }
    prev_survivors = cur_survivors;
  }

  /* Fluctuation reduction: a candidate nearer the previous frame's NLSFs may win. */
  int best = 0;
  if (!deactivate_fluc_red) {
    int32_t best_cost = INT32_MAX;
    for (int s = 0; s < cur_survivors; s++) {
      /* The comparison uses the decoded vector, stabilisation included, since that is what the
         indices will reproduce. */
      HALC_NLSF_MSVQ_decode(decoded, cb, &path_new[s * n_stages], order);
      int32_t wsse = 0;
      for (int i = 0; i < order; i += 2) {
        int32_t d = (int16_t)(decoded[i] - prev_nlsfq_Q15[i]);
        wsse = SMLAWB(wsse, SMULBB(d, d), w_Q6[i]);
        d = (int16_t)(decoded[i + 1] - prev_nlsfq_Q15[i + 1]);
        wsse = SMLAWB(wsse, SMULBB(d, d), w_Q6[i + 1]);
      }
      /* A sum that has gone negative is replaced by the largest value, so that an overflowed
         distance does not look like a close match. */
      int32_t cost = ADD_POS_SAT32(rate_dist[s], SMULWB(wsse < 0 ? INT32_MAX : wsse, nlsf_mu_fluc_red_Q16));
      /* Candidates are sorted by cost, so a tie stays with the one of lower rate-distortion; with
         the reduction switched off, candidate 0 wins. */
      if (cost < best_cost) {
        best_cost = cost;
        best = s;
      }
    }
  }
  for (int i = 0; i < n_stages; i++) indices[i] = path_new[best * n_stages + i];
  HALC_NLSF_MSVQ_decode(nlsf_Q15, cb, indices, order);
}

void HALC_process_NLSFs_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                            int32_t* nlsf_Q15) {
  int32_t W[HALC_MAX_LPC_ORDER], W0[HALC_MAX_LPC_ORDER], N0[HALC_MAX_LPC_ORDER];
  const int order = st->lpc_order;
  const int32_t a = (int16_t)st->speech_activity_Q8;
  int32_t mu_Q15, fluc_Q16;
  if (ctrl->signal_type == HALC_SIGNAL_VOICED) {
    /* Falls from 66 at a = 0 to 33 at a = 256, so active speech pays less for rate. The slope is
       -1 plus a Q16 fraction. */
    mu_Q15 = 66 - a + ((57148 * a) >> 16);
    fluc_Q16 = 6554 - 13 * a + ((13120 * a) >> 16);
  } else {
    mu_Q15 = 164 - a + ((31982 * a) >> 16);
    int32_t b = (int16_t)(a + ctrl->sparseness_Q8);
    /* Activity and sparseness both weaken the pull towards the previous frame: 13107 at b = 0,
       6553 at 256 and 0 at 512. */
    fluc_Q16 = 13107 - 26 * b + ((26240 * b) >> 16);
  }
  /* Without this floor mu can turn negative, for example -41 in the unvoiced branch at a = 400,
     and costly vectors would be rewarded. */
  if (mu_Q15 < 1) mu_Q15 = 1;

  HALC_NLSF_VQ_weights_laroia(W, nlsf_Q15, order);
  const int interpolate = st->use_interpolated_nlsfs == 1 && ctrl->nlsf_interp_Q2 < 4;
  if (interpolate) {
    /* The first half's interpolated NLSFs count in the weights too. */
    HALC_interpolate(N0, st->prev_nlsfq_Q15, nlsf_Q15, ctrl->nlsf_interp_Q2, order);
    HALC_NLSF_VQ_weights_laroia(W0, N0, order);
    /* The squared Q2 factor is Q4, and the shift makes it Q15. As SMULWB drops 16 bits, this
       includes a further halving: factor 2 gives 8192, or 1/8, half of 0.5 squared. */
    int32_t f2_Q11 = (ctrl->nlsf_interp_Q2 * ctrl->nlsf_interp_Q2) << 11;
    for (int i = 0; i < order; i++) W[i] = (W[i] >> 1) + SMULWB(W0[i], f2_Q11);
  }

  HALC_NLSF_MSVQ_encode_FIX(ctrl->nlsf_indices, nlsf_Q15, st->nlsf_cb[ctrl->signal_type != 0],
                            st->prev_nlsfq_Q15, W, mu_Q15, fluc_Q16, st->nlsf_msvq_survivors, order,
                            st->first_frame_after_reset);

  /* Entry 1 belongs to the second half-frame, which uses the new NLSFs without interpolation. */
  HALC_NLSF2A_stable(ctrl->lpc_coef_Q12[1], nlsf_Q15, order);
  if (interpolate) {
    /* Interpolated again because nlsf_Q15 now holds quantised values; the earlier N0 came from the
       unquantised ones. */
    HALC_interpolate(N0, st->prev_nlsfq_Q15, nlsf_Q15, ctrl->nlsf_interp_Q2, order);
    HALC_NLSF2A_stable(ctrl->lpc_coef_Q12[0], N0, order);
  } else {
    memcpy(ctrl->lpc_coef_Q12[0], ctrl->lpc_coef_Q12[1], sizeof(int16_t) * (size_t)order);
  }
}
