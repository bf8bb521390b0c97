/* Packet-loss concealment, the smoothing between concealed and good frames, and comfort noise. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

#define BWE_COEF_Q16 64880        /* 0.99 per concealed frame */
#define V_PITCH_GAIN_START_MIN_Q14 11469 /* 0.7 */
#define V_PITCH_GAIN_START_MAX_Q14 15565 /* 0.95 */
#define MAX_PITCH_LAG_MS 18
#define RAND_BUF_SIZE 128
#define RAND_BUF_MASK (RAND_BUF_SIZE - 1)
#define LOG2_INV_LPC_GAIN_HIGH_THRES 3
#define PITCH_DRIFT_FAC_Q16 655   /* 0.01 */
#define RAND_SCALE_MIN_Q14 3277   /* 0.2 */
#define CNG_NLSF_SMTH_Q16 16348
#define CNG_GAIN_SMTH_Q16 4634
#define CNG_SEED_RESET 3176576

static const int16_t kHarmAttQ15[2] = {32440, 31130};        /* 0.99, 0.95 */
static const int16_t kRandAttVoicedQ15[2] = {31130, 26214};  /* 0.95, 0.8 */
static const int16_t kRandAttUnvoicedQ15[2] = {32440, 29491}; /* 0.99, 0.9 */

void HALC_PLC_Reset(HALC_decoder_state* st) { st->plc.pitch_L_Q8 = st->frame_len >> 1; }

/* A good frame only has its parameters recorded, through HALC_PLC_update, and signal is left
   alone. A lost one is synthesised into signal by HALC_PLC_conceal from that record. */
void HALC_PLC(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal, int length,
              int lost) {
  (void)length;
  if (st->fs_kHz != st->plc.fs_kHz) {
    HALC_PLC_Reset(st);
    st->plc.fs_kHz = st->fs_kHz;
  }
  if (lost) {
    HALC_PLC_conceal(st, ctrl, signal);
    /* Counted after the concealment, so HALC_PLC_conceal sees 0 on the first lost frame and sets
       its starting noise level by that. HALC_PLC_glue_frames and HALC_CNG take a non-zero count to
       mean that the frame was concealed. */
    st->lost_frames++;
  } else {
    HALC_PLC_update(st, ctrl);
  }
}

void HALC_PLC_update(HALC_decoder_state* st, HALC_decoder_control* ctrl) {
  HALC_PLC_struct* plc = &st->plc;
  if (ctrl->signal_type == HALC_SIGNAL_VOICED) {
    /* The strongest of the subframes within one pitch period of the frame's end. */
    int32_t ltp_gain_Q14 = 0;
    /* The walk goes backwards: with a last lag of 100 and subframes of 80 samples, j = 0 and 1 are
       examined. If no tap sum is positive, the gain stays 0 and pitch_L_Q8 keeps its earlier
       value. */
    for (int j = 0; j < HALC_NB_SUBFR && j * st->subframe_len < ctrl->pitch_lags[HALC_NB_SUBFR - 1]; j++) {
      int sf = HALC_NB_SUBFR - 1 - j;
      int32_t sum = 0;
      for (int i = 0; i < HALC_LTP_ORDER; i++) sum += ctrl->ltp_taps_Q14[sf * HALC_LTP_ORDER + i];
      if (sum > ltp_gain_Q14) {
        ltp_gain_Q14 = sum;
        plc->pitch_L_Q8 = ctrl->pitch_lags[sf] << 8;
      }
    }
    if (ltp_gain_Q14 < V_PITCH_GAIN_START_MIN_Q14) {
      /* The divisor is at least 1, so a zero gain does not divide by zero, and it stays zero. A
         gain of 8192 gets the scale 1433 and ends as 11464, just under the limit through
         truncation. */
      int32_t scale_Q10 = (V_PITCH_GAIN_START_MIN_Q14 << 10) / (ltp_gain_Q14 > 1 ? ltp_gain_Q14 : 1);
      ltp_gain_Q14 = (ltp_gain_Q14 * scale_Q10) >> 10;
    } else if (ltp_gain_Q14 > V_PITCH_GAIN_START_MAX_Q14) {
      int32_t scale_Q14 = (V_PITCH_GAIN_START_MAX_Q14 << 14) / ltp_gain_Q14;
      ltp_gain_Q14 = (ltp_gain_Q14 * scale_Q14) >> 14;
    }
    memset(plc->LTP_coef_Q14, 0, sizeof(plc->LTP_coef_Q14));
    /* The whole gain sits on the middle tap, which HALC_PLC_conceal applies to the sample exactly
       one lag back. */
    plc->LTP_coef_Q14[HALC_LTP_ORDER / 2] = (int16_t)ltp_gain_Q14;
  } else {
    /* With zero taps the long-term prediction adds nothing, and the lag rests at its ceiling, 288
       samples at 16 kHz. */
    plc->pitch_L_Q8 = (st->fs_kHz * MAX_PITCH_LAG_MS) << 8;
    memset(plc->LTP_coef_Q14, 0, sizeof(plc->LTP_coef_Q14));
  }
  memcpy(plc->prev_LPC_Q12, ctrl->lpc_coef_Q12[1], sizeof(int16_t) * (size_t)st->lpc_order);
  plc->prev_LTP_scale_Q14 = (int16_t)ctrl->ltp_state_scale_Q14;
  memcpy(plc->prev_gain_Q16, ctrl->subframe_gain_Q16, sizeof(plc->prev_gain_Q16));
}

