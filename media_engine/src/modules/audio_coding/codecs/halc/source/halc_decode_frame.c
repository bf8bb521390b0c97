/* The core decoder's frame level: decoder state, rate switching, parameter decoding (the order
 * of a frame's symbols), and the frame loop around synthesis, concealment, comfort noise and the
 * output high-pass. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

/* Turns one 20 ms frame of range-coded payload, or a lost frame, into PCM. HALC_decode_frame
   drives the work: HALC_decode_parameters parses the symbols into a control struct and a pulse
   array, the core synthesis consumes both, and concealment takes over on a parse error or on
   request. The rate is the first symbol of a packet, so parsing may switch the whole state through
   HALC_decoder_set_fs before later symbols pick their tables. Previous NLSFs, gain index and frame
   type carry over between frames, so frames have to be decoded in order. */
#define BWE_AFTER_LOSS_Q16 63570 /* 0.97 */

/* Clearing the state first leaves fs_kHz at 0, so the rate call below cannot take its early return
   and really fills in the 24 kHz set-up. The inverse gain starts at 65536, which is 1.0 in Q16. */
int HALC_init_decoder(HALC_decoder_state* st) {
  memset(st, 0, sizeof(*st));
  HALC_decoder_set_fs(st, 24);
  st->first_frame_after_reset = 1;
  st->last_inv_gain_Q16 = 65536;
  HALC_CNG_Reset(st);
  HALC_PLC_Reset(st);
  return 0;
}

void HALC_decoder_set_fs(HALC_decoder_state* st, int fs_kHz) {
  /* An unchanged rate must keep the histories, because this is called for the first frame of each
     packet and clearing them there would break continuity. */
  if (st->fs_kHz == fs_kHz) return;
  st->fs_kHz = fs_kHz;
  /* Frames are 20 ms in four 5 ms subframes: at 24 kHz that is 480 and 120 samples. */
  st->frame_len = 20 * fs_kHz;
  st->subframe_len = 5 * fs_kHz;
  if (fs_kHz == 8) {
    st->lpc_order = 10;
    st->nlsf_cb[0] = &HALC_NLSF_CB0_10;
    st->nlsf_cb[1] = &HALC_NLSF_CB1_10;
  } else {
    st->lpc_order = 16;
    st->nlsf_cb[0] = &HALC_NLSF_CB0_16;
    st->nlsf_cb[1] = &HALC_NLSF_CB1_16;
  }
  /* The histories belong to the old rate and LPC order, so they cannot be carried over. Setting
     first_frame_after_reset below also stops the next frame from interpolating with the zeroed
     NLSFs. */
  memset(st->lpc_hist_Q14, 0, sizeof(int32_t) * HALC_MAX_LPC_ORDER);
  for (int i = 0; i < HALC_MAX_FRAME_LENGTH; i++) st->output_hist[i] = 0;
  memset(st->prev_NLSF_Q15, 0, sizeof(st->prev_NLSF_Q15));
  st->last_lag = 100;
  st->last_gain_index = 1;
  st->last_signal_type = 0;
  st->first_frame_after_reset = 1;
  switch (fs_kHz) {
    case 8: st->hp_A = HALC_Dec_A_HP_8; st->hp_B = HALC_Dec_B_HP_8; break;
    case 12: st->hp_A = HALC_Dec_A_HP_12; st->hp_B = HALC_Dec_B_HP_12; break;
    case 16: st->hp_A = HALC_Dec_A_HP_16; st->hp_B = HALC_Dec_B_HP_16; break;
    case 24: st->hp_A = HALC_Dec_A_HP_24; st->hp_B = HALC_Dec_B_HP_24; break;
    default: break;
  }
}

