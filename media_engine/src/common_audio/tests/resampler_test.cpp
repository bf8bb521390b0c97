/*
 * Exercises Resampler through its rate pairs, its synchronous and asynchronous use and its
 * refusals. In synchronous use, Reset or the constructor picks a conversion from the two rates,
 * and each Push then converts one block straight into the caller's array. In asynchronous use,
 * Insert takes pieces of any length and Pull hands out converted samples, so the two calls need
 * not match in size. Filter state is kept between calls, which is why several tests compare a
 * stream cut in pieces with the same stream handled another way.
 */
#include "common_audio/resampler/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tone_fit.h"

namespace {

using TavroRTC::Resampler;

// The mode number only labels failures; the resampler itself is given just the two rates.
struct ResamplerModeCase {
  int mode;
  int in_hz;
  int out_hz;
};

// One rate pair for each mode of the table, in mode order.
const ResamplerModeCase kResamplerModeCases[] = {
    {0, 16000, 16000},  {1, 16000, 32000},  {2, 16000, 48000},  {3, 8000, 32000},
    {4, 8000, 48000},   {5, 4000, 48000},   {6, 32000, 48000},  {7, 8000, 44000},
    {8, 8000, 22000},   {9, 16000, 22000},  {10, 22000, 32000}, {11, 11000, 32000},
    {12, 32000, 16000}, {13, 48000, 16000}, {14, 32000, 8000},  {15, 48000, 8000},
    {16, 48000, 4000},  {17, 48000, 32000}, {18, 44000, 8000},  {19, 44000, 16000},
    {20, 44000, 32000},
};

TEST(Resampler, EveryModeKeepsTonesAndGivesTheTableLength) {
  for (const ResamplerModeCase& c : kResamplerModeCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ": " << c.in_hz << " -> " << c.out_hz);
    // A new object for each pair, so no filter state passes from one mode to the next.
    Resampler resampler;
    ASSERT_EQ(resampler.Reset(c.in_hz, c.out_hz, Resampler::kResamplerSynchronous), 0);
    // 440 Hz and a tone at 40 % of the lower Nyquist frequency.
    const double high = 0.4 * std::min(c.in_hz, c.out_hz) / 2;
    // Two tones of 8000 add up to 16000 at most and cannot clip.
    const double amplitude = 8000;
    const std::vector<int16_t> in =
        tavro_test::Tones({{440.0, amplitude}, {high, amplitude}}, c.in_hz, c.in_hz);
    // 10 ms blocks meet every mode's input condition.
    const int in_block = c.in_hz / 100;
    const int out_block = c.out_hz / 100;
    std::vector<int16_t> out;
    // The array is twice the block, but Push is told only out_block, so it has to accept an exact
    // fit.
    std::vector<int16_t> block(2 * out_block);
    for (size_t pos = 0; pos + in_block <= in.size(); pos += in_block) {
      // Starts at an impossible value, so a length that Push fails to set is noticed.
      int out_length = -1;
      ASSERT_EQ(resampler.Push(&in[pos], in_block, block.data(), out_block, out_length), 0);
      ASSERT_EQ(out_length, out_block);
      out.insert(out.end(), block.begin(), block.begin() + out_length);
    }
    // The first fifth of the output, 200 ms, is skipped to let the filters settle.
    const tavro_test::Fit fit = tavro_test::FitTones(out, out.size() / 5, {440.0, high}, c.out_hz);
    EXPECT_NEAR(tavro_test::Db(fit.amplitude[0] / amplitude), 0.0, 0.5);
    EXPECT_NEAR(tavro_test::Db(fit.amplitude[1] / amplitude), 0.0, 0.5);
    // What the two tones do not explain is small: no shifted frequency, no aliases.
    EXPECT_LT(tavro_test::Db(fit.residual_rms / amplitude), -30.0);
  }
}

