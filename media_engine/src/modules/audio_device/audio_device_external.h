// The recorder's audio "device": a 10 ms clock on its own thread
// "external_audio_module_thread". While playout runs, each 10 ms step pulls one block through
// the attached AudioDeviceBuffer (which calls the chat engine's NeedMorePlayData); while
// recording runs, each step pushes one block of the never-written (silent) record buffer.
//
// Steps: step k belongs to the time origin + k x 10 ms of the monotonic clock. The thread sleeps
// to the absolute time of its next step (no helper timer thread) and on each wake-up runs every
// step that is due, in order, each as its own 10 ms block: a late wake-up catches up, no block
// is skipped or enlarged. Before each pull the transport hears the step's time, so what it plays
// need not depend on when the thread actually woke. After a wake-up's steps the transport's
// plan says how to go on: several steps per wake-up (when its playout delay allows it), whether
// the played block and the capture side are used at all, and whether there is nothing to play;
// then the thread sleeps until the transport calls the wake it was given (with the time the new
// work arrived, from which the steps resume on the same grid).
//
// Threads: the sleeper's mutex guards only its wake flag and arrival time; it is taken last
// (a transport may wake the clock while holding its own locks) and never held while anything
// else is called. The clock owns the sleeper together with a transport that kept it as wake;
// the last owner destroys it. The steps run on the device thread and take no lock of the device; Init, Terminate,
// the Init and Stop operations, the delay getters and SetAudioDeviceBuffer are serialised by the
// device's lock. Starting a side is a handshake: the API thread sets a request, wakes the
// thread and waits (at most 10 s) for it to set the running flag; the request and running
// flags are atomics, as both threads read and write them.
#pragma once

#include <pthread.h>

#include <atomic>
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

// The clock's time and sleep: the monotonic clock, and a sleep to an absolute time that a
// wake ends early. It is the PlayoutWake the device hands its transport, and is shared with it,
// so that a wake kept past the device's end wakes nobody. Tests install their own.
class AudioClockSleeper : public PlayoutWake {
 public:
  static constexpr int64_t kForever = INT64_MAX;

  AudioClockSleeper();
  ~AudioClockSleeper() override;
  AudioClockSleeper(const AudioClockSleeper&) = delete;
  AudioClockSleeper& operator=(const AudioClockSleeper&) = delete;

  virtual int64_t NowUs();
  // Returns at deadlineUs, or at once when woken since the last sleep (the wake is consumed).
  virtual void SleepUntil(int64_t deadlineUs);
  // arrivalUs < 0: a wake without work (a start or stop request).
  void Wake(int64_t arrivalUs) override;
  // The earliest work arrival handed to Wake since the last call, or -1.
  virtual int64_t TakeArrival();

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
  bool woken_ = false;
  int64_t arrival_ = -1;
};

// Clocks made while it is set use this sleeper (tests; null restores the monotonic one).
void SetAudioClockSleeperForTesting(std::shared_ptr<AudioClockSleeper> sleeper);

// The 10 ms clock, the thread and the two sides shared by both external devices.
class ExternalAudioClock {
 public:
  static const char kThreadName[];
  static const int64_t kTickMs = 10;
  static const int64_t kTickUs = kTickMs * 1000;
  // The most steps one wake-up may run by plan (catching up after a late wake-up runs more).
  static constexpr int kMaxStepsPerWake = 50;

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
  void RunStep(int64_t stepUs);
  // Tells the transport once that the steps it was given have ended (playout stopped or the
  // thread ends), so that nothing waits for a step that will not come.
  void EndSteps();
  int64_t StepTime(int64_t step) const { return origin_us_ + step * kTickUs; }
  // The first step strictly after t.
  int64_t StepAfter(int64_t t) const;
  uint32_t ChooseRate();

  tavro::media::MediaEngineContext* const context_;
  const int32_t id_;
  AudioDeviceBuffer* buffer_ = nullptr;
  const std::unique_ptr<CriticalSectionWrapper> lock_;
  const std::shared_ptr<AudioClockSleeper> sleeper_;
  const std::unique_ptr<EventWrapper> rec_start_event_;
  const std::unique_ptr<EventWrapper> play_start_event_;
  ThreadWrapper* thread_ = nullptr;
  unsigned int thread_id_ = 0;

  int16_t rec_buffer_[kAdmMaxBlockBytes / 2] = {};
  int16_t play_buffer_[kAdmMaxBlockBytes / 2] = {};

  bool initialized_ = false;
  std::atomic<bool> recording_{false};
  std::atomic<bool> playing_{false};
  bool rec_is_initialized_ = false;
  bool play_is_initialized_ = false;
  std::atomic<bool> start_rec_{false};
  std::atomic<bool> start_play_{false};
  uint32_t device_rate_ = kAdmDefaultSampleRate;
  std::atomic<bool> stopping_{false};
  // Device thread only: the grid, the next step to run and the transport's last plan.
  int64_t origin_us_ = -1;
  int64_t next_step_ = 0;
  bool idle_ = false;
  PlayoutPlan plan_;
  bool steps_named_ = false;  // steps were named since the last end told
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
