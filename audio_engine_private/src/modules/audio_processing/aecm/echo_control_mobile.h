/*
 * The mobile echo controller's C interface over one core: far-end buffering of the low (and high)
 * band, the start-up alignment of the far-end depth with the measured sound-card delay, the
 * per-80-sample core calls, the configuration with its per-route suppression parameters and the
 * echo-path import and export.
 *
 * A null handle gives -1 everywhere. Failures store one of the codes below as the instance's last
 * error. An instance belongs to one thread at a time: the component calls it under the audio
 * processing module's lock. The debug flags are handed on unused: no debug output exists.
 */
#ifndef MODULES_AUDIO_PROCESSING_AECM_ECHO_CONTROL_MOBILE_H_
#define MODULES_AUDIO_PROCESSING_AECM_ECHO_CONTROL_MOBILE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AECM_UNSPECIFIED_ERROR 12000
#define AECM_UNSUPPORTED_FUNCTION_ERROR 12001
#define AECM_UNINITIALIZED_ERROR 12002
#define AECM_NULL_POINTER_ERROR 12003
#define AECM_BAD_PARAMETER_ERROR 12004

/* The stream delay was clamped; the frame was processed. */
#define AECM_BAD_PARAMETER_WARNING 12100

typedef struct {
  int16_t cng_mode;    /* 0 or 1 */
  int16_t echo_mode;   /* 0 .. 4, the routing mode */
  int16_t quiet_route; /* 0 or 1 */
  int16_t magic_id;
} AecmConfig;

int32_t TavroRtcAecm_Create(void** aecmInst);
int32_t TavroRtcAecm_Free(void* aecmInst);
/* 8000, 16000, 32000 or 48000 (the last two run as 16000). */
int32_t TavroRtcAecm_Init(void* aecmInst, int32_t sampFreq);
/* nrOfSamples 80 or 160; farendH may be null. */
int32_t TavroRtcAecm_BufferFarend(void* aecmInst, const int16_t* farend, int16_t nrOfSamples,
                                  const int16_t* farendH, int dump);
/* nrOfSamples 80 or 160; clean, nearendH and outH may be null. In place allowed. -1 on an error,
 * a core failure and the delay warning (the frame is processed then). */
int32_t TavroRtcAecm_Process(void* aecmInst, const int16_t* nearendNoisy,
                             const int16_t* nearendClean, int16_t* out, int16_t nrOfSamples,
                             int16_t msInSndCardBuf, const int16_t* nearendH, int16_t* outH,
                             int dump);
int32_t TavroRtcAecm_set_config(void* aecmInst, AecmConfig config);
/* Fills cng_mode, echo_mode and quiet_route. */
int32_t TavroRtcAecm_get_config(void* aecmInst, AecmConfig* config);
int32_t TavroRtcAecm_InitEchoPath(void* aecmInst, const void* echo_path, size_t size_bytes);
int32_t TavroRtcAecm_GetEchoPath(void* aecmInst, void* echo_path, size_t size_bytes);
size_t TavroRtcAecm_echo_path_size_bytes(void);
int32_t TavroRtcAecm_get_echo_state(void* aecmInst, int* echo_state);
int TavroRtcAecm_GetSuppressionDb(void* aecmInst);
int32_t TavroRtcAecm_get_error_code(void* aecmInst);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AECM_ECHO_CONTROL_MOBILE_H_ */
