/*
 * Turns an opaque handle into a running echo canceller by wrapping a core that works on 80-sample
 * frames. BufferFarend queues playback samples and Process later takes them out again, one frame
 * for each near-end frame, so the two sides meet only in the ring buffers. Process first passes
 * the near end through while StartupCheck settles the queue depth, then clears ECstartup for good
 * and hands frames to the core until the next Init. Create must come first, then Init, whose
 * initFlag value the streaming, configuration and echo-path calls require.
 */
#include "modules/audio_processing/aecm/echo_control_mobile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_processing/aecm/echo_control_mobile_internal.h"

namespace {

// Init writes this into initFlag; a record fresh from Create holds 0 there, so calls made before
// Init are told apart.
const int16_t kAecmInitCheck = 42;
const int kAecmEchoPathBytes = AECM_PART_LEN1 * static_cast<int>(sizeof(int16_t));
const int kAecmMaxDelayMs = 500;
const int kAecmDelayOffsetMs = 10;
const int kAecmCounterLimit = 10000;
// Start-up: the far-end depth target is capped at this many 80-sample frames, the delay counts
// as stable after more than kAecmStableFrames frames and the check ends after kAecmCheckFrames.
const int kAecmMaxTargetFrames = 50;
const int kAecmStableFrames = 5;
const int kAecmCheckFrames = 51;
// Suppression parameters at echo mode 0; every mode step doubles them.
const int16_t kAecmMode0Params[kAecmSuppressionParams] = {32, 32, 384, 32, 192, 160};

// A null handle passes through as null, so each entry point has to test the result before using
// it.
AecmInstance* Instance(void* handle) { return static_cast<AecmInstance*>(handle); }

// Needs a non-null instance. Callers return its result directly, which stores the code and leaves
// the function in one step.
int32_t Fail(AecmInstance* self, int32_t code) {
  self->lastError = code;
  return -1;
}

// The null tests let Create use this on a half-built instance, where a later buffer was never
// made. The record itself stays with the caller to delete.
void FreeParts(AecmInstance* self) {
  if (self->core) TavroRtcAecm_FreeCore(self->core);
  if (self->farendBuf) TavroRtc_FreeBuffer(self->farendBuf);
  if (self->farendBufH) TavroRtc_FreeBuffer(self->farendBufH);
}

// Stops at the limit instead of wrapping, so a long session cannot overflow the counter.
void CountCall(int* counter) {
  if (*counter < kAecmCounterLimit) ++*counter;
}

// Keeps exactly frames x 80 samples in a far-end buffer that holds more.
void TrimFarBuffer(RingBuffer* buffer, int frames) {
  // Moving the read position forward drops the oldest samples and keeps the newest. A buffer
  // holding no more than the target is left alone, which matters for the high band when it was fed
  // less.
  const int keep = frames * AECM_FRAME_LEN;
  const int available = static_cast<int>(TavroRtc_available_read(buffer));
  if (available > keep) TavroRtc_MoveReadPosition(buffer, available - keep);
}

// While starting up, measures the sound-card delay until it is stable and sets the far-end
// depth that matches it; start-up ends once the buffer has reached that depth.
void StartupCheck(AecmInstance* self, int nrOfSamples) {
  const int m = self->core->mult;
  const int buffered = static_cast<int>(TavroRtc_available_read(self->farendBuf)) / AECM_FRAME_LEN;
  // Converts the call length into 10 ms units, as mult is 1 at 8 kHz and 2 at 16 kHz: 160 samples
  // give 2 / 1 = 2 at 8 kHz and 2 / 2 = 1 at 16 kHz.
  const int blocks = (nrOfSamples / AECM_FRAME_LEN) / m;
  if (self->checkBuffSize) {
    self->bufSizeStart++;
    int diff = 0;
    if (self->bufSizeStart == 1) {
      self->firstVal = self->msInSndCardBuf;
    } else {
      diff = std::abs(self->firstVal - self->msInSndCardBuf);
    }
    // The tolerance is 20 % of the current delay but at least 8 ms: a delay of 100 ms may differ
    // by just under 20 ms, one of 20 ms by just under 8 ms.
    if (diff < std::max(0.2f * self->msInSndCardBuf, 8.0f)) {
      self->stableCounter++;
      self->delaySum += self->msInSndCardBuf;
    } else {
      // The sum restarts with the run it averages: the target is the mean delay of the
      // current stable run, not of every stable frame since the first measurement.
      self->stableCounter = 0;
      self->delaySum = 0;
    }
    // With one unit per call the sixth stable call in a row passes this test. Passing it also
    // implies a nonzero stableCounter, so the division below is defined.
    if (blocks * self->stableCounter > kAecmStableFrames) {
      // Aims at three quarters of the mean delay, counted in 80-sample frames. Six stable calls at
      // 60 ms and mult 2 give 360 * 3 * 2 / (6 * 40) = 9 frames, which is 45 ms at 16 kHz. The cap
      // of 50 frames equals the 4000 samples the ring buffer is created with, so a higher target
      // could not be reached.
      self->targetFrames = static_cast<int16_t>(std::min<int32_t>(
          kAecmMaxTargetFrames, self->delaySum * 3 * m / (self->stableCounter * 40)));
      self->checkBuffSize = 0;
    }
    // Fallback for a delay that keeps jumping: the latest value alone sets the target by the same
    // three-quarter rule. The limit of 2000 matches the cap, since 2000 / 40 = 50.
    if (blocks * self->bufSizeStart >= kAecmCheckFrames) {
      const int scaled = self->msInSndCardBuf * 3 * m;
      self->targetFrames =
          static_cast<int16_t>(scaled >= 2000 ? kAecmMaxTargetFrames : scaled / 40);
      self->checkBuffSize = 0;
    }
  }
  // Tested separately, not as an else, so the call that fixes the target can also end start-up.
  // With too few frames buffered ECstartup stays set, and later calls come back here without
  // measuring again.
  if (!self->checkBuffSize) {
    if (buffered == self->targetFrames) {
      self->ECstartup = 0;
    } else if (buffered > self->targetFrames) {
      // Both bands are cut to the same depth so that their frames stay aligned in time.
      TrimFarBuffer(self->farendBuf, self->targetFrames);
      TrimFarBuffer(self->farendBufH, self->targetFrames);
      self->ECstartup = 0;
    }
  }
}

}  // namespace

