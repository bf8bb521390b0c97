/*
 * Fixed-point signal-processing routines shared by every speech module: saturating vector
 * arithmetic, minimum and maximum searches, divisions with a defined result for a zero divisor,
 * an in-place complex FFT of up to 1024 points with a real-FFT wrapper, the two-band QMF
 * splitting filter, the all-pass resamplers by 2, random numbers and copy/fill helpers.
 *
 * Conventions: int16 vectors with int lengths; "saturate" clamps to the int16 or int32 range;
 * Qn is a fixed-point value with n fraction bits; shifts of negative values are arithmetic and
 * sums wrap (the tree is built with -fwrapv).
 *
 * Thirteen routines are reached through function pointers that TavroRtcSpl_Init() installs once
 * per process; every module's create function calls it first. The pointers already hold the
 * generic routines before that, so a missed call cannot jump through null.
 *
 * Usable from C and C++.
 */
#ifndef COMMON_AUDIO_SIGNAL_PROCESSING_INCLUDE_SIGNAL_PROCESSING_LIBRARY_H_
#define COMMON_AUDIO_SIGNAL_PROCESSING_INCLUDE_SIGNAL_PROCESSING_LIBRARY_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Set-up ------------------------------------------------------------------------------ */

/* Installs the function-pointer routines; runs once per process, safe for concurrent calls. */
void TavroRtcSpl_Init(void);

/* ---- Function-pointer routines ------------------------------------------------------------ */

struct RealFFT;

/* Largest absolute value, 32768 reported as 32767; -1 for null or length <= 0. */
typedef int16_t (*SplMaxAbsValueW16Fn)(const int16_t* vector, int length);
/* Largest absolute value, capped at 2147483647; -1 for null or length <= 0. */
typedef int32_t (*SplMaxAbsValueW32Fn)(const int32_t* vector, int length);
/* Largest value; -32768 for null or length <= 0. */
typedef int16_t (*SplMaxValueW16Fn)(const int16_t* vector, int length);
/* Largest value; -2147483648 for null or length <= 0. */
typedef int32_t (*SplMaxValueW32Fn)(const int32_t* vector, int length);
/* Smallest value; 32767 for null or length <= 0. */
typedef int16_t (*SplMinValueW16Fn)(const int16_t* vector, int length);
/* Smallest value; 2147483647 for null or length <= 0. */
typedef int32_t (*SplMinValueW32Fn)(const int32_t* vector, int length);
/* out[i] = sum over j < dim_seq of (seq1[j] * seq2[j + i * step_seq2]) >> right_shifts, each
 * product shifted before it is added; i < dim_cross_correlation. */
typedef void (*SplCrossCorrelationFn)(int32_t* cross_correlation, const int16_t* seq1,
                                      const int16_t* seq2, int dim_seq, int dim_cross_correlation,
                                      int right_shifts, int step_seq2);
/* Q12 FIR and decimation: for n = delay, delay + factor, ... (data_out_length outputs),
 * out = saturate((2048 + sum over j of in[n - j] * coefficients[j]) >> 12). Reads up to
 * coefficients_length - 1 samples before in[delay]. -1 and nothing written for
 * data_out_length or coefficients_length <= 0, factor <= 0, or
 * data_in_length < delay + factor * (data_out_length - 1) + 1; else 0. */
typedef int (*SplDownsampleFastFn)(const int16_t* data_in, int data_in_length, int16_t* data_out,
                                   int data_out_length, const int16_t* coefficients,
                                   int coefficients_length, int factor, int delay);
/* out = (gain1 * in1 + gain2 * in2 + 2^right_shifts / 2) >> right_shifts, stored as int16;
 * -1 for null vectors, length <= 0 or right_shifts < 0; else 0. */
typedef int (*SplScaleAndAddVectorsWithRoundFn)(const int16_t* in_vector1, int16_t in_vector1_scale,
                                                const int16_t* in_vector2, int16_t in_vector2_scale,
                                                int right_shifts, int16_t* out_vector, int length);
/* Real-FFT object of 2^order points; null for an order outside 1..10 or no memory. */
typedef struct RealFFT* (*SplCreateRealFFTFn)(int order);
/* Null is accepted. */
typedef void (*SplFreeRealFFTFn)(struct RealFFT* self);
/* Bins 0 .. 2^(order-1) of real_data_in (2^order values) as interleaved (re, im) pairs in
 * complex_data_out (2^order + 2 values), divided by 2^order; returns 0. */
typedef int (*SplRealForwardFFTFn)(struct RealFFT* self, const int16_t* real_data_in,
                                   int16_t* complex_data_out);
/* Real signal (2^order values) from bins 0 .. 2^(order-1) (2^order + 2 values); returns the
 * right shift the block scaling applied, so the signal is real_data_out << result. */
typedef int (*SplRealInverseFFTFn)(struct RealFFT* self, const int16_t* complex_data_in,
                                   int16_t* real_data_out);

