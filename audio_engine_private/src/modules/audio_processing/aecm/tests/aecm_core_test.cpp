// The mobile echo controller core on the echo scene: echo removal, framing, silence, the fixed
// delay, the gain shaping per rate, the bypass checks and the dual stream.
#include "modules/audio_processing/aecm/aecm_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "modules/audio_processing/aecm/aecm_core_internal.h"
#include "modules/audio_processing/aecm/tests/aecm_test_scene.h"
#include "modules/audio_processing/utility/delay_estimator_wrapper.h"

namespace {

using aecm_test::AecmScene;
using aecm_test::MakeAecmScene;
using aecm_test::RunAecmScene;

struct AecmCoreHolder {
  AecmCore* core = nullptr;
  explicit AecmCoreHolder(int rate) {
    EXPECT_EQ(0, TavroRtcAecm_CreateCore(&core));
    EXPECT_EQ(0, TavroRtcAecm_InitCore(core, rate));
  }
  ~AecmCoreHolder() { TavroRtcAecm_FreeCore(core); }
};

double AecmFramesDb(const std::vector<int16_t>& v, const std::vector<size_t>& frames) {
  double e = 1e-3;
  for (size_t f : frames) {
    for (size_t t = f * 80; t < f * 80 + 80 && t < v.size(); ++t) {
      e += static_cast<double>(v[t]) * v[t];
    }
  }
  return 10 * std::log10(e);
}

TEST(AecmCore, CreateInitAndFree) {
  AecmCore* core = nullptr;
  ASSERT_EQ(0, TavroRtcAecm_CreateCore(&core));
  EXPECT_EQ(-1, TavroRtcAecm_InitCore(core, 44100));
  EXPECT_EQ(-1, TavroRtcAecm_InitCore(core, 48000));
  for (int rate : {8000, 16000, 32000}) {
    ASSERT_EQ(0, TavroRtcAecm_InitCore(core, rate));
    EXPECT_EQ(rate == 8000 ? 1 : 2, core->mult);
    EXPECT_EQ(3, core->echo_mode);
    EXPECT_EQ(-1, core->fixed_delay);
    EXPECT_EQ(-1, core->bypass_flag);
    EXPECT_EQ(8192, core->bypass_quality_sm);
    EXPECT_EQ(rate == 8000 ? 1815 : 1590, core->channel_stored[1]);
    EXPECT_EQ(core->channel_stored[1] << 16, core->channel_adapt32[1]);
    EXPECT_EQ(65 * 65 * 256, core->noise_est[0]);
    EXPECT_EQ(34 * 34 * 256, core->noise_est[64]);
  }
  // A rejected rate leaves the state as it was.
  EXPECT_EQ(-1, TavroRtcAecm_InitCore(core, 11025));
  EXPECT_EQ(2, core->mult);
  EXPECT_EQ(0, TavroRtcAecm_FreeCore(core));
  EXPECT_EQ(-1, TavroRtcAecm_FreeCore(nullptr));
}

// The channel update's step size: none without far activity, the slowest in the first start-up
// state, 10 without a far range, else 9 - 9 (F - far minimum) / range, never below 1.
TEST(AecmCore, StepSizeFollowsFarEnergyWithinItsRange) {
  struct Case {
    int16_t far_active, startup_state, far_min, far_max, far_energy;
    int16_t expected;
  };
  const Case cases[] = {
      {0, 2, 1000, 2000, 1500, 0},   // far end inactive
      {1, 0, 1000, 2000, 1500, 1},   // first start-up state
      {1, 2, 2000, 2000, 2000, 10},  // no far range yet
      {1, 2, 1000, 2000, 1000, 9},   // at the far minimum
      {1, 2, 1000, 2000, 1500, 5},   // 9 - trunc(4.5)
      {1, 2, 1000, 2000, 2000, 1},   // at the maximum: 0, raised to 1
      {1, 1, 1000, 1900, 1300, 6},   // later start-up state: 9 - 9 x 300 / 900
  };
  for (const Case& c : cases) {
    AecmCoreHolder h(16000);
    h.core->det.far_active = c.far_active;
    h.core->startup_state = c.startup_state;
    h.core->det.far.min = c.far_min;
    h.core->det.far.max = c.far_max;
    h.core->det.far.range = static_cast<int16_t>(c.far_max - c.far_min);
    h.core->det.far_energy = c.far_energy;
    EXPECT_EQ(c.expected, TavroRtcAecm_CalcStepSize(h.core))
        << "active " << c.far_active << " startup " << c.startup_state << " F " << c.far_energy;
  }
}

TEST(AecmCore, ComfortNoiseTablesFollowTruncation) {
  const int16_t cos_start[] = {8192, 8190, 8187, 8180};
  const int16_t sin_start[] = {0, 142, 285, 428};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(cos_start[k], TavroRtcAecm_kCosTable[k]);
    EXPECT_EQ(sin_start[k], TavroRtcAecm_kSinTable[k]);
  }
  EXPECT_EQ(8191, TavroRtcAecm_kSinTable[90]);
  for (int k = 0; k < 360; ++k) {
    const double rad = k * M_PI / 180;
    EXPECT_NEAR(std::trunc(8192 * std::cos(rad)), TavroRtcAecm_kCosTable[k], 1) << k;
    EXPECT_NEAR(std::trunc(8192 * std::sin(rad)), TavroRtcAecm_kSinTable[k], 1) << k;
  }
}

