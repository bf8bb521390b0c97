#include "speech_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace halc_test {

std::vector<int16_t> LoadSpeech(int rate) {
  std::ifstream f(std::string(HALC_SPEECH_DIR) + "/speech_" + std::to_string(rate) + ".wav",
                  std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto le32 = [&](size_t p) { return b[p] | b[p + 1] << 8 | b[p + 2] << 16 | (uint32_t)b[p + 3] << 24; };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return {};
  for (size_t pos = 12; pos + 8 <= b.size();) {
    uint32_t size = le32(pos + 4);
    if (size > b.size() - pos - 8) return {};
    if (std::memcmp(&b[pos], "data", 4) == 0) {
      std::vector<int16_t> s(size / 2);
      for (size_t i = 0; i < s.size(); i++) s[i] = (int16_t)(b[pos + 8 + 2 * i] | b[pos + 9 + 2 * i] << 8);
      return s;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace halc_test
