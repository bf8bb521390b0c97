/*
 * Measures captured speech and compares it with a target loudness. Process feeds per-chunk RMS
 * values and voice probabilities into one histogram, GetRmsErrorDb reads that histogram and clears
 * it once it has given a result, and AnalyzePreproc works on raw samples without touching this
 * state.
 */
#include "modules/audio_processing/agc/agc.h"

#include <cmath>

#include "modules/audio_processing/agc/histogram.h"
#include "modules/audio_processing/vad/voice_activity_detector.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

constexpr int kDefaultLevelDbfs = -18;
constexpr int kNumAnalysisFrames = 100;
constexpr double kActivityThreshold = 30.0;

}  // namespace

Agc::Agc()
    : target_level_loudness_(Histogram::DbfsToLoudness(kDefaultLevelDbfs)),
      target_level_dbfs_(kDefaultLevelDbfs),
      histogram_(Histogram::Create(kNumAnalysisFrames)),
      inactive_histogram_(Histogram::Create()),
      vad_(new VoiceActivityDetector()) {
  TAVRO_CHECK(histogram_ != nullptr);
  TAVRO_CHECK(inactive_histogram_ != nullptr);
}

Agc::~Agc() = default;

float Agc::AnalyzePreproc(const int16_t* audio, size_t length) {
  TAVRO_CHECK_GT(length, 0u);
  size_t num_clipped = 0;
  for (size_t i = 0; i < length; ++i) {
    if (audio[i] == 32767 || audio[i] == -32768) ++num_clipped;
  }
  return static_cast<float>(num_clipped) / length;
}

int Agc::Process(const int16_t* audio, size_t length, int sample_rate_hz) {
  // The activity gathered so far goes to the detector before this chunk's values are added, so it
  // reflects earlier chunks only.
  vad_->ProcessChunk(audio, length, sample_rate_hz, histogram_->TotalActivity());
  const std::vector<double>& rms = vad_->chunkwise_rms();
  const std::vector<double>& probabilities = vad_->chunkwise_voice_probabilities();
  TAVRO_CHECK_EQ(rms.size(), probabilities.size());
  for (size_t i = 0; i < rms.size(); ++i) histogram_->Update(rms[i], probabilities[i]);
  return 0;
}

bool Agc::GetRmsErrorDb(int* error) {
  TAVRO_CHECK(error != nullptr);
  // Both gates must pass, and a false return leaves the histogram filling, so later calls build on
  // the same data.
  if (histogram_->num_updates() < kNumAnalysisFrames) return false;
  if (histogram_->TotalActivity() < kActivityThreshold) return false;
  // Adding 0.5 before floor rounds to the nearest dB: 2.6 gives 3, and -2.5 gives -2.
  const double loudness = Histogram::LinearToLoudness(histogram_->MeanRms());
  *error = static_cast<int>(
      std::floor(Histogram::LoudnessToDb(target_level_loudness_ - loudness) + 0.5));
  histogram_->Reset();
  return true;
}

void Agc::Reset() { histogram_->Reset(); }

int Agc::set_target_level_dbfs(int level) {
  if (level >= 0 || level <= -100) return -1;
  target_level_dbfs_ = level;
  // Kept in step with the dBFS value, because GetRmsErrorDb compares loudness only.
  target_level_loudness_ = Histogram::DbfsToLoudness(level);
  return 0;
}

int Agc::target_level_dbfs() const { return target_level_dbfs_; }

float Agc::voice_probability() const { return vad_->last_voice_probability(); }

}  // namespace TavroRTC
