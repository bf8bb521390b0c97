// The audio device module: owns the idle and the external device layer, the device buffer that
// links them to the chat engine's AudioTransport, and the polling of device errors and
// warnings for the chat engine's observer.
//
// Threads: API calls come from the chat engine's threads; Process runs on the engine's monitor
// thread; blocks move on the device layer's own thread through the buffer. The event-callback
// lock guards the observer (SetEventObserver and each report in Process); the audio-callback
// lock guards SetAudioTransport. The layers and the buffer carry their own locks; no two of
// these locks are ever held together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/audio_device_external.h"
#include "modules/audio_device/idle_audio_device.h"
#include "modules/audio_device/interface/audio_device.h"
#include "system_wrappers/interface/atomic32.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

// Millisecond clock of the warning spacing and the process period: both are durations, so it
// is the engine's monotonic tick clock.
class AudioDeviceUtility {
 public:
  int32_t Init() { return 0; }
  // TickTime's milliseconds, kept to 32 bits (the spacing arithmetic is modulo 2^32).
  static uint32_t GetTimeInMS();
  // For terminal tools: waits for one key on standard input, with echo and line mode off while
  // it waits (a terminal only); a newline left from earlier input is passed over for the key
  // after it.
  static void WaitForKey();
  // True when the first `length` characters of a and b match, ignoring case (a shorter string
  // matches only up to its end).
  static bool StringCompare(const char* a, const char* b, uint32_t length);
};

class AudioDeviceModuleImpl : public AudioDeviceModule {
 public:
  // Spacing of playout/recording warnings passed to the observer.
  static const uint32_t kWarningSpacingMs = 5000;
  static const int32_t kProcessPeriodMs = 1000;

  static AudioDeviceModuleImpl* Create(tavro::media::MediaEngineContext* context, int32_t id,
                                       AudioLayer audioLayer);

  // The clock read by Process and TimeUntilNextProcess; tests drive the warning spacing with it.
  void SetClockForTesting(std::function<uint32_t()> clock);
  AudioDeviceBuffer* audio_buffer() { return &buffer_; }
  AudioDeviceExternal* external_device() { return external_.get(); }

  int32_t ChangeModuleId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;
  int32_t AddRef() override;
  int32_t Release() override;

  int32_t GetAudioDeviceLayer(AudioLayer& layer) const override;
  int32_t SetExternalDeviceEnabled(bool enabled) override;
  int32_t LastError() const override { return last_error_; }
  int32_t SetEventObserver(AudioDeviceEventObserver* observer) override;
  int32_t SetAudioTransport(AudioTransport* transport) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool IsInitialized() const override;

