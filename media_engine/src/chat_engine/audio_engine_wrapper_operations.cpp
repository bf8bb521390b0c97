// The wrapper's one-call operations (files, effects, test devices, volumes, devices) and the
// binding of every "che.audio.*" key the wrapper handles, in one list.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/audio_engine_wrapper_internal.h"
#include "chat_engine/json_node.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using Collection = MediaEngineParameterCollection;

// Answer of a bool trigger set to false.
constexpr int kOpsInvalidArgument = -22;
// Matches the 128-character arrays of the device name methods below. findDevice copies this many
// bytes whatever the text length, so a buffer passed to it must be at least this long.
constexpr int kDeviceTextSize = 128;
// The recording channel the device selection asks for.
constexpr int kRecordingChannelBoth = 2;
// The test send of the intro recording runs without a limit.
constexpr int kIntroSendUnlimited = 0x7FFFFFFF;
// Rates the intro keys pass on.
constexpr int kIntroRecordRate = 8000;
constexpr int kIntroRecordBitrate = 1000;
constexpr int kIntroPlayoutRate = 48000;
// The rate the playout test device is started with; its start refuses it.
constexpr int kPlayoutDeviceTestRate = -1;
// Microphone sensitivity: 0..10, two dB of compression gain per step.
constexpr unsigned kMaxMicSensitivity = 10;

// Gives the key handlers a JsonNode over the cJSON tree that arrives as an untyped pointer. The
// const_cast is there because JsonNode takes a mutable pointer; the handlers that use this view
// call nothing but getters on it.
JsonNode jsonView(const void* json) {
  return JsonNode(const_cast<cJSON*>(static_cast<const cJSON*>(json)), false);
}

// A string member; "" when missing or not a string.
std::string textMember(const JsonNode& node, const char* name) {
  // The fallback covers a missing member, and the test on the next line covers a null answer,
  // since building a std::string from a null pointer is undefined.
  const char* text = node.getStringValue(name, "");
  return text ? text : "";
}

// 100 percent is a gain of 1.0 and 50 is 0.5. There is no limit here, so 150 gives 1.5; callers
// that need a bounded gain pass the value through clampPercent first.
float percentToGain(double percent) { return static_cast<float>(percent / 100.0); }

// Limits a percentage to 0..100: -5 gives 0, 42.5 stays as it is and 250 gives 100.
double clampPercent(double percent) {
  // NaN compares false both ways: it becomes 0.
  if (!(percent >= 0)) return 0;
  // NaN must have been turned away before this line: std::min would hand it back, because the
  // comparison 100 < NaN is false.
  return std::min(percent, 100.0);
}

// Writes a text into a device key from inside the wrapper. The device setters use it to make the
// key show the device actually chosen, or to put back the last accepted one after a refusal.
bool storeDeviceText(config::IParameter* parameter, const char* text) {
  if (!parameter) return false;
  config::AnyValue v;
  v.setString(text);
  return parameter->setValue(v, true);
}

// The device whose name or id is id among count devices (nameOf(index, name, id) answers 0 for
// one it knows): its name and id copied out; false when none matches.
template <typename NameOf>
bool findDevice(int count, const char* id, char name[kDeviceTextSize], char chosen[kDeviceTextSize],
                NameOf nameOf) {
  // The first match in index order wins. When two devices share a name, passing that name picks
  // the lower index, and the id is needed to reach the other one.
  for (int i = 0; i < count; ++i) {
    // Fresh zeroed buffers for each index, so text from the device before cannot take part in the
    // comparison.
    char deviceName[kDeviceTextSize] = {};
    char deviceId[kDeviceTextSize] = {};
    // A device that cannot be described is passed over rather than ending the search, so the ones
    // after it can still be found.
    if (nameOf(i, deviceName, deviceId) != 0) continue;
    if (std::strcmp(deviceName, id) == 0 || std::strcmp(deviceId, id) == 0) {
      // Both texts are copied whichever of them matched. A caller that passed a name therefore
      // gets the id too, and the id is what it hands to the hardware and stores in the key.
      std::memcpy(name, deviceName, kDeviceTextSize);
      std::memcpy(chosen, deviceId, kDeviceTextSize);
      return true;
    }
  }
  // On this path name and chosen are untouched and keep whatever the caller put in them.
  return false;
}

// The text of a device key: "" for the defaults.
bool isDefaultDevice(const char* id) { return !id || !*id || std::strcmp(id, "-2") == 0; }

}  // namespace

// ---- Test devices ----

int AudioEngineWrapper::startRecordingDeviceTest(int mode) {
  // A negative mode is refused before the test devices are initialised, so a refused call leaves
  // nothing to stop. The mode goes on unchanged as the argument of the test send.
  if (!idle() || mode < 0) return -1;
  if (base_->InitTestADM(false) != 0) return -1;
  base_->StartTestSend(mode);
  return 0;
}

// Ends what startRecordingDeviceTest began. The send is stopped before the test devices are
// terminated, and both steps run without asking whether a test was started.
int AudioEngineWrapper::stopRecordingDeviceTest() {
  if (!idle()) return -1;
  base_->StopTestSend();
  base_->TerminateTest();
  return 0;
}

// Reports -1 on every path, so the result does not tell a caller whether the test devices were
// initialised. stopPlayoutDeviceTest is what releases them.
int AudioEngineWrapper::startPlayoutDeviceTest(const char* filePath) {
  if (!idle()) return -1;
  // The test devices stay initialised until the stop: the start itself always fails here.
  if (base_->InitTestADM(true) == 0) base_->StartTestPlayout(filePath, kPlayoutDeviceTestRate);
  return -1;
}

