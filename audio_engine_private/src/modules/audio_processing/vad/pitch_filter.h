/*
 * Long-term (pitch) filter in double precision for 240-sample frames at 8 kHz plus a 24-sample
 * look-ahead: out = in - damp(gain * interpolated past of (in + out)), with lag and gain
 * stepped towards each subframe's values in five steps of 12 samples and a fractional lag of
 * 1/8 sample. Mode 0 pre-filters, mode 1 post-filters (gains times -1.3), mode 2 pre-filters
 * with the look-ahead, mode 3 also yields the derivative of the output with respect to each
 * subframe gain and leaves the state alone.
 *
 * Single-threaded on caller-owned state, allocation-free. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_VAD_PITCH_FILTER_H_
#define MODULES_AUDIO_PROCESSING_VAD_PITCH_FILTER_H_

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_PITCH_FRAME 240
#define TAVRO_PITCH_LOOKAHEAD 24
#define TAVRO_PITCH_FRAME_LA (TAVRO_PITCH_FRAME + TAVRO_PITCH_LOOKAHEAD)
#define TAVRO_PITCH_BUFFER 190

typedef struct {
  double buffer[TAVRO_PITCH_BUFFER]; /* recent in + out values, oldest first */
  double damper[5];
  double old_lag;
  double old_gain;
} PitchFilterState;

/* Clears the state; old lag 50, old gain 0. */
void TavroRtcPitch_InitFilterState(PitchFilterState* state);

/* mode 0: in/out of 240 samples. */
void TavroRtcPitch_PreFilter(const double* in, PitchFilterState* state, const double* lags,
                             const double* gains, double* out);
/* mode 1: in/out of 240 samples; multiplies gains[0 .. 3] by -1.3 in place. */
void TavroRtcPitch_PostFilter(const double* in, PitchFilterState* state, const double* lags,
                              double* gains, double* out);
/* mode 2: in/out of 264 samples; the state is exported after the first 240. */
void TavroRtcPitch_PreFilterLookahead(const double* in, PitchFilterState* state, const double* lags,
                                      const double* gains, double* out);
/* mode 3: in/out of 264 samples and derivatives[4][264]; the state is only read. */
void TavroRtcPitch_PreFilterGains(const double* in, const PitchFilterState* state,
                                  const double* lags, const double* gains, double* out,
                                  double derivatives[4][TAVRO_PITCH_FRAME_LA]);

/* The common frame routine behind the four entry points (mode 0 .. 3). gains is changed only
 * in mode 1; derivatives only in mode 3 (may be null otherwise). */
void TavroRtcPitch_FilterFrame(const double* in, PitchFilterState* state, const double* lags,
                               double* gains, int mode, double* out,
                               double derivatives[4][TAVRO_PITCH_FRAME_LA]);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_VAD_PITCH_FILTER_H_ */
