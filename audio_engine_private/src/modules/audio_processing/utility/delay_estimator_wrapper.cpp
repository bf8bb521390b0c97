/*
 * Turns magnitude spectra into 32-bit words and passes them to the binary delay estimator behind
 * opaque handles. Each side keeps a slow running mean per band, and a band's bit is set when its
 * value lies above that mean. Far words are only stored in the history; a near word is matched
 * against that history at once and yields the delay. Create the far-end handle first, since a
 * near-end handle is built on it, and initialise both before feeding spectra.
 */
#include "modules/audio_processing/utility/delay_estimator_wrapper.h"

#include <cstdlib>
#include <cstring>

#include "modules/audio_processing/utility/delay_estimator.h"
#include "system_wrappers/interface/checks.h"

namespace {

// Bins 12 .. 43 become bits 0 .. 31 of the binary spectrum.
const int kBandFirst = 12;
// 43 - 12 + 1 = 32 bands, exactly the width of the uint32_t word.
const int kBandLast = 43;
// The smallest spectrum holding the last bin used.
const int kMinSpectrumSize = kBandLast + 1;

// A running mean is either a Q15 integer or a float, with nothing recording which. A handle must
// therefore stay with the Fix or the Float calls until it is initialised again.
union SpectrumType {
  int32_t int32_;
  float float_;
};

struct DelayEstimatorFarend {
  SpectrumType* mean_far_spectrum;
  // Becomes 1 with the first spectrum that has a positive value in the bands used; until then the
  // means are still to be seeded.
  int far_spectrum_initialized;
  int spectrum_size;
  BinaryDelayEstimatorFarend* binary_farend;
};

// Owns its means and binary_handle. The link to the far end lies inside binary_handle, which
// points to the binary far end and not to the DelayEstimatorFarend around it.
struct DelayEstimator {
  SpectrumType* mean_near_spectrum;
  int near_spectrum_initialized;
  int spectrum_size;
  BinaryDelayEstimator* binary_handle;
};

// The unsigned 1 matters for position 31, the sign bit of an int.
uint32_t SetBit(uint32_t in, int pos) { return in | (1u << pos); }

// The mean is updated before the comparison, so each value is judged against a mean that already
// includes it. Example in Q5: a first value of 64 becomes 65536 in Q15, its threshold is seeded
// with 32768 and moves to 33280, and the bit is set.
uint32_t BinarySpectrumFix(const uint16_t* spectrum, SpectrumType* threshold_spectrum,
                           int q_domain, int* threshold_initialized) {
  // A larger q_domain would make the shift count 15 - q_domain negative.
  TAVRO_CHECK(q_domain < 16);
  if (!*threshold_initialized) {
    // Seed the thresholds with half the first non-zero values.
    for (int i = kBandFirst; i <= kBandLast; ++i) {
      // Bands that are zero in the seeding block keep a threshold of 0 and climb from there. If
      // all are zero, the flag stays 0 and the next spectrum tries again.
      if (spectrum[i] > 0) {
        const int32_t spectrum_q15 = static_cast<int32_t>(spectrum[i]) << (15 - q_domain);
        threshold_spectrum[i].int32_ = spectrum_q15 >> 1;
        *threshold_initialized = 1;
      }
    }
  }
  uint32_t out = 0;
  for (int i = kBandFirst; i <= kBandLast; ++i) {
    // At most 65535 << 15, within int32.
    const int32_t spectrum_q15 = static_cast<int32_t>(spectrum[i]) << (15 - q_domain);
    // Factor 6 moves the mean by 1/64 of the gap, the same rate as kScale in the float version.
    TavroRtc_MeanEstimatorFix(spectrum_q15, 6, &threshold_spectrum[i].int32_);
    if (spectrum_q15 > threshold_spectrum[i].int32_) out = SetBit(out, i - kBandFirst);
  }
  return out;
}

// Same steps as the fixed-point version without a Q domain: a first value of 8 seeds 4, the mean
// moves to 4.0625 and the bit is set.
uint32_t BinarySpectrumFloat(const float* spectrum, SpectrumType* threshold_spectrum,
                             int* threshold_initialized) {
  const float kScale = 1 / 64.0f;
  if (!*threshold_initialized) {
    for (int i = kBandFirst; i <= kBandLast; ++i) {
      if (spectrum[i] > 0.0f) {
        threshold_spectrum[i].float_ = spectrum[i] / 2;
        *threshold_initialized = 1;
      }
    }
  }
  uint32_t out = 0;
  for (int i = kBandFirst; i <= kBandLast; ++i) {
    threshold_spectrum[i].float_ += (spectrum[i] - threshold_spectrum[i].float_) * kScale;
    if (spectrum[i] > threshold_spectrum[i].float_) out = SetBit(out, i - kBandFirst);
  }
  return out;
}

}  // namespace

