#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/effects/echo_effect.h"
#include "modules/audio_processing/effects/graphic_equalizer_effect.h"
#include "modules/audio_processing/effects/pitch_handler.h"
#include "modules/audio_processing/effects/pitch_shift_effect.h"
#include "modules/audio_processing/effects/simple_time_scale.h"
#include "modules/interface/module_common_types.h"
#include "speech_fixture.h"
#include "system_wrappers/tests/test_helpers.h"
#include "tone_fit.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::PitchHandlerImpl;
using TavroRTC::PitchShiftEffect;
using TavroRTC::SimpleTimeScale;

std::vector<int16_t> PsSine(double f, double amplitude, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * tavro_test::kPi * f * i / 16000)));
  }
  return v;
}

std::vector<int16_t> VoNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(-12000, 12000);
  std::vector<int16_t> v(n);
  for (int16_t& s : v) s = static_cast<int16_t>(u(rng));
  return v;
}

std::vector<int16_t> PsRun(PitchShiftEffect* effect, const std::vector<int16_t>& in) {
  std::vector<int16_t> out = in;
  for (size_t k = 0; k + 160 <= out.size(); k += 160) {
    EXPECT_EQ(0, effect->Process(&out[k], 160));
  }
  return out;
}

// Pitch in Hz of the 40 ms frame at start from the normalised autocorrelation peak (60 to
// 400 Hz), or 0 when the frame is quiet or not clearly periodic.
double PsFramePitch(const std::vector<int16_t>& x, size_t start) {
  const size_t frame = 640;
  if (start + frame + 266 > x.size()) return 0;
  double energy = 0;
  for (size_t i = 0; i < frame; ++i) energy += static_cast<double>(x[start + i]) * x[start + i];
  if (energy < frame * 500.0 * 500.0) return 0;
  double best = 0;
  int best_lag = 0;
  for (int lag = 40; lag <= 266; ++lag) {
    double c = 0, e2 = 0;
    for (size_t i = 0; i < frame; ++i) {
      c += static_cast<double>(x[start + i]) * x[start + i + lag];
      e2 += static_cast<double>(x[start + i + lag]) * x[start + i + lag];
    }
    const double r = c / std::sqrt(energy * e2 + 1.0);
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  return best > 0.8 ? 16000.0 / best_lag : 0;
}

// Amplitude of one frequency over x[from ..] (Goertzel).
double PsGoertzel(const std::vector<int16_t>& x, size_t from, double f) {
  const double c = 2 * std::cos(2 * tavro_test::kPi * f / 16000);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < x.size(); ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2));
}

TEST(PitchShiftEffect, RaisesASineByTheFactor) {
  PitchShiftEffect effect(16000, 1.1f);
  EXPECT_EQ(1, effect.Type());
  EXPECT_TRUE(effect.ready());
  EXPECT_FALSE(effect.bypass());
  EXPECT_EQ(176, effect.needed_samples());
  const std::vector<int16_t> in = PsSine(200, 10000, 16000 * 2);
  const std::vector<int16_t> out = PsRun(&effect, in);
  // Silence until the stretcher's first block (840 samples) has come out.
  for (size_t i = 0; i < 800; ++i) ASSERT_EQ(0, out[i]) << i;
  // The spectral peak of the second second (the blocks join with phase jumps, so a single
  // coherent sine fit would not do).
  double peak_frequency = 0, peak = 0;
  for (double f = 150; f <= 300; f += 1) {
    const double a = PsGoertzel(out, 16000, f);
    if (a > peak) {
      peak = a;
      peak_frequency = f;
    }
  }
  EXPECT_NEAR(220.0, peak_frequency, 3.0);
}

TEST(PitchShiftEffect, RaisesTheSpeechPitchByTenPercent) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GT(speech.size(), 16000u);
  std::vector<int16_t> in(speech.begin(), speech.begin() + 16000 * 4);
  PitchShiftEffect effect(16000, 1.1f);
  const std::vector<int16_t> out = PsRun(&effect, in);
  // Frame by frame (the output lags by a few tens of ms, over which the pitch barely moves).
  std::vector<double> ratios;
  for (size_t start = 1600; start < in.size(); start += 800) {
    const double before = PsFramePitch(in, start);
    const double after = PsFramePitch(out, start);
    if (before > 0 && after > 0) ratios.push_back(after / before);
  }
  ASSERT_GE(ratios.size(), 12u);
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  EXPECT_NEAR(1.10, ratios[ratios.size() / 2], 0.02);
}

TEST(PitchShiftEffect, SmallFactorsBypassAndBadOnesPassThrough) {
  const std::vector<int16_t> in = PsSine(300, 8000, 16000);
  for (float factor : {1.05f, 0.95f}) {
    PitchShiftEffect effect(16000, factor);
    EXPECT_EQ(in, PsRun(&effect, in)) << factor;
  }
  TavroRTC::test::TraceLines trace;
  PitchShiftEffect bad(16000, 1.234f);
  EXPECT_EQ(1, trace.Count("A wrong pitch shift factor is provided"));
  EXPECT_FALSE(bad.ready());
  EXPECT_EQ(in, PsRun(&bad, in));
  // A factor queued later is taken, but the effect stays not ready and passes audio through.
  bad.QueueFactor(1.3f);
  EXPECT_EQ(in, PsRun(&bad, in));
  EXPECT_FLOAT_EQ(1.3f, bad.factor());
  EXPECT_EQ(208, bad.needed_samples());
  EXPECT_FALSE(bad.ready());
}