extern "C" {

int32_t TavroRtcAecm_Create(void** aecmInst) {
  if (aecmInst == nullptr) return -1;
  *aecmInst = nullptr;
  TavroRtcSpl_Init();
  AecmInstance* self = new (std::nothrow) AecmInstance;
  if (self == nullptr) return -1;
  // The chain stops at the first failure, and the cleanup below then releases whatever was already
  // created. The caller's handle stays null in that case.
  if (TavroRtcAecm_CreateCore(&self->core) != 0 ||
      (self->farendBuf = TavroRtc_CreateBuffer(kAecmFarBufferElements, sizeof(int16_t))) ==
          nullptr ||
      (self->farendBufH = TavroRtc_CreateBuffer(kAecmFarBufferElements, sizeof(int16_t))) ==
          nullptr) {
    FreeParts(self);
    delete self;
    return -1;
  }
  *aecmInst = self;
  return 0;
}

int32_t TavroRtcAecm_Free(void* aecmInst) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  // The parts have to go first, because their pointers live in the record deleted next.
  FreeParts(self);
  delete self;
  return 0;
}

int32_t TavroRtcAecm_Init(void* aecmInst, int32_t sampFreq) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  // Checked before anything changes, so a rejected rate leaves a running instance as it was. Here
  // the error code itself is returned, not -1.
  if (sampFreq != 8000 && sampFreq != 16000 && sampFreq != 32000 && sampFreq != 48000) {
    self->lastError = AECM_BAD_PARAMETER_ERROR;
    return AECM_BAD_PARAMETER_ERROR;
  }
  // Higher rates run the core at 16000, so the caller supplies band signals at that rate; the core
  // itself refuses 48000.
  self->sampFreq = sampFreq == 8000 ? 8000 : 16000;
  int32_t result = TavroRtcAecm_InitCore(self->core, self->sampFreq);
  if (result == 0) result = TavroRtc_InitBuffer(self->farendBuf);
  if (result == 0) result = TavroRtc_InitBuffer(self->farendBufH);
  if (result != 0) {
    self->lastError = AECM_UNSPECIFIED_ERROR;
    return result;
  }
  std::memset(self->farendOld, 0, sizeof(self->farendOld));
  std::memset(self->farendOldH, 0, sizeof(self->farendOldH));
  self->farFrameBalance = 0;
  self->msInSndCardBuf = 0;
  self->ECstartup = 1;
  self->checkBuffSize = 1;
  self->bufSizeStart = 0;
  self->stableCounter = 0;
  self->delaySum = 0;
  self->firstVal = 0;
  self->targetFrames = 0;
  self->callCounter = 0;
  self->captureCounter = 0;
  // Has to be set before the default configuration is applied below, because set_config rejects an
  // instance without it.
  self->initFlag = kAecmInitCheck;

  AecmConfig config;
  config.cng_mode = 1;
  config.echo_mode = 3;
  config.quiet_route = 0;
  config.magic_id = 0;
  if (TavroRtcAecm_set_config(self, config) != 0) {
    self->lastError = AECM_UNSPECIFIED_ERROR;
    return -1;
  }
  return 0;
}

