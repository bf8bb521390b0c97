/* Pitch analysis of the HALC core encoder: whitening, then a three-stage search (normalised
 * correlation at 4 kHz, contour refinement at 8 kHz, final search at the internal rate).
 *
 * The base lag stays within 2 .. 18 ms at the internal rate (2 x fs .. 18 x fs); a contour moves
 * the subframe lags around it by at most 2 (8 kHz) or 9 samples. Above 8 kHz a contour that takes
 * the first subframe past 18 ms is not taken; later subframes may pass it. The quantisers and the
 * LTP analysis keep a whole frame of history before the first subframe (N - order - 2 samples of
 * it before the LTP filter's taps), and each later subframe one subframe more: room for the
 * longest lag, 146 at 8 kHz and 18 x fs + 9 above. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_resampler.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

/* Finds the pitch lags of a frame and decides whether it counts as voiced.
   HALC_find_pitch_lags_FIX whitens the input with a short-term predictor and passes the residual
   to HALC_pitch_analysis_core, which narrows a list of lags from stage to stage and leaves early
   through unvoiced() when the evidence is too weak. The last stage gets its correlations and
   energies from two tables filled beforehand with the same indexing. The correlation from the
   previous frame is an input as well as an output: it weights the pull towards the previous lag
   and is then overwritten. */
#define PE_MAX_FS_KHZ 24
#define PE_FRAME_MS 40
#define PE_MAX_FRAME_LENGTH (PE_FRAME_MS * PE_MAX_FS_KHZ)
#define PE_NB_SUBFR 4
#define PE_SUBFR_8KHZ 40
#define PE_FRAME_8KHZ 320
#define PE_FRAME_4KHZ 160
#define PE_MIN_LAG_4KHZ 8
#define PE_MAX_LAG_4KHZ 72
#define PE_MIN_LAG_8KHZ 16
#define PE_MAX_LAG_8KHZ 144
#define PE_CORR_TABLE 221 /* lags of the 8 kHz table, with contour offsets */
#define PE_NB_CBKS_STAGE2 3
#define PE_NB_CBKS_STAGE2_EXT 11
#define PE_NB_CBKS_STAGE3_MAX 34
#define PE_MAX_CANDIDATES 8 /* 4 + 2 x complexity 2 */
#define PE_SHORTLAG_BIAS_Q15_X4 26216 /* 4 x 0.2 */
#define PE_PREVLAG_BIAS_Q15_X4 26216
#define PE_FLATCONTOUR_BIAS_Q20 52429
#define FIND_PITCH_WHITE_NOISE_FRACTION_Q16 66
#define FIND_PITCH_BANDWIDTH_EXPANSION_Q16 64881
#define PE_MAX_WIN_LENGTH (24 * PE_MAX_FS_KHZ)

/* Counts leading zeros within 16 bits; 80 gives 9. */
static inline int clz16(int32_t v) { return CLZ32(v & 0xFFFF) - 16; }

/* Estimates the bits of a sum of sum_sqr_len squares and returns the right shift the caller
   applies to the samples so that the sums fit in 32 bits. A peak of 10000 has a 27-bit square, a
   length of 80 adds 8, and 35 bits give a shift of 5. Up to 30 bits the result is 0. */
int HALC_P_Ana_find_scaling(const int16_t* signal, int signal_length, int sum_sqr_len) {
  int32_t x_max = HALC_int16_array_maxabs(signal, signal_length);
  int nbits = x_max < 32767 ? 32 - CLZ32(x_max * x_max) : 30;
  nbits += 17 - clz16(sum_sqr_len);
  return nbits < 31 ? 0 : nbits - 30;
}

/* Entry [k][i][m] is the correlation of subframe k at start_lag plus the offset of contour i plus
   m. Contours share many lags, so each lag of the subframe's range is computed once in scratch and
   then copied. The target starts four subframes into the signal, which leaves the first half as
   history for the lags. */