extern "C" {

void TavroRtc_FreeDelayEstimatorFarend(void* handle) {
  auto* self = static_cast<DelayEstimatorFarend*>(handle);
  if (self == nullptr) return;
  free(self->mean_far_spectrum);
  TavroRtc_FreeBinaryDelayEstimatorFarend(self->binary_farend);
  free(self);
}

void* TavroRtc_CreateDelayEstimatorFarend(int spectrum_size, int history_size) {
  // Every bin up to 43 is read, so 43 bins are one too few.
  if (spectrum_size < kMinSpectrumSize || history_size <= 1) return nullptr;
  auto* self = static_cast<DelayEstimatorFarend*>(calloc(1, sizeof(DelayEstimatorFarend)));
  if (self == nullptr) return nullptr;
  self->binary_farend = TavroRtc_CreateBinaryDelayEstimatorFarend(history_size);
  self->mean_far_spectrum =
      static_cast<SpectrumType*>(calloc(spectrum_size, sizeof(SpectrumType)));
  self->spectrum_size = spectrum_size;
  // Both allocations are tested together; the free function accepts a struct in which either one
  // is null.
  if (self->binary_farend == nullptr || self->mean_far_spectrum == nullptr) {
    TavroRtc_FreeDelayEstimatorFarend(self);
    return nullptr;
  }
  return self;
}

int TavroRtc_InitDelayEstimatorFarend(void* handle) {
  auto* self = static_cast<DelayEstimatorFarend*>(handle);
  if (self == nullptr) return -1;
  TavroRtc_InitBinaryDelayEstimatorFarend(self->binary_farend);
  // All-zero bytes read as 0 through both union members, so this suits either kind of spectrum.
  memset(self->mean_far_spectrum, 0, sizeof(SpectrumType) * self->spectrum_size);
  self->far_spectrum_initialized = 0;
  return 0;
}

// Only the binary history is shifted. The running means stay, as they follow the level of the
// signal and not its delay.
void TavroRtc_SoftResetDelayEstimatorFarend(void* handle, int delay_shift) {
  auto* self = static_cast<DelayEstimatorFarend*>(handle);
  TAVRO_CHECK(self != ((void *)0));
  TavroRtc_SoftResetBinaryDelayEstimatorFarend(self->binary_farend, delay_shift);
}

int TavroRtc_AddFarSpectrumFix(void* handle, const uint16_t* far_spectrum, int spectrum_size,
                               int far_q) {
  auto* self = static_cast<DelayEstimatorFarend*>(handle);
  // The arguments are tested before the means are touched, so a rejected call leaves the state
  // unchanged.
  if (self == nullptr || far_spectrum == nullptr || spectrum_size != self->spectrum_size ||
      far_q > 15) {
    return -1;
  }
  const uint32_t binary = BinarySpectrumFix(far_spectrum, self->mean_far_spectrum, far_q,
                                            &self->far_spectrum_initialized);
  TavroRtc_AddBinaryFarSpectrum(self->binary_farend, binary);
  return 0;
}

int TavroRtc_AddFarSpectrumFloat(void* handle, const float* far_spectrum, int spectrum_size) {
  auto* self = static_cast<DelayEstimatorFarend*>(handle);
  if (self == nullptr || far_spectrum == nullptr || spectrum_size != self->spectrum_size) {
    return -1;
  }
  const uint32_t binary = BinarySpectrumFloat(far_spectrum, self->mean_far_spectrum,
                                              &self->far_spectrum_initialized);
  TavroRtc_AddBinaryFarSpectrum(self->binary_farend, binary);
  return 0;
}

// Releases the near end only; the far-end handle has its own free function.
void TavroRtc_FreeDelayEstimator(void* handle) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr) return;
  free(self->mean_near_spectrum);
  TavroRtc_FreeBinaryDelayEstimator(self->binary_handle);
  free(self);
}

void* TavroRtc_CreateDelayEstimator(void* farend_handle, int max_lookahead) {
  auto* farend = static_cast<DelayEstimatorFarend*>(farend_handle);
  if (farend == nullptr || max_lookahead < 0) return nullptr;
  auto* self = static_cast<DelayEstimator*>(calloc(1, sizeof(DelayEstimator)));
  if (self == nullptr) return nullptr;
  self->binary_handle = TavroRtc_CreateBinaryDelayEstimator(farend->binary_farend, max_lookahead);
  self->mean_near_spectrum =
      static_cast<SpectrumType*>(calloc(farend->spectrum_size, sizeof(SpectrumType)));
  // The size comes from the far end, so both sides must be fed spectra with the same number of
  // bins.
  self->spectrum_size = farend->spectrum_size;
  if (self->binary_handle == nullptr || self->mean_near_spectrum == nullptr) {
    TavroRtc_FreeDelayEstimator(self);
    return nullptr;
  }
  return self;
}

int TavroRtc_InitDelayEstimator(void* handle) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr) return -1;
  TavroRtc_InitBinaryDelayEstimator(self->binary_handle);
  memset(self->mean_near_spectrum, 0, sizeof(SpectrumType) * self->spectrum_size);
  self->near_spectrum_initialized = 0;
  return 0;
}

