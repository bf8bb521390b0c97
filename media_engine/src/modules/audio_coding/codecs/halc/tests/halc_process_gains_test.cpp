// Gain processing of the HALC core encoder.
#include <gtest/gtest.h>

#include "halc_analysis_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"

namespace {

// Fills an encoder state and control with one plain gain case, which each test adjusts in a field
// or two before it runs HALC_process_gains_FIX. That call works in place: subframe_gain_Q16 goes
// in as the wanted gains and comes out quantised, next to gain_indices, rd_lambda_Q10 and
// offset_type. A control is therefore filled anew before each run. Signal type 0 is voiced and 1
// is unvoiced.
void FillGainCase(HALC_encoder_state* st, HALC_encoder_control* ctrl, int signal_type) {
  halc_test::SetUpAnalysisState(st, 16, 1);
  st->speech_activity_Q8 = 180;
  *ctrl = HALC_encoder_control{};
  ctrl->signal_type = signal_type;
  ctrl->current_snr_Q7 = 20 * 128;
  ctrl->input_quality_Q14 = 9000;
  ctrl->coding_quality_Q14 = 7000;
  ctrl->ltp_pred_gain_Q7 = 1800;
  for (int k = 0; k < 4; k++) {
    ctrl->subframe_gain_Q16[k] = (3000 + 500 * k) << 16;
    ctrl->res_energy[k] = 1 << 20;
    ctrl->res_energy_q[k] = 8;
  }
}

TEST(HalcProcessGains, RdLambdaFallsBy50PerDelayedDecisionState) {
  for (int type : {0, 1}) {
    int32_t prev = 0;
    for (int states = 1; states <= 4; states++) {
      HALC_encoder_state st;
      HALC_encoder_control ctrl;
      FillGainCase(&st, &ctrl, type);
      st.decision_states = states;
      HALC_process_gains_FIX(&st, &ctrl);
      // The first pass has no predecessor, so the test pins the step and not the absolute value:
      // four states end 150 below one state.
      if (states > 1) EXPECT_EQ(prev - 50, ctrl.rd_lambda_Q10) << type;
      prev = ctrl.rd_lambda_Q10;
    }
  }
}

TEST(HalcProcessGains, OffsetTypeOfVoicedFramesOnlyAndPeriodicGainsLowered) {
  struct {
    int signal_type, preset_offset, ltp_gain_Q7, tilt_Q15, expected_offset;
  } cases[] = {
      {1, 1, 5000, 0, 1},     // unvoiced keeps its type
      {1, 0, 0, 0, 0},
      {0, 1, 200, 0, 0},      // 200 > 128
      {0, 0, 100, 0, 1},
      {0, 0, 150, -8192, 1},  // 150 - 32 <= 128
  };
  for (const auto& c : cases) {
    HALC_encoder_state st;
    HALC_encoder_control ctrl;
    FillGainCase(&st, &ctrl, c.signal_type);
    // Set after FillGainCase, which zeroes the whole control. In the voiced rows the preset is the
    // opposite of the expected type, so a field left untouched fails. In the last row -8192 in Q15
    // is -0.25, or -32 in Q7, and 150 - 32 = 118 gives type 1.
    ctrl.offset_type = c.preset_offset;
    ctrl.ltp_pred_gain_Q7 = c.ltp_gain_Q7;
    ctrl.input_tilt_Q15 = c.tilt_Q15;
    HALC_process_gains_FIX(&st, &ctrl);
    EXPECT_EQ(c.expected_offset, ctrl.offset_type) << c.signal_type << " " << c.ltp_gain_Q7;
  }
  // A strongly periodic voiced frame is coded with lower gains than the same unvoiced one.
  HALC_encoder_state st_v, st_u;
  HALC_encoder_control voiced, unvoiced;
  FillGainCase(&st_v, &voiced, 0);
  FillGainCase(&st_u, &unvoiced, 1);
  voiced.ltp_pred_gain_Q7 = unvoiced.ltp_pred_gain_Q7 = 3000;
  HALC_process_gains_FIX(&st_v, &voiced);
  HALC_process_gains_FIX(&st_u, &unvoiced);
  for (int k = 0; k < 4; k++) EXPECT_LT(voiced.subframe_gain_Q16[k], unvoiced.subframe_gain_Q16[k]);
}

TEST(HalcProcessGains, ResidualEnergyDomainExtremes) {
  // Q 32 or more: no limiting term, the gains are quantised as they came in.
  HALC_encoder_state st;
  HALC_encoder_control ctrl;
  FillGainCase(&st, &ctrl, 1);
  int expected[4];
  int32_t gains[4];
  int prev = 0;
  for (int k = 0; k < 4; k++) {
    // Copied before the call below replaces these gains with quantised ones, as the reference must
    // start from the same input.
    gains[k] = ctrl.subframe_gain_Q16[k];
    ctrl.res_energy_q[k] = 32 + k;
  }
  HALC_gains_quant(expected, gains, &prev, 0);
  HALC_process_gains_FIX(&st, &ctrl);
  for (int k = 0; k < 4; k++) EXPECT_EQ(expected[k], ctrl.gain_indices[k]) << k;

  // A very negative Q: the limiting term saturates and the gains go to the top of the range.
  for (int q : {-20, -40}) {
    FillGainCase(&st, &ctrl, 1);
    for (int k = 0; k < 4; k++) ctrl.res_energy_q[k] = q;
    HALC_process_gains_FIX(&st, &ctrl);
    EXPECT_EQ(63, ctrl.gain_indices[0]) << q;
    // In Q16 this is 16384, far above the 3000 to 4500 that went in.
    for (int k = 0; k < 4; k++) EXPECT_GT(ctrl.subframe_gain_Q16[k], 1 << 30) << q;
  }
}

}  // namespace
