/* Full-frame LPC analysis of the HALC core encoder: a modified Burg analysis over stacked
 * subframes, and the choice of how far the first half of the frame interpolates between the
 * previous frame's NLSFs and this frame's. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

/* Fits a linear predictor to a frame cut into equal blocks stacked end to end, and returns it as
   NLSFs with an interpolation index. HALC_find_LPC_FIX runs HALC_burg_modified on the whole frame
   and, with interpolation on, again on the second half; the difference of the two residual
   energies is the bar that interpolated filters for the first half must beat. Energies travel as a
   32-bit value plus a Q, so they are aligned before being added or compared. No state is kept
   between calls. */
#define QA 25 /* the working coefficients */
#define N_BITS_HEAD_ROOM 2
#define MIN_RSHIFTS -16
/* With QA at 25 this is 7, the largest shift for which 32 - QA - rshifts below is still not
   negative. */
#define MAX_RSHIFTS (32 - QA)
#define FIND_LPC_COND_FAC_Q32 107374 /* white-noise fraction, about 2.5e-5 */
#define FIND_LPC_CHIRP_Q16 65533
#define FIND_LPC_MAX_BLOCK (120 + HALC_MAX_LPC_ORDER) /* 5 ms at 24 kHz plus the order */

static inline int32_t add_lshift(int32_t a, int32_t b, int s) {
  return a + (int32_t)((uint32_t)b << s);
}

/* Each pass of the main loop raises the order by one: it takes the samples at both block edges out
   of the correlations, derives a reflection coefficient, then updates the filter and its products.
   D may not exceed HALC_MAX_LPC_ORDER, and subfr_length must be greater than D because both block
   ends are indexed up to D samples in. */
