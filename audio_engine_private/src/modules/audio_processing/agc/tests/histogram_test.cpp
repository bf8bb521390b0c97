// Loudness histogram of the level analyser.
#include "modules/audio_processing/agc/histogram.h"

#include <cmath>
#include <memory>

#include "gtest/gtest.h"
#include "modules/audio_processing/agc/histogram_tables.h"

namespace TavroRTC {
namespace {

// Compares the total and each bin but not num_updates(), because the transient test compares
// histograms that have had different numbers of updates.
void ExpectSameCounts(const Histogram& a, const Histogram& b) {
  EXPECT_EQ(a.total_activity_q10(), b.total_activity_q10());
  for (int i = 0; i < Histogram::kNumBins; ++i) {
    EXPECT_EQ(a.bin_activity_q10(i), b.bin_activity_q10(i)) << i;
  }
}

TEST(Histogram, CentresAndConversions) {
  EXPECT_EQ(0.0759621091765857, kBinCenters[0]);
  EXPECT_EQ(0.0902036021061016, kBinCenters[1]);
  EXPECT_EQ(0.151044347572047, kBinCenters[4]);
  EXPECT_EQ(35664.7189489147, kBinCenters[76]);
  for (int i = 1; i < Histogram::kNumBins; ++i) {
    // Equal ratios mean equal steps in loudness: 5.8195 * ln(1.18748) is about 1, so neighbouring
    // bins lie one loudness unit apart.
    EXPECT_NEAR(1.18748, kBinCenters[i] / kBinCenters[i - 1], 1e-5) << i;
  }
  // Zero has no logarithm; it gets -15, which is also the loudness of the lowest bin centre.
  EXPECT_EQ(-15.0, Histogram::LinearToLoudness(0));
  EXPECT_DOUBLE_EQ(5.8195460575138 * std::log(1000.0), Histogram::LinearToLoudness(1000.0));
  // Loudness and dB: -18 dBFS is 72 dB above the floor of -90.
  EXPECT_NEAR(72.0, Histogram::LoudnessToDb(Histogram::DbfsToLoudness(-18)), 1e-9);
}

TEST(Histogram, CreateRefusesNegativeWindowsAndZeroActsUnwindowed) {
  EXPECT_EQ(nullptr, Histogram::Create(-1));
  std::unique_ptr<Histogram> zero(Histogram::Create(0));
  std::unique_ptr<Histogram> plain(Histogram::Create());
  ASSERT_NE(nullptr, zero);
  // Short bursts stay in an unwindowed histogram, and nothing is ever dropped.
  for (int i = 0; i < 300; ++i) {
    // Bursts of three updates at 0.9 are shorter than the eight that a windowed histogram needs to
    // keep a run, so equal counts show that a window of 0 does not remove transients.
    const double p = i % 10 < 3 ? 0.9 : 0.1;
    zero->Update(100.0 + i, p);
    plain->Update(100.0 + i, p);
  }
  ExpectSameCounts(*plain, *zero);
  EXPECT_EQ(300, zero->num_updates());
  EXPECT_EQ(plain->MeanRms(), zero->MeanRms());
}

TEST(Histogram, BinIndexEdges) {
  EXPECT_EQ(0, Histogram::BinIndexOf(0.0));
  EXPECT_EQ(0, Histogram::BinIndexOf(kBinCenters[0]));
  EXPECT_EQ(76, Histogram::BinIndexOf(kBinCenters[76]));
  EXPECT_EQ(76, Histogram::BinIndexOf(1e9));
  for (int j = 0; j + 1 < Histogram::kNumBins; ++j) {
    // A value exactly halfway between two centres belongs to the lower bin; the next representable
    // double above it already falls in the upper one.
    const double mid = 0.5 * (kBinCenters[j] + kBinCenters[j + 1]);
    EXPECT_EQ(j, Histogram::BinIndexOf(mid)) << j;
    EXPECT_EQ(j + 1, Histogram::BinIndexOf(std::nextafter(mid, 1e9))) << j;
    EXPECT_EQ(j + 1, Histogram::BinIndexOf(kBinCenters[j + 1])) << j;
  }
}

TEST(Histogram, TransientsVanishAndLongerRunsStay) {
  for (int run : {7, 8}) {
    // At most 30 updates go into a window of 100, so nothing expires and a difference in counts
    // can only come from transient removal.
    std::unique_ptr<Histogram> h(Histogram::Create(100));
    std::unique_ptr<Histogram> before(Histogram::Create(100));
    // Speech already counted, its run closed by a quiet update.
    for (Histogram* x : {h.get(), before.get()}) {
      for (int i = 0; i < 20; ++i) x->Update(50.0 + i, 0.5);
      x->Update(3000.0, 0.1);
    }
    ASSERT_EQ(20 * 512, before->total_activity_q10());
    // Probability 0.95 becomes the Q10 weight 972 (972.8 cut down). Seven such updates are taken
    // back when the run ends, while eight stay and add 8 * 972.
    for (int i = 0; i < run; ++i) h->Update(500.0 + 10 * i, 0.95);
    h->Update(50.0, 0.2);  // weight 204: no speech, ends the run
    if (run == 7) {
      ExpectSameCounts(*before, *h);
    } else {
      EXPECT_EQ(before->total_activity_q10() + 8 * 972, h->total_activity_q10());
    }
  }
}

TEST(Histogram, WindowForgetsTheOldestEntries) {
  std::unique_ptr<Histogram> h(Histogram::Create(10));
  for (int i = 0; i < 10; ++i) h->Update(100.0, 0.9);
  const int hundred = Histogram::BinIndexOf(100.0);
  // 0.9 * 1024 = 921.6 is cut to 921 per update.
  EXPECT_EQ(10 * 921, h->bin_activity_q10(hundred));
  for (int i = 0; i < 10; ++i) h->Update(1000.0, 0.9);
  EXPECT_EQ(0, h->bin_activity_q10(hundred));
  EXPECT_EQ(10 * 921, h->total_activity_q10());
  // The update count is not bounded by the window: it reaches 20 although ten entries remain.
  EXPECT_EQ(20, h->num_updates());
  h->Reset();
  EXPECT_EQ(0, h->total_activity_q10());
  EXPECT_EQ(0, h->num_updates());
}

TEST(Histogram, MeanRmsIsTheWeightedMeanOfTheCentres) {
  std::unique_ptr<Histogram> h(Histogram::Create());
  // An empty histogram has no weights to divide by and reports the lowest bin centre.
  EXPECT_EQ(0.0759621091765857, h->MeanRms());
  // Weights 512 on bin 10, 256 on bin 20 and 1024 on bin 30, by value and probability.
  h->Update(kBinCenters[10], 0.5);
  // Weight 256 still counts as activity, unlike the 204 of probability 0.2 in the transient test.
  h->Update(kBinCenters[20], 0.25);
  h->Update(kBinCenters[30], 1.0);
  const double expected = (512.0 / 1792) * kBinCenters[10] +
                          (256.0 / 1792) * kBinCenters[20] +
                          (1024.0 / 1792) * kBinCenters[30];
  EXPECT_DOUBLE_EQ(expected, h->MeanRms());
  EXPECT_DOUBLE_EQ(1792.0 / 1024, h->TotalActivity());
  EXPECT_EQ(3, h->num_updates());
}

}  // namespace
}  // namespace TavroRTC
