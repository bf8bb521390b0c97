// The device layer active until the external device is enabled: it answers at once, reports
// success for Init and Terminate and failure for transport and controls, so starting playout
// or recording through the module fails with the module's init codes.
#pragma once

#include <atomic>

#include "modules/audio_device/audio_device_layer.h"

namespace TavroRTC {

// Apart from the observer pointer the class holds no state, so its answers don't depend on the
// order of calls. Most queries with an out-parameter leave it unwritten, whatever they return, so
// callers should initialise their variables first. PassFlagA, PassFlagB, PassValueA, PassValueB
// and PassFlagC aren't overridden and keep the base answers: -1 for the first four, 0 for the
// last.
class IdleAudioDevice : public AudioDeviceLayer {
 public:
  int32_t GetAudioDeviceLayer(AudioLayer&) const override { return -1; }
  int32_t Init() override { return 0; }
  int32_t Terminate() override { return 0; }
  // Constant, so it is true before Init and still true after Terminate; it can't be used to tell
  // whether Init has run.
  bool IsInitialized() const override { return true; }
  // The count is -1, not 0. A signed loop from 0 up to it runs no times, but converted to uint16_t
  // it becomes 65535, so test for a negative count before using it as a bound.
  int16_t GetNumOfPlayoutDevices() override { return -1; }
  int16_t GetNumOfRecordingDevices() override { return -1; }
  // The base declares these parameters as char arrays; array parameters are adjusted to pointers,
  // so char* is the same signature and overrides it.
  int32_t GetPlayoutDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t GetRecordingDeviceName(uint16_t, char*, char*) override { return -1; }
  int32_t GetCurrentPlayoutDevice(char*) override { return -1; }
  int32_t GetCurrentRecordingDevice(char*) override { return -1; }
  // The name and type queries answer 0, unlike the device queries above, yet store nothing. A
  // caller that goes on to print the name needs a buffer that was already terminated.
  int32_t GetCurrentPlayoutDeviceName(char*) override { return 0; }
  int32_t GetCurrentRecordingDeviceName(char*) override { return 0; }
  int32_t GetCurrentPlayoutDeviceType(int32_t&) override { return 0; }
  int32_t GetCurrentRecordingDeviceType(int32_t&) override { return 0; }
  // All three overloads have to be present: each is pure in the base, and declaring only some of
  // them here would also hide the others from calls made through this class.
  int32_t SetPlayoutDevice(uint16_t) override { return -1; }
  int32_t SetPlayoutDevice(const char*) override { return -1; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return -1; }
  int32_t SetRecordingDevice(uint16_t) override { return -1; }
  int32_t SetRecordingDevice(const char*) override { return -1; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return -1; }
  // Unavailability is reported by the return value alone; the bool is not set to false.
  int32_t PlayoutIsAvailable(bool&) override { return -1; }
  int32_t InitPlayout() override { return -1; }
  // Matches InitPlayout, which can't succeed here, so a caller that checks this before starting
  // stops at this point.
  bool IsPlayoutInitialized() const override { return false; }
  int32_t RecordingIsAvailable(bool&) override { return -1; }
  int32_t InitRecording() override { return -1; }
  bool IsRecordingInitialized() const override { return false; }
  int32_t InitLoopbackRecording() override { return -1; }
  int32_t StartLoopbackRecording() override { return -1; }
  int32_t StopLoopbackRecording() override { return -1; }
  int32_t StartPlayout() override { return -1; }
  // Stopping is refused too, even though nothing is playing, so a -1 from a stop call doesn't mean
  // that audio is still running.
  int32_t StopPlayout() override { return -1; }
  bool IsPlaying() const override { return false; }
  int32_t StartRecording() override { return -1; }
  int32_t StopRecording() override { return -1; }
  bool IsRecording() const override { return false; }
  int32_t SetAutomaticGain(bool) override { return -1; }
  bool IsAutomaticGainOn() const override { return false; }
  int32_t SetOutputChannelVolumes(uint16_t, uint16_t) override { return -1; }
  int32_t GetOutputChannelVolumes(uint16_t&, uint16_t&) const override { return -1; }
  int32_t SpeakerIsAvailable(bool&) override { return -1; }
  int32_t PrepareSpeaker() override { return -1; }
  bool IsSpeakerPrepared() const override { return false; }
  int32_t MicrophoneIsAvailable(bool&) override { return -1; }
  int32_t PrepareMicrophone() override { return -1; }
  bool IsMicrophonePrepared() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool&) override { return -1; }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  // The volume, mute, boost and stereo getters share one pattern: -1 and no store. A range
  // computed from the maximum and minimum is meaningless unless both calls returned 0.
  int32_t GetSpeakerVolume(uint32_t&) const override { return -1; }
  int32_t GetMaxSpeakerVolume(uint32_t&) const override { return -1; }
  int32_t GetMinSpeakerVolume(uint32_t&) const override { return -1; }
  int32_t GetSpeakerVolumeStep(uint16_t&) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool&) override { return -1; }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t GetMicrophoneVolume(uint32_t&) const override { return -1; }
  int32_t GetMaxMicrophoneVolume(uint32_t&) const override { return -1; }
  int32_t GetMinMicrophoneVolume(uint32_t&) const override { return -1; }
  int32_t GetMicrophoneVolumeStep(uint16_t&) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool&) override { return -1; }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t GetSpeakerMute(bool&) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool&) override { return -1; }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t GetMicrophoneMute(bool&) const override { return -1; }
  int32_t MicrophoneBoostIsAvailable(bool&) override { return -1; }
  int32_t SetMicrophoneBoost(bool) override { return -1; }
  int32_t GetMicrophoneBoost(bool&) const override { return -1; }
  int32_t StereoPlayoutIsAvailable(bool&) override { return -1; }
  int32_t SetStereoPlayout(bool) override { return -1; }
  int32_t GetStereoPlayout(bool&) const override { return -1; }
  int32_t StereoRecordingIsAvailable(bool&) override { return -1; }
  int32_t SetStereoRecording(bool) override { return -1; }
  int32_t GetStereoRecording(bool&) const override { return -1; }
  int32_t SetPlayoutBufferSize(BufferType, uint16_t) override { return -1; }
  int32_t GetPlayoutBufferSize(BufferType&, uint16_t&) const override { return -1; }
  // The two delay queries return 0 without storing a delay. A variable that held 40 before the
  // call still holds 40 afterwards, so start it at 0 if no delay is meant.
  int32_t GetPlayoutDelay(uint16_t&) const override { return 0; }
  int32_t GetRecordingDelay(uint16_t&) const override { return 0; }
  int32_t GetCPULoad(uint16_t&) const override { return -1; }
  // From here on the answers are the external device's.
  int32_t SetRecordingSampleRate(uint32_t) override;
  int32_t SetPlayoutSampleRate(uint32_t) override;
  int32_t SetLoudspeakerStatus(bool) override;
  int32_t GetLoudspeakerStatus(bool&) const override;
  int32_t ResetAudioDevice() override;
  int32_t SoundDeviceControl(uint32_t, uint32_t, uint32_t, uint32_t) override;
  // This query and BuiltInAECIsEnabled write an error trace on every call, so polling them fills
  // the log.
  bool BuiltInAECIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool) override;
  bool BuiltInAECIsEnabled() const override;
  int32_t SetAudioMode(int32_t) override;
  int32_t GetAudioMode(int32_t&) const override;
  // The four condition flags are constant, which is why the clear methods below have nothing to
  // reset. Device codes passed to the Report methods don't raise them either.
  bool HasPlayoutWarning() const override { return false; }
  bool HasPlayoutError() const override { return false; }
  bool HasRecordingWarning() const override { return false; }
  bool HasRecordingError() const override { return false; }
  void ClearPlayoutWarning() override {}
  void ClearPlayoutError() override {}
  void ClearRecordingWarning() override {}
  void ClearRecordingError() override {}
  // The pointer is dropped, so no audio data passes between this layer and the buffer.
  void SetAudioDeviceBuffer(AudioDeviceBuffer*) override {}
  // The pass-through operations it does not share with the external device.
  int32_t PassOperationA() override { return -1; }
  int32_t PassOperationB() override { return -1; }
  int32_t PassOperationC() override { return -1; }
  // It has no buffer: the observer the module handed over is called directly.
  void SetEventObserver(AudioDeviceEventObserver* observer) override { observer_ = observer; }
  // The pointer is loaded once into a local, so the null test and the call use the same value even
  // if SetEventObserver stores another in between. With no observer set the code is dropped, not
  // queued.
  void ReportDeviceWarning(int32_t warning) override {
    if (AudioDeviceEventObserver* o = observer_.load()) o->OnDeviceWarning(warning);
  }
  void ReportDeviceError(int32_t error) override {
    if (AudioDeviceEventObserver* o = observer_.load()) o->OnDeviceError(error);
  }

 private:
  // Not owned. Being atomic protects only the pointer, not the lifetime of what it points to: the
  // observer must outlive any report already in progress, even after null has been stored here.
  std::atomic<AudioDeviceEventObserver*> observer_{nullptr};
};

}  // namespace TavroRTC
