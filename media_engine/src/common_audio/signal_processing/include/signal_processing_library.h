/*
 * Fixed-point signal-processing routines shared by every speech module: saturating vector
 * arithmetic, minimum and maximum searches, divisions with a defined result for a zero divisor,
 * an in-place complex FFT of up to 1024 points with a real-FFT wrapper, the two-band QMF
 * splitting filter, the all-pass resamplers by 2, random numbers and copy/fill helpers; the Q12
 * filters, square roots, Levinson-Durbin and autocorrelation of the speech models, and the
 * fixed-ratio resamplers between 48, 22, 16 and 8 kHz.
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

/* ---- Normalisation ------------------------------------------------------------------------ */

/* Left shifts that leave the two top bits of a different (0 for 0; 31 for -1). */
static inline int16_t TavroRtcSpl_NormW32(int32_t a) {
  const uint32_t v = a < 0 ? ~(uint32_t)a : (uint32_t)a;
  if (a == 0) return 0;
  return v == 0 ? 31 : (int16_t)(__builtin_clz(v) - 1);
}
/* Leading zero bits (0 for 0). */
static inline int16_t TavroRtcSpl_NormU32(uint32_t a) {
  return a == 0 ? 0 : (int16_t)__builtin_clz(a);
}
/* The 16-bit form of TavroRtcSpl_NormW32 (0 for 0; 15 for -1). */
static inline int16_t TavroRtcSpl_NormW16(int16_t a) {
  const uint32_t v = (uint32_t)(a < 0 ? ~(int32_t)a : (int32_t)a) & 0xFFFFu;
  if (a == 0) return 0;
  return v == 0 ? 15 : (int16_t)(__builtin_clz(v) - 17);
}
/* Position of the highest set bit plus one (0 for 0). */
static inline int16_t TavroRtcSpl_GetSizeInBits(uint32_t n) {
  return n == 0 ? 0 : (int16_t)(32 - __builtin_clz(n));
}

/* ---- Element-wise vector operations -------------------------------------------------------
 * The 32-bit intermediate is shifted arithmetically and stored as int16 by truncation (no
 * saturation); a length of 0 or less does nothing. */

/* out[i] = (in[i] * win[i]) >> right_shifts. */
void TavroRtcSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* win,
                                       int16_t length, int right_shifts);
/* out[i] = (in[i] * win[-i]) >> right_shifts: win points at the last window value. */
void TavroRtcSpl_ReverseWindowMult(int16_t* out, const int16_t* in, const int16_t* win,
                                   int16_t length, int right_shifts);
/* out[i] = (in1[i] + in2[i]) >> right_shifts. */
void TavroRtcSpl_AddTwoVectorsShift(int16_t* out, const int16_t* in1, const int16_t* in2,
                                    int16_t length, int right_shifts);
/* out[i] = (add_constant + gain * in[i]) >> right_shifts. */
void TavroRtcSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain,
                                       int32_t add_constant, int right_shifts, int length);
/* out[i] += (add_constant + gain * in[i]) >> right_shifts. */
void TavroRtcSpl_AccumulateAffineVector(int16_t* out, const int16_t* in, int16_t gain,
                                        int32_t add_constant, int right_shifts, int length);

/* ---- Q12 filters ----------------------------------------------------------------------------
 * Both clamp the 32-bit accumulator to -134217728 .. 134215679 and store (sum + 2048) >> 12, so
 * the outputs saturate at the int16 range. */

/* All-pole: out[i] = c[0] in[i] - sum over 0 < j < coefficients_length of c[j] out[i - j]. The
 * coefficients_length - 1 values before data_out hold the previous outputs. data_length > 0 and
 * coefficients_length > 1 are fatal checks. */
void TavroRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out,
                                 const int16_t* coefficients, int coefficients_length,
                                 int data_length);
/* FIR: out[i] = sum over j < B_length of B[j] in[i - j]; the B_length - 1 values before in are
 * its history. */
void TavroRtcSpl_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* B,
                                 int16_t B_length, int16_t length);
