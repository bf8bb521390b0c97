// Callbacks of the audio device module: the transport that moves 10 ms blocks between the
// device and the chat engine, and the observer that hears device errors and warnings. Both are
// implemented by the chat engine; the module only calls them, from its own threads.
#pragma once

#include <cstdint>
#include <memory>

namespace TavroRTC {

// Wakes a timer-driven device that sleeps because playout had nothing to do. Called with the
// monotonic time (us) at which the new work arrived, from any thread; cheap and lock-free for
// the caller (it only sets the device's own wake-up).
class PlayoutWake {
 public:
  virtual void Wake(int64_t arrivalUs) = 0;

 protected:
  virtual ~PlayoutWake() {}
};

// How a timer-driven device may go on after the steps of one wake-up.
struct PlayoutPlan {
  // Exact 10 ms steps it may run per wake-up (each still served as its own block).
  int stepsPerWake = 1;
  // Nothing to pull until the wake handed to PlanPlayout is called: the device may sleep.
  bool idle = false;
  // The played block is used (else the device need not copy it out).
  bool playoutUsed = true;
  // The captured side is used (else the device need not push its blocks).
  bool captureUsed = true;
};

// Each call carries one block of interleaved int16 samples; "bytes per sample" counts every
// channel of one sample instant (2 x channels).
class AudioTransport {
 public:
  // A captured block. newMicLevel is written back by the engine (0 when it has no opinion).
  virtual int32_t PushRecordedData(const void* audioSamples, uint32_t nSamples,
                                   uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec, uint32_t totalDelayMS,
                                   int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                   uint32_t& newMicLevel) = 0;
  // Fills audioSamples with nSamples x nBytesPerSample bytes of playout and reports the
  // samples per channel it wrote.
  virtual int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec, void* audioSamples,
                                   uint32_t& nSamplesOut) = 0;
  virtual int32_t PushLoopbackData(const void* audioSamples, uint32_t nSamples,
                                   uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec) = 0;
  // Timer-driven devices only. The 10 ms step the next NeedMorePlayData serves, as a time of
  // the device's monotonic clock (us): work that arrived after it waits for a later step, so
  // what is played does not depend on how punctually the device woke, or how long it was held
  // up. A device whose steps end (playout stopped, its thread ended) says so once with
  // kPlayoutStepsEnd: from then on nothing waits for a step.
  static constexpr int64_t kPlayoutStepsEnd = -1;
  virtual void BeginPlayoutStep(int64_t stepUs) { (void)stepUs; }
  // After the steps of one wake-up. The transport may keep wake (until it calls it once, or
  // until the next call) when it answers idle; a kept wake that outlives the device only wakes
  // nobody. The default keeps one step per wake-up, both
  // sides moved, never idle.
  virtual PlayoutPlan PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
    (void)wake;
    return PlayoutPlan();
  }

 protected:
  virtual ~AudioTransport() {}
};

class AudioDeviceEventObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 2, kPlayoutWarning = 3 };

  virtual void OnErrorIsReported(ErrorCode error) = 0;
  virtual void OnWarningIsReported(WarningCode warning) = 0;
  // A warning or error code of the device itself, passed on unchanged by the device layer's two
  // forwarders (through the device buffer); the chat engine reports it as an engine warning or
  // error.
  virtual void OnDeviceWarning(int32_t warning) = 0;
  virtual void OnDeviceError(int32_t error) = 0;

 protected:
  virtual ~AudioDeviceEventObserver() {}
};

// Which audio back end a device layer is; the recorder only ever runs kDummyAudio.
enum AudioLayer : int32_t {
  kPlatformDefaultAudio = 0,
  kWindowsWaveAudio = 1,
  kWindowsCoreAudio = 2,
  kLinuxAlsaAudio = 4,
  kDummyAudio = 6,
};

// Codes returned by the module when the device layer fails.
enum AudioDeviceModuleError : int32_t {
  kAdmErrDeviceInit = 1005,
  kAdmErrInitPlayout = 1008,
  kAdmErrStartPlayout = 1009,
  kAdmErrStopPlayout = 1010,
  kAdmErrInitRecording = 1011,
  kAdmErrStartRecording = 1012,
  kAdmErrStopRecording = 1013,
  kAdmErrInitLoopback = 1022,
  kAdmErrStartLoopback = 1023,
  kAdmErrStopLoopback = 1024,
};

// Sizes shared by the device layers: one block buffer holds 10 ms at 192 kHz mono.
const uint32_t kAdmMaxBlockBytes = 3840;
const uint32_t kAdmDefaultSampleRate = 48000;
const uint32_t kAdmDeviceNameSize = 128;

}  // namespace TavroRTC
