// The file writer of the conversation recording and its WAV implementation.
//
// AudioFileWriter: the ten operations a recording writes through. WavFileWriter writes 16-bit
// mono PCM WAV files: a 44-byte header, then the samples; the sizes in the header are brought up
// to date every update interval and at Close, so a file cut short by a crash still reads back up
// to its last update. Neither has a lock: the owner serialises the calls.
#pragma once

#include <cstdint>
#include <cstdio>

namespace TavroRTC {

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
