// Invariants of the table set, and that the generator re-creates the committed file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halc_table_catalog.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

namespace {

// Ideal cost of symbol s in bits, times scale and rounded. A step of 16384 is a quarter of 65536,
// so 2 bits: 128 at scale 64 (Q6) or 64 at scale 32 (Q5). The step must be above zero, since the
// logarithm of zero has no finite value.
int CodeLength(const uint16_t* cdf, int s, double scale) {
  return (int)std::lround(-scale * std::log2((cdf[s + 1] - cdf[s]) / 65536.0));
}

// Strict ascent gives every symbol a nonzero interval, without which it could not be range coded.
// The top is 65535 because 65536 does not fit in 16 bits.
TEST(HALCTables, EveryCdfIsValid) {
  for (const halc_test::CdfEntry& e : halc_test::AllCdfs()) {
    EXPECT_EQ(e.cdf[0], 0) << e.name;
    EXPECT_EQ(e.cdf[e.symbols], 65535) << e.name;
    for (int s = 0; s < e.symbols; s++) EXPECT_LT(e.cdf[s], e.cdf[s + 1]) << e.name << " symbol " << s;
    EXPECT_GE(e.start_index, 0) << e.name;
    EXPECT_LT(e.start_index, e.symbols) << e.name;
  }
  // Each entry is the middle value of a three-entry CDF running from 0 to 65535, so it must lie
  // strictly between them for both signs to be codable.
  for (uint16_t p : HALC_sign_CDF) {
    EXPECT_GT(p, 0);
    EXPECT_LT(p, 65535);
  }
}

// The stored bit costs are derived data: changing a CDF without recomputing its cost table fails
// here.
TEST(HALCTables, CodeLengthsMatchSteps) {
  for (int c = 0; c < 3; c++)
    for (int s = 0; s < HALC_LTP_vq_sizes[c]; s++)
      EXPECT_EQ(HALC_LTP_gain_BITS_Q6_ptrs[c][s], CodeLength(HALC_LTP_gain_CDF_ptrs[c], s, 64));
  for (int t = 0; t < 2; t++)
    for (int s = 0; s < 9; s++)
      EXPECT_EQ(HALC_rate_levels_BITS_Q6[t][s], CodeLength(HALC_rate_levels_CDF[t], s, 64));
  for (int k = 0; k < 9; k++)
    for (int s = 0; s < 20; s++)
      EXPECT_EQ(HALC_pulses_per_block_BITS_Q6[k][s], CodeLength(HALC_pulses_per_block_CDF[k], s, 64));
  for (const HALC_NLSF_CB_struct* cb :
       {&HALC_NLSF_CB0_10, &HALC_NLSF_CB1_10, &HALC_NLSF_CB0_16, &HALC_NLSF_CB1_16})
    for (int st = 0; st < cb->n_stages; st++)
      for (int i = 0; i < cb->stages[st].n_vectors; i++)
        EXPECT_EQ(cb->stages[st].rates_Q5[i], CodeLength(cb->start_ptr[st], i, 32));
}

TEST(HALCTables, NlsfCodebookShapes) {
  struct Shape {
    const HALC_NLSF_CB_struct* cb;
    int order;
    std::vector<int> sizes, middle;
  } shapes[] = {
      {&HALC_NLSF_CB0_10, 10, {64, 16, 8, 8, 8, 16}, {23, 8, 5, 5, 5, 9}},
      {&HALC_NLSF_CB1_10, 10, {32, 8, 8, 8, 8, 8}, {5, 3, 4, 4, 5, 5}},
      {&HALC_NLSF_CB0_16, 16, {128, 16, 8, 8, 8, 8, 8, 8, 8, 16}, {42, 8, 4, 5, 5, 5, 5, 5, 5, 9}},
      {&HALC_NLSF_CB1_16, 16, {32, 8, 8, 8, 8, 8, 8, 8, 8, 8}, {5, 2, 2, 2, 2, 2, 2, 3, 3, 4}},
  };
  for (const Shape& sh : shapes) {
    // Stops the test on a mismatch, because the loops below index the expected sizes by the
    // table's own stage count.
    ASSERT_EQ(sh.cb->n_stages, (int)sh.sizes.size());
    int sum = 0;
    // There are order + 1 gaps: one below the first value, one between each pair of neighbours and
    // one above the last. Their sum must stay under 32768, 1.0 in Q15, or no vector could satisfy
    // them all.
    for (int i = 0; i <= sh.order; i++) sum += sh.cb->ndelta_min_Q15[i];
    EXPECT_LT(sum, 32768);
    for (int st = 0; st < sh.cb->n_stages; st++) {
      EXPECT_EQ(sh.cb->stages[st].n_vectors, sh.sizes[st]);
      EXPECT_EQ(sh.cb->middle_idx[st], sh.middle[st]);
    }
    // First-stage vectors ascend and keep the minimum spacing.
    for (int i = 0; i < sh.sizes[0]; i++) {
      const int16_t* v = sh.cb->stages[0].vectors_Q15 + i * sh.order;
      EXPECT_GE(v[0], sh.cb->ndelta_min_Q15[0]);
      for (int k = 1; k < sh.order; k++) EXPECT_GE(v[k] - v[k - 1], sh.cb->ndelta_min_Q15[k]) << i;
      EXPECT_LE(v[sh.order - 1], 32768 - sh.cb->ndelta_min_Q15[sh.order]);
    }
  }
}

TEST(HALCTables, PitchContours) {
  // The first contour climbs evenly by 6 per subframe, from -9 to 9, so its offsets average zero.
  EXPECT_EQ(HALC_CB_lags_stage3[0][0], -9);
  EXPECT_EQ(HALC_CB_lags_stage3[1][0], -3);
  EXPECT_EQ(HALC_CB_lags_stage3[2][0], 3);
  EXPECT_EQ(HALC_CB_lags_stage3[3][0], 9);
  // The contours a complexity searches stay inside the lags it correlates: the five table
  // entries read for a contour start at its offset and end 4 further.
  for (int c = 0; c < 3; c++)
    for (int j = HALC_cbk_offsets_stage3[c]; j < HALC_cbk_offsets_stage3[c] + HALC_cbk_sizes_stage3[c]; j++)
      for (int k = 0; k < 4; k++) {
        EXPECT_GE(HALC_CB_lags_stage3[k][j], HALC_Lag_range_stage3[c][k][0]) << c << " " << j;
        EXPECT_LE(HALC_CB_lags_stage3[k][j] + 4, HALC_Lag_range_stage3[c][k][1]) << c << " " << j;
      }
  // Compares each contour with those before it over all four subframes. Two equal contours would
  // waste an index, as both would code the same lags.
  for (int j = 0; j < 34; j++) {
    for (int i = 0; i < j; i++) {
      bool same = true;
      for (int k = 0; k < 4; k++) same = same && HALC_CB_lags_stage3[k][i] == HALC_CB_lags_stage3[k][j];
      EXPECT_FALSE(same) << i << " " << j;
    }
  }
  EXPECT_EQ(HALC_sine_window_freq_Q16[0], 12111);
  EXPECT_EQ(HALC_sine_window_freq_Q16[1], 9804);
  EXPECT_EQ(HALC_sine_window_freq_Q16[2], 8235);
  EXPECT_EQ(HALC_sine_window_freq_Q16[26], 1702);
}

TEST(HALCTables, LtpCodebooks) {
  // Visits the five taps of each vector as one flat run. In Q14 the limits are about -0.98 and
  // 1.71.
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < HALC_LTP_vq_sizes[c] * 5; i++) {
      EXPECT_GE(HALC_LTP_vq_ptrs_Q14[c][i], -16000);
      EXPECT_LE(HALC_LTP_vq_ptrs_Q14[c][i], 28000);
    }
}

