/*
 * Binary core of the delay estimator: compares 32-bit binary spectra of the near end with a
 * history of far-end ones by counting differing bits, and keeps the delay (in blocks) whose
 * smoothed count is clearly the lowest. Only the spectrum layer (delay_estimator_wrapper.h)
 * calls it. Bit counts are Q9 (b * 512, 16384 = all 32 bits differ).
 *
 * A far end may serve several near ends and must outlive them. An instance is used by one
 * thread at a time; a shared far end must not be fed while one of its near ends processes.
 */
#ifndef MODULES_AUDIO_PROCESSING_UTILITY_DELAY_ESTIMATOR_H_
#define MODULES_AUDIO_PROCESSING_UTILITY_DELAY_ESTIMATOR_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t* far_bit_counts;      /* bit count of each entry of binary_far_history */
  uint32_t* binary_far_history; /* newest first */
  int history_size;
} BinaryDelayEstimatorFarend;

typedef struct {
  int32_t* mean_bit_counts; /* history_size + 1; the last is the no-estimate dummy */
  int32_t* bit_counts;      /* history_size; counts of the current block */
  uint32_t* binary_near_history; /* near_history_size, newest first */
  int near_history_size;         /* maximum lookahead + 1 */
  int history_size;
  int32_t best_value_threshold; /* Q9 */
  int32_t last_delay_cost;      /* Q9, raised by 1 per block */
  int last_delay;               /* -2 while there is no estimate */
  int robust_validation_enabled;
  int allowed_offset;
  int last_candidate_delay;
  int reference_delay; /* history_size (the dummy bin) until an estimate exists */
  int candidate_hits;
  float* histogram; /* history_size + 1, 0 .. 3000 */
  float last_delay_quality;
  int lookahead;
  BinaryDelayEstimatorFarend* farend; /* not owned */
} BinaryDelayEstimator;

/* Null for history_size <= 1 or no memory. Contents undefined until initialised. */
BinaryDelayEstimatorFarend* TavroRtc_CreateBinaryDelayEstimatorFarend(int history_size);
void TavroRtc_FreeBinaryDelayEstimatorFarend(BinaryDelayEstimatorFarend* self);
/* Resizes both far arrays; new entries are zeroed. Returns the new size, 0 when memory ran out
 * (the size is then 0). */
int TavroRtc_AllocateFarendBufferMemory(BinaryDelayEstimatorFarend* self, int history_size);
void TavroRtc_InitBinaryDelayEstimatorFarend(BinaryDelayEstimatorFarend* self);
/* Ages (s > 0) or rejuvenates (s < 0) the far history by |s| blocks, zero-filling the gap;
 * history_size - |s| must be positive. */
void TavroRtc_SoftResetBinaryDelayEstimatorFarend(BinaryDelayEstimatorFarend* self,
                                                  int delay_shift);
void TavroRtc_AddBinaryFarSpectrum(BinaryDelayEstimatorFarend* self, uint32_t binary_far_spectrum);

/* Null for a null far end, max_lookahead < 0 or no memory. */
BinaryDelayEstimator* TavroRtc_CreateBinaryDelayEstimator(BinaryDelayEstimatorFarend* farend,
                                                          int max_lookahead);
void TavroRtc_FreeBinaryDelayEstimator(BinaryDelayEstimator* self);
/* Resizes the near end's arrays (and the far end's first when they differ). Returns the new
 * size, 0 when memory ran out: the estimator then refuses to process (-1) and reports quality
 * 0 until a later resize succeeds; init and soft reset remain safe. */
int TavroRtc_AllocateHistoryBufferMemory(BinaryDelayEstimator* self, int history_size);
/* Keeps lookahead, allowed_offset and robust_validation_enabled. */
void TavroRtc_InitBinaryDelayEstimator(BinaryDelayEstimator* self);
/* Moves the lookahead by -delay_shift within 0 .. near_history_size - 1; returns the move. */
int TavroRtc_SoftResetBinaryDelayEstimator(BinaryDelayEstimator* self, int delay_shift);
/* The delay estimate after this block (-2 while none), or -1 when the near and far history
 * sizes differ (nothing changes then). */
int TavroRtc_ProcessBinarySpectrum(BinaryDelayEstimator* self, uint32_t binary_near_spectrum);
int TavroRtc_binary_last_delay(BinaryDelayEstimator* self);
/* 0 .. 1. */
float TavroRtc_binary_last_delay_quality(BinaryDelayEstimator* self);

/* Tests: the allocator of the resizes (null restores realloc). */
void TavroRtc_SetDelayEstimatorReallocForTesting(void* (*allocator)(void*, size_t));

/* m moves toward value by (value - m) >> shift, rounding the step toward zero. */
void TavroRtc_MeanEstimatorFix(int32_t new_value, int factor, int32_t* mean_value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* MODULES_AUDIO_PROCESSING_UTILITY_DELAY_ESTIMATOR_H_ */