int32_t TavroRtcAecm_BufferFarend(void* aecmInst, const int16_t* farend, int16_t nrOfSamples,
                                  const int16_t* farendH, int /*dump*/) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  CountCall(&self->callCounter);
  // The argument and state checks all come before the first write, so a rejected call leaves the
  // queued far end unchanged.
  if (farend == nullptr) return Fail(self, AECM_NULL_POINTER_ERROR);
  if (self->initFlag != kAecmInitCheck) return Fail(self, AECM_UNINITIALIZED_ERROR);
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, AECM_BAD_PARAMETER_ERROR);
  TavroRtc_WriteBuffer(self->farendBuf, farend, static_cast<size_t>(nrOfSamples));
  if (farendH != nullptr) {
    TavroRtc_WriteBuffer(self->farendBufH, farendH, static_cast<size_t>(nrOfSamples));
  }
  self->farFrameBalance++;
  return 0;
}

int32_t TavroRtcAecm_Process(void* aecmInst, const int16_t* nearendNoisy,
                             const int16_t* nearendClean, int16_t* out, int16_t nrOfSamples,
                             int16_t msInSndCardBuf, const int16_t* nearendH, int16_t* outH,
                             int /*dump*/) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  CountCall(&self->captureCounter);
  CountCall(&self->callCounter);
  if (nearendNoisy == nullptr || out == nullptr) return Fail(self, AECM_NULL_POINTER_ERROR);
  if (self->initFlag != kAecmInitCheck) return Fail(self, AECM_UNINITIALIZED_ERROR);
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, AECM_BAD_PARAMETER_ERROR);

  // Remembers a clamped delay so that the frame is still processed in full and the warning is
  // reported only at the end.
  int32_t result = 0;
  if (msInSndCardBuf < 0) {
    msInSndCardBuf = 0;
    self->lastError = AECM_BAD_PARAMETER_WARNING;
    result = -1;
  } else if (msInSndCardBuf > kAecmMaxDelayMs) {
    msInSndCardBuf = kAecmMaxDelayMs;
    self->lastError = AECM_BAD_PARAMETER_WARNING;
    result = -1;
  }
  // The offset is added after clamping, so the stored delay lies between 10 and 510 ms: an input
  // of -5 becomes 10 and 600 becomes 510.
  self->msInSndCardBuf = static_cast<int16_t>(msInSndCardBuf + kAecmDelayOffsetMs);

  if (self->ECstartup) {
    // The near end passes unchanged until the far end is aligned.
    const int16_t* source = nearendClean != nullptr ? nearendClean : nearendNoisy;
    // memmove copes with input and output that overlap, and the pointer test skips the copy when
    // working in place.
    if (source != out) std::memmove(out, source, sizeof(int16_t) * nrOfSamples);
    if (nearendH != nullptr && outH != nullptr && nearendH != outH) {
      std::memmove(outH, nearendH, sizeof(int16_t) * nrOfSamples);
    }
    // Runs after the copy, so the call that ends start-up still outputs the plain near end and
    // cancellation begins with the next one.
    StartupCheck(self, nrOfSamples);
  } else {
    for (int k = 0; k < nrOfSamples / AECM_FRAME_LEN; ++k) {
      const int o = k * AECM_FRAME_LEN;
      // With less than a whole frame queued nothing is read, and the core gets the previous
      // far-end frame again. Right after Init that frame is all zeros.
      if (TavroRtc_available_read(self->farendBuf) >= AECM_FRAME_LEN) {
        // Reads copy into farendOld, so the last frame stays at hand when the far end runs dry.
        TavroRtc_ReadBuffer(self->farendBuf, nullptr, self->farendOld, AECM_FRAME_LEN);
        if (nearendH != nullptr) {
          TavroRtc_ReadBuffer(self->farendBufH, nullptr, self->farendOldH, AECM_FRAME_LEN);
        }
      }
      const bool dual = nearendH != nullptr;
      if (TavroRtcAecm_ProcessFrame(
              self->core, self->farendOld, dual ? self->farendOldH : nullptr, nearendNoisy + o,
              nearendClean != nullptr && dual ? nearendClean + o : nullptr, out + o,
              dual ? nearendH + o : nullptr, dual && outH != nullptr ? outH + o : nullptr) != 0) {
        return -1;
      }
    }
  }
  self->farFrameBalance--;
  return result;
}

