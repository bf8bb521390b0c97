// The local effect chain of the capture signal: an ordered list of voice effects (pitch shift,
// feedback echo, graphic equaliser) run on channel 0, or on the mono mix of a stereo block, and
// the presets that build the list.
//
// No lock of its own: the processing module owns it and calls it only under its own lock (the
// effects lock themselves for their parameters).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_processing/effects/audio_effect_processor.h"

namespace TavroRTC {

class AudioBuffer;
class EchoEffect;
class GraphicEqualizerEffect;
class PitchShiftEffect;

class AudioEffectImpl {
 public:
  // Presets of SetEffect.
  enum Preset { kEffectOff = 0, kEffectKeepChain = 1, kEffectHigher = 2, kEffectWarm = 3,
                kEffectEcho = 4 };

  explicit AudioEffectImpl(int sample_rate_hz);
  ~AudioEffectImpl();

  AudioEffectImpl(const AudioEffectImpl&) = delete;
  AudioEffectImpl& operator=(const AudioEffectImpl&) = delete;

  // 0 .. 4 (above: traced, -1). 1 switches on and keeps the chain; the others rebuild it.
  int SetEffect(int number);
  // On every pitch effect of the chain, or on a new one appended; 0.
  int SetPitch(float factor);
  int SetEchoParameters(float delay_time, float decay);
  int SetEqualizer(const std::vector<int8_t>& gains_db);
  int SetEnableAll(bool enable);
  bool enabled() const { return on_; }
  int effect() const { return effect_; }

  // Runs the chain in order; the first non-zero result of an effect, else 0.
  int Process(AudioBuffer* audio);

  // The effects in order, for the module's tests.
  const std::vector<std::unique_ptr<AudioEffectProcessor>>& effects() const { return effects_; }
  // The effect of each kind added last (null while the chain holds none of that kind).
  PitchShiftEffect* pitch_effect() const { return pitch_effect_; }
  EchoEffect* echo_effect() const { return echo_effect_; }
  GraphicEqualizerEffect* equalizer_effect() const { return equalizer_effect_; }
  // The factor last handed to SetPitch; 1 before any.
  float pitch_factor() const { return pitch_factor_; }

 private:
  void Append(AudioEffectProcessor* effect);
  void Clear();

  bool on_ = false;
  int effect_ = kEffectOff;
  std::vector<std::unique_ptr<AudioEffectProcessor>> effects_;
  int sample_rate_hz_;
  // Point into effects_; cleared with it.
  PitchShiftEffect* pitch_effect_ = nullptr;
  EchoEffect* echo_effect_ = nullptr;
  GraphicEqualizerEffect* equalizer_effect_ = nullptr;
  float pitch_factor_ = 1.f;
};

}  // namespace TavroRTC
