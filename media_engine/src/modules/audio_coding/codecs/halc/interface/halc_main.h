/* Routines of the HALC core decoder and of the parameter coding both directions. */
#ifndef HALC_MAIN_H_
#define HALC_MAIN_H_

#include <stdint.h>

#include "modules/audio_coding/codecs/halc/interface/halc_range_coder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_structs.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- NLSF decoding and sorting ---- */
void HALC_NLSF_MSVQ_decode(int32_t* nlsf_Q15, const HALC_NLSF_CB_struct* cb, const int* indices,
                           int order);
/* Enforces the minimum spacings d[0..L] of an NLSF vector of order L. */
void HALC_NLSF_stabilize(int32_t* nlsf_Q15, const int32_t* ndelta_min_Q15, int L);
/* The K smallest values in increasing order at the front, with their input positions. */
void HALC_insertion_sort_increasing(int32_t* a, int* idx, int L, int K);
/* The K largest values in decreasing order at the front, with their input positions. */
void HALC_insertion_sort_decreasing_int16(int16_t* a, int* idx, int L, int K);
void HALC_insertion_sort_increasing_all_values(int32_t* a, int L);

/* ---- Pitch ---- */
void HALC_decode_pitch(int lag_index, int contour_index, int* pitch_lags, int fs_kHz);

/* ---- Parameter and excitation entropy coding ---- */
void HALC_encode_parameters(HALC_encoder_state* st, const HALC_encoder_control* ctrl,
                            HALC_range_coder_state* rc, const int8_t* pulses);
void HALC_encode_pulses(HALC_range_coder_state* rc, int signal_type, int offset_type,
                        const int8_t* pulses, int frame_length);
/* Reads the pulses of one frame; writes the rate level into the control and reads its signal
 * and offset types. A block that asks for more than HALC_MAX_PULSE_SHIFTS escapes is corrupt:
 * the range coder's error is set and the frame is concealed. */
void HALC_decode_pulses(HALC_range_coder_state* rc, HALC_decoder_control* ctrl, int32_t* pulses,
                        int frame_length);
void HALC_shell_encoder(HALC_range_coder_state* rc, const int* magnitudes16);
void HALC_shell_decoder(int* magnitudes16, HALC_range_coder_state* rc, int pulse_sum);
void HALC_encode_signs(HALC_range_coder_state* rc, const int8_t* pulses, int length,
                       int signal_type, int offset_type, int rate_level);
void HALC_decode_signs(HALC_range_coder_state* rc, int32_t* pulses, int length, int signal_type,
                       int offset_type, int rate_level);
void HALC_gains_quant(int* indices, int32_t* gains_Q16, int* prev_index, int conditional);
void HALC_gains_dequant(int32_t* gains_Q16, const int* indices, int* prev_index, int conditional);

/* int8 pulses never need more than 7 halvings; more than this many escapes is corrupt. */
#define HALC_MAX_PULSE_SHIFTS 10

/* ---- Core decoder frame ---- */
int HALC_init_decoder(HALC_decoder_state* st);
void HALC_decoder_set_fs(HALC_decoder_state* st, int fs_kHz);
/* Decodes (action 0) or conceals (action 1) one frame into out (640 samples of room). Returns 0,
 * HALC_DEC_PAYLOAD_TOO_LARGE or HALC_DEC_PAYLOAD_ERROR. */
int HALC_decode_frame(HALC_decoder_state* st, int16_t* out, int16_t* n_samples,
                      const uint8_t* payload, int n_bytes, int action, int* used_bytes);
void HALC_decode_parameters(HALC_decoder_state* st, HALC_decoder_control* ctrl, int32_t* pulses,
                            int full_decoding);
void HALC_decode_core(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* xq,
                      const int32_t* q);
void HALC_decode_short_term_prediction(int32_t* vec_Q10, const int32_t* residual_Q10,
                                       int32_t* lpc_hist_Q14, const int16_t* A_Q12, int order,
                                       int length);
/* Where the rewhitening of the LTP history starts in output_hist: a decoded lag can exceed
 * frame_len - order - 2 at 12 kHz (lags up to 18 x fs + 9), so the start is kept at 0 or above. */
int HALC_rewhitening_start(int frame_len, int lag, int order);
void HALC_get_exc_rms_FIX(const HALC_encoder_control* ctrl, HALC_encoder_state* st);

/* ---- Concealment and comfort noise ---- */
void HALC_PLC_Reset(HALC_decoder_state* st);
void HALC_PLC(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal, int length,
              int lost);
void HALC_PLC_update(HALC_decoder_state* st, HALC_decoder_control* ctrl);
void HALC_PLC_conceal(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal);
void HALC_PLC_glue_frames(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal,
                          int length);
void HALC_CNG_Reset(HALC_decoder_state* st);
void HALC_CNG(HALC_decoder_state* st, HALC_decoder_control* ctrl, int16_t* signal, int length);
/* All-pole synthesis: state (Q14, newest last) and coefficients (Q12) read in pairs, so the
 * order is even and A_Q12 is aligned to four bytes; in and out may be the same array. */
void HALC_LPC_synthesis_order16(const int16_t* in, const int16_t* A_Q12, int32_t gain_Q26,
                                int32_t* state, int16_t* out, int length);
void HALC_LPC_synthesis_filter(const int16_t* in, const int16_t* A_Q12, int32_t gain_Q26,
                               int32_t* state, int16_t* out, int length, int order);

#ifdef __cplusplus
}
#endif

#endif /* HALC_MAIN_H_ */