/* All-pole filter with Q12 coefficients a[1 .. a_length - 1] (a[0] is not read) and a
 * double-word output: filtered holds the samples and filtered_low the 12-bit remainders that
 * the next samples feed back. state and state_low hold the most recent outputs at their ends
 * and are updated (state_low_length is not consulted); state_length >= a_length - 1 is a fatal
 * check. Returns x_length. */
int TavroRtcSpl_FilterAR(const int16_t* a, int a_length, const int16_t* x, int x_length,
                         int16_t* state, int state_length, int16_t* state_low, int state_low_length,
                         int16_t* filtered, int16_t* filtered_low);

/* ---- Square roots ------------------------------------------------------------------------- */

/* Largest r with r * r <= value; 0 for value <= 0. */
int32_t TavroRtcSpl_SqrtFloor(int32_t value);
/* Fast approximation of the square root of |value| (-2^31 taken as 2^31 - 1), at most 46338. */
int32_t TavroRtcSpl_Sqrt(int32_t value);
/* sqrt(in) in Q31 for a normalised Q31 input in 0.5 .. 1, by a fifth-order polynomial. */
int32_t TavroRtcSpl_SqrtPolynomial(int32_t in);

/* ---- Linear prediction -------------------------------------------------------------------- */

/* Highest order TavroRtcSpl_LevinsonDurbin accepts. */
#define TAVRO_SPL_LEVINSON_MAX_ORDER 20

/* Q12 predictor A[0 .. order] (A[0] = 4096) and Q15 reflection coefficients K[0 .. order - 1]
 * from the autocorrelation R[0 .. order]. Returns 1 for a stable filter; 0 when a coefficient
 * beyond the first exceeds 32750 in magnitude (or overflows), with A untouched and K written up
 * to the failing coefficient. An order outside 1 .. TAVRO_SPL_LEVINSON_MAX_ORDER returns 0 and
 * writes nothing. */
int16_t TavroRtcSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, int16_t order);
/* Q12 predictor a[0 .. use_order] from Q15 reflection coefficients k[0 .. use_order - 1] by the
 * step-up recursion with rounding. use_order is at most TAVRO_SPL_LEVINSON_MAX_ORDER. */
void TavroRtcSpl_ReflCoefToLpc(const int16_t* k, int use_order, int16_t* a);
/* result[i] = sum over j of (in[j] * in[j + i]) >> *scale for lags 0 .. order, the scale chosen
 * so that the sums fit 32 bits. Returns order + 1; -1 with nothing written when order >
 * in_length or in_length < 0. A negative order is taken as in_length. */
int TavroRtcSpl_AutoCorrelation(const int16_t* in, int in_length, int order, int32_t* result,
                                int* scale);
/* Sum of in[i]^2 >> *scale, the scale from TavroRtcSpl_SquareScaling(vector, length, length). */
int32_t TavroRtcSpl_Energy(const int16_t* vector, int length, int* scale);
/* Right shift that keeps a sum of `times` squares of the vector's samples within 32 bits: the
 * significant bits of times minus the normalisation shift of the largest square, not below 0
 * (-32768 is not counted); 0 for an all-zero vector. */
int16_t TavroRtcSpl_SquareScaling(const int16_t* vector, int length, int times);

/* ---- Windows ------------------------------------------------------------------------------ */

/* The rising half of a Hanning window in Q14 over size values, ending in 16384. Sizes outside
 * 1 .. 1024 write nothing. */
void TavroRtcSpl_GetHanningWindow(int16_t* v, int16_t size);

/* ---- Fixed-ratio resamplers ----------------------------------------------------------------
 * Polyphase all-pass half-band filters (Q14 coefficients, four int32 cells per chain) and short
 * fractional FIR stages. Every conversion handles one 10 ms block; its state and its int32
 * scratch area are the caller's (sizes below). 22 kHz stands for 22050 Hz, 220 samples per
 * block. The reset functions zero the state. */

