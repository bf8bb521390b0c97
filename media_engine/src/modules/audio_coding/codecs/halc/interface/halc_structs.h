/* State and per-frame control records of the HALC core decoder and encoder. Frame-sized buffers
 * hold 640 samples and histories 1280, although the core runs at internal rates of at most
 * 24 kHz (480-sample frames). */
#ifndef HALC_STRUCTS_H_
#define HALC_STRUCTS_H_

#include <stdint.h>

#include "modules/audio_coding/codecs/halc/interface/halc_range_coder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_resampler.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HALC_MAX_FRAME_LENGTH 640
#define HALC_MAX_SUBFRAME_LENGTH 160
#define HALC_NB_SUBFR 4
#define HALC_LTP_ORDER 5
#define HALC_MAX_NLSF_STAGES 10
#define HALC_MAX_FRAMES_PER_PACKET 5
#define HALC_MAX_PACKET_BYTES 1024
#define HALC_HB_MAX_SUBFRAME 80 /* high-band subframe of PESK: 32 kHz / 400 */

/* Signal types and frame terminations. */
enum { HALC_SIGNAL_VOICED = 0, HALC_SIGNAL_UNVOICED = 1 };
enum {
  HALC_LAST_FRAME = 0,
  HALC_MORE_FRAMES = 1,
  HALC_LBRR_VER1 = 2, /* a redundant copy of the previous packet follows */
  HALC_LBRR_VER2 = 3  /* a redundant copy of the packet two back follows */
};

/* Errors returned by the frame decoder (and added into HALC_SDK_Decode's result). */
enum { HALC_DEC_PAYLOAD_TOO_LARGE = -11, HALC_DEC_PAYLOAD_ERROR = -12 };

typedef struct {
  int32_t exc_buf_Q10[HALC_MAX_FRAME_LENGTH];
  int32_t smth_NLSF_Q15[HALC_MAX_LPC_ORDER];
  int32_t synth_state[HALC_MAX_LPC_ORDER];
  int32_t smth_gain_Q16;
  int32_t rand_seed;
  int32_t fs_kHz;
} HALC_CNG_struct;

typedef struct {
  int32_t pitch_L_Q8;
  int16_t LTP_coef_Q14[HALC_LTP_ORDER];
  int16_t prev_LPC_Q12[HALC_MAX_LPC_ORDER];
  int32_t last_frame_lost;
  int32_t rand_seed;
  int16_t rand_scale_Q14;
  int32_t conc_energy;
  int32_t conc_energy_shift;
  int16_t prev_LTP_scale_Q14;
  int32_t prev_gain_Q16[HALC_NB_SUBFR];
  int32_t fs_kHz;
} HALC_PLC_struct;

typedef struct {
  HALC_range_coder_state rc;
  int32_t last_inv_gain_Q16;
  int32_t ltp_hist_Q16[2 * HALC_MAX_FRAME_LENGTH];
  int32_t lpc_hist_Q14[HALC_MAX_SUBFRAME_LENGTH + HALC_MAX_LPC_ORDER];
  int32_t excitation_Q10[HALC_MAX_FRAME_LENGTH];
  int32_t residual_Q10[HALC_MAX_FRAME_LENGTH];
  int16_t output_hist[2 * HALC_MAX_FRAME_LENGTH];
  int32_t last_lag;
  int32_t last_gain_index;
  int32_t prev_type_offset;
  int32_t hp_state[2];
  const int16_t* hp_A;
  const int16_t* hp_B;
  int32_t fs_kHz;
  int32_t prev_API_rate;
  int32_t frame_len;
  int32_t subframe_len;
  int32_t lpc_order;
  int32_t prev_NLSF_Q15[HALC_MAX_LPC_ORDER];
  int32_t first_frame_after_reset;
  int32_t bytes_left;
  int32_t frames_decoded;
  int32_t frames_in_packet;
  int32_t more_internal_frames;
  int32_t frame_termination;
  /* High band of the split-band layer. */
  int32_t hb_NLSF_Q15[16];
  int32_t hb_gain;
  int16_t hb_synth_mem[16 + HALC_HB_MAX_SUBFRAME];
  HALC_resampler_state resampler;
  const HALC_NLSF_CB_struct* nlsf_cb[2]; /* [0] voiced, [1] unvoiced */
  int32_t vad_flag;
  int32_t no_lbrr_counter;
  int32_t lbrr_offset;
  HALC_CNG_struct cng;
  int32_t lost_frames;
  int32_t last_signal_type;
  HALC_PLC_struct plc;
} HALC_decoder_state;