// Needed even though the start answers -1, because the test devices may be initialised by then.
// Differs from stopPlayoutTest in the false it passes to StopTestPlayout.
int AudioEngineWrapper::stopPlayoutDeviceTest() {
  if (!idle()) return -1;
  base_->StopTestPlayout(false);
  base_->TerminateTest();
  return 0;
}

// Plays a file through the test devices at the given rate. If the playout itself fails, its error
// is returned with the devices still initialised; stopPlayoutTest terminates them.
int AudioEngineWrapper::startPlayoutTest(const char* filePath, int sampleRate) {
  if (!idle()) return -1;
  if (base_->InitTestADM(true) != 0) return -1;
  return base_->StartTestPlayout(filePath, sampleRate);
}

// The counterpart of startPlayoutTest: playout stops first, then the test devices are terminated.
// Bound to the stop key of the playout intro.
int AudioEngineWrapper::stopPlayoutTest() {
  if (!idle()) return -1;
  base_->StopTestPlayout(true);
  base_->TerminateTest();
  return 0;
}

// Unlike the device tests, this does not ask for idle(); an existing base is enough. An
// initialisation error is logged and returned as it is, while the two steps after it do not affect
// the answer.
int AudioEngineWrapper::startRecordIntro(const char* filePath, int sampleRate, int bitrate) {
  if (!base_) return -1;
  const int result = base_->InitTestADM(false);
  if (result != 0) {
    WRAPPER_TRACE(TavroRTC::kTraceError, "AudioEngine startRecordIntro  failed, ret = %d", result);
    return result;
  }
  // The recording is set up before the test send begins, so it is in place when the send starts.
  // The send has no limit of its own and runs until stopRecordIntro.
  base_->StartTestTransportRecording(filePath, sampleRate, bitrate);
  base_->StartTestSend(kIntroSendUnlimited);
  return 0;
}

// Undoes startRecordIntro: the recording is closed first, then the send that fed it is stopped,
// and the test devices go last because both of them depended on the initialisation.
int AudioEngineWrapper::stopRecordIntro() {
  if (!base_) return -1;
  base_->StopTestTransportRecording();
  base_->StopTestSend();
  base_->TerminateTest();
  return 0;
}

// ---- Far-end file, mixing and recordings ----

int AudioEngineWrapper::startFileAsPlayout(const char* filePath, int cycle, bool publish,
                                           bool replace) {
  // The order of the checks decides the answer: without a base it is -1, an empty path gives -22
  // even when cycle is 0, and a valid path with cycle 0 answers 0 without starting anything.
  if (!base_) return -1;
  if (!filePath || !*filePath) return kOpsInvalidArgument;
  if (cycle == 0) return 0;
  return base_->StartRenderFarendAudioFile(filePath, cycle, publish, replace);
}

int AudioEngineWrapper::startFileAsRecord(const char* filePath, int loop) {
  if (!base_) return -1;
  if (!filePath || !*filePath) return kOpsInvalidArgument;
  if (loop == 0) return 0;
  return base_->EnableCaptureFileSource(true);
}

// This and the file and recording forwards that follow, down to stopFarendRecording, hand back the
// base's own result. They answer -1 when there is no base, so they can be called before an init.
int AudioEngineWrapper::stopFileAsPlayout() { return base_ ? base_->StopRenderFarendAudioFile() : -1; }

int AudioEngineWrapper::pauseFileAsPlayout(bool pause) {
  return base_ ? base_->PauseRenderFarendAudioFile(pause) : -1;
}

int AudioEngineWrapper::setFileAsPlayoutReplace(bool replace) {
  return base_ ? base_->SetFarendAudioFileReplace(replace) : -1;
}

int AudioEngineWrapper::setFileAsPlayoutVolume(int percent) {
  return base_ ? base_->SetFarendAudioFileVolume(percent) : -1;
}

int AudioEngineWrapper::getFileAsPlayoutVolume() {
  return base_ ? base_->GetFarendAudioFileVolume() : -1;
}

// The fallback -1 is widened to 64 bits here, so a caller can test for a negative length in the
// same way as with the int forwards.
int64_t AudioEngineWrapper::getMixingFileLengthMs() {
  return base_ ? base_->GetFarendAudioFileDuration() : -1;
}

int AudioEngineWrapper::getMixingFilePlayedMs() {
  return base_ ? base_->GetFarendAudioFilePosition() : -1;
}

int AudioEngineWrapper::setMixingFilePosition(int ms) {
  return base_ ? base_->SetFarendAudioFilePosition(ms) : -1;
}

int AudioEngineWrapper::getMixingFilePosition() {
  return base_ ? base_->GetFarendAudioFileRemaining() : -1;
}

int AudioEngineWrapper::startRecording(const char* filePath, int quality) {
  return base_ ? base_->StartAudioRecording(filePath, quality) : -1;
}

int AudioEngineWrapper::stopRecording() { return base_ ? base_->StopAudioRecording() : -1; }

int AudioEngineWrapper::startNearendRecording(const char* filePath) {
  return base_ ? base_->StartNearendAudioRecording(filePath) : -1;
}

int AudioEngineWrapper::stopNearendRecording() {
  return base_ ? base_->StopNearendAudioRecording() : -1;
}

int AudioEngineWrapper::startFarendRecording(const char* filePath) {
  return base_ ? base_->StartFarendAudioRecording(filePath) : -1;
}

int AudioEngineWrapper::stopFarendRecording() {
  return base_ ? base_->StopFarendAudioRecording() : -1;
}

// Debug recordings belong to the audio processing and not to the base, so this depends on
// processing_. The 0 says that the request was passed on; it does not report whether the file
// could be opened.
int AudioEngineWrapper::startDebugRecording(const char* filePath) {
  if (!processing_) return -1;
  processing_->StartDebugRecording(filePath);
  return 0;
}

