#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"

namespace codec_test {
namespace {

std::vector<int16_t> ReadWav(int rate) {
  std::ifstream f(std::string(CODEC_SPEECH_DIR) + "/speech_" + std::to_string(rate) + ".wav",
                  std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto le32 = [&](size_t p) {
    return b[p] | b[p + 1] << 8 | b[p + 2] << 16 | static_cast<uint32_t>(b[p + 3]) << 24;
  };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return {};
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = le32(pos + 4);
    if (size > b.size() - pos - 8) return {};
    if (std::memcmp(&b[pos], "data", 4) == 0) {
      std::vector<int16_t> s(size / 2);
      for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<int16_t>(b[pos + 8 + 2 * i] | b[pos + 9 + 2 * i] << 8);
      return s;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

std::vector<int16_t> LoadSpeech(int rate, double max_seconds) {
  std::vector<int16_t> s;
  if (rate == 8000 || rate == 16000) {
    s = ReadWav(rate);
  } else {
    s = Resample(ReadWav(16000), 16000, rate, 1);
  }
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
  if (noise == 0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

}  // namespace codec_test
