/*
 * Translates audio-processing calls such as noise suppression, echo control, gain control, metrics
 * and debug recording into Configure and Read calls on the two modules reached through shared_:
 * nearEnd() and farEnd(). A typical setter traces the call, passes Checked, converts its mode and
 * writes one setting after another until one is refused; Refused then records the last error.
 * Settings written before a refusal stay in force, so the order of the writes matters. The getters
 * go through ReadSwitch and ReadValue, which replace a failed read by a default. aec_in_use_
 * remembers which echo canceller SetEcStatus chose last and steers GetEcStatus and later mode-0
 * calls.
 */
#include "chat_engine/che_audio_processing_impl.h"

#include <cstring>

#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

namespace {

using che::ProcessingModule;
using che::ProcessingSetting;

// Echo-control modes of SetEcStatus.
enum EcMode : int {
  // Mode 0 stays with the canceller that aec_in_use_ names, so its effect depends on the last
  // successful SetEcStatus call.
  kEcUnchanged = 0,
  // Handled exactly like kEcAec: both select the full canceller with the moderate suppression
  // level.
  kEcDefault = 1,
  // The one mode that asks for the high suppression level. It is not remembered as such:
  // GetEcStatus later reports kEcAec for it.
  kEcConference = 2,
  kEcAec = 3,
  // The one explicit mode that selects the mobile canceller.
  kEcAecm = 4,
};
// Suppression levels of the echo canceller.
constexpr int kSuppressionModerate = 1;
constexpr int kSuppressionHigh = 2;
// Compression gain that SetAgcStatus applies first.
constexpr int kAgcStatusCompressionGaindB = 6;
// The gain-control mode that leaves the device's own gain control alone.
constexpr int kAgcModeFixedDigital = 3;

// Noise-suppression mode of this interface -> suppressor level; -1 keeps the level.
int NsLevelOf(int mode) {
  // Modes 3 to 6 map one to one onto levels 0 to 3, while 1 and 2 are aliases of 4 and 5. An
  // unknown mode falls back to level 1 instead of failing, so callers get no error for it; mode 9,
  // for example, acts like mode 4.
  switch (mode) {
    case 0: return -1;
    case 3: return 0;
    case 1:
    case 4: return 1;
    case 2:
    case 5: return 2;
    case 6: return 3;
    default: return 1;
  }
}
// Inverse of NsLevelOf for modes 3 to 6 only. A mode set through an alias reads back as its
// explicit twin: mode 2 gives level 2, which comes back as 2 + 3 = 5.
int NsModeOf(int level) { return level + 3; }

}  // namespace

// Expands to code that uses shared_, so it works only inside the member functions; it is undefined
// again at the end. Methods call it before Checked, so that calls rejected for missing
// initialization still show up in the trace.
#define API_TRACE(...) Trace::Add(kTraceApiCall, kTraceVoice, shared_->instanceId(), __VA_ARGS__)

// shared must not be null, since the constructor already reads the instance id through it.
ChEAudioProcessingImpl::ChEAudioProcessingImpl(ChEBaseImpl* shared) : shared_(shared) {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(),
             "ChEAudioProcessingImpl::ChEAudioProcessingImpl() - ctor");
}

// Uses shared_ once more for the trace, so the shared object has to outlive this one.
ChEAudioProcessingImpl::~ChEAudioProcessingImpl() {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(),
             "ChEAudioProcessingImpl::~ChEAudioProcessingImpl() - dtor");
}

// Gate for methods that need an initialized engine. On failure it has already stored
// kChENotInitialized with the given name as text, so the caller only has to return its own failure
// value and must not set another error.
bool ChEAudioProcessingImpl::Checked(const char* name) {
  if (shared_->statistics().Initialized()) return true;
  shared_->statistics().SetLastError(kChENotInitialized, kTraceError, name);
  return false;
}

// Always returns -1, which lets a caller record the error and leave in a single return statement.
// The level sets how severe the trace entry is; the stored error code is the same for warnings and
// errors.
int ChEAudioProcessingImpl::Refused(const char* message, TraceLevel level) {
  shared_->statistics().SetLastError(kChEModuleOperationRefused, level, message);
  return -1;
}

// Any nonzero value counts as on. A null module and a failed read both give false, so callers
// cannot tell "off" from "could not be read".
bool ChEAudioProcessingImpl::ReadSwitch(ProcessingModule* module, ProcessingSetting setting) {
  int value = 0;
  int unused = 0;
  return module && module->Read(setting, &value, &unused) == 0 && value != 0;
}

// A null module or a failed read gives the fallback. It is returned explicitly on failure, so a
// value that a failing Read may have left behind is never passed on.
int ChEAudioProcessingImpl::ReadValue(ProcessingModule* module, ProcessingSetting setting,
                                      int fallback) {
  int value = fallback;
  int unused = 0;
  if (!module || module->Read(setting, &value, &unused) != 0) return fallback;
  return value;
}

