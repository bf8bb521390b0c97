/*
 * Signal helpers of the voice activity detector: rate halving and the per-band minimum tracker.
 */
#ifndef COMMON_AUDIO_VAD_VAD_SP_H_
#define COMMON_AUDIO_VAD_VAD_SP_H_

#include <stdint.h>

#include "common_audio/vad/vad_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Halves the rate of in_length samples into in_length / 2 with two Q13 all-pass branches;
 * state holds the two branch memories between calls. */
void TavroRtcVad_HalveRate(const int16_t* in, int16_t* out, int32_t* state, int in_length);

/* Enters feature among the 16 smallest values of the last 100 frames of band `channel` (0 .. 5,
 * a fatal check) and returns the band's smoothed minimum (Q4). */
int16_t TavroRtcVad_FindMinimum(VadCore* self, int16_t feature, int channel);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_VAD_VAD_SP_H_ */
