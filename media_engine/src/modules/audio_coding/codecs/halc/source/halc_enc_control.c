/* Core encoder control: validates the settings, chooses the internal rate with the bandwidth
 * state machine, reconfigures the state on a rate change, sets the complexity parameters, turns
 * the target rate into a target SNR and decides on in-band redundancy. Also the input resampler
 * set-up, the per-frame redundancy usage and the super-wideband input detector. */
#include <string.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

/* Decides how the encoder runs for the next packet. HALC_control_encoder_FIX picks an internal
   rate, converts the buffered input to it, rebuilds the rate-dependent state, then derives
   complexity, SNR and redundancy settings from it. That order matters, since the conversion needs
   the old rate and the later steps need the new one. The input detector and the speech activity
   feed back into the rate choice through wb_detected and vad_flag, and the accumulated bit deficit
   and transition counter persist between calls. */
#define ACCUM_BITS_DIFF_THRESHOLD 30000000
#define TRANSITION_FRAMES_DOWN 128
#define TRANSITION_FRAMES_UP 256

/* Returns the rate to use without storing it; set_rate makes it current. Changes normally go one
   step at a time along 8, 12, 16 and 24 kHz. */
int HALC_control_audio_bandwidth(HALC_encoder_state* st, int32_t target_rate_bps) {
  int fs_kHz = st->fs_kHz;
  if (fs_kHz == 0) {
    /* First call: the bit rate alone suggests a rate, then both limits cap it. For example, 18000
       bps suggests 16 kHz, but 8 kHz input brings it down to 8. */
    fs_kHz = target_rate_bps >= 25000 ? 24 : (target_rate_bps >= 14000 ? 16 : (target_rate_bps >= 10000 ? 12 : 8));
    if (fs_kHz > st->API_fs_Hz / 1000) fs_kHz = st->API_fs_Hz / 1000;
    if (fs_kHz > st->max_internal_fs_kHz) fs_kHz = st->max_internal_fs_kHz;
    return fs_kHz;
  }
  /* A rate above either limit cannot be kept, so this drops at once without waiting for a pause or
     a transition. */
  if (fs_kHz * 1000 > st->API_fs_Hz || fs_kHz > st->max_internal_fs_kHz) {
    int r = st->API_fs_Hz / 1000;
    return r < st->max_internal_fs_kHz ? r : st->max_internal_fs_kHz;
  }
  if (st->API_fs_Hz > 8000) {
    /* Sums the shortfall below the lower threshold in bps times ms. With 20 ms packets, 2000 bps
       too little adds -40000 per call and reaches the limit of -30000000 after 750 calls. The sum
       is held at or below zero, so a surplus cannot be saved up, and 64 bits keep it from
       overflowing before the clamp. */
    int64_t diff = (int64_t)st->bitrate_diff +
                   (int64_t)(target_rate_bps - st->bitrate_threshold_down) * st->packet_size_ms;
    if (diff > 0) diff = 0;
    if (diff < INT32_MIN) diff = INT32_MIN;
    st->bitrate_diff = (int32_t)diff;
    /* Rate switches wait for a frame without speech, where they are least audible. */
    if (st->vad_flag == 0) {
      /* The product equals 24 only when wb_detected is 1 at 24 kHz: the input has nothing to gain
         from that rate, so the step down starts whatever the bit rate. */
      if (st->lp.transition_frame_no == 0 &&
          (st->bitrate_diff <= -ACCUM_BITS_DIFF_THRESHOLD || st->wb_detected * st->fs_kHz == 24)) {
        /* This only starts the downward transition. The rate itself changes in a later call, once
           the counter has reached TRANSITION_FRAMES_DOWN. */
        st->lp.transition_frame_no = 1;
        st->lp.direction = 0;
      } else if (st->lp.transition_frame_no >= TRANSITION_FRAMES_DOWN && st->lp.direction == 0) {
        st->lp.transition_frame_no = 0;
        st->bitrate_diff = 0;
        fs_kHz = st->fs_kHz == 24 ? 16 : (st->fs_kHz == 16 ? 12 : 8);
      }
      int next = st->fs_kHz == 8 ? 12 : (st->fs_kHz == 12 ? 16 : 24);
      /* Going up switches at once, and set_rate then starts the transition at the new rate. The
         wb_detected product blocks only the step from 16 to 24, since 12 * 1 is still below 16. */
      if (st->fs_kHz * 1000 < st->API_fs_Hz && target_rate_bps >= st->bitrate_threshold_up &&
          st->wb_detected * st->fs_kHz < 16 && st->max_internal_fs_kHz >= next &&
          st->lp.transition_frame_no == 0) {
        st->lp.direction = 1;
        st->bitrate_diff = 0;
        fs_kHz = next;
      }
    }
  }
  if (st->lp.direction == 1 && st->lp.transition_frame_no >= TRANSITION_FRAMES_UP &&
      st->vad_flag == 0) {
    st->lp.transition_frame_no = 0;
    memset(st->lp.biquad_state, 0, sizeof st->lp.biquad_state);
  }
  return fs_kHz;
}