void HALC_decode_parameters(HALC_decoder_state* st, HALC_decoder_control* ctrl, int32_t* pulses,
                            int full_decoding) {
  HALC_range_coder_state* rc = &st->rc;
  /* The packet's first frame carries the rate and an absolute gain; later frames are coded
     relative to the one before. */
  int first_frame = st->frames_decoded == 0;
  int ix;

  if (first_frame) {
    HALC_range_decoder(&ix, rc, HALC_SamplingRates_CDF, HALC_SamplingRates_offset);
    /* The check comes before the table lookup and the rate change, so a bad index alters nothing
       but the error code. */
    if (ix < 0 || ix > 3) {
      rc->error = HALC_RANGE_DEC_BAD_SAMPLING_RATE;
      return;
    }
    HALC_decoder_set_fs(st, HALC_SamplingRates_table[ix]);
  }

  if (first_frame) {
    HALC_range_decoder(&ix, rc, HALC_type_offset_CDF, HALC_type_offset_CDF_offset);
  } else {
    HALC_range_decoder(&ix, rc, HALC_type_offset_joint_CDF[st->prev_type_offset],
                       HALC_type_offset_CDF_offset);
  }
  /* The symbol packs two fields as 2 * signal_type + offset_type, so 3 means type 1 with offset 1. */
  ctrl->signal_type = ix >> 1;
  ctrl->offset_type = ix & 1;
  st->prev_type_offset = ix;

  int gain_indices[HALC_NB_SUBFR];
  if (first_frame) {
    HALC_range_decoder(&gain_indices[0], rc, HALC_gain_CDF[ctrl->signal_type], HALC_gain_CDF_offset);
  } else {
    HALC_range_decoder(&gain_indices[0], rc, HALC_delta_gain_CDF, HALC_delta_gain_CDF_offset);
  }
  for (int k = 1; k < HALC_NB_SUBFR; k++) {
    HALC_range_decoder(&gain_indices[k], rc, HALC_delta_gain_CDF, HALC_delta_gain_CDF_offset);
  }
  /* The last argument makes the first index a delta from the previous frame's gain, except at the
     start of a packet, where it replaces that gain. */
  HALC_gains_dequant(ctrl->subframe_gain_Q16, gain_indices, &st->last_gain_index, !first_frame);

  const HALC_NLSF_CB_struct* cb = st->nlsf_cb[ctrl->signal_type];
  int nlsf_indices[HALC_MAX_NLSF_STAGES];
  HALC_range_decoder_multi(nlsf_indices, rc, cb->start_ptr, cb->middle_idx, cb->n_stages);
  int32_t nlsf_Q15[HALC_MAX_LPC_ORDER];
  HALC_NLSF_MSVQ_decode(nlsf_Q15, cb, nlsf_indices, st->lpc_order);

  HALC_range_decoder(&ctrl->nlsf_interp_Q2, rc, HALC_NLSF_interpolation_factor_CDF,
                     HALC_NLSF_interpolation_factor_offset);
  /* After a reset there are no earlier NLSFs to blend with. The value 4 means the new set is used
     for the whole frame; the symbol is still read to keep the stream in step. */
  if (st->first_frame_after_reset == 1) ctrl->nlsf_interp_Q2 = 4;

  if (full_decoding) {
    HALC_NLSF2A_stable(ctrl->lpc_coef_Q12[1], nlsf_Q15, st->lpc_order);
    if (ctrl->nlsf_interp_Q2 < 4) {
      int32_t nlsf0_Q15[HALC_MAX_LPC_ORDER];
      for (int i = 0; i < st->lpc_order; i++) {
        /* Moves from the previous NLSFs towards the new ones in quarters: from 1000 to 2000 with
           factor 1 gives 1000 + (1000 * 1 >> 2) = 1250. */
        nlsf0_Q15[i] = st->prev_NLSF_Q15[i] + (((nlsf_Q15[i] - st->prev_NLSF_Q15[i]) * ctrl->nlsf_interp_Q2) >> 2);
      }
      HALC_NLSF2A_stable(ctrl->lpc_coef_Q12[0], nlsf0_Q15, st->lpc_order);
    } else {
      memcpy(ctrl->lpc_coef_Q12[0], ctrl->lpc_coef_Q12[1], sizeof(int16_t) * (size_t)st->lpc_order);
    }
  }
  /* Has to follow the interpolation above, which still needs the previous frame's values. */
  memcpy(st->prev_NLSF_Q15, nlsf_Q15, sizeof(int32_t) * (size_t)st->lpc_order);

  /* lost_frames is cleared only after this frame has been synthesised, so here it still tells of a
     loss just before. Both coefficient sets are then damped by a factor of 0.97. */
  if (st->lost_frames != 0) {
    HALC_bwexpander(ctrl->lpc_coef_Q12[0], st->lpc_order, BWE_AFTER_LOSS_Q16);
    HALC_bwexpander(ctrl->lpc_coef_Q12[1], st->lpc_order, BWE_AFTER_LOSS_Q16);
  }

  if (ctrl->signal_type == HALC_SIGNAL_VOICED) {
    int lag_index, contour_index;
    if (st->fs_kHz == 8) {
      HALC_range_decoder(&lag_index, rc, HALC_pitch_lag_NB_CDF, HALC_pitch_lag_NB_CDF_offset);
    } else if (st->fs_kHz == 12) {
      HALC_range_decoder(&lag_index, rc, HALC_pitch_lag_MB_CDF, HALC_pitch_lag_MB_CDF_offset);
    } else if (st->fs_kHz == 16) {
      HALC_range_decoder(&lag_index, rc, HALC_pitch_lag_WB_CDF, HALC_pitch_lag_WB_CDF_offset);
    } else {
      HALC_range_decoder(&lag_index, rc, HALC_pitch_lag_SWB_CDF, HALC_pitch_lag_SWB_CDF_offset);
    }
    if (st->fs_kHz == 8) {
      HALC_range_decoder(&contour_index, rc, HALC_pitch_contour_NB_CDF, HALC_pitch_contour_NB_CDF_offset);
    } else {
      HALC_range_decoder(&contour_index, rc, HALC_pitch_contour_CDF, HALC_pitch_contour_CDF_offset);
    }
    HALC_decode_pitch(lag_index, contour_index, ctrl->pitch_lags, st->fs_kHz);

    HALC_range_decoder(&ctrl->per_index, rc, HALC_LTP_per_index_CDF, HALC_LTP_per_index_CDF_offset);
    /* The codebook is a flat array of rows of HALC_LTP_ORDER taps, and per_index selects both the
       codebook and the CDF for its row numbers. */
    const int16_t* cbk = HALC_LTP_vq_ptrs_Q14[ctrl->per_index];
    for (int k = 0; k < HALC_NB_SUBFR; k++) {
      int ltp_index;
      HALC_range_decoder(&ltp_index, rc, HALC_LTP_gain_CDF_ptrs[ctrl->per_index],
                         HALC_LTP_gain_CDF_offsets[ctrl->per_index]);
      memcpy(&ctrl->ltp_taps_Q14[k * HALC_LTP_ORDER], &cbk[ltp_index * HALC_LTP_ORDER],
             sizeof(int16_t) * HALC_LTP_ORDER);
    }
    HALC_range_decoder(&ix, rc, HALC_LTPscale_CDF, HALC_LTPscale_offset);
    ctrl->ltp_state_scale_Q14 = HALC_LTPScales_table_Q14[ix];
  } else {
    /* Unvoiced frames send no pitch symbols, so the fields get neutral values here. */
    memset(ctrl->pitch_lags, 0, sizeof(ctrl->pitch_lags));
    memset(ctrl->ltp_taps_Q14, 0, sizeof(ctrl->ltp_taps_Q14));
    ctrl->per_index = 0;
    ctrl->ltp_state_scale_Q14 = 0;
  }

  HALC_range_decoder(&ix, rc, HALC_Seed_CDF, HALC_Seed_offset);
  ctrl->frame_seed = ix;

  HALC_decode_pulses(rc, ctrl, pulses, st->frame_len);

  HALC_range_decoder(&st->vad_flag, rc, HALC_vadflag_CDF, HALC_vadflag_offset);
  HALC_range_decoder(&st->frame_termination, rc, HALC_FrameTermination_CDF,
                     HALC_FrameTermination_offset);

  int n_bytes;
  HALC_range_coder_get_length(rc, &n_bytes);
  /* What the range coder did not use stays behind the frame: 60 bytes with 45 used leaves 15. A
     negative result means symbols were read past the end, and an earlier error code is kept in
     preference to this one. */
  st->bytes_left = rc->length - n_bytes;
  if (st->bytes_left < 0) {
    if (rc->error == 0) rc->error = HALC_RANGE_DEC_FRAME_TOO_LONG;
  } else if (st->bytes_left == 0) {
    HALC_range_coder_check_after_decoding(rc);
  }
}

