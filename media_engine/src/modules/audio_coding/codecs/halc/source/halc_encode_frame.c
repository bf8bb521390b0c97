/* Core encoder frame: analysis chain, in-band redundancy (LBRR) encoder and store, quantisation,
 * DTX decision, entropy coding and packet assembly. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

/* Encodes one 20 ms frame at a time and gives out bytes only when a packet is full. Each frame
   runs through activity detection, filtering, pitch, shaping, prediction and gain analysis, all of
   which fill one control struct. The redundant copy is then coded from that struct with its own
   quantiser and range coder, before the main quantiser moves its state on. Finished redundant
   payloads wait in two slots and ride behind a later packet. Initialisation clears the state, sets
   unit inverse gains and leaves the rate at 0, so the control code has to choose one before the
   first frame. */
int HALC_init_encoder_FIX(HALC_encoder_state* st) {
  memset(st, 0, sizeof(*st));
  st->hp.smoother1_Q15 = 200844;
  st->hp.smoother2_Q15 = 200844;
  st->first_frame_after_reset = 1;
  st->nsq.last_inv_gain_Q16 = 65536;
  st->nsq_lbrr.last_inv_gain_Q16 = 65536;
  return HALC_VAD_Init(&st->vad);
}

/* The main frame: the delayed-decision quantiser needs both several states and warping (so
 * complexity 0 keeps HALC_NSQ_Mode0 whatever its warping switch says). */
static int main_uses_del_dec(const HALC_encoder_state* st) {
  return st->decision_states >= 2 && st->warp_factor_Q16 > 0;
}

/* The redundant frame: either is enough. */
static int lbrr_uses_del_dec(const HALC_encoder_state* st) {
  return st->decision_states > 1 || st->warp_factor_Q16 > 0;
}

/* The caller's nsq decides whose history advances: the main one or the redundant copy's. */
static void quantise(HALC_encoder_state* st, HALC_encoder_control* c, HALC_nsq_state* nsq,
                     const int16_t* x, int8_t* pulses, int del_dec) {
  if (del_dec) {
    HALC_NSQ_del_dec(st, c, nsq, x, pulses, c->nlsf_interp_Q2, c->lpc_coef_Q12, c->ltp_taps_Q14,
                     c->shape_synthesis_Q13, c->harmonic_shape_gain_Q14, c->spectral_tilt_Q14,
                     c->low_freq_shape_Q14, c->subframe_gain_Q16, c->rd_lambda_Q10,
                     c->ltp_state_scale_Q14);
  } else {
    HALC_NSQ(st, c, nsq, x, pulses, c->nlsf_interp_Q2, c->lpc_coef_Q12, c->ltp_taps_Q14,
             c->shape_synthesis_Q13, c->harmonic_shape_gain_Q14, c->spectral_tilt_Q14,
             c->low_freq_shape_Q14, c->subframe_gain_Q16, c->rd_lambda_Q10,
             c->ltp_state_scale_Q14);
  }
}

/* Codes a coarser copy of the frame by changing ctrl for a while and restoring it at the end. It
   must run before the main quantisation, because the first frame of a packet starts from the main
   quantiser's state as it was before this frame. */
