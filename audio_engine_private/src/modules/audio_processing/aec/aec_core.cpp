// Echo canceller core: instance, far-end buffering, frames with delay compensation and the
// linear stage of each block (near and far spectra, noise floor, delay estimation and the
// partitioned-block NLMS filter). The suppressor's half of the block is in aec_suppress.cpp.
#include "modules/audio_processing/aec/aec_core.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/aec/aec_core_internal.h"
#include "modules/audio_processing/aec/aec_rdft.h"
#include "modules/audio_processing/utility/delay_estimator_wrapper.h"
#include "system_wrappers/interface/checks.h"

namespace {

// Weights of the old value and of the new block; each pair adds up to 1, so a steady power is
// reproduced unchanged.
const float kCoreFarPowerSmoothing[2] = {0.9f, 0.1f};
const float kCoreNearPowerSmoothing[2] = {0.9f, 0.1f};
const float kCoreNoiseStep = 0.1f;
const float kCoreNoiseRamp = 1.0002f;
const float kCoreNoiseInitialLevel = 1e6f;
const float kCoreNoiseStartupSmoothing[2] = {0.999f, 0.001f};
const int kCoreNoiseStableBlocks = 50;
const int kCoreNoiseStartupBlocksPer8k = 500;
const float kCoreGuardLimit = 1e7f;
const int kCoreDelayMetricsBlocks = 1249;
const int kCoreStrongestPartitionLimit = 6;
const uint32_t kCoreMedianLimit = 24;
const uint32_t kCoreSeed = 777;
// One ring-buffer element is a whole spectrum: all real parts followed by all imaginary parts,
// matching the memory layout of a float[2][AEC_PART_LEN1].
const size_t kCoreFarElementBytes = sizeof(float) * 2 * AEC_PART_LEN1;


// The window table and the routine pointers are shared by all cores in the process, hence one flag
// for the process and not one per core.
std::once_flag core_routines_once;

// Destroys its input: both the window and the transform work in place, so callers pass a copy of
// samples they still need. The window table holds only the rising half, which is why the second
// half of the block reads it backwards, from 1.0 at index AEC_PART_LEN down to index 1.
void CoreTimeToFrequency(float time[AEC_PART_LEN2], float bins[2][AEC_PART_LEN1], bool window) {
  if (window) {
    for (int i = 0; i < AEC_PART_LEN; ++i) {
      time[i] *= TavroRtcAec_sqrt_hann[i];
      time[AEC_PART_LEN + i] *= TavroRtcAec_sqrt_hann[AEC_PART_LEN - i];
    }
  }
  aec_rdft_forward_128(time);
  TavroRtcAec_UnpackSpectrum(time, bins);
}

// Adds the product of far spectrum and weights for each partition to y, so the caller must clear y
// first. Partition i pairs with the far spectrum i blocks old, found i slots after xh_position
// with wrap-around: with 12 partitions and position 10, partition 3 reads slot 1.
void CoreEstimateEcho(AecCore* aec, float y[2][AEC_PART_LEN1]) {
  for (int i = 0; i < aec->num_partitions; ++i) {
    int x_pos = (i + aec->xh_position) * AEC_PART_LEN1;
    if (i + aec->xh_position >= aec->num_partitions) x_pos -= aec->num_partitions * AEC_PART_LEN1;
    const int pos = i * AEC_PART_LEN1;
    for (int k = 0; k < AEC_PART_LEN1; ++k) {
      const float xr = aec->xh[0][x_pos + k], xi = aec->xh[1][x_pos + k];
      const float wr = aec->w[0][pos + k], wi = aec->w[1][pos + k];
      y[0][k] += xr * wr - xi * wi;
      y[1][k] += xr * wi + xi * wr;
    }
  }
}

// Turns the error spectrum into the filter step, in place. Dividing by the smoothed far power
// makes the step independent of the far level, and the small constant avoids a division by zero in
// silence. Bins above err_threshold are scaled back to it with their phase kept, so one bad block
// cannot throw the weights far off; mu is applied last and so lies outside that limit.
void CoreNormaliseError(AecCore* aec, float e[2][AEC_PART_LEN1]) {
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    e[0][k] /= (aec->px[k] + 1e-10f);
    e[1][k] /= (aec->px[k] + 1e-10f);
    const float abs_e = sqrtf(e[0][k] * e[0][k] + e[1][k] * e[1][k]);
    if (abs_e > aec->err_threshold) {
      const float scale = aec->err_threshold / (abs_e + 1e-10f);
      e[0][k] *= scale;
      e[1][k] *= scale;
    }
    e[0][k] *= aec->mu;
    e[1][k] *= aec->mu;
  }
}

