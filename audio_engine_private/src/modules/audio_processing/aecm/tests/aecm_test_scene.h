// The mobile echo controller's echo scene for its tests and benchmark: the speech fixture as the
// far end, heard back through a 200-tap decaying room response 32 ms late with low noise, and a
// driver that feeds a core 80-sample frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/aecm/aecm_core.h"

namespace aecm_test {

struct AecmScene {
  int rate = 8000;
  std::vector<int16_t> far;
  std::vector<int16_t> near;      // echo + noise (+ a second talker when asked)
  std::vector<uint8_t> far_talk;  // per 80-sample frame: 1 while the far end talks
};

inline int16_t AecmClamp(double v) {
  return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
}

// The far end plays 2 s of speech and pauses 1 s, after a 0.5 s lead, like turns of a talk. With
// unrelated set, the near end carries another stretch of the fixture instead of the echo.
inline AecmScene MakeAecmScene(int rate, double seconds, bool unrelated = false) {
  AecmScene s;
  s.rate = rate;
  const std::vector<int16_t> speech = codec_test::LoadSpeech(rate);
  const size_t n = static_cast<size_t>(seconds * rate);
  const size_t lead = static_cast<size_t>(0.5 * rate);
  s.far.assign(n, 0);
  for (size_t t = lead; t < n && !speech.empty(); ++t) {
    if (std::fmod(static_cast<double>(t) / rate, 3.0) >= 2.0) continue;
    s.far[t] = AecmClamp(0.5 * speech[(t - lead) % speech.size()]);
  }
  std::mt19937 rng(74);
  std::normal_distribution<double> gauss(0, 1);
  const int taps = 200;
  std::vector<double> h(taps);
  double norm = 0;
  for (int i = 0; i < taps; ++i) {
    h[i] = gauss(rng) * std::exp(-i / 25.0);
    norm += h[i] * h[i];
  }
  for (double& v : h) v *= 0.5 / std::sqrt(norm);  // echo about 6 dB below the far end
  const int delay = 32 * rate / 1000;
  s.near.assign(n, 0);
  for (size_t t = 0; t < n; ++t) {
    double e = 0;
    if (unrelated) {
      const size_t src = (t + speech.size() / 2) % std::max<size_t>(speech.size(), 1);
      e = speech.empty() ? 0 : 0.3 * speech[src];
    } else {
      for (int i = 0; i < taps; ++i) {
        const long src = static_cast<long>(t) - delay - i;
        if (src >= 0) e += h[i] * s.far[src];
      }
    }
    s.near[t] = AecmClamp(e + 3.0 * gauss(rng));
  }
  for (size_t f = 0; f + 80 <= n; f += 80) {
    double e = 0;
    for (size_t t = f; t < f + 80; ++t) e += static_cast<double>(s.far[t]) * s.far[t];
    s.far_talk.push_back(e / 80 > 1e4 ? 1 : 0);
  }
  return s;
}

// Feeds the scene frame by frame (8 kHz: one frame per 10 ms; 16 kHz: two); per_frame(index)
// runs after each 80-sample frame. Returns the output.
template <class PerFrame>
std::vector<int16_t> RunAecmScene(AecmCore* aecm, const AecmScene& s, PerFrame per_frame) {
  std::vector<int16_t> out(s.near.size(), 0);
  for (size_t f = 0; f + 80 <= s.near.size(); f += 80) {
    TavroRtcAecm_ProcessFrame(aecm, &s.far[f], nullptr, &s.near[f], nullptr, &out[f], nullptr,
                              nullptr);
    per_frame(f / 80);
  }
  return out;
}

}  // namespace aecm_test