void HALC_PLC_conceal(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal) {
  HALC_PLC_struct* plc = &st->plc;
  const int N = st->frame_len, L = st->subframe_len, order = st->lpc_order;
  int16_t scaled[HALC_MAX_SUBFRAME_LENGTH];
  int32_t sig_Q10[HALC_MAX_FRAME_LENGTH];
  int16_t A_Q12[HALC_MAX_LPC_ORDER];

  /* The newer half of the history becomes the older half; the excitation made below is appended
     from index N on. */
  memmove(st->ltp_hist_Q16, &st->ltp_hist_Q16[N], sizeof(int32_t) * (size_t)N);
  /* Works in place on the stored coefficients, so consecutive losses compound: after three of them
     the factor is about 0.97. */
  HALC_bwexpander(plc->prev_LPC_Q12, order, BWE_COEF_Q16);

  /* The random source: the end of the last good excitation, or its third subframe when that
   * one is weaker. */
  int32_t energy1, energy2;
  int shift1, shift2;
  for (int i = 0; i < L; i++) scaled[i] = (int16_t)(SMULWW(st->excitation_Q10[2 * L + i], plc->prev_gain_Q16[2]) >> 10);
  HALC_sum_sqr_shift(&energy1, &shift1, scaled, L);
  for (int i = 0; i < L; i++) scaled[i] = (int16_t)(SMULWW(st->excitation_Q10[3 * L + i], plc->prev_gain_Q16[3]) >> 10);
  HALC_sum_sqr_shift(&energy2, &shift2, scaled, L);
  const int32_t* rand_ptr;
  /* Each energy is shifted by the other's shift, which compares energy1 * 2^shift1 with energy2 *
     2^shift2 without overflow. */
  if ((energy1 >> shift2) < (energy2 >> shift1)) {
    /* With subframes of 40 samples this is 120 - 128 = -8, hence the clamp to the frame's start. */
    int start = 3 * L - RAND_BUF_SIZE;
    rand_ptr = &st->excitation_Q10[start > 0 ? start : 0];
  } else {
    int start = N - RAND_BUF_SIZE;
    rand_ptr = &st->excitation_Q10[start > 0 ? start : 0];
  }

  /* The first lost frame uses the mild factors, later ones the stronger. They are applied once per
     subframe, so 0.99 becomes about 0.96 over a frame. */
  int att = st->lost_frames < 1 ? st->lost_frames : 1;
  int32_t harm_gain_Q15 = kHarmAttQ15[att];
  int32_t rand_gain_Q15 = st->last_signal_type == HALC_SIGNAL_VOICED ? kRandAttVoicedQ15[att]
                                                                      : kRandAttUnvoicedQ15[att];
  int16_t* B_Q14 = plc->LTP_coef_Q14;
  int32_t rand_scale_Q14 = plc->rand_scale_Q14;

  if (st->lost_frames == 0) {
    rand_scale_Q14 = 1 << 14;
    if (st->last_signal_type == HALC_SIGNAL_VOICED) {
      /* Noise fills what the periodic part leaves: a gain of 11469 leaves 4915 (0.3), while 15565
         leaves 819, which is raised to the minimum of 3277. */
      for (int i = 0; i < HALC_LTP_ORDER; i++) rand_scale_Q14 -= B_Q14[i];
      if (rand_scale_Q14 < RAND_SCALE_MIN_Q14) rand_scale_Q14 = RAND_SCALE_MIN_Q14;
      rand_scale_Q14 = (rand_scale_Q14 * plc->prev_LTP_scale_Q14) >> 14;
    } else {
      int32_t inv_gain_Q30 = 0;
      HALC_LPC_inverse_pred_gain(&inv_gain_Q30, plc->prev_LPC_Q12, order);
      /* A strongly resonant filter has a small inverse gain and makes its noise fade faster. After
         the clamp and the shift, 1 << 27 keeps the full factor of 32440, and 1 << 22 cuts it to
         1/32, about 1013. */
      if (inv_gain_Q30 < (1 << 22)) inv_gain_Q30 = 1 << 22;
      if (inv_gain_Q30 > (1 << 27)) inv_gain_Q30 = 1 << 27;
      rand_gain_Q15 = SMULWB(inv_gain_Q30 << LOG2_INV_LPC_GAIN_HIGH_THRES, rand_gain_Q15) >> 14;
    }
  }

  int32_t rand_seed = plc->rand_seed;
  int lag = RSHIFT_ROUND(plc->pitch_L_Q8, 8);
  /* The history read reaches lag + 2 back from the frame's start. */
  if (lag > N - 2) lag = N - 2;
  int index = N;
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    for (int i = 0; i < L; i++) {
      rand_seed = RAND(rand_seed);
      int32_t noise = rand_ptr[(rand_seed >> 25) & RAND_BUF_MASK];
      /* The five taps are centred on index - lag. When the lag is shorter than the frame, the
         reads reach samples written earlier in this loop, so the period goes on repeating. */
      int p = index - lag + 2;
      int32_t pred = SMULWB(st->ltp_hist_Q16[p], B_Q14[0]);
      pred = SMLAWB(pred, st->ltp_hist_Q16[p - 1], B_Q14[1]);
      pred = SMLAWB(pred, st->ltp_hist_Q16[p - 2], B_Q14[2]);
      pred = SMLAWB(pred, st->ltp_hist_Q16[p - 3], B_Q14[3]);
      pred = SMLAWB(pred, st->ltp_hist_Q16[p - 4], B_Q14[4]);
      /* Noise in Q10 times a Q14 scale gives Q8, hence the shift up by 2; the prediction from the
         Q16 history is Q14 and comes down by 4. Both meet in Q10. */
      int32_t exc_Q10 = (SMULWB(noise, rand_scale_Q14) << 2) + RSHIFT_ROUND(pred, 4);
      st->ltp_hist_Q16[index] = exc_Q10 << 6;
      sig_Q10[k * L + i] = exc_Q10;
      index++;
    }
    /* B_Q14 points into the stored state, so the decay carries on into the next lost frame. */
    for (int j = 0; j < HALC_LTP_ORDER; j++) B_Q14[j] = (int16_t)((harm_gain_Q15 * B_Q14[j]) >> 15);
    rand_scale_Q14 = (rand_scale_Q14 * rand_gain_Q15) >> 15;
    /* The period lengthens by 1% per subframe, up to 18 ms: a lag of 100 (25600) becomes 25855,
       which rounds to 101. */
    plc->pitch_L_Q8 += SMULWB(plc->pitch_L_Q8, PITCH_DRIFT_FAC_Q16);
    if (plc->pitch_L_Q8 > (st->fs_kHz * MAX_PITCH_LAG_MS) << 8) plc->pitch_L_Q8 = (st->fs_kHz * MAX_PITCH_LAG_MS) << 8;
    lag = RSHIFT_ROUND(plc->pitch_L_Q8, 8);
    if (lag > N - 2) lag = N - 2;
  }

  memcpy(A_Q12, plc->prev_LPC_Q12, sizeof(int16_t) * (size_t)order);
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    int32_t* s = &sig_Q10[k * L];
    for (int i = 0; i < L; i++) {
      int32_t pred = 0;
      for (int j = 0; j < order; j++) pred += SMULWB(st->lpc_hist_Q14[HALC_MAX_LPC_ORDER + i - 1 - j], A_Q12[j]);
      s[i] += pred;
      st->lpc_hist_Q14[HALC_MAX_LPC_ORDER + i] = s[i] << 4;
      /* The last good subframe's gain serves the whole frame; the fading comes from the decaying
         excitation. The filter history stays free of the gain. */
      signal[k * L + i] = (int16_t)SAT16(RSHIFT_ROUND(SMULWW(s[i], plc->prev_gain_Q16[3]), 10));
    }
    /* The newest samples move to the front, where the next subframe, or the next frame, looks for
       its past. */
    memmove(st->lpc_hist_Q14, &st->lpc_hist_Q14[L], sizeof(int32_t) * HALC_MAX_LPC_ORDER);
  }

  plc->rand_seed = rand_seed;
  plc->rand_scale_Q14 = (int16_t)rand_scale_Q14;
  for (int k = 0; k < HALC_NB_SUBFR; k++) ctrl->pitch_lags[k] = lag;
}

