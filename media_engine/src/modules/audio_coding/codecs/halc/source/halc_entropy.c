/* Parameter and excitation entropy coding: one core frame to range-coder symbols and back. */
#include <stdlib.h>
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

/* Maps one frame to range-coder symbols, and the excitation and gains back again.
   HALC_encode_parameters writes a frame's symbols in the order that HALC_decode_parameters reads
   them, and any change of order or table must be made on both sides. Excitation goes out in passes
   over 16-sample blocks: pulse sums, positions by repeated halving, low bits of large blocks, then
   signs. The gain functions share one index-to-gain mapping, so encoder and decoder track
   identical values through the running index. */
#define SHELL_CODEC_FRAME_LENGTH 16
/* Frame lengths of 160, 240, 320 and 480 samples divide evenly into 10, 15, 20 and 30 blocks. */
#define MAX_BLOCKS (HALC_MAX_FRAME_LENGTH / SHELL_CODEC_FRAME_LENGTH)
#define N_RATE_LEVELS 10
#define MAX_PULSES 18
#define ESCAPE_SYMBOL 19
/* The last row of the pulse-sum tables is kept for what follows an escape, so only levels 0 to 8
   can be chosen for a frame. */
#define ESCAPE_ROW (N_RATE_LEVELS - 1)

/* ---- Gains ---- */

#define GAIN_OFFSET_Q7 2176
/* The two scales are inverses: one index step is 27 + 5201 / 65536, about 27.08 in the Q7 log
   domain, and 2420 / 65536 is about 1 / 27.08. */
#define GAIN_SCALE_Q16 2420
#define GAIN_INV_SCALE_Q16 5201
#define GAIN_MIN_DELTA (-4)
#define GAIN_MAX_DELTA 40
#define GAIN_LEVELS 64
/* The largest Q7 value below 31, which keeps the linear gain under 2^31. */
#define GAIN_MAX_LOG_Q7 3967

static int32_t gain_from_index(int prev) {
  int32_t p = (int16_t)prev;
  /* The split product avoids a wider constant. Index 20 gives 540 + 1 + 2176 = 2717, a log2 of
     about 21.2. */
  int32_t log_Q7 = 27 * p + ((GAIN_INV_SCALE_Q16 * p) >> 16) + GAIN_OFFSET_Q7;
  if (log_Q7 > GAIN_MAX_LOG_Q7) log_Q7 = GAIN_MAX_LOG_Q7;
  return HALC_log2lin(log_Q7);
}

/* Overwrites the gains with their quantised values, so the encoder goes on with exactly what the
   decoder will rebuild. prev_index carries over between subframes and frames. */
void HALC_gains_quant(int* indices, int32_t* gains_Q16, int* prev_index, int conditional) {
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    int idx = (GAIN_SCALE_Q16 * (int32_t)(int16_t)(HALC_lin2log(gains_Q16[k]) - GAIN_OFFSET_Q7)) >> 16;
    /* The shift rounds down, so a falling gain is moved up one step towards the previous index,
       which damps small downward flutter. */
    if (idx < *prev_index) idx++;
    if (k == 0 && conditional == 0) {
      idx = idx < 0 ? 0 : (idx > GAIN_LEVELS - 1 ? GAIN_LEVELS - 1 : idx);
      /* Even an absolute index may fall by at most 4, so after 30 the lowest is 26. */
      if (idx < *prev_index + GAIN_MIN_DELTA) idx = *prev_index + GAIN_MIN_DELTA;
      *prev_index = idx;
      indices[k] = idx;
    } else {
      int delta = idx - *prev_index;
      /* Deltas from -4 to 40 are sent as 0 to 44. With a previous index of 20 and a target of 11,
         the delta -9 becomes -4, the index sent is 0 and the running index is 16; the next
         subframe continues from there. */
      delta = delta < GAIN_MIN_DELTA ? GAIN_MIN_DELTA : (delta > GAIN_MAX_DELTA ? GAIN_MAX_DELTA : delta);
      *prev_index += delta;
      indices[k] = delta - GAIN_MIN_DELTA;
    }
    gains_Q16[k] = gain_from_index(*prev_index);
  }
}

/* Follows the same running index as HALC_gains_quant; conditional must have the value used there,
   or an absolute index would be taken for a delta. */
