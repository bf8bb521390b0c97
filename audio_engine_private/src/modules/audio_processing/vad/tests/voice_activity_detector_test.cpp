/*
 * Checks the voice-activity chain from its parts up to the whole detector, with signals whose
 * answer is known beforehand. The filter is held against a double-precision recursion, the frame
 * classifier is probed for its buffering, and the feature extractor gets a synthetic vowel of
 * known pitch. The detector is also fed silence, a chunk of the wrong length, speech and noise.
 * Two helpers serve the speech test: one labels frames as voiced without using the detector, the
 * other collects the detector's probabilities.
 */
#include "modules/audio_processing/vad/voice_activity_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common_audio/resampler/resampler.h"
#include "common_audio/tests/speech_fixture.h"
#include "modules/audio_processing/tests/agc_test_signals.h"
#include "modules/audio_processing/vad/pole_zero_filter.h"
#include "modules/audio_processing/vad/standalone_vad.h"
#include "modules/audio_processing/vad/vad_audio_proc.h"

namespace {

using TavroRTC::PoleZeroFilter;
using TavroRTC::StandaloneVad;
using TavroRTC::VadAudioProc;
using TavroRTC::VoiceActivityDetector;

TEST(PoleZeroFilter, MatchesADoublePrecisionDirectFormAcrossBlocks) {
  const float num[3] = {0.974827f, -1.949650f, 0.974827f};
  const float den[3] = {1.0f, -1.971999f, 0.972457f};
  std::unique_ptr<PoleZeroFilter> filter = PoleZeroFilter::Create(num, 2, den, 2);
  ASSERT_NE(filter, nullptr);
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> x(4000);
  for (auto& v : x) v = static_cast<int16_t>(sample(gen));
  std::vector<float> y(x.size());
  // Blocks shorter than the order as well as long ones.
  size_t pos = 0;
  // Filter state must carry over from call to call, so uneven blocks have to match one continuous
  // pass. These seven cover 1646 samples, and the call after the loop takes the remaining 2354.
  for (size_t block : {1, 1, 2, 160, 3, 479, 1000}) {
    ASSERT_EQ(filter->Filter(&x[pos], block, &y[pos]), 0);
    pos += block;
  }
  ASSERT_EQ(filter->Filter(&x[pos], x.size() - pos, &y[pos]), 0);

  double x1 = 0, x2 = 0, y1 = 0, y2 = 0, worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double out = double(num[0]) * x[i] + double(num[1]) * x1 + double(num[2]) * x2 -
                       double(den[1]) * y1 - double(den[2]) * y2;
    worst = std::max(worst, std::fabs(out - y[i]) / 32768.0);
    x2 = x1;
    x1 = x[i];
    y2 = y1;
    y1 = out;
  }
  // The error is relative to full scale, so 1e-4 allows about 3.3 sample steps.
  EXPECT_LT(worst, 1e-4);
}

TEST(PoleZeroFilter, RefusesWhatItCannotRun) {
  // Order 25 needs 26 coefficients, so even the refused orders come with a large enough array.
  float coefficients[26] = {1.0f};
  EXPECT_EQ(PoleZeroFilter::Create(coefficients, 25, coefficients, 2), nullptr);
  EXPECT_EQ(PoleZeroFilter::Create(coefficients, 2, coefficients, 25), nullptr);
  EXPECT_EQ(PoleZeroFilter::Create(nullptr, 2, coefficients, 2), nullptr);
  // With a leading denominator coefficient of zero the difference equation cannot be solved for
  // the current output.
  const float zero_first[2] = {0.0f, 1.0f};
  EXPECT_EQ(PoleZeroFilter::Create(coefficients, 1, zero_first, 1), nullptr);
  auto filter = PoleZeroFilter::Create(coefficients, 24, coefficients, 24);
  ASSERT_NE(filter, nullptr);
  float out[4];
  EXPECT_EQ(filter->Filter(nullptr, 4, out), -1);
}

