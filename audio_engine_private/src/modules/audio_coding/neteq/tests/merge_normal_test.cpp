#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/merge.h"
#include "modules/audio_coding/neteq/normal.h"
#include "modules/audio_coding/neteq/tests/allocation_counter.h"
#include "modules/audio_coding/neteq/tests/dsp_test_util.h"

namespace TavroRTC {
namespace {

using test::Samples;

// Expand, Merge and Normal over one sync buffer that holds a history.
struct DspChain {
  DspChain(int rate, const std::vector<int16_t>& history, size_t sync_length)
      : fs(rate), bgn(1), sync(1, sync_length) {
    test::FillHistory(&sync, history);
    expand.reset(ExpandFactory().Create(&bgn, &sync, &random, rate, 1));
    merge.reset(new Merge(rate, 1, expand.get(), &sync));
    normal.reset(new Normal(rate, &database, bgn, expand.get()));
  }
  // Conceals `periods` periods into the sync buffer, leaving `future` samples unplayed.
  void Conceal(int periods, size_t future) {
    for (int i = 0; i < periods; ++i) {
      AudioMultiVector out(1);
      expand->Process(&out);
      sync.PushBack(out);
    }
    sync.set_next_index(sync.Size() - future);
  }
  int fs;
  DecoderDatabase database;
  BackgroundNoise bgn;
  SyncBuffer sync;
  RandomVector random;
  std::unique_ptr<Expand> expand;
  std::unique_ptr<Merge> merge;
  std::unique_ptr<Normal> normal;
};

TEST(Merge, JoinsNewAudioToTheConcealmentWithoutAJump) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    const int fs_mult = rate / 8000;
    const size_t history_length = static_cast<size_t>(3200 * fs_mult / 2);
    const std::vector<int16_t> vowel = test::Vowel(rate, history_length * 2);
    const std::vector<int16_t> history(vowel.begin(), vowel.begin() + history_length);
    DspChain c(rate, history, history_length);
    const size_t overlap = c.expand->overlap_length();
    c.Conceal(3, overlap);
    const size_t played = c.sync.next_index();

    // The decoder resumes 20 ms later in the vowel.
    std::vector<int16_t> input(vowel.begin() + history_length + 200 * fs_mult,
                               vowel.begin() + history_length + 360 * fs_mult);
    int16_t mute[1] = {16384};
    AudioMultiVector out(1);
    const int added = c.merge->Process(input.data(), input.size(), mute, &out);
    EXPECT_EQ(static_cast<int>(out.Size()), added) << rate;
    EXPECT_GE(out.Size() + overlap, input.size()) << rate;

    // What is played from here on: the rewritten future of the sync buffer, then the output.
    std::vector<int16_t> played_signal = Samples(c.sync[0], played - 20 * fs_mult);
    const std::vector<int16_t> rest = Samples(out[0]);
    played_signal.insert(played_signal.end(), rest.begin(), rest.end());
    EXPECT_LE(test::MaxAbsDiff(played_signal), 3 * test::RmsDiff(history)) << rate;
    // Ends with the new audio itself.
    EXPECT_EQ(input.back(), rest.back()) << rate;
  }
}

TEST(Merge, LongFutureBorrowsAtMost1260Samples) {
  // 1500 future samples: 240 zeros go in before the read index and 1260 are borrowed. Lower
  // rates leave no correlation window at that distance; the new audio then joins at the end of
  // the borrowed samples instead of reading past them.
  for (int rate : {8000, 16000, 32000, 48000}) {
    const int fs_mult = rate / 8000;
    const std::vector<int16_t> vowel = test::Vowel(rate, 4000);
    DspChain c(rate, vowel, 4000);
    c.sync.set_next_index(4000 - 1500);
    std::vector<int16_t> input(vowel.begin(), vowel.begin() + 160 * fs_mult);
    int16_t mute[1] = {16384};
    AudioMultiVector out(1);
    const int added = c.merge->Process(input.data(), input.size(), mute, &out);
    EXPECT_EQ(static_cast<int>(out.Size()), added) << rate;
    EXPECT_EQ(1260u, c.sync.FutureLength()) << rate;
    const size_t next = c.sync.next_index();
    for (size_t i = next - 240; i < next; ++i) ASSERT_EQ(0, c.sync[0][i]) << rate << " " << i;
    // Everything borrowed plus the output covers at least the new audio.
    EXPECT_GE(1260 + out.Size(), input.size()) << rate;
  }
}

