/*
 * Core of the voice activity detector: classifies one frame of 10, 20 or 30 ms of mono int16
 * audio at 8, 16, 32 or 48 kHz as speech or not. The frame is brought to 8 kHz and split into
 * six bands whose log energies are the features; per band a two-component Gaussian mixture
 * models noise and another speech, and the log likelihood ratios decide against thresholds of
 * the aggressiveness mode. The models adapt on every frame with enough energy, and a hangover
 * stretches speech decisions.
 *
 * Fixed point, allocation-free and single-threaded per instance. The caller (the detector's C
 * interface) owns the memory, checks rates, frame lengths and the initialisation marker.
 * Usable from C and C++.
 */
#ifndef COMMON_AUDIO_VAD_VAD_CORE_H_
#define COMMON_AUDIO_VAD_VAD_CORE_H_

#include <stdint.h>

#include "common_audio/signal_processing/include/signal_processing_library.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_VAD_NUM_CHANNELS 6  /* frequency bands */
#define TAVRO_VAD_NUM_GAUSSIANS 2 /* components per band and model */
#define TAVRO_VAD_TABLE_SIZE (TAVRO_VAD_NUM_CHANNELS * TAVRO_VAD_NUM_GAUSSIANS)
#define TAVRO_VAD_MIN_ENERGY 10 /* total-energy indicator above which a frame counts */
#define TAVRO_VAD_INIT_MARKER 42
#define TAVRO_VAD_EMPTY_VALUE 10000    /* an empty place among the kept small values */
#define TAVRO_VAD_INITIAL_MINIMUM 1600 /* tracked minimum before the first frame with energy (Q4) */

/* Gaussian arrays are indexed band + TAVRO_VAD_NUM_CHANNELS * component. */
typedef struct VadCore {
  int32_t decision;               /* the last decision returned */
  int32_t downsampling_states[4]; /* [0..1] 16 -> 8 kHz, [2..3] 32 -> 16 kHz */
  int32_t state_48_to_8[TAVRO_SPL_RESAMPLE_48TO8_STATE];
  int16_t noise_means[TAVRO_VAD_TABLE_SIZE];            /* Q7 */
  int16_t speech_means[TAVRO_VAD_TABLE_SIZE];           /* Q7 */
  int16_t noise_stds[TAVRO_VAD_TABLE_SIZE];             /* Q7 */
  int16_t speech_stds[TAVRO_VAD_TABLE_SIZE];            /* Q7 */
  int32_t frame_counter;                                /* frames with enough energy so far */
  int16_t hangover;                                     /* frames of hangover left */
  int16_t speech_run;                                   /* consecutive speech frames, at most 6 */
  int16_t ages[16 * TAVRO_VAD_NUM_CHANNELS];            /* age in frames of each kept small value */
  int16_t smallest_values[16 * TAVRO_VAD_NUM_CHANNELS]; /* smallest of 100 frames, rising */
  int16_t smoothed_minimum[TAVRO_VAD_NUM_CHANNELS];     /* Q4 */
  int16_t upper_split_states[TAVRO_VAD_NUM_CHANNELS - 1];
  int16_t lower_split_states[TAVRO_VAD_NUM_CHANNELS - 1];
  int16_t high_pass_states[4]; /* x[n-1], x[n-2], y[n-1], y[n-2] */
  /* Per frame length 10, 20 and 30 ms, from the mode. */
  int16_t hangover_lengths_1[3];
  int16_t hangover_lengths_2[3];
  int16_t local_thresholds[3];
  int16_t global_thresholds[3];
  int32_t init_marker; /* TAVRO_VAD_INIT_MARKER once initialised */
} VadCore;

/* Default models, mode 0, marker set last. 0, or -1 for null. */
int TavroRtcVad_CoreInit(VadCore* self);
/* Aggressiveness 0 .. 3; 0, or -1 with nothing changed for any other mode or a null core. */
int TavroRtcVad_CoreSetMode(VadCore* self, int mode);

/* frame_length in samples at the rate: 10, 20 or 30 ms. Returns 0 non-speech, 1 speech, or
 * 2 + n during a hangover with n frames of it left before this one; also kept in decision. */
int TavroRtcVad_Classify8kHz(VadCore* self, const int16_t* frame, int frame_length);
int TavroRtcVad_Classify16kHz(VadCore* self, const int16_t* frame, int frame_length);
int TavroRtcVad_Classify32kHz(VadCore* self, const int16_t* frame, int frame_length);
int TavroRtcVad_Classify48kHz(VadCore* self, const int16_t* frame, int frame_length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_VAD_VAD_CORE_H_ */
