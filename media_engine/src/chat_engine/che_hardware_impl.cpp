/*
 * Lets the engine's user choose, query and adjust audio devices by forwarding to the device module
 * held by the shared engine object. Choosing a device is the involved part: under the API lock the
 * running stream is stopped, the new device selected, its microphone or speaker prepared, and the
 * stream started again if it had been running. The remaining calls mostly pass one value through,
 * some after testing that the engine is initialised, others after testing only that a module
 * exists. The audio layer can be changed only before initialisation.
 */
#include "chat_engine/che_hardware_impl.h"

#include <cstring>

#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_errors.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// The index-based selectors turn this value away before touching the device module. Without that
// test it would be cast to an unsigned 16-bit index like any ordinary device number.
constexpr int kNoDeviceIndex = -10;
constexpr int kNameSize = 128;

// Hands a device's name and optional id out, cut to the caller's 128-byte arrays.
void CopyDeviceName(const char* deviceName, const char* deviceId, char* name, char* id) {
  // strncpy writes no terminator when the source fills all 128 bytes, so the last byte is set by
  // hand. It also pads short names with zeros up to 128, so the caller's arrays must really be
  // that long; the array size in a parameter list is not enforced by the language.
  std::strncpy(name, deviceName, kNameSize);
  name[kNameSize - 1] = '\0';
  if (id) {
    std::strncpy(id, deviceId, kNameSize);
    id[kNameSize - 1] = '\0';
  }
}
}  // namespace

// Expands to a use of shared_, so it works only inside member functions.
#define HW_TRACE(...) Trace::Add(kTraceApiCall, kTraceVoice, shared_->instanceId(), __VA_ARGS__)

// The shared object is borrowed and must remain usable through the destructor, which reads the
// instance id from it once more.
ChEHardwareImpl::ChEHardwareImpl(ChEBaseImpl* shared) : shared_(shared) {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(), "ChEHardwareImpl() - ctor");
}

ChEHardwareImpl::~ChEHardwareImpl() {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(), "~ChEHardwareImpl() - dtor");
}

// Callers leave with -1 when this is false; the error is already recorded by then, with the
// operation's name as its text.
bool ChEHardwareImpl::Checked(const char* name) {
  if (shared_->statistics().Initialized()) return true;
  shared_->statistics().SetLastError(kChENotInitialized, kTraceError, name);
  return false;
}

// Gives -1 for any code, which lets a failing branch record and return in a single statement.
int ChEHardwareImpl::Err(int code, const char* message) {
  shared_->statistics().SetLastError(code, kTraceError, message);
  return -1;
}

// The call itself reports success even without a device module; the caller then sees a count of 0.
int ChEHardwareImpl::GetNumOfRecordingDevices(int& devices) {
  HW_TRACE("GetNumOfRecordingDevices(devices=?)");
  che::DeviceModule* adm = shared_->deviceModule();
  devices = adm ? static_cast<int16_t>(adm->RecordingDevices()) : 0;
  return 0;
}

int ChEHardwareImpl::GetNumOfPlayoutDevices(int& devices) {
  HW_TRACE("GetNumOfPlayoutDevices(devices=?)");
  che::DeviceModule* adm = shared_->deviceModule();
  devices = adm ? static_cast<int16_t>(adm->PlayoutDevices()) : 0;
  return 0;
}

// The index is narrowed to 16 unsigned bits, so -1 reaches the module as 65535. The id array is
// optional, the name array is not, and both are written only after the module has succeeded.
int ChEHardwareImpl::GetRecordingDeviceName(int index, char name[128], char id[128]) {
  HW_TRACE("GetRecordingDeviceName(index=%d)", index);
  if (name == nullptr) return Err(kChEInvalidArgument, "GetRecordingDeviceName() invalid argument");
  // Zeroed buffers make an id that the module leaves unset come out as an empty string.
  char deviceName[kNameSize] = {};
  char deviceId[kNameSize] = {};
  che::DeviceModule* adm = shared_->deviceModule();
  if (!adm || adm->RecordingDeviceName(static_cast<uint16_t>(index), deviceName, deviceId) != 0) {
    return Err(kChEDeviceNameUnavailable, "GetRecordingDeviceName() failed to get device name");
  }
  CopyDeviceName(deviceName, deviceId, name, id);
  return 0;
}

