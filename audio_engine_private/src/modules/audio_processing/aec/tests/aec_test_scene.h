// An echo scene for the echo canceller tests and benchmark: the speech fixture as the far end,
// heard back through a decaying room response some milliseconds late, with noise and optionally
// a second talker at the near end; and a driver that feeds the core as the echo-cancellation
// component does (far windows of 128 every 64 samples, near frames of 80 per band).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/aec/aec_core.h"

namespace aec_test {

struct EchoScene {
  int rate = 16000;
  std::vector<int16_t> far;    // full rate
  std::vector<int16_t> voice;  // the near talker alone (zero when none)
  std::vector<int16_t> near;   // echo + noise + voice
  std::vector<int16_t> echo;   // echo alone
};

const double kFarGain = 0.25;
const double kFarLeadSeconds = 0.5;

inline int16_t SceneClamp(double v) {
  return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(v))));
}

// far: the first seconds of the fixture; the echo: far through a 300-tap exponentially decaying
// response, delay_ms late; noise at -50 dB of the far level. voice_offset_s > 0 adds a second
// talker taken from that point of the fixture (another sentence, another voice variant).
inline EchoScene MakeScene(int rate, double seconds, int delay_ms, double voice_offset_s = 0,
                           double voice_gain = 1.0, double voice_start_s = 0) {
  EchoScene s;
  s.rate = rate;
  const std::vector<int16_t> speech =
      codec_test::LoadSpeech(rate, seconds + (voice_offset_s > 0 ? voice_offset_s : 0) + 1);
  const size_t n = static_cast<size_t>(seconds * rate);
  // Played 12 dB below the fixture's level after half a second of silence and with a pause of
  // 1 s every 3 s, like turns of a conversation, so that the level trackers see silence and
  // talk apart.
  const size_t lead = static_cast<size_t>(kFarLeadSeconds * rate);
  s.far.assign(n, 0);
  for (size_t t = lead; t < n && t - lead < speech.size(); ++t) {
    if (std::fmod(static_cast<double>(t) / rate, 3.0) >= 2.0) continue;
    s.far[t] = SceneClamp(speech[t - lead] * kFarGain);
  }
  std::mt19937 rng(1234);
  std::normal_distribution<double> gauss(0, 1);
  const int taps = 300;
  // Decay to -40 dB over the response at 16 kHz; the same length in taps at every rate.
  std::vector<double> h(taps);
  double norm = 0;
  for (int i = 0; i < taps; ++i) {
    h[i] = gauss(rng) * std::exp(-i / 40.0);
    norm += h[i] * h[i];
  }
  // Echo about 6 dB below the far end.
  for (double& v : h) v *= 0.5 / std::sqrt(norm);
  const int delay = delay_ms * rate / 1000;
  double far_power = 0;
  for (int16_t v : s.far) far_power += static_cast<double>(v) * v;
  const double noise_rms = std::sqrt(far_power / n) * std::pow(10.0, -50 / 20.0);
  s.voice.assign(n, 0);
  if (voice_offset_s > 0) {
    const size_t start = static_cast<size_t>(voice_offset_s * rate);
    for (size_t t = static_cast<size_t>(voice_start_s * rate); t < n && start + t < speech.size();
         ++t) {
      s.voice[t] = SceneClamp(speech[start + t] * voice_gain);
    }
  }
  s.near.resize(n);
  s.echo.resize(n);
  for (size_t t = 0; t < n; ++t) {
    double e = 0;
    for (int i = 0; i < taps; ++i) {
      const long src = static_cast<long>(t) - delay - i;
      if (src >= 0) e += h[i] * s.far[src];
    }
    s.echo[t] = SceneClamp(e);
    s.near[t] = SceneClamp(e + noise_rms * gauss(rng) + s.voice[t]);
  }
  return s;
}

// Runs the scene through an initialised core; returns the output at the full rate (for 32 kHz
// the low-band output only, at 16 kHz, which is where the filter works). known_delay in samples
// of the band rate. per_frame, when given, runs after every 10 ms.
template <class PerFrame>
std::vector<int16_t> RunScene(AecCore* aec, const EchoScene& s, PerFrame per_frame,
                              int known_delay = 0, std::vector<int16_t>* near_band = nullptr) {
  const bool split = s.rate == 32000;
  const int band_rate = split ? 16000 : s.rate;
  const int frame = s.rate / 100;
  const int band_frame = band_rate / 100;
  int32_t qmf_far[2][6] = {}, qmf_near[2][6] = {};
  std::vector<float> far_fifo;
  std::vector<int16_t> out;
  std::vector<int16_t> far_low(band_frame), far_high(band_frame), near_low(band_frame),
      near_high(band_frame), out_low(band_frame), out_high(band_frame);
  for (size_t start = 0; start + frame <= s.far.size(); start += frame) {
    if (split) {
      TavroRtcSpl_AnalysisQMF(&s.far[start], far_low.data(), far_high.data(), qmf_far[0],
                              qmf_far[1]);
      TavroRtcSpl_AnalysisQMF(&s.near[start], near_low.data(), near_high.data(), qmf_near[0],
                              qmf_near[1]);
    } else {
      far_low.assign(s.far.begin() + start, s.far.begin() + start + frame);
      near_low.assign(s.near.begin() + start, s.near.begin() + start + frame);
    }
    if (near_band) near_band->insert(near_band->end(), near_low.begin(), near_low.end());
    // The far end counts as buffered once written, as the component counts it.
    for (int16_t v : far_low) far_fifo.push_back(v);
    TavroRtcAec_SetSystemDelay(aec, TavroRtcAec_system_delay(aec) + band_frame);
    while (far_fifo.size() >= AEC_PART_LEN2) {
      TavroRtcAec_BufferFarendBlockCore(aec, far_fifo.data());
      far_fifo.erase(far_fifo.begin(), far_fifo.begin() + AEC_PART_LEN);
    }
    for (int i = 0; i < band_frame; i += AEC_FRAME_LEN) {
      TavroRtcAec_ProcessFrameCore(aec, &near_low[i], &near_high[i], known_delay, &out_low[i],
                                   &out_high[i], 0.f, 0);
    }
    out.insert(out.end(), out_low.begin(), out_low.end());
    per_frame(out_low, out_high);
  }
  return out;
}

inline double EnergyDb(const std::vector<int16_t>& v, size_t from, size_t to) {
  double e = 1e-3;
  for (size_t i = from; i < to && i < v.size(); ++i) e += static_cast<double>(v[i]) * v[i];
  return 10 * std::log10(e);
}

}  // namespace aec_test
