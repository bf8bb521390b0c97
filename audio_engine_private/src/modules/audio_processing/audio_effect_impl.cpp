/*
 * Builds an ordered chain of voice effects and runs it over one block at a time. Presets and the
 * single-effect setters both add through Append, which also remembers the newest effect of its
 * kind, so that a later setter retunes that one instead of adding a second. Process hands the same
 * sample array to one effect after another, so the order of appending decides what each effect
 * hears.
 */
#include "modules/audio_processing/audio_effect_impl.h"

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/effects/echo_effect.h"
#include "modules/audio_processing/effects/graphic_equalizer_effect.h"
#include "modules/audio_processing/effects/pitch_shift_effect.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
const int kEffectMaxNumber = 4;
const float kHigherPitch = 1.1f;
const float kWarmPitch = 0.9f;
const float kEchoPresetPitch = 0.88f;
const float kEchoPresetDelay = 0.005f;
const float kEchoPresetDecay = 0.5f;
// Ten bands from the lowest: a lift of the lower four.
const int8_t kWarmEqualizerDb[10] = {6, 6, 6, 3, 0, 0, 0, 0, 0, 0};
}  // namespace

AudioEffectImpl::AudioEffectImpl(int sample_rate_hz) : sample_rate_hz_(sample_rate_hz) {}

AudioEffectImpl::~AudioEffectImpl() = default;

void AudioEffectImpl::Append(AudioEffectProcessor* effect) {
  if (effect == nullptr) return;
  effect->SetEnable(true);
  effects_.emplace_back(effect);
  switch (effect->Type()) {
    case AudioEffectProcessor::kPitchShift:
      pitch_effect_ = static_cast<PitchShiftEffect*>(effect);
      break;
    case AudioEffectProcessor::kEcho:
      echo_effect_ = static_cast<EchoEffect*>(effect);
      break;
    case AudioEffectProcessor::kGraphicEqualizer:
      equalizer_effect_ = static_cast<GraphicEqualizerEffect*>(effect);
      break;
    default:
      break;
  }
}

void AudioEffectImpl::Clear() {
  // The three pointers refer to objects owned by effects_. Left set, they would make the next
  // setter call into a destroyed effect instead of appending a new one.
  pitch_effect_ = nullptr;
  echo_effect_ = nullptr;
  equalizer_effect_ = nullptr;
  effects_.clear();
}

int AudioEffectImpl::SetEffect(int number) {
  if (number > kEffectMaxNumber) {
    Trace::Add(kTraceError, kTraceAudioProcessing, -1, "Setting Invalid Audio Effect = %d",
               number);
    return -1;
  }
  on_ = number > 0;
  // effect_ is left alone here, so effect() goes on naming the preset that built the chain and
  // does not report 1.
  if (number == kEffectKeepChain) return 0;
  Clear();
  effect_ = number;
  switch (number) {
    case kEffectHigher:
      Append(PitchShiftEffect::Create(sample_rate_hz_, kHigherPitch));
      break;
    case kEffectWarm:
      Append(PitchShiftEffect::Create(sample_rate_hz_, kWarmPitch));
      Append(GraphicEqualizerEffect::Create(
          std::vector<int8_t>(kWarmEqualizerDb, kWarmEqualizerDb + 10), sample_rate_hz_));
      break;
    case kEffectEcho:
      Append(PitchShiftEffect::Create(sample_rate_hz_, kEchoPresetPitch));
      Append(EchoEffect::Create(sample_rate_hz_, kEchoPresetDelay, kEchoPresetDecay));
      break;
    default:
      break;
  }
  return 0;
}

int AudioEffectImpl::SetPitch(float factor) {
  pitch_factor_ = factor;
  // The setters do not touch on_: an effect appended here stays unheard until SetEffect has
  // switched the chain on.
  if (pitch_effect_ == nullptr) {
    Append(PitchShiftEffect::Create(sample_rate_hz_, factor));
    return 0;
  }
  pitch_effect_->QueueFactor(factor);
  pitch_effect_->SetEnable(true);
  return 0;
}

int AudioEffectImpl::SetEchoParameters(float delay_time, float decay) {
  if (echo_effect_ == nullptr) {
    Append(EchoEffect::Create(sample_rate_hz_, delay_time, decay));
    return 0;
  }
  echo_effect_->SetEcho(delay_time, decay);
  echo_effect_->SetEnable(true);
  return 0;
}

int AudioEffectImpl::SetEqualizer(const std::vector<int8_t>& gains_db) {
  if (equalizer_effect_ == nullptr) {
    Append(GraphicEqualizerEffect::Create(gains_db, sample_rate_hz_));
    return 0;
  }
  equalizer_effect_->SetGains(gains_db);
  equalizer_effect_->SetEnable(true);
  return 0;
}

int AudioEffectImpl::SetEnableAll(bool enable) {
  for (auto& effect : effects_) effect->SetEnable(enable);
  return 0;
}

int AudioEffectImpl::Process(AudioBuffer* audio) {
  if (!on_) return 0;
  int16_t* samples = audio->data(0);
  if (audio->num_channels() > 1) {
    // The effects hear the mix; the channels themselves stay as they are.
    audio->CopyAndMix(1);
    samples = const_cast<int16_t*>(audio->mixed_data(0));
  }
  const int count = audio->samples_per_channel();
  // The block length gives the rate, for example 480 samples * 100 = 48000 Hz. On a change each
  // effect is told before it sees the first block of the new length.
  if (count * 100 != sample_rate_hz_) {
    sample_rate_hz_ = count * 100;
    for (auto& effect : effects_) effect->SetSampleRate(sample_rate_hz_);
  }
  for (auto& effect : effects_) {
    const int err = effect->Process(samples, count);
    // The effects after a failing one are skipped, but what the earlier ones wrote into the
    // samples remains.
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace TavroRTC