int ChEHardwareImpl::GetPlayoutDeviceName(int index, char name[128], char id[128]) {
  HW_TRACE("GetPlayoutDeviceName(index=%d)", index);
  if (name == nullptr) return Err(kChEInvalidArgument, "GetPlayoutDeviceName() invalid argument");
  // As on the recording side, the module fills local buffers first, so a failed lookup leaves the
  // caller's arrays as they were.
  char deviceName[kNameSize] = {};
  char deviceId[kNameSize] = {};
  che::DeviceModule* adm = shared_->deviceModule();
  if (!adm || adm->PlayoutDeviceName(static_cast<uint16_t>(index), deviceName, deviceId) != 0) {
    return Err(kChEDeviceNameUnavailable, "GetPlayoutDeviceName() failed to get device name");
  }
  CopyDeviceName(deviceName, deviceId, name, id);
  return 0;
}

// The answer travels through a local, so available changes only when the module's query succeeds.
// A device that is merely unavailable is a successful call with available set to false.
int ChEHardwareImpl::GetRecordingDeviceStatus(bool& available) {
  HW_TRACE("GetRecordingDeviceStatus()");
  if (!Checked("GetRecordingDeviceStatus")) return -1;
  bool isAvailable = false;
  if (shared_->deviceModule()->RecordingIsAvailable(&isAvailable) != 0) {
    return Err(kChERecordingDeviceStatus, "  Audio Device error");
  }
  available = isAvailable;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "  Output: isAvailable = %d)",
             isAvailable);
  return 0;
}

int ChEHardwareImpl::GetPlayoutDeviceStatus(bool& available) {
  HW_TRACE("GetPlayoutDeviceStatus()");
  if (!Checked("GetPlayoutDeviceStatus")) return -1;
  bool isAvailable = false;
  if (shared_->deviceModule()->PlayoutIsAvailable(&isAvailable) != 0) {
    return Err(kChEPlayoutDeviceStatus, "  Audio Device error");
  }
  available = isAvailable;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "  Output: isAvailable = %d)",
             isAvailable);
  return 0;
}

// Second half of selecting a recording device, shared by the index and the name variant. Both call
// it with the API lock held and after checking that the module exists. Microphone and stereo
// troubles are recorded as warnings and do not stop the sequence; only a failed restart makes it
// return -1.
int ChEHardwareImpl::SetRecordingDevicePart2(bool wasRecording) {
  che::DeviceModule* adm = shared_->deviceModule();
  Statistics& stats = shared_->statistics();
  if (adm->InitMicrophone() == -1) {
    stats.SetLastError(kChEMicrophoneProblem, kTraceWarning,
                       "SetRecordingDevice() cannot access microphone");
  }
  // The initial false is what remains if the query fails without writing a value, and recording is
  // then set to mono.
  bool stereo = false;
  if (adm->StereoRecordingIsAvailable(&stereo) != 0) {
    stats.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                       "StereoRecordingIsAvailable() failed to query stereo recording");
  }
  Trace::Add(kTraceInfo, kTraceAudioDevice, -1, "%s:SetStereoRecording, stereo recording=%d",
             "SetRecordingDevicePart2", stereo);
  if (adm->SetStereoRecording(stereo) != 0) {
    stats.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                       "SetRecordingDevice() failed to set mono recording mode");
  }
  // Only a stream that the selector itself stopped is started again, so choosing a device while
  // idle never opens a recording. Initialisation has to precede the start, and a failure of either
  // is traced without changing the last error.
  if (wasRecording) {
    if (adm->InitRecording() != 0) {
      Trace::Add(kTraceError, kTraceVoice, shared_->instanceId(),
                 "SetRecordingDevice() failed to initialize recording");
      return -1;
    }
    if (adm->StartRecording() != 0) {
      Trace::Add(kTraceError, kTraceVoice, shared_->instanceId(),
                 "SetRecordingDevice() failed to start recording");
      return -1;
    }
  }
  return 0;
}