// Far-only talk after start-up: the output keeps the echo well below the near input (34 dB at
// 8 kHz and 39 dB at 16 kHz when the margin was fixed at 25 dB).
TEST(AecmCore, RemovesEchoOfFarOnlySpeech) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    const AecmScene scene = MakeAecmScene(rate, 12.0);
    AecmCoreHolder h(rate);
    const std::vector<int16_t> out = RunAecmScene(h.core, scene, [](size_t) {});
    std::vector<size_t> frames;
    const size_t first = static_cast<size_t>(4.0 * rate / 80);
    for (size_t f = first; f < scene.far_talk.size(); ++f) {
      if (scene.far_talk[f]) frames.push_back(f);
    }
    ASSERT_GT(frames.size(), 100u);
    const double near_db = AecmFramesDb(scene.near, frames);
    const double out_db = AecmFramesDb(out, frames);
    EXPECT_LT(out_db, near_db - 25) << "near " << near_db << " dB, out " << out_db << " dB";
    EXPECT_GT(TavroRtcAecm_SuppressionLevel(h.core), 0);
  }
}

// One block runs in the first frame; its 64 samples follow 16 from the zeroed output buffer.
TEST(AecmCore, FirstFrameGivesOneBlockAfterSixteenZeros) {
  const AecmScene scene = MakeAecmScene(8000, 1.0);
  std::vector<int16_t> near(scene.near.begin() + 4000, scene.near.begin() + 4080);
  std::vector<int16_t> far(scene.far.begin() + 4000, scene.far.begin() + 4080);
  AecmCoreHolder framed(8000), direct(8000);
  std::vector<int16_t> out(80, 1234), block_out(64);
  ASSERT_EQ(0, TavroRtcAecm_ProcessFrame(framed.core, far.data(), nullptr, near.data(), nullptr,
                                         out.data(), nullptr, nullptr));
  EXPECT_EQ(1, framed.core->block_counter);
  EXPECT_EQ(0, framed.core->delay);  // no estimate yet: the current block
  ASSERT_EQ(0, TavroRtcAecm_ProcessBlock(direct.core, far.data(), nullptr, near.data(), nullptr,
                                         nullptr, block_out.data(), nullptr));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, out[i]) << i;
  int nonzero = 0;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(block_out[i], out[16 + i]) << i;
    nonzero += block_out[i] != 0;
  }
  EXPECT_GT(nonzero, 0);
  // The second frame runs one more block (16 + 80 = 96 samples buffered).
  ASSERT_EQ(0, TavroRtcAecm_ProcessFrame(framed.core, far.data(), nullptr, near.data(), nullptr,
                                         out.data(), nullptr, nullptr));
  EXPECT_EQ(2, framed.core->block_counter);
}