void HALC_gains_dequant(int32_t* gains_Q16, const int* indices, int* prev_index, int conditional) {
  for (int k = 0; k < HALC_NB_SUBFR; k++) {
    if (k == 0 && conditional == 0) {
      *prev_index = indices[k];
    } else {
      *prev_index += indices[k] + GAIN_MIN_DELTA;
    }
    gains_Q16[k] = gain_from_index(*prev_index);
  }
}

/* ---- Shell coding of one 16-sample block ---- */

static void encode_split(HALC_range_coder_state* rc, int left, int parent, const uint16_t* table) {
  /* Only the left half is sent, since the right is the parent minus it. A parent of 0 settles both
     halves and costs no symbol. */
  if (parent > 0) HALC_range_encoder(rc, left, &table[HALC_shell_code_table_offsets[parent]]);
}

static void decode_split(int* left, int* right, HALC_range_coder_state* rc, int parent,
                         const uint16_t* table) {
  if (parent > 0) {
    /* The parent picks the CDF, and the search starts in its middle, at the even split. */
    HALC_range_decoder(left, rc, &table[HALC_shell_code_table_offsets[parent]], parent >> 1);
    /* An error writes 0; a valid table never gives more than the parent. */
    if (*left > parent) *left = parent;
    *right = parent - *left;
  } else {
    *left = 0;
    *right = 0;
  }
}

/* Builds a tree of sums over 2, 4, 8 and 16 magnitudes, then sends it from the top, finishing the
   left half before the right. The total itself is not sent here; HALC_encode_pulses has already
   done that. Magnitudes of 3 and 1 in one pair give a parent of 4 and the symbol 3. */
void HALC_shell_encoder(HALC_range_coder_state* rc, const int* m) {
  int p1[8], p2[4], p3[2], p4;
  for (int i = 0; i < 8; i++) p1[i] = m[2 * i] + m[2 * i + 1];
  for (int i = 0; i < 4; i++) p2[i] = p1[2 * i] + p1[2 * i + 1];
  for (int i = 0; i < 2; i++) p3[i] = p2[2 * i] + p2[2 * i + 1];
  p4 = p3[0] + p3[1];

  encode_split(rc, p3[0], p4, HALC_shell_code_table3);
  for (int h = 0; h < 2; h++) {
    encode_split(rc, p2[2 * h], p3[h], HALC_shell_code_table2);
    for (int q = 2 * h; q < 2 * h + 2; q++) {
      encode_split(rc, p1[2 * q], p2[q], HALC_shell_code_table1);
      for (int p = 2 * q; p < 2 * q + 2; p++) encode_split(rc, m[2 * p], p1[p], HALC_shell_code_table0);
    }
  }
}

/* Walks the tree in the encoder's order, as each split needs its parent's value. pulse_sum is the
   total decoded earlier. */
void HALC_shell_decoder(int* m, HALC_range_coder_state* rc, int pulse_sum) {
  int p1[8], p2[4], p3[2];
  decode_split(&p3[0], &p3[1], rc, pulse_sum, HALC_shell_code_table3);
  for (int h = 0; h < 2; h++) {
    decode_split(&p2[2 * h], &p2[2 * h + 1], rc, p3[h], HALC_shell_code_table2);
    for (int q = 2 * h; q < 2 * h + 2; q++) {
      decode_split(&p1[2 * q], &p1[2 * q + 1], rc, p2[q], HALC_shell_code_table1);
      for (int p = 2 * q; p < 2 * q + 2; p++) decode_split(&m[2 * p], &m[2 * p + 1], rc, p1[p], HALC_shell_code_table0);
    }
  }
}

/* ---- Signs ---- */

static const uint16_t* sign_cdf(uint16_t cdf[3], int signal_type, int offset_type, int rate_level) {
  /* The table holds nine rate levels for each pair of type and offset: type 1, offset 0, level 3
     is entry 9 * 2 + 3 = 21. */
  int i = 9 * (2 * signal_type + offset_type) + rate_level;
  cdf[0] = 0;
  cdf[1] = HALC_sign_CDF[i];
  cdf[2] = 65535;
  return cdf;
}