void HALC_P_Ana_calc_corr_st3(int32_t table[HALC_NB_SUBFR][34][5], const int16_t* signal,
                              int start_lag, int sf_length, int complexity) {
  int32_t scratch[22]; /* widest lag range: -9..12 */
  const int16_t* target = &signal[sf_length << 2];
  int offset = HALC_cbk_offsets_stage3[complexity], size = HALC_cbk_sizes_stage3[complexity];
  for (int k = 0; k < PE_NB_SUBFR; k++) {
    int lo = HALC_Lag_range_stage3[complexity][k][0], hi = HALC_Lag_range_stage3[complexity][k][1];
    int n = 0;
    for (int j = lo; j <= hi; j++) {
      scratch[n++] = HALC_inner_prod_aligned(target, target - (start_lag + j), sf_length);
    }
    for (int i = offset; i < offset + size; i++) {
      /* Position of this contour's offset in scratch; the range has to reach four lags past it for
         the copy below. */
      int idx = HALC_CB_lags_stage3[k][i] - lo;
      for (int m = 0; m < 5; m++) table[k][i][m] = scratch[idx + m];
    }
    target += sf_length;
  }
}

/* Fills the energies of the lagged blocks with the same indexing as the correlation table, so the
   search can pair entries directly. */
void HALC_P_Ana_calc_energy_st3(int32_t table[HALC_NB_SUBFR][34][5], const int16_t* signal,
                                int start_lag, int sf_length, int complexity) {
  int32_t scratch[22];
  const int16_t* target = &signal[sf_length << 2];
  int offset = HALC_cbk_offsets_stage3[complexity], size = HALC_cbk_sizes_stage3[complexity];
  for (int k = 0; k < PE_NB_SUBFR; k++) {
    int lo = HALC_Lag_range_stage3[complexity][k][0], hi = HALC_Lag_range_stage3[complexity][k][1];
    const int16_t* basis = target - (start_lag + lo);
    int32_t energy = HALC_inner_prod_aligned(basis, basis, sf_length);
    scratch[0] = energy;
    for (int i = 1; i <= hi - lo; i++) {
      /* One more lag moves the block back one sample: the last sample leaves and the one before
         the block enters. This replaces a full sum per lag and must go through the lags in order. */
      energy -= SMULBB(basis[sf_length - i], basis[sf_length - i]);
      energy = ADD_SAT32(energy, SMULBB(basis[-i], basis[-i]));
      scratch[i] = energy;
    }
    for (int i = offset; i < offset + size; i++) {
      int idx = HALC_CB_lags_stage3[k][i] - lo;
      for (int m = 0; m < 5; m++) table[k][i][m] = scratch[idx + m];
    }
    target += sf_length;
  }
}

/* Common exit for frames without usable pitch. The 1 it returns becomes the signal type, against 0
   when lags are found. Clearing the correlation also removes the pull towards the previous lag in
   the next search. */
static int unvoiced(int* pitch_out, int* lag_index, int* contour_index, int32_t* ltp_corr_Q15) {
  memset(pitch_out, 0, PE_NB_SUBFR * sizeof(int));
  *ltp_corr_Q15 = 0;
  *lag_index = 0;
  *contour_index = 0;
  return 1;
}

/* Expects 40 ms of signal at fs_kHz and prev_lag at that same rate, with 0 meaning no previous
   lag. On return pitch_out holds one lag per subframe, while lag_index counts from the shortest
   lag and contour_index selects the offsets. */