typedef struct {
  int32_t pitch_lags[HALC_NB_SUBFR];
  int32_t subframe_gain_Q16[HALC_NB_SUBFR];
  int32_t frame_seed;
  /* Row 0 for the first half of the frame, row 1 for the second; read in pairs. */
  int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER] __attribute__((aligned(4)));
  int16_t ltp_taps_Q14[HALC_NB_SUBFR * HALC_LTP_ORDER];
  int32_t ltp_state_scale_Q14;
  int32_t per_index;
  int32_t rate_level_index;
  int32_t offset_type;
  int32_t signal_type;
  int32_t nlsf_interp_Q2;
} HALC_decoder_control;

#define HALC_VAD_N_BANDS 4
#define HALC_MAX_SHAPE_LPC_ORDER 16
#define HALC_LA_SHAPE_MAX 120 /* 5 ms at 24 kHz */

/* Voice activity detector: four bands from three two-band splits, a noise floor per band. */
typedef struct {
  int32_t ana_state[2];   /* split of the whole band */
  int32_t ana_state1[2];  /* split of the lower half */
  int32_t ana_state2[2];  /* split of the lower quarter */
  int32_t xnrg_subfr[HALC_VAD_N_BANDS];  /* last subframe's energy, carried to the next frame */
  int32_t nrg_ratio_smth_Q8[HALC_VAD_N_BANDS];
  int16_t hp_state;       /* differentiator state of the lowest band */
  int32_t nl[HALC_VAD_N_BANDS];      /* noise level */
  int32_t inv_nl[HALC_VAD_N_BANDS];  /* INT32_MAX / noise level */
  int32_t noise_level_bias[HALC_VAD_N_BANDS];
  int32_t counter;        /* frames seen; fast adaptation below 1000 */
} HALC_VAD_state;

/* Noise-shaping memory. */
typedef struct {
  int32_t last_gain_index;
  int32_t harm_boost_smth_Q16;
  int32_t harm_shape_gain_smth_Q16;
  int32_t tilt_smth_Q16;
} HALC_shape_state;

/* Noise-shaping quantiser state, one for the frame and one for the in-band redundancy encoder.
 * Histories are kept in the scale of the current inverse gain. */
typedef struct {
  int16_t quant_out[2 * HALC_MAX_FRAME_LENGTH]; /* previous frame, then the frame being coded */
  int32_t ltp_shape_Q10[2 * HALC_MAX_FRAME_LENGTH];
  int32_t lpc_hist_Q14[HALC_MAX_SUBFRAME_LENGTH + 32]; /* 32 carried, then the subframe */
  int32_t ar_shape_Q14[HALC_MAX_SHAPE_LPC_ORDER];
  int32_t coding_err_Q14;
  int32_t warp_chain_Q14[HALC_MAX_SHAPE_LPC_ORDER];
  int32_t harm_hist_Q10[2 * HALC_MAX_FRAME_LENGTH];
  int32_t low_freq_Q12;
  int32_t warp_low_freq_Q12;
  int32_t harm_last_Q12;
  int32_t last_lag;
  int32_t ltp_pos;
  int32_t shape_pos;
  int32_t dither_seed;
  int32_t last_inv_gain_Q16;
  int32_t rewhitened;
} HALC_nsq_state;

/* Noise-shaping prefilter state. */
typedef struct {
  int16_t harm_buf[512]; /* circular, newest at harm_buf_pos, moving downwards */
  int32_t warp_state_Q14[HALC_MAX_SHAPE_LPC_ORDER + 1];
  int32_t harm_buf_pos;
  int32_t lf_ar_Q12;
  int32_t lf_ma_Q12;
  int32_t harm_hp_prev;
  int32_t last_lag;
} HALC_prefilter_state;