TEST(Merge, RepairsATooShortFutureAndScalesLouderInput) {
  const int rate = 16000;
  const std::vector<int16_t> vowel = test::Vowel(rate, 3200, 150.0, 2000.0);
  struct Case {
    double input_peak;
    bool scaled;
  };
  // Input no louder than the (muted) concealment gets 16384; louder input starts at
  // sqrt(E_exp / E_in) or the concealment's own factor, whichever is larger, and ramps up.
  for (const Case& k : {Case{16000.0, true}, Case{0.0, false}}) {
    DspChain c(rate, vowel, 3200);
    c.Conceal(1, 0);
    for (int i = 0; i < 12; ++i) {
      c.expand->set_next_packet_distance(-1);
      c.Conceal(1, 0);  // nothing left to play: Merge moves the read index back
    }
    ASSERT_LT(c.expand->MuteFactor(0), 16384);
    std::vector<int16_t> input = k.input_peak > 0 ? test::Vowel(rate, 320, 150.0, k.input_peak)
                                                  : std::vector<int16_t>(320, 0);
    int16_t mute[1] = {16384};
    AudioMultiVector out(1);
    c.merge->Process(input.data(), input.size(), mute, &out);
    EXPECT_EQ(c.expand->overlap_length(), 10u);
    if (k.scaled) {
      EXPECT_GT(mute[0], 0);
      EXPECT_LT(mute[0], 16384);
    } else {
      EXPECT_EQ(16384, mute[0]);
    }
  }
  DspChain c(rate, vowel, 3200);
  EXPECT_EQ(Merge(rate, 2, c.expand.get(), &c.sync).FutureSamplesNeeded(), 320);
}

TEST(Merge, MergesAndNormalPlayoutDoNotAllocate) {
  const int rate = 48000;
  const std::vector<int16_t> vowel = test::Vowel(rate, 9600);
  const std::vector<int16_t> history(vowel.begin(), vowel.begin() + 4800);
  DspChain c(rate, history, 4800);
  std::vector<int16_t> input(vowel.begin() + 4800, vowel.begin() + 5760);
  int16_t mute[1] = {16384};
  AudioMultiVector out(1), concealed(1);
  out.AssertSize(4000);
  concealed.AssertSize(4000);
  auto cycle = [&]() {
    for (int i = 0; i < 3; ++i) {
      concealed.Clear();
      c.expand->Process(&concealed);
      c.sync.PushBack(concealed);
    }
    c.sync.set_next_index(c.sync.Size() - c.expand->overlap_length());
    out.Clear();
    c.merge->Process(input.data(), input.size(), mute, &out);
    c.sync.PushBack(out);
    c.expand->Reset();
    concealed.Clear();
    c.expand->Process(&concealed);
    c.sync.PushBack(concealed);
    out.Clear();
    c.normal->Process(input.data(), input.size(), kModeExpand, mute, &out);
    c.sync.PushBack(out);
    c.expand->Reset();
  };
  cycle();  // the first analysis may size what it keeps
  const size_t before = test::AllocationCount();
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(before, test::AllocationCount());
}

TEST(Normal, FadeInSlopesPerRate) {
  // New audio fades in from one more concealment period over 8 * fs_mult samples. The weight
  // of the new audio per sample, in 32nds, is recovered from the output.
  struct Row {
    int rate;
    int step;     // weight added per sample
    int samples;  // fade length
  };
  const Row table[] = {{8000, 4, 8}, {16000, 2, 16}, {32000, 1, 32}, {48000, 1, 48}};
  for (const Row& row : table) {
    const int fs_mult = row.rate / 8000;
    const std::vector<int16_t> vowel = test::Vowel(row.rate, 300 * fs_mult, 150.0, 3000.0);
    DspChain a(row.rate, vowel, vowel.size());
    DspChain twin(row.rate, vowel, vowel.size());
    a.Conceal(1, 0);
    twin.Conceal(1, 0);
    // The twin draws the same extra period that Normal fades from.
    twin.expand->PrepareForNormal();
    AudioMultiVector expanded(1);
    twin.expand->Process(&expanded);

    const std::vector<int16_t> input(static_cast<size_t>(80 * fs_mult), 20000);
    int16_t mute[1] = {16384};
    AudioMultiVector out(1);
    EXPECT_EQ(static_cast<int>(input.size()),
              a.normal->Process(input.data(), input.size(), kModeExpand, mute, &out));
    // The new audio first takes the concealment's level and rises by 64 / fs_mult per sample.
    int m = twin.expand->MuteFactor(0);
    for (int i = 0; i < row.samples; ++i) {
      const int x = (20000 * m + 8192) >> 14;
      m = std::min(m + 64 / fs_mult, 16384);
      const int e = expanded[0][i];
      int found = -100;
      for (int f = 0; f <= 64; ++f) {
        if (out[0][i] == static_cast<int16_t>((f * x + (32 - f) * e + 8) >> 5)) found = f;
      }
      // The weight stops at full (32/32): at 48 kHz the 48 steps would overshoot.
      EXPECT_EQ(std::min(row.step * (i + 1), 32), found) << row.rate << " sample " << i << " out " << out[0][i] << " x " << x << " e " << e << " mute " << twin.expand->MuteFactor(0) << " ext " << mute[0];
    }
  }
}

