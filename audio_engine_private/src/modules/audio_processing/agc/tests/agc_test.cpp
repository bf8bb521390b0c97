/*
 * Exercises the level analyser: how often it reports an error against its target, how it measures
 * clipping and which targets it takes. The speech test passes 10 ms chunks to Process and polls
 * GetRmsErrorDb after each one, collecting three results.
 */
#include "modules/audio_processing/agc/agc.h"

#include <gtest/gtest.h>

#include <vector>

#include "modules/audio_processing/tests/agc_test_signals.h"
#include "speech_fixture.h"

namespace {

using TavroRTC::Agc;

TEST(Agc, SpeechTwelveDecibelsBelowTheTargetGivesItsErrorOncePerHundredUpdates) {
  const std::vector<int16_t> fixture = tavro_test::LoadSpeech(16000);
  ASSERT_FALSE(fixture.empty());
  const std::vector<double> scaled = tavro_test::AgcScaledToActiveLevel(fixture, 16000, -30.0);
  std::vector<int16_t> speech(scaled.size());
  for (size_t i = 0; i < scaled.size(); ++i) speech[i] = tavro_test::AgcSaturate(scaled[i]);

  Agc agc;
  // Speech at -30 dBFS against a target of -18 should give an error of 12 dB; the bounds below
  // allow 3 dB either way.
  ASSERT_EQ(agc.target_level_dbfs(), -18);
  std::vector<int> errors;
  std::vector<size_t> chunks_at;
  int sentinel = -1000;
  for (size_t chunk = 0; (chunk + 1) * 160 <= speech.size() && errors.size() < 3; ++chunk) {
    ASSERT_EQ(agc.Process(&speech[chunk * 160], 160, 16000), 0);
    int error = sentinel;
    if (agc.GetRmsErrorDb(&error)) {
      errors.push_back(error);
      chunks_at.push_back(chunk);
    } else {
      ASSERT_EQ(error, sentinel) << "nothing is written without a result";
    }
  }
  ASSERT_EQ(errors.size(), 3u);
  // 100 updates are three per third chunk: at least 100 chunks between two results.
  EXPECT_GE(chunks_at[0] + 1, 99u);
  EXPECT_GE(chunks_at[1] - chunks_at[0], 99u);
  EXPECT_GE(chunks_at[2] - chunks_at[1], 99u);
  for (int e : errors) {
    EXPECT_GE(e, 9);
    EXPECT_LE(e, 15);
  }
}

TEST(Agc, ClippedShareAndTargetRange) {
  Agc agc;
  std::vector<int16_t> block(100, 1000);
  block[10] = 32767;
  block[50] = -32768;
  // Two of 100 samples sit at the int16 limits, one at each end: 0.02.
  EXPECT_FLOAT_EQ(agc.AnalyzePreproc(block.data(), block.size()), 0.02f);

  struct Target {
    // The cases share one analyser, so order matters: a refused level keeps the stored value, and
    // 5 therefore leaves the -1 of the case before it.
    int level, result, stored;
  } const targets[] = {{0, -1, -18}, {-100, -1, -18}, {-99, 0, -99}, {-1, 0, -1}, {5, -1, -1}};
  for (const Target& t : targets) {
    EXPECT_EQ(agc.set_target_level_dbfs(t.level), t.result) << t.level;
    EXPECT_EQ(agc.target_level_dbfs(), t.stored) << t.level;
  }
}

TEST(AgcDeathTest, EmptyBlockStopsTheProcess) {
  Agc agc;
  int16_t x = 0;
  EXPECT_DEATH(agc.AnalyzePreproc(&x, 0), "Check failed");
}

}  // namespace
