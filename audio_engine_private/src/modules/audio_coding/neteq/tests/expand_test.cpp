/*
 * Checks how Expand conceals missing audio: pitch, fade-out, the noise left after the limit,
 * muting speed, stereo and allocation. A fixture loads a synthetic or recorded history into a sync
 * buffer and builds Expand over it. Repeated Process calls then walk through one concealment,
 * because Expand keeps its state between them. Where noise matters, it is estimated from the
 * buffer before the first period runs. Results are compared with the signal's known continuation,
 * with the history's level, or with mute factors read after a fixed number of periods.
 */
#include "modules/audio_coding/neteq/expand.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/neteq/post_decode_vad.h"
#include "modules/audio_coding/neteq/tests/allocation_counter.h"
#include "modules/audio_coding/neteq/tests/dsp_test_util.h"

namespace TavroRTC {
namespace {

using test::FillHistory;
using test::Power;
using test::Samples;

// Expand over a sync buffer holding a history, with its noise model and random vector.
struct ExpandFixture {
  ExpandFixture(int rate, const std::vector<int16_t>& history, size_t channels = 1)
      : bgn(channels), sync(channels, history.size()) {
    FillHistory(&sync, history);
    expand.reset(ExpandFactory().Create(&bgn, &sync, &random, rate, channels));
  }
  // One concealment period of channel 0.
  std::vector<int16_t> Period() {
    AudioMultiVector out(sync.Channels());
    // EXPECT rather than ASSERT, since ASSERT macros need a void function. The output is not
    // pushed into sync, so the concealment advances through repeated Process calls alone.
    EXPECT_EQ(0, expand->Process(&out));
    return Samples(out[0]);
  }
  BackgroundNoise bgn;
  SyncBuffer sync;
  RandomVector random;
  // Declared last so that it is destroyed first: it was given pointers to the three members above.
  std::unique_ptr<Expand> expand;
};

TEST(Expand, ConcealsAVowelWithItsContinuationAndFadesOut) {
  const int rate = 16000;
  // The 2000 samples past the history are the true continuation that the first period is compared
  // with.
  const std::vector<int16_t> vowel = test::Vowel(rate, 3200 + 2000);
  const std::vector<int16_t> history(vowel.begin(), vowel.begin() + 3200);  // 200 ms
  ExpandFixture f(rate, history);

  const std::vector<int16_t> first = f.Period();
  ASSERT_GE(first.size(), 40u);
  ASSERT_LE(first.size(), 240u);
  // The period continues the vowel where the history ends.
  EXPECT_GE(test::Correlation(first.data(), &vowel[3200], first.size()), 0.8);
  // Of the 150 Hz pitch (106.7 samples) or twice it.
  const double lag = static_cast<double>(f.expand->max_lag());
  EXPECT_TRUE(std::abs(lag - 106.7) < 4 || std::abs(lag - 213.3) < 4) << lag;

  std::vector<double> powers = {Power(first)};
  for (int i = 1; i < 30; ++i) powers.push_back(Power(f.Period()));
  for (size_t i = 1; i < powers.size(); ++i) {
    // Allows 5 % ripple between periods; the extra 1 keeps the bound usable once the power is near
    // zero.
    EXPECT_LE(powers[i], powers[i - 1] * 1.05 + 1) << "period " << i;
  }
  EXPECT_LT(powers.back(), powers[0] * 0.01);
}

TEST(Expand, AfterTheLimitOnlyTheNoiseOfTheModeRemains) {
  const int rate = 16000;
  const std::vector<int16_t> noise = test::WhiteNoise(3200, 300.0);
  const std::vector<int16_t> vowel = test::Vowel(rate, 3200);
  struct Case {
    const char* name;
    bool estimated;
    int mode;
    bool expect_noise;
  };
  const Case cases[] = {{"estimate, mode 0", true, BackgroundNoise::kBgnOn, true},
                        {"estimate, mode 2", true, BackgroundNoise::kBgnOff, false},
                        {"no estimate, mode 0", false, BackgroundNoise::kBgnOn, false}};
  for (const Case& c : cases) {
    ExpandFixture f(rate, noise);
    PostDecodeVad vad;  // not running: the estimate follows the energy threshold
    // The estimate is taken while sync still holds the noise. The vowel replaces it below, so
    // noise in the tail must come from the estimate, not from the history.
    if (c.estimated) f.bgn.Estimate(f.sync, vad);
    ASSERT_EQ(c.estimated, f.bgn.initialized()) << c.name;
    f.bgn.set_mode(c.mode);
    FillHistory(&f.sync, vowel);
    f.expand->Reset();

    std::vector<int16_t> tail;
    for (int i = 0; i < 260; ++i) {
      const std::vector<int16_t> p = f.Period();
      // Only the last 60 of the 260 periods are kept, so the vowel's fade does not count towards
      // the tail's power.
      if (i >= 200) tail.insert(tail.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(f.expand->ExpandLimitReached()) << c.name;
    // Equality, not a lower bound: the count must stay at the limit however many periods follow.
    EXPECT_EQ(Expand::kMaxConsecutiveExpands, f.expand->consecutive_expands()) << c.name;
    if (c.expect_noise) {
      EXPECT_NEAR(0.0, test::Db(Power(tail) / Power(noise)), 3.0) << c.name;
    } else {
      EXPECT_EQ(0.0, Power(tail)) << c.name;
    }
  }
}

// The noise level rises through a concealment period whether or not there is an estimate yet:
// an estimate that comes during the period starts at the level reached, not at silence.
TEST(Expand, NoiseLevelRampsAlsoWithoutAnEstimate) {
  const std::vector<int16_t> noise = test::WhiteNoise(3200, 300.0);
  // -1 marks a slot not yet written. The bool indexes it: 0 without an estimate, 1 with one.
  int16_t mute[2] = {-1, -1};
  for (bool estimated : {false, true}) {
    ExpandFixture f(16000, noise);
    PostDecodeVad vad;
    if (estimated) f.bgn.Estimate(f.sync, vad);
    ASSERT_EQ(estimated, f.bgn.initialized());
    f.Period();
    f.Period();
    mute[estimated] = f.bgn.MuteFactor(0);
  }
  EXPECT_GT(mute[true], 0);
  EXPECT_EQ(mute[true], mute[false]);
}

TEST(Expand, FadeModeDecaysTheNoiseAfterTheLimit) {
  const int rate = 8000;
  const std::vector<int16_t> noise = test::WhiteNoise(2000, 300.0);
  ExpandFixture f(rate, noise);
  PostDecodeVad vad;
  f.bgn.Estimate(f.sync, vad);
  ASSERT_TRUE(f.bgn.initialized());
  f.bgn.set_mode(BackgroundNoise::kBgnFade);
  for (int i = 0; i < 200; ++i) f.Period();
  const int16_t before = f.bgn.MuteFactor(0);
  ASSERT_GT(before, 0);
  // Exactly one period lies between the two factor readings, so its length gives the expected
  // drop: 100 samples would lower the factor by 50.
  const std::vector<int16_t> p = f.Period();
  // -32 per sample in Q20 at 8 kHz: the Q14 factor falls by half a step per sample.
  EXPECT_LT(f.bgn.MuteFactor(0), before);
  EXPECT_NEAR(before - static_cast<int>(p.size()) / 2, f.bgn.MuteFactor(0), 2);
}

TEST(Expand, SpeechConcealmentStaysWithinTheHistorysPeak) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 10.0);
  ASSERT_FALSE(speech.empty());
  // Several loud 200 ms stretches of the fixture.
  int checked = 0;
  for (size_t start = 0; start + 3200 <= speech.size() && checked < 6; start += 8000) {
    const std::vector<int16_t> history(speech.begin() + start, speech.begin() + start + 3200);
    // Looks at the last 800 samples (50 ms), where concealment takes over; 1e6 corresponds to an
    // RMS of 1000.
    if (test::Power(history, 2400) < 1e6) continue;  // the end must be speech
    ++checked;
    int peak = 0;
    for (int16_t v : history) peak = std::max(peak, std::abs(static_cast<int>(v)));
    ExpandFixture f(16000, history);
    int out_peak = 0;
    for (int i = 0; i < 100; ++i) {
      for (int16_t v : f.Period()) out_peak = std::max(out_peak, std::abs(static_cast<int>(v)));
    }
    // Both peaks are squared, so 3 dB allows about 1.41 times the amplitude: a history peak of
    // 10000 permits roughly 14100.
    EXPECT_LE(test::Db(static_cast<double>(out_peak) * out_peak /
                       (static_cast<double>(peak) * peak)),
              3.0)
        << "at " << start;
  }
  // Keeps the test from passing on a fixture where too few stretches were loud enough to check.
  EXPECT_GE(checked, 3);
}

TEST(Expand, LongestPitchAt48kHz) {
  // A 67 Hz voice: a lag near the 15 ms limit, whose energy-matched cycle fills the largest
  // expand vectors.
  const std::vector<int16_t> vowel = test::Vowel(48000, 4800, 67.0);
  // 48000 / 67 is about 716 samples, just under the 720 that 15 ms allows.
  ExpandFixture f(48000, vowel);
  const std::vector<int16_t> first = f.Period();
  EXPECT_GT(f.expand->max_lag(), 690);
  EXPECT_GE(test::Correlation(first.data(), &test::Vowel(48000, 4800 + 720, 67.0)[4800],
                              first.size()),
            0.8);
  // Further periods at this lag have no check of their own beyond Process returning 0 inside
  // Period().
  for (int i = 0; i < 5; ++i) f.Period();
}

TEST(Expand, SilentHistoryGivesSilenceAndEqualPeriods) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    // The history grows with the rate: 356 samples at 8 kHz, 1636 at 48 kHz.
    ExpandFixture f(rate, std::vector<int16_t>(static_cast<size_t>(rate / 8000 * 256 + 100), 0));
    const std::vector<int16_t> first = f.Period();
    for (int i = 0; i < 5; ++i) {
      const std::vector<int16_t> p = f.Period();
      EXPECT_EQ(first.size(), p.size()) << rate;
      EXPECT_EQ(0.0, Power(p)) << rate;
    }
  }
}

