/*
 * Drives the echo canceller core directly, without the instance wrapper, and checks both what it
 * puts out and its internal state. The scene tests pass whole echo recordings through RunScene and
 * measure levels in decibels or inspect the core from a callback after each 10 ms frame. The other
 * tests buffer far-end blocks by hand, set the system delay in a separate call and process single
 * frames or blocks, so that buffer fill levels can be predicted exactly. CoreHolder gives a test
 * its own initialised core.
 */
#include "modules/audio_processing/aec/aec_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/audio_processing/aec/aec_core_internal.h"
#include "modules/audio_processing/aec/tests/aec_test_scene.h"

namespace {

// Frees the core when the test leaves its scope, also when an ASSERT returns early. The
// constructor uses EXPECT because the ASSERT macros return from the function, which a constructor
// does not allow.
struct CoreHolder {
  AecCore* aec = nullptr;
  explicit CoreHolder(int rate) {
    EXPECT_EQ(0, TavroRtcAec_CreateCore(&aec));
    EXPECT_EQ(0, TavroRtcAec_InitCore(aec, rate));
  }
  ~CoreHolder() { TavroRtcAec_FreeCore(aec); }
};

void NoFrameCheck(const std::vector<int16_t>&, const std::vector<int16_t>&) {}

// Bounds fixed on the first run (ERLE 33 to 35 dB, the output 44 to 54 dB below the near end).
const float kMinErleDb = 20.f;
const double kMinReductionDb = 25.0;

// Runs 8 s with a 40 ms echo delay. The configuration turns metrics and delay logging on, without
// which the statistics and delay checks below would have no data.
TEST(AecCoreScene, CancelsALinearEchoPathAtEachRate) {
  for (int rate : {8000, 16000, 32000}) {
    SCOPED_TRACE(rate);
    const aec_test::EchoScene scene = aec_test::MakeScene(rate, 8.0, 40);
    CoreHolder core(rate);
    TavroRtcAec_SetConfigCore(core.aec, 1, 1, 1);
    // The output and near_band hold the low band, so at 32 kHz their sample positions count at 16
    // kHz.
    const int band_rate = rate == 32000 ? 16000 : rate;
    int frames = 0, far_talk_frames = 0, echo_state_frames = 0;
    std::vector<int16_t> near_band;
    const std::vector<int16_t> out = aec_test::RunScene(
        core.aec, scene,
        [&](const std::vector<int16_t>&, const std::vector<int16_t>&) {
          // Far-only speech after 5 s: the far end talks in the first 2 s of every 3.
          const double t = ++frames / 100.0;
          // Within 8 s this selects about 6.3 to 7.9 s, some 160 frames. The margins keep the
          // edges of the talk spurt out of the count.
          if (t > 5 && std::fmod(t, 3.0) > 0.3 && std::fmod(t, 3.0) < 1.9) {
            far_talk_frames++;
            echo_state_frames += TavroRtcAec_echo_state(core.aec);
          }
        },
        0, &near_band);

    AecStats erl, erle, a_nlp;
    TavroRtcAec_GetEchoStats(core.aec, &erl, &erle, &a_nlp);
    EXPECT_GT(erle.average, kMinErleDb);
    EXPECT_GT(erl.counter, 0);

    // The far end talks from 6.3 to 7.9 s.
    const size_t from = static_cast<size_t>(6.3 * band_rate), to = static_cast<size_t>(7.9 * band_rate);
    EXPECT_GT(aec_test::EnergyDb(near_band, from, to) - aec_test::EnergyDb(out, from, to),
              kMinReductionDb);

    // The estimate moves in whole blocks, so one block of error is allowed: 8 ms at 8 kHz, 4 ms
    // otherwise.
    const int ms_per_block = 64 * 1000 / band_rate;
    int delay = 0, quality = 0, valid = 0;
    EXPECT_EQ(0, TavroRtcAec_GetDelayEstimateCore(core.aec, &delay, &quality, &valid));
    EXPECT_LE(std::abs(delay - 40), ms_per_block) << delay;
    EXPECT_GT(quality, 0);
    EXPECT_EQ(1, valid);
    int median = 0, spread = 0;
    float poor = 0;
    ASSERT_EQ(0, TavroRtcAec_GetDelayMetricsCore(core.aec, &median, &spread, &poor));
    EXPECT_LE(std::abs(median - 40), ms_per_block) << median;
    EXPECT_GE(spread, 0);
    // A share of delays outside the filter's 12 blocks after the look-ahead.
    EXPECT_GE(poor, 0.f);
    EXPECT_LE(poor, 1.f);

    // Guards the 90 percent check below against resting on a handful of frames.
    ASSERT_GT(far_talk_frames, 100);
    EXPECT_GT(echo_state_frames, far_talk_frames * 9 / 10);
    EXPECT_EQ(1, TavroRtcAec_GetFarReadStatus(core.aec));
  }
}

// Lag (0 .. max_lag) at which the output best matches the clean signal, and the projection
// gain of the output onto it there.
void ProjectOnto(const std::vector<int16_t>& out, const std::vector<int16_t>& clean, size_t from,
                 size_t to, int max_lag, int* best_lag, double* gain) {
  // The energy does not depend on the lag, so the largest cross product also marks the largest
  // gain. Reads reach out[to - 1 + max_lag], which must exist, and clean must not be silent in the
  // range. If no cross product exceeds -1, the outputs keep the caller's values.
  double best = -1;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double cross = 0, energy = 0;
    for (size_t t = from; t < to; ++t) {
      cross += static_cast<double>(out[t + lag]) * clean[t];
      energy += static_cast<double>(clean[t]) * clean[t];
    }
    if (cross > best) {
      best = cross;
      *best_lag = lag;
      *gain = cross / energy;
    }
  }
}