int HALC_pitch_analysis_core(const int16_t* signal, int* pitch_out, int* lag_index,
                             int* contour_index, int32_t* ltp_corr_Q15, int prev_lag,
                             int32_t search_thres1_Q16, int32_t search_thres2_Q15, int fs_kHz,
                             int complexity) {
  int16_t signal_8kHz[PE_FRAME_8KHZ];
  int16_t signal_4kHz[PE_FRAME_4KHZ];
  int16_t scratch_mem[PE_MAX_FRAME_LENGTH];
  int16_t C[PE_NB_SUBFR][PE_CORR_TABLE];
  int32_t filt_state[8];
  int d_srch[PE_CORR_TABLE];
  int16_t d_comp[PE_MAX_LAG_8KHZ + 5];

  if (complexity < 0) complexity = 0;
  if (complexity > 2) complexity = 2;
  const int frame_length = PE_FRAME_MS * fs_kHz;
  const int min_lag = 2 * fs_kHz, max_lag = 18 * fs_kHz;

  /* Decimate to 8 kHz, then to 4 kHz, from zeroed filter states. */
  memset(filt_state, 0, sizeof(filt_state));
  if (fs_kHz == 16) {
    HALC_resampler_down2(filt_state, signal_8kHz, signal, frame_length);
  } else if (fs_kHz == 12) {
    HALC_resampler_down2_3(filt_state, signal_8kHz, signal, frame_length);
  } else if (fs_kHz == 24) {
    HALC_resampler_down3(filt_state, signal_8kHz, signal, frame_length);
  } else {
    memcpy(signal_8kHz, signal, PE_FRAME_8KHZ * sizeof(int16_t));
  }
  memset(filt_state, 0, sizeof(filt_state));
  HALC_resampler_down2(filt_state, signal_4kHz, signal_8kHz, PE_FRAME_8KHZ);
  /* Adds to each sample its predecessor, in place. Running from the end keeps the predecessor
     unmodified; running forwards would accumulate the whole signal. */
  for (int i = PE_FRAME_4KHZ - 1; i > 0; i--) signal_4kHz[i] = (int16_t)SAT16(signal_4kHz[i] + signal_4kHz[i - 1]);

  int shift = HALC_P_Ana_find_scaling(signal_4kHz, PE_FRAME_4KHZ, PE_FRAME_4KHZ / 2);
  if (shift > 0) {
    for (int i = 0; i < PE_FRAME_4KHZ; i++) signal_4kHz[i] = (int16_t)(signal_4kHz[i] >> shift);
  }

  /* Stage one: normalised correlation of two 10 ms blocks at 4 kHz. */
  memset(C, 0, sizeof(C));
  const int16_t* target = &signal_4kHz[PE_FRAME_4KHZ >> 1];
  for (int k = 0; k < 2; k++) {
    const int16_t* basis = target - PE_MIN_LAG_4KHZ;
    int32_t cross = HALC_inner_prod_aligned(target, basis, PE_SUBFR_8KHZ);
    int32_t norm = HALC_inner_prod_aligned(basis, basis, PE_SUBFR_8KHZ);
    /* A floor of 160000 stops a nearly silent lagged block from producing a large normalised
       value. */
    norm = ADD_SAT32(norm, SMULBB(PE_SUBFR_8KHZ, 4000));
    C[k][PE_MIN_LAG_4KHZ] = (int16_t)SAT16(cross / (SQRT_APPROX(norm) + 1));
    for (int d = PE_MIN_LAG_4KHZ + 1; d <= PE_MAX_LAG_4KHZ; d++) {
      basis--;
      cross = HALC_inner_prod_aligned(target, basis, PE_SUBFR_8KHZ);
      /* The block moves back one sample, so its new first sample is added and the one that dropped
         off the end is removed. The floor stays in the sum. */
      norm += SMULBB(basis[0], basis[0]) - SMULBB(basis[PE_SUBFR_8KHZ], basis[PE_SUBFR_8KHZ]);
      C[k][d] = (int16_t)SAT16(cross / (SQRT_APPROX(norm) + 1));
    }
    target += PE_SUBFR_8KHZ;
  }
  /* Combine the two blocks and favour short lags. */
  for (int i = PE_MAX_LAG_4KHZ; i >= PE_MIN_LAG_4KHZ; i--) {
    int32_t sum = ((int32_t)C[0][i] + C[1][i]) >> 1;
    /* Scales by 1 - i/4096, so among equal peaks the shorter lag wins: 10000 at lag 64 becomes
       9843. */
    sum = SMLAWB(sum, sum, -(i << 4));
    C[0][i] = (int16_t)sum;
  }

  /* Gives 4, 6 or 8 candidates. The sort works on C itself, so afterwards the best value is at the
     first lag's position and d_srch holds the places the values came from. */
  int length_d_srch = 4 + 2 * complexity;
  HALC_insertion_sort_decreasing_int16(&C[0][PE_MIN_LAG_4KHZ], d_srch,
                                       PE_MAX_LAG_4KHZ - PE_MIN_LAG_4KHZ + 1, length_d_srch);

  /* Early exit for frames whose best correlation is weak against their energy. */
  target = &signal_4kHz[PE_FRAME_4KHZ >> 1];
  int32_t energy = HALC_inner_prod_aligned(target, target, PE_FRAME_4KHZ >> 1);
  energy = ADD_SAT32(energy, 1000);
  int32_t Cmax = C[0][PE_MIN_LAG_4KHZ];
  /* Leaves when the squared peak is below 1/64 of the energy. For an energy of 640000 a peak of
     100 just passes and 99 does not. */
  if ((energy >> 6) > SMULBB(Cmax, Cmax)) {
    return unvoiced(pitch_out, lag_index, contour_index, ltp_corr_Q15);
  }

  /* Candidates must exceed a fixed share of the best value. As the values are sorted, the list can
     end at the first failure. */
  int32_t threshold = SMULWB(search_thres1_Q16, Cmax);
  for (int i = 0; i < length_d_srch; i++) {
    if (C[0][PE_MIN_LAG_4KHZ + i] > threshold) {
      /* From table position to 8 kHz lag: position 10 is lag 18 at 4 kHz and 36 here. */
      d_srch[i] = (d_srch[i] + PE_MIN_LAG_4KHZ) << 1;
    } else {
      length_d_srch = i;
      break;
    }
  }
  if (length_d_srch == 0) return unvoiced(pitch_out, lag_index, contour_index, ltp_corr_Q15);

  /* Neighbourhoods of the candidates at 8 kHz. */
  for (int i = PE_MIN_LAG_8KHZ - 5; i < PE_MAX_LAG_8KHZ + 5; i++) d_comp[i] = 0;
  for (int i = 0; i < length_d_srch; i++) d_comp[d_srch[i]] = 1;
  /* Spreads a mark upwards by two, from the top down so that the original marks are read. A mark
     at 36 covers 36 to 38, and the test on i + 1 then yields the candidates 35, 36 and 37. */
  for (int i = PE_MAX_LAG_8KHZ + 3; i >= PE_MIN_LAG_8KHZ; i--) d_comp[i] += d_comp[i - 1] + d_comp[i - 2];
  length_d_srch = 0;
  for (int i = PE_MIN_LAG_8KHZ; i < PE_MAX_LAG_8KHZ + 1; i++) {
    if (d_comp[i + 1] > 0) d_srch[length_d_srch++] = i;
  }
  /* Spreads the same marks by three more, to 41 in the example. Less 2, the correlated lags are 34
     to 39: the candidates with one lag of room below and two above for contour offsets. */
  for (int i = PE_MAX_LAG_8KHZ + 3; i >= PE_MIN_LAG_8KHZ; i--) {
    d_comp[i] += d_comp[i - 1] + d_comp[i - 2] + d_comp[i - 3];
  }
  int length_d_comp = 0;
  for (int i = PE_MIN_LAG_8KHZ; i < PE_MAX_LAG_8KHZ + 4; i++) {
    /* Compacts the list in place; the write position stays well below i, so no mark is lost before
       it is read. */
    if (d_comp[i] > 0) d_comp[length_d_comp++] = (int16_t)(i - 2);
  }

  /* Stage two: normalised correlations per subframe at 8 kHz. */
  shift = HALC_P_Ana_find_scaling(signal_8kHz, PE_FRAME_8KHZ, PE_SUBFR_8KHZ);
  if (shift > 0) {
    for (int i = 0; i < PE_FRAME_8KHZ; i++) signal_8kHz[i] = (int16_t)(signal_8kHz[i] >> shift);
  }
  /* Stage one left its values in this table, and lags that are not correlated below have to read
     as zero. */
  memset(C, 0, sizeof(C));
  target = &signal_8kHz[PE_FRAME_4KHZ];
  for (int k = 0; k < PE_NB_SUBFR; k++) {
    int32_t energy_target = HALC_inner_prod_aligned(target, target, PE_SUBFR_8KHZ);
    for (int j = 0; j < length_d_comp; j++) {
      int d = d_comp[j];
      const int16_t* basis = target - d;
      int32_t cross = HALC_inner_prod_aligned(target, basis, PE_SUBFR_8KHZ);
      int32_t energy_basis = HALC_inner_prod_aligned(basis, basis, PE_SUBFR_8KHZ);
      if (cross > 0) {
        /* Computes the squared correlation over both energies in Q15, as two divisions with
           normalising shifts. The larger energy comes first, because cross cannot exceed it and
           the quotient then fits the 16-bit operand of SMULWB. A cross of 8000 with both energies
           at 16000 ends near 8192, which is 0.25. */
        int32_t e = energy_target > energy_basis ? energy_target : energy_basis;
        int q = CLZ32(cross) - 1;
        q = q < 0 ? 0 : (q > 15 ? 15 : q);
        int32_t t = (cross << q) / ((e >> (15 - q)) + 1);
        cross = SMULWB(cross, t);
        cross = ADD_SAT32(cross, cross);
        q = CLZ32(cross) - 1;
        q = q < 0 ? 0 : (q > 15 ? 15 : q);
        e = energy_target < energy_basis ? energy_target : energy_basis;
        C[k][d] = (int16_t)((cross << q) / ((e >> (15 - q)) + 1));
      } else {
        /* A negative correlation would look strong once squared, so it counts as zero. */
        C[k][d] = 0;
      }
    }
    target += PE_SUBFR_8KHZ;
  }

  /* Contour search at 8 kHz. */
  int32_t CCmax = INT32_MIN, CCmax_b = INT32_MIN;
  int CBimax = 0, lag = -1;
  int32_t prev_lag_log2_Q7 = 0;
  /* Brings the previous lag to 8 kHz, where the candidates are; 180 at 24 kHz becomes 60. */
  if (prev_lag > 0) {
    if (fs_kHz == 12) {
      prev_lag = (prev_lag << 1) / 3;
    } else if (fs_kHz == 16) {
      prev_lag >>= 1;
    } else if (fs_kHz == 24) {
      prev_lag /= 3;
    }
    prev_lag_log2_Q7 = HALC_lin2log(prev_lag);
  }
  /* Squares the threshold and scales it for a sum over four subframes: 16384 (0.5) gives 32768,
     four times 0.25 in Q15. */
  int32_t corr_thres_Q15 = SMULBB(search_thres2_Q15, search_thres2_Q15) >> 13;
  /* At 8 kHz this stage is the last, so higher complexities try more contours here; at other rates
     stage three refines the contour. */
  int nb_cbks = (fs_kHz == 8 && complexity > 0) ? PE_NB_CBKS_STAGE2_EXT : PE_NB_CBKS_STAGE2;
  for (int k = 0; k < length_d_srch; k++) {
    int d = d_srch[k];
    int32_t CCmax_new = INT32_MIN;
    int CBimax_new = 0;
    for (int j = 0; j < nb_cbks; j++) {
      int32_t cc = 0;
      for (int i = 0; i < PE_NB_SUBFR; i++) cc += C[i][d + HALC_CB_lags_stage2[i][j]];
      if (cc > CCmax_new) {
        CCmax_new = cc;
        CBimax_new = j;
      }
    }
    int32_t lag_log2_Q7 = (int16_t)HALC_lin2log(d);
    /* Doubling the lag costs 26216, or 0.2 per subframe, which works against picking a multiple of
       the true period. */
    int32_t CCmax_new_b = CCmax_new - (SMULBB(PE_SHORTLAG_BIAS_Q15_X4, lag_log2_Q7) >> 7);
    if (prev_lag > 0) {
      int32_t delta = (int16_t)(lag_log2_Q7 - prev_lag_log2_Q7);
      /* The penalty grows with the squared distance in octaves but levels off: one octave gives a
         delta of 128 and 128/192, two thirds, of the full bias. The bias itself follows the
         previous frame's correlation. */
      delta = SMULBB(delta, delta) >> 7;
      int32_t bias = SMULBB(PE_PREVLAG_BIAS_Q15_X4, *ltp_corr_Q15) >> 15;
      bias = (bias * delta) / (delta + 64);
      CCmax_new_b -= bias;
    }
    /* Candidates compete on the biased score, but the voicing threshold is checked on the unbiased
       one, so the biases cannot by themselves make a frame unvoiced. */
    if (CCmax_new_b > CCmax_b && CCmax_new > corr_thres_Q15) {
      CCmax_b = CCmax_new_b;
      CCmax = CCmax_new;
      lag = d;
      CBimax = CBimax_new;
    }
  }
  if (lag == -1) return unvoiced(pitch_out, lag_index, contour_index, ltp_corr_Q15);

  /* No finer stage is needed at this rate. The reported correlation is the root of the mean over
     the subframes: a sum of 32768 gives 16384, or 0.5 in Q15. */
  if (fs_kHz == 8) {
    *ltp_corr_Q15 = SQRT_APPROX((CCmax > 0 ? CCmax : 0) << 13);
    for (int k = 0; k < PE_NB_SUBFR; k++) pitch_out[k] = lag + HALC_CB_lags_stage2[k][CBimax];
    *lag_index = lag - PE_MIN_LAG_8KHZ;
    *contour_index = CBimax;
    return 0;
  }

  /* Stage three at the internal rate. */
  const int16_t* input = signal;
  /* Scaling goes into a copy, so the caller's residual keeps its level. */
  shift = HALC_P_Ana_find_scaling(signal, frame_length, frame_length >> 3);
  if (shift > 0) {
    for (int i = 0; i < frame_length; i++) scratch_mem[i] = (int16_t)(signal[i] >> shift);
    input = scratch_mem;
  }
  if (fs_kHz == 12) {
    lag = SMULBB(lag, 3) >> 1;
  } else if (fs_kHz == 16) {
    lag <<= 1;
  } else {
    lag = SMULBB(lag, 3);
  }
  lag = lag < min_lag ? min_lag : (lag > max_lag ? max_lag : lag);
  /* At most five lags around the converted one, matching the five entries per contour in the
     tables. */
  int start_lag = lag - 2 > min_lag ? lag - 2 : min_lag;
  int end_lag = lag + 2 < max_lag ? lag + 2 : max_lag;
  int lag_new = lag;
  CBimax = 0; /* with the clamped lag if no pair is taken (the flat contour always qualifies) */
  *ltp_corr_Q15 = SQRT_APPROX(CCmax << 13);

  int32_t corr_st3[PE_NB_SUBFR][34][5];
  int32_t energies_st3[PE_NB_SUBFR][34][5];
  const int sf_length = frame_length >> 3;
  /* Both tables must be filled from the same input, start_lag and complexity, as the search below
     reads them in pairs. */
  HALC_P_Ana_calc_corr_st3(corr_st3, input, start_lag, sf_length, complexity);
  HALC_P_Ana_calc_energy_st3(energies_st3, input, start_lag, sf_length, complexity);

  /* Dividing by the lag makes the contour penalty weaker for long lags. */
  int32_t contour_bias = PE_FLATCONTOUR_BIAS_Q20 / lag;
  int cbk_offset = HALC_cbk_offsets_stage3[complexity], cbk_size = HALC_cbk_sizes_stage3[complexity];
  CCmax = INT32_MIN;
  for (int d = start_lag, p = 0; d <= end_lag; d++, p++) {
    for (int j = cbk_offset; j < cbk_offset + cbk_size; j++) {
      int32_t cross = 0, e = 0;
      for (int k = 0; k < PE_NB_SUBFR; k++) {
        /* Taking a quarter of each term first keeps the sum of four within 32 bits. */
        e += energies_st3[k][j][p] >> 2;
        cross += corr_st3[k][j][p] >> 2;
      }
      int32_t CC;
      if (cross > 0) {
        int q = CLZ32(cross) - 1;
        q = q < 0 ? 0 : (q > 13 ? 13 : q);
        /* Normalises by the lagged energy alone. The target's energy is the same for all pairs and
           would not change their ranking. */
        int32_t den = (e >> (13 - q)) + 1;
        if (den < 1) den = 1;
        CC = SAT16((cross << q) / den);
        CC = SMULWB(cross, CC);
        /* Saturates where the shift back from Q13 would overflow. */
        CC = CC > (INT32_MAX >> 3) ? INT32_MAX : CC << 3;
        int32_t diff = j - (PE_NB_CBKS_STAGE3_MAX >> 1);
        /* Contour number 17 goes unpenalised. At lag 100 the bias is 524, so a contour ten places
           away loses 1637 and keeps about 95% of its score. */
        diff = 32767 - (SMULBB(contour_bias, diff * diff) >> 5);
        CC = SMULWB(CC, diff) << 1;
      } else {
        CC = 0;
      }
      /* The strict comparison keeps the earlier pair on ties. As the start value is INT32_MIN,
         even a score of 0 is taken if the first subframe's lag fits. */
      if (CC > CCmax && d + HALC_CB_lags_stage3[0][j] <= max_lag) {
        CCmax = CC;
        lag_new = d;
        CBimax = j;
      }
    }
  }
  for (int k = 0; k < PE_NB_SUBFR; k++) pitch_out[k] = lag_new + HALC_CB_lags_stage3[k][CBimax];
  *lag_index = lag_new - min_lag;
  *contour_index = CBimax;
  return 0;
}

