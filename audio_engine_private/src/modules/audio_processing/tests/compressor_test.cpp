#include "modules/audio_processing/compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech_fixture.h"
#include "tone_fit.h"

namespace {

using TavroRTC::Compressor;

std::vector<int16_t> CompressorTestTone(double frequency, double amplitude, int rate, size_t start,
                                        size_t length) {
  std::vector<int16_t> v(length);
  for (size_t i = 0; i < length; ++i) {
    v[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * tavro_test::kPi * frequency * (start + i) / rate)));
  }
  return v;
}

TEST(Compressor, OutputIsTheInputOneBlockLater) {
  Compressor compressor(0, 2.0f);
  const std::vector<int16_t> first = CompressorTestTone(500, 30000, 32000, 0, 320);
  const std::vector<int16_t> second = CompressorTestTone(1300, 29000, 32000, 0, 320);
  std::vector<int16_t> block = first;
  ASSERT_EQ(compressor.Process(block.data(), 320), 0);
  EXPECT_EQ(block, first) << "the first call returns its input";

  block = second;
  ASSERT_EQ(compressor.Process(block.data(), 320), 0);
  // Near full scale the gain stays near 1: the delayed first block comes back.
  for (int i = 0; i < 320; ++i) {
    ASSERT_NEAR(block[i], first[i] * 1.05, 0.06 * std::abs(first[i]) + 2) << i;
  }
  std::vector<int16_t> third(320, 0);
  ASSERT_EQ(compressor.Process(third.data(), 320), 0);
  for (int i = 0; i < 320; ++i) {
    ASSERT_NEAR(third[i], second[i] * 1.05, 0.06 * std::abs(second[i]) + 2) << i;
  }
}

TEST(Compressor, FastModeRaisesTheThresholdLevelByTheRatio) {
  // Fast mode: threshold 0.1, ratio 8: gain (1 / 0.1)^(7/8) = 10^0.875 once settled.
  Compressor compressor(1, 8.0f);
  const double amplitude = 0.1 * 32767;
  std::vector<int16_t> out;
  for (int block = 0; block < 200; ++block) {
    std::vector<int16_t> v = CompressorTestTone(1000, amplitude, 16000, 160 * block, 160);
    ASSERT_EQ(compressor.Process(v.data(), 160), 0);
    out.insert(out.end(), v.begin(), v.end());
  }
  const tavro_test::Fit fit = tavro_test::FitTones(out, 16000, {1000.0}, 16000);
  EXPECT_NEAR(tavro_test::Db(fit.amplitude[0] / amplitude), 20 * 0.875, 0.5);
}

// The 10 ms levels (dBFS) of the blocks loud enough to judge, 5th and 95th percentile.
std::pair<double, double> CompressorLevelSpread(const std::vector<int16_t>& x,
                                                const std::vector<bool>& judged) {
  std::vector<double> levels;
  for (size_t b = 0; b < judged.size(); ++b) {
    if (!judged[b]) continue;
    double e = 0;
    for (size_t i = 160 * b; i < 160 * (b + 1); ++i) e += static_cast<double>(x[i]) * x[i];
    levels.push_back(10 * std::log10(e / 160 / (32768.0 * 32768.0) + 1e-12));
  }
  std::sort(levels.begin(), levels.end());
  return {levels[levels.size() * 5 / 100], levels[levels.size() * 95 / 100]};
}

TEST(Compressor, SpeechWithQuietPassagesComesOutWithANarrowerSpread) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GE(speech.size(), 320000u);
  const size_t length = 320000;  // 20 s
  // Every other two seconds brought down so that its speech sits at -30 dBFS (RMS over the
  // 10 ms blocks that carry speech).
  double energy = 0;
  size_t counted = 0;
  for (size_t b = 0; b < length / 160; ++b) {
    double e = 0;
    for (size_t i = 160 * b; i < 160 * (b + 1); ++i)
      e += static_cast<double>(speech[i]) * speech[i];
    if (e / 160 > 100.0 * 100.0) {
      energy += e;
      counted += 160;
    }
  }
  ASSERT_GT(counted, 0u);
  const double quiet_gain = 32768 * std::pow(10.0, -30.0 / 20) / std::sqrt(energy / counted);
  std::vector<int16_t> in(speech.begin(), speech.begin() + length);
  for (size_t i = 0; i < length; ++i) {
    if ((i / 32000) % 2 == 1) in[i] = static_cast<int16_t>(std::lround(in[i] * quiet_gain));
  }

  Compressor compressor(1, 8.0f);
  std::vector<int16_t> out;
  for (size_t pos = 0; pos < length; pos += 160) {
    std::vector<int16_t> v(in.begin() + pos, in.begin() + pos + 160);
    ASSERT_EQ(compressor.Process(v.data(), 160), 0);
    out.insert(out.end(), v.begin(), v.end());
  }
  // Output block b + 1 is input block b: compare the same audio, speech blocks only.
  std::vector<int16_t> aligned(out.begin() + 160, out.end());
  aligned.resize(length - 160);
  const size_t blocks = aligned.size() / 160;
  std::vector<bool> judged(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    double e = 0;
    for (size_t i = 160 * b; i < 160 * (b + 1); ++i) e += std::fabs(in[i]);
    judged[b] = e / 160 > 3;  // leaves out the digital silence between sentences
  }
  const std::pair<double, double> spread_in = CompressorLevelSpread(in, judged);
  const std::pair<double, double> spread_out = CompressorLevelSpread(aligned, judged);
  const double width_in = spread_in.second - spread_in.first;
  const double width_out = spread_out.second - spread_out.first;
  // The quiet passages are raised more than the loud ones (about 5 dB narrower here); a
  // compressor that only delayed the signal would leave the spread as it was.
  EXPECT_LT(width_out, width_in - 3.0) << "in " << width_in << " dB, out " << width_out << " dB";
}

