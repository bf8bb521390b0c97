/*
 * Voice activity detector: classifies one frame of 10, 20 or 30 ms of 16-bit mono audio at
 * 8000, 16000, 32000 or 48000 Hz as speech (1) or not (0). A flat interface over the detector
 * core: it validates rates and frame lengths, refuses use before initialisation and dispatches
 * to the core's per-rate entry points. An instance is used by one thread at a time.
 * Usable from C and C++.
 */
#ifndef COMMON_AUDIO_VAD_VAD_H_
#define COMMON_AUDIO_VAD_VAD_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VadCore VadInst;

/* Allocates an uninitialised instance into *handle. -1 for a null out pointer or no memory. */
int TavroRtcVad_Create(VadInst** handle);
/* -1 for null; else frees and returns 0. */
int TavroRtcVad_Free(VadInst* handle);
/* Default models and mode 0; the core's result (0), -1 for null. */
int TavroRtcVad_Init(VadInst* handle);
/* Aggressiveness 0 (least) .. 3 (most). -1 for null, an uninitialised instance or another
 * mode. */
int TavroRtcVad_set_mode(VadInst* handle, int mode);
/* 1 speech, 0 non-speech; -1 for a null handle or frame, an uninitialised instance or a rate
 * and length that TavroRtcVad_ValidRateAndFrameLength refuses. */
int TavroRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, int frame_length);
/* 0 when rate is 8000, 16000, 32000 or 48000 and frame_length is 10, 20 or 30 ms of it; else
 * -1. */
int TavroRtcVad_ValidRateAndFrameLength(int rate, int frame_length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_VAD_VAD_H_ */