// 1
int ChEAudioProcessingImpl::SetNsStatus(bool enable, int mode) {
  API_TRACE("SetNsStatus(enable=%d, mode=%d)", enable, mode);
  if (!Checked("SetNearendNsStatus")) return -1;
  ProcessingModule* nearEnd = shared_->nearEnd();
  const char* kLevelFailed = "SetNsStatus() failed to set Ns mode";
  const char* kStateFailed = "SetNsStatus() failed to set Ns state";
  // The near end has two suppressors with separate settings. The first one gets the fixed level 2
  // whatever mode was asked for; the mode only steers the second one below.
  if (nearEnd->Configure(che::kApmNoiseSuppressionLevel, 2, 0) != 0) return Refused(kLevelFailed);
  // Without a context the collection counts as missing, and the step for the first suppressor is
  // skipped rather than failed.
  tavro::media::MediaEngineParameterCollection* p =
      shared_->context() ? shared_->context()->parameters : nullptr;
  // Only a solo broadcaster in the live profile has the first suppressor switched along with the
  // second. In other cases its enable setting is not touched by this call.
  if (p && p->applicationMode == tavro::media::MediaEngineParameterCollection::kApplicationModeLive &&
      p->soloBroadcaster) {
    if (nearEnd->Configure(che::kApmNoiseSuppressionEnable, enable, 0) != 0) {
      return Refused(kStateFailed);
    }
  }
  // Mode 0 yields -1 and skips the level write, so the second suppressor keeps its level and only
  // its switch changes. Mode 5, in contrast, writes level 2 before the switch.
  const int level = NsLevelOf(mode);
  if (level >= 0 && nearEnd->Configure(che::kApmNoiseSuppression2Level, level, 0) != 0) {
    return Refused(kLevelFailed);
  }
  if (nearEnd->Configure(che::kApmNoiseSuppression2Enable, enable, 0) != 0) {
    return Refused(kStateFailed);
  }
  return 0;
}

// 2
int ChEAudioProcessingImpl::GetNsStatus(bool& enabled, int& mode) {
  API_TRACE("GetNsStatus(enabled=?, mode=?)");
  if (!Checked("GetNearendNsStatus")) return -1;
  enabled = ReadSwitch(shared_->nearEnd(), che::kApmNoiseSuppression2Enable);
  // The fallback level 1 means that a failed read is reported as mode 4. Only the second
  // suppressor is queried, the one SetNsStatus always switches.
  mode = NsModeOf(ReadValue(shared_->nearEnd(), che::kApmNoiseSuppression2Level, 1));
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "GetNsStatus() => enabled=% d, mode=%d",
             enabled, mode);
  return 0;
}

// 3
int ChEAudioProcessingImpl::SetBssTargetAngle(float degrees) {
  API_TRACE("SetBssTargetAngle(angle = %f degree)", degrees);
  if (!Checked("SetBssTargetAngle")) return -1;
  // Angles and spacings go through ConfigureFloat, which keeps their fractions; Configure, used
  // for the switches, takes whole numbers.
  if (shared_->nearEnd()->ConfigureFloat(che::kApmBssTargetAngle, degrees) != 0) {
    return Refused("SetBssTargetAngle() failed to set target angle");
  }
  return 0;
}

// 4
int ChEAudioProcessingImpl::SetBssMicrophoneSpacing(float cm) {
  API_TRACE("SetBssMicrophoneSpacing(spacing = %f cm)", cm);
  if (!Checked("SetBssMicrophoneSpacing")) return -1;
  if (shared_->nearEnd()->ConfigureFloat(che::kApmBssMicSpacing, cm) != 0) {
    return Refused("SetBssMicrophoneSpacing() failed to set mic spacing");
  }
  return 0;
}

// 5
int ChEAudioProcessingImpl::SetBssDoaTrackingStatus(bool enable) {
  API_TRACE("SetBssDoaTrackingStatus(enable = %d)", enable);
  if (!Checked("SetBssDoaTrackingStatus")) return -1;
  if (shared_->nearEnd()->Configure(che::kApmBssDoaTracking, enable, 0) != 0) {
    return Refused("SetBssDoaTrackingStatus() failed to switch DOA tracking");
  }
  return 0;
}

// 6
int ChEAudioProcessingImpl::SetBssStatus(bool enable) {
  API_TRACE("SetBssStatus(enable=%d)", enable);
  if (!Checked("SetNearendBssStatus")) return -1;
  if (shared_->nearEnd()->Configure(che::kApmBssEnable, enable, 0) != 0) {
    return Refused("SetBssStatus() failed to set BSS state");
  }
  return 0;
}

// 7
int ChEAudioProcessingImpl::GetBssStatus(bool& enabled) {
  API_TRACE("GetBssStatus(enabled=?)");
  if (!Checked("GetNearendBssStatus")) return -1;
  enabled = ReadSwitch(shared_->nearEnd(), che::kApmBssEnable);
  return 0;
}

// 8
int ChEAudioProcessingImpl::SetDownlinkCompressionStatus(bool enable) {
  API_TRACE("SetDownlinkCompressionStatus()");
  if (!Checked("SetDownlinkCompressionStatus")) return -1;
  // Hands the module's own result back and leaves the last error alone, unlike the setters that go
  // through Refused. A caller that looks up the last error after a failure here finds an older
  // entry.
  return shared_->nearEnd()->Configure(che::kApmDownlinkCompression, enable, 0);
}

// 9
int ChEAudioProcessingImpl::SetNearendTransSuppStatus(bool enable) {
  API_TRACE("SetNearendTransSuppStatus()");
  if (!Checked("SetNearendTransSuppStatus")) return -1;
  return shared_->nearEnd()->Configure(che::kApmTransientSuppression, enable, 0);
}