// Second-order sections 1 + a1 z^-1 + a2 z^-2 at scale `one` are stable.
bool Stable(double a1, double a2, double one) { return std::fabs(a2) < one && std::fabs(a1) < one + a2; }

TEST(HALCTables, FilterDesigns) {
  EXPECT_EQ(HALC_LSFCosTab_FIX_Q12[0], 4096);
  EXPECT_EQ(HALC_LSFCosTab_FIX_Q12[64], 0);
  EXPECT_EQ(HALC_LSFCosTab_FIX_Q12[128], -4096);
  // Checks the odd symmetry of a cosine about its quarter period: entry k is the negative of entry
  // 128 - k.
  for (int k = 0; k <= 128; k++) EXPECT_EQ(HALC_LSFCosTab_FIX_Q12[k], -HALC_LSFCosTab_FIX_Q12[128 - k]);

  const int16_t* hp_a[4] = {HALC_Dec_A_HP_8, HALC_Dec_A_HP_12, HALC_Dec_A_HP_16, HALC_Dec_A_HP_24};
  const int16_t* hp_b[4] = {HALC_Dec_B_HP_8, HALC_Dec_B_HP_12, HALC_Dec_B_HP_16, HALC_Dec_B_HP_24};
  for (int i = 0; i < 4; i++) {
    // The denominators are Q13, so 8192 stands for 1.0. A numerator that sums to zero puts a zero
    // at z = 1, which is why the next check uses exact equality.
    EXPECT_TRUE(Stable(hp_a[i][0], hp_a[i][1], 8192)) << i;
    EXPECT_EQ(hp_b[i][0] + hp_b[i][1] + hp_b[i][2], 0) << i;  // blocks DC exactly
  }
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(Stable(HALC_SWB_detect_A_HP_Q13[i][0], HALC_SWB_detect_A_HP_Q13[i][1], 8192));
    EXPECT_EQ(HALC_SWB_detect_B_HP_Q13[i][0] + HALC_SWB_detect_B_HP_Q13[i][1] + HALC_SWB_detect_B_HP_Q13[i][2], 0);
  }
  for (int r = 0; r < 5; r++) {
    // This is 2^28, or 1.0 in Q28. Sums are taken in double because adding such coefficients as
    // 32-bit integers could overflow.
    double one = 268435456.0;
    EXPECT_TRUE(Stable(HALC_Transition_LP_A_Q28[r][0], HALC_Transition_LP_A_Q28[r][1], one)) << r;
    EXPECT_LT(std::fabs((double)HALC_Transition_LP_A_Q28[r][0]), 2 * one) << r;  // biquad_alt's split
    // Unit gain at DC: sum(B) = 1 + a1 + a2.
    double b = (double)HALC_Transition_LP_B_Q28[r][0] + HALC_Transition_LP_B_Q28[r][1] + HALC_Transition_LP_B_Q28[r][2];
    // The tolerance of 4 units covers rounding: five coefficients, each off by at most half a
    // unit, differ by 2.5 at worst.
    EXPECT_NEAR(b, one + HALC_Transition_LP_A_Q28[r][0] + HALC_Transition_LP_A_Q28[r][1], 4) << r;
    if (r > 0) {
      EXPECT_LT(HALC_Transition_LP_B_Q28[r][0], HALC_Transition_LP_B_Q28[r - 1][0]) << r;
    }
  }
}

