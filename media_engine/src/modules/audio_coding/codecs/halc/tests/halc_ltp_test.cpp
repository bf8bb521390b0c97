// LTP analysis and quantisation, and the prediction-coefficient driver.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "halc_analysis_encoder.h"
#include "halc_analysis_signals.h"

namespace {

// A pulse train of the given period with a little noise, through a resonant all-pole filter.
std::vector<int16_t> FilteredPulseTrain(int n, int period, double noise_rms, double pulse = 3000) {
  std::vector<int16_t> noise = halc_test::WhiteNoise(n, noise_rms, 21);
  const std::vector<double> a = halc_test::ResonatorAr({500, 1500}, 0.9, 16000);
  std::vector<double> y(a.size(), 0.0);
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; i++) {
    double v = (i % period == 0 ? pulse : 0.0) + noise[i];
    // y holds the latest unclamped outputs, oldest first, so a[0] weighs the newest one and a[k]
    // the output k + 1 samples back.
    for (size_t k = 0; k < a.size(); k++) v += a[k] * y[a.size() - 1 - k];
    y.erase(y.begin());
    y.push_back(v);
    // The clamp keeps the cast within 16 bits. y has already taken the unclamped v, so clipping in
    // the output does not feed back into the resonator.
    out[i] = (int16_t)std::lrint(std::max(-32768.0, std::min(32767.0, v)));
  }
  return out;
}

// All four lags equal the true period, so the centre tap of the five (index 2) has to come out
// strictly largest. The second residual pointer lies N / 2 = 160 samples after the first, which is
// two subframes of L = 80.
TEST(HalcFindLtp, PulseTrainTapsPeakAtCentreWithHighGain) {
  const int N = 320, L = 80, period = 100;
  // At the level of a whitened residual, as the encoder hands it over.
  auto r = FilteredPulseTrain(N * 3, period, 2, 300);
  int lags[4] = {period, period, period, period};
  int32_t weights[4] = {2048, 2048, 1500, 900};
  int16_t b[20];
  int32_t W[100], gain_Q7;
  int shifts[4];
  HALC_find_LTP_FIX(b, W, &gain_Q7, r.data(), r.data() + N / 2, lags, weights, L, N, shifts);
  // In Q7, 1152 stands for 1152 / 128 = 9.
  EXPECT_GT(gain_Q7, 1152);
  for (int k = 0; k < 4; k++) {
    for (int i = 0; i < 5; i++) {
      // In Q14 the two limits are about -0.98 and 1.71.
      EXPECT_GE(b[k * 5 + i], -16000);
      EXPECT_LE(b[k * 5 + i], 28000);
      if (i != 2) EXPECT_GT(b[k * 5 + 2], b[k * 5 + i]) << "subframe " << k << " tap " << i;
    }
    // W holds one 5 x 5 matrix per subframe; entry 2 * 5 + 2 = 12 is the diagonal element that
    // belongs to the centre tap.
    EXPECT_GT(W[k * 25 + 12], 0);
  }
}