TEST(AecCoreScene, DoubleTalkKeepsTheNearVoiceAndSuppressesTheEcho) {
  // The second talker: a sentence 30 s into the fixture, from 5 s on.
  const int rate = 16000;
  const aec_test::EchoScene scene = aec_test::MakeScene(rate, 9.0, 40, 30.0, 0.5, 5.0);
  CoreHolder core(rate);
  const std::vector<int16_t> out = aec_test::RunScene(core.aec, scene, NoFrameCheck);
  // Leaves out 125 ms at both ends of the voice. The end margin also makes room for the lag:
  // 142000 + 400 stays below the 144000 samples of 9 s.
  const size_t from = 5 * rate + 2000, to = 9 * rate - 2000;
  int lag = 0;
  double gain = 0;
  ProjectOnto(out, scene.voice, from, to, 400, &lag, &gain);
  // The bounds of 3 dB either way accept a gain of about 0.71 to 1.41 for the near voice.
  EXPECT_GT(20 * std::log10(gain), -3.0) << "lag " << lag;
  EXPECT_LT(20 * std::log10(gain), 3.0) << "lag " << lag;
  // The echo's share of the output, at the same lag, stays far below the echo itself.
  double cross = 0, echo = 0;
  for (size_t t = from; t < to; ++t) {
    cross += static_cast<double>(out[t + lag]) * scene.echo[t];
    echo += static_cast<double>(scene.echo[t]) * scene.echo[t];
  }
  // The small constant keeps the logarithm finite when nothing of the echo is left. -10 dB means a
  // share below about 0.32.
  EXPECT_LT(20 * std::log10(std::fabs(cross / echo) + 1e-9), -10.0);
}