/* Has to run before set_rate, because it reads the old fs_kHz and frame_len to know how much of
   x_buf is filled and at which rate. */
int HALC_setup_input_resampler(HALC_encoder_state* st, int fs_new_kHz) {
  int ret = 0;
  if (st->fs_kHz == fs_new_kHz && st->prev_API_fs_Hz == st->API_fs_Hz) return 0;
  if (st->fs_kHz == 0) {
    ret += HALC_resampler_init(&st->resampler, st->API_fs_Hz, fs_new_kHz * 1000);
  } else {
    /* Carry the buffered input over to the new rate through the API rate. */
    static const int kMaxApiSamples = (2 * 20 + 5) * 48;
    int16_t x_api[(2 * 20 + 5) * 48];
    /* Two frames plus 5 ms, 45 ms in all: at 16 kHz this is 640 + 80 = 720 samples, which become
       2160 at a 48 kHz API rate and just fill x_api. */
    int n = 2 * st->frame_len + 5 * st->fs_kHz;
    if (fs_new_kHz * 1000 < st->API_fs_Hz) {
      HALC_resampler_state tmp;
      ret += HALC_resampler_init(&tmp, st->fs_kHz * 1000, st->API_fs_Hz);
      int n_api = (int)((int64_t)n * st->API_fs_Hz / (st->fs_kHz * 1000));
      if (n_api > kMaxApiSamples) n_api = kMaxApiSamples;
      ret += HALC_resampler(&tmp, x_api, st->x_buf, n);
      n = n_api;
      ret += HALC_resampler_init(&st->resampler, st->API_fs_Hz, fs_new_kHz * 1000);
    } else {
      memcpy(x_api, st->x_buf, sizeof(int16_t) * (size_t)n);
    }
    if (fs_new_kHz * 1000 != st->API_fs_Hz) {
      /* The input buffer holds at most 2 frames and 5 ms at the new rate. */
      int max_in = (int)((int64_t)(2 * 20 + 5) * fs_new_kHz * st->API_fs_Hz / (fs_new_kHz * 1000));
      if (n > max_in) n = max_in;
      ret += HALC_resampler(&st->resampler, st->x_buf, x_api, n);
    }
  }
  st->prev_API_fs_Hz = st->API_fs_Hz;
  return ret;
}

/* A usage of 0 matches neither test in HALC_encode_frame_FIX, so the stored payloads are never
   attached although their bytes remain. */
void HALC_LBRR_reset(HALC_encoder_state* st) {
  st->lbrr_buf[0].usage = 0;
  st->lbrr_buf[1].usage = 0;
}

static void reset_nsq_for_rate(HALC_nsq_state* nsq) {
  /* Zero would be a wrong start for the lag and the inverse gain, so both are set after the clear;
     65536 is 1.0 in Q16. */
  memset(nsq, 0, sizeof(*nsq));
  nsq->last_lag = 100;
  nsq->last_inv_gain_Q16 = 65536;
}

/* Restarts the packet and the predictors at the new rate. x_buf is deliberately left alone, as the
   resampler set-up has already converted it. */