TEST(AecmCore, SilenceStaysSilentWithNearOnlyState) {
  for (int rate : {8000, 16000}) {
    AecmCoreHolder h(rate);
    std::vector<int16_t> zeros(80, 0), clean(80, 0), out(80, 7);
    for (int f = 0; f < 300; ++f) {
      ASSERT_EQ(0, TavroRtcAecm_ProcessFrame(h.core, zeros.data(), nullptr, zeros.data(),
                                             f % 2 ? clean.data() : nullptr, out.data(), nullptr,
                                             nullptr));
      for (int16_t v : out) ASSERT_EQ(0, v) << "frame " << f;
      if (f > 0) ASSERT_EQ(2, TavroRtcAecm_echo_state(h.core)) << "frame " << f;
    }
  }
}

// The estimate settles on the scene's 32 ms (4 blocks at 8 kHz, 8 at 16 kHz); a fixed delay of 0
// aligns with the current block and -1 hands the alignment back to the estimate.
TEST(AecmCore, FixedDelayOverridesEstimate) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    const AecmScene scene = MakeAecmScene(rate, 8.0);
    AecmCoreHolder h(rate);
    const int expected_blocks = 32 * rate / 1000 / 64;
    std::vector<int16_t> out(80);
    const size_t frames = scene.near.size() / 80;
    for (size_t f = 0; f < frames; ++f) {
      if (f == frames / 2) TavroRtcAecm_Control(h.core, 0, 0);
      if (f == frames / 2 + 50) TavroRtcAecm_Control(h.core, -1, 0);
      ASSERT_EQ(0,
                TavroRtcAecm_ProcessFrame(h.core, &scene.far[f * 80], nullptr, &scene.near[f * 80],
                                          nullptr, out.data(), nullptr, nullptr));
      if (f == frames / 2 - 1 || f == frames - 1) {
        EXPECT_NEAR(expected_blocks, h.core->delay, 1) << "frame " << f;
        EXPECT_EQ(TavroRtc_last_delay(h.core->delay_estimator), h.core->delay);
      }
      if (f > frames / 2 && f < frames / 2 + 50) ASSERT_EQ(0, h.core->delay) << "frame " << f;
    }
    // Beyond the far history the fixed delay stops at its last block.
    TavroRtcAecm_Control(h.core, 1000, 0);
    EXPECT_EQ(249, h.core->fixed_delay);
  }
}

// Final gains: squared and capped above bin 24 by the mean of bins 4 .. 24 at 16 kHz; as they
// are at 8 kHz.
TEST(AecmCore, GainsSquaredAndCappedOnlyAtSixteenKilohertz) {
  float h_nl[AECM_PART_LEN1];
  uint16_t mag[AECM_PART_LEN1];
  for (int k = 0; k < AECM_PART_LEN1; ++k) {
    h_nl[k] = k < 24 ? 0.5f : 1.0f;
    mag[k] = 100;
  }
  for (int rate : {8000, 16000, 32000}) {
    AecmCoreHolder h(rate);
    int16_t gains[AECM_PART_LEN1];
    TavroRtcAecm_GainsQ14(h.core, h_nl, mag, gains);
    if (rate == 8000) {
      EXPECT_EQ(8192, gains[10]);
      EXPECT_EQ(16384, gains[40]);
    } else {
      EXPECT_EQ(4096, gains[10]);
      // Bins 4 .. 24 hold 20 values of 4096 and one of 16384.
      const int cap = (20 * 4096 + 16384) / 21;
      EXPECT_EQ(cap, gains[24]);
      EXPECT_EQ(cap, gains[64]);
    }
  }
}

