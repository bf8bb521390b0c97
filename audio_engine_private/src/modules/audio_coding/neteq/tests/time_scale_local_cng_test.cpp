#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/audio_coding/neteq/local_cng.h"
#include "modules/audio_coding/neteq/tests/allocation_counter.h"
#include "modules/audio_coding/neteq/time_scale_modification.h"
#include "modules/audio_coding/neteq/tests/dsp_test_util.h"

namespace TavroRTC {
namespace {

using test::Samples;

std::vector<int16_t> Tone(double hz, int rate, size_t n, double amplitude) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = test::Clip16(amplitude * std::sin(2 * test::kPi * hz * i / rate));
  return out;
}

// Runs the scaler over the input in 10 ms pieces, draining it after each piece.
std::vector<int16_t> Scale(TimeScaleModification* tsm, const std::vector<int16_t>& in,
                           size_t piece) {
  std::vector<int16_t> out;
  int16_t block[TimeScaleModification::kBufferSize];
  for (size_t pos = 0; pos + piece <= in.size(); pos += piece) {
    int length = 0;
    bool more = tsm->Process(&in[pos], static_cast<int>(piece), block, &length);
    out.insert(out.end(), block, block + length);
    while (more) {
      more = tsm->Process(nullptr, 0, block, &length);
      out.insert(out.end(), block, block + length);
    }
  }
  return out;
}

TEST(TimeScaleModification, ShortensByTheScaleAndKeepsThePitch) {
  const int rate = 16000;
  const std::vector<int16_t> in = Tone(200.0, rate, 10 * rate, 10000.0);
  TimeScaleModification tsm;
  ASSERT_EQ(0, tsm.SetParameters(240, false, 0.8f));
  EXPECT_EQ(600, tsm.input_hop());
  EXPECT_EQ(480, tsm.output_hop());
  const std::vector<int16_t> out = Scale(&tsm, in, 160);
  EXPECT_NEAR(0.8, static_cast<double>(out.size()) / in.size(), 0.01);
  EXPECT_NEAR(200.0, test::PeakFrequency(out, out.size() / 2, rate, rate, 150, 250), 3.0);
  // The first block is the input as it is.
  for (int i = 0; i < 480; ++i) ASSERT_EQ(in[i], out[i]) << i;
}

TEST(TimeScaleModification, ParametersAndReset) {
  TimeScaleModification tsm;
  int16_t block[TimeScaleModification::kBufferSize];
  int length = 7;
  EXPECT_FALSE(tsm.Process(block, 10, block, &length));  // not configured
  EXPECT_EQ(0, length);
  EXPECT_EQ(-1, tsm.SetParameters(240, false, 1.0f));
  EXPECT_EQ(-1, tsm.SetParameters(240, false, 0.99f));  // blocks beyond the buffers
  ASSERT_EQ(0, tsm.SetParameters(240, false, 0.4f));
  EXPECT_EQ(200, tsm.input_hop());
  EXPECT_EQ(80, tsm.output_hop());
  ASSERT_EQ(0, tsm.SetParameters(240, false, 1.5f));  // lengthens
  EXPECT_LT(tsm.input_hop(), tsm.output_hop());

  // Nothing comes out before L + Hs samples have arrived; Reset keeps the parameters.
  ASSERT_EQ(0, tsm.SetParameters(240, false, 0.8f));
  const std::vector<int16_t> in = Tone(200.0, 16000, 839, 5000.0);
  EXPECT_FALSE(tsm.Process(in.data(), 839, block, &length));
  EXPECT_EQ(0, length);
  EXPECT_FALSE(tsm.Process(in.data(), 1, block, &length));
  EXPECT_EQ(480, length);
  tsm.Reset();
  EXPECT_EQ(0, tsm.input_count());
  EXPECT_EQ(600, tsm.input_hop());
}

TEST(TimeScaleModification, RefusesInputThatWouldOverflowItsBuffer) {
  TimeScaleModification tsm;
  ASSERT_EQ(0, tsm.SetParameters(240, false, 0.8f));
  const std::vector<int16_t> in = Tone(200.0, 16000, 4000, 5000.0);
  int16_t block[TimeScaleModification::kBufferSize];
  int length = 0;
  EXPECT_TRUE(tsm.Process(in.data(), 3990, block, &length));  // one block out, 3390 kept
  EXPECT_EQ(480, length);
  const int kept = tsm.input_count();
  EXPECT_EQ(3390, kept);
  EXPECT_FALSE(tsm.Process(in.data(), 611, block, &length));
  EXPECT_EQ(0, length);
  EXPECT_EQ(kept, tsm.input_count());
  // Exactly filling the buffer is fine.
  EXPECT_TRUE(tsm.Process(in.data(), 610, block, &length));
  EXPECT_EQ(480, length);
}

TEST(TimeScaleModification, AdaptiveModeCompressesQuietPassagesHarder) {
  TimeScaleModification tsm;
  ASSERT_EQ(0, tsm.SetParameters(240, true, 0.8f));
  const std::vector<int16_t> loud = Tone(200.0, 16000, 16000, 10000.0);
  const std::vector<int16_t> quiet = Tone(200.0, 16000, 16000, 100.0);
  Scale(&tsm, loud, 160);
  EXPECT_EQ(600, tsm.input_hop());
  Scale(&tsm, quiet, 160);
  EXPECT_EQ(200, tsm.input_hop());
  EXPECT_EQ(80, tsm.output_hop());
  Scale(&tsm, loud, 160);
  EXPECT_EQ(600, tsm.input_hop());
}

TEST(TimeScaleModification, ShortOverlapsCrossFadeWithoutInvertingTheSignal) {
  // Window 4 leaves one overlap candidate, 3 samples, whose fade gain 65536 / 2 needs 17 bits:
  // a steady signal must come out steady, never inverted.
  TimeScaleModification tsm;
  ASSERT_EQ(0, tsm.SetParameters(4, false, 0.5f));
  const std::vector<int16_t> in(400, 1000);
  const std::vector<int16_t> out = Scale(&tsm, in, 40);
  ASSERT_GT(out.size(), 100u);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(1000, out[i]) << i;
}

// Feeds the estimator with blocks of the signal, classed as `mode`.
void Feed(LocalCng* cng, const std::vector<int16_t>& x, int rate, int mode, size_t from = 0,
          size_t to = SIZE_MAX) {
  const size_t block = static_cast<size_t>(rate / 100);
  to = std::min(to, x.size());
  cng->SetMode(mode);
  for (size_t pos = from; pos + block <= to; pos += block) {
    ASSERT_EQ(0, cng->Update(&x[pos], static_cast<int>(block), rate));
  }
}

TEST(LocalCng, NoiseHasTheShapeOfTheStreamsBackground) {
  const int rate = 16000;
  const std::vector<int16_t> pink = test::PinkNoise(10 * rate, 1000.0, 3);
  LocalCng cng;
  ASSERT_EQ(0, cng.Init());
  Feed(&cng, pink, rate, 2);
  SyncBuffer sync(1, 1000);
  std::vector<int16_t> noise;
  cng.Reset();
  for (int i = 0; i < 300; ++i) {
    AudioMultiVector out(1);
    ASSERT_EQ(0, cng.FillCng(160, 0, &out, &sync));
    ASSERT_EQ(160u, out.Size());
    const std::vector<int16_t> b = Samples(out[0]);
    noise.insert(noise.end(), b.begin(), b.end());
  }
  const std::vector<double> edges = {500, 1000, 1500, 2000, 3000, 4000, 5000, 6000, 7000};
  const std::vector<double> in_shape = test::RelativeShapeDb(test::BandPowers(pink, rate, edges));
  const std::vector<double> out_shape =
      test::RelativeShapeDb(test::BandPowers(noise, rate, edges));
  for (size_t b = 0; b < in_shape.size(); ++b) {
    EXPECT_NEAR(in_shape[b], out_shape[b], 3.0) << "band from " << edges[b] << " Hz";
  }
}

TEST(LocalCng, SilentUntilEnoughNoiseWasSeen) {
  for (int rate : {8000, 16000, 32000}) {
    const int fs_mult = rate / 8000;
    // One 10 ms block is 10 * fs_mult / 8 hops of 64 at 8 and 16 kHz; at 32 kHz two hops of
    // the lower band.
    const std::vector<int16_t> noise = test::WhiteNoise(static_cast<size_t>(20 * rate), 800.0);
    LocalCng cng;
    ASSERT_EQ(0, cng.Init());
    SyncBuffer sync(1, 1000);
    auto fill_power = [&]() {
      AudioMultiVector out(1);
      EXPECT_EQ(0, cng.FillCng(static_cast<size_t>(rate / 100), 0, &out, &sync));
      return test::Power(Samples(out[0]));
    };
    // Speech only: many blocks analysed, none of them noise.
    Feed(&cng, noise, rate, 0, 0, static_cast<size_t>(rate));
    EXPECT_GE(cng.frame_count(), 25 * fs_mult) << rate;
    EXPECT_EQ(0, cng.noise_frames());
    EXPECT_EQ(0.0, fill_power()) << rate;
    // Non-speech blocks one at a time: silent until 5 * fs_mult of them.
    const size_t block = static_cast<size_t>(rate / 100);
    size_t pos = static_cast<size_t>(rate);
    while (cng.noise_frames() < 5 * fs_mult) {
      EXPECT_EQ(0.0, fill_power()) << rate << " after " << cng.noise_frames();
      Feed(&cng, noise, rate, 2, pos, pos + block);
      pos += block;
    }
    EXPECT_GT(fill_power(), 0.0) << rate;
  }
}

TEST(LocalCng, FirstFillBlendsTheSyncBufferAndFadeRampsDown) {
  const int rate = 8000;
  const std::vector<int16_t> noise = test::WhiteNoise(5 * rate, 800.0);
  LocalCng cng;
  ASSERT_EQ(0, cng.Init());
  Feed(&cng, noise, rate, 2);
  SyncBuffer sync(1, 1000);
  test::FillHistory(&sync, std::vector<int16_t>(1000, 9000));
  AudioMultiVector out(1);
  ASSERT_EQ(0, cng.FillCng(80, 5, &out, &sync));
  EXPECT_EQ(80u, out.Size());
  EXPECT_EQ(9000, sync[0][994]);
  EXPECT_NE(9000, sync[0][999]);
  // Later fills and adds leave the sync buffer alone and produce exactly what is asked.
  const int16_t kept = sync[0][999];
  out.Clear();
  ASSERT_EQ(0, cng.FillCng(80, 5, &out, &sync));
  EXPECT_EQ(80u, out.Size());
  EXPECT_EQ(kept, sync[0][999]);

  // Adding to a concealment period: silence becomes noise.
  AudioMultiVector period(1);
  period.AssertSize(120);
  ASSERT_EQ(0, cng.AddToExpand(120, 5, &period, &sync));
  EXPECT_EQ(120u, period.Size());
  EXPECT_GT(test::Power(Samples(period[0])), 0.0);

  // With fading on, the gain falls by 4 per sample at 8 kHz.
  cng.Reset();
  cng.SetFade(true);
  out.Clear();
  ASSERT_EQ(0, cng.FillCng(160, 0, &out, &sync));
  EXPECT_EQ(16384 - 4 * 160, cng.gain());
  cng.Reset();
  EXPECT_EQ(16384, cng.gain());

  EXPECT_EQ(-1, cng.FillCng(80, 0, nullptr, &sync));
  EXPECT_EQ(-1, cng.AddToExpand(80, 0, &out, nullptr));
  EXPECT_EQ(-1, cng.Update(nullptr, 80, rate));
}

// The pre-emptive path blends up to 20 samples per 8 kHz of the sync buffer into the noise:
// the end of the buffer must fade out smoothly over the whole overlap, never turn over.
TEST(LocalCng, LongFirstOverlapFadesTheSyncBufferWithoutInvertingIt) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    LocalCng cng;
    ASSERT_EQ(0, cng.Init());
    // One block sets the rate; far too little to make noise, so only the fade is heard.
    const std::vector<int16_t> block(static_cast<size_t>(rate / 100), 0);
    ASSERT_EQ(0, cng.Update(block.data(), static_cast<int>(block.size()), rate));
    const size_t overlap = static_cast<size_t>(20 * (rate / 8000));
    SyncBuffer sync(1, 1000);
    test::FillHistory(&sync, std::vector<int16_t>(1000, 9000));
    AudioMultiVector out(1);
    ASSERT_EQ(0, cng.FillCng(static_cast<size_t>(rate / 100), overlap, &out, &sync)) << rate;
    EXPECT_EQ(static_cast<size_t>(rate / 100), out.Size()) << rate;
    EXPECT_EQ(9000, sync[0][1000 - overlap - 1]) << rate;
    int16_t previous = 9000;
    for (size_t i = 1000 - overlap; i < 1000; ++i) {
      EXPECT_GE(sync[0][i], 0) << rate << " at " << i;
      EXPECT_LE(sync[0][i], previous) << rate << " at " << i;
      previous = sync[0][i];
    }
    EXPECT_LT(sync[0][999], 9000 / 10) << rate;
  }
}

