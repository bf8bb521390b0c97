/*
 * Wraps the detection core in a handle-based interface that validates arguments, records error
 * codes and keeps the delay between far and near end up to date. Far-end audio is regrouped into
 * half-overlapping 128-sample partitions for the core, and each one buffered counts towards the
 * core's system delay. For near-end audio, the reported sound card delay is first corrected by
 * sudden jumps, then smoothed into a known delay, and the samples go to the core in frames of 80.
 * A handle has to be created and then initialised before audio, configuration or delay metrics
 * calls are accepted. The remaining calls check the handle and pass straight through to the core.
 */
#include "modules/audio_processing/ed/exception_detection.h"

#include <new>

#include "modules/audio_processing/ed/exception_detection_internal.h"

namespace {

// TavroRtcEd_Init stores this in initFlag, and the audio, configuration and metrics calls refuse
// to run while the flag differs.
const int16_t kEdInitCheck = 42;
const size_t kEdFarBufSize = 448;
const int kEdMaxDelayMs = 500;
// Frame counter and jump threshold after a reset.
const int kEdFrameCounterStart = 500;
const int kEdJumpThresholdStart = 8500;
const int kEdJumpThresholdMax = 10000;
const int kEdJumpThresholdStep = 500;
// Valid delay estimates needed before the delay metrics are trusted for a jump.
const int kEdValidDelaysForMetrics = 200;
// Frames after a jump before the next one may be applied.
const int kEdFramesBetweenJumps = 400;
// Consistent frames before the known delay follows the filtered delay.
const int kEdDelayChangeFrames = 50;

EdInstance* Instance(void* handle) { return static_cast<EdInstance*>(handle); }

// Returns -1 so that callers can record the code and leave in one statement. Successful calls do
// not clear lastError, so it keeps the most recent failure or warning.
int32_t Fail(EdInstance* self, int32_t code) {
  self->lastError = code;
  return -1;
}

// Starting frameCounter at 500 puts it past the 400-frame spacing, so a jump is not held back
// after a reset.
void ResetDelayState(EdInstance* self) {
  self->filtDelay = 0;
  self->knownDelay = 0;
  self->lastDelayDiff = 0;
  self->timeForDelayChange = 0;
  self->jumpFlag = 0;
  self->jumpTotal = 0;
  self->jumpCount = 0;
  self->frameCounter = kEdFrameCounterStart;
  self->jumpThreshold = kEdJumpThresholdStart;
}

// A sudden change of the echo delay that the core's delay estimate confirms is applied at once
// to the delay compensation instead of being followed slowly.
void ApplyDelayJumps(EdInstance* self) {
  const int m = self->rate_factor;
  int d = 0, q = 0;
  TavroRtcEd_GetLastDelayCore(self->core, &d, &q);
  // Under the alternative rule, a quality above 9000 is enough by itself, but just for the first
  // jump.
  if (self->alternativeRule && self->jumpCount == 0 && q > 9000) self->jumpFlag = 1;
  int s = 0;
  float fraction = 0;
  // With enough values, the metrics replace the single estimate in d and q. Raising jumpCount to 1
  // ends the first-jump exception, so the spacing of 400 frames applies from here on. A jump then
  // needs a spread below 4 ms, plus either a high enough q or a delay below 1 ms.
  if (TavroRtcEd_GetValidDelayNum(self->core) >= kEdValidDelaysForMetrics) {
    TavroRtcEd_GetDelayMetricsCore(self->core, &d, &s, &fraction);
    q = static_cast<int>(fraction);
    if (self->jumpCount < 1) self->jumpCount = 1;
    if (s < 4 && (self->jumpThreshold < q || d < 1)) self->jumpFlag = 1;
  }
  if (self->frameCounter == 100) {
    TavroRtcEd_GetDelayMetricsCore(self->core, &d, &s, &fraction);
    q = static_cast<int>(fraction);
  }
  if (!self->detectionEnabled) self->jumpFlag = 0;
  // The unsigned comparison checks both ends at once: a negative sum wraps to a huge value. A
  // buffer of 100 ms with d at -130 gives -30 and is refused, just like a sum above 500.
  if (static_cast<unsigned>(self->msInSndCardBuf + d) > static_cast<unsigned>(kEdMaxDelayMs)) {
    self->jumpFlag = 0;
  }
  // Without the alternative rule, d plus the jumps made so far must stay within -40 .. 60 ms.
  if (!self->alternativeRule && static_cast<unsigned>(d + 40 + self->jumpTotal) > 100u) {
    self->jumpFlag = 0;
  }
  if (self->jumpCount < 1 || self->frameCounter >= kEdFramesBetweenJumps) {
    // A delay of 1 .. 20 ms is left alone. Otherwise the jump aims at a remaining 8 ms: with d =
    // 48 and m = 2, jumpTotal grows by 40 ms and both sample delays by 640. Moving them together
    // keeps their difference, so TrackKnownDelay does not see the jump as drift.
    if (self->jumpFlag && !(d >= 1 && d <= 20)) {
      self->jumpTotal += d - 8;
      self->frameCounter = 0;
      self->jumpCount += 1;
      self->filtDelay = static_cast<int16_t>(self->filtDelay + m * 8 * (d - 8));
      self->knownDelay += m * 8 * (d - 8);
      // Later jumps need stronger evidence; after three of them the threshold has gone from 8500
      // to its limit of 10000.
      if (self->jumpThreshold < kEdJumpThresholdMax) self->jumpThreshold += kEdJumpThresholdStep;
    }
  }
  self->jumpFlag = 0;
}

// Must follow ApplyDelayJumps in the same call, since it uses the jumpTotal that function may just
// have changed.
void TrackKnownDelay(EdInstance* self) {
  const int m = self->rate_factor;
  // msInSndCardBuf is set afresh from the caller's value in each TavroRtcEd_Process call, so the
  // total is added once and does not pile up.
  self->msInSndCardBuf = static_cast<int16_t>(self->msInSndCardBuf + self->jumpTotal);
  // In samples, at 8 * m per ms. A 50 ms buffer with m = 2 and a system delay of 400 gives 800 -
  // 400 + 160 = 560.
  int current = self->msInSndCardBuf * 8 * m - TavroRtcEd_system_delay(self->core) + 80 * m;
  // Skipping one far partition lowers the system delay by 64, so current rises by the same amount.
  // If the buffer could not move, nothing is added.
  if (current < ED_PART_LEN) current += ED_PART_LEN * TavroRtcEd_MoveFarReadPtr(self->core, 1);
  // One frame contributes a fifth: a filtered delay of 300 and a current one of 400 give 320.
  int filtered = static_cast<int16_t>(static_cast<int>(0.8f * self->filtDelay + 0.2f * current));
  if (filtered < 0) filtered = 0;
  self->filtDelay = static_cast<int16_t>(filtered);
  const int16_t diff = static_cast<int16_t>(self->filtDelay - self->knownDelay);
  // The known delay is left alone while the difference stays within 96 .. 224. Testing the
  // previous difference as well keeps a leap from one side of that range to the other from
  // counting at once.
  if ((diff > 224 && self->lastDelayDiff >= 96) ||
      (diff < 96 && self->knownDelay > 0 && self->lastDelayDiff < 225)) {
    self->timeForDelayChange++;
    if (self->timeForDelayChange > kEdDelayChangeFrames) {
      // Trailing the filtered delay by 160 puts the difference in the middle of the 96 .. 224
      // range, so the next frame normally resets the counter. Restarting frameCounter also
      // postpones further jumps.
      self->knownDelay = self->filtDelay - 160 > 0 ? self->filtDelay - 160 : 0;
      self->frameCounter = 0;
    }
  } else {
    self->timeForDelayChange = 0;
  }
  self->lastDelayDiff = diff;
  // With less than 1 ms of far end buffered there is nothing to align to, so tracking starts over
  // and earlier jumps are forgotten.
  if (TavroRtcEd_system_delay(self->core) / (8 * m) < 1 || self->filtDelay < 0) {
    ResetDelayState(self);
  }
}

}  // namespace

