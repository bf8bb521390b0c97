/*
 * The echo canceller's C interface over one core: the far-end pre-buffer that turns 80- or
 * 160-sample far-end frames into the core's half-overlapping 128-sample windows, the sound-card
 * delay bookkeeping that gives the core its known delay, clock-skew compensation of the far end,
 * and the per-80-sample core calls.
 *
 * Every call but Create takes a handle; a null handle gives -1. Failures store one of the codes
 * below as the instance's last error (read by TavroRtcAec_get_error_code). An instance belongs to
 * one thread at a time: the component calls it under the audio processing module's lock.
 */
#ifndef MODULES_AUDIO_PROCESSING_AEC_ECHO_CANCELLATION_H_
#define MODULES_AUDIO_PROCESSING_AEC_ECHO_CANCELLATION_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Errors. */
#define AEC_UNSPECIFIED_ERROR 12000
#define AEC_UNSUPPORTED_FUNCTION_ERROR 12001
#define AEC_UNINITIALIZED_ERROR 12002
#define AEC_NULL_POINTER_ERROR 12003
#define AEC_BAD_PARAMETER_ERROR 12004

/* Warnings: the call went on with a clamped value. */
#define AEC_BAD_PARAMETER_WARNING 12050

enum { kAecNlpConservative = 0, kAecNlpModerate, kAecNlpAggressive };
enum { kAecFalse = 0, kAecTrue };

typedef struct {
  int16_t nlp_enabled;      /* 0 or 1 */
  int16_t delay_correction; /* 0, 1 or 2; accepted unchecked, changes nothing here */
  int16_t nlp_mode;         /* 0 .. 2 */
  int16_t skew_mode;        /* 0 or 1 */
  int16_t metrics_mode;     /* 0 or 1 */
  int32_t delay_logging;    /* 0 or 1 */
} AecConfig;

/* dB. */
typedef struct {
  int instant;
  int average;
  int max;
  int min;
} AecLevel;

typedef struct {
  AecLevel rerl;
  AecLevel erl;
  AecLevel erle;
  AecLevel a_nlp;
} AecMetrics;

struct AecCore;

/* 0; -1 for a null out pointer or a failed allocation (nothing stays allocated). */
int32_t TavroRtcAec_Create(void** aecInst);
int32_t TavroRtcAec_Free(void* aecInst);
/* sampFreq 8000, 16000, 32000 or 48000 (run as 32000); scSampFreq 1 .. 96000. 0, or the error
 * code itself. */
int32_t TavroRtcAec_Init(void* aecInst, int32_t sampFreq, int32_t scSampFreq);
/* nrOfSamples 80 or 160. */
int32_t TavroRtcAec_BufferFarend(void* aecInst, const int16_t* farend, int16_t nrOfSamples);
/* nrOfSamples 80 or 160 per band; nearendH and outH are required at 32 kHz. In- and output may
 * be the same buffers. -1 on an error and on the delay and skew warnings (the frame is processed
 * then). */
int32_t TavroRtcAec_Process(void* aecInst, const int16_t* nearend, const int16_t* nearendH,
                            int16_t* out, int16_t* outH, int16_t nrOfSamples,
                            int16_t msInSndCardBuf, int32_t skew, int dump, float voiceProbability);
int TavroRtcAec_set_config(void* handle, AecConfig config);
int TavroRtcAec_get_echo_status(void* handle, int* status);
int TavroRtcAec_get_far_status(void* handle, int* status);
int TavroRtcAec_get_near_status(void* handle, int* status);
int TavroRtcAec_GetMetrics(void* handle, AecMetrics* metrics);
int TavroRtcAec_GetDelayMetrics(void* handle, int* median, int* std, float* fraction_poor_delays);
int TavroRtcAec_GetNlpLevels(void* handle, float* a, float* b);
int TavroRtcAec_GetDelayEstimate(void* handle, int* delay_ms, int* quality_q14, int* third);
int32_t TavroRtcAec_get_error_code(void* aecInst);
struct AecCore* TavroRtcAec_aec_core(void* handle);
/* The instance applies no delay correction: 0. */
int TavroRtcAec_delay_correction(void* handle);
int TavroRtcAec_GetValidDelayCount(void* handle);
int TavroRtcAec_GetFarReadState(void* handle);
int TavroRtcAec_SetExternalDelayInfo(void* handle, int value1, int routing, int value2,
                                     int present);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AEC_ECHO_CANCELLATION_H_ */