TEST(AecCoreScene, NearEqualToFarNeverDivergesAndAHugeErrorClearsTheWeights) {
  const int rate = 16000;
  // The far end played back 20 ms late, within the filter's reach.
  aec_test::EchoScene scene = aec_test::MakeScene(rate, 3.0, 0);
  // 320 samples at 16 kHz. The near end is nothing but the delayed far end, so it holds no second
  // voice that could excuse a divergence.
  const int lag = rate / 50;
  for (size_t t = 0; t < scene.near.size(); ++t) scene.near[t] = t >= lag ? scene.far[t - lag] : 0;
  CoreHolder core(rate);
  int max_divergence = 0;
  aec_test::RunScene(core.aec, scene, [&](const std::vector<int16_t>&, const std::vector<int16_t>&) {
    max_divergence = std::max<int>(max_divergence, core.aec->divergence_state);
  });
  EXPECT_EQ(0, max_divergence);

  // Weights that turn the echo estimate into a roar: the error exceeds 19.95 times the near end.
  CoreHolder fresh(rate);
  std::vector<float> far(AEC_PART_LEN2);
  for (int i = 0; i < AEC_PART_LEN2; ++i) far[i] = 3000.f * std::sin(i * 0.3f);
  for (int i = 0; i < 4; ++i) TavroRtcAec_BufferFarendBlockCore(fresh.aec, far.data());
  // Matches the four buffered blocks at 64 new samples each, since buffering a block directly
  // leaves the system delay to the caller.
  TavroRtcAec_SetSystemDelay(fresh.aec, 4 * AEC_PART_LEN);
  for (int i = 0; i < kAecPartitions * AEC_PART_LEN1; ++i) fresh.aec->w[0][i] = 50.f;
  int16_t near[AEC_FRAME_LEN], out[AEC_FRAME_LEN], unused[AEC_FRAME_LEN];
  for (int i = 0; i < AEC_FRAME_LEN; ++i) near[i] = static_cast<int16_t>(far[i]);
  TavroRtcAec_ProcessFrameCore(fresh.aec, near, unused, 0, out, unused, 0.f, 0);
  const bool cleared = fresh.aec->reset_reason == 2;
  // Reason 2 is the reset for a huge error; the test further down expects 1 for a value that is
  // not a number. The weights are then checked against a small bound, not exact zero.
  ASSERT_TRUE(cleared);
  float energy = 0;
  for (int i = 0; i < kAecPartitions * AEC_PART_LEN1; ++i) energy += std::fabs(fresh.aec->w[0][i]);
  EXPECT_LT(energy, 1.f);
}

// Slips one extra far block with a single NaN into a running scene. The core has to report reset
// reason 1, hold zeros in the filter and cancel as well as before by 6.3 s, which is 3.8 s later.
TEST(AecCoreGuards, NotANumberInTheFarEndResetsTheFilterAndTheCancellerRecovers) {
  const int rate = 16000;
  aec_test::EchoScene scene = aec_test::MakeScene(rate, 9.0, 40);
  CoreHolder core(rate);
  const size_t poison_frame = 250;  // 2.5 s, during far talk
  size_t frame = 0;
  bool reset_seen = false;
  bool poisoned = false;
  std::vector<int16_t> near_band;
  const std::vector<int16_t> out = aec_test::RunScene(
      core.aec, scene,
      [&](const std::vector<int16_t>&, const std::vector<int16_t>&) {
        ++frame;
        if (frame == poison_frame) {
          std::vector<float> bad(AEC_PART_LEN2, 100.f);
          bad[70] = std::nanf("");
          TavroRtcAec_BufferFarendBlockCore(core.aec, bad.data());
          poisoned = true;
        } else if (poisoned && core.aec->reset_reason == 1) {
          reset_seen = true;
          poisoned = false;
          // Covers kAecMaxPartitions, not just the partitions in use, so leftovers beyond the
          // active filter would show too. Clearing poisoned above makes this check run once, on
          // the first frame that reports the reset.
          bool all_zero = true;
          for (int i = 0; i < kAecMaxPartitions * AEC_PART_LEN1; ++i) {
            all_zero &= core.aec->w[0][i] == 0 && core.aec->xh[0][i] == 0;
          }
          EXPECT_TRUE(all_zero);
        }
      },
      0, &near_band);
  EXPECT_TRUE(reset_seen);
  for (float v : core.aec->px) ASSERT_TRUE(std::isfinite(v));
  for (float v : core.aec->sxx) ASSERT_TRUE(std::isfinite(v));
  // Cancelling again on the far talk from 6.3 to 7.9 s.
  const size_t from = static_cast<size_t>(6.3 * rate), to = static_cast<size_t>(7.9 * rate);
  EXPECT_GT(aec_test::EnergyDb(near_band, from, to) - aec_test::EnergyDb(out, from, to),
            kMinReductionDb);
}