void HALC_burg_modified(int32_t* res_nrg, int* res_nrg_Q, int32_t* A_Q16, const int16_t* x,
                        int subfr_length, int nb_subfr, int32_t white_noise_frac_Q32, int D) {
  int32_t C_first_row[HALC_MAX_LPC_ORDER] = {0}, C_last_row[HALC_MAX_LPC_ORDER];
  int32_t Af_QA[HALC_MAX_LPC_ORDER] = {0};
  /* Products of the correlation matrix with the forward and the backward filter, one entry longer
     than the order; like C0 and the two rows they are in Q(-rshifts). */
  int32_t CAf[HALC_MAX_LPC_ORDER + 1], CAb[HALC_MAX_LPC_ORDER + 1];
  int32_t C0;
  int rshifts;

  /* Energy of all subframes with head room, its shift within MIN_RSHIFTS..MAX_RSHIFTS. */
  HALC_sum_sqr_shift(&C0, &rshifts, x, nb_subfr * subfr_length);
  if (rshifts > MAX_RSHIFTS) {
    C0 = (int32_t)((uint32_t)C0 << (rshifts - MAX_RSHIFTS));
    rshifts = MAX_RSHIFTS;
  } else {
    int lz = CLZ32(C0) - 1;
    /* Aims for three leading zero bits in C0. With 12 of them, lz is 11 and extra is -9, so C0
       moves up 9 bits and rshifts drops by 9. */
    int extra = N_BITS_HEAD_ROOM - lz;
    if (extra > 0) {
      if (extra > MAX_RSHIFTS - rshifts) extra = MAX_RSHIFTS - rshifts;
      C0 >>= extra;
    } else {
      if (extra < MIN_RSHIFTS - rshifts) extra = MIN_RSHIFTS - rshifts;
      C0 = (int32_t)((uint32_t)C0 << -extra);
    }
    rshifts += extra;
  }

  for (int s = 0; s < nb_subfr; s++) {
    const int16_t* xp = x + s * subfr_length;
    for (int n = 1; n < D + 1; n++) {
      /* Lags pair samples of one block only, so the joins between blocks add nothing. With a
         positive shift the sum can pass 32 bits, hence the 64-bit product; otherwise the frame
         energy, which bounds it, fits. */
      if (rshifts > 0) {
        C_first_row[n - 1] +=
            (int32_t)(HALC_inner_prod16_aligned_64(xp, xp + n, subfr_length - n) >> rshifts);
      } else {
        C_first_row[n - 1] +=
            (int32_t)((uint32_t)HALC_inner_prod_aligned(xp, xp + n, subfr_length - n) << -rshifts);
      }
    }
  }
  memcpy(C_last_row, C_first_row, sizeof(C_first_row));
  /* The added 1 keeps the energies positive for an all-zero input: the first ratio is then 0 / 2
     and the filter comes out as zeros. */
  CAb[0] = CAf[0] = C0 + SMMUL(white_noise_frac_Q32, C0) + 1;

  for (int n = 0; n < D; n++) {
    /* Bring the first and last rows of the correlation matrix and the products C Af, C Ab up
     * to order n + 1, subframe by subframe. */
    for (int s = 0; s < nb_subfr; s++) {
      const int16_t* xp = x + s * subfr_length;
      /* Both branches compute the same update. At rshifts -1 the samples are below 2^14, so a
         shift by 17 still fits 32 bits; at -2 they can reach 11585, which a shift by 18 would
         overflow, so plain products are used there. */
      if (rshifts > -2) {
        int32_t x1 = -(int32_t)((uint32_t)(int32_t)xp[n] << (16 - rshifts));
        int32_t x2 = -(int32_t)((uint32_t)(int32_t)xp[subfr_length - n - 1] << (16 - rshifts));
        int32_t tmp1 = (int32_t)xp[n] << (QA - 16);
        int32_t tmp2 = (int32_t)xp[subfr_length - n - 1] << (QA - 16);
        for (int k = 0; k < n; k++) {
          C_first_row[k] = SMLAWB(C_first_row[k], x1, xp[n - k - 1]);
          C_last_row[k] = SMLAWB(C_last_row[k], x2, xp[subfr_length - n + k]);
          tmp1 = SMLAWB(tmp1, Af_QA[k], xp[n - k - 1]);
          tmp2 = SMLAWB(tmp2, Af_QA[k], xp[subfr_length - n + k]);
        }
        /* Q9 moved up by 7 - rshifts gives Q(16 - rshifts); SMLAWB drops 16 bits, which lands in
           the Q of CAf and CAb. */
        tmp1 = (int32_t)((uint32_t)-tmp1 << (32 - QA - rshifts));
        tmp2 = (int32_t)((uint32_t)-tmp2 << (32 - QA - rshifts));
        for (int k = 0; k <= n; k++) {
          CAf[k] = SMLAWB(CAf[k], tmp1, xp[n - k]);
          CAb[k] = SMLAWB(CAb[k], tmp2, xp[subfr_length - n + k - 1]);
        }
      } else {
        int32_t x1 = -(int32_t)((uint32_t)(int32_t)xp[n] << -rshifts);
        int32_t x2 = -(int32_t)((uint32_t)(int32_t)xp[subfr_length - n - 1] << -rshifts);
        int32_t tmp1 = (int32_t)xp[n] << 17;
        int32_t tmp2 = (int32_t)xp[subfr_length - n - 1] << 17;
        for (int k = 0; k < n; k++) {
          C_first_row[k] += x1 * xp[n - k - 1];
          C_last_row[k] += x2 * xp[subfr_length - n + k];
          int32_t a = RSHIFT_ROUND(Af_QA[k], QA - 17);
          tmp1 += xp[n - k - 1] * a;
          tmp2 += xp[subfr_length - n + k] * a;
        }
        tmp1 = -tmp1;
        tmp2 = -tmp2;
        for (int k = 0; k <= n; k++) {
          /* Q17 times Q(-rshifts - 1), less the 16 bits SMLAWW drops, is again Q(-rshifts). */
          CAf[k] = SMLAWW(CAf[k], tmp1, (int32_t)((uint32_t)(int32_t)xp[n - k] << (-rshifts - 1)));
          CAb[k] =
              SMLAWW(CAb[k], tmp2,
                     (int32_t)((uint32_t)(int32_t)xp[subfr_length - n + k - 1] << (-rshifts - 1)));
        }
      }
    }

    /* Numerator and energy of the next reflection coefficient. */
    int32_t tmp1 = C_first_row[n], tmp2 = C_last_row[n];
    int32_t num = 0;
    int32_t nrg = CAb[0] + CAf[0];
    for (int k = 0; k < n; k++) {
      int32_t a = Af_QA[k];
      /* Scales the coefficient up before the high-word product to keep precision, then makes up
         the rest. For 0.5, or 2^24, lz is 6 and sh is 1: c * 2^30 >> 32 << 1 is c / 2. */
      int lz = CLZ32(a < 0 ? -a : a) - 1;
      if (lz > 32 - QA) lz = 32 - QA;
      int32_t w = (int32_t)((uint32_t)a << lz);
      int sh = 32 - QA - lz;
      tmp1 = add_lshift(tmp1, SMMUL(C_last_row[n - k - 1], w), sh);
      tmp2 = add_lshift(tmp2, SMMUL(C_first_row[n - k - 1], w), sh);
      num = add_lshift(num, SMMUL(CAb[n - k], w), sh);
      nrg = add_lshift(nrg, SMMUL(CAb[k + 1] + CAf[k + 1], w), sh);
    }
    CAf[n + 1] = tmp1;
    CAb[n + 1] = tmp2;
    num += tmp2;
    num = (int32_t)((uint32_t)-num << 1);

    int32_t rc_Q31;
    /* A ratio below one in magnitude keeps the Q31 quotient in range; an nrg of zero or less fails
       this test too. */
    if ((num < 0 ? -num : num) < nrg) {
      rc_Q31 = divide_q(num, nrg, 31);
    } else {
      /* Negative energy or a ratio too high: the remaining coefficients are zero. */
      memset(&Af_QA[n], 0, (size_t)(D - n) * sizeof(int32_t));
      break;
    }

    /* Coefficients are updated in mirrored pairs, both read before either is written. For n = 3
       the pairs are 0 with 2 and 1 with itself. */
    for (int k = 0; k < (n + 1) >> 1; k++) {
      int32_t p = Af_QA[k], q = Af_QA[n - k - 1];
      Af_QA[k] = add_lshift(p, SMMUL(q, rc_Q31), 1);
      Af_QA[n - k - 1] = add_lshift(q, SMMUL(p, rc_Q31), 1);
    }
    Af_QA[n] = rc_Q31 >> (31 - QA);

    for (int k = 0; k <= n + 1; k++) {
      int32_t p = CAf[k], q = CAb[n - k + 1];
      CAf[k] = add_lshift(p, SMMUL(q, rc_Q31), 1);
      CAb[n - k + 1] = add_lshift(q, SMMUL(p, rc_Q31), 1);
    }
  }

  int32_t nrg = CAf[0];
  int32_t g = 1 << 16;
  for (int k = 0; k < D; k++) {
    int32_t a = RSHIFT_ROUND(Af_QA[k], QA - 16);
    nrg = SMLAWW(nrg, CAf[k + 1], a);
    /* One plus the squared coefficients, in Q16: the gain of the filter on the added white noise,
       whose share is taken off the energy below. */
    g = SMLAWW(g, a, a);
    /* The recursion holds the whitening filter, the caller wants the predictor, so the sign flips:
       -0.5 becomes 32768. */
    A_Q16[k] = -a;
  }
  *res_nrg = SMLAWW(nrg, SMMUL(white_noise_frac_Q32, C0), -g);
  *res_nrg_Q = -rshifts;
}