TEST(PitchShiftEffect, OnlyTheLastQueuedFactorAppliesAtTheNextTwentiethChunk) {
  PitchShiftEffect effect(16000, 1.1f);
  std::vector<int16_t> chunk(160, 0);
  effect.Process(chunk.data(), 160);
  effect.QueueFactor(1.2f);
  effect.QueueFactor(0.8f);
  effect.QueueFactor(1.3f);
  for (int k = 1; k < 20; ++k) effect.Process(chunk.data(), 160);
  EXPECT_FLOAT_EQ(1.1f, effect.factor());
  effect.Process(chunk.data(), 160);
  EXPECT_FLOAT_EQ(1.3f, effect.factor());
  EXPECT_EQ(208, effect.needed_samples());
  // A queued small factor bypasses and keeps the factor.
  effect.QueueFactor(1.02f);
  for (int k = 0; k < 20; ++k) effect.Process(chunk.data(), 160);
  EXPECT_TRUE(effect.bypass());
  EXPECT_FLOAT_EQ(1.3f, effect.factor());
}

// At 48 kHz a factor near the bypass limit makes the stretcher's blocks longer than 2048 samples.
TEST(PitchShiftEffect, LongStretcherBlocksAt48kHz) {
  PitchShiftEffect effect(48000, 1.07f);
  EXPECT_EQ(514, effect.needed_samples());
  std::vector<int16_t> in(480 * 200);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * tavro_test::kPi * 300 * i / 48000)));
  }
  std::vector<int16_t> out = in;
  for (size_t k = 0; k < out.size(); k += 480) ASSERT_EQ(0, effect.Process(&out[k], 480));
  EXPECT_TRUE(std::any_of(out.end() - 480, out.end(), [](int16_t v) { return v != 0; }));
}

// Long speech drains the backlog, then short pauses and words alternate at a small backlog:
// every step and catch-up stays inside the input.
TEST(SimpleTimeScale, VoicingFlipsKeepEveryReadInsideTheInput) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SimpleTimeScale scale(16000);
    const std::vector<int16_t> silence(3200, 0);
    scale.Prefill(silence.data(), 3200);
    const std::vector<int16_t> in = VoNoise(160 * 3000, seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> short_run(1, 3);
    std::vector<int16_t> out(160);
    int min_backlog = 4096;
    for (size_t k = 0; k < 3000; ++k) {
      // 150 chunks of speech, then runs of 1 to 3 chunks of each.
      const bool voiced = k < 150 || (k / 3 + short_run(rng)) % 2 == 0;
      scale.Process(voiced, &in[k * 160], 160, out.data());
      ASSERT_LE(scale.backlog(), 4096);
      min_backlog = std::min(min_backlog, scale.backlog());
    }
    EXPECT_LT(min_backlog, 520) << "the backlog was drained";
  }
}

TEST(SimpleTimeScale, SegmentParametersOfVoicedAndUnvoicedChunks) {
  SimpleTimeScale scale(16000);
  struct Case {
    float scale;
    int input_hop, output_hop, threshold;
  };
  for (const Case& c : {Case{0.85f, 400, 340, 520}, Case{1.4f, 150, 210, 390}}) {
    scale.SetParameters(120, c.scale);
    EXPECT_EQ(120, scale.window());
    EXPECT_EQ(180, scale.synthesis_length());
    EXPECT_EQ(c.input_hop, scale.input_hop()) << c.scale;
    EXPECT_EQ(c.output_hop, scale.output_hop()) << c.scale;
    EXPECT_EQ(c.threshold, scale.threshold()) << c.scale;
  }
}

// Runs mono 16 kHz chunks with scripted voice probabilities through the handler.
class VoiceOverRig {
 public:
  VoiceOverRig() : handler(nullptr, 16000), buffer_(1, 160) {
    handler.Init();
    handler.set_enabled(true);
  }
  std::vector<int16_t> Chunk(const int16_t* in, float voice_probability) {
    frame_.sample_rate_hz_ = 16000;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = 160;
    std::copy(in, in + 160, frame_.data_);
    buffer_.DeinterleaveFrom(&frame_);
    EXPECT_EQ(0, handler.Process(&buffer_, voice_probability));
    return std::vector<int16_t>(buffer_.data(0), buffer_.data(0) + 160);
  }
  PitchHandlerImpl handler;

 private:
  AudioBuffer buffer_;
  AudioFrame frame_;
};