// The claimed system delay of 1000 keeps the shortage rewind at frame level out of play, so what
// is seen here comes from the block alone. Both far buffers must end with 2 - 1 = 1 element, since
// they have to move together.
TEST(AecCoreGuards, AnEmptyFarBufferIsRewoundAndReported) {
  CoreHolder core(16000);
  int16_t near[AEC_FRAME_LEN] = {}, out[AEC_FRAME_LEN], unused[AEC_FRAME_LEN];
  // Plenty of far end claimed, none there: the block rewinds by 2 and reads one.
  TavroRtcAec_SetSystemDelay(core.aec, 1000);
  TavroRtcAec_ProcessFrameCore(core.aec, near, unused, 0, out, unused, 0.f, 0);
  EXPECT_EQ(0, TavroRtcAec_GetFarReadStatus(core.aec));
  EXPECT_EQ(1u, TavroRtc_available_read(core.aec->far_buf));
  EXPECT_EQ(1u, TavroRtc_available_read(core.aec->far_buf_windowed));

  // With the far end there the status returns to 1.
  std::vector<float> far(AEC_PART_LEN2, 0.f);
  for (int i = 0; i < 4; ++i) TavroRtcAec_BufferFarendBlockCore(core.aec, far.data());
  TavroRtcAec_ProcessFrameCore(core.aec, near, unused, 0, out, unused, 0.f, 0);
  EXPECT_EQ(1, TavroRtcAec_GetFarReadStatus(core.aec));
}

// One block takes 64 samples of each band, reads one far spectrum, counts once and hands
// 64 samples of each band out.
TEST(AecCore, OneBlockTakesSixtyFourSamplesOfEachBand) {
  // Calls the block function directly, so the near buffers are filled by hand with 80 samples
  // each. One block takes 64 and leaves 16.
  CoreHolder core(32000);
  std::vector<int16_t> low(AEC_FRAME_LEN), high(AEC_FRAME_LEN);
  for (int i = 0; i < AEC_FRAME_LEN; ++i) {
    low[i] = static_cast<int16_t>(100 + i);
    high[i] = static_cast<int16_t>(-100 - i);
  }
  TavroRtc_WriteBuffer(core.aec->near_frame_buf, low.data(), AEC_FRAME_LEN);
  TavroRtc_WriteBuffer(core.aec->near_frame_buf_h, high.data(), AEC_FRAME_LEN);
  std::vector<float> far(AEC_PART_LEN2, 0.f);
  TavroRtcAec_BufferFarendBlockCore(core.aec, far.data());

  int16_t out[AEC_PART_LEN], out_h[AEC_PART_LEN];
  TavroRtcAec_ProcessBlockCore(core.aec, 0.9f, out, out_h);
  EXPECT_EQ(16u, TavroRtc_available_read(core.aec->near_frame_buf));
  EXPECT_EQ(16u, TavroRtc_available_read(core.aec->near_frame_buf_h));
  EXPECT_EQ(0u, TavroRtc_available_read(core.aec->far_buf));
  EXPECT_EQ(1, TavroRtcAec_GetFarReadStatus(core.aec));
  EXPECT_EQ(1, core.aec->block_counter);
  EXPECT_EQ(1, core.aec->speech_count);
  // The newest sample read is low[63] = 100 + 63 = 163, and it must land at the end of the
  // 128-sample window. The high band mirrors it with the sign reversed.
  EXPECT_EQ(163.f, core.aec->nh[AEC_PART_LEN2 - 1]);
  EXPECT_EQ(-163.f, core.aec->hh[AEC_PART_LEN2 - 1]);
}