static void set_rate(HALC_encoder_state* st, int fs_kHz) {
  memset(&st->shape, 0, sizeof st->shape);
  memset(&st->prefilter, 0, sizeof st->prefilter);
  reset_nsq_for_rate(&st->nsq);
  reset_nsq_for_rate(&st->nsq_lbrr);
  memset(st->lbrr_buf, 0, sizeof st->lbrr_buf);
  memset(st->lp.biquad_state, 0, sizeof st->lp.biquad_state);
  memset(st->prev_nlsfq_Q15, 0, sizeof st->prev_nlsfq_Q15);
  st->input_buf_ix = 0;
  st->frames_in_packet_so_far = 0;
  st->bytes_at_prev_frame = 0;
  st->oldest_lbrr_idx = 0;
  /* Forces the SNR lookup in HALC_control_encoder_FIX to run again, since each rate has its own
     table. */
  st->target_rate_bps = 0;
  st->lp.transition_frame_no = st->lp.direction == 1 ? 1 : 0;
  st->prev_lag = 100;
  st->prefilter.last_lag = 100;
  st->prev_signal_type = HALC_SIGNAL_UNVOICED;
  st->first_frame_after_reset = 1;
  st->shape.last_gain_index = 1;

  st->fs_kHz = fs_kHz;
  st->frame_len = 20 * fs_kHz;
  st->subframe_len = 5 * fs_kHz;
  st->lpc_order = fs_kHz == 8 ? 10 : 16;
  st->nlsf_cb[0] = fs_kHz == 8 ? &HALC_NLSF_CB0_10 : &HALC_NLSF_CB0_16;
  st->nlsf_cb[1] = fs_kHz == 8 ? &HALC_NLSF_CB1_10 : &HALC_NLSF_CB1_16;
  st->la_pitch = 2 * fs_kHz;
  /* Pitch lags span 3 to 18 ms, so 48 to 288 samples at 16 kHz. */
  st->min_pitch_lag = 3 * fs_kHz;
  st->max_pitch_lag = 18 * fs_kHz;
  st->pitch_lpc_win_length = 24 * fs_kHz;
  const int32_t* r = HALC_enc_rate_settings[fs_kHz == 8 ? 0 : (fs_kHz == 12 ? 1 : (fs_kHz == 16 ? 2 : 3))];
  st->mu_ltp_Q8 = r[HALC_RATE_MU_LTP_Q8];
  st->bitrate_threshold_up = r[HALC_RATE_THRESHOLD_UP];
  st->bitrate_threshold_down = r[HALC_RATE_THRESHOLD_DOWN];
  st->lbrr_min_rate = r[HALC_RATE_LBRR_MIN_RATE];
}

int HALC_control_encoder_FIX(HALC_encoder_state* st, int packet_size_ms, int32_t target_rate_bps,
                             int packet_loss_perc, int use_dtx, int complexity, int warping) {
  /* Settings stay fixed once applied to a packet; only a changed API rate is still followed, at
     the current internal rate. */
  if (st->controlled_since_last_payload != 0) {
    if (st->API_fs_Hz != st->prev_API_fs_Hz && st->fs_kHz > 0) {
      return HALC_setup_input_resampler(st, st->fs_kHz);
    }
    return 0;
  }
  int fs_new = HALC_control_audio_bandwidth(st, target_rate_bps);
  int r = HALC_setup_input_resampler(st, fs_new);

  int p = 0;
  if (packet_size_ms == 20 || packet_size_ms == 40 || packet_size_ms == 60 ||
      packet_size_ms == 80 || packet_size_ms == 100) {
    if (packet_size_ms != st->packet_size_ms) {
      st->packet_size_ms = packet_size_ms;
      HALC_LBRR_reset(st);
    }
  } else {
    p = -3;
  }

  if (fs_new != st->fs_kHz) set_rate(st, fs_new);

  int c = 0;
  if (complexity >= 0 && complexity <= 2) {
    const int32_t* t = HALC_enc_complexity_settings[complexity];
    st->complexity = complexity;
    st->pitch_estimation_complexity = t[HALC_CPLX_PITCH_COMPLEXITY];
    st->pitch_estimation_threshold_Q16 = t[HALC_CPLX_PITCH_THRESHOLD_Q16];
    st->pitch_estimation_lpc_order = t[HALC_CPLX_PITCH_LPC_ORDER];
    st->shaping_order = t[HALC_CPLX_SHAPING_ORDER];
    /* Scaled by fs_kHz, so this block has to come after set_rate. */
    st->shape_lookahead = t[HALC_CPLX_LA_SHAPE_MS] * st->fs_kHz;
    st->decision_states = t[HALC_CPLX_DEL_DEC_STATES];
    st->use_interpolated_nlsfs = t[HALC_CPLX_NLSF_INTERPOLATION];
    st->ltp_quant_low_complexity = t[HALC_CPLX_LTP_LOW_COMPLEXITY];
    st->nlsf_msvq_survivors = t[HALC_CPLX_NLSF_SURVIVORS];
    /* Complexity 0 warps only when the caller's switch asks for it. */
    st->warp_factor_Q16 = (t[HALC_CPLX_WARPING_FORCED] || warping != 0) ? st->fs_kHz * 983 : 0;
  } else {
    c = -6;
  }
  if (st->pitch_estimation_lpc_order > st->lpc_order) st->pitch_estimation_lpc_order = st->lpc_order;
  st->shape_win_len = 5 * st->fs_kHz + 2 * st->shape_lookahead;

  if (target_rate_bps != st->target_rate_bps) {
    st->target_rate_bps = target_rate_bps;
    const int32_t* table = st->fs_kHz == 8    ? HALC_TargetRate_table_NB
                           : st->fs_kHz == 12 ? HALC_TargetRate_table_MB
                           : st->fs_kHz == 16 ? HALC_TargetRate_table_WB
                                              : HALC_TargetRate_table_SWB;
    for (int k = 1; k < 8; k++) {
      /* Finds the first table rate above the target and interpolates. Between 10000 and 12000 bps,
         a target of 11000 gives frac_Q6 = 32; Q1 values of 40 and 44 then give 2560 + 32 * 4 =
         2688, which is 21 in Q7. */
      if (target_rate_bps < table[k]) {
        int32_t frac_Q6 = ((target_rate_bps - table[k - 1]) << 6) / (table[k] - table[k - 1]);
        st->target_snr_Q7 = (HALC_SNR_table_Q1[k - 1] << 6) +
                            frac_Q6 * (HALC_SNR_table_Q1[k] - HALC_SNR_table_Q1[k - 1]);
        break;
      }
    }
  }

  int e;
  if (packet_loss_perc < 0 || packet_loss_perc > 100) {
    e = -5;
  } else {
    /* Codes from separate checks add up, so a bad packet size and a bad complexity give -9. A bad
       loss percentage replaces the sum, and a bad DTX switch overrides everything. */
    e = r + p + c;
  }
  st->packet_loss_perc = packet_loss_perc;

  int f = st->use_in_band_fec; /* stored from the caller's record by HALC_SDK_Encode */
  st->lbrr_enabled = f;
  if (f < 0 || f > 1) e += -7;
  if (target_rate_bps < st->lbrr_min_rate) {
    st->fec_snr_comp_Q8 = 0;
    st->lbrr_enabled = 0;
  } else {
    /* More loss means a smaller gain increase and thus a finer redundant copy: 10 percent gives 8
       - 5 = 3 and a compensation of 1536 - 384 = 1152, or 4.5 in Q8. From 16 percent on the
       increase is 0. */
    st->lbrr_gain_increase = 8 - (packet_loss_perc >> 1);
    if (st->lbrr_gain_increase < 0) st->lbrr_gain_increase = 0;
    if (f != 0 && packet_loss_perc > 1) {
      st->fec_snr_comp_Q8 = 1536 - st->lbrr_gain_increase * 128;
    } else {
      st->fec_snr_comp_Q8 = 0;
      st->lbrr_enabled = 0;
    }
  }

  st->use_dtx = use_dtx;
  st->controlled_since_last_payload = 1;
  if (use_dtx < 0 || use_dtx > 1) return -8;
  return e;
}

