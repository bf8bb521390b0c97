// The recorder's audio "device": a periodic 10 ms timer on the thread
// "external_audio_module_thread". While playout runs, each tick pulls one 10 ms block through
// the attached AudioDeviceBuffer (which calls the chat engine's NeedMorePlayData); while
// recording runs, each tick pushes one block of the never-written (silent) record buffer.
//
// Threads: the tick runs on the device thread and takes no lock; Init, Terminate, the Init and
// Stop operations, the delay getters and SetAudioDeviceBuffer are serialised by the device's
// lock. Starting a side is a handshake: the API thread sets a request and waits (at most 10 s)
// for the next tick to set the running flag.
//
// Drift: the tick counts blocks against TickTime; once the count falls more than 40 ms behind,
// each tick signals the timer once more, so blocks are caught up back to back, never enlarged.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/audio_device/audio_device_layer.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}
}  // namespace tavro

namespace TavroRTC {

// The timer, the thread and the two sides shared by both external devices.
class ExternalAudioClock {
 public:
  static const char kThreadName[];
  static const int64_t kTickMs = 10;
  static const int64_t kLagToleranceMs = 40;

  ExternalAudioClock(tavro::media::MediaEngineContext* context, int32_t id);
  ~ExternalAudioClock();

  int32_t Init();
  int32_t Terminate();
  int32_t InitPlayout();
  int32_t InitRecording();
  int32_t StartPlayout();
  int32_t StopPlayout();
  int32_t StartRecording();
  int32_t StopRecording();
  void SetAudioDeviceBuffer(AudioDeviceBuffer* buffer);
  // The attached buffer (read under the lock, for calls from other threads than the tick).
  AudioDeviceBuffer* attached_buffer();

  bool initialized() const { return initialized_; }
  bool playing() const { return playing_; }
  bool recording() const { return recording_; }
  bool playout_initialized() const { return play_is_initialized_; }
  bool recording_initialized() const { return rec_is_initialized_; }
  // The rate chosen by the last Init.
  uint32_t device_rate() const { return device_rate_; }

  CriticalSectionWrapper* lock() { return lock_.get(); }
  uint16_t play_index = 0;
  uint16_t rec_index = 0;
  bool play_specified = true;
  bool rec_specified = true;

 private:
  static bool Run(void* obj);
  bool Tick();
  uint32_t ChooseRate();

  tavro::media::MediaEngineContext* const context_;
  const int32_t id_;
  AudioDeviceBuffer* buffer_ = nullptr;
  const std::unique_ptr<CriticalSectionWrapper> lock_;
  const std::unique_ptr<EventWrapper> timer_event_;
  const std::unique_ptr<EventWrapper> rec_start_event_;
  const std::unique_ptr<EventWrapper> play_start_event_;
  ThreadWrapper* thread_ = nullptr;
  unsigned int thread_id_ = 0;

  int16_t rec_buffer_[kAdmMaxBlockBytes / 2] = {};
  int16_t play_buffer_[kAdmMaxBlockBytes / 2] = {};

  bool initialized_ = false;
  volatile bool recording_ = false;
  volatile bool playing_ = false;
  bool rec_is_initialized_ = false;
  bool play_is_initialized_ = false;
  volatile bool start_rec_ = false;
  volatile bool start_play_ = false;
  uint32_t device_rate_ = kAdmDefaultSampleRate;
  int64_t clock_start_ms_ = 0;
  int64_t tick_count_ = 0;
};

class AudioDeviceExternal : public AudioDeviceLayer {
 public:
  AudioDeviceExternal(tavro::media::MediaEngineContext* context, int32_t id);
  ~AudioDeviceExternal() override;

