/*
 * Double-precision LPC building blocks of the voice-activity processing: autocorrelation,
 * Levinson-Durbin, all-pole, all-zero and pole-zero filters, and, without a caller in the
 * system, a low/high-band LPC analysis with model gains, a spectral-flatness scale and a
 * 240-point time-to-spectrum transform pair over a mixed-radix complex FFT.
 *
 * All routines are stateless unless a state is passed, single-threaded and allocation-free.
 * Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_VAD_LPC_DOUBLE_H_
#define MODULES_AUDIO_PROCESSING_VAD_LPC_DOUBLE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* r[lag] = sum over n < N - lag of x[n] x[n + lag], lag = 0 .. order; nothing for order < 0. */
void TavroRtcLpc_AutoCorrelation(double* r, const double* x, int N, int order);

/* a[0 .. order] (a[0] = 1) and reflection coefficients k[0 .. order - 1] from r[0 .. order];
 * returns the residual energy. r[0] < 1e-10 gives a = 1, 0, ..., k = 0 and 0. */
double TavroRtcLpc_LevinsonDurbin(double* a, double* k, const double* r, int order);

/* In place on x[0 .. length - 1]; x[-order .. -1] is the history. Coefficients are normalised
 * by a[0] unless it is 1 within 1e-4. */
void TavroRtcLpc_AllPoleFilter(double* x, const double* a, int length, int order);

/* out[n] = sum over k <= order of b[k] in[n - k]; in[-order .. -1] is the history. */
void TavroRtcLpc_AllZeroFilter(const double* in, const double* b, int length, int order,
                               double* out);

/* All-zero filter of in into out, then the all-pole filter of out in place; out[-order .. -1]
 * is the pole history. */
void TavroRtcLpc_ZeroPoleFilter(const double* in, const double* b, const double* a, int length,
                                int order, double* out);

/* out[i] = in[i] coefficient^i. */
void TavroRtcLpc_BandwidthExpand(double* out, const double* in, double coefficient, int16_t length);

/* Spectral flatness scale of a 240-sample block in quarters of 60, with the previous block's
 * last quarter energy in *previous_energy (updated). exp(-1.4 / (1 + 0.4 D)). */
double TavroRtcLpc_SpectralFlatnessScale(const double* block, double* previous_energy);
/* The variant over quarters starting 12 samples later (block holds 252 samples), damped by the
 * mean of four Q12 pitch gains: exp(-1.4 exp(-200 g^3) / (1 + 0.4 D)). */
double TavroRtcLpc_SpectralFlatnessScalePitch(const double* block, const int16_t* pitch_gains_q12,
                                              double* previous_energy);

/* Correlation history of the low-band analysis. */
typedef struct {
  double low_corr[13];    /* smoothed order-12 correlations of the low band */
  double high_corr[7];    /* smoothed order-6 correlations of the upper companion */
  double previous_energy; /* flatness-scale memory */
  double low_buffer[216]; /* last 216 samples of each band: the analysis window spans them */
  double high_buffer[216];
} LpcLowBandState;

/* Zeroes the state. */
void TavroRtcLpc_InitLowBand(LpcLowBandState* state);

/* Six subframes of 40 new samples of low[240] and high[240]: per subframe 13 values (gain, 12
 * coefficients) into low_models and 7 (gain, 6 coefficients) into high_models. snr in dB. */
void TavroRtcLpc_AnalyzeLowBand(const double* low, const double* high, double snr,
                                LpcLowBandState* state, double* low_models, double* high_models);

/* Per subframe of 40 samples of in[240] an order-5 windowed autocorrelation into corr (6 per
 * subframe); for the subframes that the band setting (12 or 16 kHz) selects, an order-4
 * model scaled by 0.9^k into models (5 values per selected subframe). Returns the number of
 * models written, -1 for another band setting. */
int TavroRtcLpc_AnalyzeHighBand(const double* in, int band_khz, double* corr, double* models);

/* Gains of count 5-coefficient models (a leading 1 and four coefficients) with five
 * correlations each; the scale advances after the sixth model. */
void TavroRtcLpc_ModelGains(const double* models, const double* corr, int count, double snr,
                            const double* scales, double* gains);

/* Longest dimension one state transforms: its scratch holds that many points. */
#define TAVRO_SPEC_MAX_POINTS 512

/* State of the transform pair and of TavroRtcSpec_MixedRadixFft. Opaque contents: use
 * TavroRtcSpec_InitTables. */
typedef struct SpecFftState SpecFftState;
/* Size of the state in bytes, for callers that embed it. */
int TavroRtcSpec_StateSize(void);

/* Clears the state and fills its tables (cos/sin of k pi / 240 and of (k + 0.5) pi 239 / 240). */
void TavroRtcSpec_InitTables(SpecFftState* state);

/* Windowed 240-point time-to-spectrum transform of x1, x2 into Q7 re[240], im[240]. */
void TavroRtcSpec_TimeToSpectrum(const double* x1, const double* x2, int16_t* re, int16_t* im,
                                 SpecFftState* state);
/* Its inverse: re[240], im[240] (Q7 values) into y1[240], y2[240]. */
void TavroRtcSpec_SpectrumToTime(const double* re, const double* im, double* y1, double* y2,
                                 SpecFftState* state);

/* In-place multi-dimensional complex FFT over dims[0 .. ndim - 1] (the last dimension varies
 * fastest). sign < 0: exp(-...), else exp(+...). When scaling is neither 0 nor 1 every output
 * is divided by it; a negative scaling stands for the total number of points. -1 for ndim < 1,
 * a dimension below 1, or one above TAVRO_SPEC_MAX_POINTS (the state's scratch holds that
 * many); else 0. */
int TavroRtcSpec_MixedRadixFft(int ndim, const int* dims, double* re, double* im, int sign,
                               SpecFftState* state, double scaling);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_VAD_LPC_DOUBLE_H_ */