TEST(AecCoreGuards, KnownDelayChangesMoveTheFarReadPosition) {
  // The delay takes effect in whole steps of 64 samples. 31 changes nothing and stores 0, 64 moves
  // the read position back by one element, and -96 moves it forward by one and stores -64.
  const struct {
    int known_delay;
    int extra_elements;  // far elements left compared with an unchanged known delay
    int stored;
  } cases[] = {{0, 0, 0}, {31, 0, 0}, {64, 1, 64}, {128, 2, 128}, {-96, -1, -64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.known_delay);
    CoreHolder core(16000);
    std::vector<float> far(AEC_PART_LEN2, 0.f);
    for (int i = 0; i < 20; ++i) TavroRtcAec_BufferFarendBlockCore(core.aec, far.data());
    TavroRtcAec_SetSystemDelay(core.aec, 20 * AEC_PART_LEN);
    int16_t near[AEC_FRAME_LEN] = {}, out[AEC_FRAME_LEN], unused[AEC_FRAME_LEN];
    // The first frame reads one far element (one block of 64 near samples).
    TavroRtcAec_ProcessFrameCore(core.aec, near, unused, 0, out, unused, 0.f, 0);
    ASSERT_EQ(19u, TavroRtc_available_read(core.aec->far_buf));
    // With the 16 near samples left from the first frame, 80 more again make one block. An
    // unchanged delay therefore leaves 19 - 1 = 18 far elements, and a known delay of 64 leaves
    // 19.
    TavroRtcAec_ProcessFrameCore(core.aec, near, unused, c.known_delay, out, unused, 0.f, 0);
    EXPECT_EQ(18 + c.extra_elements, static_cast<int>(TavroRtc_available_read(core.aec->far_buf)));
    EXPECT_EQ(18 + c.extra_elements,
              static_cast<int>(TavroRtc_available_read(core.aec->far_buf_windowed)));
    EXPECT_EQ(c.stored, core.aec->known_delay);
  }
}

TEST(AecCoreGuards, TooLittleFarEndRewindsByMultPlusOne) {
  for (int rate : {8000, 16000, 32000}) {
    SCOPED_TRACE(rate);
    CoreHolder core(rate);
    std::vector<float> far(AEC_PART_LEN2, 0.f);
    for (int i = 0; i < 10; ++i) TavroRtcAec_BufferFarendBlockCore(core.aec, far.data());
    // Skips 8 of the 10 elements behind the core's back. The system delay is then set to 79, one
    // sample short of a frame, to provoke the rewind.
    for (int i = 0; i < 8; ++i) TavroRtc_MoveReadPosition(core.aec->far_buf, 1);
    for (int i = 0; i < 8; ++i) TavroRtc_MoveReadPosition(core.aec->far_buf_windowed, 1);
    TavroRtcAec_SetSystemDelay(core.aec, 79);
    int16_t near[AEC_FRAME_LEN] = {}, out[AEC_FRAME_LEN], unused[AEC_FRAME_LEN] = {};
    TavroRtcAec_ProcessFrameCore(core.aec, near, unused, 0, out, unused, 0.f, 0);
    const int mult = rate == 8000 ? 1 : 2;
    // 2 left, mult + 1 taken back, one block read.
    EXPECT_EQ(2 + mult + 1 - 1, static_cast<int>(TavroRtc_available_read(core.aec->far_buf)));
    // Each element taken back adds 64 and the frame consumes 80: at 8 kHz 79 + 128 - 80 = 127, at
    // the other rates 79 + 192 - 80 = 191.
    EXPECT_EQ(79 + 64 * (mult + 1) - AEC_FRAME_LEN, TavroRtcAec_system_delay(core.aec));
  }
}

// Initialises one core twice to show that a second InitCore replaces the rate-dependent settings.
TEST(AecCore, FirstFramesArePaddedAndRatesSetTheStep) {
  CoreHolder core(8000);
  EXPECT_EQ(0.6f, core.aec->mu);
  EXPECT_EQ(2e-6f, core.aec->err_threshold);
  ASSERT_EQ(0, TavroRtcAec_InitCore(core.aec, 16000));
  EXPECT_EQ(0.5f, core.aec->mu);
  EXPECT_EQ(1.5e-6f, core.aec->err_threshold);
  int16_t near[AEC_FRAME_LEN], out[AEC_FRAME_LEN], unused[AEC_FRAME_LEN];
  for (int i = 0; i < AEC_FRAME_LEN; ++i) near[i] = 1000;
  TavroRtcAec_SetSystemDelay(core.aec, 1000);
  // One block exists after the first frame: 16 samples of padding come first.
  TavroRtcAec_ProcessFrameCore(core.aec, near, unused, 0, out, unused, 0.f, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, out[i]) << i;
  // 16 padding samples and the one block of 64 make up the 80 put out, so nothing is left over.
  EXPECT_EQ(0u, TavroRtc_available_read(core.aec->out_frame_buf));
}

