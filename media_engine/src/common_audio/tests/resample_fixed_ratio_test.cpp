// The fixed-ratio resamplers on real signals, block by block as their callers run them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "tone_fit.h"

namespace {

using tavro_test::Db;

// One converter with its reset function, rates and buffer sizes, so that the tests below can run
// the same checks over the whole table. The process arguments are input, output, state and
// scratch, in that order.
struct Conversion {
  const char* name;
  void (*process)(const int16_t*, int16_t*, int32_t*, int32_t*);
  void (*reset)(int32_t*);
  int in_rate;  // 22 kHz is handled as 22000 Hz: 220 samples per 10 ms
  int out_rate;
  int state_size;
  int scratch_size;
};

const Conversion kConversions[] = {
    {"48 -> 16", TavroRtcSpl_Resample48To16, TavroRtcSpl_ResetResample48To16, 48000, 16000,
     TAVRO_SPL_RESAMPLE_48TO16_STATE, TAVRO_SPL_RESAMPLE_48TO16_SCRATCH},
    {"16 -> 48", TavroRtcSpl_Resample16To48, TavroRtcSpl_ResetResample16To48, 16000, 48000,
     TAVRO_SPL_RESAMPLE_16TO48_STATE, TAVRO_SPL_RESAMPLE_16TO48_SCRATCH},
    {"48 -> 8", TavroRtcSpl_Resample48To8, TavroRtcSpl_ResetResample48To8, 48000, 8000,
     TAVRO_SPL_RESAMPLE_48TO8_STATE, TAVRO_SPL_RESAMPLE_48TO8_SCRATCH},
    {"22 -> 16", TavroRtcSpl_Resample22To16, TavroRtcSpl_ResetResample22To16, 22000, 16000,
     TAVRO_SPL_RESAMPLE_22TO16_STATE, TAVRO_SPL_RESAMPLE_22TO16_SCRATCH},
    {"16 -> 22", TavroRtcSpl_Resample16To22, TavroRtcSpl_ResetResample16To22, 16000, 22000,
     TAVRO_SPL_RESAMPLE_16TO22_STATE, TAVRO_SPL_RESAMPLE_16TO22_SCRATCH},
    {"22 -> 8", TavroRtcSpl_Resample22To8, TavroRtcSpl_ResetResample22To8, 22000, 8000,
     TAVRO_SPL_RESAMPLE_22TO8_STATE, TAVRO_SPL_RESAMPLE_22TO8_SCRATCH},
    {"8 -> 22", TavroRtcSpl_Resample8To22, TavroRtcSpl_ResetResample8To22, 8000, 22000,
     TAVRO_SPL_RESAMPLE_8TO22_STATE, TAVRO_SPL_RESAMPLE_8TO22_SCRATCH},
};

// Runs the whole signal through in 10 ms blocks from a reset state. The state and the scratch
// are allocated to their exact sizes, so that the sanitizer sees any access beyond them.
std::vector<int16_t> Convert(const Conversion& c, const std::vector<int16_t>& in) {
  // The block lengths are fixed by the rates: 22 -> 16 takes 220 samples and gives 160.
  const int in_block = c.in_rate / 100, out_block = c.out_rate / 100;
  // The nonzero fill makes the result depend on reset really setting up the state; a zeroed vector
  // would hide a word that reset forgets.
  std::vector<int32_t> state(c.state_size, 0x5A5A5A5A);
  std::vector<int32_t> scratch(c.scratch_size, 0x5A5A5A5A);
  c.reset(state.data());
  std::vector<int16_t> out;
  std::vector<int16_t> block(out_block);
  // Samples after the last whole block are dropped, so callers pass a length that is a multiple of
  // 10 ms.
  for (size_t pos = 0; pos + in_block <= in.size(); pos += in_block) {
    c.process(&in[pos], block.data(), state.data(), scratch.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Sends two tones through each converter and fits the same two tones to the output, which checks
// gain, pitch and leftover noise in one pass.
TEST(TavroRtcSpl_Resample, TonesKeepTheirAmplitudesAndFrequencies) {
  for (const Conversion& c : kConversions) {
    SCOPED_TRACE(c.name);
    // The upper tone must survive on both sides, so it follows the lower of the two rates: for 48
    // -> 8 it is 0.4 * 4000 = 1600 Hz.
    const double lower_nyquist = std::min(c.in_rate, c.out_rate) / 2.0;
    const double high = 0.4 * lower_nyquist;
    // Two amplitudes of 9000 peak at 18000 at most, which leaves room in 16 bits, so clipping
    // cannot add distortion.
    const std::vector<int16_t> in =
        tavro_test::Tones({{440, 9000}, {high, 9000}}, c.in_rate, c.in_rate);  // 1 s
    const std::vector<int16_t> out = Convert(c, in);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.out_rate));

    // Past the first 100 ms, where the filters settle.
    const tavro_test::Fit fit = tavro_test::FitTonesAndFrequencies(
        std::vector<double>(out.begin(), out.end()), c.out_rate / 10, {440, high}, c.out_rate, 2.0);
    // Half a decibel allows about 6 percent of amplitude error.
    EXPECT_NEAR(Db(fit.amplitude[0] / 9000), 0.0, 0.5);
    EXPECT_NEAR(Db(fit.amplitude[1] / 9000), 0.0, 0.5);
    EXPECT_NEAR(fit.frequency[0], 440, 0.01);
    EXPECT_NEAR(fit.frequency[1], high, 0.01);
    // Images or aliases would stay in what the fit leaves.
    EXPECT_LT(Db(fit.residual_rms / 9000), -40.0);
  }
}

TEST(TavroRtcSpl_Resample, AConstantSettlesToTheSameConstant) {
  for (const Conversion& c : kConversions) {
    // Level 1 is the smallest nonzero input, where rounding matters most; the large levels of both
    // signs show a gain error.
    for (int16_t level : {12000, -20000, 1}) {
      SCOPED_TRACE(c.name);
      const std::vector<int16_t> in(c.in_rate / 2, level);  // 500 ms
      const std::vector<int16_t> out = Convert(c, in);
      // Unit gain at DC up to the fractional stages' coefficient sums (32883 / 32768 for
      // 3 -> 2), i.e. within 0.04 dB.
      for (size_t i = out.size() - c.out_rate / 100; i < out.size(); ++i) {
        // Only the last 10 ms are checked, after the filters have settled. The limit is one step
        // of rounding plus half a percent: 61 for level 12000, and just over 1 for level 1.
        ASSERT_NEAR(out[i], level, 1 + 0.005 * std::abs(level))
            << "level " << level << " sample " << i;
      }
    }
  }
}

TEST(TavroRtcSpl_Resample, ResetStartsOverAndTheStateCarriesAcrossBlocks) {
  // The fixed seed gives the same noise on each run. Noise makes it very unlikely that two
  // different blocks convert alike.
  std::mt19937 rng(214);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  for (const Conversion& c : kConversions) {
    SCOPED_TRACE(c.name);
    const int in_block = c.in_rate / 100, out_block = c.out_rate / 100;
    std::vector<int16_t> in(3 * in_block);
    for (int16_t& v : in) v = static_cast<int16_t>(dist(rng));
    std::vector<int32_t> state(c.state_size), scratch(c.scratch_size);
    std::vector<int16_t> first(out_block), again(out_block), second(out_block);

    c.reset(state.data());
    c.process(in.data(), first.data(), state.data(), scratch.data());
    c.process(in.data() + in_block, second.data(), state.data(), scratch.data());
    // The second block has changed the state by now, so the first block can only convert
    // identically again if reset clears what it left behind.
    c.reset(state.data());
    c.process(in.data(), again.data(), state.data(), scratch.data());
    // Integer arithmetic allows an exact comparison here, without a tolerance.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, second) << "a different block gives a different output";
    // Whatever the scratch held before does not matter.
    std::vector<int32_t> dirty(c.scratch_size, -123456);
    // The same block once more from a fresh state, this time with other scratch contents, so any
    // difference must come from the scratch.
    c.reset(state.data());
    c.process(in.data(), again.data(), state.data(), dirty.data());
    EXPECT_EQ(first, again);
  }
}

// Documents a side effect callers must know about: the input array is also the work area, so its
// samples are lost after the call.
TEST(TavroRtcSpl_AllpassDown2IntToShort, OverwritesItsInput) {
  // Eight input samples give four outputs. The value 1 << 20 shifted down by 15 is 32, far from
  // the 16-bit limits, so saturation plays no part in the comparison.
  std::vector<int32_t> in(8, 1 << 20), state(8, 0);
  const std::vector<int32_t> before = in;
  int16_t out[4];
  TavroRtcSpl_AllpassDown2IntToShort(in.data(), 8, out, state.data());
  EXPECT_NE(in, before);
  for (int i = 0; i < 4; ++i) {
    // Reads the input after the call, when each pair holds two filter results instead of the
    // original samples.
    const int32_t sum = in[2 * i] + in[2 * i + 1];
    EXPECT_EQ(out[i], sum >> 15) << "the output pairs the halved branch outputs left in the input";
  }
}

}  // namespace
