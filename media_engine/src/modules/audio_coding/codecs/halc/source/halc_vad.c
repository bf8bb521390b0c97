/* Voice activity detector of the HALC core encoder: four bands from three two-band splits, a
 * noise floor per band, and from the band SNRs the frame's speech activity, the band qualities
 * and the input tilt. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

#define VAD_NOISE_LEVEL_SMOOTH_COEF_Q16 1024
#define VAD_SNR_FACTOR_Q16 45000
#define VAD_NEGATIVE_OFFSET_Q5 128 /* sigmoid argument of a frame without SNR */
#define VAD_MAX_NOISE_LEVEL 0x00FFFFFF

int HALC_VAD_Init(HALC_VAD_state* st) {
  memset(st, 0, sizeof(*st));
  for (int b = 0; b < HALC_VAD_N_BANDS; b++) {
    st->noise_level_bias[b] = HALC_VAD_noise_level_bias[b];
    st->nl[b] = 100 * st->noise_level_bias[b];
    st->inv_nl[b] = INT32_MAX / st->nl[b];
    st->nrg_ratio_smth_Q8[b] = 100 * 256;
  }
  st->counter = 15;
  return 0;
}

void HALC_ana_filt_bank_1(const int16_t* in, int32_t* S, int16_t* out_low, int16_t* out_high,
                          int32_t* scratch, int n) {
  (void)scratch;
  for (int k = 0; k < n / 2; k++) {
    /* All-pass section of the even samples. */
    int32_t in32 = (int32_t)in[2 * k] << 10;
    int32_t d = in32 - S[0];
    int32_t y = SMLAWB(d, d, -24290);
    int32_t out1 = S[0] + y;
    S[0] = in32 + y;
    /* All-pass section of the odd samples. */
    in32 = (int32_t)in[2 * k + 1] << 10;
    d = in32 - S[1];
    y = SMULWB(d, 10788);
    int32_t out2 = S[1] + y;
    S[1] = in32 + y;
    out_low[k] = (int16_t)SAT16(RSHIFT_ROUND(out2 + out1, 11));
    out_high[k] = (int16_t)SAT16(RSHIFT_ROUND(out2 - out1, 11));
  }
}

void HALC_VAD_GetNoiseLevels(const int32_t band_energy[HALC_VAD_N_BANDS], HALC_VAD_state* st) {
  int32_t min_coef = st->counter < 1000 ? 32767 / ((st->counter >> 4) + 1) : 0;
  for (int k = 0; k < HALC_VAD_N_BANDS; k++) {
    int32_t nl = st->nl[k];
    /* Saturating: a band at INT32_MAX must not wrap to a negative energy. */
    int32_t nrg = ADD_POS_SAT32(band_energy[k], st->noise_level_bias[k]);
    int32_t inv_nrg = INT32_MAX / nrg;
    int32_t coef;
    if (nrg > (nl << 3)) {
      coef = VAD_NOISE_LEVEL_SMOOTH_COEF_Q16 >> 3;
    } else if (nrg < nl) {
      coef = VAD_NOISE_LEVEL_SMOOTH_COEF_Q16;
    } else {
      coef = SMULWB(SMULWW(inv_nrg, nl), VAD_NOISE_LEVEL_SMOOTH_COEF_Q16 << 1);
    }
    if (coef < min_coef) coef = min_coef;
    st->inv_nl[k] = SMLAWB(st->inv_nl[k], inv_nrg - st->inv_nl[k], coef);
    /* The smoothing stays at 1 or above; the guard keeps the division defined regardless. */
    if (st->inv_nl[k] < 1) st->inv_nl[k] = 1;
    nl = INT32_MAX / st->inv_nl[k];
    st->nl[k] = nl < VAD_MAX_NOISE_LEVEL ? nl : VAD_MAX_NOISE_LEVEL;
  }
  st->counter++;
}