#define TAVRO_SPL_RESAMPLE_48TO16_STATE 32
#define TAVRO_SPL_RESAMPLE_48TO16_SCRATCH 496
#define TAVRO_SPL_RESAMPLE_16TO48_STATE 24
#define TAVRO_SPL_RESAMPLE_16TO48_SCRATCH 336
#define TAVRO_SPL_RESAMPLE_48TO8_STATE 40
#define TAVRO_SPL_RESAMPLE_48TO8_SCRATCH 496
#define TAVRO_SPL_RESAMPLE_22TO16_STATE 24
#define TAVRO_SPL_RESAMPLE_22TO16_SCRATCH 104
#define TAVRO_SPL_RESAMPLE_16TO22_STATE 16
#define TAVRO_SPL_RESAMPLE_16TO22_SCRATCH 88
#define TAVRO_SPL_RESAMPLE_22TO8_STATE 32
#define TAVRO_SPL_RESAMPLE_22TO8_SCRATCH 126
#define TAVRO_SPL_RESAMPLE_8TO22_STATE 24
#define TAVRO_SPL_RESAMPLE_8TO22_SCRATCH 98

/* 480 -> 160 samples. */
void TavroRtcSpl_Resample48To16(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch);
void TavroRtcSpl_ResetResample48To16(int32_t* state);
/* 160 -> 480 samples. */
void TavroRtcSpl_Resample16To48(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch);
void TavroRtcSpl_ResetResample16To48(int32_t* state);
/* 480 -> 80 samples. */
void TavroRtcSpl_Resample48To8(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch);
void TavroRtcSpl_ResetResample48To8(int32_t* state);
/* 220 -> 160 samples. */
void TavroRtcSpl_Resample22To16(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch);
void TavroRtcSpl_ResetResample22To16(int32_t* state);
/* 160 -> 220 samples. */
void TavroRtcSpl_Resample16To22(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch);
void TavroRtcSpl_ResetResample16To22(int32_t* state);
/* 220 -> 80 samples. */
void TavroRtcSpl_Resample22To8(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch);
void TavroRtcSpl_ResetResample22To8(int32_t* state);
/* 80 -> 220 samples. */
void TavroRtcSpl_Resample8To22(const int16_t* in, int16_t* out, int32_t* state, int32_t* scratch);
void TavroRtcSpl_ResetResample8To22(int32_t* state);

/* Half-band building blocks; state of 8 int32 (chain A cells 0 .. 3, chain B cells 4 .. 7), or 16
 * for the low-pass forms. len counts the inputs. */
/* len int16 -> len / 2 int32 (Q15). */
void TavroRtcSpl_AllpassDown2ShortToInt(const int16_t* in, int32_t len, int32_t* out,
                                        int32_t* state);
/* len int32 -> len / 2 int16, saturated; overwrites in. */
void TavroRtcSpl_AllpassDown2IntToShort(int32_t* in, int32_t len, int16_t* out, int32_t* state);
/* len int16 -> 2 len int32 (sample units). */
void TavroRtcSpl_AllpassUp2ShortToInt(const int16_t* in, int32_t len, int32_t* out, int32_t* state);
/* len int32 -> 2 len int32. */
void TavroRtcSpl_AllpassUp2IntToInt(const int32_t* in, int32_t len, int32_t* out, int32_t* state);
/* len int32 -> 2 len int16, saturated. */
void TavroRtcSpl_AllpassUp2IntToShort(const int32_t* in, int32_t len, int16_t* out, int32_t* state);
/* Half-band low-pass at the same rate, len int16 -> len int32 (sample units); state of 16. */
void TavroRtcSpl_AllpassLowpass2ShortToInt(const int16_t* in, int32_t len, int32_t* out,
                                           int32_t* state);
/* The same for int32 input (Q15). */
void TavroRtcSpl_AllpassLowpass2IntToInt(const int32_t* in, int32_t len, int32_t* out,
                                         int32_t* state);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_SIGNAL_PROCESSING_INCLUDE_SIGNAL_PROCESSING_LIBRARY_H_ */