// Stops, selects and restarts in that order while holding the API lock, which the scoped object
// releases on every return path. The unnamed bool is ignored. If the selection is refused after
// the stop, recording stays stopped and the caller has to start it again.
int ChEHardwareImpl::SetRecordingDevice(int index, int channel, bool, bool skipRestart) {
  if (index == kNoDeviceIndex) return -1;
  HW_TRACE("SetRecordingDevice(index=%d, recordingChannel=%d)", index, channel);
  CriticalSectionScoped cs(shared_->apiLock());
  che::DeviceModule* adm = shared_->deviceModule();
  if (!adm) return -1;
  // Remembers the state before the stop, because afterwards the module can no longer tell whether
  // a restart is due.
  bool wasRecording = false;
  if (adm->Recording()) {
    if (adm->StopRecording() == -1) {
      return Err(kChEDeviceOperationFailed, "SetRecordingDevice() unable to stop recording");
    }
    wasRecording = true;
  }
  // Channels 0 and 1 are kept and any other value, such as -1 or 5, becomes 2. A refusal is only a
  // warning, so the device is still selected.
  if (adm->SetRecordingChannel(channel == 0 ? 0 : channel == 1 ? 1 : 2) != 0) {
    shared_->statistics().SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                                       "SetRecordingChannel() unable to set the recording channel");
  }
  int32_t result;
  // -1 and -2 select the two system defaults through the module's own constants. They must be
  // caught before the cast, which would turn them into the device numbers 65535 and 65534.
  if (index == -1) {
    result = adm->SetRecordingDevice(che::DeviceModule::kDefaultDevice);
  } else if (index == -2) {
    result = adm->SetRecordingDevice(che::DeviceModule::kDefaultCommunicationDevice);
  } else {
    result = adm->SetRecordingDevice(static_cast<uint16_t>(index));
  }
  if (result != 0) {
    return Err(kChEDeviceOperationFailed,
               "SetRecordingDevice(index) unable to set the recording device");
  }
  // With skipRestart the method ends with the device chosen but nothing prepared: microphone
  // access, the stereo mode and the restart are all left out, even if a recording was stopped
  // above.
  if (skipRestart) return 0;
  return SetRecordingDevicePart2(wasRecording);
}

// Follows the same steps as the index variant but lets the module find the device by name. The
// null test comes before the trace, since the trace prints the name as a string.
int ChEHardwareImpl::SetRecordingDevice(const char* name, int channel, bool, bool skipRestart) {
  if (name == nullptr) return Err(kChEInvalidArgument, "SetRecordingDevice() invalid argument");
  HW_TRACE("SetRecordingDevice('%s', recordingChannel=%d)", name, channel);
  CriticalSectionScoped cs(shared_->apiLock());
  che::DeviceModule* adm = shared_->deviceModule();
  if (!adm) return -1;
  bool wasRecording = false;
  if (adm->Recording()) {
    if (adm->StopRecording() == -1) {
      return Err(kChEDeviceOperationFailed, "SetRecordingDevice() unable to stop recording");
    }
    wasRecording = true;
  }
  if (adm->SetRecordingChannel(channel == 0 ? 0 : channel == 1 ? 1 : 2) != 0) {
    shared_->statistics().SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                                       "SetRecordingChannel() unable to set the recording channel");
  }
  if (adm->SetRecordingDeviceByName(name) != 0) {
    return Err(kChEDeviceOperationFailed,
               "SetRecordingDevice(guid) unable to set the recording device");
  }
  if (skipRestart) return 0;
  return SetRecordingDevicePart2(wasRecording);
}

