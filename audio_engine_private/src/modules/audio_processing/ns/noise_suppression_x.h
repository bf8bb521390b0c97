/*
 * Fixed-point noise suppressor: one instance per channel, fed one 10 ms block of the lowest band
 * (80 samples at 8 kHz, 160 otherwise) per call, with the next band alongside at 32 kHz.
 *
 * Life cycle: TavroRtcNsx_Create -> TavroRtcNsx_Init (any number of times, each restarts the
 * instance) -> TavroRtcNsx_SetPolicy / TavroRtcNsx_Process ... -> TavroRtcNsx_Free. An instance is
 * used by one thread at a time; different instances may run on different threads at once.
 *
 * Results: 0 on success, -1 on failure unless stated. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_NS_NOISE_SUPPRESSION_X_H_
#define MODULES_AUDIO_PROCESSING_NS_NOISE_SUPPRESSION_X_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NsxInst NsxHandle;

/* Allocates a cleared, uninitialised instance; -1 (and *handle null) when memory runs out. */
int TavroRtcNsx_Create(NsxHandle** handle);
/* Frees the instance and its transform; null is accepted. Returns 0. */
int TavroRtcNsx_Free(NsxHandle* handle);
/* (Re)starts the instance for 8000, 16000, 32000 or 48000 Hz; -1 for another rate, a null
 * instance or no memory for the transform (the instance is then left uninitialised). */
int TavroRtcNsx_Init(NsxHandle* handle, uint32_t sample_rate);
/* Suppression policy 0 (mildest) .. 3 (strongest); -1 and nothing changed otherwise. */
int TavroRtcNsx_SetPolicy(NsxHandle* handle, int policy);
/* One block: speech_frame (lowest band) and, at 32 kHz, speech_frame_hb (required there) in;
 * out_frame and out_frame_hb out (they may be the input buffers). A keep_policy of 0 switches the
 * instance to policy 1 for good, before anything else is checked. -1 when not initialised or a
 * 32 kHz instance gets no upper band. */
int TavroRtcNsx_Process(NsxHandle* handle, const int16_t* speech_frame,
                        const int16_t* speech_frame_hb, int16_t* out_frame, int16_t* out_frame_hb,
                        int unused1, int unused2, int keep_policy);
/* The current noise spectrum (TavroRtcNsx_GetNumBins() values, of which the rate's bin count
 * hold data) and its Q in *q_noise; null and *q_noise = 11 for a null or uninitialised
 * instance. The pointer stays valid until the next Process, Init or Free. */
const uint32_t* TavroRtcNsx_GetNoiseEstimate(const NsxHandle* handle, int* q_noise);
/* 129, the bin count of the widest rate. */
int TavroRtcNsx_GetNumBins(void);
/* Smoothed speech-to-noise ratio of the output; 31.0 for a null instance. */
float TavroRtcNsx_GetSpeechNoiseRatio(const NsxHandle* handle);
/* Smoothed residual noise energy, updated while the ratio is below 1; 1.0 for a null instance. */
float TavroRtcNsx_GetResidualNoise(const NsxHandle* handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_NS_NOISE_SUPPRESSION_X_H_ */