int AudioEngineWrapper::stopDebugRecording() {
  if (!processing_) return -1;
  processing_->StopDebugRecording();
  return 0;
}

// ---- Effects ----

int AudioEngineWrapper::playEffect(int soundId, const char* filePath, bool loop, double pitch,
                                   double pan, double gainPercent) {
  // The gain is a percentage and is not clamped, so 150 reaches the base as 1.5. The setters of a
  // running effect's volume, in contrast, limit theirs to 0..100. Pitch and pan are narrowed to
  // float and otherwise passed as given.
  if (!base_) return -1;
  return base_->PlayEffect(soundId, filePath, loop, static_cast<float>(pitch),
                           static_cast<float>(pan), percentToGain(gainPercent));
}

int AudioEngineWrapper::preloadEffect(int soundId, const char* filePath) {
  return base_ ? base_->PreloadEffect(soundId, filePath) : -1;
}

// The effect operations from here to resumeAllEffects answer 0 as soon as a base exists. They do
// not carry a result for the sound id, so 0 does not prove that the id was known.
int AudioEngineWrapper::unloadEffect(int soundId) {
  if (!base_) return -1;
  base_->UnloadEffect(soundId);
  return 0;
}

int AudioEngineWrapper::stopEffect(int soundId) {
  if (!base_) return -1;
  base_->StopEffect(soundId);
  return 0;
}

int AudioEngineWrapper::pauseEffect(int soundId) {
  if (!base_) return -1;
  base_->PauseEffect(soundId);
  return 0;
}

int AudioEngineWrapper::resumeEffect(int soundId) {
  if (!base_) return -1;
  base_->ResumeEffect(soundId);
  return 0;
}

int AudioEngineWrapper::stopAllEffects() {
  if (!base_) return -1;
  base_->StopAllEffects();
  return 0;
}

int AudioEngineWrapper::pauseAllEffects() {
  if (!base_) return -1;
  base_->PauseAllEffects();
  return 0;
}

int AudioEngineWrapper::resumeAllEffects() {
  if (!base_) return -1;
  base_->ResumeAllEffects();
  return 0;
}

// Clamping comes before the conversion, so the base receives a gain from 0.0 to 1.0: 250 percent
// becomes 1.0, and a negative value or NaN becomes 0.0.
int AudioEngineWrapper::setEffectsVolume(double percent) {
  if (!base_) return -1;
  base_->SetEffectsVolume(percentToGain(clampPercent(percent)));
  return 0;
}

// The same clamping as setEffectsVolume, applied to one sound id: 30 percent reaches the base as
// 0.3.
int AudioEngineWrapper::setEffectVolume(int soundId, double percent) {
  if (!base_) return -1;
  base_->SetVolumeOfEffect(soundId, percentToGain(clampPercent(percent)));
  return 0;
}

// Places a remote user's voice, chosen by uid. The pan is passed on unscaled; the gain is a whole
// percentage, so 80 becomes 0.8, and it is not clamped.
int AudioEngineWrapper::placeSoundPosition(unsigned int uid, double pan, int gainPercent) {
  if (!base_) return -1;
  base_->SetRemoteVoicePosition(uid, static_cast<float>(pan), percentToGain(gainPercent));
  return 0;
}

// Answers in the base's scale and not in percent: after setEffectsVolume(50) the value handed to
// the base was 0.5. The -1.0 for a missing base lies outside the range that setter can send.
float AudioEngineWrapper::getEffectsVolume() { return base_ ? base_->GetEffectsVolume() : -1.0f; }

int AudioEngineWrapper::setLocalPitchShift(int shift) {
  return processing_ ? processing_->setNearEndAudioEffectPitchShift(shift) : -1;
}

// ---- Volumes ----

int AudioEngineWrapper::setRecordSignalVolume(int volume) {
  // Only the lower bound is checked here; an upper limit, if there is one, is left to the
  // processing. A refused negative value and missing processing give the same -1.
  if (volume < 0 || !processing_) return -1;
  return processing_->SetRecordSignalMultiplier(volume);
}

int AudioEngineWrapper::getRecordSignalVolume() {
  return processing_ ? processing_->GetRecordSignalMultiplier() : -1;
}

// Scales the whole playout through the base, whereas setUserVolume scales one remote user. Both
// refuse negative values before the base sees them.
int AudioEngineWrapper::setPlayoutSignalVolume(int volume) {
  if (volume < 0 || !base_) return -1;
  return base_->SetPlayoutVolumeScale(volume);
}

int AudioEngineWrapper::setUserVolume(unsigned int uid, int volume) {
  if (volume < 0 || !base_) return -1;
  return base_->SetUserVolume(uid, volume);
}

int AudioEngineWrapper::setSpeakerVolume(int volume) {
  // The sign test has to come before the cast: as uint32_t, -1 would turn into 4294967295.
  if (volume < 0 || !hardware()) return -1;
  return hardware()->SetSpeakerVolume(static_cast<uint32_t>(volume));
}

// Also serves as the reader of the output volume key. On failure the caller's volume is left as it
// was and the hardware's error is returned, so the result must be looked at before the value.
int AudioEngineWrapper::getSpeakerVolume(int& volume) {
  if (!hardware()) return -1;
  uint32_t v = 0;
  const int result = hardware()->GetSpeakerVolume(v);
  if (result == 0) volume = static_cast<int>(v);
  return result;
}

