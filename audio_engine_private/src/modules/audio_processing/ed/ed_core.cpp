// Echo exception detection core: far spectra buffering, near-end blocks, howling detection and
// attenuation, levels and the large-echo statistic.
#include "modules/audio_processing/ed/ed_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "modules/audio_processing/aec/aec_rdft.h"
#include "modules/audio_processing/ed/ed_core_internal.h"
#include "modules/audio_processing/utility/delay_estimator_wrapper.h"
#include "system_wrappers/interface/checks.h"

namespace {

// One element of far_buf is a whole spectrum, 65 real and 65 imaginary floats, so read, write and
// move counts on that buffer are in spectra and not in samples.
const size_t kEdFarElementBytes = sizeof(float) * 2 * ED_PART_LEN1;
const float kEdPeakCountLevel = 130000.0f;  // peaks counted in the histogram above this
const float kEdCandidateLevel = 160000.0f;  // a candidate's peak reaches this
const int kEdCandidateFirstBin = 4;
const float kEdHarmonicRatio = 5.6234136f;   // 15 dB above the harmonics and the half
const float kEdNeighbourRatio = 1.4125376f;  // 3 dB above the neighbours
const float kEdPeakHistogramDecay = 0.99f;
const float kEdPersistentLevel = 10.0f;
const int kEdPersistentCount = 21;     // more than this of 25 blocks
const int kEdConfirmedCandidates = 5;  // more than this of 25 blocks
const float kEdSpeechActivity = 0.9f;
const float kEdGainResetActivity = 0.95f;
const float kEdGainMin = 0.01f;
const float kEdGainStep = 0.92f;
const float kEdGainStepConfirmed = 0.5f;
const float kEdGainRecovery = 1.002f;
const int kEdHowlingEventBlocks = 99;
const int kEdHowlingLevelMax = 6;
const int kEdNoHowlingBlocks = 1250;
const int kEdLargeEchoWindow = 1249;
const int kEdLargeEchoMinFar = 250;
const float kEdLoudDb = 35.0f;
const float kEdSuppressedRatio = 0.707f;
const float kEdSilentSpectrum[2 * ED_PART_LEN1] = {0};

// Gives 8 ms for mult 1 and 4 ms for mult 2. mult is set to 1 at creation, so the division is
// defined even before TavroRtcEd_InitCore.
int EdMsPerBlock(const EdCore* ed) { return ED_PART_LEN / (8 * ed->mult); }

// The real FFT stores the two purely real bins together: packed[0] is bin 0 and packed[1] is bin
// 64. Their imaginary parts are therefore written as 0, and the remaining bins are interleaved
// pairs.
void EdUnpack(const float* packed, float* spectrum) {
  float* re = spectrum;
  float* im = spectrum + ED_PART_LEN1;
  re[0] = packed[0];
  im[0] = 0;
  re[ED_PART_LEN] = packed[1];
  im[ED_PART_LEN] = 0;
  for (int k = 1; k < ED_PART_LEN; ++k) {
    re[k] = packed[2 * k];
    im[k] = packed[2 * k + 1];
  }
}

// Parabolic refinement of the peak at p: position and value of the vertex through its
// neighbours, or the bin itself when the curvature is (almost) flat.
void ParabolicPeak(const float* m, int p, float* position, float* value) {
  // p needs a neighbour on both sides. For magnitudes 8, 10, 9 the curvature c is -3 and the half
  // slope d is 0.5, so the vertex lies at p + 0.17 with a value of about 10.04.
  const float c = m[p - 1] + m[p + 1] - 2 * m[p];
  // The cast truncates, so a curvature between -1 and 1 counts as flat. This also keeps a zero c
  // out of the divisions below.
  if (static_cast<int>(c) == 0) {
    *position = static_cast<float>(p);
    *value = m[p];
    return;
  }
  const float d = (m[p + 1] - m[p - 1]) / 2;
  *position = p - d / c;
  *value = m[p] - d * (d / c) / 2;
}

// Peak to harmonic ratio: the peak stands above the bins at half, twice and three times its
// frequency.
int PHPR(const float* m, int p, float threshold) {
  float position, value;
  ParabolicPeak(m, p, &position, &value);
  const float multipliers[] = {0.5f, 2.0f, 3.0f};
  for (float mult : multipliers) {
    // The clamp to 2 .. 62 keeps i - 1 and i + 1 inside the analysed bins 1 .. 63. A peak at
    // position 20 is compared with bins 10, 40 and 60; for one at 40 the upper two both land on
    // 62.
    const int i = std::min(std::max(static_cast<int>(mult * position + 0.5f), 2), 62);
    // Taking the strongest of three bins allows for rounding and for a harmonic that falls between
    // two bins.
    float n = std::max(m[i - 1], std::max(m[i], m[i + 1]));
    if (n < 0) n = 0.01f;
    // The 0.01 keeps the division finite when the compared bins are empty. One harmonic that is
    // too strong is enough to reject the peak.
    if (value / (n + 0.01f) < threshold) return 0;
  }
  return 1;
}

// Peak to neighbour ratio: the peak stands above the interpolated spectrum 1 .. 4 bins away.
int PNPR(const float* m, int p, float threshold) {
  float position, value;
  ParabolicPeak(m, p, &position, &value);
  const int offsets[] = {-4, -3, -2, -1, 1, 2, 3, 4};
  for (int offset : offsets) {
    const float x = position + offset;
    // e and g are the bins on either side of x. For a position of 20.3 and offset -4, x is 16.3,
    // so the value is taken 0.3 of the way from bin 16 to bin 17. Near the ends both clamp to the
    // same bin.
    const int e = std::min(std::max(static_cast<int>(x), 1), 63);
    const int g = std::min(std::max(static_cast<int>(x + 1), 1), 63);
    // With e equal to g the interpolation would divide by zero, so that bin is used directly.
    // Otherwise the weight lies between 0 and 1, which keeps the result of two magnitudes from
    // going negative, as the check below demands.
    const float interpolated_eng =
        e == g ? m[e] : m[e] + (x - e) / static_cast<float>(g - e) * (m[g] - m[e]);
    TAVRO_CHECK(interpolated_eng >= 0.0f);
    if (value / (interpolated_eng + 0.01f) < threshold) return 0;
  }
  return 1;
}

// The two largest magnitudes over bins 1 .. 62; a later equal value does not displace.
void FindTwoPeaks(const float* m, int* pos1, float* val1, int* pos2, float* val2) {
  *pos1 = *pos2 = 0;
  *val1 = *val2 = 0;
  // Stopping at 62 leaves the winning bin a neighbour on each side for ParabolicPeak. If no
  // magnitude is above 0, both positions stay 0.
  for (int k = 1; k <= 62; ++k) {
    // The former largest moves down to second place. Magnitudes 5, 9, 7 in bins 1 .. 3 end with
    // bin 2 first and bin 3 second.
    if (m[k] > *val1) {
      *pos2 = *pos1;
      *val2 = *val1;
      *pos1 = k;
      *val1 = m[k];
    } else if (m[k] > *val2) {
      *pos2 = k;
      *val2 = m[k];
    }
  }
}

// Writes one column of a 25-block ring per call, so it must run once per block. A bin is
// persistent when its decayed count was at least 10 in 22 or more of the last 25 blocks. A bin
// that peaks in every block passes 10 on the 11th block and so becomes persistent on the 32nd.
int PersistentPeak(EdCore* ed) {
  int persistent = 0;
  for (int b = 0; b < kEdPeakBins; ++b) {
    ed->persistence[b][ed->persistence_index] = ed->peak_histogram[b] >= kEdPersistentLevel ? 1 : 0;
    int sum = 0;
    for (int i = 0; i < kEdCandidateHistory; ++i) sum += ed->persistence[b][i];
    if (sum > kEdPersistentCount) persistent = 1;
  }
  ed->persistence_index = (ed->persistence_index + 1) % kEdCandidateHistory;
  return persistent;
}

// Confirms a candidate once at least 6 of the last 25 blocks had one at the same bin. A candidate
// at another bin wipes the history first, while a block without a candidate just adds a 0, so
// short gaps do not restart the count.
void UpdateCandidateHistory(EdCore* ed, int value, int position) {
  if (value != 0 && position != ed->last_candidate_pos) {
    memset(ed->candidates, 0, sizeof(ed->candidates));
    ed->last_candidate_pos = position;
  }
  ed->candidates[ed->candidate_index] = value;
  ed->candidate_index = (ed->candidate_index + 1) % kEdCandidateHistory;
  int sum = 0;
  for (int v : ed->candidates) sum += v;
  ed->candidates_confirmed = sum > kEdConfirmedCandidates ? 1 : 0;
}

// Runs once per 64-sample block and combines two detectors: a single-block test of the strongest
// peak's shape, and the slower histogram of bins that keep peaking. Their results steer the gain,
// and separately the howling state, which decides whether TavroRtcEd_ProcessFrame applies that
// gain.
void EdDetectHowling(EdCore* ed, const float* spectrum, float activity) {
  const float* re = spectrum;
  const float* im = spectrum + ED_PART_LEN1;
  float m[ED_PART_LEN1] = {0};
  for (int k = 1; k < ED_PART_LEN; ++k) m[k] = sqrtf(re[k] * re[k] + im[k] * im[k]);

  int pos1, pos2;
  float val1, val2;
  FindTwoPeaks(m, &pos1, &val1, &pos2, &val2);
  // The level test looks at the largest peak, and the second is counted along with it. Peaks below
  // bin 32 have no histogram entry, so the tests below also keep the index from going negative.
  if (val1 > kEdPeakCountLevel) {
    if (pos1 >= kEdPeakFirstBin) ed->peak_histogram[pos1 - kEdPeakFirstBin] += 1;
    if (pos2 >= kEdPeakFirstBin) ed->peak_histogram[pos2 - kEdPeakFirstBin] += 1;
  }
  // Decay runs in every block, loud or not, so old peaks fade. A bin that peaks in each block
  // approaches 99.
  for (float& h : ed->peak_histogram) h *= kEdPeakHistogramDecay;
  const int persistent = PersistentPeak(ed);
  ed->peak_frequency = pos1 * 16000.0f / ED_PART_LEN2;

  int candidate = 0;
  // The shape tests read neighbouring bins, and the lower bin limit keeps those reads inside the
  // spectrum. The neighbour test runs only if the harmonic test has passed.
  if (pos1 >= kEdCandidateFirstBin && val1 >= kEdCandidateLevel) {
    candidate = PHPR(m, pos1, kEdHarmonicRatio);
    if (candidate) candidate = PNPR(m, pos1, kEdNeighbourRatio);
  }
  // During speech the single-block result is ignored and a 0 enters the candidate history, so only
  // a persistent peak can raise the flag. Earlier candidates then age out of the 25 blocks.
  const bool speech = activity > kEdSpeechActivity;
  UpdateCandidateHistory(ed, speech ? 0 : candidate, pos1);
  ed->howling_flag = speech ? persistent : (candidate || persistent);

  if (ed->howling_flag) {
    // From a gain of 1, the ordinary step takes 56 blocks to reach the floor of 0.01; with both
    // detectors agreeing, halving takes 7.
    ed->gain *= (ed->candidates_confirmed && persistent) ? kEdGainStepConfirmed : kEdGainStep;
    ed->gain = std::max(ed->gain, kEdGainMin);
  } else {
    // Recovery is far slower than attenuation: climbing from 0.01 back to 1 takes about 2300
    // blocks. Very high speech activity skips this and restores the full gain at once.
    ed->gain = std::min(ed->gain * kEdGainRecovery, 1.0f);
    if (activity > kEdGainResetActivity) ed->gain = 1.0f;
  }

  // The state needs stronger evidence than the flag: confirmed candidates or a persistent peak,
  // not a single candidate block.
  if (ed->candidates_confirmed || persistent) {
    if (ed->howling_state == 1) {
      ++ed->in_howling_count;
      ed->no_howling_count = 0;
      // A further event is raised on every 100th howling block. These blocks need not be
      // consecutive, since a quiet block leaves in_howling_count alone. The level climbs 1, 3, 5,
      // 7 and then stays at 7.
      if (ed->in_howling_count > kEdHowlingEventBlocks) {
        ed->in_howling_count = 0;
        if (ed->howling_level <= kEdHowlingLevelMax) ed->howling_level += 2;
        ed->event_flag = 1;
      }
    } else {
      // Entering the state raises an event at once, without waiting for the block count.
      ed->howling_state = 1;
      ed->event_flag = 1;
      ed->in_howling_count = 0;
      ed->no_howling_count = 0;
      ed->howling_level = 1;
    }
  } else if (ed->howling_state == 1) {
    // The quiet blocks must be consecutive, because a howling block resets the count. Each run of
    // 1250 lowers the level by 2, and the state ends when a run completes at level 1. Leaving from
    // level 7 thus takes four runs, 5000 blocks.
    if (++ed->no_howling_count >= kEdNoHowlingBlocks) {
      if (ed->howling_level <= 1) {
        ed->howling_state = 0;
        ed->in_howling_count = 0;
        ed->no_howling_count = 0;
        ed->howling_level = 0;
      } else {
        ed->no_howling_count = 0;
        ed->howling_level -= 2;
      }
    }
  }
}

void EdLevels(EdCore* ed, const float* far, const float* near) {
  // Bins are twice as wide in Hz at mult 2, so first and count are halved to cover roughly the
  // same band: bins 4 .. 27 at 8 kHz, bins 2 .. 13 at 16 kHz, both starting at 250 Hz.
  const int first = 4 / ed->mult;
  const int count = 24 / ed->mult;
  double far_sum = 0, near_sum = 0;
  for (int k = first; k < first + count; ++k) {
    far_sum += static_cast<double>(far[k]) * far[k] +
               static_cast<double>(far[ED_PART_LEN1 + k]) * far[ED_PART_LEN1 + k];
    near_sum += static_cast<double>(near[k]) * near[k] +
                static_cast<double>(near[ED_PART_LEN1 + k]) * near[ED_PART_LEN1 + k];
  }
  // Smoothing gives the new block a weight of 0.1, so one loud block moves the level only part of
  // the way.
  ed->far_level = static_cast<float>(0.9 * ed->far_level + 0.1 * far_sum);
  ed->near_level = static_cast<float>(0.9 * ed->near_level + 0.1 * near_sum);
  // The logarithm is taken of the root of the mean power per bin, so the 35 used as the loud limit
  // means a root mean square magnitude above about 3162. A level of 0 gives minus infinity, which
  // compares as not loud.
  ed->far_level_db = 10.0f * log10f(sqrtf(ed->far_level / count));
  ed->near_level_db = 10.0f * log10f(sqrtf(ed->near_level / count));
}

void EdLargeEcho(EdCore* ed) {
  // After 1250 counted blocks, the next call publishes the result and clears the counters without
  // counting its own block.
  if (ed->le_block_count > kEdLargeEchoWindow) {
    // The minimum number of loud far blocks also rules out a division by zero. With 400 loud far
    // blocks, 300 of them loud at the near end too, the result is 75.
    ed->le_probability =
        ed->le_far_count <= kEdLargeEchoMinFar ? 1 : ed->le_both_count * 100 / ed->le_far_count;
    ed->le_block_count = ed->le_far_count = ed->le_both_count = 0;
    return;
  }
  if (ed->far_level_db > kEdLoudDb) {
    ++ed->le_far_count;
    if (ed->near_level_db > kEdLoudDb) ++ed->le_both_count;
  }
  ++ed->le_block_count;
}

// Expects at least 64 samples in near_buf, which the loop in TavroRtcEd_ProcessFrame ensures.
// Takes one far spectrum per near block, so both read positions advance together.
void TavroRtcEd_ProcessBlock(EdCore* ed, float activity) {
  int16_t samples[ED_PART_LEN];
  if (ed->sample_freq == 32000) {
    // The upper band is only kept in step with the lower one.
    TavroRtc_ReadBuffer(ed->near_buf_h, nullptr, samples, ED_PART_LEN);
  }
  TavroRtc_ReadBuffer(ed->near_buf, nullptr, samples, ED_PART_LEN);
  // New samples go into the upper half of near_time; the lower half still holds the previous
  // block, giving the FFT 128 samples with half overlap.
  for (int i = 0; i < ED_PART_LEN; ++i) ed->near_time[ED_PART_LEN + i] = samples[i];

  float far_copy[2 * ED_PART_LEN1];
  void* far_ptr = nullptr;
  // When the far end has run dry, the last spectrum is used again. The move goes straight to the
  // ring buffer, so system_delay does not change. If the read still yields nothing, a silent
  // spectrum takes its place.
  if (TavroRtc_available_read(ed->far_buf) == 0) TavroRtc_MoveReadPosition(ed->far_buf, -1);
  const float* far = TavroRtc_ReadBuffer(ed->far_buf, &far_ptr, far_copy, 1) == 1
                         ? static_cast<const float*>(far_ptr)
                         : kEdSilentSpectrum;

  float fft[ED_PART_LEN2];
  float near[2 * ED_PART_LEN1];
  // The transform works in place, so it gets a copy; near_time is still needed for the shift
  // below.
  memcpy(fft, ed->near_time, sizeof(fft));
  aec_rdft_forward_128(fft);
  EdUnpack(fft, near);
  // The newest 64 samples become the older half for the next block. This must follow the copy into
  // fft.
  memcpy(ed->near_time, ed->near_time + ED_PART_LEN, sizeof(float) * ED_PART_LEN);

  if (ed->howling_enabled) EdDetectHowling(ed, near, activity);
  // Must come before EdLargeEcho, which compares the dB levels updated here.
  EdLevels(ed, far, near);
  if (ed->mode == 3) EdLargeEcho(ed);
}

// Also cleans up after a failed creation, when some of these members may still be null from
// calloc. The delay estimator goes before the far-end part it was created from.
void EdFree(EdCore* ed) {
  TavroRtc_FreeBuffer(ed->near_buf);
  TavroRtc_FreeBuffer(ed->near_buf_h);
  TavroRtc_FreeBuffer(ed->far_buf);
  TavroRtc_FreeDelayEstimator(ed->delay_estimator);
  TavroRtc_FreeDelayEstimatorFarend(ed->delay_estimator_farend);
  free(ed);
}

// Leaves howling_state, suppressed_frames, last_candidate_pos and peak_frequency alone; callers
// that need those reset do it themselves.
void EdClearHowling(EdCore* ed) {
  ed->event_flag = 0;
  ed->in_howling_count = 0;
  ed->no_howling_count = 0;
  ed->howling_level = 0;
  memset(ed->candidates, 0, sizeof(ed->candidates));
  ed->candidate_index = 0;
  ed->candidates_confirmed = 0;
  ed->howling_flag = 0;
  memset(ed->external_flags, 0, sizeof(ed->external_flags));
  ed->external_index = 0;
  memset(ed->peak_histogram, 0, sizeof(ed->peak_histogram));
  memset(ed->persistence, 0, sizeof(ed->persistence));
  ed->persistence_index = 0;
  ed->gain = 1.0f;
}

}  // namespace