// A refusal must leave no trace: the result is -1, and both the length and the output keep their
// marker values.
TEST(Resampler, UnmetConditionsAreRefusedWithNothingWritten) {
  struct Case {
    int in_hz, out_hz, length, max_length;
  };
  // Each row breaks one condition. For 48000 -> 16000 the input must come in multiples of 480, and
  // 480 samples give 160, so room for 159 is one short.
  const Case cases[] = {
      {48000, 16000, 400, 1000},  // not a multiple of 480
      {48000, 16000, 480, 159},   // one output sample short
      {8000, 44000, 40, 1000},    // not a multiple of 80
      {44000, 8000, 330, 1000},   // not a multiple of 220
      {16000, 32000, 160, 319},   // doubling, one short
      {32000, 16000, 161, 1000},  // halving an odd count would drop a sample
      {16000, 16000, 160, 100},   // copy that does not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.in_hz << " -> " << c.out_hz << ", " << c.length << " into " << c.max_length);
    // The constructor takes the rates directly, in place of a separate Reset.
    Resampler resampler(c.in_hz, c.out_hz, Resampler::kResamplerSynchronous);
    std::vector<int16_t> in(c.length, 1000);
    // 1234 is a marker that differs from the input level of 1000, so even a copied sample would
    // show.
    std::vector<int16_t> out(std::max(c.max_length, 1), 1234);
    int out_length = 77;
    EXPECT_EQ(resampler.Push(in.data(), c.length, out.data(), c.max_length, out_length), -1);
    EXPECT_EQ(out_length, 77);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 1234; }));
  }

  // The counterpart of the first two rows: a valid length with exactly enough room is accepted.
  Resampler resampler(48000, 16000, Resampler::kResamplerSynchronous);
  std::vector<int16_t> in(480, 1000), out(160);
  int out_length = 0;
  EXPECT_EQ(resampler.Push(in.data(), 480, out.data(), 160, out_length), 0);
  EXPECT_EQ(out_length, 160);
}

TEST(Resampler, UnsupportedRatioRefusesEveryLaterPush) {
  Resampler resampler;
  // 441 samples are 10 ms at 44100 Hz, a natural block size, so the refusal is due to the ratio.
  std::vector<int16_t> in(441, 0), out(1000);
  int out_length = 0;
  EXPECT_EQ(resampler.Push(in.data(), 441, out.data(), 1000, out_length), -1)
      << "a default-made resampler has no mode";
  EXPECT_EQ(resampler.Reset(44100, 16000, Resampler::kResamplerSynchronous), -1)
      << "44100:16000 reduces to 441:160";
  // The failed Reset leaves the resampler without a usable mode, so Push keeps refusing, even for
  // zero samples.
  EXPECT_EQ(resampler.Push(in.data(), 441, out.data(), 1000, out_length), -1);
  EXPECT_EQ(resampler.Push(in.data(), 0, out.data(), 1000, out_length), -1);
  EXPECT_EQ(resampler.ResetIfNeeded(44100, 16000, Resampler::kResamplerSynchronous), -1);
  // The rates are fine here, as mode 0 shows, so only the type can cause the failure.
  EXPECT_EQ(resampler.Reset(16000, 16000, 0x30), -1) << "no such type";
}

TEST(Resampler, StereoConvertsEachChannelLikeMono) {
  // The channels carry different tones, so swapped or mixed channels cannot pass the comparison.
  const std::vector<int16_t> left = tavro_test::Tones({{440.0, 6000.0}}, 16000, 160);
  const std::vector<int16_t> right = tavro_test::Tones({{1800.0, 9000.0}}, 16000, 160);
  std::vector<int16_t> interleaved(320);
  for (int i = 0; i < 160; ++i) {
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = right[i];
  }
  // In the stereo type, lengths count the samples of both channels together: 320 in means 160
  // frames, and 640 out means 320 frames.
  Resampler stereo(16000, 32000, Resampler::kResamplerSynchronousStereo);
  Resampler mono_left(16000, 32000, Resampler::kResamplerSynchronous);
  Resampler mono_right(16000, 32000, Resampler::kResamplerSynchronous);
  std::vector<int16_t> out(640), out_left(320), out_right(320);
  int out_length = 0, n = 0;
  ASSERT_EQ(stereo.Push(interleaved.data(), 320, out.data(), 640, out_length), 0);
  EXPECT_EQ(out_length, 640);
  ASSERT_EQ(mono_left.Push(left.data(), 160, out_left.data(), 320, n), 0);
  ASSERT_EQ(mono_right.Push(right.data(), 160, out_right.data(), 320, n), 0);
  for (int i = 0; i < 320; ++i) {
    ASSERT_EQ(out[2 * i], out_left[i]) << i;
    ASSERT_EQ(out[2 * i + 1], out_right[i]) << i;
  }
  // One sample short of the needed room, then an odd count that cannot be split into left and
  // right pairs. Both are refused.
  EXPECT_EQ(stereo.Push(interleaved.data(), 320, out.data(), 639, out_length), -1);
  EXPECT_EQ(stereo.Push(interleaved.data(), 319, out.data(), 640, out_length), -1);
}

