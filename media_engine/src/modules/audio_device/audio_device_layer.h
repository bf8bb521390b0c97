// The device layer the audio device module forwards to: the external timer device
// (AudioDeviceExternal) or the idle layer (IdleAudioDevice). Bool queries answer through the
// return value; "writes" operations store through the out-parameter and return 0 or -1.
#pragma once

#include <cstdint>

#include "modules/audio_device/interface/audio_device_defines.h"

namespace TavroRTC {

class AudioDeviceBuffer;

// Virtual operations in the order of the layer's slots.
class AudioDeviceLayer {
 public:
  // Platform default devices for the SetPlayoutDevice/SetRecordingDevice(kind) forms.
  enum WindowsDeviceType { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };
  enum BufferType { kFixedBufferSize = 0, kAdaptiveBufferSize = 1 };

  virtual int32_t GetAudioDeviceLayer(AudioLayer& layer) const = 0;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool IsInitialized() const = 0;
  virtual int16_t GetNumOfPlayoutDevices() = 0;
  virtual int16_t GetNumOfRecordingDevices() = 0;
  virtual int32_t GetPlayoutDeviceName(uint16_t index, char name[kAdmDeviceNameSize],
                                       char guid[kAdmDeviceNameSize]) = 0;
  virtual int32_t GetRecordingDeviceName(uint16_t index, char name[kAdmDeviceNameSize],
                                         char guid[kAdmDeviceNameSize]) = 0;
  virtual int32_t GetCurrentPlayoutDevice(char id[kAdmDeviceNameSize]) = 0;
  virtual int32_t GetCurrentRecordingDevice(char id[kAdmDeviceNameSize]) = 0;
  virtual int32_t GetCurrentPlayoutDeviceName(char name[kAdmDeviceNameSize]) = 0;
  virtual int32_t GetCurrentRecordingDeviceName(char name[kAdmDeviceNameSize]) = 0;
  virtual int32_t GetCurrentPlayoutDeviceType(int32_t& type) = 0;
  virtual int32_t GetCurrentRecordingDeviceType(int32_t& type) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetPlayoutDevice(const char* name) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(const char* name) = 0;
  virtual int32_t SetPlayoutDevice(WindowsDeviceType kind) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType kind) = 0;
  virtual int32_t PlayoutIsAvailable(bool& available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool IsPlayoutInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool& available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool IsRecordingInitialized() const = 0;

  // Pass-through operations that no device here gives a role; the module forwards them and
  // nothing in the system tells their answers apart. The answers given here are the external
  // device's; the idle layer refuses the ones it does not share. The last of these five has no
  // effect.
  virtual int32_t PassFlagA(bool flag) { (void)flag; return -1; }
  virtual int32_t PassFlagB(bool flag) { (void)flag; return -1; }
  virtual int32_t PassValueA(int32_t value) { (void)value; return -1; }
  virtual int32_t PassValueB(int32_t value) { (void)value; return -1; }
  virtual int32_t PassFlagC(bool flag) { (void)flag; return 0; }

  virtual int32_t InitLoopbackRecording() = 0;
  virtual int32_t StartLoopbackRecording() = 0;
  virtual int32_t StopLoopbackRecording() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool IsPlaying() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool IsRecording() const = 0;

  // Pass-through, no effect.
  virtual int32_t PassOperationC() { return 0; }

  virtual int32_t SetAutomaticGain(bool enable) = 0;
  virtual bool IsAutomaticGainOn() const = 0;
  virtual int32_t SetOutputChannelVolumes(uint16_t left, uint16_t right) = 0;
  virtual int32_t GetOutputChannelVolumes(uint16_t& left, uint16_t& right) const = 0;
  virtual int32_t SpeakerIsAvailable(bool& available) = 0;
  virtual int32_t PrepareSpeaker() = 0;
  virtual bool IsSpeakerPrepared() const = 0;
  virtual int32_t MicrophoneIsAvailable(bool& available) = 0;
  virtual int32_t PrepareMicrophone() = 0;
  virtual bool IsMicrophonePrepared() const = 0;
  virtual int32_t SpeakerVolumeIsAvailable(bool& available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t GetSpeakerVolume(uint32_t& volume) const = 0;
  virtual int32_t GetMaxSpeakerVolume(uint32_t& volume) const = 0;
  virtual int32_t GetMinSpeakerVolume(uint32_t& volume) const = 0;
  virtual int32_t GetSpeakerVolumeStep(uint16_t& step) const = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t GetMicrophoneVolume(uint32_t& volume) const = 0;
  virtual int32_t GetMaxMicrophoneVolume(uint32_t& volume) const = 0;
  virtual int32_t GetMinMicrophoneVolume(uint32_t& volume) const = 0;
  virtual int32_t GetMicrophoneVolumeStep(uint16_t& step) const = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t GetSpeakerMute(bool& enabled) const = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t GetMicrophoneMute(bool& enabled) const = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t GetMicrophoneBoost(bool& enabled) const = 0;
  virtual int32_t StereoPlayoutIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t GetStereoPlayout(bool& enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t GetStereoRecording(bool& enabled) const = 0;
  virtual int32_t SetPlayoutBufferSize(BufferType type, uint16_t sizeMS) = 0;
  virtual int32_t GetPlayoutBufferSize(BufferType& type, uint16_t& sizeMS) const = 0;
  virtual int32_t GetPlayoutDelay(uint16_t& delayMS) const = 0;
  virtual int32_t GetRecordingDelay(uint16_t& delayMS) const = 0;

  // Pass-through, no effect.
  virtual int32_t PassOperationA() { return 0; }
  virtual int32_t PassOperationB() { return 0; }

  virtual int32_t GetCPULoad(uint16_t& load) const = 0;
  virtual int32_t SetRecordingSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool& enabled) const = 0;
  virtual int32_t ResetAudioDevice() = 0;
  virtual int32_t SoundDeviceControl(uint32_t a, uint32_t b, uint32_t c, uint32_t d) = 0;

  // Pass-through, refused.
  virtual int32_t PassOperationE() { return -1; }

  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual bool BuiltInAECIsEnabled() const = 0;
  virtual int32_t SetAudioMode(int32_t mode) = 0;
  virtual int32_t GetAudioMode(int32_t& mode) const = 0;

  // A query that always answers false and -1, and six further operations without effect; the
  // module forwards only the second of the six (PassOperationD).
  virtual int32_t PassQueryA(bool& value) const {
    value = false;
    return -1;
  }
  virtual int32_t PassOperationF() { return 0; }
  virtual int32_t PassOperationD() { return 0; }
  virtual int32_t PassOperationG() { return 0; }
  virtual int32_t PassOperationH() { return 0; }
  virtual int32_t PassOperationI() { return 0; }
  virtual int32_t PassOperationJ() { return 0; }

  virtual bool HasPlayoutWarning() const = 0;
  virtual bool HasPlayoutError() const = 0;
  virtual bool HasRecordingWarning() const = 0;
  virtual bool HasRecordingError() const = 0;
  virtual void ClearPlayoutWarning() = 0;
  virtual void ClearPlayoutError() = 0;
  virtual void ClearRecordingWarning() = 0;
  virtual void ClearRecordingError() = 0;
  virtual void SetAudioDeviceBuffer(AudioDeviceBuffer* buffer) = 0;
  virtual ~AudioDeviceLayer() {}

  // The two forwarders to the event observer: the device's own warning or error code, to the
  // observer's OnDeviceWarning / OnDeviceError when one is set. The module never calls them.
  virtual void ReportDeviceWarning(int32_t warning) = 0;
  virtual void ReportDeviceError(int32_t error) = 0;

  // The event observer the module hands over (not owned; may be null).
  virtual void SetEventObserver(AudioDeviceEventObserver* observer) { (void)observer; }
};

}  // namespace TavroRTC
