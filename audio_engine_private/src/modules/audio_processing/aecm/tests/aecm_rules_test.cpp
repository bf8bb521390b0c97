// The mobile echo controller's energies, detectors and suppression rules, driven by crafted
// spectra and detector states.
#include <gtest/gtest.h>

#include <vector>

#include "modules/audio_processing/aecm/aecm_core.h"
#include "modules/audio_processing/aecm/aecm_core_internal.h"

namespace {

struct AecmRulesFixture {
  AecmCore* core = nullptr;
  int32_t echo_est[AECM_PART_LEN1];
  AecmRulesFixture() {
    EXPECT_EQ(0, TavroRtcAecm_CreateCore(&core));
    EXPECT_EQ(0, TavroRtcAecm_InitCore(core, 8000));
  }
  ~AecmRulesFixture() { TavroRtcAecm_FreeCore(core); }
  // One energy step with a flat far spectrum of far_level per bin and a near spectrum of
  // near_level per bin (bins 0 and 1 form the low band).
  void Step(uint16_t far_level, uint16_t near_level, float coh, int far_q = 0) {
    std::vector<uint16_t> far(AECM_PART_LEN1, far_level);
    TavroRtcAecm_CalcEnergies(core, far.data(), far_q, near_level * AECM_PART_LEN1, 2u * near_level,
                              coh, echo_est);
  }
};

TEST(AecmRules, LogEnergyInQ8) {
  EXPECT_EQ(896, TavroRtcAecm_LogOfEnergyInQ8(0, 0));
  EXPECT_EQ(896, TavroRtcAecm_LogOfEnergyInQ8(0, 5));
  EXPECT_EQ(896, TavroRtcAecm_LogOfEnergyInQ8(1, 0));
  EXPECT_EQ(896 + 256 * 10, TavroRtcAecm_LogOfEnergyInQ8(1024, 0));
  EXPECT_EQ(896 + 256 * 10 + 128 - 256 * 3, TavroRtcAecm_LogOfEnergyInQ8(1536, 3));
}

// A silent far end: every far log energy is 896 - 256 x far Q (far Q is 0 for silence), the far
// trackers stay unset and the far end is never active, however loud the near end.
TEST(AecmRules, SilentFarEndNeverActive) {
  AecmCore* core = nullptr;
  ASSERT_EQ(0, TavroRtcAecm_CreateCore(&core));
  ASSERT_EQ(0, TavroRtcAecm_InitCore(core, 8000));
  std::vector<int16_t> far(80, 0), near(80), out(80);
  for (int f = 0; f < 400; ++f) {
    for (int i = 0; i < 80; ++i)
      near[i] = static_cast<int16_t>(((f * 80 + i) * 7919 % 20001) - 10000);
    ASSERT_EQ(0, TavroRtcAecm_ProcessFrame(core, far.data(), nullptr, near.data(), nullptr,
                                           out.data(), nullptr, nullptr));
    ASSERT_EQ(0, core->far_q_domains[core->far_history_pos]);
    ASSERT_EQ(896 - 256 * core->far_q_domains[core->far_history_pos], core->det.far_energy);
    ASSERT_LE(core->det.far_peak, 1025);
    ASSERT_EQ(0, core->det.far.range);
    ASSERT_EQ(32767, core->det.far.min);
    ASSERT_EQ(0, core->det.far_active);
  }
  TavroRtcAecm_FreeCore(core);
}

// 3 -> 1 resets the far, residual, near and low-band trackers at the next block (they then take
// the block's input as it is); 3 -> 2 does not.
TEST(AecmRules, EchoModeThreeToOneResetsTrackers) {
  for (int new_mode : {1, 2}) {
    AecmRulesFixture fx;
    for (int b = 0; b < 40; ++b) {
      fx.Step(static_cast<uint16_t>(b % 2 ? 9000 : 900), static_cast<uint16_t>(b % 3 ? 5000 : 300),
              0.1f);
    }
    const AecmDetectors& d = fx.core->det;
    ASSERT_GT(d.far.range, 0);
    ASSERT_GT(d.near.range, 0);
    ASSERT_GT(d.low.range, 0);
    fx.core->echo_mode = static_cast<int16_t>(new_mode);
    fx.Step(4000, 2000, 0.1f);
    if (new_mode == 1) {
      EXPECT_EQ(0, d.far.range);
      EXPECT_EQ(d.far_avg, d.far.min);
      EXPECT_EQ(0, d.near.range);
      EXPECT_EQ(d.near_peak, d.near.min);
      EXPECT_EQ(0, d.low.range);
      EXPECT_EQ(0, d.res.range);
      EXPECT_NE(0, d.far_upper_trk.range);  // the upper far tracker is kept
    } else {
      EXPECT_NE(0, d.far.range);
      EXPECT_NE(0, d.near.range);
      EXPECT_NE(0, d.low.range);
    }
    EXPECT_EQ(new_mode, fx.core->prev_echo_mode);
  }
}

TEST(AecmRules, FirstBlockSeedsSmoothedValuesAndIncrements) {
  AecmRulesFixture fx;
  fx.Step(3000, 2000, 0.35f);
  const AecmDetectors& d = fx.core->det;
  EXPECT_EQ(d.far_energy, d.far_peak);
  EXPECT_EQ(d.far_energy, d.far_avg);
  EXPECT_EQ(d.far_upper, d.far_upper_peak);
  EXPECT_EQ(d.near_energy, d.near_peak);
  EXPECT_EQ(d.low_energy, d.low_peak);
  EXPECT_EQ(1, d.far_count);
  EXPECT_EQ(0, d.far_increment[0]);
  EXPECT_EQ(0, d.res_increment[0]);
  EXPECT_EQ(d.low_peak, d.low_increment[0]);
  EXPECT_FLOAT_EQ(-0.35f, d.coh_drop[0]);
  EXPECT_EQ(d.low_peak, d.low_rise_sum);
  EXPECT_EQ(static_cast<float>(d.res_rise_sum), d.res_rise_avg);
  // The next block smooths: a rise of Fp moves half way.
  const int16_t fp = d.far_peak;
  fx.Step(12000, 2000, 0.35f);
  EXPECT_EQ(static_cast<int16_t>(0.5f * fp + 0.5f * d.far_energy), d.far_peak);
  EXPECT_EQ(d.far_peak - fp, d.far_increment[1]);
  EXPECT_EQ(2, d.far_count);
}

// Confirmed double talk with a near lift below 200 ends at the 50th confirmed block.
TEST(AecmRules, DoubleTalkResetsAtFiftiethConfirmedBlock) {
  AecmRulesFixture fx;
  AecmDetectors& d = fx.core->det;
  fx.Step(0, 3000, 0.1f);
  d.near_counter = 5;
  d.double_talk = 1;
  d.near_hold_count = 1;  // the first confirmed block
  for (int block = 2; block <= 50; ++block) {
    fx.Step(0, 3000, 0.1f);
    ASSERT_LT(d.near_lift, 200);
    if (block < 50) {
      ASSERT_EQ(1, d.double_talk) << block;
      ASSERT_EQ(block, d.near_hold_count);
    } else {
      EXPECT_EQ(0, d.double_talk);
      EXPECT_EQ(0, d.near_counter);
      EXPECT_EQ(0, d.near_hold_count);
    }
  }
}

// Mode 3 in scenarios 2..16: with the far end active, a low band above its mid level and a
// coherence drop of more than 1 over the short history confirm double talk only while the block
// itself is incoherent; a coherent block (echo) keeps double talk off.
TEST(AecmRules, FarActiveDoubleTalkNeedsLowCoherence) {
  for (float coh : {0.2f, 0.5f}) {
    SCOPED_TRACE(coh);
    AecmRulesFixture fx;
    AecmDetectors& d = fx.core->det;
    fx.Step(0, 2048, 0.0f);
    fx.core->scenario = 2;
    d.far_counter = 5;  // the far end is active
    d.low = {1000, 3000, 2000};
    d.low_peak = d.prev_low_peak = d.low_energy;
    d.near = {20000, 30000, 10000};  // near level below its mid: the first branch stays out
    d.near_count = 4;
    for (int i = 0; i < 4; ++i) d.coh_drop[i] = 0.2f;
    d.prev_coherence = coh + 0.6f;
    d.res_rise_avg = 1000;
    fx.Step(0, 2048, coh);
    ASSERT_EQ(1, d.far_active);
    ASSERT_GT(d.low_energy, d.low.min + 0.7f * d.low.range);
    ASSERT_GT(d.coh_drop_sum, 1.0f);
    EXPECT_EQ(coh < 0.3f ? 1 : 0, d.double_talk);
  }
}

// Rows of the rule table: detector state in, gains and echo state out.
TEST(AecmRules, SuppressionTableRows) {
  struct Row {
    const char* name;
    int double_talk, far_active, echo_mode, scenario, far_hold;
    int16_t far_peak;
    float coh;
    float gain_in;   // every bin starts here
    float gain_out;  // expected for every bin
    int echo_state;  // -1: unchanged (starts at 0)
  } rows[] = {
      {"echo only, mode 3 zeroes", 0, 1, 3, 0, 0, 4000, 0.1f, 0.7f, 0.0f, 1},
      {"echo only, mode 1 coherent zeroes", 0, 1, 1, 0, 0, 4000, 0.5f, 0.7f, 0.0f, 1},
      {"echo only, mode 1 small gains cut", 0, 1, 1, 0, 0, 4000, 0.1f, 0.04f, 0.0f, 1},
      {"quiet far, mode 3 passes", 0, 0, 3, 0, 0, 1700, 0.1f, 0.3f, 1.0f, 2},
      {"far hold, mode 3 zeroes", 0, 0, 3, 0, 1, 1700, 0.1f, 0.3f, 0.0f, 1},
      {"mode 3 loud far, incoherent lifts", 0, 0, 3, 0, 0, 2500, 0.1f, 0.3f, 1.0f, 0},
      {"mode 3 loud far, small gains cut", 0, 0, 3, 0, 0, 2500, 0.1f, 0.05f, 0.0f, 0},
      {"mode 1 coherent, scenario 3 scales", 0, 0, 1, 3, 0, 2500, 0.6f, 0.5f, 0.05f, 1},
      {"mode 1 half coherent, unchanged gains", 0, 0, 1, 0, 0, 2500, 0.4f, 0.5f, 0.5f, 0},
      {"near only, mode 1 lifts", 1, 0, 1, 0, 0, 2500, 0.2f, 0.2f, 1.0f, 2},
      {"near only, mode 1 raises small", 1, 0, 1, 0, 0, 2500, 0.2f, 0.05f, 0.1f, 2},
      {"near only, mode 3 scenario 2 quiet far", 1, 0, 3, 2, 0, 1700, 0.5f, 0.05f, 1.0f, 2},
      {"double talk, mode 1 scenario 2 floor", 1, 1, 1, 2, 0, 2500, 0.5f, 0.1f, 0.3f, 3},
      {"double talk, mode 1 coherent, state kept", 1, 1, 1, 0, 0, 2500, 0.6f, 0.9f, 0.0f, -1},
      {"double talk, mode 3 lifts", 1, 1, 3, 2, 0, 2500, 0.1f, 0.6f, 1.0f, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AecmRulesFixture fx;
    AecmDetectors& d = fx.core->det;
    d.double_talk = static_cast<int16_t>(r.double_talk);
    d.far_active = static_cast<int16_t>(r.far_active);
    d.far_hold = static_cast<int16_t>(r.far_hold);
    d.far_peak = r.far_peak;
    d.far_avg = 2000;
    d.near_avg = 2000;
    fx.core->echo_mode = static_cast<int16_t>(r.echo_mode);
    fx.core->scenario = static_cast<int16_t>(r.scenario);
    fx.core->echo_state = 0;
    float gains[AECM_PART_LEN1];
    for (float& g : gains) g = r.gain_in;
    TavroRtcAecm_SuppressionRules(fx.core, gains, r.coh);
    for (int k = 0; k < AECM_PART_LEN1; ++k) ASSERT_FLOAT_EQ(r.gain_out, gains[k]) << k;
    EXPECT_EQ(r.echo_state < 0 ? 0 : r.echo_state, fx.core->echo_state);
  }
}

// The far hold keeps a far-inactive mode-3 block at zero gain until 626 held blocks have passed
// with a small far range and low coherence.
TEST(AecmRules, FarHoldReleasesAfterLongIncoherentHold) {
  AecmRulesFixture fx;
  AecmDetectors& d = fx.core->det;
  d.far_hold = 1;
  d.far_peak = 2500;
  d.far.min = 1000;
  d.far.max = 2000;
  d.far.range = 1000;
  float gains[AECM_PART_LEN1];
  for (int block = 1; block <= 626; ++block) {
    for (float& g : gains) g = 0.5f;
    TavroRtcAecm_SuppressionRules(fx.core, gains, 0.1f);
    ASSERT_EQ(0.0f, gains[10]) << block;
    ASSERT_EQ(block < 626 ? 1 : 0, d.far_hold) << block;
  }
  EXPECT_EQ(0, d.far_hold_blocks);
  // Scenario codes 46 and 51 damp the top bins.
  fx.core->scenario = 46;
  for (float& g : gains) g = 0.5f;
  TavroRtcAecm_SuppressionRules(fx.core, gains, 0.1f);
  EXPECT_FLOAT_EQ(1.0f, gains[47]);
  EXPECT_FLOAT_EQ(0.3f, gains[48]);
}

}  // namespace
