/*
 * Converts between the API's volume scale, 0 to kMaxVolume, and the device's own scale, and passes
 * system mute switches to the device module. Calls are traced first and then refused unless the
 * engine's statistics object says it is initialized; failures are recorded there as the last error
 * and returned as -1. The device methods fetch the module from shared_ on each call and keep no
 * copy, so they work on whichever module is current. The class code here caches no volume or mute
 * state: what the volume getters and system mute getters report is read from the device at that
 * moment.
 */
#include "chat_engine/che_volume_control_impl.h"

#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_errors.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// Both macros use shared_, so they work only inside member functions. The first argument must be
// the format string, followed by its values.
#define VC_TRACE(...) Trace::Add(kTraceApiCall, kTraceVoice, shared_->instanceId(), __VA_ARGS__)
#define VC_INFO(...) Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), __VA_ARGS__)

// shared must not be null: the constructor body already asks it for the instance id.
ChEVolumeControlImpl::ChEVolumeControlImpl(ChEBaseImpl* shared) : shared_(shared) {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(),
             "ChEVolumeControlImpl::ChEVolumeControlImpl() - ctor");
}

// The trace reads the instance id through shared_, so the ChEBaseImpl object must still be usable
// when this destructor runs.
ChEVolumeControlImpl::~ChEVolumeControlImpl() {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(),
             "ChEVolumeControlImpl::~ChEVolumeControlImpl() - dtor");
}

// Records kChENotInitialized with the API name as its message, so the last error tells which call
// came too early. It only reports false; the caller has to return -1 itself.
bool ChEVolumeControlImpl::Checked(const char* name) {
  if (shared_->statistics().Initialized()) return true;
  shared_->statistics().SetLastError(kChENotInitialized, kTraceError, name);
  return false;
}

// The result is the constant -1, whatever the code, so that "return Err(...)" records the reason
// and fails the call in one statement.
int ChEVolumeControlImpl::Err(int code, const char* message) {
  shared_->statistics().SetLastError(code, kTraceError, message);
  return -1;
}

int ChEVolumeControlImpl::SetSpeakerVolume(unsigned int volume) {
  VC_TRACE("SetSpeakerVolume(volume=%u)", volume);
  if (!Checked("SetSpeakerVolume")) return -1;
  // Checked before the device is touched. It also bounds the scaling below: with volume at most
  // kMaxVolume, the result cannot exceed the device maximum.
  if (volume > kMaxVolume) return Err(kChEInvalidArgument, "SetSpeakerVolume() invalid argument");
  che::DeviceModule* adm = shared_->deviceModule();
  uint32_t maximum = 0;
  if (adm->MaxSpeakerVolume(&maximum) != 0) {
    return Err(kChEVolumeSetFailed, "SetSpeakerVolume() failed to get max volume");
  }
  // Scales with rounding to nearest; the 64-bit product keeps two large 32-bit factors from
  // overflowing. Volume 0 gives 0 and kMaxVolume gives exactly maximum. For illustration, with a
  // kMaxVolume of 10 and a maximum of 7, volume 5 becomes (35 + 5) / 10 = 4, where plain
  // truncation would give 3.
  const uint32_t deviceVolume =
      static_cast<uint32_t>((static_cast<uint64_t>(volume) * maximum + kMaxVolume / 2) / kMaxVolume);
  if (adm->SetSpeakerVolume(deviceVolume) != 0) {
    return Err(kChEVolumeSetFailed, "SetSpeakerVolume() failed to set speaker volume");
  }
  return 0;
}

// The inverse of SetSpeakerVolume(), also rounded, so a coarse device scale may not return the
// exact value that was set: on the illustrative scales of 10 and 7, 5 is stored as 4 and read back
// as (40 + 3) / 7 = 6.
int ChEVolumeControlImpl::GetSpeakerVolume(unsigned int& volume) {
  VC_TRACE("GetSpeakerVolume()");
  if (!Checked("GetSpeakerVolume")) return -1;
  che::DeviceModule* adm = shared_->deviceModule();
  uint32_t current = 0;
  uint32_t maximum = 0;
  if (adm->SpeakerVolume(&current) != 0) {
    return Err(kChEVolumeOrMuteFailed, "GetSpeakerVolume() unable to get speaker volume");
  }
  // A maximum of 0 is treated as a failure because it is the divisor below. The caller's volume is
  // written only after both reads succeed, so it keeps its old value on error.
  if (adm->MaxSpeakerVolume(&maximum) != 0 || maximum == 0) {
    return Err(kChEVolumeOrMuteFailed, "GetSpeakerVolume() unable to get max speaker volume");
  }
  volume = static_cast<unsigned int>((static_cast<uint64_t>(current) * kMaxVolume + maximum / 2) /
                                     maximum);
  VC_INFO("GetSpeakerVolume() => volume=%d", volume);
  return 0;
}