extern "C" {

int TavroRtcEd_CreateCore(EdCore** ed_out) {
  if (ed_out == nullptr) return -1;
  // Zeroed memory matters here: if a later step fails, EdFree reads the members that were never
  // created.
  EdCore* ed = static_cast<EdCore*>(calloc(1, sizeof(EdCore)));
  if (ed == nullptr) return -1;
  ed->near_buf = TavroRtc_CreateBuffer(kEdBlockBufferSamples, sizeof(int16_t));
  ed->near_buf_h = TavroRtc_CreateBuffer(kEdBlockBufferSamples, sizeof(int16_t));
  ed->far_buf = TavroRtc_CreateBuffer(kEdFarBufferElements, kEdFarElementBytes);
  ed->delay_estimator_farend = TavroRtc_CreateDelayEstimatorFarend(ED_PART_LEN1, kEdHistorySize);
  if (ed->delay_estimator_farend != nullptr) {
    ed->delay_estimator = TavroRtc_CreateDelayEstimator(ed->delay_estimator_farend, kEdLookahead);
  }
  // Testing delay_estimator covers its far-end part too, because it stays null when that part
  // could not be created.
  if (ed->near_buf == nullptr || ed->near_buf_h == nullptr || ed->far_buf == nullptr ||
      ed->delay_estimator == nullptr) {
    EdFree(ed);
    return -1;
  }
  ed->mode = 1;
  ed->value = 0;
  ed->howling_enabled = 0;
  ed->howling_state = 0;
  // No bin is -1, so the first candidate is treated as a new position.
  ed->last_candidate_pos = -1;
  ed->gain = 1.0f;
  ed->le_probability = 1;
  ed->mult = 1;
  *ed_out = ed;
  return 0;
}

int TavroRtcEd_FreeCore(EdCore* ed) {
  if (ed == nullptr) return -1;
  EdFree(ed);
  return 0;
}

int TavroRtcEd_InitCore(EdCore* ed, int sample_freq) {
  TAVRO_CHECK(ed != ((void*)0));
  // Other rates would size the level bands and the block time from a rate the core never sees.
  if (sample_freq != 8000 && sample_freq != 16000 && sample_freq != 32000) return -1;
  // The buffers and estimators are reset before the rate is stored, so a failure here leaves the
  // previous sample_freq and mult in place.
  if (TavroRtc_InitBuffer(ed->near_buf) != 0 || TavroRtc_InitBuffer(ed->near_buf_h) != 0 ||
      TavroRtc_InitBuffer(ed->far_buf) != 0) {
    return -1;
  }
  if (TavroRtc_InitDelayEstimatorFarend(ed->delay_estimator_farend) != 0 ||
      TavroRtc_InitDelayEstimator(ed->delay_estimator) != 0) {
    return -1;
  }
  aec_rdft_init();
  ed->sample_freq = sample_freq;
  // At 32 kHz the core analyses the lower band, which runs at 16 kHz, so mult is 2 for both rates.
  // mode, value and howling_enabled keep their settings through this function.
  ed->mult = static_cast<int16_t>(sample_freq == 32000 ? 2 : sample_freq / 8000);
  ed->system_delay = 0;
  ed->known_delay = 0;
  memset(ed->near_time, 0, sizeof(ed->near_time));
  ed->far_level = ed->near_level = 0;
  ed->far_level_db = ed->near_level_db = 0;
  memset(ed->delay_histogram, 0, sizeof(ed->delay_histogram));
  memset(ed->delay_sums, 0, sizeof(ed->delay_sums));
  ed->num_delay_values = 0;
  ed->delay_metrics_enabled = 0;
  ed->le_block_count = ed->le_far_count = ed->le_both_count = 0;
  ed->le_probability = 1;
  ed->howling_state = 0;
  ed->suppressed_frames = 0;
  ed->last_candidate_pos = -1;
  ed->peak_frequency = 0;
  EdClearHowling(ed);
  return 0;
}

void TavroRtcEd_BufferFarendPartition(EdCore* ed, const float* farend) {
  TAVRO_CHECK(ed != ((void*)0));
  // Dropping through TavroRtcEd_MoveFarReadPtr rather than the ring buffer lowers system_delay
  // together with the lost spectrum.
  if (TavroRtc_available_space(ed->far_buf) < 1) TavroRtcEd_MoveFarReadPtr(ed, 1);
  float fft[ED_PART_LEN2];
  float spectrum[2 * ED_PART_LEN1];
  memcpy(fft, farend, sizeof(fft));
  aec_rdft_forward_128(fft);
  EdUnpack(fft, spectrum);
  TavroRtc_WriteBuffer(ed->far_buf, spectrum, 1);
}

int TavroRtcEd_MoveFarReadPtr(EdCore* ed, int count) {
  TAVRO_CHECK(ed != ((void*)0));
  const int moved = TavroRtc_MoveReadPosition(ed->far_buf, count);
  // Uses the partitions really moved, which may be fewer than asked for. Moving back by 2 gives
  // moved = -2 and raises the delay by 128.
  ed->system_delay -= moved * ED_PART_LEN;
  return moved;
}

void TavroRtcEd_ProcessFrame(EdCore* ed, int16_t* near, int16_t* near_h, int known_delay,
                             float activity) {
  TAVRO_CHECK(ed != ((void*)0));
  const bool split = ed->sample_freq == 32000;
  // The blocks analyse this copy, taken before the gain is applied below, so detection sees the
  // unattenuated signal.
  TavroRtc_WriteBuffer(ed->near_buf, near, ED_FRAME_LEN);
  if (split && near_h != nullptr) TavroRtc_WriteBuffer(ed->near_buf_h, near_h, ED_FRAME_LEN);

  // Too little far end ahead of the near end: take the last partitions again.
  if (ed->system_delay < ED_FRAME_LEN) TavroRtcEd_MoveFarReadPtr(ed, -(ed->mult + 1));
  // Going from a known delay of 0 to 200 gives -232 / 64, truncated to -3, so the read position
  // goes back 3 spectra and known_delay becomes 192. The remaining 8 samples cause no further
  // move. system_delay is not touched by this alignment.
  const int move = (ed->known_delay - known_delay - 32) / ED_PART_LEN;
  const int moved = TavroRtc_MoveReadPosition(ed->far_buf, move);
  ed->known_delay -= moved * ED_PART_LEN;

  // Frames of 80 do not divide into blocks of 64: the remainder grows 16, 32, 48, and the fourth
  // frame yields two blocks and empties the buffer. At most 128 samples are held, within its 144.
  while (TavroRtc_available_read(ed->near_buf) >= ED_PART_LEN) {
    TavroRtcEd_ProcessBlock(ed, activity);
  }
  ed->system_delay -= ED_FRAME_LEN;

  if (ed->howling_enabled && ed->howling_state == 1) {
    double before = 0, after = 0;
    for (int i = 0; i < ED_FRAME_LEN; ++i) {
      before += static_cast<double>(near[i]) * near[i];
      // The gain never exceeds 1, so the product fits in 16 bits. Both energies are summed in this
      // loop because the frame is overwritten.
      near[i] = static_cast<int16_t>(near[i] * ed->gain);
      after += static_cast<double>(near[i]) * near[i];
    }
    if (split && near_h != nullptr) memset(near_h, 0, sizeof(int16_t) * ED_FRAME_LEN);
    // The ratio is one of energies, so a frame counts as suppressed when the gain is below about
    // 0.84. The 0.01 avoids dividing by zero on silence.
    if (activity > kEdSpeechActivity && after / (before + 0.01) < kEdSuppressedRatio) {
      ++ed->suppressed_frames;
    }
  }
}

int TavroRtcEd_system_delay(EdCore* ed) {
  TAVRO_CHECK(ed != ((void*)0));
  return ed->system_delay;
}

void TavroRtcEd_SetSystemDelay(EdCore* ed, int delay) {
  TAVRO_CHECK(ed != ((void*)0));
  ed->system_delay = delay < 0 ? 0 : delay;
}

int TavroRtcEd_GetValidDelayNum(EdCore* ed) {
  TAVRO_CHECK(ed != ((void*)0));
  return ed->num_delay_values;
}

int TavroRtcEd_GetDelayMetricsCore(EdCore* ed, int* median, int* std, float* fraction) {
  TAVRO_CHECK(ed != ((void*)0));
  TAVRO_CHECK(median != ((void*)0));
  TAVRO_CHECK(std != ((void*)0));
  if (!ed->delay_metrics_enabled) return -1;
  int n = 0;
  for (int v : ed->delay_histogram) n += v;
  if (n == 0) {
    *median = -1;
    *std = -1;
    if (fraction) *fraction = -1;
    return 0;
  }
  const int ms = EdMsPerBlock(ed);
  int d = 0;
  int remaining = n / 2;
  // Subtracts counts from half the total until it turns negative. With 1 value in bin 30 and 3 in
  // bin 32, remaining goes 2, 1, -2, so d is 32; less the look-ahead of 30 that is 2 blocks, or 8
  // ms at 4 ms per block.
  for (d = 0; d < kEdHistorySize; ++d) {
    remaining -= ed->delay_histogram[d];
    if (remaining < 0) break;
  }
  if (d >= kEdHistorySize) d = kEdHistorySize - 1;
  *median = (d - kEdLookahead) * ms;
  double spread = 0;
  // Mean absolute distance from the median bin, weighted by count, then converted to ms and
  // rounded.
  for (int i = 0; i < kEdHistorySize; ++i) spread += abs(i - d) * ed->delay_histogram[i];
  *std = static_cast<int>(ms * spread / n + 0.5);
  if (fraction) {
    *fraction = ed->delay_histogram[d] ? ed->delay_sums[d] / ed->delay_histogram[d] : 0;
  }
  // Reading starts a new measuring period, so a second call straight afterwards reports no values.
  memset(ed->delay_histogram, 0, sizeof(ed->delay_histogram));
  memset(ed->delay_sums, 0, sizeof(ed->delay_sums));
  ed->num_delay_values = 0;
  return 0;
}

int TavroRtcEd_GetLastDelayCore(EdCore* ed, int* delay, int* quality) {
  TAVRO_CHECK(ed != ((void*)0));
  TAVRO_CHECK(delay != ((void*)0));
  TAVRO_CHECK(quality != ((void*)0));
  *delay = (TavroRtc_last_delay(ed->delay_estimator) - kEdLookahead) * EdMsPerBlock(ed);
  *quality = TavroRtc_last_delay_quality(ed->delay_estimator);
  return 0;
}

int TavroRtcEd_SetModeCore(EdCore* ed, int value, int mode) {
  TAVRO_CHECK(ed != ((void*)0));
  ed->value = value;
  ed->mode = mode;
  return 0;
}

int TavroRtcEd_LargeEchoProbability(EdCore* ed) {
  TAVRO_CHECK(ed != ((void*)0));
  return ed->le_probability;
}

int TavroRtcEd_EnableHowlingDetection(EdCore* ed, int enable) {
  TAVRO_CHECK(ed != ((void*)0));
  ed->howling_enabled = enable;
  // Any call ends the howling state, even one that enables detection when it is already on, so
  // scaling stops until howling is detected again.
  ed->howling_state = 0;
  ed->suppressed_frames = 0;
  if (enable) EdClearHowling(ed);
  return 0;
}

int TavroRtcEd_GetHowlingStatus(EdCore* ed) {
  TAVRO_CHECK(ed != ((void*)0));
  // State 1 with 3 suppressed frames reads as 1027. The count restarts after each read.
  const int status = ed->howling_state * 1024 + ed->suppressed_frames;
  ed->suppressed_frames = 0;
  return status;
}

int TavroRtcEd_GetHowlingEvent(EdCore* ed, float* frequency) {
  TAVRO_CHECK(ed != ((void*)0));
  const int event = ed->event_flag;
  ed->event_flag = 0;
  // This is the strongest peak of the latest analysed block, which may be later than the block
  // that raised the event.
  if (frequency) *frequency = ed->peak_frequency;
  return event;
}

int TavroRtcEd_HowlingFlag(EdCore* ed) {
  TAVRO_CHECK(ed != ((void*)0));
  return ed->howling_flag;
}

int TavroRtcEd_PushExternalFlag(EdCore* ed, int value) {
  TAVRO_CHECK(ed != ((void*)0));
  ed->external_flags[ed->external_index] = value;
  ed->external_index = (ed->external_index + 1) % kEdExternalFlags;
  return 0;
}

}  // extern "C"
