/* Small fixed-point routines shared by the HALC core encoder and decoder: LPC <-> NLSF
 * conversion, stability test and bandwidth expansion, NLSF interpolation and weighting, FIR/MA
 * filters, the second-order sections, energies and inner products, the Q7 logarithm pair and
 * the two variable-cutoff input filters of the encoder.
 *
 * NLSFs are Q15 (0..32767 for 0..pi), LPC coefficients are prediction coefficients (the
 * analysis filter is 1 - sum A[k] z^-(k+1)). Input and output of the filters may be the same
 * array. None of these routines allocates. */
#ifndef HALC_SIGPROC_H_
#define HALC_SIGPROC_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALC_MAX_LPC_ORDER 16

/* LPC (Q16, changed by the bandwidth expansion it may need) to NLSF (Q15), d even, <= 16. */
void HALC_A2NLSF(int32_t* nlsf_Q15, int32_t* a_Q16, int d);
/* NLSF (Q15) to LPC (Q12). */
void HALC_NLSF2A(int16_t* a_Q12, const int32_t* nlsf_Q15, int d);
/* NLSF to an LPC filter that passes HALC_LPC_inverse_pred_gain (all zeros when none does). */
void HALC_NLSF2A_stable(int16_t* a_Q12, const int32_t* nlsf_Q15, int d);

/* Returns 1 if the filter is unstable, else 0 with the inverse prediction gain in Q30. */
int HALC_LPC_inverse_pred_gain(int32_t* inv_gain_Q30, const int16_t* a_Q12, int order);
int HALC_LPC_inverse_pred_gain_Q24(int32_t* inv_gain_Q30, const int32_t* a_Q24, int order);

void HALC_bwexpander(int16_t* a, int d, int32_t chirp_Q16);
void HALC_bwexpander_32(int32_t* a, int d, int32_t chirp_Q16);

/* out = x0 + ((x1 - x0) * factor) >> 2, factor Q2 in 0..4. */
void HALC_interpolate(int32_t* out, const int32_t* x0, const int32_t* x1, int factor_Q2, int d);
/* Laroia weights of an NLSF vector, d even and at least 2. */
void HALC_NLSF_VQ_weights_laroia(int32_t* weights, const int32_t* nlsf_Q15, int d);

void HALC_MA_Prediction(const int16_t* in, const int16_t* b_Q12, int32_t* state, int16_t* out,
                        int length, int order);
void HALC_LPC_analysis_filter(const int16_t* in, const int16_t* b_Q12, int16_t* state,
                              int16_t* out, int length, int order);
/* Second-order section, A and B in Q13; its output carries a +1 after rounding. */
void HALC_biquad(const int16_t* in, const int16_t* b_Q13, const int16_t* a_Q13, int32_t* state,
                 int16_t* out, int length);

/* Energy e and shift s with sum(x^2) ~ e * 2^s. The pairing of samples follows x's 4-byte
 * alignment (a 2-byte-offset start takes its first sample alone), as the result does. */
void HALC_sum_sqr_shift(int32_t* energy, int* shift, const int16_t* x, int length);
int32_t HALC_inner_prod_aligned(const int16_t* x, const int16_t* y, int length);
int64_t HALC_inner_prod16_aligned_64(const int16_t* x, const int16_t* y, int length);
void HALC_scale_copy_vector16(int16_t* out, const int16_t* in, int32_t gain_Q16, int length);
void HALC_scale_copy_vector_FIX(int16_t* out, const int16_t* in, int32_t gain, int length);

/* Q7 base-2 logarithm (128 = one octave) and its inverse. HALC_log2lin's domain ends at 3967:
 * larger arguments are taken as 3967 (its largest result, 2130706432), negative ones give 0. */
int32_t HALC_lin2log(int32_t x);
int32_t HALC_log2lin(int32_t y_Q7);
int16_t HALC_int16_array_maxabs(const int16_t* v, int length);

/* Transposed direct form II section, B and A in Q28 (|A| < 2). */
void HALC_biquad_alt(const int16_t* in, const int32_t* b_Q28, const int32_t* a_Q28, int32_t* state,
                     int16_t* out, int length);

/* The state of the encoder's input high-pass whose cutoff follows the lowest pitch frequency;
 * it lives in the encoder state (the filter is declared with the encoder's analysis). */
typedef struct {
  int32_t smoother1_Q15; /* fast smoother of the log2 cutoff; 200844 (log2 70 Hz) at init */
  int32_t smoother2_Q15; /* slow smoother */
  int32_t biquad_state[2];
} HALC_HP_variable_cutoff_state;

/* The low-pass that fades the audio bandwidth over many frames when the internal rate changes. */
typedef struct {
  int32_t biquad_state[2];
  int32_t transition_frame_no; /* 0 (or below): filter off */
  int32_t direction;           /* 0: bandwidth going down, 1: going up */
} HALC_LP_variable_cutoff_state;

void HALC_LP_variable_cutoff(HALC_LP_variable_cutoff_state* state, int16_t* out,
                             const int16_t* in, int length);

#ifdef __cplusplus
}
#endif

#endif /* HALC_SIGPROC_H_ */
