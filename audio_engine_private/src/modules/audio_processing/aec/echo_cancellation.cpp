/*
 * Puts one echo canceller core behind a C interface that checks arguments, keeps the last error
 * and tracks delay and clock skew. Create builds the parts and Init makes them usable; far-end
 * frames then enter through BufferFarend and near-end frames through Process. BufferFarend raises
 * the core's system delay by the samples it adds, and Process weighs that figure against the
 * reported sound-card delay to choose the known delay. Process also estimates the skew with which
 * later BufferFarend calls resample.
 */
#include "modules/audio_processing/aec/echo_cancellation.h"

#include <cstdlib>
#include <new>

#include "common_audio/ring_buffer.h"
#include "modules/audio_processing/aec/aec_core.h"
#include "modules/audio_processing/aec/aec_resampler.h"

namespace {

// Init copies this to initFlag, which starts at 0, so calls that test the flag fail until then.
const int16_t kAecInitCheck = 42;
// Far-end pre-buffer in float elements: room for three 160-sample frames of the far end
// (resampled up to twice as long) beyond the 64-element look-back.
const size_t kAecFarBufSize = 448;
// Stream delays outside 0 .. kAecMaxDelayMs are clamped with a warning.
const int kAecMaxDelayMs = 500;
// Added to the sound-card delay for the core's own buffering.
const int kAecDelayOffsetMs = 10;
// Calls before the skew estimator is fed.
const int kAecSkewStartupCalls = 25;
// The high-echo-risk flag is re-evaluated on every (kAecRiskPeriod + 1)th frame.
const int kAecRiskPeriod = 500;
// Stands for no measurement yet. ToLevel and GetMetrics report it for unset values, and the risk
// check in Process ignores an average equal to it.
const int kAecErlUnset = -50;

// State behind the opaque handle. It owns the three parts at the end, whose pointers start null so
// that FreeParts can clean up a half-built instance.
struct AecInstance {
  int sampFreq = 0;
  int splitSampFreq = 0;
  int scSampFreq = 0;
  float sampFactor = 0;
  // 1 at 8 kHz and 2 at the other rates, so 8 * rate_factor is the number of band samples in a
  // millisecond.
  int rate_factor = 0;
  int16_t initFlag = 0;

  int16_t skewMode = 0;
  int counter = 0;
  // Relative clock drift, written by Process and read by BufferFarend: a far-end frame is
  // resampled with the value from an earlier Process call.
  float skew = 0;
  int resample = 0;

  int16_t msInSndCardBuf = 0;
  int16_t filtDelay = 0;
  int32_t knownDelay = 0;
  int16_t lastDelayDiff = 0;
  int timeForDelayChange = 0;

  int32_t lastErlAvg = kAecErlUnset;
  int16_t highRisk = 0;
  int riskCounter = 0;

  int32_t lastError = 0;

  AecCore* aec = nullptr;
  void* resampler = nullptr;
  RingBuffer* far_pre_buf = nullptr;
};

AecInstance* Instance(void* handle) { return static_cast<AecInstance*>(handle); }

void FreeParts(AecInstance* self) {
  if (self->far_pre_buf) TavroRtc_FreeBuffer(self->far_pre_buf);
  if (self->aec) TavroRtcAec_FreeCore(self->aec);
  if (self->resampler) TavroRtcAec_FreeSkewResampler(self->resampler);
}

int32_t Fail(AecInstance* self, int32_t code) {
  self->lastError = code;
  return -1;
}

// Moves the core's far read position when the far end ran ahead of the known delay, then
// follows the delay with a first-order filter and changes the known delay only after it has
// been consistently off for more than 25 frames.
void EstimateKnownDelay(AecInstance* self) {
  const int m = self->rate_factor;
  // The sound-card delay in band samples, less the far end already counted in the core, plus one
  // 10 ms frame. At 16 kHz with 50 ms and a system delay of 480: 50 * 16 - 480 + 160 = 480.
  int current = self->msInSndCardBuf * 8 * m - TavroRtcAec_system_delay(self->aec) + 80 * m;
  if (self->skewMode == kAecTrue && self->resample == kAecTrue) current -= 1;
  if (current < AEC_PART_LEN) {
    current += AEC_PART_LEN * TavroRtcAec_MoveFarReadPtrCore(self->aec, 1);
  }
  // Jumps come through slowly and fractions are cut off: from 0, a steady 480 gives 96, then 172.
  int filtered = static_cast<int16_t>(static_cast<int>(0.8f * self->filtDelay + 0.2f * current));
  if (filtered < 0) filtered = 0;
  self->filtDelay = static_cast<int16_t>(filtered);
  const int16_t diff = static_cast<int16_t>(self->filtDelay - self->knownDelay);
  // Differences of 96 to 224 are accepted, around the 160 that a change leaves behind. Testing the
  // previous difference as well makes a leap from one side to the other restart the count. At a
  // known delay of 0 the low side is ignored, as there is nothing left to lower.
  if ((diff > 224 && self->lastDelayDiff >= 96) ||
      (diff < 96 && self->knownDelay > 0 && self->lastDelayDiff <= 224)) {
    self->timeForDelayChange++;
  } else {
    self->timeForDelayChange = 0;
  }
  if (self->timeForDelayChange > 25) {
    // Reached on the 26th such frame in a row. A filtered delay of 480 gives a known delay of 320,
    // which puts the next difference near 160 and ends the count. Up to 160 the result is 0, not a
    // negative delay.
    self->knownDelay = self->filtDelay >= 161 ? self->filtDelay - 160 : 0;
  }
  self->lastDelayDiff = diff;
}

}  // namespace