TEST(Compressor, ShorterBlocksRecomputeTheTimeConstants) {
  // A loud block, then a steady tone whose envelope decays from the loud peak: the decay runs
  // at the 16 kHz rate whether the loud block came as 320 or as 160 samples.
  Compressor after_320(1, 8.0f);
  Compressor after_160(1, 8.0f);
  std::vector<int16_t> loud_320 = CompressorTestTone(700, 30000, 32000, 0, 320);
  std::vector<int16_t> loud_160 = CompressorTestTone(700, 30000, 16000, 0, 160);
  after_320.Process(loud_320.data(), 320);
  after_160.Process(loud_160.data(), 160);
  double last_a = 0, last_b = 0;
  for (int block = 0; block < 30; ++block) {
    std::vector<int16_t> a = CompressorTestTone(700, 3000, 16000, 160 * block, 160);
    std::vector<int16_t> b = a;
    ASSERT_EQ(after_320.Process(a.data(), 160), 0);
    ASSERT_EQ(after_160.Process(b.data(), 160), 0);
    if (block < 3) continue;
    double ea = 0, eb = 0;
    for (int i = 0; i < 160; ++i) {
      ea += static_cast<double>(a[i]) * a[i];
      eb += static_cast<double>(b[i]) * b[i];
    }
    EXPECT_NEAR(10 * std::log10(ea / eb), 0.0, 0.1) << block;
    if (block == 3) last_a = ea;
    last_b = eb;
  }
  EXPECT_GT(10 * std::log10(last_b / last_a), 1.0) << "the envelope did decay";
}

TEST(Compressor, LoudOnsetAfterQuietPassageIsNotClipped) {
  // A quiet tone at the threshold's level, then a loud one. The forward pass that limits the
  // envelope's rise must not drag the loud block's envelope down to the quiet level, or the
  // loud blocks come out with the quiet passage's gain, hard clipped for the 200 ms the
  // envelope then needs to rise. Only the onset's first samples may clip, while the smoothed
  // gain (a few samples' time constant) comes down from the quiet passage's.
  Compressor compressor(1, 8.0f);
  for (int block = 0; block < 60; ++block) {
    const double amplitude = block < 20 ? 0.05 * 32767 : 0.9 * 32767;
    std::vector<int16_t> v = CompressorTestTone(700, amplitude, 16000, 160 * block, 160);
    ASSERT_EQ(compressor.Process(v.data(), 160), 0);
    // Output block b carries input block b - 1: the onset comes out in block 21.
    const int allowed = block == 21 ? 20 : 0;
    for (int i = allowed; i < 160; ++i) {
      ASSERT_TRUE(v[i] != 32767 && v[i] != -32768) << "block " << block << ", sample " << i;
    }
  }
}

TEST(Compressor, RefusesBlocksLongerThan480AndRatiosBelowOne) {
  Compressor compressor(0, 4.0f);
  std::vector<int16_t> block(481, 1234);
  EXPECT_EQ(compressor.Process(block.data(), 481), -1);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](int16_t v) { return v == 1234; }));
  EXPECT_EQ(compressor.Process(block.data(), 480), 0);
  // A longer block after a shorter one has nothing delayed past the shorter length.
  std::vector<int16_t> shorter(160, 5000);
  EXPECT_EQ(compressor.Process(shorter.data(), 160), 0);
  EXPECT_EQ(compressor.Process(block.data(), 480), 0);
  for (int i = 160; i < 480; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_DEATH(Compressor(0, 0.5f), "ratio >= 1.0f");
  EXPECT_DEATH(compressor.SetCompressionRatio(0.99f), "ratio >= 1.0f");
}

}  // namespace