int ChEVolumeControlImpl::SetSystemOutputMute(bool enable) {
  VC_TRACE("GetSystemOutputMute(enabled=%d)", enable);
  if (!Checked("SetSystemOutputMute")) return -1;
  if (shared_->deviceModule()->SetSpeakerMute(enable) != 0) {
    return Err(kChEVolumeOrMuteFailed, "SpeakerMute() unable to Set speaker mute");
  }
  return 0;
}

int ChEVolumeControlImpl::GetSystemOutputMute(bool& enabled) {
  VC_TRACE("GetSystemOutputMute(enabled=?)");
  if (!Checked("GetSystemOutputMute")) return -1;
  // The module writes straight into the caller's variable; no local copy stands between, unlike in
  // the volume getters.
  if (shared_->deviceModule()->SpeakerMute(&enabled) != 0) {
    return Err(kChEVolumeOrMuteFailed, "SpeakerMute() unable to get speaker mute state");
  }
  VC_INFO("GetSystemOutputMute() => %d", enabled);
  return 0;
}

int ChEVolumeControlImpl::SetMicVolume(unsigned int volume) {
  VC_TRACE("SetMicVolume(volume=%u)", volume);
  if (!Checked("SetMicVolume")) return -1;
  if (volume > kMaxVolume) return Err(kChEInvalidArgument, "SetMicVolume() invalid argument");
  che::DeviceModule* adm = shared_->deviceModule();
  uint32_t maximum = 0;
  if (adm->MaxMicrophoneVolume(&maximum) != 0) {
    return Err(kChEVolumeSetFailed, "SetMicVolume() failed to get max volume");
  }
  // At full volume the present level is read first, and a microphone already at or above its
  // reported maximum is left alone. Without this, a level of 120 on a device that reports a
  // maximum of 100 would be pulled down to 100. Lower volumes skip the extra read and are always
  // applied.
  if (volume == kMaxVolume) {
    uint32_t current = 0;
    if (adm->MicrophoneVolume(&current) != 0) {
      return Err(kChEVolumeOrMuteFailed, "SetMicVolume() unable to get microphone volume");
    }
    if (current >= maximum) return 0;
  }
  const uint32_t deviceVolume =
      static_cast<uint32_t>((static_cast<uint64_t>(volume) * maximum + kMaxVolume / 2) / kMaxVolume);
  if (adm->SetMicrophoneVolume(deviceVolume) != 0) {
    return Err(kChEVolumeSetFailed, "SetMicVolume() failed to set mic volume");
  }
  return 0;
}

int ChEVolumeControlImpl::GetMicVolume(unsigned int& volume) {
  VC_TRACE("GetMicVolume()");
  if (!Checked("GetMicVolume")) return -1;
  che::DeviceModule* adm = shared_->deviceModule();
  uint32_t current = 0;
  uint32_t maximum = 0;
  if (adm->MicrophoneVolume(&current) != 0) {
    return Err(kChEVolumeOrMuteFailed, "GetMicVolume() unable to get microphone volume");
  }
  if (adm->MaxMicrophoneVolume(&maximum) != 0) {
    return Err(kChEVolumeOrMuteFailed, "GetMicVolume() unable to get max microphone volume");
  }
  // Covers levels above the reported maximum, which would otherwise scale past kMaxVolume: 120 of
  // 100 yields kMaxVolume. It also catches a maximum of 0, since any unsigned level is at least 0,
  // so the division below always has a divisor of 1 or more. GetSpeakerVolume() rejects a zero
  // maximum instead.
  if (current >= maximum) {
    volume = kMaxVolume;
  } else {
    volume = static_cast<unsigned int>(
        (static_cast<uint64_t>(current) * kMaxVolume + maximum / 2) / maximum);
  }
  VC_INFO("GetMicVolume() => volume=%d", volume);
  return 0;
}

int ChEVolumeControlImpl::SetInputMute(bool enable) {
  VC_TRACE("SetInputMute(enable=%d)", enable);
  return Checked("SetInputMute") ? 0 : -1;
}

int ChEVolumeControlImpl::GetInputMute(bool& enabled) {
  VC_TRACE("GetInputMute()");
  if (!Checked("GetInputMute")) return -1;
  VC_INFO("GetInputMute() => enabled = %d", enabled);
  return 0;
}

int ChEVolumeControlImpl::SetSystemInputMute(bool enable) {
  VC_TRACE("SetSystemInputMute(enabled=%d)", enable);
  if (!Checked("SetSystemInputMute")) return -1;
  // Acts on the device's own microphone mute through the module, whereas SetInputMute() does not
  // call the module.
  if (shared_->deviceModule()->SetMicrophoneMute(enable) != 0) {
    return Err(kChEVolumeOrMuteFailed, "MicrophoneMute() unable to set microphone mute state");
  }
  return 0;
}