int HALC_VAD_GetSA_Q8(HALC_VAD_state* st, int32_t* sa_Q8, int32_t* snr_dB_Q7,
                      int32_t quality_Q15[HALC_VAD_N_BANDS], int32_t* tilt_Q15, const int16_t* x,
                      int frame_len) {
  /* Room for 5/4 frame: each split writes its upper band past the input it still reads. */
  int16_t X[HALC_MAX_FRAME_LENGTH + HALC_MAX_FRAME_LENGTH / 4];
  int32_t Xnrg[HALC_VAD_N_BANDS];
  int32_t ratio_Q8[HALC_VAD_N_BANDS];
  int off[HALC_VAD_N_BANDS];

  if (frame_len > HALC_MAX_FRAME_LENGTH) frame_len = HALC_MAX_FRAME_LENGTH;
  off[0] = 0;
  off[1] = (frame_len >> 3) + (frame_len >> 2);
  off[2] = off[1] + (frame_len >> 3);
  off[3] = off[2] + (frame_len >> 2);

  /* Band 3 is the upper half, band 2 the next quarter, bands 1 and 0 the lowest eighths. The
   * lower bands are split in place from X[0]; band 1 and band 2 lie beyond what their split
   * reads (a quarter and a half frame). */
  HALC_ana_filt_bank_1(x, st->ana_state, &X[0], &X[off[3]], NULL, frame_len);
  HALC_ana_filt_bank_1(&X[0], st->ana_state1, &X[0], &X[off[2]], NULL, frame_len >> 1);
  HALC_ana_filt_bank_1(&X[0], st->ana_state2, &X[0], &X[off[1]], NULL, frame_len >> 2);

  /* Differentiator on the lowest band. */
  int dec_len = frame_len >> 3;
  if (dec_len > 0) {
    X[dec_len - 1] = (int16_t)(X[dec_len - 1] >> 1);
    int16_t hp_tmp = X[dec_len - 1];
    for (int i = dec_len - 1; i > 0; i--) {
      X[i - 1] = (int16_t)(X[i - 1] >> 1);
      X[i] = (int16_t)(X[i] - X[i - 1]);
    }
    X[0] = (int16_t)(X[0] - st->hp_state);
    st->hp_state = hp_tmp;
  }

  for (int b = 0; b < HALC_VAD_N_BANDS; b++) {
    int band_len = frame_len >> (HALC_VAD_N_BANDS - b < HALC_VAD_N_BANDS - 1 ? HALC_VAD_N_BANDS - b
                                                                             : HALC_VAD_N_BANDS - 1);
    int sub_len = band_len >> 2;
    int pos = 0;
    int32_t sum = 0;
    Xnrg[b] = st->xnrg_subfr[b];
    for (int s = 0; s < 4; s++) {
      sum = 0;
      for (int i = 0; i < sub_len; i++) {
        int32_t v = X[off[b] + pos + i] >> 3;
        sum = SMLABB(sum, v, v);
      }
      Xnrg[b] = ADD_POS_SAT32(Xnrg[b], s < 3 ? sum : sum >> 1);
      pos += sub_len;
    }
    st->xnrg_subfr[b] = sum;
  }

  HALC_VAD_GetNoiseLevels(Xnrg, st);

  int32_t sum_squared = 0, input_tilt = 0;
  for (int b = 0; b < HALC_VAD_N_BANDS; b++) {
    int32_t speech_nrg = Xnrg[b] - st->nl[b];
    if (speech_nrg > 0) {
      if ((Xnrg[b] & 0xFF800000) == 0) {
        ratio_Q8[b] = (Xnrg[b] << 8) / (st->nl[b] + 1);
      } else {
        ratio_Q8[b] = Xnrg[b] / ((st->nl[b] >> 8) + 1);
      }
      int32_t snr_Q7 = HALC_lin2log(ratio_Q8[b]) - 8 * 128;
      sum_squared = SMLABB(sum_squared, snr_Q7, snr_Q7);
      /* Less weight for weak bands in the tilt. */
      if (speech_nrg < (1 << 20)) snr_Q7 = SMULWB(SQRT_APPROX(speech_nrg) << 6, snr_Q7);
      input_tilt = SMLAWB(input_tilt, HALC_VAD_tilt_weights[b], snr_Q7);
    } else {
      ratio_Q8[b] = 256;
    }
  }
  sum_squared = sum_squared / HALC_VAD_N_BANDS;
  int32_t snr_frame_Q7 = sum_squared > 0 ? 3 * SQRT_APPROX(sum_squared) : 0;
  int32_t sa_Q15 = HALC_sigm_Q15(SMULWB(VAD_SNR_FACTOR_Q16, snr_frame_Q7) - VAD_NEGATIVE_OFFSET_Q5);
  *snr_dB_Q7 = snr_frame_Q7;
  *tilt_Q15 = (HALC_sigm_Q15(input_tilt) - 16384) << 1;

  /* Scale the activity down for frames of little speech energy. */
  int32_t speech_nrg = 0;
  for (int b = 0; b < HALC_VAD_N_BANDS; b++) speech_nrg += (b + 1) * ((Xnrg[b] - st->nl[b]) >> 4);
  if (speech_nrg <= 0) {
    sa_Q15 >>= 1;
  } else if (speech_nrg < 32768) {
    sa_Q15 = SMULWB(32768 + SQRT_APPROX(speech_nrg << 15), sa_Q15);
  }
  *sa_Q8 = (sa_Q15 >> 7) < 255 ? (sa_Q15 >> 7) : 255;

  int32_t smooth_coef_Q16 = SMULWB(sa_Q15, sa_Q15) >> 4;
  for (int b = 0; b < HALC_VAD_N_BANDS; b++) {
    st->nrg_ratio_smth_Q8[b] =
        SMLAWB(st->nrg_ratio_smth_Q8[b], ratio_Q8[b] - st->nrg_ratio_smth_Q8[b], smooth_coef_Q16);
    int32_t snr_Q7 = 3 * HALC_lin2log(st->nrg_ratio_smth_Q8[b]) - 5120;
    quality_Q15[b] = HALC_sigm_Q15(snr_Q7 >> 4);
  }
  return 0;
}