TEST(HalcFindPredCoefs, VoicedPulseTrainAndUnvoicedNoise) {
  // Two pulses in every subframe, so that no subframe gain stands far above the others.
  const int fs = 16, period = 40;
  auto voiced_sig = FilteredPulseTrain(320 * 30, period, 10, 1000);
  auto noise_sig = halc_test::WhiteNoise(320 * 30, 2000, 4);
  for (int voiced : {1, 0}) {
    const std::vector<int16_t>& sig = voiced ? voiced_sig : noise_sig;
    HALC_encoder_state st;
    halc_test::SetUpAnalysisState(&st, fs, 2);
    std::vector<int16_t> residual(st.la_pitch + 2 * st.frame_len);
    // Frames 1 to 27 of the 30 are analysed, which leaves signal before the first and after the
    // last of them.
    for (int f = 1; f < 28; f++) {
      HALC_encoder_control ctrl{};
      halc_test::AnalyseWholeFrame(&st, &ctrl, residual.data(), sig.data(), f);
      // The first two frames only warm up the state. They still have to be closed with
      // EndAnalysisFrame, because the checked frames build on what it carries over.
      if (f < 3) {
        halc_test::EndAnalysisFrame(&st, ctrl);
        continue;
      }
      ASSERT_EQ(voiced ? 0 : 1, ctrl.signal_type) << f;
      if (voiced) {
        for (int k = 0; k < 4; k++) EXPECT_NEAR(period, ctrl.pitch_lags[k], 1);
        EXPECT_GT(ctrl.ltp_pred_gain_Q7, 1152) << f;
        // The quantised taps predict strongly, and the tap at the true period (tap j predicts
        // from lag - 2 + j) is among the two largest: the codebook may lean to a neighbour.
        for (int k = 0; k < 4; k++) {
          // Finds the tap that lands on the true period. For a lag of 39 it is 40 - 39 + 2 = 3,
          // since tap 3 predicts from 39 - 2 + 3 = 40; a lag of 41 gives tap 1. The lag check
          // above keeps peak within 1 to 3.
          int peak = period - ctrl.pitch_lags[k] + 2, larger = 0, sum = 0;
          for (int i = 0; i < 5; i++) {
            EXPECT_GE(ctrl.ltp_taps_Q14[k * 5 + i], -16000);
            EXPECT_LE(ctrl.ltp_taps_Q14[k * 5 + i], 28000);
            larger += ctrl.ltp_taps_Q14[k * 5 + i] > ctrl.ltp_taps_Q14[k * 5 + peak];
            sum += ctrl.ltp_taps_Q14[k * 5 + i];
          }
          EXPECT_LE(larger, 1) << f << " " << k;
          // 8192 is 0.5 in Q14, so the five taps together must pass on more than half of the past
          // signal.
          EXPECT_GT(sum, 8192) << f << " " << k;
        }
        EXPECT_GE(ctrl.per_index, 0);
        EXPECT_LE(ctrl.per_index, 2);
      } else {
        // An unvoiced frame must clear the taps and the gain explicitly; a leftover value would
        // act as long-term prediction.
        for (int i = 0; i < 20; i++) EXPECT_EQ(0, ctrl.ltp_taps_Q14[i]);
        EXPECT_EQ(0, ctrl.ltp_pred_gain_Q7);
      }
      for (int k = 0; k < 4; k++) EXPECT_GT(ctrl.res_energy[k], 0);
      // The quantised NLSFs must rise strictly in both signal types, as two equal neighbours would
      // mean the minimum spacing was lost.
      for (int k = 1; k < 16; k++) EXPECT_GT(st.prev_nlsfq_Q15[k], st.prev_nlsfq_Q15[k - 1]);
      halc_test::EndAnalysisFrame(&st, ctrl);
    }
  }
}

TEST(HalcLtpScaleCtrl, OnlyAPacketsFirstFrameScalesTheState) {
  struct {
    int frames_in_packet, loss, gain_Q7, expected;
  } cases[] = {
      {0, 0, 4000, 2}, {1, 0, 4000, 0}, {3, 30, 4000, 0}, {0, 0, 0, 0}, {0, 10, 600, 2}, {2, 10, 600, 0},
  };
  // A new state per case keeps the results independent. For a packet's first frame, a gain of 0
  // without loss gives index 0, while a gain of 600 with 10 % loss already gives 2; later frames
  // stay at 0 even with 30 % loss.
  for (const auto& c : cases) {
    HALC_encoder_state st;
    halc_test::SetUpAnalysisState(&st, 16, 1);
    st.frames_in_packet_so_far = c.frames_in_packet;
    st.packet_loss_perc = c.loss;
    HALC_encoder_control ctrl{};
    ctrl.ltp_pred_gain_Q7 = c.gain_Q7;
    HALC_LTP_scale_ctrl_FIX(&st, &ctrl);
    EXPECT_EQ(c.expected, ctrl.ltp_scale_index) << c.frames_in_packet << " " << c.loss << " " << c.gain_Q7;
    EXPECT_EQ(HALC_LTPScales_table_Q14[ctrl.ltp_scale_index], ctrl.ltp_state_scale_Q14);
  }
}