TEST(HALCTables, SplitBandTables) {
  int even = 0, odd = 0;
  for (int n = 0; n < 64; n++) {
    // Taps n and 63 - n have opposite parity, so this symmetry alone makes the even and odd sums
    // equal. The checks after the loop then fix both at 32767, just under 1.0 in Q15.
    EXPECT_EQ(spsk_qmf_filter_Q15[n], spsk_qmf_filter_Q15[63 - n]);
    (n % 2 ? odd : even) += spsk_qmf_filter_Q15[n];
  }
  EXPECT_EQ(even, 32767);
  EXPECT_EQ(odd, 32767);
  const int32_t row0[8] = {5773, 8765, 14301, 20042, 24103, 26271, 28519, 30521};
  const int32_t row255[8] = {3637, 7277, 10913, 14556, 18203, 21845, 25487, 29124};
  for (int k = 0; k < 8; k++) {
    EXPECT_EQ(highband_lsp_cdbk1_fix[0][k], row0[k]);
    EXPECT_EQ(highband_lsp_cdbk1_fix[255][k], row255[k]);
  }
  for (int r = 0; r < 256; r++) {
    EXPECT_GE(highband_lsp_cdbk1_fix[r][0], 2874) << r;
    EXPECT_LE(highband_lsp_cdbk1_fix[r][0], 9378) << r;
    EXPECT_GE(highband_lsp_cdbk1_fix[r][7], 26659) << r;
    EXPECT_LE(highband_lsp_cdbk1_fix[r][7], 31175) << r;
    // Line spectral pairs must ascend for the synthesis filter built from them to be stable, so
    // equal neighbours fail too.
    for (int k = 1; k < 8; k++) EXPECT_GT(highband_lsp_cdbk1_fix[r][k], highband_lsp_cdbk1_fix[r][k - 1]) << r;
    for (int i = 0; i < r; i++) {
      bool same = true;
      for (int k = 0; k < 8; k++) same = same && highband_lsp_cdbk1_fix[i][k] == highband_lsp_cdbk1_fix[r][k];
      // Asserts instead of expecting, so the first duplicate ends a search of up to 32640 row
      // pairs.
      ASSERT_FALSE(same) << i << " " << r;
    }
  }
  EXPECT_EQ(highband_gain_cdbk_fix[30], 66201120);
  EXPECT_EQ(highband_lsp_cdbk2_fix[15][7], 410);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that
  // cannot be opened yields an empty string.
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs the generator on the two speech recordings and compares its output with the committed table
// file, so a hand edit of that file fails even when the other table checks pass.
TEST(HALCTables, GeneratorRewritesTheCommittedFile) {
  std::string out = ::testing::TempDir() + "halc_tables_regenerated.c";
  std::string cmd = std::string("\"") + HALC_TABLEGEN_PATH + "\" --speech8k \"" + HALC_SPEECH_DIR +
                    "/speech_8000.wav\" --speech16k \"" + HALC_SPEECH_DIR + "/speech_16000.wav\" --out \"" +
                    out + "\" 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string fresh = ReadFile(out), committed = ReadFile(HALC_TABLES_C);
  // Deleted before the assertions, so a mismatch leaves no temporary file behind.
  std::remove(out.c_str());
  ASSERT_FALSE(committed.empty());
  // Comparing inside EXPECT_TRUE keeps a failure message short, where EXPECT_EQ would print the
  // contents of both files.
  EXPECT_TRUE(fresh == committed) << "re-run tools/halc_tablegen and commit its output";
}

}  // namespace