void HALC_find_LPC_FIX(int32_t* nlsf_Q15, int* interp_index, const int32_t* prev_nlsf_Q15,
                       int use_interp, int lpc_order, const int16_t* x, int subfr_length) {
  int32_t a_Q16[HALC_MAX_LPC_ORDER], a_tmp_Q16[HALC_MAX_LPC_ORDER];
  int32_t nlsf0_Q15[HALC_MAX_LPC_ORDER];
  int16_t a_tmp_Q12[HALC_MAX_LPC_ORDER];
  /* Holds two filtered blocks, so subfr_length may not exceed FIND_LPC_MAX_BLOCK. */
  int16_t lpc_res[2 * FIND_LPC_MAX_BLOCK];
  int16_t S[HALC_MAX_LPC_ORDER];
  int32_t res_nrg, res_tmp_nrg;
  int res_nrg_Q, res_tmp_nrg_Q;

  *interp_index = 4;
  HALC_burg_modified(&res_nrg, &res_nrg_Q, a_Q16, x, subfr_length, HALC_NB_SUBFR,
                     FIND_LPC_COND_FAC_Q32, lpc_order);
  HALC_bwexpander_32(a_Q16, lpc_order, FIND_LPC_CHIRP_Q16);

  if (use_interp == 1) {
    /* The best filter for the last 10 ms. */
    HALC_burg_modified(&res_tmp_nrg, &res_tmp_nrg_Q, a_tmp_Q16,
                       x + (HALC_NB_SUBFR >> 1) * subfr_length, subfr_length, HALC_NB_SUBFR >> 1,
                       FIND_LPC_COND_FAC_Q32, lpc_order);
    HALC_bwexpander_32(a_tmp_Q16, lpc_order, FIND_LPC_CHIRP_Q16);

    /* The first half's energy: the whole frame's minus the second half's, at a common Q. */
    int shift = res_tmp_nrg_Q - res_nrg_Q;
    /* A shift of 32 or more is undefined in C, so such an energy counts as zero. */
    if (shift >= 0) {
      if (shift < 32) res_nrg -= res_tmp_nrg >> shift;
    } else {
      res_nrg = (-shift < 32 ? res_nrg >> -shift : 0) - res_tmp_nrg;
      res_nrg_Q = res_tmp_nrg_Q;
    }

    HALC_A2NLSF(nlsf_Q15, a_tmp_Q16, lpc_order);

    /* The interpolation factor whose first half filters to the least energy. */
    for (int k = 3; k >= 0; k--) {
      HALC_interpolate(nlsf0_Q15, prev_nlsf_Q15, nlsf_Q15, k, lpc_order);
      HALC_NLSF2A_stable(a_tmp_Q12, nlsf0_Q15, lpc_order);
      memset(S, 0, sizeof(S));
      HALC_LPC_analysis_filter(x, a_tmp_Q12, S, lpc_res, 2 * subfr_length, lpc_order);

      int32_t nrg0, nrg1;
      int rshift0, rshift1;
      /* The first lpc_order residuals of each block are skipped: they were predicted from the
         zeroed state or from the end of the block before. */
      HALC_sum_sqr_shift(&nrg0, &rshift0, lpc_res + lpc_order, subfr_length - lpc_order);
      HALC_sum_sqr_shift(&nrg1, &rshift1, lpc_res + lpc_order + subfr_length,
                         subfr_length - lpc_order);
      int interp_Q;
      shift = rshift0 - rshift1;
      if (shift >= 0) {
        nrg1 >>= shift;
        interp_Q = -rshift0;
      } else {
        nrg0 >>= -shift;
        interp_Q = -rshift1;
      }
      /* Cannot overflow, as HALC_sum_sqr_shift returns energies below 2^30. */
      int32_t nrg_interp = nrg0 + nrg1;

      int lower;
      shift = interp_Q - res_nrg_Q;
      if (shift >= 0) {
        lower = (shift < 32 ? nrg_interp >> shift : 0) < res_nrg;
      } else {
        lower = -shift < 32 && nrg_interp < (res_nrg >> -shift);
      }
      if (lower) {
        /* The winner becomes the new bar. The comparison is strict and k falls from 3, so a tie
           keeps the larger k. */
        res_nrg = nrg_interp;
        res_nrg_Q = interp_Q;
        *interp_index = k;
      }
    }
  }

  /* Index 4 means no interpolation: the NLSFs of the second half, if any were written, give way to
     those of the whole frame. */
  if (*interp_index == 4) HALC_A2NLSF(nlsf_Q15, a_Q16, lpc_order);
}
