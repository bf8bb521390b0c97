// The chat engine's single entry to audio input and output. Made by
// AudioDeviceModuleImpl::Create with a reference count of 0: the caller adds the first
// reference, and the last Release deletes the module.
#pragma once

#include <cstdint>

#include "modules/audio_device/interface/audio_device_defines.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

// Abstract interface that callers hold through a counted pointer. Most calls mirror an operation
// of AudioDeviceLayer, with out-parameters turned from references into pointers; the audio
// transport, recording channel, file recording, sample rate getters and the counters and status
// codes at the end have no counterpart there. Read an out-parameter only after a return of 0, and
// initialise it first, since the idle layer answers some queries with 0 and stores nothing.
class AudioDeviceModule : public Module {
 public:
  // Same names and values as the enum in AudioDeviceLayer, but a separate type, so passing one to
  // the other needs a cast and the values have to stay in step. The same holds for BufferType.
  enum WindowsDeviceType { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };
  enum BufferType { kFixedBufferSize = 0, kAdaptiveBufferSize = 1 };
  // AudioDeviceLayer has no matching enum or channel operation.
  enum ChannelType { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };

  virtual int32_t ChangeModuleId(int32_t id) = 0;
  // Routes the Module base's call to ChangeModuleId, so implementations supply the id change in
  // one place.
  int32_t ChangeId(const int32_t id) override { return ChangeModuleId(id); }
  // Each AddRef needs one matching Release. As the count starts at 0, a new module has to be given
  // its first reference before it is shared.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // The one query here that takes its out-parameter by reference, as the layer does.
  virtual int32_t GetAudioDeviceLayer(AudioLayer& layer) const = 0;
  virtual int32_t SetExternalDeviceEnabled(bool enabled) = 0;
  virtual int32_t LastError() const = 0;
  // The idle layer stores this pointer without owning it, so the observer has to stay alive while
  // it is set; null clears it there.
  virtual int32_t SetEventObserver(AudioDeviceEventObserver* observer) = 0;
  virtual int32_t SetAudioTransport(AudioTransport* transport) = 0;

  // Success doesn't prove that a usable device exists: the idle layer returns 0 from Init but -1
  // from InitPlayout and InitRecording.
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool IsInitialized() const = 0;