  int32_t GetAudioDeviceLayer(AudioLayer& layer) const override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool IsInitialized() const override;
  int16_t GetNumOfPlayoutDevices() override;
  int16_t GetNumOfRecordingDevices() override;
  int32_t GetPlayoutDeviceName(uint16_t index, char name[kAdmDeviceNameSize],
                               char guid[kAdmDeviceNameSize]) override;
  int32_t GetRecordingDeviceName(uint16_t index, char name[kAdmDeviceNameSize],
                                 char guid[kAdmDeviceNameSize]) override;
  int32_t GetCurrentPlayoutDevice(char id[kAdmDeviceNameSize]) override;
  int32_t GetCurrentRecordingDevice(char id[kAdmDeviceNameSize]) override;
  int32_t GetCurrentPlayoutDeviceName(char name[kAdmDeviceNameSize]) override;
  int32_t GetCurrentRecordingDeviceName(char name[kAdmDeviceNameSize]) override;
  int32_t GetCurrentPlayoutDeviceType(int32_t& type) override;
  int32_t GetCurrentRecordingDeviceType(int32_t& type) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(const char* name) override;
  int32_t SetPlayoutDevice(WindowsDeviceType kind) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(const char* name) override;
  int32_t SetRecordingDevice(WindowsDeviceType kind) override;
  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t InitPlayout() override;
  bool IsPlayoutInitialized() const override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t InitRecording() override;
  bool IsRecordingInitialized() const override;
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
  int32_t GetOutputChannelVolumes(uint16_t& left, uint16_t& right) const override;
  int32_t SpeakerIsAvailable(bool& available) override;
  int32_t PrepareSpeaker() override;
  bool IsSpeakerPrepared() const override;
  int32_t MicrophoneIsAvailable(bool& available) override;
  int32_t PrepareMicrophone() override;
  bool IsMicrophonePrepared() const override;
  int32_t SpeakerVolumeIsAvailable(bool& available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t GetSpeakerVolume(uint32_t& volume) const override;
  int32_t GetMaxSpeakerVolume(uint32_t& volume) const override;
  int32_t GetMinSpeakerVolume(uint32_t& volume) const override;
  int32_t GetSpeakerVolumeStep(uint16_t& step) const override;
  int32_t MicrophoneVolumeIsAvailable(bool& available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t GetMicrophoneVolume(uint32_t& volume) const override;
  int32_t GetMaxMicrophoneVolume(uint32_t& volume) const override;
  int32_t GetMinMicrophoneVolume(uint32_t& volume) const override;
  int32_t GetMicrophoneVolumeStep(uint16_t& step) const override;
  int32_t SpeakerMuteIsAvailable(bool& available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t GetSpeakerMute(bool& enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool& available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t GetMicrophoneMute(bool& enabled) const override;
  int32_t MicrophoneBoostIsAvailable(bool& available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t GetMicrophoneBoost(bool& enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool& available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t GetStereoPlayout(bool& enabled) const override;
  int32_t StereoRecordingIsAvailable(bool& available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t GetStereoRecording(bool& enabled) const override;
  int32_t SetPlayoutBufferSize(BufferType type, uint16_t sizeMS) override;
  int32_t GetPlayoutBufferSize(BufferType& type, uint16_t& sizeMS) const override;
  int32_t GetPlayoutDelay(uint16_t& delayMS) const override;
  int32_t GetRecordingDelay(uint16_t& delayMS) const override;
  int32_t GetCPULoad(uint16_t& load) const override;
  int32_t SetRecordingSampleRate(uint32_t samplesPerSec) override;
  int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) const override;
  int32_t ResetAudioDevice() override;
  int32_t SoundDeviceControl(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  bool BuiltInAECIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() const override;
  int32_t SetAudioMode(int32_t mode) override;
  int32_t GetAudioMode(int32_t& mode) const override;
  bool HasPlayoutWarning() const override { return play_warning_ != 0; }
  bool HasPlayoutError() const override { return play_error_ != 0; }
  bool HasRecordingWarning() const override { return rec_warning_ != 0; }
  bool HasRecordingError() const override { return rec_error_ != 0; }
  void ClearPlayoutWarning() override { play_warning_ = 0; }
  void ClearPlayoutError() override { play_error_ = 0; }
  void ClearRecordingWarning() override { rec_warning_ = 0; }
  void ClearRecordingError() override { rec_error_ = 0; }
  void SetAudioDeviceBuffer(AudioDeviceBuffer* buffer) override;
  void SetEventObserver(AudioDeviceEventObserver* observer) override { observer_ = observer; }
  // Through the attached buffer, which always has the module's observer: the module registers
  // the observer before it enables this layer and does not hand it on at the switch.
  void ReportDeviceWarning(int32_t warning) override;
  void ReportDeviceError(int32_t error) override;

  uint32_t device_rate() const { return clock_.device_rate(); }
  // The device itself never raises these; tests of the module's reporting do.
  void RaiseStatusForTesting(bool playWarning, bool playError, bool recWarning, bool recError) {
    play_warning_ = playWarning;
    play_error_ = playError;
    rec_warning_ = recWarning;
    rec_error_ = recError;
  }

 private:
  const int32_t id_;
  AudioDeviceEventObserver* observer_ = nullptr;
  mutable ExternalAudioClock clock_;
  int32_t play_delay_ = 0;
  int32_t rec_delay_ = 0;
  uint16_t play_warning_ = 0;
  uint16_t play_error_ = 0;
  uint16_t rec_warning_ = 0;
  uint16_t rec_error_ = 0;
};

// A second timer device for externally captured or rendered audio: the module routes only the
// initialise/start/stop operations of that side to it.
class AudioDeviceExternalExtend {
 public:
  AudioDeviceExternalExtend(tavro::media::MediaEngineContext* context, int32_t id);
  ~AudioDeviceExternalExtend();
  void SetAudioDeviceBuffer(AudioDeviceBuffer* buffer) { clock_.SetAudioDeviceBuffer(buffer); }
  int32_t Init() { return clock_.Init(); }
  int32_t Terminate() { return clock_.Terminate(); }
  int32_t InitPlayout() { return clock_.InitPlayout(); }
  int32_t InitRecording() { return clock_.InitRecording(); }
  int32_t StartPlayout() { return clock_.StartPlayout(); }
  int32_t StopPlayout() { return clock_.StopPlayout(); }
  int32_t StartRecording() { return clock_.StartRecording(); }
  int32_t StopRecording() { return clock_.StopRecording(); }

 private:
  const int32_t id_;
  ExternalAudioClock clock_;
};

}  // namespace TavroRTC
