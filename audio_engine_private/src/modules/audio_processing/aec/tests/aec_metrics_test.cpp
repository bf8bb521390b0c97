#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "modules/audio_processing/aec/aec_core_internal.h"

namespace {

TEST(AecActivityTracker, RangeLimitsAndSwitching) {
  // Levels at or below 18 never lower the minimum; levels from 55 never raise the maximum.
  AecActivityTracker quiet;
  TavroRtcAec_InitTracker(&quiet, 16, 40, 4);
  for (float x : {10.f, 18.f, 5.f, 15.f, 12.f}) TavroRtcAec_UpdateActivityTracker(&quiet, x);
  EXPECT_EQ(50.f, quiet.minimum);
  EXPECT_EQ(0, quiet.active);

  AecActivityTracker loud;
  TavroRtcAec_InitTracker(&loud, 16, 40, 4);
  for (float x : {56.f, 60.f, 70.f, 55.f}) TavroRtcAec_UpdateActivityTracker(&loud, x);
  EXPECT_EQ(56.f, loud.maximum);

  // However large the rise, no switch while maximum - minimum stays within T.
  AecActivityTracker narrow;
  TavroRtcAec_InitTracker(&narrow, 16, 40, 4);
  // The levels above 55 rise by 45 dB but leave the range at 45 - 30.
  for (float x : {40.f, 30.f, 35.f, 45.f, 70.f, 90.f}) TavroRtcAec_UpdateActivityTracker(&narrow, x);
  EXPECT_EQ(45.f, narrow.maximum);
  EXPECT_EQ(30.f, narrow.minimum);
  EXPECT_EQ(0, narrow.active);

  // A wide range: on with a rise of T to above the middle, off when falling below min + R.
  AecActivityTracker wide;
  TavroRtcAec_InitTracker(&wide, 16, 40, 4);
  for (float x : {20.f, 22.f, 21.f, 50.f}) TavroRtcAec_UpdateActivityTracker(&wide, x);
  EXPECT_EQ(1, wide.active);
  TavroRtcAec_UpdateActivityTracker(&wide, 24.f);
  EXPECT_EQ(0, wide.active);
}

TEST(AecActivityTracker, LowBandTrackerRules) {
  AecActivityTracker t;
  TavroRtcAec_InitTracker(&t, 0, 0, 3);
  // Negative levels restart it; the minimum waits for block 201.
  TavroRtcAec_UpdateLowBandTracker(&t, -5.f, 0);
  EXPECT_EQ(-5.f, t.maximum);
  TavroRtcAec_UpdateLowBandTracker(&t, 20.f, 10);
  TavroRtcAec_UpdateLowBandTracker(&t, 45.f, 10);
  TavroRtcAec_UpdateLowBandTracker(&t, 25.f, 10);
  EXPECT_EQ(50.f, t.minimum);
  TavroRtcAec_UpdateLowBandTracker(&t, 24.f, 201);
  EXPECT_EQ(24.f, t.minimum);
  // A rise of 10 to at least 30 with a range above 10 switches it on.
  TavroRtcAec_UpdateLowBandTracker(&t, 36.f, 300);
  EXPECT_EQ(1, t.active);
  // A steady level below the middle for more than 50 blocks switches it off.
  for (int i = 0; i < 60 && t.active; ++i) TavroRtcAec_UpdateLowBandTracker(&t, 30.f - (i % 2), 300);
  EXPECT_EQ(0, t.active);
}

TEST(AecPowerLevel, FramesOfFiveBlocksAndAveragesOfFiftyFrames) {
  AecPowerLevel level = {0, 0, 0, 0, 0, 1e17f, 0};
  float z[2][AEC_PART_LEN1] = {};
  z[0][0] = 16.f;  // energy 128 per block, block sum +1
  for (int b = 0; b < 4; ++b) TavroRtcAec_UpdatePowerLevel(&level, z);
  EXPECT_EQ(0, level.frame_count);
  TavroRtcAec_UpdatePowerLevel(&level, z);
  EXPECT_EQ(1, level.frame_count);
  EXPECT_FLOAT_EQ(5.f / 256, level.frame_level);
  EXPECT_FLOAT_EQ(5.f / 256, level.minimum_level);
  for (int b = 0; b < 5 * 50; ++b) TavroRtcAec_UpdatePowerLevel(&level, z);
  EXPECT_EQ(0, level.frame_count);
  // 51 frames summed, divided by 50.
  EXPECT_FLOAT_EQ(51 * 5.f / 256 / 50, level.average_level);
}

class AecEchoMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    aec_ = static_cast<AecCore*>(calloc(1, sizeof(AecCore)));
    TavroRtcAec_InitMetrics(aec_);
    aec_->far_tracker.active = 1;
  }
  void TearDown() override { free(aec_); }
  // Levels at the end of an averaging period, with the echo state on long enough.
  void Measure(float far, float near, float near_min, float linout, float nlpout, float nlpout_min) {
    aec_->far_level.average_level = far;
    aec_->near_level.average_level = near;
    aec_->near_level.minimum_level = near_min;
    aec_->linout_level.average_level = linout;
    aec_->linout_level.minimum_level = 0;
    aec_->nlpout_level.average_level = nlpout;
    aec_->nlpout_level.minimum_level = nlpout_min;
    aec_->echo_state = 1;
    aec_->echo_state_counter = 101;
    TavroRtcAec_UpdateEchoMetrics(aec_, silence_);
  }
  AecCore* aec_ = nullptr;
  float silence_[2][AEC_PART_LEN1] = {};
};