extern SplMaxAbsValueW16Fn TavroRtcSpl_MaxAbsValueW16;
extern SplMaxAbsValueW32Fn TavroRtcSpl_MaxAbsValueW32;
extern SplMaxValueW16Fn TavroRtcSpl_MaxValueW16;
extern SplMaxValueW32Fn TavroRtcSpl_MaxValueW32;
extern SplMinValueW16Fn TavroRtcSpl_MinValueW16;
extern SplMinValueW32Fn TavroRtcSpl_MinValueW32;
extern SplCrossCorrelationFn TavroRtcSpl_CrossCorrelation;
extern SplDownsampleFastFn TavroRtcSpl_DownsampleFast;
extern SplScaleAndAddVectorsWithRoundFn TavroRtcSpl_ScaleAndAddVectorsWithRound;
extern SplCreateRealFFTFn TavroRtcSpl_CreateRealFFT;
extern SplFreeRealFFTFn TavroRtcSpl_FreeRealFFT;
extern SplRealForwardFFTFn TavroRtcSpl_RealForwardFFT;
extern SplRealInverseFFTFn TavroRtcSpl_RealInverseFFT;

/* The generic routines behind the pointers. */
int16_t TavroRtcSpl_MaxAbsValueW16C(const int16_t* vector, int length);
int32_t TavroRtcSpl_MaxAbsValueW32C(const int32_t* vector, int length);
int16_t TavroRtcSpl_MaxValueW16C(const int16_t* vector, int length);
int32_t TavroRtcSpl_MaxValueW32C(const int32_t* vector, int length);
int16_t TavroRtcSpl_MinValueW16C(const int16_t* vector, int length);
int32_t TavroRtcSpl_MinValueW32C(const int32_t* vector, int length);
void TavroRtcSpl_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1,
                                   const int16_t* seq2, int dim_seq, int dim_cross_correlation,
                                   int right_shifts, int step_seq2);
int TavroRtcSpl_DownsampleFastC(const int16_t* data_in, int data_in_length, int16_t* data_out,
                                int data_out_length, const int16_t* coefficients,
                                int coefficients_length, int factor, int delay);
int TavroRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1, int16_t in_vector1_scale,
                                             const int16_t* in_vector2, int16_t in_vector2_scale,
                                             int right_shifts, int16_t* out_vector, int length);
struct RealFFT* TavroRtcSpl_CreateRealFFTC(int order);
void TavroRtcSpl_FreeRealFFTC(struct RealFFT* self);
int TavroRtcSpl_RealForwardFFTC(struct RealFFT* self, const int16_t* real_data_in,
                                int16_t* complex_data_out);
int TavroRtcSpl_RealInverseFFTC(struct RealFFT* self, const int16_t* complex_data_in,
                                int16_t* real_data_out);

/* ---- Divisions ---------------------------------------------------------------------------- */

/* num / den; den 0 gives 4294967295. */
uint32_t TavroRtcSpl_DivU32U16(uint32_t num, uint16_t den);
/* num / den truncated; den 0 gives 2147483647 (as does the one overflowing quotient,
 * -2147483648 / -1). */
int32_t TavroRtcSpl_DivW32W16(int32_t num, int16_t den);
/* num / den as int16 (low 16 bits of the quotient); den 0 gives 32767. */
int16_t TavroRtcSpl_DivW32W16ResW16(int32_t num, int16_t den);
/* num / den in Q31 by 31 steps of restoring division on the magnitudes; 0 for num 0; negative
 * when exactly one operand is negative. Meant for |num| < |den|. */
int32_t TavroRtcSpl_DivResultInQ31(int32_t num, int32_t den);
/* num / den for a normalised Q31 denominator given as its high word and its low 15 bits
 * (den = den_hi << 16 + den_low << 1); the result is in Q31 for num < den. */
int32_t TavroRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);

/* ---- Index searches: first index on ties, -1 for null or length <= 0 ---------------------- */

int TavroRtcSpl_MaxAbsIndexW16(const int16_t* vector, int length);
int TavroRtcSpl_MaxIndexW16(const int16_t* vector, int length);
int TavroRtcSpl_MaxIndexW32(const int32_t* vector, int length);
int TavroRtcSpl_MinIndexW16(const int16_t* vector, int length);
int TavroRtcSpl_MinIndexW32(const int32_t* vector, int length);

/* ---- FFT ---------------------------------------------------------------------------------- */

/* In-place radix-2 decimation-in-time FFT of 2^stages complex points, interleaved (re, im) and
 * given in bit-reversed order. Every stage halves, so the result is the transform divided by
 * 2^stages. Mode 0 truncates the twiddle products, mode 1 rounds them with more precision.
 * 0, or -1 for more than 1024 points. */
int TavroRtcSpl_ComplexFFT(int16_t* frfi, int stages, int mode);
/* In-place inverse FFT (same layout and modes) with block scaling: before each stage the data
 * are shifted right by 0, 1 or 2 bits so that they cannot overflow. Returns the total right
 * shift, or -1 for more than 1024 points. */
int TavroRtcSpl_ComplexIFFT(int16_t* frfi, int stages, int mode);
/* Permutes the 2^stages complex (re, im) pairs into bit-reversed order. */
void TavroRtcSpl_ComplexBitReverse(int16_t* complex_data, int stages);

