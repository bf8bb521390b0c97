/*
 * Brings each chunk to 160 samples at 16 kHz and hands it to both the frame classifier and the
 * feature extractor, which fill up in step. When the extractor completes a block, the classifier's
 * probabilities are passed through the pitch-based estimator, or a fixed low value is used for
 * silence.
 */
#include "modules/audio_processing/vad/voice_activity_detector.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {
constexpr int kVadSampleRateHz = 16000;
constexpr double kSilenceProbability = 0.01;
constexpr double kNeutralProbability = 0.5;
}  // namespace

VoiceActivityDetector::VoiceActivityDetector() : standalone_vad_(StandaloneVad::Create()) {
  TAVRO_CHECK(standalone_vad_ != nullptr);
}

VoiceActivityDetector::~VoiceActivityDetector() = default;

void VoiceActivityDetector::ProcessChunk(const int16_t* audio, size_t length, int sample_rate_hz,
                                         double level_hint) {
  TAVRO_CHECK_EQ(length, static_cast<size_t>(sample_rate_hz / 100));
  TAVRO_CHECK_LE(length, kMaxChunkSize);

  const int16_t* chunk = audio;
  size_t chunk_length = length;
  if (sample_rate_hz != kVadSampleRateHz) {
    TAVRO_CHECK_EQ(resampler_.ResetIfNeeded(sample_rate_hz, kVadSampleRateHz,
                                            Resampler::kResamplerSynchronous),
                   0);
    int out_length = 0;
    TAVRO_CHECK_EQ(resampler_.Push(audio, static_cast<int>(length), resampled_,
                                   static_cast<int>(StandaloneVad::kChunkSamples), out_length),
                   0);
    chunk = resampled_;
    chunk_length = static_cast<size_t>(out_length);
  }
  TAVRO_CHECK_EQ(chunk_length, StandaloneVad::kChunkSamples);
  TAVRO_CHECK_EQ(standalone_vad_->AddAudio(chunk, chunk_length), 0);

  audio_processing_.ExtractFeatures(chunk, chunk_length, level_hint, &features_);
  chunkwise_voice_probabilities_.resize(features_.num_frames);
  chunkwise_rms_.resize(features_.num_frames);
  for (size_t i = 0; i < features_.num_frames; ++i) chunkwise_rms_[i] = features_.rms[i];
  // The lists are now empty, but last_voice_probability_ keeps the value of the previous block.
  if (features_.num_frames == 0) return;

  // The classifier is not read for a silent block. Its buffer starts again by itself on the fourth
  // chunk, so it stays aligned with the extractor.
  if (features_.silence) {
    for (double& p : chunkwise_voice_probabilities_) p = kSilenceProbability;
  } else {
    for (double& p : chunkwise_voice_probabilities_) p = kNeutralProbability;
    // The order matters: VoicingProbability works on the array that GetActivity has filled.
    TAVRO_CHECK_GE(standalone_vad_->GetActivity(chunkwise_voice_probabilities_.data(),
                                                chunkwise_voice_probabilities_.size()),
                   0);
    TAVRO_CHECK_GE(
        pitch_based_vad_.VoicingProbability(features_, chunkwise_voice_probabilities_.data()), 0);
  }
  // The last entry belongs to the newest 10 ms.
  last_voice_probability_ = static_cast<float>(chunkwise_voice_probabilities_.back());
}

}  // namespace TavroRTC