extern "C" {

int32_t TavroRtcEd_Create(void** edInst) {
  if (edInst == nullptr) return -1;
  *edInst = nullptr;
  EdInstance* self = new (std::nothrow) EdInstance;
  if (self == nullptr) return -1;
  // The far buffer is attempted only after the core exists, so a failure there still has a core to
  // release.
  if (TavroRtcEd_CreateCore(&self->core) != 0 ||
      (self->far_pre_buf = TavroRtc_CreateBuffer(kEdFarBufSize, sizeof(float))) == nullptr) {
    if (self->core) TavroRtcEd_FreeCore(self->core);
    delete self;
    return -1;
  }
  *edInst = self;
  return 0;
}

int32_t TavroRtcEd_Free(void* edInst) {
  EdInstance* self = Instance(edInst);
  if (self == nullptr) return -1;
  TavroRtc_FreeBuffer(self->far_pre_buf);
  TavroRtcEd_FreeCore(self->core);
  delete self;
  return 0;
}

int32_t TavroRtcEd_Init(void* edInst, int32_t sampFreq, int32_t scSampFreq) {
  EdInstance* self = Instance(edInst);
  if (self == nullptr) return -1;
  if ((sampFreq != 8000 && sampFreq != 16000 && sampFreq != 32000 && sampFreq != 48000) ||
      scSampFreq < 1 || scSampFreq > 96000) {
    return Fail(self, ED_BAD_PARAMETER_ERROR);
  }
  // 48 kHz is handled as 32 kHz from here on, so nearendH is required for it as well.
  if (sampFreq == 48000) sampFreq = 32000;
  self->sampFreq = sampFreq;
  self->scSampFreq = scSampFreq;
  if (TavroRtcEd_InitCore(self->core, sampFreq) != 0 ||
      TavroRtc_InitBuffer(self->far_pre_buf) != 0) {
    return Fail(self, ED_UNSPECIFIED_ERROR);
  }
  // Stepping back half a partition means the first 64 new samples already complete one of 128. It
  // has to follow the buffer's initialisation.
  TavroRtc_MoveReadPosition(self->far_pre_buf, -ED_PART_LEN);
  // Set after the steps that can fail, so a first initialisation that fails does not open the
  // handle for audio.
  self->initFlag = kEdInitCheck;
  self->splitSampFreq = sampFreq == 32000 ? 16000 : sampFreq;
  self->rate_factor = sampFreq == 32000 ? 2 : sampFreq / 8000;
  self->sampFactor = static_cast<float>(scSampFreq) / self->splitSampFreq;
  ResetDelayState(self);
  // Initialising discards earlier configuration, so TavroRtcEd_set_config has to be called again
  // afterwards.
  self->detectionEnabled = false;
  self->alternativeRule = false;
  return 0;
}

int32_t TavroRtcEd_BufferFarend(void* edInst, const int16_t* farend, int16_t nrOfSamples) {
  EdInstance* self = Instance(edInst);
  if (self == nullptr) return -1;
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, ED_BAD_PARAMETER_ERROR);
  if (farend == nullptr) return Fail(self, ED_NULL_POINTER_ERROR);
  if (self->initFlag != kEdInitCheck) return Fail(self, ED_UNINITIALIZED_ERROR);
  // Adds what arrives here; the core takes off 80 for each near frame, so the value follows the
  // far end still waiting.
  TavroRtcEd_SetSystemDelay(self->core, TavroRtcEd_system_delay(self->core) + nrOfSamples);
  float samples[160];
  for (int i = 0; i < nrOfSamples; ++i) samples[i] = farend[i];
  TavroRtc_WriteBuffer(self->far_pre_buf, samples, static_cast<size_t>(nrOfSamples));
  // Reads 128 samples and steps back 64, so consecutive partitions share half their samples. With
  // 64 held over and 160 new ones, two partitions go out and 96 samples remain.
  while (TavroRtc_available_read(self->far_pre_buf) >= ED_PART_LEN2) {
    float block[ED_PART_LEN2];
    float* ptr = nullptr;
    TavroRtc_ReadBuffer(self->far_pre_buf, reinterpret_cast<void**>(&ptr), block, ED_PART_LEN2);
    TavroRtcEd_BufferFarendPartition(self->core, ptr);
    TavroRtc_MoveReadPosition(self->far_pre_buf, -ED_PART_LEN);
  }
  return 0;
}