/* The encoder's per-frame control record: first the fields that are coded into the bitstream
 * with the lags and the frame's redundancy usage, then the quantised parameters, then the
 * noise-shaping, gain and analysis fields. */
typedef struct {
  int32_t lag_index;
  int32_t contour_index;
  int32_t per_index;
  int32_t ltp_index[HALC_NB_SUBFR];
  int32_t nlsf_indices[HALC_MAX_NLSF_STAGES];
  int32_t nlsf_interp_Q2;
  int32_t gain_indices[HALC_NB_SUBFR];
  int32_t frame_seed;
  int32_t ltp_scale_index;
  int32_t rate_level_index;
  int32_t offset_type;
  int32_t signal_type;
  int32_t pitch_lags[HALC_NB_SUBFR];
  int32_t lbrr_usage; /* 1: this frame's redundant copy goes with the next packet */
  /* Quantised parameters. */
  int32_t subframe_gain_Q16[HALC_NB_SUBFR];
  /* Row 0 for the first half of the frame, row 1 for the second; read in pairs. */
  int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER] __attribute__((aligned(4)));
  int16_t ltp_taps_Q14[HALC_NB_SUBFR * HALC_LTP_ORDER];
  int32_t ltp_state_scale_Q14;
  /* Analysis results of the frame, filled before quantisation. */
  int32_t pred_gain_Q16;        /* whitening gain of the pitch analysis' LPC */
  int32_t input_tilt_Q15;       /* from the voice activity detector */
  int32_t band_quality_Q15[HALC_VAD_N_BANDS];
  int32_t current_snr_Q7;
  int32_t input_quality_Q14;
  int32_t coding_quality_Q14;
  int32_t sparseness_Q8;
  int32_t prefilter_gain_Q14[HALC_NB_SUBFR];
  int16_t shape_analysis_Q13[HALC_NB_SUBFR * HALC_MAX_SHAPE_LPC_ORDER];
  int16_t shape_synthesis_Q13[HALC_NB_SUBFR * HALC_MAX_SHAPE_LPC_ORDER];
  int32_t low_freq_shape_Q14[HALC_NB_SUBFR]; /* high half the AR tap, low half the MA tap */
  int32_t harmonic_boost_Q14[HALC_NB_SUBFR];
  int32_t harmonic_shape_gain_Q14[HALC_NB_SUBFR];
  int32_t spectral_tilt_Q14[HALC_NB_SUBFR];
  int32_t ltp_pred_gain_Q7;
  int32_t res_energy[HALC_NB_SUBFR]; /* residual energy per subframe, mantissa ... */
  int32_t res_energy_q[HALC_NB_SUBFR]; /* ... and its Q domain */
  int32_t rd_lambda_Q10;
  int32_t pitch_freq_low_Hz; /* lowest pitch frequency, 80 .. 150, from the input high-pass */
} HALC_encoder_control;

/* The encoder state: first the fields that the parameter coder and HALC_get_exc_rms_FIX use,
 * then those of the frame analysis. */
