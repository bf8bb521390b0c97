/*
 * Delay estimator on magnitude spectra: one far-end instance fed a spectrum per block and one or
 * more near-end instances bound to it, each reporting the delay in blocks between the far end
 * and the echo it finds in its near-end spectra. Spectra are 16-bit with a Q domain (the fixed
 * path) or float; an instance uses one path only. Bins 12 .. 43 are used, so a spectrum has at
 * least 44 bins.
 *
 * Per block: TavroRtc_AddFarSpectrum* first, then TavroRtc_DelayEstimatorProcess* with the near
 * spectrum of the same block. Free the near ends before their far end. An instance is used by one
 * thread at a time. Handles are opaque. Usable from C and C++.
 */
#ifndef MODULES_AUDIO_PROCESSING_UTILITY_DELAY_ESTIMATOR_WRAPPER_H_
#define MODULES_AUDIO_PROCESSING_UTILITY_DELAY_ESTIMATOR_WRAPPER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Null when spectrum_size < 44, history_size <= 1 or memory is short. */
void* TavroRtc_CreateDelayEstimatorFarend(int spectrum_size, int history_size);
/* Null is ignored. */
void TavroRtc_FreeDelayEstimatorFarend(void* handle);
/* Clears the histories and the threshold spectrum; 0, -1 for null. */
int TavroRtc_InitDelayEstimatorFarend(void* handle);
/* Ages the far history by delay_shift blocks (negative: rejuvenates); |delay_shift| must be
 * below the history size. */
void TavroRtc_SoftResetDelayEstimatorFarend(void* handle, int delay_shift);
/* -1 for a null handle or spectrum, another spectrum size or far_q > 15; else 0. */
int TavroRtc_AddFarSpectrumFix(void* handle, const uint16_t* far_spectrum, int spectrum_size,
                               int far_q);
int TavroRtc_AddFarSpectrumFloat(void* handle, const float* far_spectrum, int spectrum_size);

/* Null for a null far end, max_lookahead < 0 or no memory. Lookahead max_lookahead, robust
 * validation off, allowed offset 0. */
void* TavroRtc_CreateDelayEstimator(void* farend_handle, int max_lookahead);
/* Frees the near end only; null is ignored. */
void TavroRtc_FreeDelayEstimator(void* handle);
/* 0, -1 for null. */
int TavroRtc_InitDelayEstimator(void* handle);
/* Moves the lookahead by -delay_shift within its range; returns the move made. */
int TavroRtc_SoftResetDelayEstimator(void* handle, int delay_shift);
/* -1 for null or history_size <= 1; else the new size (0 when memory ran out). */
int TavroRtc_set_history_size(void* handle, int history_size);
/* -1 for null or when the near and far sizes differ. */
int TavroRtc_history_size(const void* handle);
/* -1 outside 0 .. max_lookahead; else stores and returns it. */
int TavroRtc_set_lookahead(void* handle, int lookahead);
int TavroRtc_lookahead(void* handle);
/* -1 for null or a negative offset; else 0. */
int TavroRtc_set_allowed_offset(void* handle, int allowed_offset);
int TavroRtc_get_allowed_offset(const void* handle);
/* -1 for null or enable other than 0 and 1; else 0. */
int TavroRtc_enable_robust_validation(void* handle, int enable);
int TavroRtc_is_robust_validation_enabled(const void* handle);
/* The delay estimate in blocks after this block (-2 while none); -1 on the checks of the far
 * calls or mismatched history sizes. */
int TavroRtc_DelayEstimatorProcessFix(void* handle, const uint16_t* near_spectrum,
                                      int spectrum_size, int near_q);
int TavroRtc_DelayEstimatorProcessFloat(void* handle, const float* near_spectrum,
                                        int spectrum_size);
/* -2 before the first valid estimate, -1 for null. */
int TavroRtc_last_delay(void* handle);
/* Q14, 0 .. 16384. */
int TavroRtc_last_delay_quality(void* handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_UTILITY_DELAY_ESTIMATOR_WRAPPER_H_ */
