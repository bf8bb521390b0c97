/*
 * Drives the three-band filter bank with known signals and judges what comes back. A tone goes
 * through Analysis and then Synthesis chunk by chunk, and a least-squares fit compares its
 * amplitude and leftover error with the input. The other tests follow filter state across chunk
 * borders, in the bank and in the sparse FIR filter, and pin the checks that end the process on
 * lengths that do not fit.
 */
#include "common_audio/three_band_filter_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common_audio/sparse_fir_filter.h"

#include "tone_fit.h"

namespace {

using TavroRTC::ThreeBandFilterBank;

// At 48 kHz a chunk is 10 ms, and each of the three bands gets 480 / 3 = 160 samples of it.
const size_t kTbfbChunk = 480;
const size_t kTbfbSplit = kTbfbChunk / 3;

// Analysis then synthesis of a tone, chunk by chunk, through one bank.
std::vector<double> TbfbRoundTrip(double frequency, double amplitude, size_t chunks) {
  ThreeBandFilterBank bank(kTbfbChunk);
  std::vector<float> in(kTbfbChunk), out(kTbfbChunk);
  std::vector<float> bands(3 * kTbfbSplit);
  float* band_ptrs[3] = {&bands[0], &bands[kTbfbSplit], &bands[2 * kTbfbSplit]};
  std::vector<double> result;
  // Runs on across chunks, so the sine has no phase jump at a border. At 440 Hz a chunk holds 4.4
  // periods, and restarting at zero each time would add energy off the tone.
  size_t n = 0;
  for (size_t c = 0; c < chunks; ++c) {
    for (size_t i = 0; i < kTbfbChunk; ++i, ++n) {
      in[i] = static_cast<float>(amplitude * std::sin(2 * tavro_test::kPi * frequency * n / 48000));
    }
    bank.Analysis(in.data(), kTbfbChunk, band_ptrs);
    bank.Synthesis(band_ptrs, kTbfbSplit, out.data());
    result.insert(result.end(), out.begin(), out.end());
  }
  return result;
}

TEST(ThreeBandFilterBank, RoundTripKeepsTonesAtTheirFrequencyAndAmplitude) {
  for (double frequency : {440.0, 1000.0, 3000.0, 10000.0, 20000.0}) {
    SCOPED_TRACE(frequency);
    const double amplitude = 0.5;
    const std::vector<double> out = TbfbRoundTrip(frequency, amplitude, 20);
    // The first chunks carry the filters' start; a second of steady state is judged.
    const tavro_test::Fit fit = tavro_test::FitTones(out, 4 * kTbfbChunk, {frequency}, 48000);
    // The fit leaves the phase free, so the delay of the bank does not count as an error. The
    // residual is compared with the RMS of the tone: -40 dB of 0.354 is about 0.0035.
    EXPECT_NEAR(tavro_test::Db(fit.amplitude[0] / amplitude), 0.0, 0.5);
    EXPECT_LT(tavro_test::Db(fit.residual_rms / (amplitude / std::sqrt(2.0))), -40.0);
  }
}

TEST(ThreeBandFilterBank, HistoriesDrainIntoTheNextChunks) {
  ThreeBandFilterBank bank(kTbfbChunk);
  std::vector<float> loud(kTbfbChunk), zeros(kTbfbChunk, 0.f), out(kTbfbChunk);
  // Three samples up and four down. The chunk ends at full level, so the histories are left
  // holding samples that are not zero.
  for (size_t i = 0; i < kTbfbChunk; ++i) loud[i] = (i % 7 < 3) ? 0.9f : -0.9f;
  std::vector<float> bands(3 * kTbfbSplit);
  float* band_ptrs[3] = {&bands[0], &bands[kTbfbSplit], &bands[2 * kTbfbSplit]};

  bank.Analysis(loud.data(), kTbfbChunk, band_ptrs);
  bank.Synthesis(band_ptrs, kTbfbSplit, out.data());
  bank.Analysis(zeros.data(), kTbfbChunk, band_ptrs);
  double band_energy = 0;
  for (float v : bands) band_energy += v * v;
  EXPECT_GT(band_energy, 0.0) << "the analysis filters still hold the loud chunk's end";
  bank.Synthesis(band_ptrs, kTbfbSplit, out.data());
  double out_energy = 0;
  for (float v : out) out_energy += v * v;
  EXPECT_GT(out_energy, 0.0) << "the synthesis filters still hold the loud chunk's end";

  // Once the histories (at most 12 decimated samples) have drained, zeros stay zeros.
  bank.Analysis(zeros.data(), kTbfbChunk, band_ptrs);
  bank.Synthesis(band_ptrs, kTbfbSplit, out.data());
  bank.Analysis(zeros.data(), kTbfbChunk, band_ptrs);
  bank.Synthesis(band_ptrs, kTbfbSplit, out.data());
  for (float v : out) ASSERT_EQ(v, 0.f);
}

TEST(ThreeBandFilterBank, LengthsThatDoNotFitEndTheProcess) {
  EXPECT_DEATH(ThreeBandFilterBank bank(481), "a % b == static_cast<T>\\(0\\)");
  ThreeBandFilterBank bank(kTbfbChunk);
  // 483 divides by three, unlike 481, so it gets past the exact-division check and fails on 161
  // against 160 samples per band. The buffers have room for the longer length, which leaves the
  // length as the only mismatch.
  std::vector<float> in(kTbfbChunk + 3), out(kTbfbChunk + 3);
  std::vector<float> bands(3 * (kTbfbSplit + 1));
  float* band_ptrs[3] = {&bands[0], &bands[kTbfbSplit + 1], &bands[2 * (kTbfbSplit + 1)]};
  EXPECT_DEATH(bank.Analysis(in.data(), kTbfbChunk + 3, band_ptrs),
               "in_buffer_.size\\(\\) == TavroRTC::CheckedDivExact\\(length, kNumBands\\)");
  EXPECT_DEATH(bank.Synthesis(band_ptrs, kTbfbSplit + 1, out.data()),
               "in_buffer_.size\\(\\) == split_length");
}

TEST(SparseFIRFilter, SparseTapsReachAcrossBlocks) {
  // Taps 2 and -1 at delays 1 and 4 (offset 1, sparsity 3): an impulse comes back at both
  // delays whichever block boundary it crosses.
  const float coeffs[] = {2.f, -1.f};
  TavroRTC::SparseFIRFilter filter(coeffs, 2, 3, 1);
  const float in[] = {1.f, 0.f, 0.f};
  const float zeros[] = {0.f, 0.f, 0.f};
  float out[3];
  std::vector<float> all;
  filter.Filter(in, 3, out);
  all.insert(all.end(), out, out + 3);
  // This block is silent, so the -1 at its index 1 (delay 4) can come only from the history kept
  // by the first call.
  filter.Filter(zeros, 3, out);
  all.insert(all.end(), out, out + 3);
  EXPECT_EQ(all, (std::vector<float>{0.f, 2.f, 0.f, 0.f, -1.f, 0.f}));
  EXPECT_DEATH(TavroRTC::SparseFIRFilter(coeffs, 0, 3, 1), "num_nonzero_coeffs >= 1u");
  EXPECT_DEATH(TavroRTC::SparseFIRFilter(coeffs, 2, 0, 1), "sparsity >= 1u");
}

}  // namespace
