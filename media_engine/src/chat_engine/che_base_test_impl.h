// The file writer of the conversation recording and its WAV implementation.
//
// AudioFileWriter: the ten operations a recording writes through. WavFileWriter writes 16-bit
// mono PCM WAV files: a 44-byte header, then the samples; the sizes in the header are brought up
// to date every update interval and at Close, so a file cut short by a crash still reads back up
// to its last update. Neither has a lock: the owner serialises the calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "chat_engine/audio_engine_modules.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace tavro {
namespace media {
class IJitterStatistics;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

class AudioFrame;
class AudioLevel;

// The audio path of the device test bench: takes the device's place of the engine while a
// device is tested without a call, reports the captured level as the local speaker level every
// interval + 1 blocks, and plays nothing (no file player or recorder is part of this engine).
// One lock guards every operation; the device threads call the transport side, the controlling
// thread the rest. Owned by the engine, destroyed after the device module has let go of it.
class ChEBaseTestImpl : public che::AudioTransport {
 public:
  static constexpr int kNullFileName = 10036;

  explicit ChEBaseTestImpl(che::ProcessingModule* processing);
  ~ChEBaseTestImpl() override;

  int32_t PushRecordedData(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                           uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                           int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                           uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                           uint32_t samplesPerSec, void* audioSamples,
                           uint32_t& nSamplesOut) override;
  int32_t PushLoopbackData(const void*, uint32_t, uint8_t, uint8_t, uint32_t) override {
    return -1;
  }
  int32_t OnReserved() override { return 0; }

  int SetReportCallback(tavro::media::IJitterStatistics* callback);
  int SetReportInterval(int milliseconds);
  // 10036 for a null path; -1 otherwise (no file player).
  int StartTestPlayout(const char* path, int bitrate);
  int StopTestPlayout();
  int StartTestRecording(const char* fileName, int rate, int samplesPerBlock);
  int StopTestRecording();

 private:
  std::unique_ptr<CriticalSectionWrapper> lock_;
  che::ProcessingModule* processing_;
  tavro::media::IJitterStatistics* callback_ = nullptr;
  int reportInterval_ = 0;
  int reportCounter_ = 0;
  int smoothedLevel_ = 0;
  std::unique_ptr<AudioLevel> meter_;
  std::unique_ptr<AudioFrame> levelFrame_;
  bool testPlayoutActive_ = false;
  bool testRecordingActive_ = false;
  // The rate a test recording would be made at; kept for when a file recorder exists.
  [[maybe_unused]] int16_t testRecordingRate_ = 32000;
  bool amrFile_ = false;
};

class AudioFileWriter {
 public:
  virtual bool Open(const char* path, int sampleRate, int channels, int quality) = 0;
  // One block of the samples per write.
  virtual void Write(const int16_t* samples) = 0;
  virtual void Close() = 0;
  virtual void SetChannels(int channels) = 0;
  virtual void SetSampleRate(int rate) = 0;
  virtual void SetSamplesPerWrite(int samples) = 0;
  virtual void Flush() = 0;
  virtual int Reserved1() = 0;
  virtual int Reserved2() = 0;
  // false while the writer must not be replaced by a new recording.
  virtual bool Replaceable() = 0;
  virtual ~AudioFileWriter() {}
};

class WavFileWriter : public AudioFileWriter {
 public:
  static constexpr int kHeaderBytes = 44;
  explicit WavFileWriter(int updateIntervalMs = 4000) : updateIntervalMs_(updateIntervalMs) {}
  ~WavFileWriter() override { Close(); }
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // false (and no file) when the path cannot be opened for writing; quality is not used.
  bool Open(const char* path, int sampleRate, int channels, int quality) override;
  void Write(const int16_t* samples) override;
  void Close() override;
  void SetChannels(int channels) override { channels_ = channels; }
  void SetSampleRate(int rate) override { sampleRate_ = rate; }
  void SetSamplesPerWrite(int samples) override { samplesPerWrite_ = samples; }
  void Flush() override {}
  int Reserved1() override { return 0; }
  int Reserved2() override { return 0; }
  bool Replaceable() override { return false; }

 private:
  void UpdateSizes();

  FILE* file_ = nullptr;
  int channels_ = 1;
  int sampleRate_ = 0;
  int samplesPerWrite_ = 0;
  int headerBytes_ = 0;
  int64_t writtenSamples_ = 0;
  int64_t lastUpdateMs_ = 0;
  const int updateIntervalMs_;
};

}  // namespace TavroRTC