void HALC_LBRR_encode_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl, uint8_t* out,
                          int16_t* n_bytes, const int16_t* xfw) {
  HALC_LBRR_ctrl_FIX(st, ctrl);
  /* This return leaves *n_bytes at the capacity passed in, so the caller has to check lbrr_enabled
     before using it as a length. */
  if (!st->lbrr_enabled) return;

  int gain_indices[HALC_NB_SUBFR];
  int32_t gains_Q16[HALC_NB_SUBFR];
  for (int k = 0; k < HALC_NB_SUBFR; k++) gain_indices[k] = ctrl->gain_indices[k];
  memcpy(gains_Q16, ctrl->subframe_gain_Q16, sizeof gains_Q16);
  const int32_t ltp_scale_index = ctrl->ltp_scale_index;
  const int32_t prev_type_offset = st->prev_type_offset;
  const int32_t frame_seed = ctrl->frame_seed;

  const int rate_ix = st->fs_kHz == 8 ? 0 : (st->fs_kHz == 12 ? 1 : (st->fs_kHz == 16 ? 2 : 3));
  if (st->complexity > 0 &&
      st->target_rate_bps > HALC_enc_rate_settings[rate_ix][HALC_RATE_LBRR_PARAMETERS_ONLY]) {
    /* Each packet's copy starts afresh from the main state and then runs on its own. Raising just
       the first index lifts the whole packet, since later indices are deltas; the sum is held to
       63, so 60 + 7 gives 63. */
    if (st->frames_in_packet_so_far == 0) {
      st->nsq_lbrr = st->nsq;
      st->lbrr_prev_last_gain_index = st->shape.last_gain_index;
      int g = ctrl->gain_indices[0] + st->lbrr_gain_increase;
      ctrl->gain_indices[0] = g < 0 ? 0 : (g > 63 ? 63 : g);
    }
    int ind[HALC_NB_SUBFR];
    for (int k = 0; k < HALC_NB_SUBFR; k++) ind[k] = ctrl->gain_indices[k];
    int prev = st->lbrr_prev_last_gain_index;
    HALC_gains_dequant(ctrl->subframe_gain_Q16, ind, &prev, st->frames_in_packet_so_far);
    st->lbrr_prev_last_gain_index = prev;
    quantise(st, ctrl, &st->nsq_lbrr, xfw, st->pulses_lbrr, lbrr_uses_del_dec(st));
  } else {
    /* At complexity 0 or a low rate the copy carries only the parameters, with an all-zero
       excitation. */
    memset(st->pulses_lbrr, 0, sizeof st->pulses_lbrr);
    ctrl->ltp_scale_index = 0;
  }

  if (st->frames_in_packet_so_far == 0) HALC_range_enc_init(&st->rc_lbrr);
  HALC_encode_parameters(st, ctrl, &st->rc_lbrr, st->pulses_lbrr);

  /* For a 60 ms packet, counts 0 and 1 give 20 and 40 ms and ask for more frames; count 2 reaches
     60 and closes the payload. */
  if (st->rc_lbrr.error != 0 ||
      (st->frames_in_packet_so_far + 1) * 20 < st->packet_size_ms) {
    HALC_range_encoder(&st->rc_lbrr, HALC_MORE_FRAMES, HALC_FrameTermination_CDF);
    *n_bytes = 0;
  } else {
    HALC_range_encoder(&st->rc_lbrr, HALC_LAST_FRAME, HALC_FrameTermination_CDF);
    int n;
    HALC_range_coder_get_length(&st->rc_lbrr, &n);
    /* On entry *n_bytes is the room in out, on return the length written, or 0 if nothing was
       delivered. */
    if (*n_bytes < n || st->rc_lbrr.error != 0) {
      *n_bytes = 0;
    } else {
      HALC_range_enc_wrap_up(&st->rc_lbrr);
      memcpy(out, st->rc_lbrr.buffer, (size_t)n);
      *n_bytes = (int16_t)n;
    }
  }

  /* The main pass still needs the original values. Without the restored prev_type_offset, it would
     pick its joint CDF by this frame's type instead of the previous one's, and the decoder would
     lose step. */
  for (int k = 0; k < HALC_NB_SUBFR; k++) ctrl->gain_indices[k] = gain_indices[k];
  memcpy(ctrl->subframe_gain_Q16, gains_Q16, sizeof gains_Q16);
  ctrl->ltp_scale_index = ltp_scale_index;
  st->prev_type_offset = prev_type_offset;
  ctrl->frame_seed = frame_seed;
}