// Sets the level of the capture device itself; setRecordSignalVolume instead sets a multiplier in
// the audio processing. The sign is checked before the cast, as for the speaker.
int AudioEngineWrapper::setMicrophoneVolume(int volume) {
  if (volume < 0 || !hardware()) return -1;
  return hardware()->SetMicrophoneVolume(static_cast<uint32_t>(volume));
}

// The reader of the input volume key. As with the speaker, volume is written only after a
// successful hardware call.
int AudioEngineWrapper::getMicrophoneVolume(int& volume) {
  if (!hardware()) return -1;
  uint32_t v = 0;
  const int result = hardware()->GetMicrophoneVolume(v);
  if (result == 0) volume = static_cast<int>(v);
  return result;
}

int AudioEngineWrapper::setSpeakerMute(bool mute) {
  return hardware() ? hardware()->SetSpeakerMute(mute) : -1;
}

int AudioEngineWrapper::getSpeakerMute(bool& mute) {
  return hardware() ? hardware()->GetSpeakerMute(mute) : -1;
}

int AudioEngineWrapper::setMicrophoneMute(bool mute) {
  return hardware() ? hardware()->SetMicrophoneMute(mute) : -1;
}

int AudioEngineWrapper::getMicrophoneMute(bool& mute) {
  return hardware() ? hardware()->GetMicrophoneMute(mute) : -1;
}

int AudioEngineWrapper::setHeadsetMonitoring(bool on) {
  headsetMonitoring_ = on;
  return -1;
}

int AudioEngineWrapper::setMicrophoneSensitivity(int sensitivity) {
  // Logged before the range check, so a refused value shows in the trace too, followed by the
  // warning.
  WRAPPER_TRACE(TavroRTC::kTraceApiCall, "setMicSensitivity, Gain = %d dB", 2 * sensitivity);
  // Unsigned: a negative value is out of range too.
  if (static_cast<unsigned>(sensitivity) > kMaxMicSensitivity) {
    WRAPPER_TRACE(TavroRTC::kTraceWarning,
                  "setMicSensitivity failed, legal values are between [0, 10]");
    return -1;
  }
  if (!processing_) return -1;
  // The present configuration is read first and a single field is replaced, so the other gain
  // control settings survive. If it cannot be read, nothing is written, as a default-made
  // configuration would overwrite them.
  TavroRTC::ChEAudioProcessing::AgcConfig config;
  if (processing_->GetAgcConfig(config) != 0) return -1;
  // Two dB per step: sensitivity 5 gives 10 dB and the top value 10 gives 20 dB. The range check
  // above ensures that the cast never sees a negative number.
  config.digitalCompressionGaindB = static_cast<uint16_t>(2 * sensitivity);
  processing_->SetAgcConfig(config);
  return 0;
}

// ---- Devices ----

int AudioEngineWrapper::getRecordingDeviceCount(int& count) {
  return hardware() ? hardware()->GetNumOfRecordingDevices(count) : -1;
}

int AudioEngineWrapper::getPlayoutDeviceCount(int& count) {
  return hardware() ? hardware()->GetNumOfPlayoutDevices(count) : -1;
}

// Both arrays must have room for 128 characters. findDevice relies on the answer 0 to mean that
// name and id were filled in; the playout twin below follows the same rule.
int AudioEngineWrapper::getRecordingDeviceName(int index, char name[128], char id[128]) {
  return hardware() ? hardware()->GetRecordingDeviceName(index, name, id) : -1;
}

int AudioEngineWrapper::getPlayoutDeviceName(int index, char name[128], char id[128]) {
  return hardware() ? hardware()->GetPlayoutDeviceName(index, name, id) : -1;
}

int AudioEngineWrapper::getRecordingDeviceStatus(bool& available) {
  return hardware() ? hardware()->GetRecordingDeviceStatus(available) : -1;
}

int AudioEngineWrapper::getPlayoutDeviceStatus(bool& available) {
  return hardware() ? hardware()->GetPlayoutDeviceStatus(available) : -1;
}

int AudioEngineWrapper::setAudioDeviceLayer(int layer) {
  return hardware() ? hardware()->SetAudioDeviceLayer(layer) : -1;
}

int AudioEngineWrapper::getCurrentRecordingDevice(char id[128]) {
  return hardware() ? hardware()->GetCurrentRecordingDevice(id) : -1;
}

int AudioEngineWrapper::getCurrentPlayoutDevice(char id[128]) {
  return hardware() ? hardware()->GetCurrentPlayoutDevice(id) : -1;
}

// Takes a list index or one of the special values -1 and -2 that setRecordingDevice passes. It
// selects the device and no more: the key and the kept id are updated by setRecordingDevice, so a
// direct call leaves them as they were.
int AudioEngineWrapper::setRecordingDeviceByIndex(int index, bool flag) {
  if (!hardware()) return -1;
  bool dualMic = false;
  // An unreadable key counts as no dual microphone, whatever the failed read may have left in the
  // variable.
  if (!Collection::readBool(collection()->audio_use_dualmic, dualMic)) dualMic = false;
  return hardware()->SetRecordingDevice(index, kRecordingChannelBoth, dualMic, flag);
}

int AudioEngineWrapper::setPlayoutDeviceByIndex(int index, bool flag) {
  return hardware() ? hardware()->SetPlayoutDevice(index, flag) : -1;
}

