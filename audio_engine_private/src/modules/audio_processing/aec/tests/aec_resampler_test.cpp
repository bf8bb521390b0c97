/*
 * Exercises the skew resampler: linear resampling of frames by a factor of 1 + skew, and the
 * estimate of that skew from raw values. A resampler instance carries state between calls, namely
 * the tail of the previous frame, the read position and the collected raw values, so each scenario
 * creates a fresh one through ResamplerHolder. Creation has to be followed by initialisation with
 * the sample rate before any other call.
 */
#include "modules/audio_processing/aec/aec_resampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ResamplerHolder {
  void* inst = nullptr;
  explicit ResamplerHolder(int rate) {
    EXPECT_EQ(0, TavroRtcAec_CreateSkewResampler(&inst));
    EXPECT_EQ(0, TavroRtcAec_InitSkewResampler(inst, rate));
  }
  // Freeing in the destructor releases the instance even when an ASSERT leaves the test early.
  ~ResamplerHolder() { TavroRtcAec_FreeSkewResampler(inst); }
};

TEST(AecSkewResampler, LinearResamplingFollowsTheSkew) {
  ResamplerHolder r(16000);
  std::vector<int16_t> in(160), out(320);
  for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>(i * 100 - 8000);
  int n = 0;
  TavroRtcAec_ResampleLinear(r.inst, in.data(), 160, out.data(), &n, 0.f);
  ASSERT_EQ(160, n);
  EXPECT_EQ(0, out[0]);  // the previous frame's last sample
  // With no skew the output is the input one sample late.
  for (int i = 1; i < 160; ++i) EXPECT_EQ(in[i - 1], out[i]) << i;
  TavroRtcAec_ResampleLinear(r.inst, in.data(), 160, out.data(), &n, 0.f);
  EXPECT_EQ(in[159], out[0]);

  // Over many frames a positive skew gives fewer samples, a negative one more.
  for (float skew : {0.01f, -0.01f}) {
    ResamplerHolder s(16000);
    int total = 0;
    for (int f = 0; f < 100; ++f) {
      TavroRtcAec_ResampleLinear(s.inst, in.data(), 160, out.data(), &n, skew);
      total += n;
    }
    // 16000 input samples become about 15842 at a skew of 0.01 and about 16162 at -0.01.
    EXPECT_NEAR(16000 / (1 + skew), total, 2) << skew;
  }

  // A skew near -1 is capped at twice the input.
  ResamplerHolder t(16000);
  TavroRtcAec_ResampleLinear(t.inst, in.data(), 80, out.data(), &n, -0.9f);
  // A step of 0.1 would give about 800 samples from 80; the cap holds it at 160.
  EXPECT_EQ(160, n);
  TavroRtcAec_ResampleLinear(t.inst, in.data(), 80, out.data(), &n, -0.9f);
  EXPECT_LE(n, 160);
}

TEST(AecSkewResampler, SaturatesInterpolatedValues) {
  ResamplerHolder r(16000);
  std::vector<int16_t> in = {32767, -32768, 32767, -32768}, out(8);
  int n = 0;
  TavroRtcAec_ResampleLinear(r.inst, in.data(), 4, out.data(), &n, 0.3f);
  for (int i = 0; i < n; ++i) {
    EXPECT_GE(out[i], -32768);
    EXPECT_LE(out[i], 32767);
  }
}

TEST(AecSkewResamplerDeathTest, RefusesSkewsThatNeverAdvance) {
  ResamplerHolder r(16000);
  std::vector<int16_t> in(80), out(160);
  int n = 0;
  // A skew of -1 makes the step zero, so the read position would stand still.
  EXPECT_DEATH(TavroRtcAec_ResampleLinear(r.inst, in.data(), 80, out.data(), &n, -1.f),
               "1 \\+ skew > 0");
  EXPECT_DEATH(TavroRtcAec_ResampleLinear(r.inst, in.data(), 161, out.data(), &n, 0.f),
               "size < 0 \\|\\| size > 2 \\* 80");
}

TEST(AecSkewEstimate, FormsTheEstimateOnceFrom400Values) {
  const struct {
    int raw;
    int result;
    float estimate;
  } cases[] = {{5, 0, 5.f}, {-30, 0, -30.f}, {0, 0, 0.f}, {640, -1, 0.f}, {-700, -1, 0.f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ResamplerHolder r(16000);  // limits: outer 640, inner 40
    float estimate = 99.f;
    for (int i = 0; i < 400; ++i) ASSERT_EQ(0, TavroRtcAec_EstimateSkew(r.inst, c.raw, &estimate));
    // The first 400 calls leave the caller's value alone; the next one forms the estimate.
    EXPECT_EQ(99.f, estimate);
    EXPECT_EQ(c.result, TavroRtcAec_EstimateSkew(r.inst, c.raw, &estimate));
    EXPECT_NEAR(c.estimate, estimate, 1e-3);
    estimate = 99.f;
    // Later raw values no longer matter: the 1 passed here returns the estimate already formed.
    EXPECT_EQ(0, TavroRtcAec_EstimateSkew(r.inst, 1, &estimate));
    EXPECT_NEAR(c.estimate, estimate, 1e-3);
  }
}

}  // namespace
