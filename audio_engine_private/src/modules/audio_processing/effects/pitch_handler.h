// Voice-over mode on the capture signal: channel 0 is taken to 16 kHz, its speech played
// slightly faster and its pauses stretched by a SimpleTimeScale behind a 200 ms start-up delay,
// taken back to the capture rate and gated by a gain that follows the recent voice
// probability, so that everything but speech fades out.
//
// Single-threaded: the processing module calls it on the capture path under its own lock, owns
// it and destroys it. Channel 0 only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_processing/effects/simple_time_scale.h"

namespace TavroRTC {

class AudioBuffer;
class AudioProcessingOwner;
class PushResampler;

class PitchHandler {
 public:
  virtual void Init() = 0;
  virtual int Process(AudioBuffer* audio, float voice_probability) = 0;
  virtual ~PitchHandler() {}
};

class PitchHandlerImpl : public PitchHandler {
 public:
  PitchHandlerImpl(AudioProcessingOwner* owner, int sample_rate_hz);
  ~PitchHandlerImpl() override;

  PitchHandlerImpl(const PitchHandlerImpl&) = delete;
  PitchHandlerImpl& operator=(const PitchHandlerImpl&) = delete;

  // Fresh history, time scaler (pre-filled with 200 ms of silence) and resamplers.
  void Init() override;
  // Always 0; nothing unless enabled and initialised.
  int Process(AudioBuffer* audio, float voice_probability) override;

  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  float gain() const { return gain_; }
  const SimpleTimeScale* time_scale() const { return time_scale_.get(); }

 private:
  static constexpr int kHistoryLength = 20;

  AudioProcessingOwner* const owner_;
  bool enabled_ = false;
  float gain_ = 0.f;
  int chunk_counter_ = 0;
  // Voice probabilities the voicing decision looks back over; set by Init.
  int history_length_ = 0;
  const int sample_rate_hz_;
  std::unique_ptr<PushResampler> down_resampler_;
  std::unique_ptr<PushResampler> up_resampler_;
  std::vector<int16_t> work_;
  std::vector<float> history_;
  std::unique_ptr<SimpleTimeScale> time_scale_;
};

}  // namespace TavroRTC