TEST(HalcQuantLtpGains, LowComplexityStopsAtACheapFirstCodebook) {
  // Find taps and a weighting for which the first codebook already costs below 11010 but a
  // later one costs less still: the low-complexity search keeps the first, the full one not.
  int found = 0;
  for (int cb = 1; cb < 3 && !found; cb++) {
    // All four subframes get the same vector v of codebook cb, so that codebook can match the taps
    // exactly. W is diagonal (entry i * 6 is row i, column i), and wexp sets how much a mismatch
    // costs against the rate.
    for (int v = 0; v < HALC_LTP_vq_sizes[cb] && !found; v++) {
      for (int wexp = 8; wexp <= 20 && !found; wexp++) {
        int16_t taps[20];
        int32_t W[100] = {0};
        for (int k = 0; k < 4; k++) {
          for (int i = 0; i < 5; i++) {
            taps[k * 5 + i] = HALC_LTP_vq_ptrs_Q14[cb][v * 5 + i];
            W[k * 25 + i * 6] = 1 << wexp;
          }
        }
        int32_t cost[3];
        // Adds up the best cost of the four subframes for each codebook. The rate weight 6 has to
        // be the one passed to HALC_quant_LTP_gains_FIX below, or these sums would not predict its
        // choice.
        for (int c = 0; c < 3; c++) {
          cost[c] = 0;
          for (int k = 0; k < 4; k++) {
            int idx;
            int32_t rd;
            HALC_VQ_WMat_EC_FIX(&idx, &rd, &taps[k * 5], &W[k * 25], HALC_LTP_vq_ptrs_Q14[c],
                                HALC_LTP_gain_BITS_Q6_ptrs[c], 6, HALC_LTP_vq_sizes[c]);
            cost[c] += rd;
          }
        }
        if (!(cost[0] < 11010 && cost[cb] < cost[0] && (cb == 1 || cost[2] <= cost[1]))) continue;
        found = 1;
        // The quantiser overwrites the taps it is given, so each search needs its own copy.
        int16_t low[20], full[20];
        std::copy(taps, taps + 20, low);
        std::copy(taps, taps + 20, full);
        int idx_low[4], idx_full[4], per_low, per_full;
        HALC_quant_LTP_gains_FIX(low, idx_low, &per_low, W, 6, 1);
        HALC_quant_LTP_gains_FIX(full, idx_full, &per_full, W, 6, 0);
        EXPECT_EQ(0, per_low);
        EXPECT_EQ(cb, per_full);
        for (int k = 0; k < 4; k++) {
          for (int i = 0; i < 5; i++) {
            EXPECT_EQ(HALC_LTP_vq_ptrs_Q14[0][idx_low[k] * 5 + i], low[k * 5 + i]);
            EXPECT_EQ(taps[k * 5 + i], full[k * 5 + i]);
          }
        }
      }
    }
  }
  // Without a hit in the loops nothing above would have been compared, and the test would pass
  // without checking anything.
  EXPECT_TRUE(found);
}

TEST(HalcVqWMatEc, ExactVectorCostsOnlyItsRate) {
  int32_t W[25] = {0};
  for (int i = 0; i < 5; i++) W[i * 6] = 1 << 16;
  for (int v = 0; v < HALC_LTP_vq_sizes[2]; v++) {
    int idx;
    int32_t rd;
    // The rate weight is 0, so the cost is the weighted error alone and an exact match must cost
    // exactly 0.
    HALC_VQ_WMat_EC_FIX(&idx, &rd, &HALC_LTP_vq_ptrs_Q14[2][v * 5], W, HALC_LTP_vq_ptrs_Q14[2],
                        HALC_LTP_gain_BITS_Q6_ptrs[2], 0, HALC_LTP_vq_sizes[2]);
    EXPECT_EQ(0, rd);
    // The first of equal vectors wins.
    for (int u = 0; u < idx; u++) {
      bool same = true;
      for (int i = 0; i < 5; i++) same = same && HALC_LTP_vq_ptrs_Q14[2][u * 5 + i] == HALC_LTP_vq_ptrs_Q14[2][v * 5 + i];
      EXPECT_FALSE(same);
    }
  }
}

}  // namespace
