/*
 * Supplies speech samples to the codec suites, trimmed to a requested length, and measures how far
 * one signal is from another.
 */
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common_audio/tests/wav_samples.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"

namespace codec_test {
namespace {

std::vector<int16_t> ReadWav(int rate) {
  return tavro_test::ReadWavSamples(std::string(CODEC_SPEECH_DIR) + "/speech_" + std::to_string(rate) +
                                    ".wav");
}

}  // namespace

std::vector<int16_t> LoadSpeech(int rate, double max_seconds) {
  std::vector<int16_t> s;
  if (rate == 8000 || rate == 16000) {
    s = ReadWav(rate);
  } else {
    s = Resample(ReadWav(16000), 16000, rate, 1);
  }
  // The default of 1e9 seconds at 16000 Hz gives 1.6e13, capped at 1e12 before the cast; that is
  // still far beyond a real recording, so nothing is cut.
  const size_t limit = static_cast<size_t>(std::min(max_seconds * rate, 1e12));
  if (s.size() > limit) s.resize(limit);
  return s;
}

double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test) {
  const size_t n = std::min(reference.size(), test.size());
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; i++) {
    signal += static_cast<double>(reference[i]) * reference[i];
    const double d = static_cast<double>(reference[i]) - test[i];
    noise += d * d;
  }
  // Identical signals, or no samples in common, leave no noise to divide by, so a fixed 200 dB
  // stands for a perfect match.
  if (noise == 0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

}  // namespace codec_test
