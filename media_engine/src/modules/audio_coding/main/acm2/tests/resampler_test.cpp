/*
 * Checks the two resampling classes and the free Resample function on 10 ms blocks, from signal
 * quality to the refusal of bad lengths, rates and channel counts. The quality tests feed
 * generated tones block by block through one resampler, join the output and fit the tones back to
 * compare level and residue. The refusal tests walk tables of arguments and expected return
 * values. Many destination buffers are filled with a guard value first, so a write where none
 * belongs shows up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "modules/audio_coding/main/acm2/acm_resampler.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "tone_fit.h"

namespace TavroRTC {
namespace {

using tavro_test::Db;
// Marks samples the code under test must leave alone; a buffer filled with it shows a stray write
// as a changed value.
const int16_t kGuard = 0x5A5A;

// Interleaves the same two-tone signal into every channel (the right one at 3/4 of the level so
// a channel swap would show).
std::vector<int16_t> TwoTone(int rate, int channels, int blocks) {
  // Frames per channel, built from the whole-number 10 ms block size: 48000 Hz and 51 blocks give
  // 480 * 51 = 24480. A rate that is no multiple of 100 loses its remainder here.
  const size_t frames = static_cast<size_t>(rate / 100) * blocks;
  const std::vector<int16_t> mono =
      tavro_test::Tones({{440.0, 8000.0}, {3000.0, 4000.0}}, rate, frames);
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    // The product is computed as int, so a peak near 12000 can pass through 36000, beyond int16_t,
    // before the division brings it back to 9000.
    for (int c = 0; c < channels; ++c) out[i * channels + c] = c ? mono[i] * 3 / 4 : mono[i];
  }
  return out;
}

std::vector<int16_t> Channel(const std::vector<int16_t>& x, int channels, int c) {
  std::vector<int16_t> out;
  for (size_t i = c; i < x.size(); i += channels) out.push_back(x[i]);
  return out;
}

// Levels are divided by the amplitude TwoTone generated, so a perfect match is a ratio of 1, or 0
// dB. The residue is measured against the louder tone; scale is 0.75 for the second channel, which
// makes its reference 6000 instead of 8000.
void ExpectTwoTone(const std::vector<int16_t>& x, int rate, double scale) {
  const tavro_test::Fit fit = tavro_test::FitTones(x, x.size() / 2, {440.0, 3000.0}, rate);
  EXPECT_NEAR(Db(fit.amplitude[0] / (8000.0 * scale)), 0.0, 0.5);
  EXPECT_NEAR(Db(fit.amplitude[1] / (4000.0 * scale)), 0.0, 0.5);
  EXPECT_LT(Db(fit.residual_rms / (8000.0 * scale)), -40.0);
}

TEST(ACMResampler, Resample10MsecKeepsTwoTonesAndExactBlockSizes) {
  struct Case {
    int in_rate, out_rate, channels;
  };
  const Case cases[] = {{16000, 48000, 1}, {16000, 48000, 2}, {48000, 16000, 1},
                        {48000, 16000, 2}, {22050, 16000, 2}, {16000, 16000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate << " x" << c.channels);
    const int blocks = 50;
    const int out_frames = c.out_rate / 100;
    // A 10 ms block at 22050 Hz carries 220 frames: the blocks are a 22000 Hz signal.
    const std::vector<int16_t> in = TwoTone(c.in_rate / 100 * 100, c.channels, blocks + 1);
    // One resampler serves all 50 blocks of a case, so a break in its state at a block border
    // would show up in the residue of the joined output.
    acm2::ACMResampler resampler;
    std::vector<int16_t> out;
    std::vector<int16_t> block(out_frames * c.channels + 4, kGuard);
    for (int b = 0; b < blocks; ++b) {
      // The return value counts frames per channel while the capacity argument counts interleaved
      // samples: 16000 to 48000 in stereo returns 480 with a capacity of 960.
      const int n = resampler.Resample10Msec(&in[static_cast<size_t>(b) * (c.in_rate / 100) * c.channels],
                                             c.in_rate, c.out_rate, c.channels,
                                             out_frames * c.channels, block.data());
      ASSERT_EQ(n, out_frames) << "block " << b;
      EXPECT_EQ(block[out_frames * c.channels], kGuard);
      out.insert(out.end(), block.begin(), block.begin() + out_frames * c.channels);
    }
    for (int ch = 0; ch < c.channels; ++ch) {
      ExpectTwoTone(Channel(out, c.channels, ch), c.out_rate, ch ? 0.75 : 1.0);
    }
  }
}

TEST(ACMResampler, Resample10MsecRefusesWhatDoesNotFit) {
  acm2::ACMResampler resampler;
  std::vector<int16_t> in(320, 1000), out(960, kGuard);
  EXPECT_EQ(resampler.Resample10Msec(in.data(), 16000, 48000, 1, 479, out.data()), -1);
  EXPECT_EQ(resampler.Resample10Msec(in.data(), 16000, 16000, 2, 319, out.data()), -1);
  EXPECT_EQ(resampler.Resample10Msec(in.data(), 16000, 48000, 3, 960, out.data()), -1);
  EXPECT_EQ(resampler.Resample10Msec(in.data(), 0, 48000, 1, 960, out.data()), -1);
  // A refusal must come before anything is written, so the whole output still holds the guard.
  for (int16_t s : out) ASSERT_EQ(s, kGuard);
}

TEST(PushResampler, IsValidFrame) {
  struct Case {
    int rate, channels, length;
    bool valid;
  };
  // The length counts samples over all channels: 44100 Hz stereo is 441 * 2 = 882. 22050 Hz has
  // 220.5 frames in 10 ms and passes with 220, while 1440 samples in three channels fail although
  // the length fits the rate.
  const Case cases[] = {{44100, 2, 882, true}, {44100, 2, 880, false}, {11025, 1, 110, false},
                        {22050, 1, 220, true}, {48000, 3, 1440, false}, {8000, 1, 80, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(PushResampler::IsValidFrame(c.rate, c.channels, c.length), c.valid)
        << c.rate << " " << c.channels << " " << c.length;
  }
}

TEST(PushResampler, ResampleBlockHonoursBothLengths) {
  struct Case {
    int src_rate, dst_rate, channels, src_length, dst_capacity, result;
  };
  // The result counts interleaved samples, so 22050 to 16000 in stereo gives 160 * 2 = 320. That
  // source passes with 440 or 441 samples and fails with 439. The rows with equal rates show that
  // the capacity is checked even when no conversion is needed.
  const Case cases[] = {
      {48000, 16000, 1, 480, 160, 160},  {48000, 16000, 1, 479, 160, -1},
      {48000, 16000, 1, 480, 159, -1},   {22050, 16000, 2, 441, 320, 320},
      {22050, 16000, 2, 440, 320, 320},  {22050, 16000, 2, 439, 320, -1},
      {22050, 16000, 2, 400, 320, -1},   {16000, 22050, 2, 320, 440, 440},
      {16000, 16000, 2, 320, 320, 320},  {16000, 16000, 2, 320, 319, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_rate << "->" << c.dst_rate << " x" << c.channels
                                    << " src " << c.src_length << " cap " << c.dst_capacity);
    PushResampler resampler;
    ASSERT_EQ(resampler.InitializeIfNeeded(c.src_rate, c.dst_rate, c.channels), 0);
    // Exactly the given lengths live on the heap, so ASan sees any read or write past them.
    std::vector<int16_t> src(c.src_length, 100);
    std::vector<int16_t> dst(c.dst_capacity, kGuard);
    EXPECT_EQ(resampler.ResampleBlock(src.data(), c.src_length, dst.data(), c.dst_capacity),
              c.result);
  }
  PushResampler fresh;
  int16_t x[160] = {};
  EXPECT_EQ(fresh.ResampleBlock(x, 160, x, 160), -1) << "no InitializeIfNeeded yet";
  EXPECT_EQ(fresh.InitializeIfNeeded(16000, 0, 1), -1);
  EXPECT_EQ(fresh.InitializeIfNeeded(16000, 48000, 3), -1);
}

TEST(PushResampler, SourceRatesDownToTheShortestBlockTheSincTakes) {
  PushResampler resampler;
  EXPECT_EQ(resampler.InitializeIfNeeded(4800, 8000, 1), -1) << "48 frames: not past the kernel";
  EXPECT_EQ(resampler.InitializeIfNeeded(8000, 99, 1), -1) << "no destination frame";
  // 56 frames per 10 ms, as a 0.7 pitch shift at 8 kHz asks for.
  ASSERT_EQ(resampler.InitializeIfNeeded(5600, 8000, 1), 0);
  const int blocks = 50;
  const std::vector<int16_t> in = tavro_test::Tones({{440.0, 8000.0}}, 5600, 56 * blocks);
  std::vector<int16_t> out;
  for (int b = 0; b < blocks; ++b) {
    std::vector<int16_t> block(80, kGuard);
    ASSERT_EQ(resampler.ResampleBlock(&in[static_cast<size_t>(b) * 56], 56, block.data(), 80), 80);
    out.insert(out.end(), block.begin(), block.end());
  }
  const tavro_test::Fit fit = tavro_test::FitTones(out, out.size() / 2, {440.0}, 8000);
  EXPECT_NEAR(Db(fit.amplitude[0] / 8000.0), 0.0, 0.5);
  EXPECT_LT(Db(fit.residual_rms / 8000.0), -40.0);
  // The edges themselves: the shortest source block and a one-frame destination run blocks.
  struct Edge {
    int src_rate, dst_rate;
  };
  // 4900 / 100 = 49 source frames is one more than the refused 48, and 100 / 100 = 1 is the
  // smallest destination block. Ten calls each check that the count stays right after the first
  // block.
  for (const Edge& e : {Edge{4900, 8000}, Edge{8000, 100}}) {
    SCOPED_TRACE(testing::Message() << e.src_rate << "->" << e.dst_rate);
    PushResampler edge;
    ASSERT_EQ(edge.InitializeIfNeeded(e.src_rate, e.dst_rate, 1), 0);
    const int src_len = e.src_rate / 100, dst_len = e.dst_rate / 100;
    std::vector<int16_t> src(static_cast<size_t>(src_len), 1000);
    for (int b = 0; b < 10; ++b) {
      std::vector<int16_t> dst(static_cast<size_t>(dst_len), kGuard);
      ASSERT_EQ(edge.ResampleBlock(src.data(), src_len, dst.data(), dst_len), dst_len) << b;
    }
  }
}

TEST(Resample, ChannelPlansAndErrors) {
  struct Case {
    int samples_per_channel, src_channels, src_rate, dst_length, dst_channels, dst_rate, result;
  };
  // Each negative result has its own cause: -2 the source rate, -3 the destination rate, -4 the
  // channel count and -5 a length or room that does not fit.
  const Case cases[] = {
      {160, 2, 16000, 320, 2, 16000, 160},   // stereo copy
      {160, 1, 16000, 640, 2, 32000, 640},   // mono to stereo: interleaved total
      {160, 2, 16000, 480, 1, 48000, 480},   // stereo to mono
      {160, 1, 0, 3840, 1, 48000, -2},
      {160, 1, 16000, 3840, 1, -1, -3},
      {160, 1, 16000, 3840, 3, 48000, -4},
      {160, 1, 16000, 479, 1, 48000, -5},    // destination too small
      {160, 1, 16000, 639, 2, 32000, -5},    // room for the resampled half, not the duplicate
      {159, 1, 16000, 3840, 1, 48000, -5},   // not 10 ms
      {481, 2, 48000, 3840, 1, 16000, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_rate << "x" << c.src_channels << " -> " << c.dst_rate
                                    << "x" << c.dst_channels << " room " << c.dst_length);
    PushResampler resampler;
    std::vector<int16_t> src(static_cast<size_t>(c.samples_per_channel) * c.src_channels, 1000);
    std::vector<int16_t> dst(c.dst_length, kGuard);
    EXPECT_EQ(Resample(src.data(), c.samples_per_channel, c.src_channels, c.src_rate, dst.data(),
                       c.dst_length, c.dst_channels, c.dst_rate, &resampler),
              c.result);
    if (c.result < 0) {
      for (int16_t s : dst) ASSERT_EQ(s, kGuard);
    }
  }
}

TEST(Resample, MonoToStereoDuplicatesTheResampledSignal) {
  PushResampler resampler;
  const std::vector<int16_t> in = TwoTone(16000, 1, 40);
  std::vector<int16_t> out, block(960);
  for (int b = 0; b < 40; ++b) {
    ASSERT_EQ(Resample(&in[b * 160], 160, 1, 16000, block.data(), 960, 2, 48000, &resampler), 960);
    out.insert(out.end(), block.begin(), block.end());
  }
  // Both channels must match sample for sample, so a single fit of the left one covers both.
  EXPECT_EQ(Channel(out, 2, 0), Channel(out, 2, 1));
  ExpectTwoTone(Channel(out, 2, 0), 48000, 1.0);
}

}  // namespace
}  // namespace TavroRTC