void HALC_encode_signs(HALC_range_coder_state* rc, const int8_t* pulses, int length,
                       int signal_type, int offset_type, int rate_level) {
  uint16_t cdf[3];
  sign_cdf(cdf, signal_type, offset_type, rate_level);
  for (int i = 0; i < length; i++) {
    /* Zeros have no sign and send nothing; symbol 1 stands for positive. */
    if (pulses[i] != 0) HALC_range_encoder(rc, pulses[i] > 0 ? 1 : 0, cdf);
  }
}

void HALC_decode_signs(HALC_range_coder_state* rc, int32_t* pulses, int length, int signal_type,
                       int offset_type, int rate_level) {
  uint16_t cdf[3];
  sign_cdf(cdf, signal_type, offset_type, rate_level);
  for (int i = 0; i < length; i++) {
    /* The magnitudes are not negative at this point, so the test picks out the same samples as the
       encoder's test for non-zero. */
    if (pulses[i] > 0) {
      int s;
      HALC_range_decoder(&s, rc, cdf, 1);
      if (s == 0) pulses[i] = -pulses[i];
    }
  }
}

/* ---- Pulses ---- */

/* The block's sums of 2, 4, 8 and 16 neighbouring magnitudes fit the shell coder's tables. */
static int block_fits(const int* m) {
  int s1[8], s2[4], s3[2];
  for (int i = 0; i < 8; i++) {
    s1[i] = m[2 * i] + m[2 * i + 1];
    if (s1[i] > HALC_max_pulses_table[0]) return 0;
  }
  for (int i = 0; i < 4; i++) {
    s2[i] = s1[2 * i] + s1[2 * i + 1];
    if (s2[i] > HALC_max_pulses_table[1]) return 0;
  }
  for (int i = 0; i < 2; i++) {
    s3[i] = s2[2 * i] + s2[2 * i + 1];
    if (s3[i] > HALC_max_pulses_table[2]) return 0;
  }
  return s3[0] + s3[1] <= HALC_max_pulses_table[3];
}

/* Blocks too large for the shell tables are halved until they fit, and the bits lost that way are
   sent separately. */
void HALC_encode_pulses(HALC_range_coder_state* rc, int signal_type, int offset_type,
                        const int8_t* pulses, int frame_length) {
  int abs_pulses[HALC_MAX_FRAME_LENGTH];
  int shifted[HALC_MAX_FRAME_LENGTH];
  int sum_pulses[MAX_BLOCKS], n_shifts[MAX_BLOCKS];
  int iter = frame_length / SHELL_CODEC_FRAME_LENGTH;
  if (iter > MAX_BLOCKS) iter = MAX_BLOCKS;

  for (int i = 0; i < iter * SHELL_CODEC_FRAME_LENGTH; i++) abs_pulses[i] = abs(pulses[i]);

  for (int b = 0; b < iter; b++) {
    int* m = &shifted[b * SHELL_CODEC_FRAME_LENGTH];
    memcpy(m, &abs_pulses[b * SHELL_CODEC_FRAME_LENGTH], sizeof(int) * SHELL_CODEC_FRAME_LENGTH);
    n_shifts[b] = 0;
    /* The whole block shares one shift count, so a single large pulse also costs its neighbours
       low bits. */
    while (!block_fits(m)) {
      n_shifts[b]++;
      for (int i = 0; i < SHELL_CODEC_FRAME_LENGTH; i++) m[i] >>= 1;
    }
    int total = 0;
    for (int i = 0; i < SHELL_CODEC_FRAME_LENGTH; i++) total += m[i];
    sum_pulses[b] = total;
  }

  /* The cheapest rate level; the lowest on a tie. */
  int best_level = 0;
  int32_t best_bits = INT32_MAX;
  for (int k = 0; k < N_RATE_LEVELS - 1; k++) {
    int32_t bits = HALC_rate_levels_BITS_Q6[signal_type][k];
    for (int b = 0; b < iter; b++) {
      /* An escaped block is priced at its first escape only; its remaining symbols use the fixed
         last row and do not depend on the level. */
      bits += HALC_pulses_per_block_BITS_Q6[k][n_shifts[b] > 0 ? ESCAPE_SYMBOL : sum_pulses[b]];
    }
    if (bits < best_bits) {
      best_bits = bits;
      best_level = k;
    }
  }
  HALC_range_encoder(rc, best_level, HALC_rate_levels_CDF[signal_type]);

  for (int b = 0; b < iter; b++) {
    if (n_shifts[b] == 0) {
      HALC_range_encoder(rc, sum_pulses[b], HALC_pulses_per_block_CDF[best_level]);
    } else {
      HALC_range_encoder(rc, ESCAPE_SYMBOL, HALC_pulses_per_block_CDF[best_level]);
      /* The number of escapes is the shift count. With two shifts, the first comes from the chosen
         level's row, the second and the sum from the last row. */
      for (int k = 0; k < n_shifts[b] - 1; k++) {
        HALC_range_encoder(rc, ESCAPE_SYMBOL, HALC_pulses_per_block_CDF[ESCAPE_ROW]);
      }
      HALC_range_encoder(rc, sum_pulses[b], HALC_pulses_per_block_CDF[ESCAPE_ROW]);
    }
  }
  for (int b = 0; b < iter; b++) {
    if (sum_pulses[b] > 0) HALC_shell_encoder(rc, &shifted[b * SHELL_CODEC_FRAME_LENGTH]);
  }
  for (int b = 0; b < iter; b++) {
    if (n_shifts[b] > 0) {
      for (int i = 0; i < SHELL_CODEC_FRAME_LENGTH; i++) {
        /* Low bits come from the unshifted magnitudes, highest first, and are sent even if the
           shifted block has become all zero. */
        int a = abs_pulses[b * SHELL_CODEC_FRAME_LENGTH + i];
        for (int j = n_shifts[b] - 1; j >= 0; j--) HALC_range_encoder(rc, (a >> j) & 1, HALC_lsb_CDF);
      }
    }
  }
  HALC_encode_signs(rc, pulses, frame_length, signal_type, offset_type, best_level);
}

