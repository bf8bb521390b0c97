/*
 * Estimates the delay between two signals by matching 32-bit spectra. Far spectra enter a history
 * that several near ends can share; each processed near spectrum is then XORed with every history
 * entry, the differing bits are smoothed per delay, and the lowest mean becomes the candidate.
 * Thresholds, and optionally a histogram of past candidates, decide whether it replaces the
 * current estimate. Near and far history sizes must agree, so a resize through the near end takes
 * the far end along. Initialise both objects before feeding them.
 */
#include "modules/audio_processing/utility/delay_estimator.h"

#include <cstdlib>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace {

const int32_t kMaxBitCountsQ9 = 32 << 9;  // all 32 bits differ
const int32_t kInitialMeanQ9 = 20 << 9;
const int32_t kProbabilityOffset = 1024;      // 2 bits in Q9
const int32_t kProbabilityLowerLimit = 8704;  // 17 bits in Q9
const int32_t kProbabilityMinSpread = 2816;   // 5.5 bits in Q9
// Caps each histogram bin, so that a long-standing delay can still be overtaken, and scales the
// robust quality to 0 .. 1.
const float kHistogramMax = 3000.f;
// Caps last_delay_quality well below the bin limit, so that a strong new candidate can still
// exceed it.
const float kLastHistogramMax = 250.f;
const float kMinHistogramThreshold = 1.5f;
const int kMinRequiredHits = 10;
const int kMaxHitsWhenPossiblyNonCausal = 10;
const int kMaxHitsWhenPossiblyCausal = 1000;
const float kQ14Scaling = 1.f / (1 << 14);
const float kFractionSlope = 0.05f;
const float kMinFractionWhenPossiblyCausal = 0.5f;
const float kMinFractionWhenPossiblyNonCausal = 0.25f;

int BitCount(uint32_t u) { return __builtin_popcount(u); }

// The resizes' allocator; tests make it fail.
void* (*g_realloc)(void*, size_t) = realloc;

// Grows or shrinks *array to new_count elements of element_bytes, zeroing what is new. False
// when memory ran out (the old array is then freed and *array null).
bool ResizeZeroed(void** array, int old_count, int new_count, size_t element_bytes) {
  // Size zero is handled apart because realloc to zero bytes may return null, which would look
  // like a failure.
  if (new_count <= 0) {
    free(*array);
    *array = nullptr;
    return true;
  }
  void* grown = g_realloc(*array, static_cast<size_t>(new_count) * element_bytes);
  if (grown == nullptr) {
    // A failed realloc leaves the old block allocated, so it has to be released here.
    free(*array);
    *array = nullptr;
    return false;
  }
  if (new_count > old_count) {
    // realloc keeps the first old_count elements but leaves the added ones indeterminate.
    memset(static_cast<char*>(grown) + static_cast<size_t>(old_count) * element_bytes, 0,
           static_cast<size_t>(new_count - old_count) * element_bytes);
  }
  *array = grown;
  return true;
}