/* Needs one frame of samples before x, and a frame plus the look-ahead from x on. residual
   receives that whole span, while the predictor is derived from the windowed end of it. */
void HALC_find_pitch_lags_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl,
                              int16_t* residual, const int16_t* x) {
  int16_t Wsig[PE_MAX_WIN_LENGTH];
  int32_t auto_corr[HALC_MAX_LPC_ORDER + 1];
  int16_t rc_Q15[HALC_MAX_LPC_ORDER];
  int32_t A_Q24[HALC_MAX_LPC_ORDER];
  int16_t A_Q12[HALC_MAX_LPC_ORDER];
  int32_t filt_state[HALC_MAX_LPC_ORDER];
  int scale;

  const int order = st->pitch_estimation_lpc_order;
  const int la = st->la_pitch;
  const int win = st->pitch_lpc_win_length;
  const int buf_len = la + 2 * st->frame_len;
  const int16_t* x_buf = x - st->frame_len;

  /* Window the last win samples of the buffer: sine slopes of la samples at both ends. */
  const int16_t* x_ptr = x_buf + buf_len - win;
  HALC_apply_sine_window_new(Wsig, x_ptr, 1, la);
  /* The middle is copied unchanged, which requires the window to be at least twice as long as the
     look-ahead. */
  memcpy(Wsig + la, x_ptr + la, (size_t)(win - 2 * la) * sizeof(int16_t));
  HALC_apply_sine_window_new(Wsig + win - la, x_ptr + win - la, 2, la);

  HALC_autocorr(auto_corr, &scale, Wsig, win, order + 1);
  /* Adds about 0.1% to the zero-lag term, like a faint white noise, to keep the recursion well
     conditioned for strongly tonal input. */
  auto_corr[0] = SMLAWB(auto_corr[0], auto_corr[0], FIND_PITCH_WHITE_NOISE_FRACTION_Q16);

  int32_t res_nrg = HALC_schur(rc_Q15, auto_corr, order);
  /* The floor of 1 avoids a division by zero when no residual energy is left. */
  ctrl->pred_gain_Q16 = divide_q(auto_corr[0], res_nrg > 1 ? res_nrg : 1, 16);

  HALC_k2a(A_Q24, rc_Q15, order);
  /* Q24 to Q12, saturated because a coefficient may exceed 16 bits. */
  for (int i = 0; i < order; i++) A_Q12[i] = (int16_t)SAT16(A_Q24[i] >> 12);
  HALC_bwexpander(A_Q12, order, FIND_PITCH_BANDWIDTH_EXPANSION_Q16);

  memset(filt_state, 0, sizeof(filt_state));
  HALC_MA_Prediction(x_buf, A_Q12, filt_state, residual, buf_len, order);
  /* The filter started from a zero state, so its first outputs are not a true residual and could
     pass for a strong onset. */
  memset(residual, 0, (size_t)order * sizeof(int16_t));

  /* Starts at 0.45 in Q15 and falls with filter order, speech activity and positive tilt. With
     order 16, activity 200 and no tilt it is 10266 after type 0 and 15181 after type 1, so a frame
     following an unvoiced one needs stronger correlation. */
  int32_t thrhld_Q15 = 14746;
  thrhld_Q15 = SMLABB(thrhld_Q15, -130, order);
  thrhld_Q15 = SMLABB(thrhld_Q15, -12, st->speech_activity_Q8);
  thrhld_Q15 = SMLABB(thrhld_Q15, 4915, st->prev_signal_type);
  thrhld_Q15 = SMLAWB(thrhld_Q15, -6553, ctrl->input_tilt_Q15);
  /* The core squares this value with a 16-bit multiplication, so it has to fit in 16 bits. */
  thrhld_Q15 = SAT16(thrhld_Q15);

  /* The return value is stored directly as the signal type, and the correlation in st is updated
     for the next frame's search. */
  ctrl->signal_type = HALC_pitch_analysis_core(
      residual, ctrl->pitch_lags, &ctrl->lag_index, &ctrl->contour_index, &st->ltp_corr_Q15,
      st->prev_lag, st->pitch_estimation_threshold_Q16, thrhld_Q15, st->fs_kHz,
      st->pitch_estimation_complexity);
}
