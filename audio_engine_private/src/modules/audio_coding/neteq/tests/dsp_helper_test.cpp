#include "modules/audio_coding/neteq/dsp_helper.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "modules/audio_coding/neteq/random_vector.h"

namespace TavroRTC {
namespace {

TEST(DspHelper, RampsFollowQ20Slopes) {
  // Up from 0 by 16384 in Q20 (256 in Q14) per sample: the gain reaches 1.0 after 64 steps
  // and stays there.
  std::vector<int16_t> in(100, 10000), out(100);
  const int end = DspHelper::RampSignal(in.data(), in.size(), 0, 16384, out.data());
  EXPECT_EQ(16384, end);
  EXPECT_EQ(0, out[0]);
  EXPECT_NEAR(10000 * 32 / 64, out[32], 2);
  EXPECT_EQ(10000, out[70]);

  // Negative increments floor at 0.
  int16_t factor = 100;
  DspHelper::UnmuteRamp(in.data(), in.size(), &factor, -16384, out.data());
  EXPECT_EQ(0, factor);
  EXPECT_EQ(0, out[99]);

  // MuteRamp decays from 1.0 by the slope.
  std::vector<int16_t> signal(100, 16384);
  DspHelper::MuteRamp(signal.data(), 16384, signal.size());
  EXPECT_EQ(16384, signal[0]);
  EXPECT_NEAR(16384 / 2, signal[32], 2);
  EXPECT_EQ(0, signal[80]);

  // Multi-vector form ramps every channel from start_index.
  AudioMultiVector multi(2, 10);
  for (size_t ch = 0; ch < 2; ++ch)
    for (size_t i = 0; i < 10; ++i) multi[ch][i] = 1000;
  EXPECT_EQ(16384, DspHelper::RampSignal(&multi, 5, 5, 8192, 1 << 20));
  EXPECT_EQ(1000, multi[1][4]);
  EXPECT_EQ(500, multi[0][5]);
  EXPECT_EQ(1000, multi[1][9]);
}

TEST(DspHelper, CrossFadeWritesBackTheMixFactor) {
  std::vector<int16_t> a(8, 1000), b(8, -1000), out(8);
  int16_t mix = 16384;
  DspHelper::CrossFadeInto(a.data(), b.data(), 8, &mix, 2048, out.data());
  EXPECT_EQ(16384 - 8 * 2048, mix);
  EXPECT_EQ(1000, out[0]);
  EXPECT_EQ(0, out[4]);  // half way
  EXPECT_LT(out[7], out[6]);
}

TEST(DspHelper, MinDistortionLagFindsThePeriod) {
  std::vector<int16_t> x(400);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>((i % 37) * 100);
  int32_t distortion = 0;
  EXPECT_EQ(37, DspHelper::MinDistortionLag(&x[300], 20, 60, 80, &distortion));
  EXPECT_EQ(0, distortion);
  EXPECT_EQ(-1, DspHelper::MinDistortionLag(&x[300], 61, 60, 80, &distortion));
  EXPECT_EQ(0x7FFFFFFF, distortion);
}

TEST(DspHelper, SinglePeakRefinementReadsOnePastTheEnd) {
  // The maximum sits on the last nominal element; the element after it decides between the
  // parabola and the midpoint.
  for (int16_t after : {0, 1200}) {
    std::vector<int16_t> data = {0, 100, 200, 300, 1000, after};
    int index = 0;
    int16_t value = 0;
    DspHelper::FindPeaks(data.data(), 5, 1, 1, &index, &value);
    if (after == 0) {
      EXPECT_GE(value, 1000);  // parabola through 300, 1000, 0
      EXPECT_NEAR(2 * 4, index, 1);
    } else {
      EXPECT_EQ((1000 + 1200) >> 1, value);
      EXPECT_EQ((4 * 2 + 1) * 1, index);
    }
  }
}

TEST(DspHelper, SinglePeakOverOneValueUsesTheValueAfterIt) {
  // One nominal value: a rising pair is met halfway, like any peak on the last value; a
  // falling one keeps the first value (there is nothing before it to fit through).
  struct Case {
    int16_t first, after, value;
    int index;
  } cases[] = {{300, 1200, 750, 1 * 2}, {300, 300, 300, 1 * 2}, {1200, 300, 1200, 0}};
  for (const Case& c : cases) {
    int16_t data[2] = {c.first, c.after};
    int index = -1;
    int16_t value = 0;
    DspHelper::FindPeaks(data, 1, 1, 2, &index, &value);
    EXPECT_EQ(c.value, value) << c.first << " " << c.after;
    EXPECT_EQ(c.index, index) << c.first << " " << c.after;
  }
}

TEST(DspHelper, FindPeaksReturnsDistinctPeaksAtFullRate) {
  std::vector<int16_t> data(51, 0);
  data[10] = 5000;
  data[30] = 8000;
  data[45] = 3000;
  int index[3];
  int16_t value[3];
  DspHelper::FindPeaks(data.data(), 51, 3, 2, index, value);
  EXPECT_EQ(30 * 2 * 2, index[0]);
  EXPECT_EQ(10 * 2 * 2, index[1]);
  EXPECT_EQ(45 * 2 * 2, index[2]);
  EXPECT_EQ(8000, value[0]);
}

TEST(DspHelper, FitParabolaMovesBySubStepsPerRate) {
  // A peak leaning right: the index moves right of 2 * fs_mult * i by up to fs_mult sub-steps,
  // so at 48 kHz (13-entry fit list) by up to 6.
  const int16_t points[3] = {100, 1000, 990};
  for (int fs_mult : {1, 2, 4, 6}) {
    int index = 10;
    int16_t value = 0;
    DspHelper::FitParabola(points, fs_mult, &index, &value);
    EXPECT_GT(index, 10 * 2 * fs_mult) << fs_mult;
    EXPECT_LE(index, 10 * 2 * fs_mult + fs_mult) << fs_mult;
    EXPECT_GE(value, 1000) << fs_mult;
  }
  const int16_t left[3] = {990, 1000, 100};
  int index = 10;
  int16_t value = 0;
  DspHelper::FitParabola(left, 6, &index, &value);
  EXPECT_LT(index, 120);
  EXPECT_GE(index, 120 - 6);
}

TEST(DspHelper, DownsampleTo4kHzPerRate) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    const int factor = rate / 4000;
    std::vector<int16_t> in(static_cast<size_t>(110 * factor + 10), 1000);
    std::vector<int16_t> out(110);
    EXPECT_EQ(0, DspHelper::DownsampleTo4kHz(in.data(), static_cast<int>(in.size()), 110, rate,
                                             true, out.data()))
        << rate;
    // The filters pass DC at about unity gain.
    EXPECT_NEAR(1000, out[50], 60) << rate;
  }
}

TEST(RandomVector, TableAndStepping) {
  const int16_t* t = RandomVector::kRandomTable;
  EXPECT_EQ(0, std::accumulate(t, t + 256, 0));
  const int16_t head[] = {2680, 5532, 441, 5520, 16170, -5146};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(head[i], t[i]);
  EXPECT_EQ(3205, t[253]);
  EXPECT_EQ(-12259, t[254]);
  EXPECT_EQ(-8579, t[255]);

  RandomVector rv;
  int16_t out[3];
  rv.Fill(3, out);  // position 777 + 1, + 2, + 3
  EXPECT_EQ(t[778 & 255], out[0]);
  EXPECT_EQ(t[780 & 255], out[2]);
  rv.AdvanceStep(255);
  EXPECT_EQ(0, rv.step());
  rv.Reset();
  EXPECT_EQ(777u, rv.position());
  EXPECT_EQ(1, rv.step());
}

}  // namespace
}  // namespace TavroRTC