// Correlates the error with each stored far spectrum and adds the result to that partition's
// weights. The step goes through the time domain because a product of spectra is a circular
// correlation; clearing the second half removes the wrapped taps before the step is added. It must
// see the same xh_position as CoreEstimateEcho, or weights and far blocks would no longer
// correspond.
void CoreAdaptFilter(AecCore* aec, float e[2][AEC_PART_LEN1]) {
  float fft[AEC_PART_LEN2];
  for (int i = 0; i < aec->num_partitions; ++i) {
    int x_pos = (i + aec->xh_position) * AEC_PART_LEN1;
    if (i + aec->xh_position >= aec->num_partitions) x_pos -= aec->num_partitions * AEC_PART_LEN1;
    const int pos = i * AEC_PART_LEN1;
    // conj(X) E, packed for the inverse transform.
    for (int k = 0; k < AEC_PART_LEN; ++k) {
      const float xr = aec->xh[0][x_pos + k], xi = -aec->xh[1][x_pos + k];
      fft[2 * k] = xr * e[0][k] - xi * e[1][k];
      fft[2 * k + 1] = xr * e[1][k] + xi * e[0][k];
    }
    {
      // The packed format keeps the real part of the last bin in fft[1], where the loop above
      // stored the imaginary part of bin 0, so this has to come after the loop.
      const float xr = aec->xh[0][x_pos + AEC_PART_LEN], xi = -aec->xh[1][x_pos + AEC_PART_LEN];
      fft[1] = xr * e[0][AEC_PART_LEN] - xi * e[1][AEC_PART_LEN];
    }
    aec_rdft_inverse_128(fft);
    // Keep the update to 64 taps per partition.
    memset(fft + AEC_PART_LEN, 0, sizeof(float) * AEC_PART_LEN);
    // The inverse transform is not normalised: a forward and inverse pair multiplies by
    // AEC_PART_LEN2 / 2.
    for (int k = 0; k < AEC_PART_LEN; ++k) fft[k] *= 2.0f / AEC_PART_LEN2;
    aec_rdft_forward_128(fft);
    aec->w[0][pos] += fft[0];
    aec->w[0][pos + AEC_PART_LEN] += fft[1];
    for (int k = 1; k < AEC_PART_LEN; ++k) {
      aec->w[0][pos + k] += fft[2 * k];
      aec->w[1][pos + k] += fft[2 * k + 1];
    }
  }
}

void CoreInstallRoutines() {
  for (int i = 0; i < AEC_PART_LEN1; ++i) {
    TavroRtcAec_sqrt_hann[i] = static_cast<float>(sin(M_PI * i / AEC_PART_LEN2));
  }
  TavroRtcAec_EstimateEcho = CoreEstimateEcho;
  TavroRtcAec_NormaliseError = CoreNormaliseError;
  TavroRtcAec_AdaptFilter = CoreAdaptFilter;
  TavroRtcAec_InstallSuppressRoutines();
}

// Reduces the delay histogram to a median, a spread and the share of delays the filter cannot
// cover, then clears it so that each result describes only the blocks since the last one. With no
// values collected it reports -1 for all three.
void CoreComputeDelayMetrics(AecCore* self) {
  const int n = self->num_delay_values;
  if (n == 0) {
    self->delay_median = -1;
    self->delay_spread = -1;
    self->fraction_poor_delays = -1.0f;
    return;
  }
  // A block lasts 8 ms when mult is 1 and 4 ms when it is 2.
  const int ms_per_block = AEC_PART_LEN / (8 * self->mult);
  int median_bin = 0;
  // Finds the first bin at which more than n / 2 values have been counted. With two values in bin
  // 10 and three in bin 11, n / 2 is 2; bin 10 brings it to 0 and bin 11 below 0, so the median is
  // bin 11.
  int remaining = n / 2;
  for (int i = 0; i < kAecHistorySize; ++i) {
    remaining -= self->delay_histogram[i];
    if (remaining < 0) {
      median_bin = i;
      break;
    }
  }
  // Bin kAecLookahead stands for zero delay; lower bins are negative delays, where the near end
  // leads.
  self->delay_median = (median_bin - kAecLookahead) * ms_per_block;
  int64_t spread_sum = 0;
  for (int i = 0; i < kAecHistorySize; ++i) {
    spread_sum += static_cast<int64_t>(abs(i - median_bin)) * self->delay_histogram[i];
  }
  // Mean absolute distance from the median, rounded to whole blocks: a sum of 7 over 5 values
  // gives (7 + 2) / 5 = 1.
  self->delay_spread = ms_per_block * static_cast<int>((spread_sum + n / 2) / n);
  int within_filter = 0;
  for (int i = kAecLookahead; i < kAecLookahead + self->num_partitions; ++i) {
    within_filter += self->delay_histogram[i];
  }
  self->fraction_poor_delays = static_cast<float>(n - within_filter) / n;
  memset(self->delay_histogram, 0, sizeof(self->delay_histogram));
  self->num_delay_values = 0;
}

// Returns the partition whose weights hold the most energy, which tells in blocks where the main
// echo lies. Equal energies keep the earlier partition, and an all-zero filter gives 0.
int CoreStrongestPartition(const AecCore* aec) {
  float max_energy = 0;
  int delay = 0;
  for (int i = 0; i < aec->num_partitions; ++i) {
    const int pos = i * AEC_PART_LEN1;
    float energy = 0;
    for (int k = 0; k < AEC_PART_LEN1; ++k) {
      energy += aec->w[0][pos + k] * aec->w[0][pos + k] + aec->w[1][pos + k] * aec->w[1][pos + k];
    }
    if (energy > max_energy) {
      max_energy = energy;
      delay = i;
    }
  }
  return delay;
}