TEST(Expand, MutesFasterWithoutANearPacket) {
  const std::vector<int16_t> vowel = test::Vowel(8000, 2000);
  auto mute_after = [&](int distance) {
    ExpandFixture f(8000, vowel);
    f.Period();
    for (int i = 1; i < 11; ++i) {
      // Set again before each period, so the result does not depend on the distance surviving a
      // Process call.
      f.expand->set_next_packet_distance(distance);
      f.Period();
    }
    return f.expand->MuteFactor(0);
  };
  const int16_t near = mute_after(80);
  // A lower factor means stronger muting. Both -1 and 801 must count as having no near packet,
  // unlike 80.
  EXPECT_LT(mute_after(-1), near);
  EXPECT_LT(mute_after(801), near);
}

TEST(Expand, HoldsTheLevelForTheExtraPeriodOfNormalAndMerge) {
  const std::vector<int16_t> vowel = test::Vowel(16000, 3200);
  for (bool merge : {false, true}) {
    ExpandFixture f(16000, vowel);
    for (int i = 0; i < 5; ++i) f.Period();
    // Read after five periods and before the prepare call, so the one period that follows must
    // leave it unchanged.
    const int16_t mute = f.expand->MuteFactor(0);
    if (merge) {
      f.expand->PrepareForMerge();
    } else {
      f.expand->PrepareForNormal();
    }
    f.Period();
    EXPECT_EQ(mute, f.expand->MuteFactor(0)) << merge;
  }
}

TEST(Expand, StereoChannelsGetTheSameConcealmentWithoutAllocating) {
  const std::vector<int16_t> vowel = test::Vowel(48000, 4800);
  ExpandFixture f(48000, vowel, 2);
  AudioMultiVector out(2);
  // Sizing and then clearing reserves room up front, so that growth of the output is not counted
  // as an allocation by Expand.
  out.AssertSize(2000);
  out.Clear();
  // The first period runs outside the counted range because its analysis may allocate.
  ASSERT_EQ(0, f.expand->Process(&out));  // analysis
  EXPECT_EQ(Samples(out[0]), Samples(out[1]));
  // Skipped only after the channel comparison, which therefore runs in builds without counting
  // too.
  if (!test::AllocationCounting()) GTEST_SKIP() << "allocations are not counted in this build";
  const size_t before = test::AllocationCount();
  for (int i = 0; i < 20; ++i) {
    // Without this the output would accumulate over the 20 periods and could outgrow the reserved
    // room.
    out.Clear();
    f.expand->Process(&out);
  }
  EXPECT_EQ(before, test::AllocationCount());
}

}  // namespace
}  // namespace TavroRTC