void HALC_PLC_glue_frames(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal,
                          int length) {
  (void)ctrl;
  HALC_PLC_struct* plc = &st->plc;
  if (st->lost_frames) {
    HALC_sum_sqr_shift(&plc->conc_energy, &plc->conc_energy_shift, signal, length);
    plc->last_frame_lost = 1;
    return;
  }
  if (plc->last_frame_lost) {
    int32_t energy;
    int shift;
    HALC_sum_sqr_shift(&energy, &shift, signal, length);
    /* The energy with the smaller shift is scaled down to the other's, so that the two can be
       compared directly. */
    if (shift > plc->conc_energy_shift) {
      plc->conc_energy >>= shift - plc->conc_energy_shift;
    } else if (shift < plc->conc_energy_shift) {
      energy >>= plc->conc_energy_shift - shift;
    }
    /* Louder than the concealment: fade in from the square root of the energy ratio. */
    if (energy > plc->conc_energy) {
      /* The shifts put the ratio in Q24, so its root is Q12. Concealed energy 1 << 20 against 1 <<
         22 gives z = 10, sh = 14 and a ratio of 1 << 22, so the gain starts at about 2048, or 0.5. */
      int32_t z = CLZ32(plc->conc_energy) - 1;
      int32_t conc = plc->conc_energy << z;
      int sh = 24 - z;
      energy >>= sh > 0 ? sh : 0;
      int32_t ratio_Q24 = conc / (energy > 1 ? energy : 1);
      int32_t gain_Q12 = SQRT_APPROX(ratio_Q24);
      /* Truncation keeps the ramp from overshooting: from 2048 over 320 samples the step is 6. */
      int32_t slope_Q12 = ((1 << 12) - gain_Q12) / length;
      for (int i = 0; i < length; i++) {
        signal[i] = (int16_t)((gain_Q12 * signal[i]) >> 12);
        gain_Q12 += slope_Q12;
        if (gain_Q12 > (1 << 12)) gain_Q12 = 1 << 12;
      }
    }
  }
  plc->last_frame_lost = 0;
}

