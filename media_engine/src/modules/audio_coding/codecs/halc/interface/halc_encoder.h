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

/* Delayed-decision quantiser of a prefiltered frame: n_states_delayed_decision candidates (at
 * most HALC_MAX_DEL_DEC_STATES), each starting from its own dither seed. The winner's starting
 * seed replaces ctrl->frame_seed, which the frame's coding then carries. */
void HALC_NSQ_del_dec(const HALC_encoder_state* st, HALC_encoder_control* ctrl,
                      HALC_nsq_state* nsq, const int16_t* x, int8_t* pulses, int nlsf_interp_Q2,
                      const int16_t lpc_coef_Q12[2][HALC_MAX_LPC_ORDER],
                      const int16_t* ltp_taps_Q14, const int16_t* shape_synthesis_Q13,
                      const int32_t* harmonic_shape_gain_Q14, const int32_t* spectral_tilt_Q14,
                      const int32_t* low_freq_shape_Q14, const int32_t* subframe_gain_Q16,
                      int32_t rd_lambda_Q10, int32_t ltp_state_scale_Q14);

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