// 10
int ChEAudioProcessingImpl::GetNearendTransSuppStatus(bool& enabled) {
  API_TRACE("GetNearendTransSuppStatus(enabled=?)");
  if (!Checked("GetNearendTransSuppStatus")) return -1;
  enabled = ReadSwitch(shared_->nearEnd(), che::kApmTransientSuppression);
  return 0;
}

// 11
int ChEAudioProcessingImpl::SetNearendPitchSmootherStatus(bool enable) {
  API_TRACE("SetNearendPitchSmootherStatus()");
  if (!Checked("SetNearendPitchSmootherStatus")) return -1;
  return shared_->nearEnd()->Configure(che::kApmPitchSmoother, enable, 0);
}

// 12
int ChEAudioProcessingImpl::SetNearendIntelligibilityStatus(bool enable) {
  API_TRACE("SetNearendIntelligibilityStatus() = %d", enable);
  if (!Checked("SetNearendIntelligibilityStatus")) return -1;
  return shared_->nearEnd()->Configure(che::kApmIntelligibility, enable, 0);
}

// 13
int ChEAudioProcessingImpl::SetAgcStatus(bool enable, int mode) {
  API_TRACE("SetAgcStatus(enable=%d, mode=%d)", enable, mode);
  if (!Checked("SetNearendAgcStatus")) return -1;
  ProcessingModule* nearEnd = shared_->nearEnd();
  // Each call resets the compression gain to 6, even when it turns gain control off. A gain from
  // SetAgcConfig is therefore lost when SetAgcStatus runs after it; to keep a custom gain, call
  // SetAgcConfig second. Target level and limiter are not touched here.
  if (nearEnd->Configure(che::kApmGainCompression, kAgcStatusCompressionGaindB, 0) != 0) {
    return Refused("SetAgcStatus() failed to set Agc CompressionGaindB");
  }
  if (nearEnd->Configure(che::kApmGainMode, mode, 0) != 0) {
    return Refused("SetAgcStatus() failed to set Agc mode");
  }
  if (nearEnd->Configure(che::kApmGainEnable, enable, 0) != 0) {
    return Refused("SetAgcStatus() failed to set Agc state");
  }
  // Every mode but fixed digital also switches the gain control of the audio device, so that it
  // follows the enable flag.
  if (mode != kAgcModeFixedDigital) {
    che::DeviceModule* device = shared_->deviceModule();
    // A missing device module is treated like a failing one. Either leaves only a warning as last
    // error and the call still returns 0, because the module's own gain control has been set by
    // then.
    if (!device || device->SetAGC(enable) != 0) {
      shared_->statistics().SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                                         "SetAgcStatus() failed to set Agc mode");
    }
  }
  return 0;
}

// 14
int ChEAudioProcessingImpl::GetAgcStatus(bool& enabled, int& mode) {
  API_TRACE("GetAgcStatus(enabled=?, mode=?)");
  if (!Checked("GetNearendAgcStatus")) return -1;
  enabled = ReadSwitch(shared_->nearEnd(), che::kApmGainEnable);
  mode = ReadValue(shared_->nearEnd(), che::kApmGainMode, 0);
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(),
             "GetAgcStatus() => enabled=%d, mode=%d", enabled, mode);
  return 0;
}

// Shared by the near-end and far-end setters. texts must hold three messages in the order of the
// writes: target level, compression gain, limiter. A refusal at the second write leaves the new
// target level in force with the old gain and limiter.
int ChEAudioProcessingImpl::SetConfig(ProcessingModule* module, const AgcConfig& config,
                                      const char* const* texts) {
  if (module->Configure(che::kApmGainTargetLevel, config.targetLeveldBOv, 0) != 0) {
    return Refused(texts[0]);
  }
  if (module->Configure(che::kApmGainCompression, config.digitalCompressionGaindB, 0) != 0) {
    return Refused(texts[1]);
  }
  if (module->Configure(che::kApmGainLimiter, config.limiterEnable, 0) != 0) {
    return Refused(texts[2]);
  }
  return 0;
}

// Cannot fail: a field that cannot be read becomes 0 or false. Callers therefore get a complete
// config even from a module that answers nothing. The casts narrow the module's int to the 16-bit
// fields.
int ChEAudioProcessingImpl::GetConfig(ProcessingModule* module, AgcConfig& config) {
  config.targetLeveldBOv = static_cast<uint16_t>(ReadValue(module, che::kApmGainTargetLevel, 0));
  config.digitalCompressionGaindB =
      static_cast<uint16_t>(ReadValue(module, che::kApmGainCompression, 0));
  config.limiterEnable = ReadSwitch(module, che::kApmGainLimiter);
  return 0;
}

// 15
int ChEAudioProcessingImpl::SetAgcConfig(AgcConfig config) {
  API_TRACE("SetAgcConfig()");
  if (!Checked("SetNearendAgcConfig")) return -1;
  // The order of these texts must match the order of the writes in SetConfig, which picks them by
  // index.
  static const char* const kTexts[] = {
      "SetAgcConfig() failed to set target peak |level| (or envelope) of the Agc",
      "SetAgcConfig() failed to set the range in |gain| the digital compression stage may apply",
      "SetAgcConfig() failed to set hard limiter to the signal"};
  return SetConfig(shared_->nearEnd(), config, kTexts);
}