TEST(LocalCng, At32kHzOnlyTheLowerBandAndAt48kHzNothing) {
  LocalCng cng;
  ASSERT_EQ(0, cng.Init());
  const std::vector<int16_t> noise = test::WhiteNoise(32000 * 5, 800.0);
  EXPECT_EQ(-1, cng.Update(noise.data(), 319, 32000));
  Feed(&cng, noise, 32000, 2);
  SyncBuffer sync(1, 1000);
  std::vector<int16_t> out_all;
  for (int i = 0; i < 100; ++i) {
    AudioMultiVector out(1);
    ASSERT_EQ(0, cng.FillCng(320, 0, &out, &sync));
    const std::vector<int16_t> b = Samples(out[0]);
    out_all.insert(out_all.end(), b.begin(), b.end());
  }
  const std::vector<double> bands = test::BandPowers(out_all, 32000, {1000, 7000, 9000, 15000});
  EXPECT_GT(test::Db(bands[0] / bands[2]), 20.0);  // nothing above 8 kHz

  LocalCng wide;
  ASSERT_EQ(0, wide.Init());
  const std::vector<int16_t> noise48 = test::WhiteNoise(48000 * 2, 800.0);
  Feed(&wide, noise48, 48000, 2);
  EXPECT_EQ(0, wide.frame_count());
  AudioMultiVector out(1);
  ASSERT_EQ(0, wide.FillCng(480, 0, &out, &sync));
  EXPECT_EQ(0.0, test::Power(Samples(out[0])));
}

TEST(LocalCng, RunsWithoutAllocatingAfterInit) {
  LocalCng cng;
  ASSERT_EQ(0, cng.Init());
  const std::vector<int16_t> noise = test::WhiteNoise(16000 * 2, 800.0);
  SyncBuffer sync(1, 1000);
  AudioMultiVector out(1);
  out.AssertSize(1000);
  const size_t before = test::AllocationCount();
  cng.SetMode(2);
  for (size_t pos = 0; pos + 160 <= noise.size(); pos += 160) {
    cng.Update(&noise[pos], 160, 16000);
    out.Clear();
    cng.FillCng(160, 0, &out, &sync);
  }
  EXPECT_EQ(before, test::AllocationCount());
}

}  // namespace
}  // namespace TavroRTC