TEST(StandaloneVad, BuffersUpToThreeChunksAndWrapsOnTheFourth) {
  auto vad = StandaloneVad::Create();
  ASSERT_NE(vad, nullptr);
  std::vector<int16_t> chunk(160, 0);
  // -1 is no probability, so an entry that still holds it was not written.
  double p[3] = {-1, -1, -1};
  EXPECT_EQ(vad->GetActivity(p, 3), -1) << "nothing buffered";
  EXPECT_EQ(vad->AddAudio(chunk.data(), 161), -1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vad->AddAudio(chunk.data(), 160), 0);
  EXPECT_EQ(vad->GetActivity(p, 2), -1) << "three chunks do not fit two entries";
  ASSERT_EQ(vad->AddAudio(chunk.data(), 160), 0);  // starts again at the beginning
  EXPECT_EQ(vad->GetActivity(p, 3), 0);
  EXPECT_EQ(p[0], 0.01);
  EXPECT_EQ(p[1], -1) << "only one chunk was buffered after the wrap";
  EXPECT_EQ(vad->set_mode(4), -1);
  EXPECT_EQ(vad->set_mode(1), 0);
}

TEST(VoiceActivityDetector, ListsFillOnEveryThirdChunkAndSilenceGivesTheFloor) {
  VoiceActivityDetector vad;
  EXPECT_EQ(vad.last_voice_probability(), 1.0f);
  std::vector<int16_t> silence(480, 0);
  for (int chunk = 0; chunk < 6; ++chunk) {
    vad.ProcessChunk(silence.data(), 480, 48000, 100.0);  // resampled to 160
    // Chunks 0 and 1 only fill the buffer and chunk 2 completes the block; chunks 3 to 5 repeat
    // the pattern.
    const size_t expected = chunk % 3 == 2 ? 3 : 0;
    ASSERT_EQ(vad.chunkwise_rms().size(), expected) << chunk;
    ASSERT_EQ(vad.chunkwise_voice_probabilities().size(), expected) << chunk;
    for (double p : vad.chunkwise_voice_probabilities()) EXPECT_EQ(p, 0.01);
  }
  EXPECT_FLOAT_EQ(vad.last_voice_probability(), 0.01f);
}

TEST(VoiceActivityDetectorDeathTest, ChunkShorterThanTenMillisecondsStopsTheProcess) {
  std::vector<int16_t> chunk(480, 0);
  // The statement runs in a child process, so the fatal check on 479 samples, where 48 kHz needs
  // 480, does not end the test run.
  EXPECT_DEATH(
      {
        VoiceActivityDetector vad;
        vad.ProcessChunk(chunk.data(), 479, 48000, 0.0);
      },
      "Check failed");
}