/* Undoes HALC_encode_pulses pass by pass. Read errors stay in rc->error, which HALC_decode_frame
   tests before using the pulses. */
void HALC_decode_pulses(HALC_range_coder_state* rc, HALC_decoder_control* ctrl, int32_t* pulses,
                        int frame_length) {
  int sum_pulses[MAX_BLOCKS], n_shifts[MAX_BLOCKS];
  int m[SHELL_CODEC_FRAME_LENGTH];
  int iter = frame_length / SHELL_CODEC_FRAME_LENGTH;
  if (iter > MAX_BLOCKS) iter = MAX_BLOCKS;

  HALC_range_decoder(&ctrl->rate_level_index, rc, HALC_rate_levels_CDF[ctrl->signal_type],
                     HALC_rate_levels_CDF_offset);

  for (int b = 0; b < iter; b++) {
    n_shifts[b] = 0;
    HALC_range_decoder(&sum_pulses[b], rc, HALC_pulses_per_block_CDF[ctrl->rate_level_index],
                       HALC_pulses_per_block_CDF_offset);
    while (sum_pulses[b] == ESCAPE_SYMBOL) {
      /* Each escape doubles the block's magnitudes: a run of them on hostile input would
       * overflow them and spin here, and no int8 pulse needs more than 7. */
      if (++n_shifts[b] > HALC_MAX_PULSE_SHIFTS) {
        /* An earlier error is kept. The block becomes empty, so the remaining passes run on valid
           counts until the caller rejects the frame. */
        if (rc->error == 0) rc->error = HALC_RANGE_DEC_OFF_TABLE;
        sum_pulses[b] = 0;
        n_shifts[b] = 0;
        break;
      }
      HALC_range_decoder(&sum_pulses[b], rc, HALC_pulses_per_block_CDF[ESCAPE_ROW],
                         HALC_pulses_per_block_CDF_offset);
    }
  }

  for (int b = 0; b < iter; b++) {
    int32_t* q = &pulses[b * SHELL_CODEC_FRAME_LENGTH];
    if (sum_pulses[b] > 0) {
      HALC_shell_decoder(m, rc, sum_pulses[b] > MAX_PULSES ? MAX_PULSES : sum_pulses[b]);
      for (int i = 0; i < SHELL_CODEC_FRAME_LENGTH; i++) q[i] = m[i];
    } else {
      memset(q, 0, sizeof(int32_t) * SHELL_CODEC_FRAME_LENGTH);
    }
  }

  for (int b = 0; b < iter; b++) {
    if (n_shifts[b] > 0) {
      int32_t* q = &pulses[b * SHELL_CODEC_FRAME_LENGTH];
      for (int i = 0; i < SHELL_CODEC_FRAME_LENGTH; i++) {
        int32_t a = q[i];
        for (int j = 0; j < n_shifts[b]; j++) {
          int bit;
          HALC_range_decoder(&bit, rc, HALC_lsb_CDF, 1);
          /* Each bit doubles the magnitude and fills the free place: 3 with the bits 0 and 1
             becomes 6, then 13. */
          a = (a << 1) + bit;
        }
        q[i] = a;
      }
    }
  }

  /* Signs come last because a sample that is 0 after the shell pass can still become non-zero
     through its low bits. */
  HALC_decode_signs(rc, pulses, iter * SHELL_CODEC_FRAME_LENGTH, ctrl->signal_type,
                    ctrl->offset_type, ctrl->rate_level_index);
}