void HALC_CNG_Reset(HALC_decoder_state* st) {
  /* Evenly spaced NLSFs describe a flat spectrum: order 16 gives steps of 1927, ending at 30832. */
  int32_t step = 32767 / (st->lpc_order + 1);
  int32_t acc = 0;
  for (int i = 0; i < st->lpc_order; i++) {
    acc += step;
    st->cng.smth_NLSF_Q15[i] = acc;
  }
  st->cng.smth_gain_Q16 = 0;
  st->cng.rand_seed = CNG_SEED_RESET;
}

void HALC_CNG(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal, int length) {
  HALC_CNG_struct* cng = &st->cng;
  const int L = st->subframe_len;
  if (st->fs_kHz != cng->fs_kHz) {
    HALC_CNG_Reset(st);
    cng->fs_kHz = st->fs_kHz;
  }

  if (st->lost_frames == 0 && st->vad_flag == 0) {
    /* Learn the noise's spectrum and level from good frames without speech. */
    for (int i = 0; i < st->lpc_order; i++) {
      /* Moves about a quarter of the way to the current spectrum per frame. */
      cng->smth_NLSF_Q15[i] += SMULWB(st->prev_NLSF_Q15[i] - cng->smth_NLSF_Q15[i], CNG_NLSF_SMTH_Q16);
    }
    int32_t max_gain = 0;
    int sf = 0;
    for (int i = 0; i < HALC_NB_SUBFR; i++) {
      if (ctrl->subframe_gain_Q16[i] > max_gain) {
        max_gain = ctrl->subframe_gain_Q16[i];
        sf = i;
      }
    }
    /* The loudest subframe's excitation enters at the front and the oldest drops out. The move
       must come first, or the copy would overwrite the newest stored block. */
    memmove(&cng->exc_buf_Q10[L], cng->exc_buf_Q10, sizeof(int32_t) * (size_t)(3 * L));
    memcpy(cng->exc_buf_Q10, &st->excitation_Q10[sf * L], sizeof(int32_t) * (size_t)L);
    for (int i = 0; i < HALC_NB_SUBFR; i++) {
      /* About 7% per subframe, which adds up to roughly a quarter per frame. */
      cng->smth_gain_Q16 += SMULWB(ctrl->subframe_gain_Q16[i] - cng->smth_gain_Q16, CNG_GAIN_SMTH_Q16);
    }
  }

  if (st->lost_frames) {
    int16_t noise[HALC_MAX_FRAME_LENGTH];
    int16_t A_Q12[HALC_MAX_LPC_ORDER] __attribute__((aligned(4)));
    /* Halving keeps the mask a run of one bits: a length of 160 gives 127, so indices stay within
       the samples stored for one frame. */
    int32_t mask = 255;
    while (mask > length) mask >>= 1;
    int32_t seed = cng->rand_seed;
    for (int i = 0; i < length; i++) {
      seed = RAND(seed);
      int idx = (seed >> 24) & mask;
      noise[i] = (int16_t)SAT16(RSHIFT_ROUND(SMULWW(cng->exc_buf_Q10[idx], cng->smth_gain_Q16), 10));
    }
    cng->rand_seed = seed;
    HALC_NLSF2A_stable(A_Q12, cng->smth_NLSF_Q15, st->lpc_order);
    if (st->lpc_order == 16) {
      HALC_LPC_synthesis_order16(noise, A_Q12, 1 << 26, cng->synth_state, noise, length);
    } else {
      HALC_LPC_synthesis_filter(noise, A_Q12, 1 << 26, cng->synth_state, noise, length, st->lpc_order);
    }
    for (int i = 0; i < length; i++) signal[i] = (int16_t)SAT16(signal[i] + noise[i]);
  } else {
    /* Clears the filter memory, so the noise of the next loss does not start from the tail of an
       earlier one. */
    memset(cng->synth_state, 0, sizeof(int32_t) * (size_t)st->lpc_order);
  }
}

