/*
 * Far-end skew resampler of the echo canceller: a linear interpolator that stretches or
 * shrinks 10 ms frames by a relative skew, and the estimator that forms that skew once from
 * 400 raw values (4 s of frames). An instance is used by one thread at a time.
 * Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_AEC_AEC_RESAMPLER_H_
#define MODULES_AUDIO_PROCESSING_AEC_AEC_RESAMPLER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kResamplingDelay = 1 };
enum { kResamplerBufferSize = 320 };
enum { kEstimateLengthFrames = 400 };

/* 0, or -1 when the allocation fails. */
int TavroRtcAec_CreateSkewResampler(void** resampInst);
/* Clears the buffer, position and skew data; stores the device rate in Hz. 0. */
int TavroRtcAec_InitSkewResampler(void* resampInst, int deviceSampleRateHz);
/* 0. */
int TavroRtcAec_FreeSkewResampler(void* resampInst);
/* size (0 .. 160) samples in; *size_out samples out, at most 2 * size, delayed by one sample.
 * 1 + skew must be positive; a positive skew gives fewer samples, a negative one more. */
void TavroRtcAec_ResampleLinear(void* resampInst, const int16_t* inspeech, int size,
                                int16_t* outspeech, int* size_out, float skew);
/* Collects raw skews; the 401st call forms the estimate, later calls return it. 0, or -1 when
 * no raw value lies within the limits (the estimate is then 0). *skewEst is not written while
 * values are collected. */
int TavroRtcAec_EstimateSkew(void* resampInst, int rawSkew, float* skewEst);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AEC_AEC_RESAMPLER_H_ */
