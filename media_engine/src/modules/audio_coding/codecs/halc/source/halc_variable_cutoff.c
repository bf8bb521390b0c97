/* The Q7 logarithm pair, the largest magnitude of a vector, and the encoder's two input filters:
 * the variable high-pass and the bandwidth-transition low-pass. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

/* Conditions the encoder's input with two second-order filters and supplies the fixed-point
   helpers they need. The high-pass turns the last voiced frame's pitch lag into a log frequency,
   128 steps per octave, smooths it twice and converts it back to Hz to place its cutoff. The
   low-pass instead moves through a coefficient table by a frame counter. Both finish in
   HALC_biquad_alt, whose state must persist between frames. */
int32_t HALC_lin2log(int32_t x) {
  int32_t z = CLZ32(x);
  int32_t f = ROR32(x, 24 - z) & 127;
  return ((31 - z) << 7) + f + (((128 - f) * f * 179) >> 16);
}

#define HALC_LOG2LIN_MAX_Q7 3967

/* Inverse of HALC_lin2log by a power of two and a quadratic correction: 809 gives o = 64, f = 41,
   c = 31 and the result 79. Negative input returns 0, and the cap keeps the shift at 30 or below. */
int32_t HALC_log2lin(int32_t y) {
  if (y < 0) return 0;
  if (y > HALC_LOG2LIN_MAX_Q7) y = HALC_LOG2LIN_MAX_Q7;
  int32_t o = 1 << (y >> 7);
  int32_t f = y & 127;
  int32_t c = f + (((128 - f) * f * -174) >> 16);
  if (y < 2048) return o + ((o * c) >> 7);
  /* From 2048 up, o is at least 65536, so shifting first loses nothing and keeps the product
     within 32 bits. */
  return o + (o >> 7) * c;
}

/* Compares squares from the end backwards; an empty vector gives 0. */
int16_t HALC_int16_array_maxabs(const int16_t* v, int length) {
  if (length <= 0) return 0;
  int ind = length - 1;
  int32_t best = v[ind] * v[ind];
  for (int i = length - 2; i >= 0; i--) {
    int32_t sq = v[i] * v[i];
    if (sq > best) {
      best = sq;
      ind = i;
    }
  }
  /* True for magnitudes of 32767 and above, so -32768 is never negated into a value that int16_t
     cannot hold. */
  if (best > 1073676288) return 32767;
  return (int16_t)(v[ind] < 0 ? -v[ind] : v[ind]);
}

void HALC_biquad_alt(const int16_t* in, const int32_t* b_Q28, const int32_t* a_Q28, int32_t* state,
                     int16_t* out, int length) {
  /* The negated coefficients are split at 14 bits because the multiply takes a 16-bit operand:
     20000 becomes 1 * 16384 + 3616. The filter loop adds the two partial products back together. */
  int32_t a0_l = (-a_Q28[0]) & 0x3FFF, a0_u = (int16_t)((-a_Q28[0]) >> 14);
  int32_t a1_l = (-a_Q28[1]) & 0x3FFF, a1_u = (int16_t)((-a_Q28[1]) >> 14);
  for (int k = 0; k < length; k++) {
    int32_t x = in[k];
    int32_t y = SMLAWB(state[0], b_Q28[0], x) << 2;
    state[0] = state[1] + RSHIFT_ROUND(SMULWB(y, a0_l), 14) + SMULWB(y, a0_u) +
               SMULWB(b_Q28[1], x);
    state[1] = RSHIFT_ROUND(SMULWB(y, a1_l), 14) + SMULWB(y, a1_u) + SMULWB(b_Q28[2], x);
    out[k] = (int16_t)SAT16((y + 16383) >> 14);
  }
}

/* log2(80 Hz) in Q7, 0.6 in Q15, 0.4 octave in Q7, 0.1 and 0.015 in Q16 */
#define HP_LOG2_80HZ_Q7 809
#define HP_QUALITY_BIAS_Q15 19661
#define HP_MAX_DELTA_Q7 51
#define HP_SMOOTH1_Q16 6554
#define HP_SMOOTH2_Q16 983
#define HP_MIN_FREQ_HZ 80
#define HP_MAX_FREQ_HZ 150