int32_t TavroRtcAecm_set_config(void* aecmInst, AecmConfig config) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  if (self->initFlag != kAecmInitCheck) return Fail(self, AECM_UNINITIALIZED_ERROR);
  if (config.cng_mode != 0 && config.cng_mode != 1) return Fail(self, AECM_BAD_PARAMETER_ERROR);
  self->core->cng_mode = config.cng_mode;
  if (config.quiet_route != 0 && config.quiet_route != 1) {
    return Fail(self, AECM_BAD_PARAMETER_ERROR);
  }
  // The quiet route is the core's bypass option: where little echo is expected the core may
  // pass blocks whose delay it cannot trust.
  self->core->bypass_option = config.quiet_route;
  TavroRtcAecm_ResetBypass(self->core);
  // The code reaches the core as its scenario; the core tests show 9 and 14 lowering the second
  // output's gain to 0.1 during double talk.
  self->magicId = config.magic_id;
  self->core->scenario = config.magic_id;
  // The range also bounds the shift below: the largest entry at the highest mode is 384 << 4 =
  // 6144, well within int16_t.
  if (config.echo_mode < 0 || config.echo_mode > 4) return Fail(self, AECM_BAD_PARAMETER_ERROR);
  self->core->echo_mode = config.echo_mode;
  self->echoMode = config.echo_mode;
  // Mode 3, the default set by Init, turns 32 into 256 and 384 into 3072.
  for (int i = 0; i < kAecmSuppressionParams; ++i) {
    self->core->sup_params[i] = static_cast<int16_t>(kAecmMode0Params[i] << config.echo_mode);
  }
  return 0;
}

// magic_id is left as the caller had it, so it must be filled in before the result is passed back
// to set_config.
int32_t TavroRtcAecm_get_config(void* aecmInst, AecmConfig* config) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  if (config == nullptr) return Fail(self, AECM_NULL_POINTER_ERROR);
  if (self->initFlag != kAecmInitCheck) return Fail(self, AECM_UNINITIALIZED_ERROR);
  config->cng_mode = self->core->cng_mode;
  config->echo_mode = self->echoMode;
  config->quiet_route = self->core->bypass_option;
  return 0;
}

// Shared gate for import and export. The exact size match is what keeps the fixed-length copies in
// both callers within the caller's buffer.
static int32_t CheckEchoPathCall(AecmInstance* self, const void* echo_path, size_t size_bytes) {
  if (echo_path == nullptr) return Fail(self, AECM_NULL_POINTER_ERROR);
  if (size_bytes != static_cast<size_t>(kAecmEchoPathBytes)) {
    return Fail(self, AECM_BAD_PARAMETER_ERROR);
  }
  if (self->initFlag != kAecmInitCheck) return Fail(self, AECM_UNINITIALIZED_ERROR);
  return 0;
}

int32_t TavroRtcAecm_InitEchoPath(void* aecmInst, const void* echo_path, size_t size_bytes) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  if (CheckEchoPathCall(self, echo_path, size_bytes) != 0) return -1;
  // The bytes go through a local array because an untyped pointer need not be aligned for int16_t.
  int16_t taps[AECM_PART_LEN1];
  std::memcpy(taps, echo_path, sizeof(taps));
  TavroRtcAecm_InitEchoPathCore(self->core, taps);
  return 0;
}

int32_t TavroRtcAecm_GetEchoPath(void* aecmInst, void* echo_path, size_t size_bytes) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  if (CheckEchoPathCall(self, echo_path, size_bytes) != 0) return -1;
  // Exports the stored channel, not the one being adapted.
  std::memcpy(echo_path, self->core->channel_stored, kAecmEchoPathBytes);
  return 0;
}

size_t TavroRtcAecm_echo_path_size_bytes(void) { return kAecmEchoPathBytes; }

int32_t TavroRtcAecm_get_echo_state(void* aecmInst, int* echo_state) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr || echo_state == nullptr) return -1;
  *echo_state = TavroRtcAecm_echo_state(self->core);
  return 0;
}

int TavroRtcAecm_GetSuppressionDb(void* aecmInst) {
  AecmInstance* self = Instance(aecmInst);
  if (self == nullptr) return -1;
  return TavroRtcAecm_SuppressionLevel(self->core);
}

// Successful calls do not reset the code, so a nonzero value may come from an earlier call; read
// it right after a failure.
int32_t TavroRtcAecm_get_error_code(void* aecmInst) {
  AecmInstance* self = Instance(aecmInst);
  return self == nullptr ? -1 : self->lastError;
}

}  // extern "C"