// The first three pairs of profile and mode must give a high band of constant 1, the last two must
// not. out_h is overwritten in each frame, so the fifth frame is the one judged.
TEST(AecCore, HighBandFollowsTheModeAndProfileClass) {
  const struct {
    int profile, mode;
    bool constant_one;
  } cases[] = {{14, 1, true}, {3, 2, true}, {0, 7, true}, {6, 1, false}, {17, 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    CoreHolder core(32000);
    ASSERT_EQ(0, TavroRtcAec_SetProfileCore(core.aec, c.profile, c.mode, 0));
    TavroRtcAec_SetSystemDelay(core.aec, 10000);
    int16_t near[AEC_FRAME_LEN] = {}, high[AEC_FRAME_LEN], out[AEC_FRAME_LEN], out_h[AEC_FRAME_LEN];
    for (int i = 0; i < AEC_FRAME_LEN; ++i) high[i] = 2000;
    for (int f = 0; f < 5; ++f) {
      TavroRtcAec_ProcessFrameCore(core.aec, near, high, 0, out, out_h, 0.f, 0);
    }
    bool all_one = true;
    for (int16_t v : out_h) all_one &= v == 1;
    EXPECT_EQ(c.constant_one, all_one);
  }
}

// With bypass set, an ERL from 20 to 35, both ends included, or the unset -50 selects mode 0; 19
// selects 1 and 36 selects 2. Without bypass the result is 1. With auto_nlp off the mode stays at
// the 2 set beforehand.
TEST(AecCore, ErlGateSetsTheAutomaticNlpMode) {
  const struct {
    int bypass, erl, auto_nlp, expected_nlp;
  } cases[] = {{1, -50, 1, 0}, {1, 20, 1, 0}, {1, 35, 1, 0}, {1, 19, 1, 1},
               {1, 36, 1, 2}, {0, 40, 1, 1}, {0, -50, 1, 1}, {1, -50, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bypass << " " << c.erl << " " << c.auto_nlp);
    CoreHolder core(16000);
    core.aec->nlp_mode = 2;
    core.aec->auto_nlp = c.auto_nlp;
    core.aec->bypass = c.bypass;
    core.aec->erl_average_int = c.erl;
    core.aec->erl.average = static_cast<float>(c.erl);
    float h[AEC_PART_LEN1], ew[2][AEC_PART_LEN1] = {};
    for (float& v : h) v = 0.5f;
    TavroRtcAec_ShapeAndSuppress(core.aec, h, ew, 0.5f);
    EXPECT_EQ(c.expected_nlp, core.aec->nlp_mode);
  }
}

TEST(AecCoreInterface, ConfigurationAndDelayMetrics) {
  CoreHolder core(16000);
  TavroRtcAec_SetConfigCore(core.aec, -1, 0, 1);
  EXPECT_EQ(0, core.aec->nlp_mode);
  EXPECT_EQ(0, core.aec->auto_nlp);
  TavroRtcAec_SetConfigCore(core.aec, 2, 1, 1);
  EXPECT_EQ(2, core.aec->nlp_mode);
  EXPECT_EQ(1, core.aec->auto_nlp);

  // The 7s are markers: they show whether a call wrote its outputs. An empty histogram succeeds
  // and writes -1, while disabled logging fails and leaves them alone.
  int median = 7, spread = 7;
  float poor = 7.f;
  // An empty histogram.
  EXPECT_EQ(0, TavroRtcAec_GetDelayMetricsCore(core.aec, &median, &spread, &poor));
  EXPECT_EQ(-1, median);
  EXPECT_EQ(-1, spread);
  EXPECT_EQ(-1.0f, poor);
  // Logging off: nothing written.
  TavroRtcAec_SetConfigCore(core.aec, 1, 0, 0);
  median = spread = 7;
  poor = 7.f;
  EXPECT_EQ(-1, TavroRtcAec_GetDelayMetricsCore(core.aec, &median, &spread, &poor));
  EXPECT_EQ(7, median);
  EXPECT_EQ(7, spread);
  EXPECT_EQ(7.f, poor);

  // Metrics off: the statistics keep their start values.
  AecStats erl, erle, a_nlp;
  TavroRtcAec_GetEchoStats(core.aec, &erl, &erle, &a_nlp);
  EXPECT_EQ(-50.f, erl.average);
  EXPECT_EQ(50.f, erl.min);
  EXPECT_EQ(-50.f, erle.himean);

  float sum = 1.f, second = 1.f;
  // A null core gives -1 here and in FreeCore, unlike the calls in the next test, which stop the
  // process.
  EXPECT_EQ(-1, TavroRtcAec_GetSuppressionSumCore(nullptr, &sum, &second));
  EXPECT_EQ(0, TavroRtcAec_GetSuppressionSumCore(core.aec, &sum, &second));
  EXPECT_EQ(0.f, second);
  EXPECT_EQ(-1, TavroRtcAec_FreeCore(nullptr));
}

// The patterns match the text of the failed conditions, so rewording a condition in the core means
// changing it here too. The parentheses and the star are escaped because the pattern is a regular
// expression.
TEST(AecCoreInterfaceDeathTest, CallerMistakesStopTheProcess) {
  CoreHolder core(16000);
  EXPECT_DEATH(TavroRtcAec_SetConfigCore(core.aec, 3, 0, 0), "nlp_mode >= -1 && nlp_mode < 3");
  EXPECT_DEATH(TavroRtcAec_SetSystemDelay(core.aec, -1), "delay >= 0");
  EXPECT_DEATH(TavroRtcAec_echo_state(nullptr), "self != \\(\\(void \\*\\)0\\)");
  EXPECT_DEATH(TavroRtcAec_GetEchoStats(core.aec, nullptr, nullptr, nullptr),
               "erl != \\(\\(void \\*\\)0\\)");
}

// Six threads create and initialise their own cores at the same time, half at 16 kHz and half at
// 32 kHz. What they share is the set of routine pointers checked at the end.
TEST(AecCoreThreads, CoresInitialisedOnManyThreadsShareOneSetOfRoutines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      AecCore* aec = nullptr;
      ASSERT_EQ(0, TavroRtcAec_CreateCore(&aec));
      ASSERT_EQ(0, TavroRtcAec_InitCore(aec, t % 2 ? 16000 : 32000));
      std::vector<float> far(AEC_PART_LEN2);
      for (int i = 0; i < AEC_PART_LEN2; ++i) far[i] = 1000.f * std::sin(i * 0.1f * (t + 1));
      int16_t near[AEC_FRAME_LEN] = {}, out[AEC_FRAME_LEN], out_h[AEC_FRAME_LEN];
      for (int f = 0; f < 20; ++f) {
        TavroRtcAec_BufferFarendBlockCore(aec, far.data());
        TavroRtcAec_BufferFarendBlockCore(aec, far.data());
        TavroRtcAec_ProcessFrameCore(aec, near, near, 0, out, out_h, 0.f, 0);
      }
      TavroRtcAec_FreeCore(aec);
    });
  }
  // Joining first ensures that the pointers are read after the threads have finished with them.
  for (auto& th : threads) th.join();
  EXPECT_NE(nullptr, TavroRtcAec_EstimateEcho);
  EXPECT_NE(nullptr, TavroRtcAec_NormaliseError);
  EXPECT_NE(nullptr, TavroRtcAec_AdaptFilter);
  EXPECT_NE(nullptr, TavroRtcAec_ShapeAndSuppress);
}

}  // namespace