namespace {

// Playout counterpart of SetRecordingDevicePart2, called under the API lock with a module known to
// exist. Being a free function, it receives the shared object as an argument. Speaker and stereo
// failures are warnings; a failed initialisation or start returns -1.
int RestartPlayout(ChEBaseImpl* shared, bool wasPlaying) {
  che::DeviceModule* adm = shared->deviceModule();
  if (adm->InitSpeaker() == -1) {
    shared->statistics().SetLastError(kChESpeakerProblem, kTraceWarning,
                                      "SetPlayoutDevice() cannot access speaker");
  }
  // The query's result is not examined; if it writes nothing, the false set here selects mono
  // playout.
  bool stereo = false;
  adm->StereoPlayoutIsAvailable(&stereo);
  if (adm->SetStereoPlayout(stereo) != 0) {
    shared->statistics().SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                                      "SetPlayoutDevice() failed to set stereo playout mode");
  }
  if (wasPlaying) {
    if (adm->InitPlayout() != 0) {
      Trace::Add(kTraceError, kTraceVoice, shared->instanceId(),
                 "SetPlayoutDevice() failed to initialize playout");
      return -1;
    }
    if (adm->StartPlayout() != 0) {
      Trace::Add(kTraceError, kTraceVoice, shared->instanceId(),
                 "SetPlayoutDevice() failed to start playout");
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Playout has no channel to set, so the sequence is stop, select, restart. A refused device is
// recorded as kChEDeviceSettingFailed, whereas the recording side uses kChEDeviceOperationFailed;
// code that reads the last error has to expect both.
int ChEHardwareImpl::SetPlayoutDevice(int index, bool skipRestart) {
  HW_TRACE("SetPlayoutDevice(index=%d)", index);
  if (index == kNoDeviceIndex) return -1;
  CriticalSectionScoped cs(shared_->apiLock());
  che::DeviceModule* adm = shared_->deviceModule();
  if (!adm) return -1;
  bool wasPlaying = false;
  // Playout is stopped before the device is changed, and a failed stop ends the call with the old
  // device still selected.
  if (adm->Playing()) {
    if (adm->StopPlayout() == -1) {
      return Err(kChEDeviceOperationFailed, "SetPlayoutDevice() unable to stop playout");
    }
    wasPlaying = true;
  }
  int32_t result;
  if (index == -1) {
    result = adm->SetPlayoutDevice(che::DeviceModule::kDefaultDevice);
  } else if (index == -2) {
    result = adm->SetPlayoutDevice(che::DeviceModule::kDefaultCommunicationDevice);
  } else {
    result = adm->SetPlayoutDevice(static_cast<uint16_t>(index));
  }
  if (result != 0) {
    return Err(kChEDeviceSettingFailed, "SetPlayoutDevice(index) unable to set the playout device");
  }
  if (skipRestart) return 0;
  return RestartPlayout(shared_, wasPlaying);
}

// The name replaces the index and its special negative values; a default device cannot be
// requested through -1 or -2 here. With skipRestart, playout that was running remains stopped on
// return.
int ChEHardwareImpl::SetPlayoutDevice(const char* name, bool skipRestart) {
  if (name == nullptr) return Err(kChEInvalidArgument, "SetPlayoutDevice() invalid argument");
  HW_TRACE("SetPlayoutDevice('%s')", name);
  CriticalSectionScoped cs(shared_->apiLock());
  che::DeviceModule* adm = shared_->deviceModule();
  if (!adm) return -1;
  bool wasPlaying = false;
  if (adm->Playing()) {
    if (adm->StopPlayout() == -1) {
      return Err(kChEDeviceOperationFailed, "SetPlayoutDevice() unable to stop playout");
    }
    wasPlaying = true;
  }
  if (adm->SetPlayoutDeviceByName(name) != 0) {
    return Err(kChEDeviceSettingFailed, "SetPlayoutDevice(guid) unable to set the playout device");
  }
  if (skipRestart) return 0;
  return RestartPlayout(shared_, wasPlaying);
}

// No buffer size is passed on, so the caller must provide room for whatever id the module writes.
// A missing module gives -1 without a recorded error, while a null pointer is recorded as an
// invalid argument.
int ChEHardwareImpl::GetCurrentRecordingDevice(char* id) {
  HW_TRACE("GetCurrentRecordingDevice()");
  if (!id) return Err(kChEInvalidArgument, "GetCurrentRecordingDevice() invalid argument");
  che::DeviceModule* adm = shared_->deviceModule();
  return adm ? adm->GetCurrentRecordingDevice(id) : -1;
}

int ChEHardwareImpl::GetCurrentPlayoutDevice(char* id) {
  HW_TRACE("GetCurrentPlayoutDevice()");
  if (!id) return Err(kChEInvalidArgument, "GetCurrentPlayoutDevice() invalid argument");
  che::DeviceModule* adm = shared_->deviceModule();
  return adm ? adm->GetCurrentPlayoutDevice(id) : -1;
}

// The module writes straight into the caller's variable, which is why null is refused first.
int ChEHardwareImpl::GetCurrentRecordingDeviceType(int* type) {
  HW_TRACE("GetCurrentRecordingDeviceType()");
  if (!type) return Err(kChEInvalidArgument, "GetCurrentRecordingDeviceType() invalid argument");
  che::DeviceModule* adm = shared_->deviceModule();
  return adm ? adm->GetCurrentRecordingDeviceType(type) : -1;
}

int ChEHardwareImpl::GetCurrentPlayoutDeviceType(int* type) {
  HW_TRACE("GetCurrentPlayoutDeviceType()");
  if (!type) return Err(kChEInvalidArgument, "GetCurrentPlayoutDeviceType() invalid argument");
  che::DeviceModule* adm = shared_->deviceModule();
  return adm ? adm->GetCurrentPlayoutDeviceType(type) : -1;
}

// Translates the public layer number into the device module's numbering and has the shared object
// switch to it. Once the engine is initialised the change is refused and the error recorded.
int ChEHardwareImpl::SetAudioDeviceLayer(int layer) {
  HW_TRACE("SetAudioDeviceLayer(audioLayer=%d)", layer);
  if (shared_->statistics().Initialized()) {
    shared_->statistics().SetLastError(kChELayerChangeWhileInitialized, kTraceError);
    return -1;
  }
  int deviceLayer = 0;
  // The two numberings part after 2: public 3 becomes 4 and public 4 becomes 5. Any other value,
  // for instance 7, falls back to 0. The switch in GetAudioDeviceLayer is the inverse and must be
  // changed together with this one.
  switch (layer) {
    case 1: deviceLayer = 1; break;
    case 2: deviceLayer = 2; break;
    case 3: deviceLayer = 4; break;
    case 4: deviceLayer = 5; break;
    default: deviceLayer = 0; break;
  }
  shared_->ChangeDeviceLayer(deviceLayer);
  return 0;
}

int ChEHardwareImpl::GetAudioDeviceLayer(int& layer) {
  HW_TRACE("GetAudioDeviceLayer(devices=?)");
  // The stored layer is the answer while no device module exists; an existing module overrides it
  // with the layer actually in use.
  int deviceLayer = shared_->deviceLayer();
  if (che::DeviceModule* adm = shared_->deviceModule()) {
    if (adm->ActiveAudioLayer(&deviceLayer) != 0) {
      return Err(kChEAudioLayerUnavailable, "  Audio Device error");
    }
  }
  // Maps back to the public numbers, so a layer set as 3 is held as 4 and read as 3 again.
  switch (deviceLayer) {
    case 0: layer = 0; break;
    case 1: layer = 1; break;
    case 2: layer = 2; break;
    case 4: layer = 3; break;
    case 5: layer = 4; break;
    default:
      shared_->statistics().SetLastError(kChEAudioLayerUnavailable, kTraceError,
                                         "  unknown audio layer");
      break;
  }
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "  Output: audioLayer=%d", layer);
  return 0;
}

// Contains the return itself, so it has to be the last statement of a method. The expression is
// evaluated inside the block where adm is declared, which is how the arguments below can use that
// name. The fallback is returned when there is no device module; the initialised state is not
// tested.
#define HW_PASS(expr, fallback)                     \
  do {                                              \
    che::DeviceModule* adm = shared_->deviceModule(); \
    return adm ? (expr) : (fallback);               \
  } while (0)

// These pass-through calls hand back the module's own result, and a missing module yields -1
// without touching the last error.
int ChEHardwareImpl::PassDeviceFlagA(bool flag) { HW_PASS(adm->PassFlagA(flag), -1); }
int ChEHardwareImpl::PassDeviceFlagB(bool flag) { HW_PASS(adm->PassFlagB(flag), -1); }
int ChEHardwareImpl::PassDeviceValueA(int value) { HW_PASS(adm->PassValueA(value), -1); }
int ChEHardwareImpl::PassDeviceValueB(int value) { HW_PASS(adm->PassValueB(value), -1); }
int ChEHardwareImpl::SelectExternalDevice(bool flag) { HW_PASS(adm->SelectExternalDevice(flag), -1); }

// The module receives the address of the caller's variable, so without a module the volume keeps
// its earlier value and only the -1 tells the caller.
int ChEHardwareImpl::GetSpeakerVolume(uint32_t& volume) {
  HW_TRACE("GetSpeakerVolume()");
  HW_PASS(adm->SpeakerVolume(&volume), -1);
}
int ChEHardwareImpl::GetMicrophoneVolume(uint32_t& volume) {
  HW_TRACE("GetMicrophoneVolume()");
  HW_PASS(adm->MicrophoneVolume(&volume), -1);
}
int ChEHardwareImpl::SetSpeakerVolume(uint32_t volume) {
  HW_TRACE("SetSpeakerVolume()");
  HW_PASS(adm->SetSpeakerVolume(volume), -1);
}
int ChEHardwareImpl::SetMicrophoneVolume(uint32_t volume) {
  HW_TRACE("SetMicrophoneVolume()");
  HW_PASS(adm->SetMicrophoneVolume(volume), -1);
}
// Enabled is written by the module directly; a caller should look at it only after checking the
// return value.
int ChEHardwareImpl::GetSpeakerMute(bool& enabled) {
  HW_TRACE("GetSpeakerMute()");
  HW_PASS(adm->SpeakerMute(&enabled), -1);
}
int ChEHardwareImpl::GetMicrophoneMute(bool& enabled) {
  HW_TRACE("GetMicrophoneMute()");
  HW_PASS(adm->MicrophoneMute(&enabled), -1);
}
int ChEHardwareImpl::SetSpeakerMute(bool enable) {
  HW_TRACE("SetSpeakerMute()");
  HW_PASS(adm->SetSpeakerMute(enable), -1);
}
int ChEHardwareImpl::SetMicrophoneMute(bool enable) {
  HW_TRACE("SetMicrophoneMute()");
  HW_PASS(adm->SetMicrophoneMute(enable), -1);
}

// The module reports into a 16-bit local that is widened to int on success, so loadPercent is
// unchanged when the query fails.
int ChEHardwareImpl::GetCPULoad(int& loadPercent) {
  HW_TRACE("GetCPULoad()");
  if (!Checked("GetCPULoad")) return -1;
  uint16_t load = 0;
  if (shared_->deviceModule()->CPULoad(&load) != 0) {
    return Err(kChECpuLoadUnavailable, "  error getting system CPU load");
  }
  loadPercent = load;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "  Output: loadPercent = %d",
             loadPercent);
  return 0;
}

// Fails in every case. The recorded code tells the caller why: not supported on an initialised
// engine, not initialised otherwise.
int ChEHardwareImpl::ResetAudioDevice() {
  HW_TRACE("ResetAudioDevice()");
  if (shared_->statistics().Initialized()) {
    return Err(kChENotSupported, "  no support for resetting sound device");
  }
  return Err(kChENotInitialized, "ResetAudioDevice");
}

// The three values are only traced; no device is contacted and the result is -1 in either state.
int ChEHardwareImpl::AudioDeviceControl(unsigned int a, unsigned int b, unsigned int c) {
  HW_TRACE("AudioDeviceControl(%i, %i, %i)", a, b, c);
  if (shared_->statistics().Initialized()) {
    return Err(kChENotSupported, "  no support for resetting sound device");
  }
  return Err(kChENotInitialized, "AudioDeviceControl");
}

// Has the same two outcomes as ResetAudioDevice, and the requested state is not stored.
int ChEHardwareImpl::SetLoudspeakerStatus(bool enable) {
  HW_TRACE("SetLoudspeakerStatus(enable=%i)", enable);
  if (shared_->statistics().Initialized()) {
    return Err(kChENotSupported, "  no support for setting loudspeaker status");
  }
  return Err(kChENotInitialized, "SetLoudspeakerStatus");
}

// Reports the missing support without looking at the initialised state, and the caller's bool is
// never written.
int ChEHardwareImpl::GetLoudspeakerStatus(bool&) {
  HW_TRACE("GetLoudspeakerStatus()");
  return Err(kChENotSupported, "  no support for setting loudspeaker status");
}

// Unlike the volume and mute calls, the sample rate calls require an initialised engine; the
// module's result is returned unchanged.
int ChEHardwareImpl::SetRecordingSampleRate(unsigned int rate) {
  HW_TRACE("%s", "SetRecordingSampleRate");
  if (!Checked("SetRecordingSampleRate")) return -1;
  return shared_->deviceModule()->SetRecordingSampleRate(rate);
}

// A null pointer is allowed and just drops the value. Otherwise the rate is written even when the
// module reports failure, and is 0 if the module supplied nothing, so the result has to be checked
// first.
int ChEHardwareImpl::RecordingSampleRate(unsigned int* rate) {
  HW_TRACE("%s", "RecordingSampleRate");
  if (!Checked("RecordingSampleRate")) return -1;
  uint32_t value = 0;
  const int result = shared_->deviceModule()->RecordingSampleRate(&value);
  if (rate) *rate = value;
  return result;
}

int ChEHardwareImpl::SetPlayoutSampleRate(unsigned int rate) {
  HW_TRACE("%s", "SetPlayoutSampleRate");
  if (!Checked("SetPlayoutSampleRate")) return -1;
  return shared_->deviceModule()->SetPlayoutSampleRate(rate);
}

// Treats null and a failing module the same way as RecordingSampleRate.
int ChEHardwareImpl::PlayoutSampleRate(unsigned int* rate) {
  HW_TRACE("%s", "PlayoutSampleRate");
  if (!Checked("PlayoutSampleRate")) return -1;
  uint32_t value = 0;
  const int result = shared_->deviceModule()->PlayoutSampleRate(&value);
  if (rate) *rate = value;
  return result;
}

// False can mean either that the device lacks the feature or that the engine is not initialised;
// the last error is set only in the second case. The explicit false is needed because the -1 from
// Err would convert to true.
bool ChEHardwareImpl::BuiltInAECIsAvailable() {
  HW_TRACE("%s", "BuiltInAECIsAvailable");
  if (!shared_->statistics().Initialized()) {
    Err(kChENotInitialized, "BuiltInAECIsAvailable");
    return false;
  }
  return shared_->deviceModule()->BuiltInAECIsAvailable();
}

int ChEHardwareImpl::EnableBuiltInAEC(bool enable) {
  HW_TRACE("%s", "EnableBuiltInAEC");
  if (!Checked("EnableBuiltInAEC")) return -1;
  return shared_->deviceModule()->EnableBuiltInAEC(enable);
}

// Also folds the uninitialised state into false, so false alone does not show that the echo
// canceller was switched off.
bool ChEHardwareImpl::BuiltInAECIsEnabled() {
  HW_TRACE("%s", "BuiltInAECIsEnabled");
  if (!shared_->statistics().Initialized()) {
    Err(kChENotInitialized, "EnableBuiltInAEC");
    return false;
  }
  return shared_->deviceModule()->BuiltInAECIsEnabled();
}

int ChEHardwareImpl::SetAudioMode(int mode) {
  HW_TRACE("%s", "SetAudioMode");
  if (!Checked("SetAudioMode")) return -1;
  return shared_->deviceModule()->SetAudioMode(mode);
}

// The mode and the failure value share one return: -1 is given before initialisation, anything
// else comes from the module.
int ChEHardwareImpl::GetAudioMode() {
  HW_TRACE("%s", "GetAudioMode");
  if (!Checked("GetAudioMode")) return -1;
  return shared_->deviceModule()->GetAudioMode();
}

}  // namespace TavroRTC
