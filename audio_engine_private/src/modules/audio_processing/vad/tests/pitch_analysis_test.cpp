/*
 * Tests the pitch analysis on synthetic harmonics, silence and recorded speech. PaTestChain feeds
 * 480-sample blocks through the half-band split and passes the 240 lower look-ahead samples to the
 * analysis, which returns four lags and four gains per block. Both states persist between blocks,
 * so blocks must be run in order. The speech test compares the lags with a plain autocorrelation
 * search over the same band.
 */
#include "modules/audio_processing/vad/pitch_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common_audio/tests/speech_fixture.h"
#include "modules/audio_processing/vad/half_band_split.h"

namespace {

// Splits 16 kHz blocks and analyses the lower look-ahead band, as the voice-activity
// processor does.
struct PaTestChain {
  HalfBandSplitState split;
  PitchAnalysisState analysis;
  PaTestChain() {
    TavroRtcPitch_InitSplitState(&split);
    TavroRtcPitch_InitAnalysis(&analysis);
  }
  void Run(const float* block480, double* low_la, double* lags, double* gains) {
    float low[240], high[240];
    double high_la[240];
    double out[264];
    TavroRtcPitch_HalfBandSplit(block480, low, high, low_la, high_la, &split);
    TavroRtcPitch_Analyze(low_la, out, &analysis, lags, gains);
  }
};

TEST(PitchAnalysis, HarmonicSignalsGiveTheirPeriod) {
  for (double f0 : {100.0, 180.0, 250.0}) {
    PaTestChain chain;
    int checked = 0;
    for (int b = 0; b < 12; ++b) {
      float block[480];
      for (int i = 0; i < 480; ++i) {
        // Time runs on across blocks, so the signal has no phase jump at a block boundary.
        const double t = (480.0 * b + i) / 16000.0;
        double v = 0.0;
        // Harmonics stop below 3500 Hz to stay within the lower band, which ends at 4000 Hz. At
        // 100 Hz this gives 34 of them, each weaker in proportion to its number.
        for (int h = 1; f0 * h < 3500.0; ++h) v += std::sin(2.0 * M_PI * f0 * h * t) / h;
        block[i] = static_cast<float>(3000.0 * v);
      }
      double la[240], lags[4], gains[4];
      chain.Run(block, la, lags, gains);
      for (int k = 0; k < 4; ++k) {
        ASSERT_GE(gains[k], 0.0);
        ASSERT_LE(gains[k], 0.45);
      }
      if (b < 3) continue;  // let the filters settle
      for (int k = 0; k < 4; ++k) {
        // Lags count samples of the 8 kHz band, so 100 Hz should give 80 and 250 Hz should give
        // 32.
        EXPECT_NEAR(lags[k], 8000.0 / f0, 2.0) << "f0 " << f0 << " block " << b;
      }
      ++checked;
    }
    EXPECT_EQ(checked, 9);
  }
}

TEST(PitchAnalysis, ZeroBlockGivesShortestLagsAndFiniteGains) {
  PitchAnalysisState state;
  TavroRtcPitch_InitAnalysis(&state);
  double in[240] = {};
  double out[264], lags[4], gains[4];
  for (int rep = 0; rep < 3; ++rep) {
    TavroRtcPitch_Analyze(in, out, &state, lags, gains);
    for (int k = 0; k < 4; ++k) {
      // No lag fits silence better than another, and the expected choice is the lower limit of 20.
      EXPECT_EQ(lags[k], 20.0);
      EXPECT_TRUE(std::isfinite(gains[k]));
      EXPECT_GE(gains[k], 0.0);
      EXPECT_LE(gains[k], 0.45);
    }
    EXPECT_TRUE(std::isfinite(state.whitened_filter.old_gain));
    for (double v : out) EXPECT_TRUE(std::isfinite(v));
  }
}

// Normalised autocorrelation pitch of one 8 kHz block over lags 20 .. 140 (with the preceding
// block as history); 0 when the block is not clearly periodic.
double PaTestTrackerLag(const std::vector<double>& x, size_t start) {
  double best = 0.0;
  int best_lag = 0;
  for (int lag = 20; lag <= 140; ++lag) {
    // The small starting energies keep the division defined when a block is silent.
    double s = 0.0, e0 = 1e-9, e1 = 1e-9;
    for (size_t n = start; n < start + 240; ++n) {
      // This reads up to 140 samples before start, so the caller must skip the first block.
      s += x[n] * x[n - lag];
      e0 += x[n] * x[n];
      e1 += x[n - lag] * x[n - lag];
    }
    const double c = s / std::sqrt(e0 * e1);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return best > 0.8 ? best_lag : 0.0;
}

TEST(PitchAnalysis, SpeechLagsFollowAutocorrelationTracker) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GT(speech.size(), 16000u * 5);
  PaTestChain chain;
  std::vector<double> band;
  std::vector<double> lag_of_block;
  const size_t blocks = speech.size() / 480;
  for (size_t b = 0; b < blocks; ++b) {
    float block[480];
    for (int i = 0; i < 480; ++i) block[i] = speech[480 * b + i];
    double la[240], lags[4], gains[4];
    chain.Run(block, la, lags, gains);
    band.insert(band.end(), la, la + 240);
    // The tracker gives one lag for the whole block, so the middle two of the four lags are
    // averaged for comparison.
    lag_of_block.push_back(0.5 * (lags[1] + lags[2]));
  }
  int voiced = 0, agree = 0;
  for (size_t b = 1; b < blocks; ++b) {
    const double ref = PaTestTrackerLag(band, 240 * b);
    if (ref == 0.0) continue;
    ++voiced;
    // The tolerance grows with the lag: a reference of 80 allows a difference of 10 samples.
    if (std::fabs(lag_of_block[b] - ref) <= 0.1 * ref + 2.0) ++agree;
  }
  ASSERT_GT(voiced, 50);
  // Isolated disagreements are accepted, but more than about 70% of the voiced blocks must match.
  EXPECT_GT(agree, voiced * 7 / 10) << agree << " of " << voiced;
}

}  // namespace