int32_t TavroRtcEd_set_config(void* edInst, EdConfig config) {
  EdInstance* self = Instance(edInst);
  if (self == nullptr) return -1;
  if (self->initFlag != kEdInitCheck) return Fail(self, ED_UNINITIALIZED_ERROR);
  if (config.flag > 1) return Fail(self, ED_BAD_PARAMETER_ERROR);
  // Switches on only: detection stays on until the next initialisation.
  if (config.mode != 0) self->detectionEnabled = true;
  // Selecting mode 1 later does not take this rule back; that needs a new initialisation.
  if (config.mode == 2) self->alternativeRule = true;
  return 0;
}

int32_t TavroRtcEd_GetDelayMetrics(void* edInst, int* median, int* std, float* fraction) {
  EdInstance* self = Instance(edInst);
  if (self == nullptr) return -1;
  if (median == nullptr || std == nullptr) return Fail(self, ED_NULL_POINTER_ERROR);
  if (self->initFlag != kEdInitCheck) return Fail(self, ED_UNINITIALIZED_ERROR);
  float poor = 0;
  // The core refuses while its delay metrics are off, which is reported as an unsupported function
  // and not as a bad argument.
  if (TavroRtcEd_GetDelayMetricsCore(self->core, median, std, &poor) == -1) {
    return Fail(self, ED_UNSUPPORTED_FUNCTION_ERROR);
  }
  if (fraction) *fraction = poor;
  return 0;
}