TEST_F(AecEchoMetrics, FirstValueIsTheAverageThenSmoothed) {
  Measure(1000.f, 100.f, 0.f, 10.f, 1.f, 0.f);
  EXPECT_NEAR(10.f, aec_->erl.average, 1e-3);
  EXPECT_NEAR(10.f, aec_->erl.instant, 1e-3);
  EXPECT_NEAR(10 * std::log10(100.f / 2), aec_->erle.average, 1e-3);
  EXPECT_EQ(0, aec_->echo_state_counter);
  Measure(10000.f, 100.f, 0.f, 10.f, 1.f, 0.f);
  EXPECT_NEAR(0.9f * 10 + 0.1f * 20, aec_->erl.average, 1e-3);
  EXPECT_EQ(2, aec_->erl.counter);
  EXPECT_NEAR(20.f, aec_->erl.max, 1e-3);
  EXPECT_NEAR(10.f, aec_->erl.min, 1e-3);
}

TEST_F(AecEchoMetrics, AnOutputBelowItsOwnMinimumMeasuresNothing) {
  // The suppressor output's average below its minimum has no logarithm: ERLE keeps its state.
  Measure(1000.f, 100.f, 0.f, 10.f, 1.f, 2.f);
  EXPECT_EQ(-50.f, aec_->erle.average);
  EXPECT_EQ(0, aec_->erle.counter);
  Measure(1000.f, 100.f, 0.f, 10.f, 1.f, 0.f);
  EXPECT_TRUE(std::isfinite(aec_->erle.average));
  EXPECT_NEAR(10 * std::log10(100.f / 2), aec_->erle.average, 1e-3);
}

TEST_F(AecEchoMetrics, TakesTheSuppressorOutputIntoItsPowerLevel) {
  // The far, near and linear-output levels come from the block's first half; the suppressor
  // output's level is gathered by the metrics update itself, frames of five blocks as the others.
  float out[2][AEC_PART_LEN1] = {};
  out[0][0] = 16.f;  // energy 128 per block
  for (int b = 0; b < 5; ++b) TavroRtcAec_UpdateEchoMetrics(aec_, out);
  EXPECT_EQ(1, aec_->nlpout_level.frame_count);
  EXPECT_FLOAT_EQ(5.f / 256, aec_->nlpout_level.frame_level);
  EXPECT_EQ(0, aec_->far_level.frame_count);
}

TEST_F(AecEchoMetrics, GatedByTheFarTrackerAndTheSpeechHold) {
  aec_->far_tracker.active = 0;
  Measure(1000.f, 100.f, 0.f, 10.f, 1.f, 0.f);
  EXPECT_EQ(0, aec_->erl.counter);
  aec_->far_tracker.active = 1;
  aec_->speech_hold = 1;
  Measure(1000.f, 100.f, 0.f, 10.f, 1.f, 0.f);
  EXPECT_EQ(0, aec_->erl.counter);
  // A mode change resets the statistics.
  aec_->speech_hold = 0;
  Measure(1000.f, 100.f, 0.f, 10.f, 1.f, 0.f);
  EXPECT_EQ(1, aec_->erl.counter);
  aec_->mode = 2;
  aec_->echo_state_counter = 0;
  TavroRtcAec_UpdateEchoMetrics(aec_, silence_);
  EXPECT_EQ(0, aec_->erl.counter);
  EXPECT_EQ(-50.f, aec_->erl.average);
}

}  // namespace
