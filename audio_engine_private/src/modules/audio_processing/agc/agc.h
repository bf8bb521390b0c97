// Speech loudness against a target level for the newer gain controller: the voice activity
// detector gives per-10 ms RMS values and voice probabilities, a loudness histogram over the
// last 100 of them weighs the RMS values by their probability, and GetRmsErrorDb turns the
// histogram into the dB the signal lacks (positive) or has too much (negative).
//
// The operations are virtual so that a test can stand in for the analysis. Single-threaded:
// AgcManagerDirect owns it and calls it from the module's capture pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace TavroRTC {

class Histogram;
class VoiceActivityDetector;

class Agc {
 public:
  Agc();
  virtual ~Agc();

  // Share of samples at full scale (32767 or -32768); length 0 stops the process.
  virtual float AnalyzePreproc(const int16_t* audio, size_t length);
  // One 10 ms chunk (the detector's rules on length and rate apply). 0.
  virtual int Process(const int16_t* audio, size_t length, int sample_rate_hz);
  // After at least 100 updates with enough speech: the error in dB, the histogram cleared,
  // true. Otherwise false and *error untouched. error must not be null.
  virtual bool GetRmsErrorDb(int* error);
  virtual void Reset();
  // -99..-1 dBFS, else -1 with the old target kept.
  virtual int set_target_level_dbfs(int level);
  virtual int target_level_dbfs() const;
  virtual float voice_probability() const;

 private:
  double target_level_loudness_;
  int target_level_dbfs_;
  std::unique_ptr<Histogram> histogram_;
  std::unique_ptr<Histogram> inactive_histogram_;
  std::unique_ptr<VoiceActivityDetector> vad_;
};

}  // namespace TavroRTC