int ChEVolumeControlImpl::GetSystemInputMute(bool& enabled) {
  VC_TRACE("GetSystemInputMute(enabled=?)");
  if (!Checked("GetSystemInputMute")) return -1;
  if (shared_->deviceModule()->MicrophoneMute(&enabled) != 0) {
    return Err(kChEVolumeOrMuteFailed, "MicrophoneMute() unable to get microphone mute state");
  }
  VC_INFO("GetSystemInputMute() => %d", enabled);
  return 0;
}

int ChEVolumeControlImpl::GetSpeechInputLevel(unsigned int& level) {
  VC_TRACE("GetSpeechInputLevel()");
  if (!Checked("GetSpeechInputLevel")) return -1;
  level = 0;
  VC_INFO("GetSpeechInputLevel() => %d", level);
  return 0;
}

int ChEVolumeControlImpl::GetSpeechOutputLevel() {
  VC_TRACE("GetSpeechOutputLevel(level=?)");
  return Checked("GetSpeechOutputLevel") ? 0 : -1;
}

int ChEVolumeControlImpl::GetSpeechInputLevelFullRange(unsigned int& level) {
  VC_TRACE("GetSpeechInputLevelFullRange(level=?)");
  if (!Checked("GetSpeechInputLevelFullRange")) return -1;
  level = 0;
  VC_INFO("GetSpeechInputLevelFullRange() => %d", level);
  return 0;
}

int ChEVolumeControlImpl::GetSpeechOutputLevelFullRange() {
  VC_TRACE("GetSpeechOutputLevelFullRange(level=?)");
  // Has the same effect as Checked(): the same error code, trace level and kind of message, with
  // -1 as the result.
  if (!shared_->statistics().Initialized()) {
    return Err(kChENotInitialized, "GetSpeechOutputLevelFullRange");
  }
  return -1;
}

int ChEVolumeControlImpl::SetChannelOutputVolumeScaling(float scaling) {
  VC_TRACE("SetChannelOutputVolumeScaling(scaling=%3.2f)", scaling);
  if (!shared_->statistics().Initialized()) {
    return Err(kChENotInitialized, "SetChannelOutputVolumeScaling");
  }
  // Both ends are allowed: 0.0f and 10.0f pass this test, while 10.5f records kChEInvalidArgument.
  if (scaling < 0.0f || scaling > 10.0f) {
    return Err(kChEInvalidArgument, "SetChannelOutputVolumeScaling() invalid parameter");
  }
  return -1;
}

int ChEVolumeControlImpl::GetChannelOutputVolumeScaling() {
  VC_TRACE("GetChannelOutputVolumeScaling(scaling=?)");
  if (!shared_->statistics().Initialized()) {
    return Err(kChENotInitialized, "GetChannelOutputVolumeScaling");
  }
  return -1;
}

int ChEVolumeControlImpl::SetOutputVolumePan(float left, float right) {
  VC_TRACE("SetOutputVolumePan(left=%2.1f, right=%2.1f)", left, right);
  if (!shared_->statistics().Initialized()) return Err(kChENotInitialized, "SetOutputVolumePan");
  bool stereo = false;
  // Stereo support is tested before the pan values, so on a mono device even out-of-range values
  // report kChEStereoNotSupported. A failed query counts as no stereo, and the || then skips
  // reading the flag.
  if (shared_->deviceModule()->StereoPlayoutIsAvailable(&stereo) != 0 || !stereo) {
    return Err(kChEStereoNotSupported, "SetOutputVolumePan() stereo playout not supported");
  }
  // Each side is tested on its own against 0.0 to 1.0 inclusive; the two need not add up to 1, so
  // 1.0 and 1.0 is within range.
  if (left < 0.0f || left > 1.0f || right < 0.0f || right > 1.0f) {
    return Err(kChEInvalidArgument, "SetOutputVolumePan() invalid parameter");
  }
  return -1;
}

int ChEVolumeControlImpl::GetOutputVolumePan() {
  VC_TRACE("GetOutputVolumePan(left=?, right=?)");
  if (!shared_->statistics().Initialized()) return Err(kChENotInitialized, "GetOutputVolumePan");
  bool stereo = false;
  // Same gate as in SetOutputVolumePan(): a failed query and a mono device give the same last
  // error code, so callers cannot tell the two apart by it.
  if (shared_->deviceModule()->StereoPlayoutIsAvailable(&stereo) != 0 || !stereo) {
    return Err(kChEStereoNotSupported, "GetOutputVolumePan() stereo playout not supported");
  }
  return -1;
}

}  // namespace TavroRTC