// Histogram bookkeeping of one block; runs whether or not robust validation decides.
void UpdateRobustValidationStatistics(BinaryDelayEstimator* self, int candidate_delay,
                                      int32_t valley_depth_q14, int32_t valley_level_q14) {
  // Scaling a Q9 count by 2^-14 turns it into a fraction of the 32 bits: a depth of 4096 (8 bits)
  // becomes 0.25.
  const float valley_depth = valley_depth_q14 * kQ14Scaling;
  float decrease_in_last_set = valley_depth;
  // A move toward a smaller, possibly non-causal delay must prove itself sooner.
  const int max_hits_for_slow_change = (candidate_delay < self->last_delay)
                                           ? kMaxHitsWhenPossiblyNonCausal
                                           : kMaxHitsWhenPossiblyCausal;
  // candidate_hits is the length of the current run of blocks with the same candidate; a different
  // candidate starts again at 1.
  if (candidate_delay == self->last_candidate_delay) {
    ++self->candidate_hits;
  } else {
    self->last_candidate_delay = candidate_delay;
    self->candidate_hits = 1;
  }
  self->histogram[candidate_delay] += valley_depth;
  if (self->histogram[candidate_delay] > kHistogramMax) {
    self->histogram[candidate_delay] = kHistogramMax;
  }
  // Until the candidate has lasted long enough, bins near the last delay lose only the gap between
  // the reference mean and the valley. With means of 5120 and 4096 that is 0.0625, so a delay that
  // still matches almost as well fades slowly.
  if (self->candidate_hits < max_hits_for_slow_change) {
    decrease_in_last_set =
        (self->mean_bit_counts[self->reference_delay] - valley_level_q14) * kQ14Scaling;
  }
  // Example with last_delay 10 and candidate 14: bins 8 .. 11 lose decrease_in_last_set, bins 12
  // .. 15 keep their height, and the others lose the full valley depth. With last_delay at -2 the
  // last set covers -4 .. -1, so no bin belongs to it.
  for (int i = 0; i < self->history_size; ++i) {
    const bool is_in_last_set = (i >= self->last_delay - 2) && (i <= self->last_delay + 1) &&
                                (i != candidate_delay);
    const bool is_in_candidate_set = (i >= candidate_delay - 2) && (i <= candidate_delay + 1);
    if (is_in_last_set) {
      self->histogram[i] -= decrease_in_last_set;
    } else if (!is_in_candidate_set) {
      self->histogram[i] -= valley_depth;
    }
    if (self->histogram[i] < 0) self->histogram[i] = 0;
  }
}

// Compares the candidate's bin with the reference bin scaled by a fraction that depends on the
// jump. With allowed_offset 0, a delay 4 blocks larger needs 0.8 of the reference height, and from
// 10 blocks on the floor of 0.5 holds. A delay 1 block smaller needs 0.3, rising to the full
// height at 15 blocks.
bool HistogramBasedValidation(const BinaryDelayEstimator* self, int candidate_delay) {
  const int delay_difference = candidate_delay - self->last_delay;
  float fraction = 1.f;
  if (delay_difference > self->allowed_offset) {
    fraction = 1.f - kFractionSlope * (delay_difference - self->allowed_offset);
    if (fraction < kMinFractionWhenPossiblyCausal) fraction = kMinFractionWhenPossiblyCausal;
  } else if (delay_difference < 0) {
    fraction = kMinFractionWhenPossiblyNonCausal - kFractionSlope * delay_difference;
    if (fraction > 1.f) fraction = 1.f;
  }
  float threshold = self->histogram[self->reference_delay] * fraction;
  // Before the first estimate the reference is the dummy bin at 0, so this minimum is what the
  // candidate must reach.
  if (threshold < kMinHistogramThreshold) threshold = kMinHistogramThreshold;
  // More than 10 hits means at least 11 blocks in a row with this candidate.
  return self->histogram[candidate_delay] >= threshold && self->candidate_hits > kMinRequiredHits;
}

// Before the first estimate either test is enough. Later both must agree, unless the candidate
// passes the histogram test and its bin is higher than last_delay_quality, the capped height
// stored at the last change of delay.
bool RobustValidation(const BinaryDelayEstimator* self, int candidate_delay, bool is_instantaneous,
                      bool is_histogram) {
  bool valid = (self->last_delay < 0) && (is_instantaneous || is_histogram);
  valid |= is_instantaneous && is_histogram;
  valid |= is_histogram && (self->histogram[candidate_delay] > self->last_delay_quality);
  return valid;
}

}  // namespace

