// Voice probability of capture audio, per 10 ms: each chunk (any of the module's rates, at
// most 480 samples) is resampled to 16 kHz; every third chunk yields three RMS values and three
// probabilities from the frame classifier's prior refined by the pitch-based estimator, and
// silent blocks give 0.01. The other chunks yield empty lists.
//
// A length other than the rate's 10 ms, above 480 samples, or a rate the resampler cannot take
// stops the process (fatal check). Single-threaded; the level analyser owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common_audio/resampler/resampler.h"
#include "modules/audio_processing/vad/pitch_based_vad.h"
#include "modules/audio_processing/vad/standalone_vad.h"
#include "modules/audio_processing/vad/vad_audio_proc.h"

namespace TavroRTC {

class VoiceActivityDetector {
 public:
  static constexpr size_t kMaxChunkSize = 480;

  VoiceActivityDetector();
  ~VoiceActivityDetector();

  void ProcessChunk(const int16_t* audio, size_t length, int sample_rate_hz, double level_hint);

  const std::vector<double>& chunkwise_rms() const { return chunkwise_rms_; }
  const std::vector<double>& chunkwise_voice_probabilities() const {
    return chunkwise_voice_probabilities_;
  }
  float last_voice_probability() const { return last_voice_probability_; }

 private:
  std::vector<double> chunkwise_rms_;
  std::vector<double> chunkwise_voice_probabilities_;
  float last_voice_probability_ = 1.0f;
  Resampler resampler_;
  int16_t resampled_[StandaloneVad::kChunkSamples] = {};
  VadAudioProc audio_processing_;
  std::unique_ptr<StandaloneVad> standalone_vad_;
  PitchBasedVad pitch_based_vad_;
  AudioFeatures features_ = {};
};

}  // namespace TavroRTC