  // Signed so that -1 can report failure, while device indexes are uint16_t. Check the sign before
  // converting.
  virtual int16_t GetNumOfPlayoutDevices() = 0;
  virtual int16_t GetNumOfRecordingDevices() = 0;
  // The layer declares both buffers with kAdmDeviceNameSize characters. The plain pointers here
  // don't carry that size, so the caller must provide it.
  virtual int32_t GetPlayoutDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t GetRecordingDeviceName(uint16_t index, char* name, char* guid) = 0;
  virtual int32_t GetCurrentPlayoutDevice(char* id) = 0;
  virtual int32_t GetCurrentRecordingDevice(char* id) = 0;
  virtual int32_t GetCurrentPlayoutDeviceName(char* name) = 0;
  virtual int32_t GetCurrentRecordingDeviceName(char* name) = 0;
  virtual int32_t GetCurrentPlayoutDeviceType(int32_t* type) = 0;
  virtual int32_t GetCurrentRecordingDeviceType(int32_t* type) = 0;
  // The argument's type picks the overload. A plain int of -1 is not a WindowsDeviceType: it
  // converts to index 65535, so pass the enumerator for a default device. A literal 0 is ambiguous
  // between the index and the name form and needs a cast to uint16_t.
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetPlayoutDevice(WindowsDeviceType kind) = 0;
  virtual int32_t SetPlayoutDevice(const char* name) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType kind) = 0;
  virtual int32_t SetRecordingDevice(const char* name) = 0;

  // Two separate answers: the return value says whether the query worked, and the bool counts only
  // if it did.
  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  // Playout is set up here before StartPlayout; recording has its own pair, InitRecording and
  // StartRecording, and its own state queries.
  virtual int32_t InitPlayout() = 0;
  virtual bool IsPlayoutInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool* available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool IsRecordingInitialized() const = 0;
  // Pass-through operations of the device layer; no device here gives them a role.
  virtual int32_t PassFlagA(bool flag) = 0;
  virtual int32_t PassFlagB(bool flag) = 0;
  virtual int32_t PassValueA(int32_t value) = 0;
  virtual int32_t PassValueB(int32_t value) = 0;
  // The layer's default accepts this one with 0, while the four before it are refused with -1.
  virtual int32_t PassFlagC(bool flag) = 0;
  virtual int32_t InitLoopbackRecording() = 0;
  virtual int32_t StartLoopbackRecording() = 0;
  virtual int32_t StopLoopbackRecording() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool IsPlaying() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool IsRecording() const = 0;

  virtual int32_t SetAutomaticGain(bool enable) = 0;
  virtual bool IsAutomaticGainOn() const = 0;
  virtual int32_t SetOutputChannelVolumes(uint16_t left, uint16_t right) = 0;
  virtual int32_t GetOutputChannelVolumes(uint16_t* left, uint16_t* right) const = 0;
  virtual int32_t SpeakerIsAvailable(bool* available) = 0;
  virtual int32_t PrepareSpeaker() = 0;
  virtual bool IsSpeakerPrepared() const = 0;
  virtual int32_t MicrophoneIsAvailable(bool* available) = 0;
  virtual int32_t PrepareMicrophone() = 0;
  virtual bool IsMicrophonePrepared() const = 0;
  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t GetSpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t GetMaxSpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t GetMinSpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t GetSpeakerVolumeStep(uint16_t* step) const = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t GetMicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t GetMaxMicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t GetMinMicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t GetMicrophoneVolumeStep(uint16_t* step) const = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t GetSpeakerMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t GetMicrophoneMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t GetMicrophoneBoost(bool* enabled) const = 0;
  // Const here although the layer's version is not. An implementation can still forward the call,
  // because constness of the module doesn't extend to an object it reaches through a pointer.
  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t GetStereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t GetStereoRecording(bool* enabled) const = 0;
  virtual int32_t SetRecordingChannel(ChannelType channel) = 0;
  virtual int32_t RecordingChannel(ChannelType* channel) const = 0;
  // Sizes and delays in this group are in milliseconds, held in 16 bits, so 65535 is the largest
  // value that fits.
  virtual int32_t SetPlayoutBufferSize(BufferType type, uint16_t sizeMS) = 0;
  virtual int32_t GetPlayoutBufferSize(BufferType* type, uint16_t* sizeMS) const = 0;
  virtual int32_t GetPlayoutDelay(uint16_t* delayMS) const = 0;
  virtual int32_t GetRecordingDelay(uint16_t* delayMS) const = 0;
  // The answer depends on the active layer: 0 from the layer's default, -1 from the idle layer.
  // PassOperationB and PassOperationC behave alike.
  virtual int32_t PassOperationA() = 0;
  virtual int32_t PassOperationB() = 0;
  virtual int32_t GetCPULoad(uint16_t* load) const = 0;

  virtual int32_t StartOutputFileRecording(const char* fileName) = 0;
  virtual int32_t StopOutputFileRecording() = 0;
  virtual int32_t StartInputFileRecording(const char* fileName) = 0;
  virtual int32_t StopInputFileRecording() = 0;

  virtual int32_t SetRecordingSampleRate(uint32_t samplesPerSec) = 0;
  // The device layer has setters for the two rates but no getters, so these values can't be
  // fetched through it.
  virtual int32_t RecordingSampleRate(uint32_t* samplesPerSec) const = 0;
  virtual int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t PlayoutSampleRate(uint32_t* samplesPerSec) const = 0;
  virtual int32_t ResetAudioDevice() = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool* enabled) const = 0;
  virtual int32_t PassOperationC() = 0;
  virtual int32_t SoundDeviceControl(uint32_t a, uint32_t b, uint32_t c, uint32_t d) = 0;
  virtual int32_t PassOperationD() = 0;
  virtual int32_t PassOperationE() = 0;
  // A bool leaves no room for an error code, so false covers both an absent canceller and a layer
  // that doesn't support the query.
  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual bool BuiltInAECIsEnabled() const = 0;
  virtual int32_t SetAudioMode(int32_t mode) = 0;
  // A return of 0 isn't proof that a mode was stored; the idle layer returns 0 and leaves the
  // value alone.
  virtual int32_t GetAudioMode(int32_t* mode) const = 0;

  virtual int32_t RecordedDataCount() const = 0;
  virtual int32_t PlayoutRequestCount() const = 0;
  virtual int32_t GetRecordingStatusCode() const = 0;
  virtual int32_t GetPlayoutStatusCode() const = 0;

 protected:
  // Protected, so code outside the class hierarchy can't delete a module through this type and has
  // to go through Release.
  ~AudioDeviceModule() override {}
};

}  // namespace TavroRTC
