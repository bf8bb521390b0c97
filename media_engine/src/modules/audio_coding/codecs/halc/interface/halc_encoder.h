/* The HALC core encoder after the analysis: the noise-shaping quantisers and the prefilter.
 *
 * The quantisers run the decoder's synthesis on the pulses they choose, so quant_out of the
 * quantiser state is, sample for sample, what the decoder rebuilds from the coded frame. */
#ifndef HALC_ENCODER_H_
#define HALC_ENCODER_H_

#include <stdint.h>

#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most candidates the delayed-decision quantiser keeps. */
#define HALC_MAX_DEL_DEC_STATES 4

/* Quantiser used at complexity 0: shapes the noise itself through a warped filter on the coding
 * error; x is the unfiltered frame. shape_analysis_Q13 is not read. */
void HALC_NSQ_Mode0(const HALC_encoder_state* st, const HALC_encoder_control* ctrl,
                    HALC_nsq_state* nsq, const int16_t* x, int8_t* pulses, int nlsf_interp_Q2,
                    const int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER], const int16_t* ltp_taps_Q14,
                    const int16_t* shape_synthesis_Q13, const int32_t* harmonic_shape_gain_Q14,
                    const int32_t* spectral_tilt_Q14, const int32_t* low_freq_shape_Q14,
                    const int16_t* shape_analysis_Q13, const int32_t* subframe_gain_Q16,
                    int32_t rd_lambda_Q10, int32_t ltp_state_scale_Q14,
                    const int32_t* harmonic_boost_Q14);

/* Quantiser of a prefiltered frame, one decision per sample. */
void HALC_NSQ(const HALC_encoder_state* st, const HALC_encoder_control* ctrl, HALC_nsq_state* nsq,
              const int16_t* x, int8_t* pulses, int nlsf_interp_Q2,
              const int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER], const int16_t* ltp_taps_Q14,
              const int16_t* shape_synthesis_Q13, const int32_t* harmonic_shape_gain_Q14,
              const int32_t* spectral_tilt_Q14, const int32_t* low_freq_shape_Q14,
              const int32_t* subframe_gain_Q16, int32_t rd_lambda_Q10,
              int32_t ltp_state_scale_Q14);

/* Delayed-decision quantiser of a prefiltered frame: decision_states candidates (at
 * most HALC_MAX_DEL_DEC_STATES), each starting from its own dither seed. The winner's starting
 * seed replaces ctrl->frame_seed, which the frame's coding then carries. */
void HALC_NSQ_del_dec(const HALC_encoder_state* st, HALC_encoder_control* ctrl,
                      HALC_nsq_state* nsq, const int16_t* x, int8_t* pulses, int nlsf_interp_Q2,
                      const int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER],
                      const int16_t* ltp_taps_Q14, const int16_t* shape_synthesis_Q13,
                      const int32_t* harmonic_shape_gain_Q14, const int32_t* spectral_tilt_Q14,
                      const int32_t* low_freq_shape_Q14, const int32_t* subframe_gain_Q16,
                      int32_t rd_lambda_Q10, int32_t ltp_state_scale_Q14);

/* ---- Encoder control ---- */
/* Returns 0 or the sum of the errors of the SDK's encoder error list. */
int HALC_control_encoder_FIX(HALC_encoder_state* st, int packet_size_ms, int32_t target_rate_bps,
                             int packet_loss_perc, int use_dtx, int complexity, int warping);
int HALC_control_audio_bandwidth(HALC_encoder_state* st, int32_t target_rate_bps);
int HALC_setup_input_resampler(HALC_encoder_state* st, int fs_new_kHz);
void HALC_LBRR_ctrl_FIX(const HALC_encoder_state* st, HALC_encoder_control* ctrl);
void HALC_detect_SWB_input(HALC_encoder_state* st, const int16_t* samples, int count);

/* ---- Encoder frame ---- */
int HALC_init_encoder_FIX(HALC_encoder_state* st);
/* Encodes the frame in input (frame_length samples at the internal rate). n_bytes_out: in the
 * room of out, out the bytes written (0 when no packet is complete). Returns 0, -4 (no room: the
 * packet is dropped) or -9 (range coder error). */
int HALC_encode_frame_FIX(HALC_encoder_state* st, uint8_t* out, int16_t* n_bytes_out,
                          const int16_t* input, int16_t* refresh);
void HALC_LBRR_encode_FIX(HALC_encoder_state* st, HALC_encoder_control* ctrl, uint8_t* out,
                          int16_t* n_bytes, const int16_t* xfw);
void HALC_LBRR_reset(HALC_encoder_state* st);

/* ---- Prefilter ---- */
/* Runs the analysis half of the noise shaping on the frame x into xw, with st->prefilter. */
void HALC_prefilter_FIX(HALC_encoder_state* st, const HALC_encoder_control* ctrl, int16_t* xw,
                        const int16_t* x);
/* state int32[order + 1]; order even. */
void HALC_warped_LPC_analysis_filter_FIX(int32_t* state, int16_t* res, const int16_t* coef_Q13,
                                         const int16_t* input, int16_t lambda_Q16, int length,
                                         int order);

#ifdef __cplusplus
}
#endif

#endif /* HALC_ENCODER_H_ */
