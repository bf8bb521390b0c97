// Echo scenes and a module stand-in shared by the echo canceller, mobile echo controller and
// exception detection tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/echo_cancellation_impl.h"

namespace echo_test {

class EchoTestEnvironment : public TavroRTC::EchoControlEnvironment {
 public:
  bool is_echo_control_mobile_enabled() const override { return mobile_enabled; }
  bool is_echo_cancellation_enabled() const override { return aec_enabled; }
  int delay_offset_ms() const override { return 0; }
  bool mobile_enabled = false;
  bool aec_enabled = false;
};

inline int16_t EchoClamp(double v) {
  return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
}

// Far end: the speech fixture at -12 dB. Near end: that far end through a 60 ms three-tap
// decaying echo path, noise 50 dB below the far end, and from voice_start_s on a second talker
// 6 dB above the far end (a sentence 30 s further into the fixture, another of its voices).
struct EchoSceneSignals {
  std::vector<int16_t> far, near, voice;
};

inline EchoSceneSignals MakeThreeTapScene(int rate, double seconds, double voice_start_s) {
  const size_t n = static_cast<size_t>(seconds * rate);
  const std::vector<int16_t> speech = codec_test::LoadSpeech(rate, seconds + 31);
  EchoSceneSignals s;
  s.far.assign(n, 0);
  s.voice.assign(n, 0);
  s.near.assign(n, 0);
  const size_t voice_offset = static_cast<size_t>(30.0 * rate);
  for (size_t t = 0; t < n && t < speech.size(); ++t) s.far[t] = EchoClamp(0.25 * speech[t]);
  for (size_t t = static_cast<size_t>(voice_start_s * rate);
       t < n && voice_offset + t < speech.size(); ++t) {
    s.voice[t] = EchoClamp(0.5 * speech[voice_offset + t]);
  }
  double power = 0;
  for (int16_t v : s.far) power += static_cast<double>(v) * v;
  const double noise_rms = std::sqrt(power / n) * std::pow(10.0, -50 / 20.0);
  const int d = 60 * rate / 1000;
  const int tap_step = rate / 1000;  // 1 ms
  const double taps[3] = {0.5, 0.25, 0.125};
  std::mt19937 rng(78);
  std::normal_distribution<double> gauss(0, 1);
  for (size_t t = 0; t < n; ++t) {
    double e = 0;
    for (int k = 0; k < 3; ++k) {
      const long src = static_cast<long>(t) - d - k * tap_step;
      if (src >= 0) e += taps[k] * s.far[src];
    }
    s.near[t] = EchoClamp(e + noise_rms * gauss(rng) + s.voice[t]);
  }
  return s;
}

// Low band (16 kHz) of a 32 kHz signal, or the signal itself.
inline std::vector<int16_t> LowBandOf(const std::vector<int16_t>& x, int rate) {
  if (rate != 32000) return x;
  std::vector<int16_t> low, frame_low(160), frame_high(160);
  int32_t s1[6] = {}, s2[6] = {};
  for (size_t i = 0; i + 320 <= x.size(); i += 320) {
    TavroRtcSpl_AnalysisQMF(&x[i], frame_low.data(), frame_high.data(), s1, s2);
    low.insert(low.end(), frame_low.begin(), frame_low.end());
  }
  return low;
}

inline double EchoEnergyDb(const std::vector<int16_t>& v, size_t from, size_t to) {
  double e = 1e-3;
  for (size_t i = from; i < to && i < v.size(); ++i) e += static_cast<double>(v[i]) * v[i];
  return 10 * std::log10(e);
}

}  // namespace echo_test
