#include "speech_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace tavro_test {

std::vector<int16_t> LoadSpeech(int rate) {
  std::ifstream f(std::string(TAVRO_SPEECH_DIR) + "/speech_" + std::to_string(rate) + ".wav",
                  std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
  auto le32 = [&b](size_t p) {
    return static_cast<uint32_t>(b[p]) | static_cast<uint32_t>(b[p + 1]) << 8 |
           static_cast<uint32_t>(b[p + 2]) << 16 | static_cast<uint32_t>(b[p + 3]) << 24;
  };
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(&b[8], "WAVE", 4) != 0) {
    return {};
  }
  // Walk the chunks to "data"; every size is checked against what is left.
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = le32(pos + 4);
    if (size > b.size() - pos - 8) return {};
    if (memcmp(&b[pos], "data", 4) == 0) {
      std::vector<int16_t> samples(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(b[pos + 8 + 2 * i] | b[pos + 9 + 2 * i] << 8);
      }
      return samples;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace tavro_test