typedef struct {
  int32_t frames_in_packet_so_far; /* 0: this frame opens the packet */
  int32_t prev_type_offset;        /* written by HALC_encode_parameters */
  int32_t fs_kHz;
  const HALC_NLSF_CB_struct* nlsf_cb[2];
  int32_t frame_len;
  int32_t subframe_len;
  int32_t vad_flag;
  int8_t pulses[HALC_MAX_FRAME_LENGTH];
  int32_t exc_level_Q15[HALC_NB_SUBFR]; /* written by HALC_get_exc_rms_FIX */

  /* Settings of the analysis, written by the encoder control. */
  int32_t lpc_order;                      /* 10 or 16 */
  int32_t complexity;                     /* 0, 1 or 2 */
  int32_t la_pitch;                       /* pitch look-ahead, samples */
  int32_t pitch_lpc_win_length;           /* samples */
  int32_t min_pitch_lag;                  /* the rate's lag range: 3 ms .. 18 ms, samples */
  int32_t max_pitch_lag;
  int32_t pitch_estimation_lpc_order;
  int32_t pitch_estimation_threshold_Q16;
  int32_t pitch_estimation_complexity;
  int32_t shape_lookahead;                /* noise-shaping look-ahead, samples */
  int32_t shape_win_len;                  /* samples */
  int32_t shaping_order;                  /* 8, 12 or 16 (even) */
  int32_t warp_factor_Q16;                /* warping of the noise shaping, Q16; 0 = none */
  int32_t target_snr_Q7;
  int32_t buffered_ms;
  int32_t fec_snr_comp_Q8;
  int32_t decision_states;
  int32_t mu_ltp_Q8;                      /* LTP rate weight */
  int32_t ltp_quant_low_complexity;
  int32_t nlsf_msvq_survivors;
  int32_t use_interpolated_nlsfs;
  int32_t packet_size_ms;
  int32_t packet_loss_perc;

  /* Running analysis state, carried from frame to frame. */
  int32_t first_frame_after_reset;
  int32_t speech_activity_Q8;
  int32_t prev_signal_type;
  int32_t prev_lag;                       /* last pitch lag of the previous frame, 0 if unvoiced */
  int32_t ltp_corr_Q15;
  int32_t avg_gain_Q16;
  int32_t hp_ltp_pred_gain_Q7;            /* high-passed LTP coding gain */
  int32_t prev_ltp_pred_gain_Q7;
  int32_t prev_nlsfq_Q15[HALC_MAX_LPC_ORDER];
  HALC_VAD_state vad;
  HALC_shape_state shape;
  /* The previous frame, the current frame and the noise-shaping look-ahead. */
  int16_t x_buf[2 * HALC_MAX_FRAME_LENGTH + HALC_LA_SHAPE_MAX];
  HALC_prefilter_state prefilter;

  /* Encoder control: rates, bandwidth switching, redundancy and DTX settings. */
  int32_t API_fs_Hz;
  int32_t prev_API_fs_Hz;          /* API rate at the last resampler setup */
  int32_t max_internal_fs_kHz;
  int32_t bitrate_threshold_up;
  int32_t bitrate_threshold_down;
  int32_t lbrr_min_rate;
  int32_t target_rate_bps;         /* stored rate; 0 forces the SNR to be recomputed */
  int32_t use_in_band_fec;
  int32_t lbrr_enabled;
  int32_t lbrr_gain_increase;
  int32_t use_dtx;
  int32_t in_dtx;
  int32_t no_speech_counter;
  int32_t controlled_since_last_payload;
  int32_t bitrate_diff;            /* bandwidth accumulator, at most 0 */
  HALC_LP_variable_cutoff_state lp;
  HALC_HP_variable_cutoff_state hp;
  /* Super-wideband input detector. */
  int32_t swb_hp_state[3][2];
  int32_t swb_consec_samples;
  int32_t swb_detected;
  int32_t wb_detected;
  int32_t active_speech_ms;
  HALC_resampler_state resampler;

  /* Frame and packet buffers. */
  int32_t input_buf_ix;
  int16_t input_buf[HALC_MAX_FRAME_LENGTH]; /* the new frame at the internal rate */
  HALC_range_coder_state rc;
  HALC_range_coder_state rc_lbrr;
  int8_t pulses_lbrr[HALC_MAX_FRAME_LENGTH];
  struct {
    uint8_t payload[HALC_MAX_PACKET_BYTES];
    int32_t n_bytes;
    int32_t usage; /* 0 none, 1 add to the next packet, 2 to the packet after next */
  } lbrr_buf[2];
  int32_t oldest_lbrr_idx;
  int32_t lbrr_prev_last_gain_index;
  HALC_nsq_state nsq;
  HALC_nsq_state nsq_lbrr;
  int32_t frame_counter;
  int32_t bytes_at_prev_frame;

  /* High band of the split-band layer: a core frame and 5 ms of history at the low band's rate,
   * then the new frame. */
  int16_t hb_buf[2 * HALC_MAX_FRAME_LENGTH + HALC_LA_SHAPE_MAX];
  int32_t hb_NLSF_Q15[HALC_NB_SUBFR][16];
  int32_t hb_low_rate_logged; /* PESK below the rate that keeps the core at 16 kHz, said once */
} HALC_encoder_state;

#ifdef __cplusplus
}
#endif

#endif /* HALC_STRUCTS_H_ */