void HALC_HP_variable_cutoff_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                                 int16_t* out, const int16_t* in) {
  HALC_HP_variable_cutoff_state* hp = &st->hp;
  /* A voiced frame always has a lag; 0 would divide by zero. */
  if (st->prev_signal_type == 0 && st->prev_lag > 0) {
    /* The quotient is the pitch in Hz times 65536, and subtracting 16 * 128 removes that scale: 16
       kHz with lag 160 is 100 Hz, giving 851. */
    int32_t p = HALC_lin2log(((st->fs_kHz * 1000) << 16) / st->prev_lag) - 2048;
    int32_t q = ctrl->band_quality_Q15[0];
    /* Pulls p towards 80 Hz by the square of the quality: q = 16384 moves it a quarter of the way,
       851 to 841. */
    p -= SMULWB(SMULWB(q << 2, q), p - HP_LOG2_80HZ_Q7);
    p += (HP_QUALITY_BIAS_Q15 - q) >> 9;
    int32_t delta = p - (hp->smoother1_Q15 >> 8);
    /* Downward moves count triple before the limit, so the cutoff follows a falling pitch faster
       than a rising one. */
    if (delta < 0) delta *= 3;
    if (delta > HP_MAX_DELTA_Q7) delta = HP_MAX_DELTA_Q7;
    if (delta < -HP_MAX_DELTA_Q7) delta = -HP_MAX_DELTA_Q7;
    hp->smoother1_Q15 += SMULWB((st->speech_activity_Q8 << 1) * delta, HP_SMOOTH1_Q16);
  }
  /* Runs on unvoiced frames too, so the cutoff keeps gliding towards the last voiced target. */
  hp->smoother2_Q15 += SMULWB(hp->smoother1_Q15 - hp->smoother2_Q15, HP_SMOOTH2_Q16);

  int32_t freq = HALC_log2lin(hp->smoother2_Q15 >> 8);
  if (freq < HP_MIN_FREQ_HZ) freq = HP_MIN_FREQ_HZ;
  if (freq > HP_MAX_FREQ_HZ) freq = HP_MAX_FREQ_HZ;
  ctrl->pitch_freq_low_Hz = freq;

  /* 1482 is 0.45 * 2 pi / 1000 in Q19, 471 is 0.92 in Q9, 2^23 is 2.0 in Q22. */
  int32_t fc_Q19 = (1482 * freq) / st->fs_kHz;
  int32_t r_Q28 = (1 << 28) - 471 * fc_Q19;
  /* The taps sum to zero, which removes any constant offset from the input. */
  int32_t b_Q28[3] = {r_Q28, -2 * r_Q28, r_Q28};
  int32_t r_Q22 = r_Q28 >> 6;
  int32_t a_Q28[2];
  a_Q28[0] = SMULWW(r_Q22, SMULWW(fc_Q19, fc_Q19) - (1 << 23));
  a_Q28[1] = SMULWW(r_Q22, r_Q22);
  HALC_biquad_alt(in, b_Q28, a_Q28, hp->biquad_state, out, st->frame_len);
}

#define LP_ROWS 5
#define LP_DOWN_FRAMES 128
#define LP_UP_FRAMES 256

/* A counter of 0 or less bypasses the filter. Direction 0 goes from row 0 to row 4 in 128 frames,
   any other back in 256; the counter then holds and filtering continues at the end row. */
void HALC_LP_variable_cutoff(HALC_LP_variable_cutoff_state* st, int16_t* out, const int16_t* in,
                             int length) {
  if (st->transition_frame_no <= 0) {
    if (out != in) memmove(out, in, sizeof(int16_t) * (size_t)length);
    return;
  }
  int32_t position_Q16;
  if (st->direction == 0) {
    if (st->transition_frame_no < LP_DOWN_FRAMES) {
      position_Q16 = st->transition_frame_no << 11;
      st->transition_frame_no++;
    } else {
      position_Q16 = (LP_ROWS - 1) << 16;
    }
  } else {
    if (st->transition_frame_no < LP_UP_FRAMES) {
      position_Q16 = (LP_UP_FRAMES - st->transition_frame_no) << 10;
      st->transition_frame_no++;
    } else {
      position_Q16 = 0;
    }
  }
  /* Direction 0 at frame 40 gives 81920: row 1 and f = 16384, a quarter of the way to row 2. */
  int row = position_Q16 >> 16;
  int32_t f = position_Q16 & 0xFFFF;
  int32_t b_Q28[3], a_Q28[2];
  const int32_t* b0 = HALC_Transition_LP_B_Q28[row];
  const int32_t* a0 = HALC_Transition_LP_A_Q28[row];
  if (f == 0 || row >= LP_ROWS - 1) {
    memcpy(b_Q28, b0, sizeof(b_Q28));
    memcpy(a_Q28, a0, sizeof(a_Q28));
  } else {
    const int32_t* b1 = HALC_Transition_LP_B_Q28[row + 1];
    const int32_t* a1 = HALC_Transition_LP_A_Q28[row + 1];
    for (int i = 0; i < 3; i++) {
      /* The multiply reads its second operand as signed 16 bits, so the upper half interpolates
         back from the next row, and exactly one half, which does not fit, is averaged. */
      if (f < 32768) b_Q28[i] = b0[i] + SMULWB(b1[i] - b0[i], f);
      else if (f == 32768) b_Q28[i] = (b0[i] + b1[i]) >> 1;
      else b_Q28[i] = b1[i] + SMULWB(b0[i] - b1[i], 65536 - f);
    }
    for (int i = 0; i < 2; i++) {
      if (f < 32768) a_Q28[i] = a0[i] + SMULWB(a1[i] - a0[i], f);
      else if (f == 32768) a_Q28[i] = (a0[i] + a1[i]) >> 1;
      else a_Q28[i] = a1[i] + SMULWB(a0[i] - a1[i], 65536 - f);
    }
  }
  HALC_biquad_alt(in, b_Q28, a_Q28, st->biquad_state, out, length);
}