// Selects the recording device from a text: null, an empty text or "-2" for index -2, "-1" for
// index -1, and otherwise a device name or id. On acceptance the id finally chosen replaces the
// text in the key, so a device picked by name or by default is shown by its id.
int AudioEngineWrapper::setRecordingDevice(const char* id, bool flag) {
  MediaEngineParameterCollection* p = collection();
  config::IParameter* key = p->audio_set_recording_device.parameter;
  // Nothing can be selected without hardware. The key already holds the new text at this point, so
  // the last accepted one is put back to keep the key and the wrapper in agreement.
  if (!hardware()) {
    storeDeviceText(key, recordingDeviceKept_.c_str());
    return -1;
  }
  // Zeroed, so that it reads as an empty text if the query for the current device writes nothing
  // into it.
  char chosen[kDeviceTextSize] = {};
  int result = 0;
  // isDefaultDevice must be asked first: it catches a null id, which strcmp may not be given.
  if (isDefaultDevice(id) || std::strcmp(id, "-1") == 0) {
    result = setRecordingDeviceByIndex(isDefaultDevice(id) ? -2 : -1, flag);
    // A special index does not name a device, so the hardware is asked which one it ended up with.
    // This has to follow the selection, or it would report the device in use before.
    hardware()->GetCurrentRecordingDevice(chosen);
  } else {
    int count = 0;
    // A failed count is treated as an empty list. The search then finds nothing and the request
    // ends on the refusal path below.
    if (hardware()->GetNumOfRecordingDevices(count) != 0) count = 0;
    char name[kDeviceTextSize] = {};
    TavroRTC::ChEHardware* devices = hardware();
    const bool found = findDevice(
        count, id, name, chosen,
        [devices](int i, char* n, char* d) { return devices->GetRecordingDeviceName(i, n, d); });
    if (!found) {
      WRAPPER_TRACE(TavroRTC::kTraceWarning, "%s : trying to set an invalid device ID = %s",
                    "setRecordingDevice", id);
      // The key already holds the refused text: it gets back what it held.
      storeDeviceText(key, recordingDeviceKept_.c_str());
      return -1;
    }
    // Both flags start as false, so a dual microphone is requested only when both keys were read
    // as true.
    bool dualMic = false;
    bool bss = false;
    Collection::readBool(p->audio_use_dualmic, dualMic);
    Collection::readBool(p->audio_bssOn.parameter, bss);
    // Selects by the id that findDevice copied out, even when the caller passed a name.
    result = hardware()->SetRecordingDevice(chosen, kRecordingChannelBoth, dualMic && bss, flag);
    WRAPPER_TRACE(TavroRTC::kTraceInfo, "%s : trying to set device ID = %s, name = %s",
                  "setRecordingDevice", id, name);
  }
  // Guarantees an end to the text before it is used as a C string, even if the hardware filled all
  // 128 characters.
  chosen[kDeviceTextSize - 1] = '\0';
  // Remembered as the text to put back when a later request is refused. It is set from the
  // resolved id, so what comes back is the same text that the key is given on the next line.
  recordingDeviceKept_ = chosen;
  storeDeviceText(key, chosen);
  // Passed on to the base so that a later recording device test uses the same device as the call.
  // A missing base does not spoil the selection.
  if (base_) base_->SetTestRecordingDevice(chosen);
  return result;
}

// The playout twin of setRecordingDevice, with the same special texts, the same refusal that
// restores the key, and the same order of select, resolve, keep and store. It has no channel or
// dual microphone arguments.
int AudioEngineWrapper::setPlayoutDevice(const char* id, bool flag) {
  MediaEngineParameterCollection* p = collection();
  config::IParameter* key = p->audio_set_playback_device.parameter;
  if (!hardware()) {
    storeDeviceText(key, playoutDeviceKept_.c_str());
    return -1;
  }
  char chosen[kDeviceTextSize] = {};
  int result = 0;
  if (isDefaultDevice(id) || std::strcmp(id, "-1") == 0) {
    // As for recording, "-1" becomes index -1 and the default texts become -2. The current device
    // is read afterwards to learn the real id.
    result = setPlayoutDeviceByIndex(isDefaultDevice(id) ? -2 : -1, flag);
    hardware()->GetCurrentPlayoutDevice(chosen);
  } else {
    int count = 0;
    // Without a count there is nothing to search, so the request is refused as an unknown device.
    if (hardware()->GetNumOfPlayoutDevices(count) != 0) count = 0;
    char name[kDeviceTextSize] = {};
    TavroRTC::ChEHardware* devices = hardware();
    const bool found = findDevice(
        count, id, name, chosen,
        [devices](int i, char* n, char* d) { return devices->GetPlayoutDeviceName(i, n, d); });
    if (!found) {
      WRAPPER_TRACE(TavroRTC::kTraceWarning, "%s : trying to set an invalid device ID = %s",
                    "setPlayoutDevice", id);
      // The refused text is replaced by the last accepted id, so a reader of the key does not see
      // a device that was never selected.
      storeDeviceText(key, playoutDeviceKept_.c_str());
      return -1;
    }
    result = hardware()->SetPlayoutDevice(chosen, flag);
    WRAPPER_TRACE(TavroRTC::kTraceInfo, "%s : trying to set device ID = %s, name = %s",
                  "setPlayoutDevice", id, name);
  }
  chosen[kDeviceTextSize - 1] = '\0';
  // Kept for the next refusal, then written to the key and given to the base for the playout
  // device test.
  playoutDeviceKept_ = chosen;
  storeDeviceText(key, chosen);
  if (base_) base_->SetTestPlayoutDevice(chosen);
  return result;
}

// ---- Key bindings ----