TEST(VadAudioProc, HarmonicVowelGivesItsPitch) {
  VadAudioProc proc;
  TavroRTC::AudioFeatures features;
  int checked = 0;
  for (int chunk = 0; chunk < 60; ++chunk) {
    int16_t x[160];
    for (int i = 0; i < 160; ++i) {
      // Time runs on across chunks, so the harmonics keep their phase at chunk borders.
      const double t = (chunk * 160 + i) / 16000.0;
      double v = 0;
      // A vowel-like spectrum: harmonics of 150 Hz under a formant near 700 Hz.
      for (int h = 1; h * 150 < 4000; ++h) {
        const double f = 150.0 * h;
        v += std::sin(2 * M_PI * f * t) / (1.0 + std::pow((f - 700.0) / 300.0, 2));
      }
      // The 26 harmonic weights sum to about 5.2, so the scaled wave stays below 21000 and fits
      // int16.
      x[i] = static_cast<int16_t>(std::lround(4000 * v));
    }
    ASSERT_EQ(proc.ExtractFeatures(x, 160, 100.0, &features), 0);
    // The first 120 ms are left out as settling time. Of the 20 blocks that 60 chunks complete,
    // the first four fall in it, which leaves 16 to check.
    if (features.num_frames == 0 || chunk < 12) continue;
    ASSERT_FALSE(features.silence);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(features.pitch_lag_hz[k], 150.0, 4.5) << chunk;
      EXPECT_GT(features.spectral_peak[k], 200.0);
      EXPECT_LT(features.spectral_peak[k], 2000.0);
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

// Normalised autocorrelation peak over lags of 50..400 Hz: high for voiced speech.
double VadTestVoicing(const std::vector<int16_t>& x, size_t start, size_t length) {
  // The longest lag reads 320 samples past the window. A frame too close to the end counts as
  // unvoiced, which for 160000 samples affects the last two frames of 160.
  if (start + length + 320 > x.size()) return 0.0;
  double best = 0.0;
  for (int lag = 40; lag <= 320; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < length; ++i) {
      xy += double(x[start + i]) * x[start + i + lag];
      xx += double(x[start + i]) * x[start + i];
      yy += double(x[start + i + lag]) * x[start + i + lag];
    }
    // Dividing by the energy of both windows makes the value independent of level and at most 1;
    // the test for zero energy avoids a division by zero.
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// Mean probability per 10 ms frame of a signal fed at 16 kHz, or at 48 kHz when upsampled.
std::vector<double> VadTestProbabilities(const std::vector<int16_t>& x16, bool at_48k) {
  VoiceActivityDetector vad;
  TavroRTC::Resampler up(16000, 48000, TavroRTC::Resampler::kResamplerSynchronous);
  std::vector<double> p;
  int16_t chunk48[480];
  // One detector and one resampler serve the whole signal, so their state carries over between
  // chunks. A tail shorter than 160 samples is dropped.
  for (size_t i = 0; i + 160 <= x16.size(); i += 160) {
    if (at_48k) {
      int out = 0;
      EXPECT_EQ(up.Push(&x16[i], 160, chunk48, 480, out), 0);
      vad.ProcessChunk(chunk48, 480, 48000, 100.0);
    } else {
      vad.ProcessChunk(&x16[i], 160, 16000, 100.0);
    }
    for (double v : vad.chunkwise_voice_probabilities()) p.push_back(v);
  }
  return p;
}

TEST(VoiceActivityDetector, SeparatesVoicedSpeechFromNoise) {
  const std::vector<int16_t> fixture = tavro_test::LoadSpeech(16000);
  ASSERT_GE(fixture.size(), 160000u);
  const std::vector<int16_t> raw(fixture.begin(), fixture.begin() + 160000);  // 10 s
  std::vector<int16_t> speech(raw.size());
  const std::vector<double> scaled = tavro_test::AgcScaledToActiveLevel(raw, 16000, -26.0);
  for (size_t i = 0; i < raw.size(); ++i) speech[i] = tavro_test::AgcSaturate(scaled[i]);
  const double active = tavro_test::AgcActiveRms(speech, 16000);

  // Voiced frames by an independent measure: loud and strongly periodic.
  std::vector<bool> voiced(speech.size() / 160);
  for (size_t f = 0; f < voiced.size(); ++f) {
    // Both conditions are needed: the level test drops pauses, and the periodicity test drops loud
    // but unvoiced sounds.
    voiced[f] = tavro_test::AgcRms(&speech[f * 160], 160) > active * 0.3 &&
                VadTestVoicing(speech, f * 160, 160) > 0.7;
  }
  const std::vector<int16_t> white = tavro_test::AgcWhiteNoise(160000, -30.0, 11);
  const std::vector<int16_t> pink = tavro_test::AgcPinkNoise(160000, -30.0, 12);

  // At 16 kHz the detector takes the chunk as it is; at 48 kHz its own resampler is exercised too.
  for (bool at_48k : {false, true}) {
    SCOPED_TRACE(at_48k ? "48 kHz chunks" : "16 kHz chunks");
    const std::vector<double> p = VadTestProbabilities(speech, at_48k);
    double sum = 0;
    int count = 0;
    // The 1000 frames make 333 full blocks, so p holds 999 entries, one fewer than voiced, with
    // equal indices meaning the same 10 ms.
    for (size_t f = 0; f < p.size() && f < voiced.size(); ++f) {
      if (!voiced[f]) continue;
      sum += p[f];
      ++count;
    }
    // Guards the division below and keeps the mean from resting on a handful of frames.
    ASSERT_GT(count, 100);
    EXPECT_GT(sum / count, 0.7) << count << " voiced frames";

    for (const auto* noise : {&white, &pink}) {
      const std::vector<double> q = VadTestProbabilities(*noise, at_48k);
      ASSERT_FALSE(q.empty());
      double mean = 0;
      for (double v : q) mean += v;
      mean /= q.size();
      EXPECT_LT(mean, 0.3) << (noise == &white ? "white" : "pink");
    }
  }
}

}  // namespace