extern "C" {

// Only resizes go through this pointer; the calloc calls that create the structs and the near
// history do not.
void TavroRtc_SetDelayEstimatorReallocForTesting(void* (*allocator)(void*, size_t)) {
  g_realloc = allocator != nullptr ? allocator : realloc;
}

// With factor 6 a gap of 128 moves the mean by 2 and a gap below 64 does not move it, so the mean
// can stop slightly short of a constant input.
void TavroRtc_MeanEstimatorFix(int32_t new_value, int factor, int32_t* mean_value) {
  int32_t diff = new_value - *mean_value;
  // The step rounds toward zero on both sides.
  if (diff < 0) {
    diff = -((-diff) >> factor);
  } else {
    diff = diff >> factor;
  }
  *mean_value += diff;
}

BinaryDelayEstimatorFarend* TavroRtc_CreateBinaryDelayEstimatorFarend(int history_size) {
  if (history_size <= 1) return nullptr;
  // The zeroed struct has null arrays and size 0, so the resize acts as a first allocation and the
  // free function can handle a partly built object.
  auto* self =
      static_cast<BinaryDelayEstimatorFarend*>(calloc(1, sizeof(BinaryDelayEstimatorFarend)));
  if (self == nullptr) return nullptr;
  if (TavroRtc_AllocateFarendBufferMemory(self, history_size) == 0) {
    TavroRtc_FreeBinaryDelayEstimatorFarend(self);
    return nullptr;
  }
  return self;
}

void TavroRtc_FreeBinaryDelayEstimatorFarend(BinaryDelayEstimatorFarend* self) {
  if (self == nullptr) return;
  free(self->binary_far_history);
  free(self->far_bit_counts);
  free(self);
}

int TavroRtc_AllocateFarendBufferMemory(BinaryDelayEstimatorFarend* self, int history_size) {
  TAVRO_CHECK(self != ((void *)0));
  const int old = self->history_size;
  void* history = self->binary_far_history;
  void* counts = self->far_bit_counts;
  // Both are resized even when the first fails, so that neither keeps a stale size.
  bool ok = ResizeZeroed(&history, old, history_size, sizeof(uint32_t));
  ok &= ResizeZeroed(&counts, old, history_size, sizeof(int32_t));
  self->binary_far_history = static_cast<uint32_t*>(history);
  self->far_bit_counts = static_cast<int32_t*>(counts);
  // Size 0 keeps the other functions off whichever array survived; the next resize then treats it
  // as empty and zeroes all of it.
  if (!ok) history_size = 0;
  self->history_size = history_size;
  return history_size;
}

void TavroRtc_InitBinaryDelayEstimatorFarend(BinaryDelayEstimatorFarend* self) {
  TAVRO_CHECK(self != ((void *)0));
  // A far end whose resize ran out of memory has no arrays until a resize succeeds.
  if (self->history_size <= 0) return;
  memset(self->binary_far_history, 0, sizeof(uint32_t) * self->history_size);
  memset(self->far_bit_counts, 0, sizeof(int32_t) * self->history_size);
}

// In a history of 5, a shift of 2 moves entries 0 .. 2 to 2 .. 4 and zeroes 0 and 1; a shift of -2
// moves 2 .. 4 to 0 .. 2 and zeroes 3 and 4. Both arrays must move alike, since entry i of one
// describes entry i of the other.
void TavroRtc_SoftResetBinaryDelayEstimatorFarend(BinaryDelayEstimatorFarend* self,
                                                  int delay_shift) {
  TAVRO_CHECK(self != ((void *)0));
  if (self->history_size <= 0) return;  // no history after a failed resize
  const int abs_shift = abs(delay_shift);
  const int shift_size = self->history_size - abs_shift;
  TAVRO_CHECK(shift_size > 0);
  if (delay_shift == 0) return;
  int dest_index = 0;
  int src_index = 0;
  int padding_index = 0;
  if (delay_shift > 0) {
    dest_index = abs_shift;
  } else {
    src_index = abs_shift;
    padding_index = shift_size;
  }
  memmove(&self->binary_far_history[dest_index], &self->binary_far_history[src_index],
          sizeof(uint32_t) * shift_size);
  memset(&self->binary_far_history[padding_index], 0, sizeof(uint32_t) * abs_shift);
  memmove(&self->far_bit_counts[dest_index], &self->far_bit_counts[src_index],
          sizeof(int32_t) * shift_size);
  // A zero count makes the process step leave the mean of that delay untouched until real data
  // arrives there.
  memset(&self->far_bit_counts[padding_index], 0, sizeof(int32_t) * abs_shift);
}

void TavroRtc_AddBinaryFarSpectrum(BinaryDelayEstimatorFarend* self,
                                   uint32_t binary_far_spectrum) {
  TAVRO_CHECK(self != ((void *)0));
  if (self->history_size <= 0) return;
  // The ranges overlap, hence memmove; the oldest entry drops out.
  memmove(&self->binary_far_history[1], &self->binary_far_history[0],
          (self->history_size - 1) * sizeof(uint32_t));
  self->binary_far_history[0] = binary_far_spectrum;
  memmove(&self->far_bit_counts[1], &self->far_bit_counts[0],
          (self->history_size - 1) * sizeof(int32_t));
  // Stored with the entry because the process step derives its smoothing rate from it.
  self->far_bit_counts[0] = BitCount(binary_far_spectrum);
}

BinaryDelayEstimator* TavroRtc_CreateBinaryDelayEstimator(BinaryDelayEstimatorFarend* farend,
                                                          int max_lookahead) {
  if (farend == nullptr || max_lookahead < 0) return nullptr;
  auto* self = static_cast<BinaryDelayEstimator*>(calloc(1, sizeof(BinaryDelayEstimator)));
  if (self == nullptr) return nullptr;
  self->farend = farend;
  // One slot for the current block plus one for each block of lookahead, so even a lookahead of 0
  // has a slot.
  self->near_history_size = max_lookahead + 1;
  self->binary_near_history =
      static_cast<uint32_t*>(calloc(self->near_history_size, sizeof(uint32_t)));
  // A far end whose size is 0 yields 0 here as well, so no near end can be created on it.
  if (self->binary_near_history == nullptr ||
      TavroRtc_AllocateHistoryBufferMemory(self, farend->history_size) == 0) {
    TavroRtc_FreeBinaryDelayEstimator(self);
    return nullptr;
  }
  self->lookahead = max_lookahead;
  self->robust_validation_enabled = 0;
  self->allowed_offset = 0;
  return self;
}

// The far end is left alone, since other near ends may be using it.
void TavroRtc_FreeBinaryDelayEstimator(BinaryDelayEstimator* self) {
  if (self == nullptr) return;
  free(self->mean_bit_counts);
  free(self->bit_counts);
  free(self->binary_near_history);
  free(self->histogram);
  free(self);
}

int TavroRtc_AllocateHistoryBufferMemory(BinaryDelayEstimator* self, int history_size) {
  TAVRO_CHECK(self != ((void *)0));
  BinaryDelayEstimatorFarend* far = self->farend;
  // The far end goes first; if it runs out of memory the size becomes 0 and the near arrays are
  // released too. Another near end on the same far end keeps its old size, and its processing
  // returns -1 until it is resized to match.
  if (history_size != far->history_size) {
    history_size = TavroRtc_AllocateFarendBufferMemory(far, history_size);
  }
  const int old = self->history_size;
  void* means = self->mean_bit_counts;
  void* counts = self->bit_counts;
  void* histogram = self->histogram;
  // Entries beyond the old size (and the dummy, which moves) start at zero like the far end's.
  const int old_extra = old > 0 ? old + 1 : 0;
  // Means and histogram have one element more than the history, so that index history_size, the
  // dummy bin, is valid.
  const int new_extra = history_size > 0 ? history_size + 1 : 0;
  bool ok = ResizeZeroed(&means, old_extra, new_extra, sizeof(int32_t));
  ok &= ResizeZeroed(&counts, old, history_size, sizeof(int32_t));
  ok &= ResizeZeroed(&histogram, old_extra, new_extra, sizeof(float));
  self->mean_bit_counts = static_cast<int32_t*>(means);
  self->bit_counts = static_cast<int32_t*>(counts);
  self->histogram = static_cast<float*>(histogram);
  if (!ok || history_size == 0) history_size = 0;
  self->history_size = history_size;
  // The reference bin indexes the arrays: after a shrink it falls back to the dummy bin.
  if (self->reference_delay > history_size) self->reference_delay = history_size;
  return history_size;
}

void TavroRtc_InitBinaryDelayEstimator(BinaryDelayEstimator* self) {
  TAVRO_CHECK(self != ((void *)0));
  memset(self->binary_near_history, 0, sizeof(uint32_t) * self->near_history_size);
  // After a resize that ran out of memory there are no arrays (size 0): only the scalars are
  // reset, and the estimator refuses to process until a resize succeeds.
  if (self->history_size > 0) {
    memset(self->bit_counts, 0, sizeof(int32_t) * self->history_size);
    // The loop includes the dummy bin. Its mean then stays at 20 bits, because processing updates
    // only the indices below history_size.
    for (int i = 0; i <= self->history_size; ++i) {
      self->mean_bit_counts[i] = kInitialMeanQ9;
      self->histogram[i] = 0.f;
    }
  }
  self->best_value_threshold = kMaxBitCountsQ9;
  self->last_delay_cost = kMaxBitCountsQ9;
  // -2 matches no delay index and differs from the error value -1, so the first candidate begins a
  // new run of hits.
  self->last_delay = -2;
  self->last_candidate_delay = -2;
  self->reference_delay = self->history_size;
  self->candidate_hits = 0;
  self->last_delay_quality = 0;
}

// The return value is the part of the shift that was applied. From lookahead 5, a shift of 3
// leaves 2 and returns 3, while a shift of 8 stops at 0 and returns 5.
int TavroRtc_SoftResetBinaryDelayEstimator(BinaryDelayEstimator* self, int delay_shift) {
  TAVRO_CHECK(self != ((void *)0));
  const int lookahead = self->lookahead;
  self->lookahead -= delay_shift;
  if (self->lookahead < 0) self->lookahead = 0;
  if (self->lookahead > self->near_history_size - 1) {
    self->lookahead = self->near_history_size - 1;
  }
  return lookahead - self->lookahead;
}

int TavroRtc_ProcessBinarySpectrum(BinaryDelayEstimator* self, uint32_t binary_near_spectrum) {
  TAVRO_CHECK(self != ((void *)0));
  // A failed resize leaves size 0; there is then nothing to compare with.
  if (self->farend->history_size != self->history_size || self->history_size <= 0) return -1;
  const BinaryDelayEstimatorFarend* far = self->farend;

  if (self->near_history_size > 1) {
    // Compare the spectrum of lookahead blocks ago, so that delays down to -lookahead count.
    memmove(&self->binary_near_history[1], &self->binary_near_history[0],
            (self->near_history_size - 1) * sizeof(uint32_t));
    self->binary_near_history[0] = binary_near_spectrum;
    // With lookahead 4 and one far spectrum per near one, index 4 means no lag, and index 1 means
    // the near end leads by 3 blocks.
    binary_near_spectrum = self->binary_near_history[self->lookahead];
  }

  for (int i = 0; i < self->history_size; ++i) {
    // XOR leaves a 1 in each band where the spectra disagree, so 0 is a perfect match.
    self->bit_counts[i] = BitCount(binary_near_spectrum ^ far->binary_far_history[i]);
  }
  for (int i = 0; i < self->history_size; ++i) {
    // Delays where the far end had nothing above its mean carry no information.
    if (far->far_bit_counts[i] > 0) {
      // The more far bands are active, the faster the mean follows: 1 bit gives a shift of 13, 16
      // bits give 10 and all 32 give 7.
      const int shifts = 13 - ((3 * far->far_bit_counts[i]) >> 4);
      TavroRtc_MeanEstimatorFix(self->bit_counts[i] << 9, shifts, &self->mean_bit_counts[i]);
    }
  }

  // The comparisons are strict, so the smallest delay wins a tie and a mean of exactly 32 bits
  // never becomes a candidate.
  int32_t value_best_candidate = kMaxBitCountsQ9;
  int32_t value_worst_candidate = 0;
  int candidate_delay = -1;
  for (int i = 0; i < self->history_size; ++i) {
    if (self->mean_bit_counts[i] < value_best_candidate) {
      value_best_candidate = self->mean_bit_counts[i];
      candidate_delay = i;
    }
    if (self->mean_bit_counts[i] > value_worst_candidate) {
      value_worst_candidate = self->mean_bit_counts[i];
    }
  }
  const int32_t valley_depth = value_worst_candidate - value_best_candidate;

  // This limit only falls until the next init, and never below 17 bits. A clear valley at 9000
  // sets it to 10024 at most; one at 6000 would give 7024 and is raised to 8704.
  if (self->best_value_threshold > kProbabilityLowerLimit &&
      valley_depth > kProbabilityMinSpread) {
    int32_t threshold = value_best_candidate + kProbabilityOffset;
    if (threshold < kProbabilityLowerLimit) threshold = kProbabilityLowerLimit;
    if (self->best_value_threshold > threshold) self->best_value_threshold = threshold;
  }
  // The accepted cost ages by 1/512 bit per block, so an old, very good match does not block later
  // candidates for good.
  ++self->last_delay_cost;

  // No mean below the maximum: no candidate this block.
  if (candidate_delay < 0) return self->last_delay;

  // The valley must be more than 2 bits deep, and its level must also beat either the adaptive
  // limit or the aged cost of the last accepted delay.
  bool valid_candidate = valley_depth > kProbabilityOffset &&
                         (value_best_candidate < self->best_value_threshold ||
                          value_best_candidate < self->last_delay_cost);

  // Must precede the validation, which reads the hit count and histogram with this block included.
  UpdateRobustValidationStatistics(self, candidate_delay, valley_depth, value_best_candidate);
  if (self->robust_validation_enabled) {
    const bool is_histogram_valid = HistogramBasedValidation(self, candidate_delay);
    valid_candidate = RobustValidation(self, candidate_delay, valid_candidate, is_histogram_valid);
  }

  if (valid_candidate) {
    if (candidate_delay != self->last_delay) {
      self->last_delay_quality = self->histogram[candidate_delay] > kLastHistogramMax
                                     ? kLastHistogramMax
                                     : self->histogram[candidate_delay];
      // Cuts the old reference bin down to the new delay's height, for instance from 900 to 400,
      // so that the old delay does not win straight back on its past. It has to happen before
      // reference_delay is moved.
      if (self->histogram[candidate_delay] < self->histogram[self->reference_delay]) {
        self->histogram[self->reference_delay] = self->histogram[candidate_delay];
      }
    }
    self->last_delay = candidate_delay;
    if (value_best_candidate < self->last_delay_cost) {
      self->last_delay_cost = value_best_candidate;
    }
    self->reference_delay = candidate_delay;
  }
  // A rejected candidate leaves the previous estimate in force.
  return self->last_delay;
}

int TavroRtc_binary_last_delay(BinaryDelayEstimator* self) {
  TAVRO_CHECK(self != ((void *)0));
  return self->last_delay;
}

// With robust validation a reference bin of 1500 gives 0.5; otherwise a cost of 4096 gives 12288 /
// 16384 = 0.75.
float TavroRtc_binary_last_delay_quality(BinaryDelayEstimator* self) {
  TAVRO_CHECK(self != ((void *)0));
  float quality = 0;
  if (self->robust_validation_enabled) {
    if (self->history_size <= 0) return 0;  // no histogram after a failed resize
    quality = self->histogram[self->reference_delay] / kHistogramMax;
  } else {
    quality = static_cast<float>(kMaxBitCountsQ9 - self->last_delay_cost) / kMaxBitCountsQ9;
    // Before the first accepted delay the cost starts at the maximum and still rises each block,
    // which would make the quality negative.
    if (quality < 0) quality = 0;
  }
  return quality;
}

}  // extern "C"