  int16_t GetNumOfPlayoutDevices() override;
  int16_t GetNumOfRecordingDevices() override;
  int32_t GetPlayoutDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t GetRecordingDeviceName(uint16_t index, char* name, char* guid) override;
  int32_t GetCurrentPlayoutDevice(char* id) override;
  int32_t GetCurrentRecordingDevice(char* id) override;
  int32_t GetCurrentPlayoutDeviceName(char* name) override;
  int32_t GetCurrentRecordingDeviceName(char* name) override;
  int32_t GetCurrentPlayoutDeviceType(int32_t* type) override;
  int32_t GetCurrentRecordingDeviceType(int32_t* type) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType kind) override;
  int32_t SetPlayoutDevice(const char* name) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType kind) override;
  int32_t SetRecordingDevice(const char* name) override;

  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool IsPlayoutInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool IsRecordingInitialized() const override;
  int32_t PassFlagA(bool flag) override;
  int32_t PassFlagB(bool flag) override;
  int32_t PassValueA(int32_t value) override;
  int32_t PassValueB(int32_t value) override;
  int32_t PassFlagC(bool flag) override;
  int32_t InitLoopbackRecording() override;
  int32_t StartLoopbackRecording() override;
  int32_t StopLoopbackRecording() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool IsPlaying() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool IsRecording() const override;

  int32_t SetAutomaticGain(bool enable) override;
  bool IsAutomaticGainOn() const override;
  int32_t SetOutputChannelVolumes(uint16_t left, uint16_t right) override;
  int32_t GetOutputChannelVolumes(uint16_t* left, uint16_t* right) const override;
  int32_t SpeakerIsAvailable(bool* available) override;
  int32_t PrepareSpeaker() override;
  bool IsSpeakerPrepared() const override;
  int32_t MicrophoneIsAvailable(bool* available) override;
  int32_t PrepareMicrophone() override;
  bool IsMicrophonePrepared() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t GetSpeakerVolume(uint32_t* volume) const override;
  int32_t GetMaxSpeakerVolume(uint32_t* volume) const override;
  int32_t GetMinSpeakerVolume(uint32_t* volume) const override;
  int32_t GetSpeakerVolumeStep(uint16_t* step) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t GetMicrophoneVolume(uint32_t* volume) const override;
  int32_t GetMaxMicrophoneVolume(uint32_t* volume) const override;
  int32_t GetMinMicrophoneVolume(uint32_t* volume) const override;
  int32_t GetMicrophoneVolumeStep(uint16_t* step) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t GetSpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t GetMicrophoneMute(bool* enabled) const override;
  int32_t MicrophoneBoostIsAvailable(bool* available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t GetMicrophoneBoost(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t GetStereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t GetStereoRecording(bool* enabled) const override;
  int32_t SetRecordingChannel(ChannelType channel) override;
  int32_t RecordingChannel(ChannelType* channel) const override;
  int32_t SetPlayoutBufferSize(BufferType type, uint16_t sizeMS) override;
  int32_t GetPlayoutBufferSize(BufferType* type, uint16_t* sizeMS) const override;
  int32_t GetPlayoutDelay(uint16_t* delayMS) const override;
  int32_t GetRecordingDelay(uint16_t* delayMS) const override;
  int32_t PassOperationA() override;
  int32_t PassOperationB() override;
  int32_t GetCPULoad(uint16_t* load) const override;

  int32_t StartOutputFileRecording(const char* fileName) override;
  int32_t StopOutputFileRecording() override;
  int32_t StartInputFileRecording(const char* fileName) override;
  int32_t StopInputFileRecording() override;

  int32_t SetRecordingSampleRate(uint32_t samplesPerSec) override;
  int32_t RecordingSampleRate(uint32_t* samplesPerSec) const override;
  int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) override;
  int32_t PlayoutSampleRate(uint32_t* samplesPerSec) const override;
  int32_t ResetAudioDevice() override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;
  int32_t PassOperationC() override;
  int32_t SoundDeviceControl(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  int32_t PassOperationD() override;
  int32_t PassOperationE() override;
  bool BuiltInAECIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() const override;
  int32_t SetAudioMode(int32_t mode) override;
  int32_t GetAudioMode(int32_t* mode) const override;

  int32_t RecordedDataCount() const override;
  int32_t PlayoutRequestCount() const override;
  int32_t GetRecordingStatusCode() const override;
  int32_t GetPlayoutStatusCode() const override;

 protected:
  AudioDeviceModuleImpl(tavro::media::MediaEngineContext* context, int32_t id,
                        AudioLayer audioLayer);
  ~AudioDeviceModuleImpl() override;

 private:
  uint32_t Now() const { return clock_(); }
  void ReportWarning(AudioDeviceEventObserver::WarningCode code, const char* trace,
                     uint32_t& lastReport, uint32_t now);
  // A null argument: last error 1 and true.
  bool NullArgument(const void* argument) const;
  // The availability queries: preset false, forward, hand the answer out and trace it with line
  // (one %d).
  int32_t Availability(bool* available, int32_t (AudioDeviceLayer::*query)(bool&),
                       const char* line) const;
  // A query of one value: preset 0, forward, -1 when the layer fails (the caller then holds 0),
  // else the value out (traced with line, which has one %u, unless line is null).
  template <typename T>
  int32_t Query(T* out, int32_t (AudioDeviceLayer::*query)(T&) const, const char* line) const;

  tavro::media::MediaEngineContext* const context_;
  const std::unique_ptr<CriticalSectionWrapper> module_lock_;
  const std::unique_ptr<CriticalSectionWrapper> event_lock_;
  const std::unique_ptr<CriticalSectionWrapper> audio_lock_;
  AudioDeviceEventObserver* observer_ = nullptr;
  std::unique_ptr<AudioDeviceUtility> utility_;
  AudioDeviceLayer* layer_ = nullptr;
  AudioDeviceBuffer buffer_;
  int32_t rec_status_[2] = {0, 0};
  int32_t play_status_[2] = {0, 0};
  std::unique_ptr<IdleAudioDevice> idle_;
  std::unique_ptr<AudioDeviceExternal> external_;
  bool external_enabled_ = false;
  std::unique_ptr<AudioDeviceExternalExtend> extend_;
  bool external_capture_ = false;
  bool external_render_ = false;
  int32_t id_;
  const AudioLayer audio_layer_;
  std::function<uint32_t()> clock_;
  uint32_t last_process_time_ = 0;
  int32_t platform_code_ = 3;
  bool initialized_ = false;
  mutable int32_t last_error_ = 0;
  uint32_t last_play_warning_ = 0;
  uint32_t last_rec_warning_ = 0;
  AtomicInt32 ref_count_;
};

}  // namespace TavroRTC
