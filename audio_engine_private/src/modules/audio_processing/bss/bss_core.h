/*
 * Two-microphone target-speech extractor at 16 kHz: per frequency bin a fixed blocking matrix
 * steered at the target direction and an adaptive natural-gradient demixing matrix, whose rows
 * adapt selectively on a voice decision on microphone 0 and on whether the GCC-PHAT direction
 * of arrival agrees with the target. The result is projected back to microphone 0's scale,
 * limited to its magnitude per bin, and resynthesised by windowed overlap-add with a smoothed
 * output gain. 160 samples in per microphone, 160 out, 96 samples late; the block has a fixed
 * gain of 6 before the 16-bit limit.
 *
 * One instance per stream, used by one thread at a time; the creator frees it. Nothing is
 * allocated while processing. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_BSS_BSS_CORE_H_
#define MODULES_AUDIO_PROCESSING_BSS_BSS_CORE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BssInst BssInst;

/* Uninitialised instance into *out; -1 for a null out pointer or no memory, else 0. */
int TavroRtcBss_Create(BssInst** out);
/* Frees the voice detector and the instance; null is accepted. 0. */
int TavroRtcBss_Free(BssInst* inst);
/* Resets every field, builds the transform tables, creates the voice detector (mode 2) and
 * the matrices for the target angle. 0; -1 for null or when the detector cannot be created,
 * -2 when its init fails, -3 when setting its mode fails (the instance is then not
 * initialised). */
int TavroRtcBss_Init(BssInst* inst);
/* 0 <= degrees <= 180 (90 is broadside), else -1. Used by the alignment test at once and by
 * the blocking matrices from the next retarget or init. */
int TavroRtcBss_SetTargetAngle(BssInst* inst, float degrees);
/* 3 < centimetres <= 30, else -1. */
int TavroRtcBss_SetMicSpacing(BssInst* inst, float centimetres);
/* Direction tracking on (non-zero) or off. 0. */
int TavroRtcBss_SetTrackingMode(BssInst* inst, int on);
/* One 10 ms frame: 160 samples of each microphone into 160 output samples; the high bands are
 * not used. -1 (nothing written) for a null or uninitialised instance, else 0. */
int TavroRtcBss_Process(BssInst* inst, const int16_t* mic0, const int16_t* mic0_high,
                        const int16_t* mic1, const int16_t* mic1_high, int16_t* out,
                        int16_t* out_high);
/* The smoothed output gain. */
float TavroRtcBss_GetGain(const BssInst* inst);

/* For tests: the last direction estimate (degrees) and alignment flag. */
float TavroRtcBss_LastAngle(const BssInst* inst);
int TavroRtcBss_Aligned(const BssInst* inst);
float TavroRtcBss_TargetAngle(const BssInst* inst);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_BSS_BSS_CORE_H_ */