int HALC_encode_frame_FIX(HALC_encoder_state* st, uint8_t* out, int16_t* n_bytes_out,
                          const int16_t* input, int16_t* refresh) {
  HALC_encoder_control ctrl;
  memset(&ctrl, 0, sizeof ctrl);
  const int N = st->frame_len;
  const int la = 5 * st->fs_kHz;
  int16_t work[HALC_MAX_FRAME_LENGTH];
  int16_t xfw[HALC_MAX_FRAME_LENGTH];
  int16_t residual[2 * HALC_MAX_FRAME_LENGTH + 48];
  uint8_t lbrr_payload[HALC_MAX_PACKET_BYTES];
  int16_t lbrr_bytes = HALC_MAX_PACKET_BYTES;
  int ret = 0;

  *refresh = 0;
  /* The seed cycles through 0 to 3, the values its symbol can carry. */
  ctrl.frame_seed = st->frame_counter & 3;
  st->frame_counter++;

  int32_t snr_dB_Q7;
  HALC_VAD_GetSA_Q8(&st->vad, &st->speech_activity_Q8, &snr_dB_Q7, ctrl.band_quality_Q15,
                    &ctrl.input_tilt_Q15, input, N);

  HALC_HP_variable_cutoff_FIX(st, &ctrl, work, input);
  /* New samples go in 5 ms after the frame being coded, which gives the analysis its look-ahead.
     At 16 kHz they fill x_buf[400..719], while x covers [320..639]. */
  HALC_LP_variable_cutoff(&st->lp, &st->x_buf[N + la], work, N);

  const int16_t* x = &st->x_buf[N];
  HALC_find_pitch_lags_FIX(st, &ctrl, residual, x);
  HALC_noise_shape_analysis_FIX(st, &ctrl, residual + N, x);
  HALC_find_pred_coefs_FIX(st, &ctrl, residual);
  HALC_process_gains_FIX(st, &ctrl);

  const int del_dec = main_uses_del_dec(st);
  /* The prefiltered signal feeds the delayed-decision quantiser and the redundant copy;
     HALC_NSQ_Mode0 below takes x itself. */
  if (del_dec || st->lbrr_enabled) HALC_prefilter_FIX(st, &ctrl, xfw, x);

  HALC_LBRR_encode_FIX(st, &ctrl, lbrr_payload, &lbrr_bytes, xfw);

  if (del_dec) {
    quantise(st, &ctrl, &st->nsq, xfw, st->pulses, 1);
  } else {
    HALC_NSQ_Mode0(st, &ctrl, &st->nsq, x, st->pulses, ctrl.nlsf_interp_Q2, ctrl.lpc_coef_Q12,
                   ctrl.ltp_taps_Q14, ctrl.shape_synthesis_Q13, ctrl.harmonic_shape_gain_Q14,
                   ctrl.spectral_tilt_Q14, ctrl.low_freq_shape_Q14, ctrl.shape_analysis_Q13,
                   ctrl.subframe_gain_Q16, ctrl.rd_lambda_Q10, ctrl.ltp_state_scale_Q14,
                   ctrl.harmonic_boost_Q14);
  }
  HALC_get_exc_rms_FIX(&ctrl, st);

  /* The threshold is about a tenth of the Q8 scale. In a long pause the first 5 frames pass
     normally, frames 6 to 25 set in_dtx, and frame 26 clears it and asks for a refresh. The
     counter then resumes at 5, so the next frame is back in DTX. */
  if (st->speech_activity_Q8 > 25) {
    st->vad_flag = 1;
    st->no_speech_counter = 0;
    st->in_dtx = 0;
  } else {
    st->vad_flag = 0;
    st->no_speech_counter++;
    if (st->no_speech_counter > 5) st->in_dtx = 1;
    if (st->no_speech_counter > 25) {
      st->no_speech_counter = 5;
      st->in_dtx = 0;
      *refresh = 1;
    }
  }

  if (st->frames_in_packet_so_far == 0) HALC_range_enc_init(&st->rc);
  HALC_encode_parameters(st, &ctrl, &st->rc, st->pulses);
  /* Keeps the coded frame as history and the 5 ms look-ahead behind it. It must follow the last
     use of x, which points into this buffer. */
  memmove(st->x_buf, &st->x_buf[N], sizeof(int16_t) * (size_t)(N + la));
  st->first_frame_after_reset = 0;
  st->prev_signal_type = ctrl.signal_type;
  st->prev_lag = ctrl.pitch_lags[HALC_NB_SUBFR - 1];

  int n = 0;
  /* A coder that overflowed ends the packet undelivered: the next frame starts a new one. */
  int completes = 0;
  if (st->rc.error != 0) {
    st->frames_in_packet_so_far = 0;
  } else {
    st->frames_in_packet_so_far++;
    completes = st->frames_in_packet_so_far * 20 >= st->packet_size_ms;
  }
  if (!completes) {
    HALC_range_encoder(&st->rc, HALC_MORE_FRAMES, HALC_FrameTermination_CDF);
    *n_bytes_out = 0;
    HALC_range_coder_get_length(&st->rc, &n);
  } else {
    /* The slot at oldest_lbrr_idx holds the copy from two packets back and the other slot the one
       from the previous packet. The termination symbol tells the decoder which of them follows. */
    int old = st->oldest_lbrr_idx, other = 1 - st->oldest_lbrr_idx;
    int term = HALC_LAST_FRAME, lbrr_ix = -1;
    if (st->lbrr_buf[old].usage == 2) {
      term = HALC_LBRR_VER2;
      lbrr_ix = old;
    } else if (st->lbrr_buf[other].usage == 1) {
      term = HALC_LBRR_VER1;
      lbrr_ix = other;
    }
    /* The symbol has to be written before the length is read, as it can add to the byte count. */
    HALC_range_encoder(&st->rc, term, HALC_FrameTermination_CDF);
    HALC_range_coder_get_length(&st->rc, &n);
    if (st->rc.error != 0) {
      *n_bytes_out = 0;
      n = 0;
    } else if (*n_bytes_out < n) {
      *n_bytes_out = 0;
      n = 0;
      ret = -4;
    } else {
      HALC_range_enc_wrap_up(&st->rc);
      memcpy(out, st->rc.buffer, (size_t)n);
      /* A redundant payload is optional: it is added only if it fits in the space left after the
         main payload. */
      if (lbrr_ix >= 0 && n + st->lbrr_buf[lbrr_ix].n_bytes <= *n_bytes_out) {
        memcpy(&out[n], st->lbrr_buf[lbrr_ix].payload, (size_t)st->lbrr_buf[lbrr_ix].n_bytes);
        n += st->lbrr_buf[lbrr_ix].n_bytes;
      }
      *n_bytes_out = (int16_t)n;
      /* This frame's redundant copy takes the oldest entry. */
      memcpy(st->lbrr_buf[old].payload, lbrr_payload, sizeof lbrr_payload);
      /* With redundancy off, lbrr_bytes still holds the buffer capacity, so a length of 0 is
         stored instead. */
      st->lbrr_buf[old].n_bytes = st->lbrr_enabled ? lbrr_bytes : 0;
      st->lbrr_buf[old].usage = st->lbrr_enabled ? ctrl.lbrr_usage : 0;
      st->oldest_lbrr_idx = other;
    }
    st->frames_in_packet_so_far = 0;
  }

  if (st->target_rate_bps > 0) {
    int32_t b = st->buffered_ms +
                (int32_t)(8000LL * (n - st->bytes_at_prev_frame) / st->target_rate_bps) - 20;
    st->buffered_ms = b < 0 ? 0 : (b > 100 ? 100 : b);
  }
  st->bytes_at_prev_frame = n;

  if (st->speech_activity_Q8 >= 180 && st->active_speech_ms < INT32_MAX) {
    /* Saturates instead of wrapping; HALC_detect_SWB_input compares this total with 15 s. */
    st->active_speech_ms = st->active_speech_ms > INT32_MAX - 20 ? INT32_MAX : st->active_speech_ms + 20;
  }
  /* A range coder error takes precedence over the -4 for a buffer that is too small. */
  if (st->rc.error != 0) return -9;
  return ret;
}