// With the bypass option, an unrelated near end never earns delay trust: the check at block 512
// turns to unit gains and the near end passes. Past four good checks the flag stays 1.
TEST(AecmCore, BypassTurnsToUnityWhenDelayIsPoor) {
  const AecmScene scene = MakeAecmScene(8000, 9.0, /*unrelated=*/true);
  AecmCoreHolder h(8000);
  h.core->bypass_option = 1;
  int flag_at_check = -2;
  const std::vector<int16_t> out = RunAecmScene(h.core, scene, [&](size_t) {
    if (h.core->bypass_block_count == 512 && flag_at_check == -2) {
      flag_at_check = h.core->bypass_flag;
    }
  });
  EXPECT_EQ(0, flag_at_check);
  EXPECT_LT(h.core->bypass_quality_sm, 8192);
  // After the check the output is the near end itself (no suppression, no comfort noise).
  std::vector<size_t> frames;
  for (size_t f = 600 * 64 / 80 + 2; f + 1 < scene.near.size() / 80; ++f) frames.push_back(f);
  std::vector<int16_t> shifted(scene.near.size(), 0);
  for (size_t t = 80; t < scene.near.size(); ++t) shifted[t] = scene.near[t - 80];
  EXPECT_NEAR(AecmFramesDb(shifted, frames), AecmFramesDb(out, frames), 0.5);
}

TEST(AecmCore, BypassChecksKeepTrustAfterFourGoodOnes) {
  struct Case {
    int good_checks;
    int32_t quality;
    int expected_flag;
  } cases[] = {{0, 9000, 1}, {0, 5000, 0}, {4, 5000, 0}, {5, 5000, 1}, {5, 0, 1}};
  const AecmScene scene = MakeAecmScene(8000, 1.0);
  for (const Case& c : cases) {
    AecmCoreHolder h(8000);
    h.core->bypass_option = 1;
    h.core->bypass_good_checks = c.good_checks;
    h.core->bypass_quality_sm = c.quality;
    h.core->bypass_block_count = 511;
    h.core->bypass_last_sample_block = 511;  // no sampling in the checked block
    std::vector<int16_t> out(80);
    TavroRtcAecm_ProcessFrame(h.core, scene.far.data(), nullptr, scene.near.data(), nullptr,
                              out.data(), nullptr, nullptr);
    EXPECT_EQ(c.expected_flag, h.core->bypass_flag) << c.good_checks << " " << c.quality;
  }
  // The well-aligned echo scene passes its checks; after more than four the flag stays 1.
  const AecmScene echo = MakeAecmScene(8000, 42.0);
  AecmCoreHolder h(8000);
  h.core->bypass_option = 1;
  int zero_flags = 0;
  bool trusted = false;
  RunAecmScene(h.core, echo, [&](size_t) {
    if (trusted) zero_flags += h.core->bypass_flag == 0;
    trusted = trusted || h.core->bypass_good_checks > 4;
  });
  EXPECT_TRUE(trusted);
  EXPECT_EQ(0, zero_flags);
  EXPECT_EQ(1, h.core->bypass_flag);
}