extern "C" {

int32_t TavroRtcAec_Create(void** aecInst) {
  if (aecInst == nullptr) return -1;
  *aecInst = nullptr;
  AecInstance* self = new (std::nothrow) AecInstance;
  if (self == nullptr) return -1;
  // The chain stops at the first part that fails, and FreeParts skips what is still null. The
  // handle is handed out last, so the caller gets a complete instance or null.
  if (TavroRtcAec_CreateCore(&self->aec) != 0 ||
      TavroRtcAec_CreateSkewResampler(&self->resampler) != 0 ||
      (self->far_pre_buf = TavroRtc_CreateBuffer(kAecFarBufSize, sizeof(float))) == nullptr) {
    FreeParts(self);
    delete self;
    return -1;
  }
  *aecInst = self;
  return 0;
}

int32_t TavroRtcAec_Free(void* aecInst) {
  AecInstance* self = Instance(aecInst);
  if (self == nullptr) return -1;
  FreeParts(self);
  delete self;
  return 0;
}

int32_t TavroRtcAec_Init(void* aecInst, int32_t sampFreq, int32_t scSampFreq) {
  AecInstance* self = Instance(aecInst);
  if (self == nullptr) return -1;
  if (sampFreq != 8000 && sampFreq != 16000 && sampFreq != 32000 && sampFreq != 48000) {
    self->lastError = AEC_BAD_PARAMETER_ERROR;
    return AEC_BAD_PARAMETER_ERROR;
  }
  if (sampFreq == 48000) sampFreq = 32000;
  if (scSampFreq < 1 || scSampFreq > 96000) {
    self->lastError = AEC_BAD_PARAMETER_ERROR;
    return AEC_BAD_PARAMETER_ERROR;
  }
  self->sampFreq = sampFreq;
  self->scSampFreq = scSampFreq;
  if (TavroRtcAec_InitCore(self->aec, sampFreq) != 0 ||
      TavroRtcAec_InitSkewResampler(self->resampler, scSampFreq) != 0 ||
      TavroRtc_InitBuffer(self->far_pre_buf) != 0) {
    self->lastError = AEC_UNSPECIFIED_ERROR;
    return AEC_UNSPECIFIED_ERROR;
  }
  // Look-back of one half window, so that the first window overlaps silence.
  TavroRtc_MoveReadPosition(self->far_pre_buf, -AEC_PART_LEN);

  // Must come before the set_config call below, which refuses an instance without this flag.
  self->initFlag = kAecInitCheck;
  // At 32 kHz the core works on two 16 kHz bands, so delays and skew are counted in 16 kHz
  // samples.
  self->splitSampFreq = sampFreq == 32000 ? 16000 : sampFreq;
  self->rate_factor = sampFreq == 32000 ? 2 : sampFreq / 8000;
  self->sampFactor = static_cast<float>(scSampFreq) / self->splitSampFreq;
  self->skewMode = kAecFalse;
  self->counter = 0;
  self->skew = 0;
  self->resample = kAecFalse;
  self->msInSndCardBuf = 0;
  self->filtDelay = 0;
  self->knownDelay = 0;
  self->lastDelayDiff = 0;
  self->timeForDelayChange = 0;
  self->lastErlAvg = kAecErlUnset;
  self->highRisk = 0;
  self->riskCounter = 0;

  AecConfig config;
  config.nlp_enabled = kAecTrue;
  config.delay_correction = 0;
  config.nlp_mode = kAecNlpModerate;
  config.skew_mode = kAecFalse;
  config.metrics_mode = kAecFalse;
  config.delay_logging = kAecFalse;
  if (TavroRtcAec_set_config(self, config) != 0) {
    self->lastError = AEC_UNSPECIFIED_ERROR;
    return -1;
  }
  return 0;
}

int32_t TavroRtcAec_BufferFarend(void* aecInst, const int16_t* farend, int16_t nrOfSamples) {
  AecInstance* self = Instance(aecInst);
  if (self == nullptr) return -1;
  if (farend == nullptr) return Fail(self, AEC_NULL_POINTER_ERROR);
  if (self->initFlag != kAecInitCheck) return Fail(self, AEC_UNINITIALIZED_ERROR);
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, AEC_BAD_PARAMETER_ERROR);

  // The linear resampler gives at most twice its input.
  int16_t resampled[2 * 160];
  const int16_t* far = farend;
  int count = nrOfSamples;
  if (self->skewMode == kAecTrue && self->resample == kAecTrue) {
    TavroRtcAec_ResampleLinear(self->resampler, farend, nrOfSamples, resampled, &count, self->skew);
    far = resampled;
  }
  // Counts the samples after resampling, since those are what the pre-buffer receives.
  // EstimateKnownDelay subtracts this total.
  TavroRtcAec_SetSystemDelay(self->aec, TavroRtcAec_system_delay(self->aec) + count);

  float samples[2 * 160];
  for (int i = 0; i < count; ++i) samples[i] = far[i];
  TavroRtc_WriteBuffer(self->far_pre_buf, samples, static_cast<size_t>(count));
  // Each pass takes 128 samples and gives 64 back. After Init 64 are waiting, so the first 160
  // (not resampled) make 224: two windows go out and 96 remain. The loop leaves at most 127, and
  // with up to 320 new samples that is 447, within the buffer's 448.
  while (TavroRtc_available_read(self->far_pre_buf) >= AEC_PART_LEN2) {
    float block[AEC_PART_LEN2];
    float* ptr = nullptr;
    TavroRtc_ReadBuffer(self->far_pre_buf, reinterpret_cast<void**>(&ptr), block, AEC_PART_LEN2);
    TavroRtcAec_BufferFarendBlockCore(self->aec, ptr);
    // Windows overlap by half.
    TavroRtc_MoveReadPosition(self->far_pre_buf, -AEC_PART_LEN);
  }
  return 0;
}