int HALC_decode_frame(HALC_decoder_state* st, int16_t* out, int16_t* n_samples,
                      const uint8_t* payload, int n_bytes, int action, int* used_bytes) {
  HALC_decoder_control ctrl;
  int32_t pulses[HALC_MAX_FRAME_LENGTH];
  int ret = 0;
  int L = st->frame_len;

  memset(&ctrl, 0, sizeof ctrl);
  *used_bytes = 0;
  ctrl.ltp_state_scale_Q14 = 0;

  if (action == 0) {
    int fs_old = st->fs_kHz;
    /* Later frames of a packet continue in the same range-coded stream, so the coder is set up
       only once per packet. */
    if (st->frames_decoded == 0) HALC_range_dec_init(&st->rc, payload, n_bytes);
    HALC_decode_parameters(st, &ctrl, pulses, 1);
    if (st->rc.error) {
      /* A corrupt frame ends its packet and is concealed at the rate it had. */
      st->bytes_left = 0;
      /* L was taken before parsing, so going back to the old rate makes frame_len agree with L
         again for the concealment below. */
      HALC_decoder_set_fs(st, fs_old);
      *used_bytes = n_bytes;
      ret = st->rc.error == HALC_RANGE_DEC_PAYLOAD_TOO_LONG ? HALC_DEC_PAYLOAD_TOO_LARGE
                                                           : HALC_DEC_PAYLOAD_ERROR;
      /* Control passes to the concealment call further down, with the half-parsed control struct
         wiped first. */
      action = 1;
      memset(&ctrl, 0, sizeof ctrl);
    } else {
      *used_bytes = n_bytes - st->bytes_left;
      st->frames_decoded++;
      /* Parsing may have changed the rate, so the length is read again before synthesis. */
      L = st->frame_len;
      HALC_decode_core(st, &ctrl, out, pulses);
      HALC_PLC(st, &ctrl, out, L, 0);
      st->lost_frames = 0;
      st->last_signal_type = ctrl.signal_type;
      st->first_frame_after_reset = 0;
    }
  }
  if (action == 1) HALC_PLC(st, &ctrl, out, L, 1);

  /* The history is saved before gluing, comfort noise and the high-pass, so it holds the core
     signal without their changes. */
  memcpy(st->output_hist, out, sizeof(int16_t) * (size_t)L);
  HALC_PLC_glue_frames(st, &ctrl, out, L);
  HALC_CNG(st, &ctrl, out, L);
  HALC_biquad(out, st->hp_B, st->hp_A, st->hp_state, out, L);

  *n_samples = (int16_t)L;
  st->last_lag = ctrl.pitch_lags[HALC_NB_SUBFR - 1];
  return ret;
}