/* ---- One frame's parameters (encoder side) ---- */

void HALC_encode_parameters(HALC_encoder_state* st, const HALC_encoder_control* ctrl,
                            HALC_range_coder_state* rc, const int8_t* pulses) {
  /* The rate is sent once per packet and later frames inherit it. */
  if (st->frames_in_packet_so_far == 0) {
    int rate_index = st->fs_kHz == 8 ? 0 : (st->fs_kHz == 12 ? 1 : (st->fs_kHz == 16 ? 2 : 3));
    HALC_range_encoder(rc, rate_index, HALC_SamplingRates_CDF);
  }

  int type_offset = 2 * ctrl->signal_type + ctrl->offset_type;
  if (st->frames_in_packet_so_far == 0) {
    HALC_range_encoder(rc, type_offset, HALC_type_offset_CDF);
  } else {
    HALC_range_encoder(rc, type_offset, HALC_type_offset_joint_CDF[st->prev_type_offset]);
  }
  /* Remembered for the next frame's joint CDF. The redundant pass also gets here, which is why
     HALC_LBRR_encode_FIX saves and restores this field. */
  st->prev_type_offset = type_offset;

  if (st->frames_in_packet_so_far == 0) {
    /* The first frame of a packet sends an absolute gain index, so that a packet can be decoded
       without the gain of the one before. */
    HALC_range_encoder(rc, ctrl->gain_indices[0], HALC_gain_CDF[ctrl->signal_type]);
  } else {
    HALC_range_encoder(rc, ctrl->gain_indices[0], HALC_delta_gain_CDF);
  }
  for (int k = 1; k < HALC_NB_SUBFR; k++) HALC_range_encoder(rc, ctrl->gain_indices[k], HALC_delta_gain_CDF);

  const HALC_NLSF_CB_struct* cb = st->nlsf_cb[ctrl->signal_type];
  HALC_range_encoder_multi(rc, (const int*)ctrl->nlsf_indices, cb->start_ptr, cb->n_stages);
  HALC_range_encoder(rc, ctrl->nlsf_interp_Q2, HALC_NLSF_interpolation_factor_CDF);

  if (ctrl->signal_type == HALC_SIGNAL_VOICED) {
    const uint16_t* lag_cdf = st->fs_kHz == 8    ? HALC_pitch_lag_NB_CDF
                              : st->fs_kHz == 12 ? HALC_pitch_lag_MB_CDF
                              : st->fs_kHz == 16 ? HALC_pitch_lag_WB_CDF
                                                 : HALC_pitch_lag_SWB_CDF;
    HALC_range_encoder(rc, ctrl->lag_index, lag_cdf);
    HALC_range_encoder(rc, ctrl->contour_index,
                       st->fs_kHz == 8 ? HALC_pitch_contour_NB_CDF : HALC_pitch_contour_CDF);
    /* Has to precede the LTP indices, whose CDF it selects. */
    HALC_range_encoder(rc, ctrl->per_index, HALC_LTP_per_index_CDF);
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      HALC_range_encoder(rc, ctrl->ltp_index[k], HALC_LTP_gain_CDF_ptrs[ctrl->per_index]);
    }
    HALC_range_encoder(rc, ctrl->ltp_scale_index, HALC_LTPscale_CDF);
  }

  HALC_range_encoder(rc, ctrl->frame_seed, HALC_Seed_CDF);
  HALC_encode_pulses(rc, ctrl->signal_type, ctrl->offset_type, pulses, st->frame_len);
  /* The termination symbol is left to the callers, which know whether the packet is complete. */
  HALC_range_encoder(rc, st->vad_flag, HALC_vadflag_CDF);
}