// 16
int ChEAudioProcessingImpl::GetAgcConfig(AgcConfig& config) {
  API_TRACE("GetAgcConfig(config=?)");
  if (!Checked("GetNearendAgcConfig")) return -1;
  return GetConfig(shared_->nearEnd(), config);
}

// 17
int ChEAudioProcessingImpl::SetRecordSignalMultiplier(int multiplier) {
  API_TRACE("SetRecordSignalMultiplier()");
  if (!Checked("SetRecordSignalMultiplier")) return -1;
  return shared_->nearEnd()->Configure(che::kApmLevelMultiplier, multiplier, 0);
}

// 18
int ChEAudioProcessingImpl::GetRecordSignalMultiplier() {
  API_TRACE("GetRecordSignalMultiplier()");
  if (!Checked("GetRecordSignalMultiplier")) return -1;
  // -1 stands both for an engine that is not initialized and for a multiplier that could not be
  // read; only the first case sets the last error.
  return ReadValue(shared_->nearEnd(), che::kApmLevelMultiplier, -1);
}

// 19
int ChEAudioProcessingImpl::SetAPMMagicIDRouting(int magicId, int routing) {
  API_TRACE("SetAPMMagicIDRouting(magic_id = %d, routing = %d)", magicId, routing);
  // Skips Checked, so it can be called before initialization, when the null test decides whether
  // anything is written. The module's result is dropped and the answer is 0 in each case.
  if (ProcessingModule* nearEnd = shared_->nearEnd()) {
    nearEnd->Configure(che::kApmMagicIdRouting, magicId, routing);
  }
  return 0;
}

// 20
int ChEAudioProcessingImpl::SetEcStatus(bool enable, int mode) {
  API_TRACE("SetEcStatus(enable=%d, mode=%d)", enable, mode);
  if (!Checked("SetEcStatus")) return -1;
  // A range test is enough because the modes run from 0 to 4 without gaps. It comes before the
  // first write, so a bad mode changes nothing.
  if (mode < kEcUnchanged || mode > kEcAecm) {
    shared_->statistics().SetLastError(kChEInvalidArgument, kTraceError,
                                       "SetEcStatus() invalid EC mode");
    return -1;
  }
  ProcessingModule* nearEnd = shared_->nearEnd();
  // Decides which canceller the rest of the call works on. Modes 1 to 3 select the full one and
  // mode 4 the mobile one. Mode 0 follows aec_in_use_: after a successful call with mode 4,
  // SetEcStatus(false, 0) takes the mobile path below.
  const bool canceller = mode == kEcDefault || mode == kEcConference || mode == kEcAec ||
                         (mode == kEcUnchanged && aec_in_use_);
  if (canceller) {
    // The two cancellers are not meant to run together, so the mobile one is switched off before
    // the full one goes on. When disabling, the other canceller is left as it is.
    if (enable) {
      if (nearEnd->Configure(che::kApmMobileEchoEnable, 0, 0) != 0) {
        return Refused("SetEcStatus() failed to disable AECM");
      }
      // Reads the switch back, as an accepted Configure call does not prove that the mobile
      // canceller went off. If it is still on, a warning is stored and the change goes on. A
      // failed read counts as off and gives no warning.
      if (ReadSwitch(nearEnd, che::kApmMobileEchoEnable)) {
        shared_->statistics().SetLastError(kChEModuleOperationRefused, kTraceWarning,
                                           "SetEcStatus() disable AECM before enabling AEC");
      }
    }
    if (nearEnd->Configure(che::kApmEchoEnable, enable, 0) != 0) {
      return Refused("SetEcStatus() failed to set AEC state");
    }
    // The level is written on each pass through this branch, also when disabling. For
    // SetEcStatus(true, 2) the writes are: mobile off, full on, level 2. A later call with mode 0
    // or 3 brings the level back to 1.
    if (mode == kEcConference) {
      if (nearEnd->Configure(che::kApmEchoSuppressionLevel, kSuppressionHigh, 0) != 0) {
        return Refused("SetEcStatus() failed to set aggressiveness to high");
      }
    } else if (nearEnd->Configure(che::kApmEchoSuppressionLevel, kSuppressionModerate, 0) != 0) {
      return Refused("SetEcStatus() failed to set aggressiveness to moderate");
    }
    // Set only after every write was accepted. A refusal above leaves the old choice in place, and
    // GetEcStatus goes on reporting on that canceller.
    aec_in_use_ = true;
    return 0;
  }
  // Mirror image of the branch above for the mobile canceller: the full one goes off first and is
  // read back. No suppression level is written here, as that setting belongs to the full
  // canceller.
  if (enable) {
    if (nearEnd->Configure(che::kApmEchoEnable, 0, 0) != 0) {
      return Refused("SetEcStatus() failed to disable AEC");
    }
    if (ReadSwitch(nearEnd, che::kApmEchoEnable)) {
      shared_->statistics().SetLastError(kChEModuleOperationRefused, kTraceWarning,
                                         "SetEcStatus() disable AEC before enabling AECM");
    }
  }
  if (nearEnd->Configure(che::kApmMobileEchoEnable, enable, 0) != 0) {
    return Refused("SetEcStatus() failed to set AECM state");
  }
  aec_in_use_ = false;
  return 0;
}