// Two blocks through one resampler, with a ResetIfNeeded (or Reset) between them.
std::vector<int16_t> TwoBlocksAcrossReset(bool full_reset, int second_in_hz) {
  // A single unbroken tone over 20 ms, so the start of the second block depends on the filter
  // state left by the first.
  const std::vector<int16_t> in = tavro_test::Tones({{1000.0, 10000.0}}, 16000, 320);
  Resampler resampler(16000, 8000, Resampler::kResamplerSynchronous);
  std::vector<int16_t> out(160);
  int n = 0;
  resampler.Push(in.data(), 160, out.data(), 80, n);
  if (full_reset) {
    EXPECT_EQ(resampler.Reset(second_in_hz, 8000, Resampler::kResamplerSynchronous), 0);
  } else {
    EXPECT_EQ(resampler.ResetIfNeeded(second_in_hz, 8000, Resampler::kResamplerSynchronous), 0);
  }
  // The second half of the output follows the first, so comparing whole vectors shows whether the
  // state survived the call in between.
  resampler.Push(in.data() + 160, 160, out.data() + 80, 80, n);
  return out;
}

TEST(Resampler, ResetIfNeededKeepsStatesForTheSameKilohertz) {
  const std::vector<int16_t> continuous = TwoBlocksAcrossReset(false, 16000);
  // 16100 Hz and 16000 Hz are both 16 in whole kilohertz, so this change of rate does not count as
  // one and the states stay.
  EXPECT_EQ(TwoBlocksAcrossReset(false, 16100), continuous);
  EXPECT_NE(TwoBlocksAcrossReset(true, 16000), continuous) << "a full reset clears the states";
}

TEST(Resampler, AsynchronousModeBuffersAnyLength) {
  const std::vector<int16_t> in = tavro_test::Tones({{700.0, 10000.0}}, 16000, 1600);
  // The synchronous result, made in ten 10 ms blocks, is the reference for the asynchronous one.
  Resampler sync(16000, 8000, Resampler::kResamplerSynchronous);
  std::vector<int16_t> expected(800);
  for (int b = 0; b < 10; ++b) {
    int n = 0;
    ASSERT_EQ(sync.Push(&in[160 * b], 160, &expected[80 * b], 80, n), 0);
  }

  Resampler async(16000, 8000, Resampler::kResamplerAsynchronous);
  int n = 0;
  std::vector<int16_t> out(800);
  // Each type accepts only its own calls; using the other pair returns -1.
  EXPECT_EQ(async.Push(in.data(), 160, out.data(), 80, n), -1) << "Push is for synchronous types";
  EXPECT_EQ(sync.Insert(in.data(), 160), -1) << "Insert is for asynchronous types";
  EXPECT_EQ(async.Pull(out.data(), 1), -1) << "nothing converted yet";

  // Odd pieces first, then a whole 10 ms; pulled in pieces of another size.
  size_t pos = 0, pulled = 0;
  // The pieces add up to 1600 samples, the whole input. The first one, 100, is shorter than a 10
  // ms block of 160, and 820 spans several blocks.
  for (int piece : {100, 37, 183, 160, 300, 820}) {
    ASSERT_EQ(async.Insert(&in[pos], piece), 0);
    pos += piece;
    while (async.Pull(&out[pulled], 30) == 0) pulled += 30;
  }
  ASSERT_EQ(pos, in.size());
  // Pulls of 30 stop at 780 of the 800 samples, so 20 remain for this call. They are still there
  // because a refused Pull consumes nothing.
  ASSERT_EQ(async.Pull(&out[pulled], 800 - static_cast<int>(pulled)), 0);
  EXPECT_EQ(out, expected);
  // The buffer is drained, so even a single sample is refused.
  EXPECT_EQ(async.Pull(out.data(), 1), -1);
}

}  // namespace