// Speech hold: near-end speech reported for more than 10 blocks holds the echo metrics back
// for 1249 blocks while the low-band near tracker stays active.
void CoreUpdateSpeechHold(AecCore* aec, float speech_prob) {
  if (speech_prob > 0.5f) {
    aec->speech_count++;
    if (aec->speech_count > 10) {
      aec->speech_hold = 1;
      aec->speech_countdown = kAecSpeechHoldBlocks;
      // An inactive tracker cancels the hold at once, even in the block that would set it.
      if (!aec->low_tracker.active) aec->speech_hold = 0;
      // Returning here keeps the countdown full for as long as the speech lasts; it starts to run
      // down with the first block that misses the condition.
      return;
    }
  } else {
    aec->speech_count = 0;
  }
  if (aec->speech_hold) {
    aec->speech_countdown--;
    if (!aec->low_tracker.active || aec->speech_countdown <= 0) aec->speech_hold = 0;
  }
}

}  // namespace

// One 64-sample block: the linear stage here, then the suppressor's half.
void TavroRtcAec_ProcessBlockCore(AecCore* aec, float speech_prob, int16_t* output,
                                  int16_t* output_h) {
  // Spectra of this block: x is the far end, d the near end, y the estimated echo and e the error
  // left after subtracting it.
  float x[2][AEC_PART_LEN1];
  float d[2][AEC_PART_LEN1];
  float e[2][AEC_PART_LEN1];
  float y[2][AEC_PART_LEN1];
  float fft[AEC_PART_LEN2];
  float abs_far[AEC_PART_LEN1];
  float abs_near[AEC_PART_LEN1];
  int16_t samples[AEC_PART_LEN];

  CoreUpdateSpeechHold(aec, speech_prob);

  if (aec->sample_freq == 32000) {
    TavroRtc_ReadBuffer(aec->near_frame_buf_h, nullptr, samples, AEC_PART_LEN);
    for (int i = 0; i < AEC_PART_LEN; ++i) aec->hh[AEC_PART_LEN + i] = samples[i];
  }
  TavroRtc_ReadBuffer(aec->near_frame_buf, nullptr, samples, AEC_PART_LEN);
  // New samples fill the second half of nh because the transform spans two blocks; the first half
  // is the preceding block.
  for (int i = 0; i < AEC_PART_LEN; ++i) aec->nh[AEC_PART_LEN + i] = samples[i];

  TavroRtcAec_ReadFarSpectrum(aec, aec->far_buf, x);

  // The transform overwrites its input, and nh is needed again below for the subtraction.
  memcpy(fft, aec->nh, sizeof(fft));
  CoreTimeToFrequency(fft, d, false);

  if (aec->metrics_mode) {
    TavroRtcAec_UpdatePowerLevel(&aec->far_level, x);
    TavroRtcAec_UpdatePowerLevel(&aec->near_level, d);
  }

  // px is scaled by the number of partitions because the step it normalises is applied to all of
  // them, each with its own far block.
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    const float far_power = x[0][k] * x[0][k] + x[1][k] * x[1][k];
    aec->px[k] = kCoreFarPowerSmoothing[0] * aec->px[k] +
                 kCoreFarPowerSmoothing[1] * aec->num_partitions * far_power;
    abs_far[k] = sqrtf(far_power);
    const float near_power = d[0][k] * d[0][k] + d[1][k] * d[1][k];
    aec->pn[k] = kCoreNearPowerSmoothing[0] * aec->pn[k] + kCoreNearPowerSmoothing[1] * near_power;
    abs_near[k] = sqrtf(near_power);
  }

  // Noise floor: minimum tracking of the near power once it has settled.
  if (aec->noise_counter > kCoreNoiseStableBlocks) {
    for (int k = 0; k < AEC_PART_LEN1; ++k) {
      // The floor falls quickly and rises slowly. From a floor of 1000 and a near power of 100 it
      // goes to (100 + 0.1 * 900) * 1.0002, about 190, in one block; otherwise it creeps up by
      // 0.02 percent, so speech hardly lifts it.
      if (aec->pn[k] < aec->noise_floor[k]) {
        aec->noise_floor[k] =
            (aec->pn[k] + kCoreNoiseStep * (aec->noise_floor[k] - aec->pn[k])) * kCoreNoiseRamp;
      } else {
        aec->noise_floor[k] *= kCoreNoiseRamp;
      }
    }
  }
  // The comfort noise rises gradually from zero at start-up.
  if (aec->noise_counter < kCoreNoiseStartupBlocksPer8k * aec->mult) {
    // Start-up lasts 500 blocks of 8 ms or 1000 blocks of 4 ms, 4 seconds either way. The counter
    // then stops at its limit, which also keeps the minimum tracking above switched on.
    aec->noise_counter++;
    for (int k = 0; k < AEC_PART_LEN1; ++k) {
      if (aec->noise_floor[k] > aec->noise_startup[k]) {
        aec->noise_startup[k] = kCoreNoiseStartupSmoothing[0] * aec->noise_startup[k] +
                                kCoreNoiseStartupSmoothing[1] * aec->noise_floor[k];
      } else {
        aec->noise_startup[k] = aec->noise_floor[k];
      }
    }
    // noise_estimate points into the core itself, so a byte copy of an AecCore would keep pointing
    // at the original's arrays.
    aec->noise_estimate = aec->noise_startup;
  } else {
    aec->noise_estimate = aec->noise_floor;
  }

  if (aec->delay_logging_enabled) {
    if (TavroRtc_AddFarSpectrumFloat(aec->delay_estimator_farend, abs_far, AEC_PART_LEN1) == 0) {
      const int delay_estimate =
          TavroRtc_DelayEstimatorProcessFloat(aec->delay_estimator, abs_near, AEC_PART_LEN1);
      aec->delay_estimate = delay_estimate;
      // Negative results carry no delay and are not counted; the range check also protects the
      // histogram index.
      if (delay_estimate >= 0 && delay_estimate < kAecHistorySize) {
        aec->delay_histogram[delay_estimate]++;
        aec->num_delay_values++;
      }
      // Periodic updates start only after TavroRtcAec_GetDelayMetricsCore has been called once.
      // From then on they come every 1250 counted values, at least 10 seconds of 8 ms blocks or 5
      // seconds of 4 ms blocks.
      if (aec->delay_metrics_delivered && aec->num_delay_values > kCoreDelayMetricsBlocks) {
        CoreComputeDelayMetrics(aec);
        // A negative median compares as a huge unsigned value on purpose.
        aec->delay_valid = !(aec->far_delay_index > kCoreStrongestPartitionLimit &&
                             static_cast<uint32_t>(aec->delay_median) > kCoreMedianLimit);
      }
    }
  }

  // Far history: newest at the position, which counts down.
  aec->xh_position--;
  // Moving the position down gives each older spectrum the next higher partition without copying
  // any history.
  if (aec->xh_position < 0) aec->xh_position = aec->num_partitions - 1;
  memcpy(&aec->xh[0][aec->xh_position * AEC_PART_LEN1], x[0], sizeof(x[0]));
  memcpy(&aec->xh[1][aec->xh_position * AEC_PART_LEN1], x[1], sizeof(x[1]));

  // A weight or far value that is not a number or has exploded restarts the filter.
  for (int k = 0; k < AEC_PART_LEN1; ++k) {
    if (std::isnan(aec->w[0][k]) || aec->w[0][k] > kCoreGuardLimit ||
        std::isnan(aec->w[1][k]) || aec->w[1][k] > kCoreGuardLimit ||
        std::isnan(aec->xh[0][k]) || aec->xh[0][k] > kCoreGuardLimit ||
        aec->xh[1][k] > kCoreGuardLimit) {
      // Weights and history go together: the next adaptation multiplies by the history, so a bad
      // value left there would spoil the cleared weights again.
      memset(aec->w, 0, sizeof(aec->w));
      memset(aec->xh, 0, sizeof(aec->xh));
      break;
    }
  }

  memset(y, 0, sizeof(y));
  TavroRtcAec_EstimateEcho(aec, y);
  // The packed format stores the real parts of the first and last bins in the first two slots;
  // both have no imaginary part.
  fft[0] = y[0][0];
  fft[1] = y[0][AEC_PART_LEN];
  for (int k = 1; k < AEC_PART_LEN; ++k) {
    fft[2 * k] = y[0][k];
    fft[2 * k + 1] = y[1][k];
  }
  aec_rdft_inverse_128(fft);
  // Only the second half of the inverse transform is a true linear convolution; the first half
  // contains wrapped samples and is ignored.
  for (int i = 0; i < AEC_PART_LEN; ++i) {
    const float echo = fft[AEC_PART_LEN + i] * (2.0f / AEC_PART_LEN2);
    aec->eh[AEC_PART_LEN + i] = aec->nh[AEC_PART_LEN + i] - echo;
  }

  // The error is transformed behind a block of zeros so that it lines up with the half of the
  // output it was computed for. Filling the first half would feed unrelated samples into the
  // adaptation.
  memset(fft, 0, sizeof(float) * AEC_PART_LEN);
  memcpy(fft + AEC_PART_LEN, aec->eh + AEC_PART_LEN, sizeof(float) * AEC_PART_LEN);
  CoreTimeToFrequency(fft, e, false);
  if (aec->metrics_mode) TavroRtcAec_UpdatePowerLevel(&aec->linout_level, e);

  // NormaliseError rewrites e as a filter step, so the power measurement above has to come first
  // and AdaptFilter after.
  TavroRtcAec_NormaliseError(aec, e);
  TavroRtcAec_AdaptFilter(aec, e);

  if (aec->mode == 3 && aec->previous_mode != 3) {
    aec->block_counter = 10;
  } else if (aec->block_counter < kAecBlockCounterLimit) {
    aec->block_counter++;
  }

  aec->delay_search_counter++;
  // Searching reads all weights, so it runs only every 10 or 20 blocks, which is 80 ms at either
  // block length.
  if (aec->delay_search_counter >= 10 * aec->mult) {
    aec->delay_search_counter = 0;
    aec->far_delay_index = CoreStrongestPartition(aec);
  }

  TavroRtcAec_SuppressBlock(aec, output, output_h);
}