// 21
int ChEAudioProcessingImpl::GetEcStatus(bool& enabled, int& mode) {
  API_TRACE("GetEcStatus()");
  if (!Checked("GetEcStatus")) return -1;
  // Reports the family of the canceller rather than the mode last requested: modes 1, 2 and 3 all
  // come back as 3. The switch is read from the module, so enabled is the module's view, while the
  // choice between the two comes from aec_in_use_.
  if (aec_in_use_) {
    mode = kEcAec;
    enabled = ReadSwitch(shared_->nearEnd(), che::kApmEchoEnable);
  } else {
    mode = kEcAecm;
    enabled = ReadSwitch(shared_->nearEnd(), che::kApmMobileEchoEnable);
  }
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "GetEcStatus() => enabled=%i, mode=%i",
             enabled, mode);
  return 0;
}

// 22
int ChEAudioProcessingImpl::EnableDriftCompensation(bool enable) {
  TAVRO_LOG(LS_VERBOSE) << "EnableDriftCompensation" << ": " << "enable" << "=" << enable;
  if (!Checked("EnableDriftCompensation")) return -1;
  // Tested before the module is touched, so an unsupported platform gets a warning as last error
  // and no setting is written.
  if (!DriftCompensationSupported()) {
    return Refused("Drift compensation is not supported on this platform.", kTraceWarning);
  }
  // Folds any failure code of the module into -1, whereas several neighbouring setters pass that
  // code through.
  return shared_->nearEnd()->Configure(che::kApmEchoDriftCompensation, enable, 0) == 0 ? 0 : -1;
}

// 23
bool ChEAudioProcessingImpl::DriftCompensationEnabled() {
  TAVRO_LOG(LS_VERBOSE) << "DriftCompensationEnabled" << ": ";
  if (!Checked("DriftCompensationEnabled")) return false;
  // False can mean off, unreadable or not initialized; only the last of these leaves a new last
  // error.
  return ReadSwitch(shared_->nearEnd(), che::kApmEchoDriftCompensation);
}

// 24
int ChEAudioProcessingImpl::SetDelayOffsetMs(int offset) {
  API_TRACE("SetDelayOffsetMs(offset = %d)", offset);
  return shared_->nearEnd()->Configure(che::kApmDelayOffset, offset, 0);
}

// 25
int ChEAudioProcessingImpl::DelayOffsetMs() {
  API_TRACE("DelayOffsetMs()");
  return ReadValue(shared_->nearEnd(), che::kApmDelayOffset, 0);
}

// 26
int ChEAudioProcessingImpl::SetEcDelayParameters(int a, int b, int c) {
  ProcessingModule* nearEnd = shared_->nearEnd();
  // One Configure call carries two integers, so the three parameters are split over two settings.
  // Both are written even if the first is refused, and the first failure decides the result:
  // results of 0 and -1 give -1.
  const int first = nearEnd->Configure(che::kApmEchoDelayParameters, a, b);
  const int second = nearEnd->Configure(che::kApmEchoDelayParameter3, c, 0);
  return first != 0 ? first : second;
}

// 27
int ChEAudioProcessingImpl::SetExceptionDetectionParameters(int a, int b) {
  return shared_->nearEnd()->Configure(che::kApmExceptionDetectionParameters, a, b);
}

// 28
int ChEAudioProcessingImpl::SetEcExtendedMode(bool enable) {
  return shared_->nearEnd()->Configure(che::kApmEchoExtendedMode, enable, 0);
}

// 29
int ChEAudioProcessingImpl::EnableAutoDelayOffset(bool enable) {
  API_TRACE("EnableAutoDelayOffset(enable = %d)", enable);
  return shared_->nearEnd()->Configure(che::kApmEchoAutoDelayOffset, enable, 0);
}

// 30
bool ChEAudioProcessingImpl::AutoDelayOffsetEnabled() {
  API_TRACE("AutoDelayOffsetEnabled()");
  return ReadSwitch(shared_->nearEnd(), che::kApmEchoAutoDelayOffset);
}

// 31
int ChEAudioProcessingImpl::SetAECMMode(int routingMode, bool comfortNoise, int magicId) {
  API_TRACE("SetAECMMode(mode = %d)", routingMode);
  if (!Checked("SetAecmMode")) return -1;
  ProcessingModule* nearEnd = shared_->nearEnd();
  // Prepares the mobile canceller without switching it on; that is the job of SetEcStatus with
  // mode 4. After a refusal the later settings are not written, so a rejected routing mode also
  // leaves comfort noise and magic id unchanged.
  if (nearEnd->Configure(che::kApmMobileEchoRoutingMode, routingMode, 0) != 0) {
    return Refused("SetAECMMode() failed to set AECM routing mode");
  }
  if (nearEnd->Configure(che::kApmMobileEchoComfortNoise, comfortNoise, 0) != 0) {
    return Refused("SetAECMMode() failed to set comfort noise state for AECM");
  }
  if (nearEnd->Configure(che::kApmMobileEchoMagicId, magicId, 0) != 0) {
    return Refused("SetAECMMode() failed to set magic ID for near-end AECM");
  }
  return 0;
}