void AudioEngineWrapper::bindParameters() {
  // A new init binds every key once: the bindings of an earlier init go first.
  disconnectAll();
  MediaEngineParameterCollection* p = collection();
  // A bool trigger that acts only on true.
  auto onTrue = [this](int (AudioEngineWrapper::*operation)()) {
    // The inner function captures the operation by value, as it is stored by the key and outlives
    // onTrue, a local of this method. Setting such a key to false runs nothing and answers -22.
    return [this, operation](const bool& on) {
      return on ? (this->*operation)() : kOpsInvalidArgument;
    };
  };
  p->audio_recap_start_play.connect(this, onTrue(&AudioEngineWrapper::startRecap), nullptr, true);
  p->audio_stop_recording.connect(this, onTrue(&AudioEngineWrapper::stopRecording), nullptr, true);
  p->audio_stop_nearend_recording.connect(
      this, onTrue(&AudioEngineWrapper::stopNearendRecording), nullptr, true);
  p->audio_stop_farend_recording.connect(
      this, onTrue(&AudioEngineWrapper::stopFarendRecording), nullptr, true);
  p->audio_stop_debug_recording.connect(
      this, onTrue(&AudioEngineWrapper::stopDebugRecording), nullptr, true);
  p->audio_stop_file_as_playout.connect(
      this, onTrue(&AudioEngineWrapper::stopFileAsPlayout), nullptr, true);
  // Not wrapped in onTrue, because false carries a meaning of its own here and must reach the base
  // as well. The replace key after it is bound directly for the same reason.
  p->audio_pause_file_as_playout.connect(
      this, [this](const bool& pause) { return pauseFileAsPlayout(pause); }, nullptr, true);
  p->audio_set_file_as_playout_replace.connect(
      this, [this](const bool& replace) { return setFileAsPlayoutReplace(replace); }, nullptr,
      true);
  p->audio_stop_record_intro.connect(this, onTrue(&AudioEngineWrapper::stopRecordIntro), nullptr,
                                     true);
  // Pairs with the start key of the playout intro further down, which runs startPlayoutTest. The
  // stop key of the playback device test has its own operation, so the two are not
  // interchangeable.
  p->audio_stop_playout_intro.connect(this, onTrue(&AudioEngineWrapper::stopPlayoutTest), nullptr,
                                      true);
  p->audio_test_stop_playback_device.connect(
      this, onTrue(&AudioEngineWrapper::stopPlayoutDeviceTest), nullptr, true);
  p->audio_test_stop_recording_device.connect(
      this, onTrue(&AudioEngineWrapper::stopRecordingDeviceTest), nullptr, true);
  p->audio_mute_me.connect(
      this, [this](const bool& muted) { return setMuteStatus(muted); }, nullptr, true);
  p->audio_bssOn.connect(
      this,
      [this](const bool& on) {
        // Needs both the request and present video. The outcome is kept in bss_ even when the
        // engine is not started; the key then answers -1 and the processing is not touched.
        bss_ = on && videoPresent_;
        if (!started_) return -1;
        processing_->SetBssStatus(bss_);
        return 0;
      },
      nullptr, true);
  // Refuses both values with -1, without any effect on the engine.
  p->audio_enable_builtin_aec.connect(this, [](const bool&) { return -1; }, nullptr, true);
  // Without processing this key answers 0, as the bandwidth extension key below does without a
  // base. The three processing switches after them answer -1 in the same situation.
  p->audio_voice_over_mode.connect(
      this,
      [this](const bool& on) {
        return processing_ ? processing_->SetNearendPitchSmootherStatus(on) : 0;
      },
      nullptr, true);
  p->audio_bwe_status.connect(
      this, [this](const bool& on) { return base_ ? base_->SetBweEnable(on) : 0; }, nullptr,
      true);
  p->audio_transient_status.connect(
      this,
      [this](const bool& on) { return processing_ ? processing_->SetNearendTransSuppStatus(on) : -1; },
      nullptr, true);
  p->audio_intelligibility_status.connect(
      this,
      [this](const bool& on) {
        return processing_ ? processing_->SetNearendIntelligibilityStatus(on) : -1;
      },
      nullptr, true);
  p->audio_listening_enhancement.connect(
      this,
      [this](const bool& on) {
        return processing_ ? processing_->SetDownlinkCompressionStatus(on) : -1;
      },
      nullptr, true);
  // Kept for mobile platforms only: stored, no effect.
  p->audio_keep_audiosession.connect(this, [](const bool&) { return 0; }, nullptr, true);
  p->audio_loopback_recording.connect(
      this,
      [](const bool&) {
        WRAPPER_TRACE(TavroRTC::kTraceInfo, "not support on non-windows platform");
        return 0;
      },
      nullptr, false);
  // Answers 0 with or without a base, so a 0 here does not show that the output was muted.
  p->audio_mute_output.connect(
      this,
      [this](const bool& muted) {
        if (base_) base_->SetMuteOutput(muted);
        WRAPPER_TRACE(TavroRTC::kTraceInfo, "setMuteOutput, muted: %s", muted ? "true" : "false");
        return 0;
      },
      nullptr, true);
  // The value handed over at binding is a selection the host made before the engine listened,
  // usually followed by the host's own rate (the recorder's 48000): that rate holds.
  bindingExternalDevice_ = true;
  // The handler can run inside connect itself. During that time the flag is true and
  // selectExternalDevice gets false as its second argument; for a change made after binding it
  // gets true. The flag must therefore be set before this call and cleared right after it.
  p->audio_external_device.connect(
      this,
      [this](const bool& external) {
        return selectExternalDevice(external, !bindingExternalDevice_);
      },
      nullptr, true);
  bindingExternalDevice_ = false;
  p->audio_headset_monitoring.connect(
      this, [this](const bool& on) { return setHeadsetMonitoring(on); }, nullptr, true);
  p->audio_headset_monitoring_parameter.connect(this, [](const int&) { return -1; }, nullptr,
                                                true);
  p->audio_set_playback_device.connect(
      this, [this](const char* const& id) { return setPlayoutDevice(id, false); }, nullptr,
      false);
  p->audio_set_recording_device.connect(
      this, [this](const char* const& id) { return setRecordingDevice(id, false); }, nullptr,
      false);
  p->audio_restart.connect(this, onTrue(&AudioEngineWrapper::restartEngine), nullptr, true);
  // This key and pause_audio run the same operation with the value unchanged, so true means off
  // for both.
  p->disable_audio.connect(
      this, [this](const bool& off) { return audioSwitch(off); }, nullptr, false);
  p->pause_audio.connect(
      this, [this](const bool& off) { return audioSwitch(off); }, nullptr, false);
  // The value is not looked at: setting the key to either true or false switches to the
  // alternative mode.
  p->audio_alternative_mode.connect(
      this, [this](const bool&) { return setAlternativeMode(); }, nullptr, false);
  // Both values act here. When a call is running, the change stops it, initialises the base again
  // and starts the call anew.
  p->audio_server_mode.connect(
      this, [this](const bool& mosaic) { return switchServerMode(mosaic); }, nullptr, false);
  p->audio_output_routing.connect(
      this, [this](const int& route) { return applyProcessingConfig(route); }, nullptr, false);
  // The four volume and mute keys from here on pass a second function that asks the hardware for
  // the present value. The other keys in this list pass null in that place.
  p->audio_input_volume.connect(
      this, [this](const int& volume) { return setMicrophoneVolume(volume); },
      [this](int& volume) { return getMicrophoneVolume(volume); }, true);
  p->audio_output_volume.connect(
      this, [this](const int& volume) { return setSpeakerVolume(volume); },
      [this](int& volume) { return getSpeakerVolume(volume); }, true);
  p->audio_input_mute.connect(
      this, [this](const bool& mute) { return setMicrophoneMute(mute); },
      [this](bool& mute) { return getMicrophoneMute(mute); }, true);
  p->audio_output_mute.connect(
      this, [this](const bool& mute) { return setSpeakerMute(mute); },
      [this](bool& mute) { return getSpeakerMute(mute); }, true);
  p->audio_microphone_sensitivity.connect(
      this, [this](const int& v) { return setMicrophoneSensitivity(v); }, nullptr, true);
  p->audio_record_signal_volume.connect(
      this, [this](const int& v) { return setRecordSignalVolume(v); }, nullptr, true);
  p->audio_playout_signal_volume.connect(
      this, [this](const int& v) { return setPlayoutSignalVolume(v); }, nullptr, true);
  p->audio_playout_uid_volume.connect(
      this,
      [this](const void* const& json) {
        // For {"uid": 7, "volume": 40} this sets user 7 to 40. Without "volume" the user gets 100;
        // without "uid" the fallback -1 becomes the unsigned 4294967295.
        JsonNode value = jsonView(json);
        return setUserVolume(static_cast<unsigned int>(value.getIntValue("uid", -1)),
                             value.getIntValue("volume", 100));
      },
      nullptr, true);
  p->audio_recap_interval.connect(
      this, [this](const int& interval) { return setRecapInterval(interval); }, nullptr, true);
  p->audio_test_start_recording_device.connect(
      this, [this](const int& mode) { return startRecordingDeviceTest(mode); }, nullptr, true);
  p->audio_test_start_playback_device.connect(
      this, [this](const char* const& path) { return startPlayoutDeviceTest(path); }, nullptr,
      true);
  // Frame and interleave counts are two keys over one operation. Each sends its own value and -1
  // in the place of the other.
  p->audio_frame_number.connect(
      this, [this](const int& frames) { return setPacketization(frames, -1); }, nullptr, false);
  p->audio_interleave_number.connect(
      this, [this](const int& interleave) { return setPacketization(-1, interleave); }, nullptr,
      false);
  // The number in the callback is not used; applyCodecBitrateKey passes -1 to the codec control
  // and answers 0 whatever rate comes back.
  p->audio_codec_bitrate.connect(
      this, [this](const int&) { return applyCodecBitrateKey(); }, nullptr, false);
  p->audio_set_file_as_playout_volume.connect(
      this, [this](const int& percent) { return setFileAsPlayoutVolume(percent); }, nullptr,
      false);
  p->audio_set_capture_raw_audio_interval.connect(
      this,
      [this](const int& samples) { return base_ ? base_->SetCaptureRawAudioInterval(samples) : -1; },
      nullptr, false);
  p->audio_set_render_raw_audio_interval.connect(
      this,
      [this](const int& samples) { return base_ ? base_->SetRenderRawAudioInterval(samples) : -1; },
      nullptr, false);
  // Goes straight to the codec control. The specify key further down goes through specifyCodec
  // instead, which also records in the collection that a codec was specified, so the two are not
  // equal even for the same name.
  p->audio_codec_name.connect(
      this, [this](const char* const& name) { return codecControl_->setCodecByName(name); },
      nullptr, false);
  p->audio_start_recording.connect(
      this,
      [this](const void* const& json) {
        JsonNode value = jsonView(json);
        // The path is held in a local string, so the pointer given to startRecording is valid for
        // the whole call. A missing path arrives as an empty text and a missing quality as 2.
        const std::string path = textMember(value, "filePath");
        return startRecording(path.c_str(), value.getIntValue("quality", 2));
      },
      nullptr, true);
  p->audio_start_nearend_recording.connect(
      this, [this](const char* const& path) { return startNearendRecording(path); }, nullptr,
      true);
  p->audio_start_farend_recording.connect(
      this, [this](const char* const& path) { return startFarendRecording(path); }, nullptr,
      true);
  p->audio_start_debug_recording.connect(
      this, [this](const char* const& path) { return startDebugRecording(path); }, nullptr, true);
  // The key carries just the path; the rate of 8000 and the bitrate come from the constants at the
  // top.
  p->audio_start_record_intro.connect(
      this,
      [this](const char* const& path) {
        return startRecordIntro(path, kIntroRecordRate, kIntroRecordBitrate);
      },
      nullptr, true);
  p->audio_start_playout_intro.connect(
      this, [this](const char* const& path) { return startPlayoutTest(path, kIntroPlayoutRate); },
      nullptr, true);
  p->audio_specify_codec.connect(
      this, [this](const char* const& name) { return specifyCodec(name); }, nullptr, true);
  p->audio_mixing_file_position.connect(
      this, [this](const int& ms) { return setMixingFilePosition(ms); }, nullptr, true);
  p->audio_switch_recording_mic.connect(this, [](const bool&) { return 0; }, nullptr, true);
  p->audio_game_stop_all_effects.connect(this, onTrue(&AudioEngineWrapper::stopAllEffects),
                                         nullptr, true);
  p->audio_game_pause_all_effects.connect(this, onTrue(&AudioEngineWrapper::pauseAllEffects),
                                          nullptr, true);
  p->audio_game_resume_all_effects.connect(this, onTrue(&AudioEngineWrapper::resumeAllEffects),
                                           nullptr, true);
  p->audio_game_stop_effect.connect(
      this, [this](const int& id) { return stopEffect(id); }, nullptr, true);
  p->audio_game_unload_effect.connect(
      this, [this](const int& id) { return unloadEffect(id); }, nullptr, true);
  p->audio_game_pause_effect.connect(
      this, [this](const int& id) { return pauseEffect(id); }, nullptr, true);
  p->audio_game_resume_effect.connect(
      this, [this](const int& id) { return resumeEffect(id); }, nullptr, true);
  p->audio_game_set_effects_volume.connect(
      this, [this](const double& percent) { return setEffectsVolume(percent); }, nullptr, true);
  p->audio_game_adjust_effect_volume.connect(
      this,
      [this](const void* const& json) {
        // A missing gain counts as 0 and silences the effect, and a missing sound id addresses
        // effect 0. setEffectVolume clamps the percentage.
        JsonNode value = jsonView(json);
        return setEffectVolume(value.getIntValue("soundId", 0),
                               value.getDoubleValue("gain", 0));
      },
      nullptr, true);
  p->audio_game_play_effect.connect(
      this,
      [this](const void* const& json) {
        // With only "soundId" and "filePath" given, the effect plays once at pitch 1 and pan 0,
        // but with gain 0. The sender has to include a gain, 100 being full level, for it to be
        // heard.
        JsonNode value = jsonView(json);
        const std::string path = textMember(value, "filePath");
        return playEffect(value.getIntValue("soundId", 0), path.c_str(),
                          value.getIntValue("loop", 0) != 0, value.getDoubleValue("pitch", 1),
                          value.getDoubleValue("pan", 0), value.getDoubleValue("gain", 0));
      },
      nullptr, true);
  p->audio_game_preload_effect.connect(
      this,
      [this](const void* const& json) {
        JsonNode value = jsonView(json);
        const std::string path = textMember(value, "filePath");
        return preloadEffect(value.getIntValue("soundId", 0), path.c_str());
      },
      nullptr, true);
  p->audio_game_place_sound_position.connect(
      this,
      [this](const void* const& json) {
        // Missing members mean uid 0, pan 0 and gain 0, so leaving out the gain turns the voice
        // down to nothing.
        JsonNode value = jsonView(json);
        return placeSoundPosition(value.getUIntValue("uid", 0), value.getDoubleValue("pan", 0),
                                  value.getIntValue("gain", 0));
      },
      nullptr, true);
  p->audio_game_local_pitch_shift.connect(
      this, [this](const int& shift) { return setLocalPitchShift(shift); }, nullptr, true);
  p->audio_volume_indication.connect(
      this,
      [this](const void* const& json) {
        // Missing members are passed as -1, which leaves the handling of an incomplete request to
        // setVolumeIndication.
        JsonNode value = jsonView(json);
        return setVolumeIndication(value.getIntValue("interval", -1),
                                   value.getIntValue("smooth", -1));
      },
      nullptr, true);
  p->audio_start_file_as_playout.connect(
      this,
      [this](const void* const& json) {
        // The key speaks of loopback while the operation takes publish, hence the negation. With a
        // path alone the file plays for one cycle, is published and does not replace the other
        // audio; "loopback": true turns publishing off.
        JsonNode value = jsonView(json);
        const std::string path = textMember(value, "filePath");
        return startFileAsPlayout(path.c_str(), value.getIntValue("cycle", 1),
                                  !value.getBooleanValue("loopback", false),
                                  value.getBooleanValue("replace", false));
      },
      nullptr, true);
  p->audio_start_file_as_record.connect(
      this,
      [this](const void* const& json) {
        JsonNode value = jsonView(json);
        const std::string path = textMember(value, "file");
        return startFileAsRecord(path.c_str(), value.getIntValue("loop", 1));
      },
      nullptr, true);
  // The three raw audio format keys hand over the JSON pointer as it came; unlike the handlers
  // above, the reading of its members is left to the operations.
  p->audio_set_capture_raw_audio_format.connect(
      this, [this](const void* const& json) { return setCaptureRawAudioFormat(json); }, nullptr,
      true);
  p->audio_set_render_raw_audio_format.connect(
      this, [this](const void* const& json) { return setRenderRawAudioFormat(json); }, nullptr,
      true);
  p->audio_set_mixed_raw_audio_format.connect(
      this, [this](const void* const& json) { return setMixedRawAudioFormat(json); }, nullptr,
      true);
}

}  // namespace media
}  // namespace tavro