/* All-pole synthesis of an even order. The coefficients are read in pairs (the array is aligned
 * to four bytes); the prediction sum wraps, so the order of its terms does not matter. */
static inline void lpc_synthesis_pairs(const int16_t* in, const int16_t* A_Q12, int32_t gain_Q26,
                                       int32_t* S, int16_t* out, int length, int order) {
  for (int k = 0; k < length; k++) {
    int32_t pred = 0;
    for (int j = 0; j < order; j += 2) {
      /* S holds the newest output last, so A_Q12[0] meets S[order - 1]. Q14 times Q12 gives a Q10
         sum. */
      pred += SMULWB(S[order - 1 - j], A_Q12[j]);
      pred += SMULWB(S[order - 2 - j], A_Q12[j + 1]);
    }
    int32_t sum = ADD_SAT32(pred, SMULWB(gain_Q26, in[k]));
    /* in[k] has been read by now, so in and out may be the same buffer, as in HALC_CNG. */
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(sum, 10));
    memmove(S, &S[1], sizeof(int32_t) * (size_t)(order - 1));
    S[order - 1] = LSHIFT_SAT32(sum, 4);
  }
}

void HALC_LPC_synthesis_filter(const int16_t* in, const int16_t* A_Q12, int32_t gain_Q26,
                               int32_t* S, int16_t* out, int length, int order) {
  lpc_synthesis_pairs(in, A_Q12, gain_Q26, S, out, length, order);
}

void HALC_LPC_synthesis_order16(const int16_t* in, const int16_t* A_Q12, int32_t gain_Q26,
                                int32_t* S, int16_t* out, int length) {
  /* A constant order lets the compiler unroll the pairs. */
  lpc_synthesis_pairs(in, A_Q12, gain_Q26, S, out, length, 16);
}
