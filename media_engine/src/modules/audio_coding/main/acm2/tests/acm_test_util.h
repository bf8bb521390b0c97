// Doubles and stream helpers of the audio coding module suites: a trace collector, a bool
// parameter standing in for the chat engine's mute-all switch, a recording sink, and payload
// scripts played through a module on a manual 10 ms clock.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "IConfigEngine.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace acm_test {

// Every trace line while it lives (the shared collector).
using TavroRTC::test::TraceLines;

// A bool parameter: what the module needs of the chat engine's mute-all switch.
class BoolParameter : public tavro::config::IParameter {
 public:
  void release() override {}
  bool getValue(tavro::config::AnyValue& out) const override {
    out.setBool(value.load());
    return true;
  }
  bool setValue(const tavro::config::AnyValue& v, bool) override {
    if (v.type != tavro::config::AnyValue::TYPE_BOOL) return false;
    value.store(v.value.boolValue);
    return true;
  }
  bool getOriginalValue(tavro::config::AnyValue& out) const override { return getValue(out); }
  bool setOriginalValue(const tavro::config::AnyValue& v) override { return setValue(v, true); }
  bool connectExternalObserver(tavro::config::IObserver*, bool) override { return false; }
  bool disconnectExternalObserver() override { return false; }
  bool connectExternalFilter(tavro::config::IFilter*, bool) override { return false; }
  bool disconnectExternalFilter() override { return false; }
  bool copyString(std::string&) const override { return false; }
  bool copyJsonText(std::string&) const override { return false; }

  std::atomic<bool> value{false};
};

// Keeps what the module hands its recording sink.
class RecordingSink : public ACMAudioFileCallback {
 public:
  int32_t writeAudioFrame(uint32_t, int reserved, int channels, const int16_t* data,
                          int bytes) override {
    ++calls;
    byte_counts.push_back(bytes);
    if (reserved != 0 || channels != 1) ++odd_arguments;
    samples.insert(samples.end(), data, data + bytes / 2);
    return 0;
  }
  int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override {
    ++sent_calls;
    return 0;
  }
  int calls = 0;
  int sent_calls = 0;
  int odd_arguments = 0;
  std::vector<int> byte_counts;
  std::vector<int16_t> samples;
};

inline CodecInst Row(const char* name, int plfreq, int channels = 1) {
  CodecInst codec;
  AudioCodingModule::Codec(name, &codec, plfreq, channels, -1);
  return codec;
}

// Writes 16-bit mono PCM as a canonical WAV file.
inline bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  auto u32 = [f](uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    fwrite(b, 1, 4, f);
  };
  auto u16 = [f](uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    fwrite(b, 1, 2, f);
  };
  const uint32_t data_bytes = static_cast<uint32_t>(pcm.size() * 2);
  fwrite("RIFF", 1, 4, f);
  u32(36 + data_bytes);
  fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * 2));
  u16(2);
  u16(16);
  fwrite("data", 1, 4, f);
  u32(data_bytes);
  for (int16_t s : pcm) u16(static_cast<uint16_t>(s));
  return fclose(f) == 0;
}

// Output of a shell command (the test's own fixed command line).
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

// Energy in dB of a 16-bit signal.
inline double EnergyDb(const std::vector<double>& x) {
  double e = 1e-9;
  for (double v : x) e += v * v;
  return 10 * std::log10(e);
}

}  // namespace acm_test
}  // namespace TavroRTC
