/*
 * The exception detector's C interface over one core: the far-end pre-buffer of half-overlapping
 * 128-sample windows, the sound-card delay bookkeeping with its delay-jump rule, and the
 * per-80-sample core calls. The core scales the near end in place while it is howling, so the
 * near bands are writable.
 *
 * A null handle gives -1 (0 or false where stated). Failures store one of the codes below as the
 * instance's last error. An instance belongs to one thread at a time: the component calls it
 * under the audio processing module's lock.
 */
#ifndef MODULES_AUDIO_PROCESSING_ED_EXCEPTION_DETECTION_H_
#define MODULES_AUDIO_PROCESSING_ED_EXCEPTION_DETECTION_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ED_UNSPECIFIED_ERROR 12000
#define ED_UNSUPPORTED_FUNCTION_ERROR 12001
#define ED_UNINITIALIZED_ERROR 12002
#define ED_NULL_POINTER_ERROR 12003
#define ED_BAD_PARAMETER_ERROR 12004
/* The stream delay was clamped; the frame was processed. */
#define ED_BAD_PARAMETER_WARNING 12050

typedef struct {
  int16_t mode; /* 0 off, 1 on, 2 on with the alternative jump rule */
  int32_t flag; /* 0 or 1: delay logging */
} EdConfig;

struct EdCore;

int32_t TavroRtcEd_Create(void** edInst);
int32_t TavroRtcEd_Free(void* edInst);
/* rate 8000, 16000, 32000 or 48000 (run as 32000); scSampFreq 1 .. 96000. */
int32_t TavroRtcEd_Init(void* edInst, int32_t sampFreq, int32_t scSampFreq);
/* nrOfSamples 80 or 160. */
int32_t TavroRtcEd_BufferFarend(void* edInst, const int16_t* farend, int16_t nrOfSamples);
/* Detection and the alternative rule are switched on here and off only by TavroRtcEd_Init. */
int32_t TavroRtcEd_set_config(void* edInst, EdConfig config);
int32_t TavroRtcEd_GetDelayMetrics(void* edInst, int* median, int* std, float* fraction);
/* nearendH is required at 32 kHz. -1 on an error and on the delay warning (processed then). */
int32_t TavroRtcEd_Process(void* edInst, int16_t* nearend, int16_t* nearendH, int16_t nrOfSamples,
                           int16_t msInSndCardBuf, int debug, float voiceProbability);
int32_t TavroRtcEd_get_error_code(void* edInst);
struct EdCore* TavroRtcEd_ed_core(void* edInst);

int TavroRtcEd_set_routing(void* edInst, int value, int routing);
int TavroRtcEd_large_echo_probability(void* edInst);
int TavroRtcEd_enable_peak_detection(void* edInst, int enable);
int TavroRtcEd_peak_state(void* edInst);
/* 1 when a peak event was recorded since the last call (consumed), with its frequency; 0 for
 * null. */
int TavroRtcEd_get_peak_event(void* edInst, float* frequency_hz);
int TavroRtcEd_peak_detected(void* edInst);
int TavroRtcEd_add_history_value(void* edInst, int value);
int TavroRtcEd_valid_delay_count(void* edInst);
int TavroRtcEd_delay_estimate(void* edInst, int* delay_ms, int* quality);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_ED_EXCEPTION_DETECTION_H_ */
