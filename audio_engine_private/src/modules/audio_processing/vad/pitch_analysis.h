/*
 * Open-loop pitch analysis of the voice-activity processing, in double precision: for each
 * 30 ms block (the 240-sample lower band at 8 kHz from the half-band split) it returns four
 * pitch lags (8 kHz samples, 20 .. 140) and four pitch gains (0 .. 0.45), one per 7.5 ms
 * subframe. A high-pass, a perceptual weighting and whitening filter, a 2:1 decimation, a
 * two-dimensional correlation search over the lags of the two frame halves with sub-sample
 * refinement, and two Newton steps on the gains through the pitch pre-filter.
 *
 * Single-threaded on caller-owned state; allocation-free. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_VAD_PITCH_ANALYSIS_H_
#define MODULES_AUDIO_PROCESSING_VAD_PITCH_ANALYSIS_H_

#include "modules/audio_processing/vad/pitch_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_PITCH_ORDER 6

typedef struct {
  double buffer[TAVRO_PITCH_FRAME]; /* previous 240 inputs */
  double zeros[TAVRO_PITCH_ORDER];  /* kept for layout; stay 0 */
  double weighted_state[TAVRO_PITCH_ORDER];
  double whitened_state[TAVRO_PITCH_ORDER];
  double window[TAVRO_PITCH_FRAME];
} WeightingFilterState;

typedef struct {
  double decimated[72];
  double decimator[5]; /* 2 + 2 all-pass states, last input sample */
  double highpass[2];
  double whitened_lookahead[TAVRO_PITCH_LOOKAHEAD];
  double input_lookahead[TAVRO_PITCH_LOOKAHEAD];
  PitchFilterState whitened_filter;
  PitchFilterState input_filter;
  WeightingFilterState weighting;
} PitchAnalysisState;

/* Zeroes everything, old lags 50 and old gains 0, and builds the window. */
void TavroRtcPitch_InitAnalysis(PitchAnalysisState* state);

/* in[240] -> out[264] (the pre-filtered look-ahead signal), lags[4], gains[4]. */
void TavroRtcPitch_Analyze(const double* in, double* out, PitchAnalysisState* state, double* lags,
                           double* gains);

/* Internal stages, exposed for tests. */
void TavroRtcPitch_InitWeighting(WeightingFilterState* state);
void TavroRtcPitch_Highpass(const double* in, double* out, double* state, int length);
void TavroRtcPitch_HighpassFloat(const float* in, float* out, float* state, int length);
void TavroRtcPitch_WeightingFilter(const double* in, double* weighted, double* whitened,
                                   WeightingFilterState* state);
void TavroRtcPitch_InitialLags(const double* weighted, double old_lag, double old_gain,
                               PitchAnalysisState* state, double* lags);
void TavroRtcPitch_HalfCorrelation(const double* x, double* out);
void TavroRtcPitch_Decimate(const double* in, double* state, int N, double* out);
void TavroRtcPitch_DecimatorSections(double* data, int length, const double* factors,
                                     double* states);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_VAD_PITCH_ANALYSIS_H_ */