// The second output gets one gain for every bin: 0 without double talk, 1 with it (0.1 for the
// scenario codes 9 and 14) once 1000 blocks have passed.
TEST(AecmCore, DualStreamFixedGainAndIgnoredCleanFrame) {
  std::vector<int16_t> tone(AECM_PART_LEN * 40), far(AECM_PART_LEN * 40, 0),
      near(AECM_PART_LEN * 40);
  for (size_t t = 0; t < tone.size(); ++t) {
    tone[t] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * t / 8000.0));
    near[t] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 300 * t / 8000.0));
  }
  struct Case {
    bool double_talk;
    int scenario;
    double expected_db;  // second output against the second near end
  } cases[] = {{true, 0, 0.0}, {true, 9, -20.0}, {true, 14, -20.0}, {false, 0, -200}};
  for (const Case& c : cases) {
    AecmCoreHolder h(8000);
    h.core->scenario = static_cast<int16_t>(c.scenario);
    std::vector<int16_t> out(AECM_PART_LEN), out2(AECM_PART_LEN);
    double e_in = 0, e_out = 1e-20;
    for (int b = 0; b < 40; ++b) {
      h.core->block_counter = 1000;
      h.core->det.near_counter = c.double_talk ? 5 : 0;
      h.core->det.near_hold_count = 0;
      const int16_t* n2 = &tone[b * AECM_PART_LEN];
      ASSERT_EQ(0, TavroRtcAecm_ProcessBlock(h.core, &far[b * AECM_PART_LEN],
                                             &far[b * AECM_PART_LEN], &near[b * AECM_PART_LEN],
                                             nullptr, n2, out.data(), out2.data()));
      ASSERT_EQ(c.double_talk ? 1 : 0, h.core->det.double_talk) << b;
      ASSERT_EQ(0, h.core->det.far_active);
      if (b < 10) continue;
      for (int i = 0; i < AECM_PART_LEN; ++i) {
        e_in += static_cast<double>(tone[(b - 1) * AECM_PART_LEN + i]) *
                tone[(b - 1) * AECM_PART_LEN + i];
        e_out += static_cast<double>(out2[i]) * out2[i];
      }
    }
    const double db = 10 * std::log10(e_out / e_in);
    if (c.expected_db < -100) {
      EXPECT_LT(db, -100) << c.scenario;
    } else {
      EXPECT_NEAR(c.expected_db, db, 1.0) << c.scenario;
    }
  }

  // A clean frame given in dual-stream mode changes nothing.
  const AecmScene scene = MakeAecmScene(8000, 3.0);
  AecmCoreHolder with_clean(8000), without(8000);
  std::vector<int16_t> garbage(80, 12345), a(80), a2(80), b(80), b2(80);
  for (size_t f = 0; f + 80 <= scene.near.size(); f += 80) {
    ASSERT_EQ(
        0, TavroRtcAecm_ProcessFrame(with_clean.core, &scene.far[f], &scene.far[f], &scene.near[f],
                                     garbage.data(), a.data(), &scene.near[f], a2.data()));
    ASSERT_EQ(0,
              TavroRtcAecm_ProcessFrame(without.core, &scene.far[f], &scene.far[f], &scene.near[f],
                                        nullptr, b.data(), &scene.near[f], b2.data()));
    ASSERT_EQ(a, b) << f;
    ASSERT_EQ(a2, b2) << f;
  }
}

// Full-scale noise, +-1 dither, square waves and silence in turns on every input: the fixed-point
// paths (normalisation, channel shifts, saturation) stay defined under the sanitizers.
TEST(AecmCore, ExtremeInputsStayDefined) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> full(-32768, 32767), dither(-1, 1);
  for (int rate : {8000, 16000}) {
    AecmCoreHolder h(rate);
    h.core->bypass_option = 1;
    std::vector<int16_t> far(80), far2(80), near(80), clean(80), near2(80), out(80), out2(80);
    for (int f = 0; f < 3000; ++f) {
      const int kind = (f / 37) % 4;
      for (int i = 0; i < 80; ++i) {
        auto pick = [&](int k) -> int16_t {
          switch (k) {
            case 0:
              return static_cast<int16_t>(full(rng));
            case 1:
              return static_cast<int16_t>(dither(rng));
            case 2:
              return static_cast<int16_t>(((f * 80 + i) / 9) % 2 ? 32767 : -32768);
            default:
              return 0;
          }
        };
        far[i] = pick(kind);
        near[i] = pick((kind + f / 111) % 4);
        far2[i] = pick((kind + 1) % 4);
        near2[i] = pick((kind + 2) % 4);
        clean[i] = pick((kind + 3) % 4);
      }
      const bool dual = (f / 500) % 2 == 1;
      ASSERT_EQ(0, TavroRtcAecm_ProcessFrame(
                       h.core, far.data(), dual ? far2.data() : nullptr, near.data(), clean.data(),
                       out.data(), dual ? near2.data() : nullptr, dual ? out2.data() : nullptr));
    }
    const int16_t state = TavroRtcAecm_echo_state(h.core);
    EXPECT_TRUE(state >= 0 && state <= 3);
    (void)TavroRtcAecm_SuppressionLevel(h.core);
  }
}

}  // namespace