int32_t TavroRtcAec_Process(void* aecInst, const int16_t* nearend, const int16_t* nearendH,
                            int16_t* out, int16_t* outH, int16_t nrOfSamples,
                            int16_t msInSndCardBuf, int32_t skew, int dump,
                            float voiceProbability) {
  AecInstance* self = Instance(aecInst);
  if (self == nullptr) return -1;
  if (nearend == nullptr || out == nullptr) return Fail(self, AEC_NULL_POINTER_ERROR);
  if (self->initFlag != kAecInitCheck) return Fail(self, AEC_UNINITIALIZED_ERROR);
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, AEC_BAD_PARAMETER_ERROR);
  // At other rates the high band may be null; the loop at the end then passes null on without
  // adding an offset.
  if (self->sampFreq == 32000 && nearendH == nullptr) return Fail(self, AEC_NULL_POINTER_ERROR);

  int32_t result = 0;
  if (msInSndCardBuf < 0) {
    msInSndCardBuf = 0;
    self->lastError = AEC_BAD_PARAMETER_WARNING;
    result = -1;
  } else if (msInSndCardBuf > kAecMaxDelayMs) {
    msInSndCardBuf = kAecMaxDelayMs;
    self->lastError = AEC_BAD_PARAMETER_WARNING;
    result = -1;
  }
  self->msInSndCardBuf = static_cast<int16_t>(msInSndCardBuf + kAecDelayOffsetMs);

  if (self->skewMode == kAecTrue) {
    if (self->counter < kAecSkewStartupCalls) {
      self->counter++;
    } else {
      result = TavroRtcAec_EstimateSkew(self->resampler, skew, &self->skew);
      if (result == -1) {
        self->skew = 0;
        self->lastError = AEC_BAD_PARAMETER_WARNING;
      }
      // Scales the estimate by the sound-card samples in a frame. At 44100 Hz against 16000 Hz,
      // 160 samples correspond to 441, so an estimate of 2 gives about 0.0045. That exceeds 0.001
      // and turns resampling on; smaller drift leaves the far end as it is.
      self->skew /= (self->sampFactor * nrOfSamples);
      self->resample = (self->skew >= 0.001f || self->skew <= -0.001f) ? kAecTrue : kAecFalse;
      if (self->skew < -0.5f) self->skew = -0.5f;
      if (self->skew > 1.0f) self->skew = 1.0f;
    }
  }

  AecMetrics metrics;
  if (TavroRtcAec_GetMetrics(self, &metrics) == 0) self->lastErlAvg = metrics.erl.average;

  // The core takes no risk flag or ERL average; they are kept for reports and tuning.
  if (self->riskCounter >= kAecRiskPeriod) {
    self->riskCounter = 0;
    int median = 0, std_dev = 0;
    float poor = 0;
    // With delay logging off, as Init leaves it, GetDelayMetrics fails and stores an error.
    // Restoring the old code hides this internal query from the caller.
    const int saved_error = self->lastError;
    const bool have = TavroRtcAec_GetDelayMetrics(self, &median, &std_dev, &poor) == 0;
    self->lastError = saved_error;
    self->highRisk = (have && self->lastErlAvg < 20 && self->lastErlAvg != kAecErlUnset &&
                      (poor > 0.5f || std_dev > 40))
                         ? 1
                         : 0;
  } else {
    self->riskCounter++;
  }

  // Runs after the new sound-card delay is stored and before the core calls, so that both halves
  // of a 160-sample frame use the same known delay.
  EstimateKnownDelay(self);

  for (int k = 0; k < nrOfSamples / AEC_FRAME_LEN; ++k) {
    const int o = k * AEC_FRAME_LEN;
    TavroRtcAec_ProcessFrameCore(self->aec, nearend + o, nearendH ? nearendH + o : nullptr,
                                 self->knownDelay, out + o, outH ? outH + o : nullptr,
                                 voiceProbability, dump);
  }
  return result;
}