// 32
int ChEAudioProcessingImpl::EnableHighPassFilter(bool enable) {
  API_TRACE("EnableHighPassFilter(%d)", enable);
  if (shared_->nearEnd()->Configure(che::kApmHighPassFilter, enable, 0) != 0) {
    return Refused("HighPassFilter::Enable() failed.");
  }
  return 0;
}

// 33
bool ChEAudioProcessingImpl::IsHighPassFilterEnabled() {
  API_TRACE("IsHighPassFilterEnabled()");
  return ReadSwitch(shared_->nearEnd(), che::kApmHighPassFilter);
}

// 34
int ChEAudioProcessingImpl::SetFarendNsStatus(bool enable, int mode) {
  if (!Checked("SetFarendNsStatus")) return -1;
  ProcessingModule* farEnd = shared_->farEnd();
  // Same mode table as the near end, but applied to the first suppressor's settings, which are the
  // ones GetRxNsStatus reads back. Mode 6 writes level 3; mode 0 changes only the switch.
  const int level = NsLevelOf(mode);
  if (level >= 0 && farEnd->Configure(che::kApmNoiseSuppressionLevel, level, 0) != 0) {
    return Refused("SetFarendAgcStatus() failed to set Ns level");
  }
  if (farEnd->Configure(che::kApmNoiseSuppressionEnable, enable, 0) != 0) {
    return Refused("SetFarendAgcStatus() failed to set Agc state");
  }
  return 0;
}

// 35
int ChEAudioProcessingImpl::GetRxNsStatus(bool& enabled, int& mode) {
  API_TRACE("GetRxNsStatus(enable=?, mode=?)");
  if (!Checked("GetFarendNsStatus")) return -1;
  enabled = ReadSwitch(shared_->farEnd(), che::kApmNoiseSuppressionEnable);
  mode = NsModeOf(ReadValue(shared_->farEnd(), che::kApmNoiseSuppressionLevel, 1));
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "GetRxNsStatus() => enabled=%d, mode=%d",
             enabled, mode);
  return 0;
}

// 36
int ChEAudioProcessingImpl::SetRxAgcStatus(bool enable, int mode) {
  if (!Checked("SetFarendAgcStatus")) return -1;
  ProcessingModule* farEnd = shared_->farEnd();
  // Unlike SetAgcStatus, this neither resets the compression gain nor touches the audio device, so
  // a gain from SetRxAgcConfig survives the call.
  if (farEnd->Configure(che::kApmGainMode, mode, 0) != 0) {
    return Refused("SetRxAgcStatus() failed to set Agc mode");
  }
  if (farEnd->Configure(che::kApmGainEnable, enable, 0) != 0) {
    return Refused("SetRxAgcStatus() failed to set Agc state");
  }
  return 0;
}

// 37
int ChEAudioProcessingImpl::GetFarendAgcStatus(bool& enabled, int& mode) {
  if (!Checked("GetFarendAgcStatus")) return -1;
  enabled = ReadSwitch(shared_->farEnd(), che::kApmGainEnable);
  mode = ReadValue(shared_->farEnd(), che::kApmGainMode, 0);
  return 0;
}

// 38
int ChEAudioProcessingImpl::SetRxAgcConfig(AgcConfig config) {
  if (!Checked("SetFarendAgcConfig")) return -1;
  static const char* const kTexts[] = {
      "SetRxAgcConfig() failed to set target peak |level|(or envelope) of the Agc",
      "SetRxAgcConfig() failed to set the range in |gain| the digital compression stage may "
      "apply",
      "SetRxAgcConfig() failed to set hard limiter to the signal"};
  return SetConfig(shared_->farEnd(), config, kTexts);
}

// 39
int ChEAudioProcessingImpl::GetRxAgcConfig(AgcConfig& config) {
  if (!Checked("GetFarendAgcConfig")) return -1;
  GetConfig(shared_->farEnd(), config);
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(),
             "GetRxAgcConfig() => targetLeveldBOv=%u, digitalCompressionGaindB=%u, "
             "limiterEnable=%d",
             config.targetLeveldBOv, config.digitalCompressionGaindB, config.limiterEnable);
  return 0;
}

// 40, 41
int ChEAudioProcessingImpl::RegisterFarendVadObserver(FarendVadObserver&) { return -1; }
int ChEAudioProcessingImpl::DeRegisterFarendVadObserver() {
  API_TRACE("DeRegisterFarendVadObserver()");
  return -1;
}

// 42
int ChEAudioProcessingImpl::EnableVoiceDetection(bool enable) {
  if (!Checked("EnableVoiceDetection")) return -1;
  // Writes the same setting as SetTypingDetectionStatus. After it is accepted with true,
  // GetTypingDetectionStatus reports typing detection as enabled too. The module's result is not
  // passed on.
  shared_->nearEnd()->Configure(che::kApmVoiceDetectionEnable, enable, 0);
  return 0;
}

// 43
int ChEAudioProcessingImpl::SetEcMetricsStatus(bool enable) {
  API_TRACE("SetEcMetricsStatus(enable=%d)", enable);
  if (!Checked("SetEcMetricsStatus")) return -1;
  ProcessingModule* nearEnd = shared_->nearEnd();
  // Metrics and delay logging are switched as a pair, since GetEcMetricsStatus insists that they
  // agree. If the first write is refused, the second is not tried.
  if (nearEnd->Configure(che::kApmEchoMetrics, enable, 0) != 0 ||
      nearEnd->Configure(che::kApmEchoDelayLogging, enable, 0) != 0) {
    return Refused("SetEcMetricsStatus() unable to set EC metrics mode");
  }
  return 0;
}