/* ---- Vector arithmetic -------------------------------------------------------------------- */

/* out = in >> right_shifts for right_shifts > 0, else in << -right_shifts. */
void TavroRtcSpl_VectorBitShiftW16(int16_t* out_vector, int length, const int16_t* in_vector,
                                   int right_shifts);
void TavroRtcSpl_VectorBitShiftW32(int32_t* out_vector, int length, const int32_t* in_vector,
                                   int right_shifts);
/* The same from int32 to int16, saturated. */
void TavroRtcSpl_VectorBitShiftW32ToW16(int16_t* out_vector, int length, const int32_t* in_vector,
                                        int right_shifts);
/* out = (gain * in) >> right_shifts, keeping the low 16 bits. */
void TavroRtcSpl_ScaleVector(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                             int length, int right_shifts);
/* The same, saturated. */
void TavroRtcSpl_ScaleVectorWithSat(const int16_t* in_vector, int16_t* out_vector, int16_t gain,
                                    int length, int right_shifts);
/* out = ((gain1 * in1) >> shift1) + ((gain2 * in2) >> shift2), keeping the low 16 bits. */
void TavroRtcSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1,
                                    const int16_t* in2, int16_t gain2, int shift2, int16_t* out,
                                    int length);
/* Sum of (v1[i] * v2[i]) >> scaling, each product shifted, as int32. */
int32_t TavroRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, int length,
                                        int scaling);
/* a[i] = saturate(a[i] + b[i]), in place. */
void TavroRtcSpl_AddSatW16(int16_t* a, const int16_t* b, size_t length);

/* ---- Band splitting and resampling by 2 --------------------------------------------------- */

/* Three cascaded first-order all-pass sections with Q16 coefficients[3] and state[6]; works in
 * place on in_data as scratch and leaves the result in out_data. */
void TavroRtcSpl_AllPassQMF(int32_t* in_data, int data_length, int32_t* out_data,
                            const uint16_t* filter_coefficients, int32_t* filter_state);
/* Splits 320 full-band samples into 160 low-band and 160 high-band samples. Each filter state
 * holds 6 int32 per channel, owned by the caller and zeroed before the first call. */
void TavroRtcSpl_AnalysisQMF(const int16_t* in_data, int16_t* low_band, int16_t* high_band,
                             int32_t* filter_state1, int32_t* filter_state2);
/* Merges 160 low-band and 160 high-band samples into 320 full-band samples. */
void TavroRtcSpl_SynthesisQMF(const int16_t* low_band, const int16_t* high_band, int16_t* out_data,
                              int32_t* filter_state1, int32_t* filter_state2);
/* Halves the rate: len / 2 outputs from len inputs; state of 8 int32, zeroed before the first
 * call. */
void TavroRtcSpl_DownsampleBy2(const int16_t* in, int len, int16_t* out, int32_t* filt_state);
/* Doubles the rate: 2 * len outputs; state of 8 int32, zeroed before the first call. */
void TavroRtcSpl_UpsampleBy2(const int16_t* in, int len, int16_t* out, int32_t* filt_state);

/* ---- Random numbers ----------------------------------------------------------------------- */

/* seed = (seed * 69069 + 1) & 0x7FFFFFFF; returns the new seed. */
uint32_t TavroRtcSpl_IncreaseSeed(uint32_t* seed);
/* Advances the seed and returns seed >> 16 (0 .. 32767). */
int16_t TavroRtcSpl_RandU(uint32_t* seed);
/* Advances the seed and returns a Gaussian value (Q13, spread 1.0) from a 256-entry table
 * indexed by seed >> 23. */
int16_t TavroRtcSpl_RandN(uint32_t* seed);
/* Fills length values as TavroRtcSpl_RandU; returns length. */
int TavroRtcSpl_RandUArray(int16_t* vector, int length, uint32_t* seed);

/* ---- Copy and fill ------------------------------------------------------------------------ */

/* Nothing for length <= 0. */
void TavroRtcSpl_MemSetW16(int16_t* vector, int16_t set_value, int length);
void TavroRtcSpl_MemSetW32(int32_t* vector, int32_t set_value, int length);
/* Fill with 0 or 1; return length (nothing filled for length <= 0). */
int TavroRtcSpl_ZerosArrayW16(int16_t* vector, int length);
int TavroRtcSpl_ZerosArrayW32(int32_t* vector, int length);
int TavroRtcSpl_OnesArrayW16(int16_t* vector, int length);
int TavroRtcSpl_OnesArrayW32(int32_t* vector, int length);
/* dest_end[-i] = src[i] for i < length: src reversed, ending at dest_end. */
void TavroRtcSpl_MemCpyReversedOrder(int16_t* dest_end, const int16_t* src, int length);
/* Copies the last `samples` values of in (in_length values) to out; returns samples. */
int TavroRtcSpl_CopyFromEndW16(const int16_t* in, int in_length, int samples, int16_t* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_SIGNAL_PROCESSING_INCLUDE_SIGNAL_PROCESSING_LIBRARY_H_ */