int TavroRtcAec_set_config(void* handle, AecConfig config) {
  AecInstance* self = Instance(handle);
  if (self == nullptr) return -1;
  if (self->initFlag != kAecInitCheck) return Fail(self, AEC_UNINITIALIZED_ERROR);
  if (config.skew_mode != kAecFalse && config.skew_mode != kAecTrue)
    return Fail(self, AEC_BAD_PARAMETER_ERROR);
  self->skewMode = config.skew_mode;
  if (config.nlp_mode != kAecNlpConservative && config.nlp_mode != kAecNlpModerate &&
      config.nlp_mode != kAecNlpAggressive)
    return Fail(self, AEC_BAD_PARAMETER_ERROR);
  if (config.metrics_mode != kAecFalse && config.metrics_mode != kAecTrue)
    return Fail(self, AEC_BAD_PARAMETER_ERROR);
  if (config.delay_logging != kAecFalse && config.delay_logging != kAecTrue)
    return Fail(self, AEC_BAD_PARAMETER_ERROR);
  // -1 switches suppression off in the core. nlp_mode is checked before this, so it must be valid
  // even when nlp_enabled is 0.
  TavroRtcAec_SetConfigCore(self->aec, config.nlp_enabled ? config.nlp_mode : -1, config.metrics_mode,
                            config.delay_logging);
  return 0;
}

// Shares one set of checks among the status getters, with read choosing the core value. On failure
// status keeps its old content.
static int GetStatus(void* handle, int* status, int (*read)(AecCore*)) {
  AecInstance* self = Instance(handle);
  if (self == nullptr) return -1;
  if (status == nullptr) return Fail(self, AEC_NULL_POINTER_ERROR);
  if (self->initFlag != kAecInitCheck) return Fail(self, AEC_UNINITIALIZED_ERROR);
  *status = read(self->aec);
  return 0;
}

int TavroRtcAec_get_echo_status(void* handle, int* status) {
  return GetStatus(handle, status, TavroRtcAec_echo_state);
}
int TavroRtcAec_get_far_status(void* handle, int* status) {
  return GetStatus(handle, status, TavroRtcAec_far_signal_state);
}
int TavroRtcAec_get_near_status(void* handle, int* status) {
  return GetStatus(handle, status, TavroRtcAec_near_signal_state);
}