void HALC_LBRR_ctrl_FIX(const HALC_encoder_state* st, HALC_encoder_control* ctrl) {
  if (st->lbrr_enabled) {
    /* Only frames with activity above 128, half of the Q8 scale, are worth sending twice. */
    ctrl->lbrr_usage = (st->speech_activity_Q8 > 128 && st->packet_loss_perc > 1) ? 1 : 0;
  } else {
    ctrl->lbrr_usage = 0;
  }
}

void HALC_detect_SWB_input(HALC_encoder_state* st, const int16_t* samples, int count) {
  int16_t hp[HALC_MAX_FRAME_LENGTH];
  int n = count < 0 ? 0 : (count > HALC_MAX_FRAME_LENGTH ? HALC_MAX_FRAME_LENGTH : count);
  HALC_biquad(samples, HALC_SWB_detect_B_HP_Q13[0], HALC_SWB_detect_A_HP_Q13[0], st->swb_hp_state[0], hp, n);
  for (int i = 1; i < 3; i++) {
    HALC_biquad(hp, HALC_SWB_detect_B_HP_Q13[i], HALC_SWB_detect_A_HP_Q13[i], st->swb_hp_state[i], hp, n);
  }
  int32_t energy;
  int shift;
  HALC_sum_sqr_shift(&energy, &shift, hp, n);
  /* The sum of squares comes back shifted down, so the limit of 10 per sample is shifted alike:
     480 samples and a shift of 2 give 1200. */
  if (energy > (10 * n) >> shift) {
    st->swb_consec_samples += count;
    /* 7200 samples are 300 ms at 24 kHz. Quiet blocks subtract their length, so brief bursts do
       not add up over time, while swb_detected stays set once reached. */
    if (st->swb_consec_samples > 7200) st->swb_detected = 1;
  } else {
    st->swb_consec_samples -= count;
    if (st->swb_consec_samples < 0) st->swb_consec_samples = 0;
  }
  /* After more than 15 s of active speech without high-band energy, the input counts as wideband,
     which lets HALC_control_audio_bandwidth leave 24 kHz. */
  if (st->active_speech_ms > 15000 && st->swb_detected == 0) st->wb_detected = 1;
}
