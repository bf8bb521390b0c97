// Values the codec's definition fixes for the fixed-point primitives, the Q7 logarithm pair and
// the small helpers built on them.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"

namespace {

TEST(HALCFixedPoint, PrimitiveValues) {
  struct Case {
    const char* what;
    int64_t got, want;
  } cases[] = {
      {"SQRT_APPROX(1.0 Q24)", SQRT_APPROX(16777216), 4096},
      {"SQRT_APPROX(0)", SQRT_APPROX(0), 0},
      {"SQRT_APPROX(-5)", SQRT_APPROX(-5), 0},
      {"RSHIFT_ROUND(-3, 1)", RSHIFT_ROUND(-3, 1), -1},
      {"RSHIFT_ROUND(3, 1)", RSHIFT_ROUND(3, 1), 2},
      {"RSHIFT_ROUND(5, 2)", RSHIFT_ROUND(5, 2), 1},
      {"RSHIFT_ROUND(6, 2)", RSHIFT_ROUND(6, 2), 2},
      {"SMULWB(65536, -7)", SMULWB(65536, -7), -7},
      {"SMULWB(65536, 0x12345)", SMULWB(65536, 0x12345), (int16_t)0x2345},
      {"SMULWW(65536, 123456789)", SMULWW(65536, 123456789), 123456789},
      {"SMULWT(65536, 5 << 16)", SMULWT(65536, 5 << 16), 5},
      {"SMMUL(2^30, 2^30)", SMMUL(1 << 30, 1 << 30), 1 << 28},
      {"LSHIFT_SAT32(0x40000000, 2)", LSHIFT_SAT32(0x40000000, 2), 0x7FFFFFFC},
      {"LSHIFT_SAT32(-0x40000000, 2)", LSHIFT_SAT32(-0x40000000, 2), INT32_MIN},
      {"ADD_SAT32(MAX, 1)", ADD_SAT32(INT32_MAX, 1), INT32_MAX},
      {"ADD_POS_SAT32(MAX, 1)", ADD_POS_SAT32(INT32_MAX, 1), INT32_MAX},
      {"SAT16(40000)", SAT16(40000), 32767},
      {"SAT16(-40000)", SAT16(-40000), -32768},
      {"CLZ32(0)", CLZ32(0), 32},
      {"CLZ32(-1)", CLZ32(-1), 0},
      {"RAND(0)", RAND(0), 907633515},
      {"HALC_lin2log(0)", HALC_lin2log(0), -128},
      {"HALC_lin2log(1)", HALC_lin2log(1), 0},
      {"HALC_lin2log(65536)", HALC_lin2log(65536), 2048},
      {"HALC_log2lin(3967)", HALC_log2lin(3967), 2130706432},
      {"HALC_log2lin(3968) clamps", HALC_log2lin(3968), 2130706432},
      {"HALC_log2lin(100000) clamps", HALC_log2lin(100000), 2130706432},
      {"HALC_log2lin(2048)", HALC_log2lin(2048), 65536},
      {"HALC_log2lin(0)", HALC_log2lin(0), 1},
      {"HALC_log2lin(-1)", HALC_log2lin(-1), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

// SMULWB, SMULWT and SMULWW by their definition, the high half's and the low half's 32-bit
// products summed, over the extremes and a sweep of the whole range: the one-product forms must
// agree.
int32_t SmulwbByHalves(int32_t a, int32_t b) {
  return (a >> 16) * (int32_t)(int16_t)b + (((a & 0x0000FFFF) * (int32_t)(int16_t)b) >> 16);
}

int32_t SmulwtByHalves(int32_t a, int32_t b) {
  return (a >> 16) * (b >> 16) + (((a & 0x0000FFFF) * (b >> 16)) >> 16);
}

// SMULWW by its definition: the low half's product plus a times the rounded high half, wrapped.
int32_t SmulwwByHalves(int32_t a, int32_t b) {
  return (int32_t)((uint32_t)SmulwbByHalves(a, b) + (uint32_t)a * (uint32_t)RSHIFT_ROUND(b, 16));
}

TEST(HALCFixedPoint, WordProductsMatchTheirDefinitions) {
  std::vector<int32_t> values = {INT32_MIN, INT32_MIN + 1, -65537, -65536, -65535, -32769, -32768, -32767,
                                 -1, 0, 1, 32767, 32768, 65535, 65536, 65537, INT32_MAX - 1, INT32_MAX};
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; i++) {
    seed = seed * 196314165u + 907633515u;
    values.push_back((int32_t)seed);
  }
  for (int32_t a : values) {
    for (int32_t b : values) {
      ASSERT_EQ(SmulwbByHalves(a, b), SMULWB(a, b)) << a << " x " << b;
      ASSERT_EQ(SmulwtByHalves(a, b), SMULWT(a, b)) << a << " x " << b;
      ASSERT_EQ(SmulwwByHalves(a, b), SMULWW(a, b)) << a << " x " << b;
    }
  }
}

TEST(HALCFixedPoint, InverseAndDivideFollowTheQuotient) {
  // Within a few parts in 2^15 of the true quotient over a wide span of magnitudes and signs.
  for (int32_t b : {3, 7, 100, 4097, 65535, 1000003, -5, -77777, 123456789}) {
    double want = 16777216.0 / b;  // 2^24 / b
    EXPECT_NEAR(inverse_q(b, 24), want, std::abs(want) * 1e-4 + 1) << b;
    for (int32_t a : {1, 999, -31000, 2000000}) {
      double q = (double)a * 1024.0 / b;
      if (std::abs(q) < 2e9) {
        EXPECT_NEAR(divide_q(a, b, 10), q, std::abs(q) * 1e-4 + 1) << a << "/" << b;
      }
    }
  }
  EXPECT_EQ(inverse_q(0, 16), INT32_MAX);  // no quotient: no division fault either
}

TEST(HALCFixedPoint, Lin2LogAndLog2LinAreInverse) {
  // From 2^8 on the integer result resolves the Q7 steps.
  for (int32_t y = 1024; y <= 3967; y += 7) {
    int32_t x = HALC_log2lin(y);
    EXPECT_NEAR(HALC_lin2log(x), y, 3) << y;  // both sides approximate
  }
}

TEST(HALCInt16ArrayMaxabs, Cases) {
  const std::vector<int16_t> minus = {3, -32768, 5};
  const std::vector<int16_t> tie = {-7, 7, 2};
  const std::vector<int16_t> plain = {1, -200, 199};
  EXPECT_EQ(HALC_int16_array_maxabs(minus.data(), 3), 32767);
  EXPECT_EQ(HALC_int16_array_maxabs(tie.data(), 3), 7);
  EXPECT_EQ(HALC_int16_array_maxabs(plain.data(), 3), 200);
  EXPECT_EQ(HALC_int16_array_maxabs(plain.data(), 0), 0);
}

TEST(HALCSumSqrShift, AlignmentAndScaling) {
  alignas(4) int16_t buf[642];
  for (int16_t& v : buf) v = 32767;
  int32_t e;
  int s;
  HALC_sum_sqr_shift(&e, &s, buf, 640);
  EXPECT_EQ(s, 10);
  EXPECT_EQ(e, (int32_t)((640LL * 32767 * 32767) >> 10));

  for (int16_t& v : buf) v = 1000;
  for (int offset : {0, 1}) {  // 4-byte aligned, then 2 bytes off
    HALC_sum_sqr_shift(&e, &s, buf + offset, 160);
    EXPECT_EQ(e, 160000000) << offset;
    EXPECT_EQ(s, 0) << offset;
  }
  // An odd length and a 2-byte offset both take one sample alone.
  HALC_sum_sqr_shift(&e, &s, buf + 1, 7);
  EXPECT_EQ(e, 7000000);
  EXPECT_EQ(s, 0);
}

TEST(HALCLPCInversePredGain, FirstOrderCases) {
  int32_t gain = 0;
  const int16_t half[1] = {2048};
  EXPECT_EQ(HALC_LPC_inverse_pred_gain(&gain, half, 1), 0);
  EXPECT_EQ(gain, 3 * (1 << 28) - 4);
  const int16_t one[1] = {4096};
  EXPECT_EQ(HALC_LPC_inverse_pred_gain(&gain, one, 1), 1);
  const int32_t half_Q24[1] = {1 << 23};
  EXPECT_EQ(HALC_LPC_inverse_pred_gain_Q24(&gain, half_Q24, 1), 0);
  EXPECT_EQ(gain, 3 * (1 << 28) - 4);
}

TEST(HALCBiquad, ZeroCoefficientsOutputOne) {
  const int16_t in[5] = {100, -20000, 32767, -32768, 0};
  const int16_t b[3] = {0, 0, 0}, a[2] = {0, 0};
  int32_t state[2] = {0, 0};
  int16_t out[5];
  HALC_biquad(in, b, a, state, out, 5);
  for (int16_t v : out) EXPECT_EQ(v, 1);
}

// The two whitening filters by their recurrences, sample by sample with the state shifted each
// time: the filters must give the same outputs and leave the same state, whatever the state
// brought in, the length against the order, and when run in place.
void MaPredictionByRecurrence(const int16_t* in, const int16_t* b, int32_t* state, int16_t* out, int length,
                              int order) {
  for (int k = 0; k < length; k++) {
    int32_t x = in[k];
    int32_t out32 = (x << 12) - state[0];
    for (int j = 0; j < order - 1; j++) state[j] = state[j + 1] + x * b[j];
    state[order - 1] = x * b[order - 1];
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(out32, 12));
  }
}

void LpcAnalysisByRecurrence(const int16_t* in, const int16_t* b, int16_t* state, int16_t* out, int length,
                             int order) {
  for (int k = 0; k < length; k++) {
    int16_t x = in[k];
    int32_t prediction = 0;
    for (int j = 0; j < order; j++) prediction += (int32_t)b[j] * state[j];
    for (int j = order - 1; j > 0; j--) state[j] = state[j - 1];
    state[0] = x;
    out[k] = (int16_t)SAT16(RSHIFT_ROUND(SUB_SAT32((int32_t)x << 12, prediction), 12));
  }
}

TEST(HALCWhiteningFilters, MatchTheirRecurrences) {
  uint32_t seed = 77;
  auto next = [&seed]() {
    seed = seed * 196314165u + 907633515u;
    return (int16_t)(seed >> 16);
  };
  for (int order : {2, 6, 10, 12, 16}) {
    for (int length : {0, 1, 5, order - 1, order, order + 1, 40, 160}) {
      for (int in_place = 0; in_place < 2; in_place++) {
        SCOPED_TRACE(testing::Message() << "order " << order << " length " << length << " in place " << in_place);
        std::vector<int16_t> in((size_t)length + 1), b((size_t)order);
        for (auto& v : in) v = next();
        for (auto& v : b) v = next();  // extreme taps too: the sums wrap alike
        int32_t ma_state[16], ma_want_state[16];
        int16_t lpc_state[16], lpc_want_state[16];
        for (int j = 0; j < 16; j++) {
          ma_state[j] = ma_want_state[j] = (int32_t)next() * 3000;
          lpc_state[j] = lpc_want_state[j] = next();
        }
        std::vector<int16_t> ma_want(in.size()), lpc_want(in.size());
        MaPredictionByRecurrence(in.data(), b.data(), ma_want_state, ma_want.data(), length, order);
        LpcAnalysisByRecurrence(in.data(), b.data(), lpc_want_state, lpc_want.data(), length, order);
        std::vector<int16_t> ma_got(in), lpc_got(in);
        if (in_place) {
          HALC_MA_Prediction(ma_got.data(), b.data(), ma_state, ma_got.data(), length, order);
          HALC_LPC_analysis_filter(lpc_got.data(), b.data(), lpc_state, lpc_got.data(), length, order);
        } else {
          HALC_MA_Prediction(in.data(), b.data(), ma_state, ma_got.data(), length, order);
          HALC_LPC_analysis_filter(in.data(), b.data(), lpc_state, lpc_got.data(), length, order);
        }
        ma_got.back() = ma_want.back() = lpc_got.back() = lpc_want.back() = 0;  // past the end
        EXPECT_EQ(ma_want, ma_got);
        EXPECT_EQ(lpc_want, lpc_got);
        for (int j = 0; j < order; j++) {
          EXPECT_EQ(ma_want_state[j], ma_state[j]) << j;
          EXPECT_EQ(lpc_want_state[j], lpc_state[j]) << j;
        }
      }
    }
  }
}

TEST(HALCNLSFWeights, EqualNeighboursUseGapThree) {
  const int32_t nlsf[4] = {1000, 1000, 20000, 30000};
  int32_t w[4];
  HALC_NLSF_VQ_weights_laroia(w, nlsf, 4);
  EXPECT_EQ(w[0], 32767);
  EXPECT_EQ(w[1], 32767);
  EXPECT_EQ(w[2], (1 << 21) / 19000 + (1 << 21) / 10000);
}

}  // namespace