int TavroRtc_SoftResetDelayEstimator(void* handle, int delay_shift) {
  auto* self = static_cast<DelayEstimator*>(handle);
  TAVRO_CHECK(self != ((void *)0));
  return TavroRtc_SoftResetBinaryDelayEstimator(self->binary_handle, delay_shift);
}

// Three outcomes: -1 for bad arguments, 0 when memory ran out, otherwise the new size. The shared
// far end is resized as well.
int TavroRtc_set_history_size(void* handle, int history_size) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr || history_size <= 1) return -1;
  return TavroRtc_AllocateHistoryBufferMemory(self->binary_handle, history_size);
}

int TavroRtc_history_size(const void* handle) {
  const auto* self = static_cast<const DelayEstimator*>(handle);
  if (self == nullptr) return -1;
  // The sizes can differ after another near end has resized the shared far end; processing returns
  // -1 in that state too.
  if (self->binary_handle->farend->history_size != self->binary_handle->history_size) return -1;
  return self->binary_handle->history_size;
}

int TavroRtc_set_lookahead(void* handle, int lookahead) {
  auto* self = static_cast<DelayEstimator*>(handle);
  TAVRO_CHECK(self != ((void *)0));
  TAVRO_CHECK(self->binary_handle != ((void *)0));
  // The upper bound is the max_lookahead given at creation, because the near history is not
  // reallocated here.
  if (lookahead > self->binary_handle->near_history_size - 1 || lookahead < 0) return -1;
  self->binary_handle->lookahead = lookahead;
  return lookahead;
}

int TavroRtc_lookahead(void* handle) {
  auto* self = static_cast<DelayEstimator*>(handle);
  TAVRO_CHECK(self != ((void *)0));
  TAVRO_CHECK(self->binary_handle != ((void *)0));
  return self->binary_handle->lookahead;
}

// Counted in blocks and used only by robust validation: a delay growing by no more than this must
// match the full height of the reference bin, and larger jumps need less.
int TavroRtc_set_allowed_offset(void* handle, int allowed_offset) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr || allowed_offset < 0) return -1;
  self->binary_handle->allowed_offset = allowed_offset;
  return 0;
}

int TavroRtc_get_allowed_offset(const void* handle) {
  const auto* self = static_cast<const DelayEstimator*>(handle);
  if (self == nullptr) return -1;
  return self->binary_handle->allowed_offset;
}

// The histogram is maintained while this is off, so switching it on can rely on past blocks at
// once.
int TavroRtc_enable_robust_validation(void* handle, int enable) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr || enable < 0 || enable > 1) return -1;
  TAVRO_CHECK(self->binary_handle != ((void *)0));
  self->binary_handle->robust_validation_enabled = enable;
  return 0;
}

int TavroRtc_is_robust_validation_enabled(const void* handle) {
  const auto* self = static_cast<const DelayEstimator*>(handle);
  if (self == nullptr) return -1;
  return self->binary_handle->robust_validation_enabled;
}

// -1 stands for bad arguments or differing history sizes and -2 for no estimate yet, so callers
// must test for negative values before using the delay. With differing sizes the near means have
// already been updated when -1 comes back.
int TavroRtc_DelayEstimatorProcessFix(void* handle, const uint16_t* near_spectrum,
                                      int spectrum_size, int near_q) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr || near_spectrum == nullptr || spectrum_size != self->spectrum_size ||
      near_q > 15) {
    return -1;
  }
  const uint32_t binary = BinarySpectrumFix(near_spectrum, self->mean_near_spectrum, near_q,
                                            &self->near_spectrum_initialized);
  return TavroRtc_ProcessBinarySpectrum(self->binary_handle, binary);
}

int TavroRtc_DelayEstimatorProcessFloat(void* handle, const float* near_spectrum,
                                        int spectrum_size) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr || near_spectrum == nullptr || spectrum_size != self->spectrum_size) {
    return -1;
  }
  const uint32_t binary = BinarySpectrumFloat(near_spectrum, self->mean_near_spectrum,
                                              &self->near_spectrum_initialized);
  return TavroRtc_ProcessBinarySpectrum(self->binary_handle, binary);
}

// Reads the stored estimate without processing: -1 means a null handle, -2 that there is no
// estimate.
int TavroRtc_last_delay(void* handle) {
  auto* self = static_cast<DelayEstimator*>(handle);
  if (self == nullptr) return -1;
  return TavroRtc_binary_last_delay(self->binary_handle);
}

int TavroRtc_last_delay_quality(void* handle) {
  auto* self = static_cast<DelayEstimator*>(handle);
  TAVRO_CHECK(self != ((void *)0));
  // Converts 0 .. 1 to Q14, so 0.75 becomes 12288 and 1 becomes 16384.
  return static_cast<int>(TavroRtc_binary_last_delay_quality(self->binary_handle) * (1 << 14));
}

}  // extern "C"
