/*
 * The gain control's AGC instance: level tracking and microphone-volume decisions (adaptive
 * analog), the virtual microphone that applies the volume to the samples itself (adaptive
 * digital), and the digital compressor/limiter stage of digital_agc.h underneath both and alone
 * in fixed-digital mode.
 *
 * Volumes are in the caller's scale (the limits given to TavroRtcAgc_Init). An instance is
 * driven by one thread at a time; nothing here allocates except TavroRtcAgc_Create. Usable from
 * C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_AGC_LEGACY_GAIN_CONTROL_H_
#define MODULES_AUDIO_PROCESSING_AGC_LEGACY_GAIN_CONTROL_H_

#include <stdint.h>

#include "modules/audio_processing/agc/legacy/digital_agc.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kAgcModeUnchanged = 0,
  kAgcModeAdaptiveAnalog = 1,
  kAgcModeAdaptiveDigital = 2,
  kAgcModeFixedDigital = 3
};

/* Error codes kept in the instance's lastError. */
#define AGC_UNSPECIFIED_ERROR 18000
#define AGC_UNINITIALIZED_ERROR 18002
#define AGC_NULL_POINTER_ERROR 18003
#define AGC_BAD_PARAMETER_ERROR 18004

typedef struct {
  int16_t target_level;     /* 0..31, dB below full scale */
  int16_t compression_gain; /* dB */
  uint8_t limiter;          /* 0 or 1 */
} TavroRtcAgcConfig;

typedef struct {
  /* Configuration. */
  uint32_t fs;
  int16_t agcMode;
  TavroRtcAgcConfig usedConfig;
  TavroRtcAgcConfig lastConfig;
  int16_t initFlag; /* 42 once initialised */
  int16_t lastError;
  int16_t compressionGaindB; /* as used internally (fixed digital adds the target) */
  int16_t targetLevelDbfs;
  uint8_t limiterEnable;

  /* Targets (energies of 2 ms blocks summed over 20 ms). */
  int16_t analogTarget;
  int16_t targetIdx;
  int32_t analogTargetLevel;
  int32_t startUpperLimit;
  int32_t startLowerLimit;
  int32_t upperPrimaryLimit;
  int32_t lowerPrimaryLimit;
  int32_t upperSecondaryLimit;
  int32_t lowerSecondaryLimit;
  int32_t upperLimit;
  int32_t lowerLimit;

  /* Volume bookkeeping. */
  int32_t micVol;
  int32_t micRef;
  int32_t micGainIdx;
  int32_t maxLevel;
  int32_t maxAnalog;
  int32_t maxInit;
  int32_t minLevel;
  int32_t minOutput;
  int32_t zeroCtrlMax;
  uint16_t gainTableIdx;

  /* Energy tracking; the second row of each queue holds a frame that arrived early. */
  int32_t Rxx16w32_array[2][5];
  int32_t env[2][10];
  int32_t Rxx16_vectorw32[10];
  int16_t Rxx16pos;
  int32_t Rxx16_LPw32;    /* short-term average */
  int32_t Rxx160w32;      /* 20 ms sum */
  int32_t Rxx160_LPw32;   /* long-term average */
  int32_t Rxx16_LPw32Max; /* short-term maximum during speech */

  /* Timers and counters (ms, or steps of 2 ms). */
  int16_t msTooLow;
  int16_t msTooHigh;
  int16_t changeToSlowMode;
  int16_t msZero;
  int16_t firstCall;
  int16_t activeSpeech;
  int16_t muteGuardMs;
  int16_t msecSpeechInnerChange;
  int16_t msecSpeechOuterChange;
  /* Wider than the counters beside it: ten full-scale entries on top of a sum just below the
   * threshold exceed 16 bits. */
  int32_t envSum;
  int16_t inQueue;
  int16_t vadThreshold;

  int16_t lowLevelSignal;
  int32_t filterState[8];

  AgcVad vadMic;
  DigitalAgc digitalAgc;
} LegacyAgc;

/* 0 and an uninitialised instance in *agcInst; -1 for a null out pointer or no memory. */
int TavroRtcAgc_Create(void** agcInst);
/* 0; null is ignored. */
int TavroRtcAgc_Free(void* agcInst);
/* Resets the instance for the volume range, mode (1..3) and rate; 0, or -1 on any failure. */
int TavroRtcAgc_Init(void* agcInst, int32_t minLevel, int32_t maxLevel, int16_t agcMode,
                     uint32_t fs);
/* 0; -1 with lastError 18002 (not initialised) or 18004 (limiter above 1, target outside
 * 0..31, or a gain the compressor table cannot describe). */
int TavroRtcAgc_set_config(void* agcInst, TavroRtcAgcConfig config);
/* 0 and the last accepted configuration; -1 (18003 null out, 18002 not initialised). */
int TavroRtcAgc_get_config(void* agcInst, TavroRtcAgcConfig* config);
/* Render frame of the low band: the sum of the digital stage's far-end results; -1 for bad
 * arguments. */
int TavroRtcAgc_AddFarend(void* agcInst, const int16_t* inFar, int16_t samples);
/* Capture analysis (adaptive analog); applies the digital part of a volume above the analog
 * range in place. 0, or -1 for bad arguments. */
int TavroRtcAgc_AddMic(void* agcInst, int16_t* inMic, int16_t* inMic_H, int16_t samples);
/* Virtual microphone (adaptive digital): applies the volume to the samples in place, then runs
 * TavroRtcAgc_AddMic. 0, or -1. */
int TavroRtcAgc_VirtualMic(void* agcInst, int16_t* inMic, int16_t* inMic_H, int16_t samples,
                           int32_t micLevelIn, int32_t* micLevelOut);
/* Compression, limiting and (unless fixed digital) the analog volume decision. inNear_H /
 * out_H may be null below 32 kHz; in and out may be the same buffers. 0, or -1. */
int TavroRtcAgc_Process(void* agcInst, const int16_t* inNear, const int16_t* inNear_H,
                        int16_t samples, int16_t* out, int16_t* out_H, int32_t inMicLevel,
                        int32_t* outMicLevel, int16_t echo, uint8_t* saturationWarning);

/* The formula tables, exposed for the tests. */
const int16_t* TavroRtcAgc_AnalogGainTable(void);       /* 32 entries, Q12 */
const int16_t* TavroRtcAgc_VirtualMicAttenuation(void); /* 128 entries, Q10 */
const int16_t* TavroRtcAgc_VirtualMicGain(void);        /* 128 entries, Q10 */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_AGC_LEGACY_GAIN_CONTROL_H_ */