namespace {

int CoreSaturateToInt(float value) {
  if (!(value == value)) return 0;
  // INT_MAX has no exact float and rounds up to 2147483648, so >= catches the first value whose
  // cast would be undefined.
  if (value >= static_cast<float>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<float>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

extern "C" {

float TavroRtcAec_sqrt_hann[AEC_PART_LEN1];
// These stay null until the first TavroRtcAec_InitCore in the process installs them; no block can
// be processed before that.
TavroRtcAec_EstimateEcho_t TavroRtcAec_EstimateEcho = nullptr;
TavroRtcAec_NormaliseError_t TavroRtcAec_NormaliseError = nullptr;
TavroRtcAec_AdaptFilter_t TavroRtcAec_AdaptFilter = nullptr;

// NaN becomes 0, values beyond the range are clamped before the cast, and the rest are truncated
// towards zero, so -1.7 gives -1.
int16_t TavroRtcAec_SaturateToInt16(float value) {
  if (!(value == value)) return 0;
  if (value >= 32767.f) return 32767;
  if (value <= -32768.f) return -32768;
  return static_cast<int16_t>(value);
}

void TavroRtcAec_ReadFarSpectrum(AecCore* aec, RingBuffer* buffer, float x[2][AEC_PART_LEN1]) {
  if (TavroRtc_available_read(buffer) == 0) {
    // Run dry: read the last spectra again rather than nothing.
    TavroRtc_MoveReadPosition(buffer, -2);
    aec->far_read_status = 0;
  } else {
    aec->far_read_status = 1;
  }
  float* ptr = nullptr;
  TavroRtc_ReadBuffer(buffer, reinterpret_cast<void**>(&ptr), &x[0][0], 1);
  // The ring buffer may return a pointer into its own storage and leave x untouched, in which case
  // the spectrum still has to be copied.
  if (ptr != &x[0][0]) memcpy(&x[0][0], ptr, kCoreFarElementBytes);
}

// The transform packs the spectrum of a real signal into AEC_PART_LEN2 floats by placing the real
// part of the last bin in slot 1. Here it becomes separate real and imaginary rows, with zeros for
// the two bins that have no imaginary part.
void TavroRtcAec_UnpackSpectrum(const float packed[AEC_PART_LEN2], float bins[2][AEC_PART_LEN1]) {
  bins[0][0] = packed[0];
  bins[1][0] = 0;
  bins[0][AEC_PART_LEN] = packed[1];
  bins[1][AEC_PART_LEN] = 0;
  for (int k = 1; k < AEC_PART_LEN; ++k) {
    bins[0][k] = packed[2 * k];
    bins[1][k] = packed[2 * k + 1];
  }
}

int TavroRtcAec_CreateCore(AecCore** aec_ptr) {
  TAVRO_CHECK(aec_ptr != ((void *)0));
  *aec_ptr = nullptr;
  // Zeroed memory leaves unset pointers null, so the failure path below can hand a partly built
  // core to TavroRtcAec_FreeCore.
  AecCore* aec = static_cast<AecCore*>(calloc(1, sizeof(AecCore)));
  if (aec == nullptr) return -1;
  aec->near_frame_buf = TavroRtc_CreateBuffer(kAecFrameBufferSamples, sizeof(int16_t));
  aec->out_frame_buf = TavroRtc_CreateBuffer(kAecFrameBufferSamples, sizeof(int16_t));
  aec->near_frame_buf_h = TavroRtc_CreateBuffer(kAecFrameBufferSamples, sizeof(int16_t));
  aec->out_frame_buf_h = TavroRtc_CreateBuffer(kAecFrameBufferSamples, sizeof(int16_t));
  aec->far_buf = TavroRtc_CreateBuffer(kAecFarBufferElements, kCoreFarElementBytes);
  aec->far_buf_windowed = TavroRtc_CreateBuffer(kAecFarBufferElements, kCoreFarElementBytes);
  aec->delay_estimator_farend = TavroRtc_CreateDelayEstimatorFarend(AEC_PART_LEN1, kAecHistorySize);
  // The estimator is built on the far-end half, so it is created second and freed first.
  if (aec->delay_estimator_farend != nullptr) {
    aec->delay_estimator = TavroRtc_CreateDelayEstimator(aec->delay_estimator_farend, kAecLookahead);
  }
  if (aec->near_frame_buf == nullptr || aec->out_frame_buf == nullptr ||
      aec->near_frame_buf_h == nullptr || aec->out_frame_buf_h == nullptr ||
      aec->far_buf == nullptr || aec->far_buf_windowed == nullptr ||
      aec->delay_estimator == nullptr) {
    TavroRtcAec_FreeCore(aec);
    return -1;
  }
  TavroRtcSpl_Init();
  aec_rdft_init();
  // Set here and not in TavroRtcAec_InitCore, so a profile chosen by the caller survives a new
  // initialisation.
  aec->profile = 0;
  aec->mode = 1;
  aec->bypass = 0;
  *aec_ptr = aec;
  return 0;
}

int TavroRtcAec_FreeCore(AecCore* aec) {
  if (aec == nullptr) return -1;
  TavroRtc_FreeBuffer(aec->near_frame_buf);
  TavroRtc_FreeBuffer(aec->out_frame_buf);
  TavroRtc_FreeBuffer(aec->near_frame_buf_h);
  TavroRtc_FreeBuffer(aec->out_frame_buf_h);
  TavroRtc_FreeBuffer(aec->far_buf);
  TavroRtc_FreeBuffer(aec->far_buf_windowed);
  TavroRtc_FreeDelayEstimator(aec->delay_estimator);
  TavroRtc_FreeDelayEstimatorFarend(aec->delay_estimator_farend);
  free(aec);
  return 0;
}

// Puts a created core into its start state for one sample rate and must succeed before any audio
// goes in. It can be called again to restart; buffers are emptied and the filter forgets the echo
// path. On -1 the core is only partly reset.
int TavroRtcAec_InitCore(AecCore* aec, int sample_freq) {
  TAVRO_CHECK(aec != ((void *)0));
  TAVRO_CHECK(sample_freq == 8000 || sample_freq == 16000 || sample_freq == 32000);
  aec->sample_freq = sample_freq;
  if (sample_freq == 8000) {
    aec->mu = 0.6f;
    aec->err_threshold = 2e-6f;
  } else {
    aec->mu = 0.5f;
    aec->err_threshold = 1.5e-6f;
  }
  if (TavroRtc_InitBuffer(aec->near_frame_buf) == -1 ||
      TavroRtc_InitBuffer(aec->out_frame_buf) == -1 ||
      TavroRtc_InitBuffer(aec->near_frame_buf_h) == -1 ||
      TavroRtc_InitBuffer(aec->out_frame_buf_h) == -1 || TavroRtc_InitBuffer(aec->far_buf) == -1 ||
      TavroRtc_InitBuffer(aec->far_buf_windowed) == -1) {
    return -1;
  }
  aec->system_delay = 0;
  if (TavroRtc_InitDelayEstimatorFarend(aec->delay_estimator_farend) != 0) return -1;
  if (TavroRtc_InitDelayEstimator(aec->delay_estimator) != 0) return -1;
  aec->delay_logging_enabled = 1;
  aec->delay_metrics_delivered = 0;
  aec->delay_median = -1;
  aec->delay_spread = -1;
  aec->fraction_poor_delays = -1.0f;
  memset(aec->delay_histogram, 0, sizeof(aec->delay_histogram));
  aec->num_delay_values = 0;
  aec->delay_estimate = -2;
  aec->delay_valid = 1;

  aec->far_read_status = 1;
  aec->nlp_mode = 1;
  aec->auto_nlp = 1;
  aec->block_counter = 0;
  aec->reset_reason = 0;
  aec->num_partitions = kAecPartitions;
  aec->delay_search_counter = 0;
  aec->far_delay_index = 0;
  TavroRtc_set_allowed_offset(aec->delay_estimator, kAecAllowedOffset);
  TavroRtc_enable_robust_validation(aec->delay_estimator, 0);
  aec->speech_hold = 0;
  aec->speech_count = 0;
  aec->speech_countdown = 0;

  // At 32 kHz the filter works on the lower of two bands, which itself runs at 16 kHz, so mult is
  // 2 for both 16000 and 32000.
  aec->mult = sample_freq == 32000 ? 2 : sample_freq / 8000;

  aec->known_delay = 0;
  aec->erl_average_int = 0;
  aec->xh_position = 0;
  memset(aec->nh, 0, sizeof(aec->nh));
  memset(aec->eh, 0, sizeof(aec->eh));
  memset(aec->hh, 0, sizeof(aec->hh));
  memset(aec->px, 0, sizeof(aec->px));
  memset(aec->pn, 0, sizeof(aec->pn));
  memset(aec->noise_startup, 0, sizeof(aec->noise_startup));
  aec->noise_estimate = aec->noise_startup;
  aec->noise_counter = 0;
  // Starting far above usual levels lets the minimum tracking fall onto the real noise instead of
  // climbing to it at 0.02 percent per block.
  for (int k = 0; k < AEC_PART_LEN1; ++k) aec->noise_floor[k] = kCoreNoiseInitialLevel;
  memset(aec->xh, 0, sizeof(aec->xh));
  memset(aec->w, 0, sizeof(aec->w));
  aec->previous_mode = aec->mode;

  TavroRtcAec_InitSuppressor(aec);
  aec->seed = kCoreSeed;
  // Every initialisation would write the same routines: the first one in the process does.
  aec_rdft_init();
  std::call_once(core_routines_once, CoreInstallRoutines);
  aec->metrics_mode = 0;
  TavroRtcAec_InitMetrics(aec);
  // Read again after InitMetrics so that the integer copy matches the statistics as initialised,
  // not the zero stored earlier.
  aec->erl_average_int = CoreSaturateToInt(aec->erl.average);
  return 0;
}

// Takes AEC_PART_LEN2 samples and stores their spectrum twice: plain in far_buf for the linear
// filter and windowed in far_buf_windowed. Both buffers must gain and lose elements together, or
// their blocks would stop matching. system_delay is not raised here; only dropping an old spectrum
// changes it.
void TavroRtcAec_BufferFarendBlockCore(AecCore* aec, const float* farend) {
  float fft[AEC_PART_LEN2];
  float bins[2][AEC_PART_LEN1];
  // A full buffer drops its oldest spectrum.
  if (TavroRtc_available_space(aec->far_buf) < 1) TavroRtcAec_MoveFarReadPtrCore(aec, 1);
  memcpy(fft, farend, sizeof(fft));
  CoreTimeToFrequency(fft, bins, false);
  TavroRtc_WriteBuffer(aec->far_buf, bins, 1);
  memcpy(fft, farend, sizeof(fft));
  CoreTimeToFrequency(fft, bins, true);
  TavroRtc_WriteBuffer(aec->far_buf_windowed, bins, 1);
}

// Skips far blocks for positive elements and takes old ones again for negative ones. system_delay
// follows the number really moved, which can be smaller than requested: going back 2 blocks raises
// it by 2 * AEC_PART_LEN.
int TavroRtcAec_MoveFarReadPtrCore(AecCore* aec, int elements) {
  const int moved = TavroRtc_MoveReadPosition(aec->far_buf_windowed, elements);
  TavroRtc_MoveReadPosition(aec->far_buf, elements);
  aec->system_delay -= moved * AEC_PART_LEN;
  return moved;
}

void TavroRtcAec_ProcessFrameCore(AecCore* aec, const int16_t* nearend, const int16_t* nearend_h,
                                  int known_delay, int16_t* out, int16_t* out_h,
                                  float speech_prob, int unused) {
  (void)unused;
  int16_t block_out[AEC_PART_LEN];
  int16_t block_out_h[AEC_PART_LEN];
  const bool split = aec->sample_freq == 32000;
  // Far blocks to skip (positive) or to take again (negative) for the known delay's change.
  const int move_elements = (aec->known_delay - known_delay - 32) / AEC_PART_LEN;

  TavroRtc_WriteBuffer(aec->near_frame_buf, nearend, AEC_FRAME_LEN);
  if (split) TavroRtc_WriteBuffer(aec->near_frame_buf_h, nearend_h, AEC_FRAME_LEN);

  // Too little far end ahead of the near end: take the last blocks again.
  if (aec->system_delay < AEC_FRAME_LEN) TavroRtcAec_MoveFarReadPtrCore(aec, -(aec->mult + 1));

  // With a stored delay of 0 and a new one of 100, (0 - 100 - 32) / 64 truncates to -2, and the
  // stored delay becomes 128. The next frame gives -4 / 64 = 0 and nothing moves. The division
  // leaves a dead zone: the position holds while stored minus new lies between -32 and 96. These
  // moves are booked in known_delay and leave system_delay alone.
  TavroRtc_MoveReadPosition(aec->far_buf_windowed, move_elements);
  const int moved = TavroRtc_MoveReadPosition(aec->far_buf, move_elements);
  aec->known_delay -= moved * AEC_PART_LEN;

  aec->erl_average_int = CoreSaturateToInt(aec->erl.average);

  // Frames and blocks differ in length. Samples short of a full block stay in near_frame_buf for
  // the next frame, so the number of blocks per frame can vary.
  while (TavroRtc_available_read(aec->near_frame_buf) >= AEC_PART_LEN) {
    TavroRtcAec_ProcessBlockCore(aec, speech_prob, block_out, block_out_h);
    TavroRtc_WriteBuffer(aec->out_frame_buf, block_out, AEC_PART_LEN);
    if (split) TavroRtc_WriteBuffer(aec->out_frame_buf_h, block_out_h, AEC_PART_LEN);
  }

  aec->system_delay -= AEC_FRAME_LEN;

  // The first frames come out before two blocks exist: pad with the zeroed storage.
  const int out_elements = static_cast<int>(TavroRtc_available_read(aec->out_frame_buf));
  if (out_elements < AEC_FRAME_LEN) {
    TavroRtc_MoveReadPosition(aec->out_frame_buf, out_elements - AEC_FRAME_LEN);
    // The upper band moves by the same amount so that both bands stay aligned.
    if (split) TavroRtc_MoveReadPosition(aec->out_frame_buf_h, out_elements - AEC_FRAME_LEN);
  }
  TavroRtc_ReadBuffer(aec->out_frame_buf, nullptr, out, AEC_FRAME_LEN);
  if (split) TavroRtc_ReadBuffer(aec->out_frame_buf_h, nullptr, out_h, AEC_FRAME_LEN);
}

int TavroRtcAec_echo_state(AecCore* self) {
  TAVRO_CHECK(self != ((void *)0));
  return self->echo_state;
}

int TavroRtcAec_far_signal_state(AecCore* self) {
  TAVRO_CHECK(self != ((void *)0));
  // The hold overrides an active tracker, so 0 does not have to mean that the far end is silent.
  return self->far_tracker.active && !self->far_talk_hold ? 1 : 0;
}

int TavroRtcAec_near_signal_state(AecCore* self) {
  TAVRO_CHECK(self != ((void *)0));
  return self->out_tracker.active;
}

void TavroRtcAec_GetEchoStats(AecCore* self, AecStats* erl, AecStats* erle, AecStats* a_nlp) {
  TAVRO_CHECK(self != ((void *)0));
  TAVRO_CHECK(erl != ((void *)0));
  TAVRO_CHECK(erle != ((void *)0));
  TAVRO_CHECK(a_nlp != ((void *)0));
  *erl = self->erl;
  *erle = self->erle;
  *a_nlp = self->a_nlp;
}

void TavroRtcAec_SetConfigCore(AecCore* self, int nlp_mode, int metrics_mode, int delay_logging) {
  TAVRO_CHECK(self != ((void *)0));
  TAVRO_CHECK(nlp_mode >= -1 && nlp_mode < 3);
  // A mode of -1 switches the automatic choice off and falls back to level 0; 0 to 2 switch it on
  // with that level.
  if (nlp_mode == -1) {
    self->auto_nlp = 0;
    self->nlp_mode = 0;
  } else {
    self->auto_nlp = 1;
    self->nlp_mode = nlp_mode;
  }
  self->metrics_mode = metrics_mode;
  // Every call with metrics enabled restarts the statistics, even when they were already on.
  if (self->metrics_mode) TavroRtcAec_InitMetrics(self);
  self->delay_logging_enabled = delay_logging;
  if (self->delay_logging_enabled) {
    memset(self->delay_histogram, 0, sizeof(self->delay_histogram));
  }
}

int TavroRtcAec_system_delay(AecCore* self) {
  TAVRO_CHECK(self != ((void *)0));
  return self->system_delay;
}

void TavroRtcAec_SetSystemDelay(AecCore* self, int delay) {
  TAVRO_CHECK(self != ((void *)0));
  TAVRO_CHECK(delay >= 0);
  self->system_delay = delay;
}

int TavroRtcAec_GetValidDelayNum(AecCore* self) {
  TAVRO_CHECK(self != ((void *)0));
  return self->num_delay_values;
}

int TavroRtcAec_GetFarReadStatus(AecCore* self) {
  TAVRO_CHECK(self != ((void *)0));
  return self->far_read_status;
}

int TavroRtcAec_GetDelayMetricsCore(AecCore* self, int* median, int* spread,
                                    float* fraction_poor_delays) {
  TAVRO_CHECK(self != ((void *)0));
  TAVRO_CHECK(median != ((void *)0));
  TAVRO_CHECK(spread != ((void *)0));
  TAVRO_CHECK(fraction_poor_delays != ((void *)0));
  if (!self->delay_logging_enabled) return -1;
  // The first request computes from whatever has been collected and lets
  // TavroRtcAec_ProcessBlockCore refresh the figures from then on; later requests return the
  // stored ones. While delay logging is off the outputs are left untouched.
  if (!self->delay_metrics_delivered) {
    CoreComputeDelayMetrics(self);
    self->delay_metrics_delivered = 1;
  }
  *median = self->delay_median;
  *spread = self->delay_spread;
  *fraction_poor_delays = self->fraction_poor_delays;
  return 0;
}

int TavroRtcAec_GetDelayEstimateCore(AecCore* self, int* delay, int* quality, int* delay_valid) {
  TAVRO_CHECK(self != ((void *)0));
  TAVRO_CHECK(delay != ((void *)0));
  TAVRO_CHECK(quality != ((void *)0));
  TAVRO_CHECK(delay_valid != ((void *)0));
  // Converts the estimator's lag to milliseconds past the lookahead: three blocks beyond
  // kAecLookahead are 24 ms when mult is 1 and 12 ms when it is 2.
  const int ms_per_block = AEC_PART_LEN / (8 * self->mult);
  *delay = ms_per_block * (TavroRtc_last_delay(self->delay_estimator) - kAecLookahead);
  *quality = TavroRtc_last_delay_quality(self->delay_estimator);
  *delay_valid = self->delay_valid;
  return 0;
}

int TavroRtcAec_SetProfileCore(AecCore* self, int profile, int mode, int bypass) {
  TAVRO_CHECK(self != ((void *)0));
  self->profile = profile;
  // Only stores the mode; the next processed block compares it with previous_mode to notice a
  // switch to mode 3.
  self->mode = mode;
  self->bypass = bypass;
  return 0;
}

int TavroRtcAec_GetSuppressionSumCore(AecCore* self, float* sum, float* second) {
  // A null core is an ordinary error here, while null outputs fail a check. The second output is 0
  // on each successful call.
  if (self == nullptr) return -1;
  TAVRO_CHECK(sum != ((void *)0));
  TAVRO_CHECK(second != ((void *)0));
  *sum = self->gain_sum;
  *second = 0;
  return 0;
}

}  // extern "C"