TEST(SimpleTimeScale, PassesUnvoicedInputTwoHundredMillisecondsLate) {
  SimpleTimeScale scale(16000);
  const std::vector<int16_t> silence(3200, 0);
  scale.Prefill(silence.data(), 3200);
  const std::vector<int16_t> in = VoNoise(160 * 60, 12);
  std::vector<int16_t> out(in.size());
  for (size_t k = 0; k < 60; ++k) scale.Process(false, &in[k * 160], 160, &out[k * 160]);
  EXPECT_TRUE(scale.pass_through());
  EXPECT_EQ(std::vector<int16_t>(3200, 0), std::vector<int16_t>(out.begin(), out.begin() + 3200));
  EXPECT_EQ(std::vector<int16_t>(in.begin(), in.end() - 3200),
            std::vector<int16_t>(out.begin() + 3200, out.end()));
}

// Speech from the first chunk: once voiced (after four chunks) the 200 ms of pre-filled silence
// play out faster, like any backlog, so the output starts a little before 200 ms.
TEST(PitchHandler, StartsSilentThenGatesOnTheVoiceProbability) {
  VoiceOverRig rig;
  const std::vector<int16_t> noise = VoNoise(160 * 400, 11);
  for (int k = 0; k < 16; ++k) {
    const std::vector<int16_t> out = rig.Chunk(&noise[k * 160], 0.9f);
    ASSERT_EQ(std::vector<int16_t>(160, 0), out) << "chunk " << k;
  }
  bool sound = false;
  for (int k = 16; k < 200; ++k) {
    const std::vector<int16_t> out = rig.Chunk(&noise[k * 160], 0.9f);
    sound = sound || std::any_of(out.begin(), out.end(), [](int16_t v) { return v != 0; });
  }
  EXPECT_TRUE(sound);
  EXPECT_GT(rig.handler.gain(), 0.85f);

  // All probabilities 0: the gain falls to its 0.01 target and the output becomes exact zeros.
  int muted_at = -1;
  for (int k = 200; k < 400; ++k) {
    const std::vector<int16_t> out = rig.Chunk(&noise[k * 160], 0.f);
    if (muted_at >= 0) {
      ASSERT_EQ(std::vector<int16_t>(160, 0), out) << "chunk " << k;
    } else if (rig.handler.gain() < 0.011f) {
      muted_at = k;
    }
  }
  EXPECT_GE(muted_at, 0);
  EXPECT_LT(muted_at, 300);
}

TEST(PitchHandler, BacklogShrinksDuringSpeechAndGrowsDuringPauses) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GE(speech.size(), 16000u * 3);
  VoiceOverRig rig;
  std::vector<int> backlog_at;
  for (int sentence = 0; sentence < 3; ++sentence) {
    backlog_at.push_back(rig.handler.time_scale()->backlog());
    // One second of speech with its chunk-wise voice probability ...
    for (int k = 0; k < 100; ++k) {
      const int16_t* chunk = &speech[(sentence * 100 + k) * 160];
      double energy = 0;
      for (int i = 0; i < 160; ++i) energy += static_cast<double>(chunk[i]) * chunk[i];
      rig.Chunk(chunk, energy > 160.0 * 300 * 300 ? 0.9f : 0.f);
    }
    backlog_at.push_back(rig.handler.time_scale()->backlog());
    // ... then one second of pause.
    const std::vector<int16_t> silence(160, 0);
    for (int k = 0; k < 100; ++k) rig.Chunk(silence.data(), 0.f);
  }
  backlog_at.push_back(rig.handler.time_scale()->backlog());
  for (int sentence = 0; sentence < 3; ++sentence) {
    EXPECT_LT(backlog_at[2 * sentence + 1], backlog_at[2 * sentence]) << "speech " << sentence;
    EXPECT_GT(backlog_at[2 * sentence + 2], backlog_at[2 * sentence + 1]) << "pause " << sentence;
  }
}

// The API thread re-tunes every effect while the capture thread runs them: each effect's own
// lock keeps a chunk and a parameter change apart.
TEST(VoiceEffectThreads, ParametersChangeWhileChunksAreProcessed) {
  TavroRTC::EchoEffect echo(16000, 0.1f, 0.5f);
  TavroRTC::GraphicEqualizerEffect eq({3, -3, 6}, 16000);
  PitchShiftEffect pitch(16000, 1.1f);
  std::vector<TavroRTC::AudioEffectProcessor*> chain = {&pitch, &echo, &eq};
  std::thread capture([&] {
    std::vector<int16_t> chunk = VoNoise(320, 21);
    for (int k = 0; k < 400; ++k) {
      for (TavroRTC::AudioEffectProcessor* effect : chain) effect->Process(chunk.data(), 160);
    }
  });
  for (int round = 0; round < 400; ++round) {
    echo.SetEcho(round % 2 ? 0.02f : 0.3f, 0.4f);
    eq.SetGains({static_cast<int8_t>(round % 12 - 6), 2, -2});
    pitch.QueueFactor(round % 2 ? 0.9f : 1.2f);
    for (TavroRTC::AudioEffectProcessor* effect : chain) effect->SetEnable(round % 2 == 0);
    if (round % 50 == 0) {
      echo.SetSampleRate(16000);
      eq.SetSampleRate(16000);
    }
  }
  capture.join();
  EXPECT_TRUE(echo.ready());
}

}  // namespace