int32_t TavroRtcEd_Process(void* edInst, int16_t* nearend, int16_t* nearendH, int16_t nrOfSamples,
                           int16_t msInSndCardBuf, int /*debug*/, float voiceProbability) {
  EdInstance* self = Instance(edInst);
  if (self == nullptr) return -1;
  if (nearend == nullptr) return Fail(self, ED_NULL_POINTER_ERROR);
  if (self->initFlag != kEdInitCheck) return Fail(self, ED_UNINITIALIZED_ERROR);
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, ED_BAD_PARAMETER_ERROR);
  if (self->sampFreq == 32000 && nearendH == nullptr) return Fail(self, ED_NULL_POINTER_ERROR);

  int32_t result = 0;
  // An out-of-range delay is limited to 0 .. 500 and the audio is still processed. The -1 returned
  // with the warning code therefore does not mean the frame was skipped.
  if (msInSndCardBuf < 0) {
    msInSndCardBuf = 0;
    self->lastError = ED_BAD_PARAMETER_WARNING;
    result = -1;
  } else if (msInSndCardBuf > kEdMaxDelayMs) {
    msInSndCardBuf = kEdMaxDelayMs;
    self->lastError = ED_BAD_PARAMETER_WARNING;
    result = -1;
  }
  // Counts calls and not 80-sample frames, so the jump spacing lasts twice as long in time when
  // 160 samples are passed.
  self->frameCounter++;
  self->msInSndCardBuf = msInSndCardBuf;
  ApplyDelayJumps(self);
  TrackKnownDelay(self);
  // A call with 160 samples makes two core frames that share one known delay and one voice
  // probability.
  for (int k = 0; k < nrOfSamples / ED_FRAME_LEN; ++k) {
    const int o = k * ED_FRAME_LEN;
    TavroRtcEd_ProcessFrame(self->core, nearend + o, nearendH ? nearendH + o : nullptr,
                            self->knownDelay, voiceProbability);
  }
  return result;
}

int32_t TavroRtcEd_get_error_code(void* edInst) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? -1 : self->lastError;
}

// The instance keeps ownership: the pointer becomes invalid with TavroRtcEd_Free and must not be
// freed by the caller.
EdCore* TavroRtcEd_ed_core(void* edInst) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? nullptr : self->core;
}

// routing becomes the core's mode, so 3 turns on the large-echo statistic.
int TavroRtcEd_set_routing(void* edInst, int value, int routing) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? -1 : TavroRtcEd_SetModeCore(self->core, value, routing);
}

int TavroRtcEd_large_echo_probability(void* edInst) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? -1 : TavroRtcEd_LargeEchoProbability(self->core);
}

int TavroRtcEd_enable_peak_detection(void* edInst, int enable) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? -1 : TavroRtcEd_EnableHowlingDetection(self->core, enable);
}

// Reading has a side effect: the core's count of suppressed frames starts again from 0.
int TavroRtcEd_peak_state(void* edInst) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? -1 : TavroRtcEd_GetHowlingStatus(self->core);
}

int TavroRtcEd_get_peak_event(void* edInst, float* frequency_hz) {
  EdInstance* self = Instance(edInst);
  // A null output returns before the core is asked, so a pending event stays available for the
  // next call.
  if (self == nullptr || frequency_hz == nullptr) return 0;
  return TavroRtcEd_GetHowlingEvent(self->core, frequency_hz);
}

int TavroRtcEd_peak_detected(void* edInst) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? 0 : TavroRtcEd_HowlingFlag(self->core);
}

int TavroRtcEd_add_history_value(void* edInst, int value) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? -1 : TavroRtcEd_PushExternalFlag(self->core, value);
}

int TavroRtcEd_valid_delay_count(void* edInst) {
  EdInstance* self = Instance(edInst);
  return self == nullptr ? -1 : TavroRtcEd_GetValidDelayNum(self->core);
}

int TavroRtcEd_delay_estimate(void* edInst, int* delay_ms, int* quality) {
  EdInstance* self = Instance(edInst);
  // Null arguments return -1 here without touching lastError.
  if (self == nullptr || delay_ms == nullptr || quality == nullptr) return -1;
  return TavroRtcEd_GetLastDelayCore(self->core, delay_ms, quality);
}

}  // extern "C"