TEST(Normal, ComfortNoiseAndMutedPlayout) {
  const int rate = 16000;
  const std::vector<int16_t> vowel = test::Vowel(rate, 3200);
  DspChain c(rate, vowel, vowel.size());
  const std::vector<int16_t> input(160, 1000);

  // After RFC 3389 noise without a comfort-noise decoder the fade is from the audio itself.
  int16_t mute[1] = {0};
  AudioMultiVector out(1);
  c.normal->Process(input.data(), input.size(), kModeRfc3389Cng, mute, &out);
  EXPECT_EQ(16384, mute[0]);
  EXPECT_EQ(input, Samples(out[0]));

  // With an active comfort-noise decoder the fade is from silence.
  ASSERT_EQ(DecoderDatabase::kOK, c.database.RegisterPayload(98, kDecoderCNG16kHz));
  ASSERT_EQ(DecoderDatabase::kOK, c.database.SetActiveCngDecoder(98));
  out.Clear();
  c.normal->Process(input.data(), input.size(), kModeRfc3389Cng, mute, &out);
  EXPECT_EQ((2 * 1000 + 8) >> 5, out[0][0]);
  EXPECT_EQ(1000, out[0][16]);

  // A muted output rises by 64 / fs_mult per sample and is full after 256 * fs_mult samples.
  mute[0] = 0;
  std::vector<int16_t> long_input(600, 16000);
  out.Clear();
  c.normal->Process(long_input.data(), long_input.size(), kModeNormal, mute, &out);
  EXPECT_EQ(0, out[0][0]);
  EXPECT_LT(out[0][511], 16000);
  EXPECT_EQ(16000, out[0][512]);
  EXPECT_EQ(16384, mute[0]);

  out.Clear();
  EXPECT_EQ(0, c.normal->Process(input.data(), 0, kModeNormal, mute, &out));
  EXPECT_TRUE(out.Empty());
}

TEST(Normal, FadeAt48kHzReachesTheNewAudioWithoutOvershoot) {
  // At 48 kHz the fade from comfort noise takes 48 samples at 1/32 a step: the new audio's weight
  // stops at full after 32 of them, so a loud frame neither overshoots nor flips sign.
  const int rate = 48000;
  const std::vector<int16_t> vowel = test::Vowel(rate, 9600);
  DspChain c(rate, vowel, vowel.size());
  ASSERT_EQ(DecoderDatabase::kOK, c.database.RegisterPayload(98, kDecoderCNG48kHz));
  ASSERT_EQ(DecoderDatabase::kOK, c.database.SetActiveCngDecoder(98));
  const std::vector<int16_t> loud(480, 30000);
  const std::vector<int16_t> quiet(480, -30000);
  for (const std::vector<int16_t>* input : {&loud, &quiet}) {
    const int16_t x = (*input)[0];
    int16_t mute[1] = {16384};
    AudioMultiVector out(1);
    c.normal->Process(input->data(), input->size(), kModeRfc3389Cng, mute, &out);
    // Weight f/32 of the frame against silence: (f * x + 8) >> 5, then the frame itself.
    for (size_t i = 0; i < 48; ++i) {
      const int f = std::min<int>(static_cast<int>(i) + 1, 32);
      EXPECT_EQ((f * x + 8) >> 5, out[0][i]) << "sample " << i;
    }
    EXPECT_EQ(x, out[0][48]);
  }
}

TEST(Normal, LouderAudioAfterConcealmentStartsAtTheNoiseRatio) {
  const int rate = 8000;
  const std::vector<int16_t> noise = test::WhiteNoise(2000, 200.0);
  DspChain c(rate, noise, noise.size());
  PostDecodeVad vad;
  c.bgn.Estimate(c.sync, vad);
  ASSERT_TRUE(c.bgn.initialized());
  for (int i = 0; i < 30; ++i) c.Conceal(1, 0);  // muted down to the noise
  const std::vector<int16_t> loud = test::WhiteNoise(80, 4000.0, 9);
  int16_t mute[1] = {16384};
  AudioMultiVector out(1);
  c.normal->Process(loud.data(), loud.size(), kModeExpand, mute, &out);
  // Starts at about sqrt(noise / loud) = 200 / 4000 of full scale and rises by 64 per sample.
  const double start = std::sqrt(c.bgn.Energy(0) / test::Power(loud, 0, 64)) * 16384;
  EXPECT_NEAR(start + 64 * 80, mute[0], 0.25 * start + 200);
}

}  // namespace
}  // namespace TavroRTC
