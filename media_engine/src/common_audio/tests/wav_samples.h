// The one reader of the committed speech fixtures (16-bit mono PCM WAV) for the test suites and
// benchmarks. Each file is read once per process; later calls copy the samples it gave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tavro_test {

// The samples of the "data" chunk of the WAV file at `path`; empty when it cannot be read or
// is not a RIFF/WAVE file whose chunk sizes fit the file.
inline std::vector<int16_t> ReadWavSamples(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, std::vector<int16_t>> read;
  std::lock_guard<std::mutex> guard(lock);
  auto known = read.find(path);
  if (known != read.end()) return known->second;
  std::vector<int16_t> samples;
  // One read of the whole file: the test code is built without optimisation, so a byte-wise
  // stream copy of a several-second fixture is dear.
  std::vector<uint8_t> b;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fseek(f, 0, SEEK_END) == 0) {
      const long size = std::ftell(f);
      if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        b.resize(static_cast<size_t>(size));
        if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
      }
    }
    std::fclose(f);
  }
  const uint8_t* d = b.data();
  auto le32 = [d](size_t p) {
    return static_cast<uint32_t>(d[p]) | static_cast<uint32_t>(d[p + 1]) << 8 |
           static_cast<uint32_t>(d[p + 2]) << 16 | static_cast<uint32_t>(d[p + 3]) << 24;
  };
  if (b.size() >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WAVE", 4) == 0) {
    // Walk the chunks to "data"; every size is checked against what is left.
    for (size_t pos = 12; pos + 8 <= b.size();) {
      const uint32_t size = le32(pos + 4);
      if (size > b.size() - pos - 8) break;
      if (std::memcmp(d + pos, "data", 4) == 0) {
        samples.resize(size / 2);
        const uint8_t* s = d + pos + 8;
        int16_t* out = samples.data();
        for (size_t i = 0; i < samples.size(); ++i) {
          out[i] = static_cast<int16_t>(s[2 * i] | s[2 * i + 1] << 8);
        }
        break;
      }
      pos += 8 + size + (size & 1);
    }
  }
  read[path] = samples;
  return samples;
}

}  // namespace tavro_test