// 44
int ChEAudioProcessingImpl::GetEcMetricsStatus(bool& enabled) {
  API_TRACE("GetEcMetricsStatus(enabled=?)");
  if (!Checked("GetEcMetricsStatus")) return -1;
  const bool metrics = ReadSwitch(shared_->nearEnd(), che::kApmEchoMetrics);
  const bool logging = ReadSwitch(shared_->nearEnd(), che::kApmEchoDelayLogging);
  // The two switches can differ when SetEcMetricsStatus had only its first write accepted. There
  // is no single answer then, so the call is refused and enabled stays untouched.
  if (metrics != logging) {
    return Refused("GetEcMetricsStatus() delay logging and echo mode are not the same");
  }
  enabled = metrics;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "GetEcMetricsStatus() => enabled=%d",
             enabled);
  return 0;
}

// 45
int ChEAudioProcessingImpl::GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) {
  API_TRACE("GetEchoMetrics(ERL=?, ERLE=?, RERL=?, A_NLP=?)");
  if (!Checked("GetEchoMetrics")) return -1;
  ProcessingModule* nearEnd = shared_->nearEnd();
  // The metrics come from the full canceller alone. After SetEcStatus(true, 4) has switched that
  // one off, this call is refused with a warning.
  if (!ReadSwitch(nearEnd, che::kApmEchoEnable)) {
    return Refused("GetEchoMetrics() AudioProcessingModule AEC is not enabled", kTraceWarning);
  }
  // Each Read fills two integers, so four metrics take two reads. They go into locals first, so
  // the caller's variables change only if both reads succeed and never hold a mix of old and new
  // values.
  int erl = 0, erle = 0, rerl = 0, anlp = 0;
  if (nearEnd->Read(che::kApmEchoMetricsInstant, &erl, &erle) != 0 ||
      nearEnd->Read(che::kApmEchoMetricsInstant2, &rerl, &anlp) != 0) {
    // A failed read is only traced. The last error keeps its earlier value, unlike after the
    // refusal above.
    Trace::Add(kTraceError, kTraceVoice, shared_->instanceId(),
               "GetEchoMetrics(), AudioProcessingModule metrics error");
    return -1;
  }
  ERL = erl;
  ERLE = erle;
  RERL = rerl;
  A_NLP = anlp;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(),
             "GetEchoMetrics() => ERL=%d, ERLE=%d, RERL=%d, A_NLP=%d", ERL, ERLE, RERL, A_NLP);
  return 0;
}

// 46
int ChEAudioProcessingImpl::GetEcDelayMetrics(int& delayMedian, int& delayStd) {
  API_TRACE("GetEcDelayMetrics(median=?, std=?)");
  if (!Checked("GetEcDelayMetrics")) return -1;
  ProcessingModule* nearEnd = shared_->nearEnd();
  if (!ReadSwitch(nearEnd, che::kApmEchoEnable)) {
    return Refused("GetEcDelayMetrics() AudioProcessingModule AEC is not enabled",
                   kTraceWarning);
  }
  int median = 0, deviation = 0;
  // Median and deviation arrive together in one read, and the outputs are assigned only after it
  // succeeds.
  if (nearEnd->Read(che::kApmEchoDelayMetrics, &median, &deviation) != 0) {
    Trace::Add(kTraceError, kTraceVoice, shared_->instanceId(),
               "GetEcDelayMetrics(), AudioProcessingModule delay-logging error");
    return -1;
  }
  delayMedian = median;
  delayStd = deviation;
  // The fraction of poor delay estimates of the same read.
  float poorFraction = 0.0f;
  // Needed for the trace line only. A failure here is replaced by 0 and does not spoil the median
  // and deviation already delivered.
  if (nearEnd->ReadFloat(che::kApmEchoDelayMetrics, &poorFraction) != 0) poorFraction = 0.0f;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(),
             "GetEcDelayMetrics() => delay_median=%d, delay_std=%d, delay_frac = %f, "
             "delay_offset=%d",
             delayMedian, delayStd, static_cast<double>(poorFraction),
             ReadValue(nearEnd, che::kApmDelayOffset, 0));
  return 0;
}

// Splits the name at each '/' and compares whole components, so dots inside a longer name do no
// harm. "logs/../x" passes "logs" (length 4) and is rejected at ".." (length 2), while "logs/a..b"
// is accepted.
bool ChEAudioProcessingImpl::IsSafeDebugFileName(const char* fileName) {
  if (!fileName || fileName[0] == '\0' || fileName[0] == '/') return false;
  // Every path component must differ from "..".
  const char* start = fileName;
  while (true) {
    const char* end = std::strchr(start, '/');
    const size_t length = end ? static_cast<size_t>(end - start) : std::strlen(start);
    if (length == 2 && start[0] == '.' && start[1] == '.') return false;
    // Reached on the last component. A name ending in '/' leaves an empty component of length 0
    // here and is accepted.
    if (!end) return true;
    start = end + 1;
  }
}

