// The resampler: which path each rate pair takes, rate limits, and the responses the designs
// state (tone amplitude, DC gain, attenuation above the output's Nyquist frequency).
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/halc/interface/halc_resampler.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

namespace {

// Checks the resampler from two sides: the settings that init picks for a rate pair, and the sound
// that comes out. RunTone does the second by sending a tone or DC through a new state block by
// block, and the tests over kPaths compare its level with the input's. The filter history lives in
// the state, so the blocks of one run must go through the same state in order. The decimators at
// the end are called directly with their own history arrays.
TEST(HALCResamplerInit, RatePairsTakeTheirPaths) {
  struct Case {
    int in, out;
    HALC_resampler_core_fn fn;
    const int16_t* coefs;
    int fracs, input2x, pre, post;
  } cases[] = {
      {16000, 8000, HALC_resampler_private_down_FIR, HALC_Resampler_1_2_COEFS, 1, 0, 0, 0},
      {8000, 16000, HALC_resampler_private_up2_HQ_wrapper, nullptr, 0, 0, 0, 0},
      {44100, 16000, HALC_resampler_private_IIR_FIR, HALC_Resampler_160_441_ARMA4_COEFS, 0, 0, 0, 0},
      {44100, 8000, HALC_resampler_private_IIR_FIR, HALC_Resampler_80_441_ARMA4_COEFS, 0, 0, 0, 0},
      {48000, 12000, HALC_resampler_private_down_FIR, HALC_Resampler_1_2_COEFS, 1, 1, 0, 0},
      {48000, 8000, HALC_resampler_private_down_FIR, HALC_Resampler_1_3_COEFS, 1, 1, 0, 0},
      {12000, 8000, HALC_resampler_private_down_FIR, HALC_Resampler_2_3_COEFS, 2, 0, 0, 0},
      {16000, 12000, HALC_resampler_private_down_FIR, HALC_Resampler_3_4_COEFS, 3, 0, 0, 0},
      {32000, 12000, HALC_resampler_private_down_FIR, HALC_Resampler_3_8_COEFS, 3, 0, 0, 0},
      {24000, 8000, HALC_resampler_private_down_FIR, HALC_Resampler_1_3_COEFS, 1, 0, 0, 0},
      {16000, 16000, HALC_resampler_private_copy, nullptr, 0, 0, 0, 0},
      {8000, 12000, HALC_resampler_private_IIR_FIR, nullptr, 0, 1, 0, 0},
      {24000, 44100, HALC_resampler_private_IIR_FIR, nullptr, 0, 1, 0, 0},
      {48000, 44100, HALC_resampler_private_IIR_FIR, nullptr, 0, 1, 0, 0},
      {96000, 16000, HALC_resampler_private_down_FIR, HALC_Resampler_1_3_COEFS, 1, 0, 1, 0},
      {192000, 16000, HALC_resampler_private_down_FIR, HALC_Resampler_1_3_COEFS, 1, 0, 2, 0},
      {16000, 96000, HALC_resampler_private_IIR_FIR, nullptr, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    HALC_resampler_state s;
    ASSERT_EQ(HALC_resampler_init(&s, c.in, c.out), 0);
    EXPECT_EQ(s.resampler_function, c.fn);
    // A null coefs, like a zero fracs below, means that the row makes no claim about that field.
    if (c.coefs) {
      EXPECT_EQ(s.coefs, c.coefs);
    }
    if (c.fracs) {
      EXPECT_EQ(s.fir_fracs, c.fracs);
    }
    EXPECT_EQ(s.input2x, c.input2x);
    // The stages multiply out to the rate ratio: 192000 is halved twice to 48000 and then taken by
    // 1/3 to 16000, while 16000 to 96000 goes up to 48000 and is doubled once at the end.
    EXPECT_EQ(s.n_pre_down_samplers, c.pre);
    EXPECT_EQ(s.n_post_up_samplers, c.post);
    EXPECT_EQ(s.magic_number, HALC_RESAMPLER_INITIALISED);
  }
  HALC_resampler_state s;
  EXPECT_EQ(HALC_resampler_init(&s, 8000, 24000), 0);
  EXPECT_EQ(s.up2_function, HALC_resampler_private_up2_HQ);
  EXPECT_EQ(HALC_resampler_init(&s, 32000, 44100), 0);
  EXPECT_EQ(s.up2_function, HALC_resampler_up2);
}

TEST(HALCResamplerInit, RatesOutsideTheRangeAreRefused) {
  int16_t in[80] = {0}, out[400];
  // Each pair misses a limit by 1 Hz, so 8000 and 192000 themselves are the outermost valid rates.
  for (auto pair : {std::pair<int, int>{7999, 16000}, {16000, 7999}, {192001, 16000}, {16000, 192001}}) {
    HALC_resampler_state s;
    EXPECT_EQ(HALC_resampler_init(&s, pair.first, pair.second), -1);
    // s has no initialiser, so it holds just what the refused init left there, and the call must
    // still report -1.
    EXPECT_EQ(HALC_resampler(&s, out, in, 80), -1);
  }
  HALC_resampler_state s;
  ASSERT_EQ(HALC_resampler_init(&s, 8000, 16000), 0);
  // An empty input is no error.
  EXPECT_EQ(HALC_resampler(&s, out, in, 0), 0);
}

// Runs a tone (or DC when hz is 0) of 0.3 s through the resampler in 10 ms blocks; returns the
// output's RMS over its second half, or its mean for DC.
double RunTone(int in_rate, int out_rate, double hz, double amplitude, std::vector<int16_t>* keep = nullptr) {
  HALC_resampler_state s;
  EXPECT_EQ(HALC_resampler_init(&s, in_rate, out_rate), 0);
  // 10 ms is a whole number of samples only for rates divisible by 100, such as 441 samples at
  // 44100.
  int block = in_rate / 100, out_block = out_rate / 100;
  std::vector<int16_t> in(block), out(out_block + 8), all;
  // t runs on across blocks to keep the tone's phase continuous. A restart in each block would add
  // clicks, whose wide spectrum would spoil the stop-band readings.
  long t = 0;
  for (int b = 0; b < 30; b++) {
    for (int i = 0; i < block; i++, t++) in[i] = (int16_t)std::lrint(amplitude * (hz == 0 ? 1 : std::sin(2 * M_PI * hz * t / in_rate)));
    EXPECT_EQ(HALC_resampler(&s, out.data(), in.data(), block), 0);
    all.insert(all.end(), out.begin(), out.begin() + out_block);
  }
  if (keep) *keep = all;
  double acc = 0;
  // The first 150 ms are left out because the filters start from an empty history and need time to
  // settle.
  size_t half = all.size() / 2;
  for (size_t i = half; i < all.size(); i++) acc += hz == 0 ? all[i] : (double)all[i] * all[i];
  acc /= (double)(all.size() - half);
  return hz == 0 ? acc : std::sqrt(acc);
}

// The stated stop-band attenuation of each path's design, with the tone placed in its stop band.
struct Path {
  int in, out;
  // stop_db is a positive attenuation, negated where it is compared.
  double stop_hz, stop_db;
};
const Path kPaths[] = {
    {16000, 8000, 5200, 38},   {8000, 16000, 4640 + 400, 70}, {44100, 16000, 10500, 33},
    {48000, 12000, 7500, 38},  {48000, 8000, 5100, 27},       {12000, 8000, 5200, 41},
    {16000, 12000, 7300, 48},  {32000, 12000, 7300, 31},      {24000, 8000, 5100, 27},
    {8000, 12000, 4640 + 400, 60}, {16000, 48000, 9600, 60},  {96000, 16000, 9800, 27},
    {24000, 16000, 9800, 41},  {8000, 24000, 5000, 60},
};

TEST(HALCResampler, ToneAndDcGain) {
  const double amplitude = 10000;
  const double rms = amplitude / std::sqrt(2.0);
  for (const Path& p : kPaths) {
    SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out);
    double tone = RunTone(p.in, p.out, 1000, amplitude);
    // Half a dB around 7071 allows an RMS of about 6676 to 7490.
    EXPECT_NEAR(20 * std::log10(tone / rms), 0.0, 0.5);
    EXPECT_NEAR(RunTone(p.in, p.out, 0, amplitude), amplitude, 3.0);
  }
}

TEST(HALCResampler, ToneAboveTheOutputNyquistIsAttenuated) {
  const double amplitude = 10000;
  const double rms = amplitude / std::sqrt(2.0);
  for (const Path& p : kPaths) {
    SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out << " at " << p.stop_hz);
    // A tone at or above half the input rate cannot be represented in the input: 5040 Hz at 8000
    // would fold to 2960 Hz before the resampler saw it. This skips the upsampling rows, which
    // serve the gain test only.
    if (p.stop_hz >= p.in / 2.0) continue;
    double out = RunTone(p.in, p.out, p.stop_hz, amplitude);
    // The floor keeps an all-zero output away from log10(0) and reads it as about -137 dB. A
    // stop_db of 38 allows an RMS of about 89.
    EXPECT_LE(20 * std::log10(std::max(out, 1e-3) / rms), -p.stop_db);
  }
}

TEST(HALCResampler, StandAloneDecimators) {
  const int n = 480;
  std::vector<int16_t> in(n, 8000), out(n);
  // The histories persist over the five repetitions, so the constant input continues without a
  // jump and the last output sample has settled. 480 divides by both 2 and 3, which keeps the
  // output counts whole.
  int32_t s3[8] = {0}, s23[6] = {0}, s2[2] = {0};
  for (int rep = 0; rep < 5; rep++) HALC_resampler_down3(s3, out.data(), in.data(), n);
  EXPECT_NEAR(out[n / 3 - 1], 8000, 2);
  for (int rep = 0; rep < 5; rep++) HALC_resampler_down2_3(s23, out.data(), in.data(), n);
  EXPECT_NEAR(out[2 * n / 3 - 1], 8000, 2);
  for (int rep = 0; rep < 5; rep++) HALC_resampler_down2(s2, out.data(), in.data(), n);
  EXPECT_NEAR(out[n / 2 - 1], 8000, 2);
}

}  // namespace