static void ToLevel(const AecStats& s, AecLevel* level) {
  level->instant = static_cast<int>(s.instant);
  level->average = static_cast<int>(s.average);
  level->max = static_cast<int>(s.max);
  // A minimum not below 50 counts as unmeasured and is reported as -50. Measured values are cut
  // toward zero, so 12.7 becomes 12.
  level->min = s.min < 50.0f ? static_cast<int>(s.min) : kAecErlUnset;
}

int TavroRtcAec_GetMetrics(void* handle, AecMetrics* metrics) {
  AecInstance* self = Instance(handle);
  if (self == nullptr) return -1;
  if (metrics == nullptr) return Fail(self, AEC_NULL_POINTER_ERROR);
  if (self->initFlag != kAecInitCheck) return Fail(self, AEC_UNINITIALIZED_ERROR);
  AecStats erl, erle, a_nlp;
  TavroRtcAec_GetEchoStats(self->aec, &erl, &erle, &a_nlp);
  ToLevel(erl, &metrics->erl);
  ToLevel(erle, &metrics->erle);
  ToLevel(a_nlp, &metrics->a_nlp);
  // The averages are added before the cut: 12.4 and 20.7 give 33, although the levels above show
  // 12 and 20. An average below -49 counts as unmeasured.
  const int rerl = erl.average >= -49.0f && erle.average >= -49.0f
                       ? static_cast<int>(erl.average + erle.average)
                       : kAecErlUnset;
  metrics->rerl.instant = metrics->rerl.average = metrics->rerl.max = metrics->rerl.min = rerl;
  return 0;
}

int TavroRtcAec_GetDelayMetrics(void* handle, int* median, int* std, float* fraction_poor_delays) {
  AecInstance* self = Instance(handle);
  if (self == nullptr) return -1;
  if (median == nullptr || std == nullptr) return Fail(self, AEC_NULL_POINTER_ERROR);
  if (self->initFlag != kAecInitCheck) return Fail(self, AEC_UNINITIALIZED_ERROR);
  // Fetched into a local because the caller may pass null for the fraction.
  float poor = 0;
  if (TavroRtcAec_GetDelayMetricsCore(self->aec, median, std, &poor) == -1) {
    return Fail(self, AEC_UNSUPPORTED_FUNCTION_ERROR);
  }
  if (fraction_poor_delays) *fraction_poor_delays = poor;
  return 0;
}

int TavroRtcAec_GetNlpLevels(void* handle, float* a, float* b) {
  AecInstance* self = Instance(handle);
  if (self == nullptr || a == nullptr || b == nullptr) return -1;
  return TavroRtcAec_GetSuppressionSumCore(self->aec, a, b);
}

int TavroRtcAec_GetDelayEstimate(void* handle, int* delay_ms, int* quality_q14, int* third) {
  AecInstance* self = Instance(handle);
  if (self == nullptr || delay_ms == nullptr || quality_q14 == nullptr || third == nullptr)
    return -1;
  return TavroRtcAec_GetDelayEstimateCore(self->aec, delay_ms, quality_q14, third);
}

// Neither reading the code nor a successful call clears it, so it may stem from an earlier call.
// Check the return value of the call in question first.
int32_t TavroRtcAec_get_error_code(void* aecInst) {
  AecInstance* self = Instance(aecInst);
  return self == nullptr ? -1 : self->lastError;
}

// The core still belongs to the instance, so the pointer is invalid after Free.
AecCore* TavroRtcAec_aec_core(void* handle) {
  AecInstance* self = Instance(handle);
  return self == nullptr ? nullptr : self->aec;
}

int TavroRtcAec_delay_correction(void*) { return 0; }

int TavroRtcAec_GetValidDelayCount(void* handle) {
  AecInstance* self = Instance(handle);
  return self == nullptr ? -1 : TavroRtcAec_GetValidDelayNum(self->aec);
}

int TavroRtcAec_GetFarReadState(void* handle) {
  AecInstance* self = Instance(handle);
  return self == nullptr ? -1 : TavroRtcAec_GetFarReadStatus(self->aec);
}

int TavroRtcAec_SetExternalDelayInfo(void* handle, int value1, int routing, int value2,
                                     int /*present*/) {
  AecInstance* self = Instance(handle);
  if (self == nullptr) return -1;
  return TavroRtcAec_SetProfileCore(self->aec, value1, routing, value2);
}

}  // extern "C"