// 47
int ChEAudioProcessingImpl::StartDebugRecording(const char* fileName) {
  API_TRACE("StartDebugRecording()");
  if (!Checked("StartDebugRecording")) return -1;
  // The name can come from server-sent "che.*" keys: it must stay inside the working folder.
  if (!IsSafeDebugFileName(fileName)) {
    return Refused("StartDebugRecording() refused file name");
  }
  return shared_->nearEnd()->StartDebugRecording(fileName);
}

// 48
int ChEAudioProcessingImpl::StopDebugRecording() {
  API_TRACE("StopDebugRecording()");
  if (!Checked("StopDebugRecording")) return -1;
  return shared_->nearEnd()->StopDebugRecording();
}

// 49
int ChEAudioProcessingImpl::ClearNearendFileQueue() {
  return shared_->nearEnd()->Configure(che::kApmFileQueueClear, 1, 0);
}

// 50
bool ChEAudioProcessingImpl::IsNearendFileAudioActive() {
  // A failed read looks the same as no file audio being active.
  return ReadSwitch(shared_->nearEnd(), che::kApmFileAudioActive);
}

// 51
int ChEAudioProcessingImpl::EnableNearEndMusicDetection(bool enable) {
  API_TRACE("EnableNearEndMusicDetection enable = %d", enable);
  // The detection setters from here on, and the howling and pitch-shift ones, do not go through
  // Checked, so they reach the module whatever the engine's initialization state is.
  if (shared_->nearEnd()->Configure(che::kApmMusicDetectionEnable, enable, 0) != 0) {
    return Refused("MusicDetection::Enable() failed.");
  }
  return 0;
}

// 52
bool ChEAudioProcessingImpl::IsNearEndMusicDetection() {
  API_TRACE("IsNearEndMusicDetection");
  return ReadSwitch(shared_->nearEnd(), che::kApmMusicDetectionEnable);
}

// 53
int ChEAudioProcessingImpl::EnableNearEndExceptionDetection(bool enable) {
  API_TRACE("EnableNearEndMusicDetection enable = %d", enable);
  if (shared_->nearEnd()->Configure(che::kApmExceptionDetectionEnable, enable, 0) != 0) {
    return Refused("ExceptionDetection::Enable() failed.");
  }
  return 0;
}

// 54
bool ChEAudioProcessingImpl::IsNearEndExceptionDetection() {
  API_TRACE("IsNearEndExceptionDetection");
  return ReadSwitch(shared_->nearEnd(), che::kApmExceptionDetectionEnable);
}

// 55
int ChEAudioProcessingImpl::SetHowlingControl(bool enable) {
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "SetHowlingControl enable = %d",
             enable);
  return shared_->nearEnd()->Configure(che::kApmHowlingControl, enable, 0);
}

// 56
int ChEAudioProcessingImpl::setNearEndAudioEffectPitchShift(int shift) {
  if (shared_->nearEnd()->Configure(che::kApmPitchShift, shift, 0) != 0) {
    return Refused("setNearEndAudioEffectPitchShift::failed.");
  }
  return 0;
}

// 57
int ChEAudioProcessingImpl::SetTypingDetectionStatus(bool enable) {
  API_TRACE("SetTypingDetectionStatus()");
  if (!Checked("SetTypingDetectionStatus")) return -1;
  ProcessingModule* nearEnd = shared_->nearEnd();
  if (nearEnd->Configure(che::kApmVoiceDetectionEnable, enable, 0) != 0) {
    return Refused("SetTypingDetectionStatus() failed to set VAD state", kTraceWarning);
  }
  // Also written when detection is being turned off. It comes after the switch, so a refusal here
  // returns -1 although the new switch state is already in force.
  if (nearEnd->Configure(che::kApmVoiceLikelihood, 0, 0) != 0) {
    return Refused("SetTypingDetectionStatus() failed to set VAD likelihood to low",
                   kTraceWarning);
  }
  return 0;
}

// 58
int ChEAudioProcessingImpl::GetTypingDetectionStatus(bool& enabled) {
  API_TRACE("GetTypingDetectionStatus()");
  if (!Checked("GetTypingDetectionStatus")) return -1;
  // Reflects the voice-detection switch itself, whichever of the two setters wrote it last.
  enabled = ReadSwitch(shared_->nearEnd(), che::kApmVoiceDetectionEnable);
  return 0;
}

// 59, 60
int ChEAudioProcessingImpl::TimeSinceLastTyping(int&) {
  API_TRACE("TimeSinceLastTyping()");
  return -1;
}
int ChEAudioProcessingImpl::SetTypingDetectionParameters(int, int, int, int, int) {
  API_TRACE("SetTypingDetectionParameters()");
  return -1;
}

// 61, 62
void ChEAudioProcessingImpl::EnableStereoChannelSwapping(bool enable) {
  TAVRO_LOG(LS_VERBOSE) << "EnableStereoChannelSwapping" << ": " << "enable" << "=" << enable;
}
bool ChEAudioProcessingImpl::IsStereoChannelSwappingEnabled() {
  TAVRO_LOG(LS_VERBOSE) << "IsStereoChannelSwappingEnabled" << ": ";
  return false;
}

#undef API_TRACE

}  // namespace TavroRTC
