/*
 * Checks the delay estimator at two levels: through the opaque handles of the wrapper, and on the
 * binary estimator beneath it, whose struct fields the tests read and set directly. The speech
 * tests share one cached list of magnitude spectra and feed the near end k blocks behind the far
 * end, so the true delay is k and the estimate can be compared with it exactly. Other tests cover
 * argument limits, resizing the history with and without memory, ties between delays and the
 * rounding of the running mean. Within a block the far spectrum goes in before the near one.
 */
#include "modules/audio_processing/utility/delay_estimator.h"
#include "modules/audio_processing/utility/delay_estimator_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/aec/aec_rdft.h"

namespace {

const int kSpectrumSize = 65;
const int kHistory = 140;

// 65-bin magnitude spectra of the speech fixture at 16 kHz, one per 64-sample block over a
// 128-sample window, as the echo canceller feeds its estimator.
const std::vector<std::vector<float>>& SpeechSpectra() {
  // The lambda runs once, on the first call, and later calls return the same vectors, so the tests
  // share one transform pass. aec_rdft_init comes first because the forward transform relies on
  // what it sets up.
  static const std::vector<std::vector<float>> spectra = [] {
    aec_rdft_init();
    const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 12.0);
    std::vector<std::vector<float>> out;
    // Windows overlap by half: 192000 samples would give (192000 - 128) / 64 + 1 = 2999 spectra. A
    // tail shorter than a full window is dropped.
    for (size_t start = 0; start + 128 <= speech.size(); start += 64) {
      float a[128];
      for (int i = 0; i < 128; ++i) a[i] = speech[start + i];
      aec_rdft_forward_128(a);
      std::vector<float> mag(kSpectrumSize);
      // The transform packs two real bins at the front: a[0] is bin 0 and a[1] is bin 64. The
      // other bins are real and imaginary pairs from a[2] on, hence the loop over 1 .. 63.
      mag[0] = std::fabs(a[0]);
      mag[64] = std::fabs(a[1]);
      for (int k = 1; k < 64; ++k) mag[k] = std::sqrt(a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1]);
      out.push_back(mag);
    }
    return out;
  }();
  return spectra;
}

// Owns one far end and one near end bound to it, both initialised for the first block. The
// destructor frees the near end first because it is bound to the far end. The constructor uses
// EXPECT_EQ since gtest's ASSERT macros return from the function, which a constructor does not
// allow.
struct DelayEstimatorPair {
  void* far = nullptr;
  void* near = nullptr;
  DelayEstimatorPair(int history, int lookahead) {
    far = TavroRtc_CreateDelayEstimatorFarend(kSpectrumSize, history);
    near = TavroRtc_CreateDelayEstimator(far, lookahead);
    EXPECT_EQ(0, TavroRtc_InitDelayEstimatorFarend(far));
    EXPECT_EQ(0, TavroRtc_InitDelayEstimator(near));
  }
  ~DelayEstimatorPair() {
    TavroRtc_FreeDelayEstimator(near);
    TavroRtc_FreeDelayEstimatorFarend(far);
  }
};

TEST(DelayEstimator, FindsTheDelayOfADelayedSpeechStream) {
  const auto& spectra = SpeechSpectra();
  ASSERT_GT(spectra.size(), 2500u);
  for (int robust = 0; robust <= 1; ++robust) {
    // With no lookahead, 139 is the oldest entry of a 140-block history, so 0 and 139 test both
    // ends of the range.
    for (int k : {0, 5, 40, 139}) {
      SCOPED_TRACE(testing::Message() << "delay " << k << " robust " << robust);
      DelayEstimatorPair pair(kHistory, 0);
      ASSERT_EQ(0, TavroRtc_enable_robust_validation(pair.near, robust));
      EXPECT_EQ(-2, TavroRtc_last_delay(pair.near));
      EXPECT_EQ(0, TavroRtc_last_delay_quality(pair.near));
      bool found = false;
      // Near = far k blocks later: the near end starts once the far end has played k blocks.
      for (size_t n = 0; n < spectra.size(); ++n) {
        ASSERT_EQ(0, TavroRtc_AddFarSpectrumFloat(pair.far, spectra[n].data(), kSpectrumSize));
        // During the first k blocks only the far end is fed. With k = 40 the near end gets
        // spectra[0] at n = 40, when the far end received it 40 blocks earlier.
        if (n < static_cast<size_t>(k)) continue;
        const int delay =
            TavroRtc_DelayEstimatorProcessFloat(pair.near, spectra[n - k].data(), kSpectrumSize);
        ASSERT_EQ(delay, TavroRtc_last_delay(pair.near));
        // -2 is accepted until the first estimate. That estimate must already be k, and from then
        // on a return to -2 or a switch to another delay fails the test.
        if (!found) {
          if (delay == -2) continue;
          ASSERT_EQ(k, delay) << "first estimate at block " << n;
          found = true;
        } else {
          ASSERT_EQ(k, delay) << "block " << n;
        }
      }
      EXPECT_TRUE(found);
      EXPECT_GT(TavroRtc_last_delay_quality(pair.near), 0);
    }
  }
}

// Both ends start together here, the far end at spectra[12] and the near end at spectra[0], so the
// first 12 near blocks have no partner in the far history. From n = 12 on the partner lies 12
// blocks back. The estimate is compared once, after the last block.
TEST(DelayEstimator, FixedPathFindsTheDelayToo) {
  const auto& spectra = SpeechSpectra();
  DelayEstimatorPair pair(kHistory, 0);
  const int k = 12;
  int delay = -2;
  std::vector<uint16_t> far(kSpectrumSize), near(kSpectrumSize);
  for (size_t n = 0; n + k < spectra.size(); ++n) {
    for (int i = 0; i < kSpectrumSize; ++i) {
      // An unscaled 128-point sum of 16-bit samples reaches at most 128 * 32768 = 4194304. Divided
      // by 64 that is 65536, one more than uint16_t holds, so the clamp has to come before the
      // cast.
      far[i] = static_cast<uint16_t>(std::min(spectra[n + k][i] / 64.f, 65535.f));
      near[i] = static_cast<uint16_t>(std::min(spectra[n][i] / 64.f, 65535.f));
    }
    ASSERT_EQ(0, TavroRtc_AddFarSpectrumFix(pair.far, far.data(), kSpectrumSize, 0));
    delay = TavroRtc_DelayEstimatorProcessFix(pair.near, near.data(), kSpectrumSize, 0);
  }
  EXPECT_EQ(k, delay);
}

TEST(DelayEstimator, ArgumentChecks) {
  // Bins up to 43 are read: 44 is the smallest spectrum.
  EXPECT_EQ(nullptr, TavroRtc_CreateDelayEstimatorFarend(43, kHistory));
  EXPECT_EQ(nullptr, TavroRtc_CreateDelayEstimatorFarend(kSpectrumSize, 1));
  // The smallest accepted arguments together: 44 bins and a history of 2.
  void* small = TavroRtc_CreateDelayEstimatorFarend(44, 2);
  EXPECT_NE(nullptr, small);
  TavroRtc_FreeDelayEstimatorFarend(small);
  EXPECT_EQ(nullptr, TavroRtc_CreateDelayEstimator(nullptr, 0));

  DelayEstimatorPair pair(kHistory, 15);
  EXPECT_EQ(nullptr, TavroRtc_CreateDelayEstimator(pair.far, -1));
  std::vector<uint16_t> fix(kSpectrumSize, 100);
  std::vector<float> flt(kSpectrumSize, 100.f);
  EXPECT_EQ(0, TavroRtc_AddFarSpectrumFix(pair.far, fix.data(), kSpectrumSize, 15));
  EXPECT_EQ(-1, TavroRtc_AddFarSpectrumFix(pair.far, fix.data(), kSpectrumSize, 16));
  EXPECT_EQ(-1, TavroRtc_AddFarSpectrumFix(pair.far, fix.data(), kSpectrumSize - 1, 0));
  EXPECT_EQ(-1, TavroRtc_AddFarSpectrumFix(pair.far, nullptr, kSpectrumSize, 0));
  EXPECT_EQ(-1, TavroRtc_AddFarSpectrumFloat(nullptr, flt.data(), kSpectrumSize));
  // A flat spectrum may give no estimate, so -2 is allowed; the point is that Q15 is not refused,
  // while Q16 is.
  EXPECT_NE(-1, TavroRtc_DelayEstimatorProcessFix(pair.near, fix.data(), kSpectrumSize, 15));
  EXPECT_EQ(-1, TavroRtc_DelayEstimatorProcessFix(pair.near, fix.data(), kSpectrumSize, 16));
  // 44 bins are enough to create a far end, but this pair was created with 65, and another size is
  // refused.
  EXPECT_EQ(-1, TavroRtc_DelayEstimatorProcessFloat(pair.near, flt.data(), 44));

  EXPECT_EQ(15, TavroRtc_lookahead(pair.near));
  EXPECT_EQ(15, TavroRtc_set_lookahead(pair.near, 15));
  EXPECT_EQ(-1, TavroRtc_set_lookahead(pair.near, 16));
  EXPECT_EQ(-1, TavroRtc_set_lookahead(pair.near, -1));
  EXPECT_EQ(0, TavroRtc_set_lookahead(pair.near, 0));
  // The soft reset moves the lookahead within its range and reports the move made.
  EXPECT_EQ(0, TavroRtc_SoftResetDelayEstimator(pair.near, 3));
  // From lookahead 0, a shift of 3 asks for -3 and is held at 0, so no move is reported. A shift
  // of -20 asks for 20, is held at the maximum of 15, and reports -15.
  EXPECT_EQ(-15, TavroRtc_SoftResetDelayEstimator(pair.near, -20));
  EXPECT_EQ(15, TavroRtc_lookahead(pair.near));

  EXPECT_EQ(0, TavroRtc_get_allowed_offset(pair.near));
  EXPECT_EQ(-1, TavroRtc_set_allowed_offset(pair.near, -1));
  EXPECT_EQ(0, TavroRtc_set_allowed_offset(pair.near, 6));
  EXPECT_EQ(6, TavroRtc_get_allowed_offset(pair.near));
  // The refused value 2 must leave the setting as it was, which is off after creation.
  EXPECT_EQ(-1, TavroRtc_enable_robust_validation(pair.near, 2));
  EXPECT_EQ(0, TavroRtc_is_robust_validation_enabled(pair.near));
  EXPECT_EQ(-1, TavroRtc_last_delay(nullptr));

  EXPECT_EQ(kHistory, TavroRtc_history_size(pair.near));
  EXPECT_EQ(-1, TavroRtc_set_history_size(pair.near, 1));
  EXPECT_EQ(200, TavroRtc_set_history_size(pair.near, 200));
  EXPECT_EQ(200, TavroRtc_history_size(pair.near));
}

TEST(DelayEstimator, MismatchedHistorySizesRefuseProcessing) {
  void* far = TavroRtc_CreateDelayEstimatorFarend(kSpectrumSize, 50);
  void* first = TavroRtc_CreateDelayEstimator(far, 0);
  void* second = TavroRtc_CreateDelayEstimator(far, 0);
  TavroRtc_InitDelayEstimatorFarend(far);
  TavroRtc_InitDelayEstimator(first);
  TavroRtc_InitDelayEstimator(second);
  // Resizing through one near end resizes the shared far end; the other no longer matches.
  ASSERT_EQ(60, TavroRtc_set_history_size(first, 60));
  TavroRtc_InitDelayEstimator(first);
  EXPECT_EQ(60, TavroRtc_history_size(first));
  // The second near end keeps its own size of 50 while the shared far end now has 60, so there is
  // no common size to report.
  EXPECT_EQ(-1, TavroRtc_history_size(second));
  std::vector<float> spectrum(kSpectrumSize, 5.f);
  EXPECT_EQ(-1, TavroRtc_DelayEstimatorProcessFloat(second, spectrum.data(), kSpectrumSize));
  // -2 shows that the block was processed without an estimate yet; -1 would be a refusal, as for
  // the second near end.
  EXPECT_EQ(-2, TavroRtc_DelayEstimatorProcessFloat(first, spectrum.data(), kSpectrumSize));
  TavroRtc_FreeDelayEstimator(first);
  TavroRtc_FreeDelayEstimator(second);
  TavroRtc_FreeDelayEstimatorFarend(far);
}

// Runs the pair on the speech spectra with the near end k blocks late, until it estimates k
// (or the speech ends); returns the last estimate.
int FeedUntilEstimate(DelayEstimatorPair& pair, int k) {
  const auto& spectra = SpeechSpectra();
  int delay = -2;
  // Estimates other than k do not end the loop, so a caller sees k on success and otherwise
  // whatever the last block gave, such as -2. The first k spectra never reach the far end; their
  // near blocks have no match.
  for (size_t n = k; n < spectra.size() && delay != k; ++n) {
    TavroRtc_AddFarSpectrumFloat(pair.far, spectra[n].data(), kSpectrumSize);
    delay = TavroRtc_DelayEstimatorProcessFloat(pair.near, spectra[n - k].data(), kSpectrumSize);
  }
  return delay;
}

// Answers each request with null, as realloc does when memory runs out.
void* FailingRealloc(void*, size_t) { return nullptr; }

// A resize that runs out of memory leaves both ends without arrays: every call then answers
// safely (processing refused, quality 0) until a later resize succeeds.
TEST(DelayEstimator, FailedResizeLeavesARefusedStateEveryCallAnswersSafely) {
  DelayEstimatorPair pair(kHistory, 0);
  ASSERT_EQ(0, TavroRtc_enable_robust_validation(pair.near, 1));
  // With an estimate of 40 in place before the resize fails, the quality of 0 expected below
  // cannot come from an estimator that had found nothing.
  ASSERT_EQ(40, FeedUntilEstimate(pair, 40));

  // The hook is in place for this one resize and is removed straight after, since the resize back
  // to kHistory at the end needs real memory.
  TavroRtc_SetDelayEstimatorReallocForTesting(&FailingRealloc);
  EXPECT_EQ(0, TavroRtc_set_history_size(pair.near, 200));
  TavroRtc_SetDelayEstimatorReallocForTesting(nullptr);

  const std::vector<float> spectrum(kSpectrumSize, 5.f);
  // The first round meets the state right after the failed resize, the second the state after both
  // init calls of the first round, which had no arrays to clear.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(0, TavroRtc_history_size(pair.near));
    EXPECT_EQ(0, TavroRtc_last_delay_quality(pair.near));
    EXPECT_EQ(0, TavroRtc_AddFarSpectrumFloat(pair.far, spectrum.data(), kSpectrumSize));
    // Both sizes agree at 0, and processing is still refused.
    EXPECT_EQ(-1, TavroRtc_DelayEstimatorProcessFloat(pair.near, spectrum.data(), kSpectrumSize));
    TavroRtc_SoftResetDelayEstimatorFarend(pair.far, 3);
    EXPECT_EQ(0, TavroRtc_SoftResetDelayEstimator(pair.near, 1));
    EXPECT_EQ(0, TavroRtc_InitDelayEstimatorFarend(pair.far));
    EXPECT_EQ(0, TavroRtc_InitDelayEstimator(pair.near));
    EXPECT_EQ(-2, TavroRtc_last_delay(pair.near));
  }

  // A later resize that succeeds brings the estimator back.
  ASSERT_EQ(kHistory, TavroRtc_set_history_size(pair.near, kHistory));
  ASSERT_EQ(0, TavroRtc_InitDelayEstimatorFarend(pair.far));
  ASSERT_EQ(0, TavroRtc_InitDelayEstimator(pair.near));
  // The delay differs from the 40 found before the failure, so a leftover estimate cannot pass for
  // a new one.
  EXPECT_EQ(12, FeedUntilEstimate(pair, 12));
}

// Shrinking below the current estimate without an init in between keeps every index inside the
// new arrays.
TEST(DelayEstimator, ShrinkBelowTheEstimateStaysInsideTheArrays) {
  DelayEstimatorPair pair(kHistory, 0);
  ASSERT_EQ(0, TavroRtc_enable_robust_validation(pair.near, 1));
  ASSERT_EQ(100, FeedUntilEstimate(pair, 100));
  // The estimate of 100 lies outside a history of 20. With no init in between, the quality call
  // and the next block may still meet it.
  ASSERT_EQ(20, TavroRtc_set_history_size(pair.near, 20));
  EXPECT_GE(TavroRtc_last_delay_quality(pair.near), 0);
  const std::vector<float> spectrum(kSpectrumSize, 5.f);
  ASSERT_EQ(0, TavroRtc_AddFarSpectrumFloat(pair.far, spectrum.data(), kSpectrumSize));
  EXPECT_GE(TavroRtc_DelayEstimatorProcessFloat(pair.near, spectrum.data(), kSpectrumSize), -2);
}

TEST(BinaryDelayEstimator, EqualMinimaChooseTheSmallerDelay) {
  // A far stream repeating every 10 blocks matches the near stream equally at 0, 10, 20 ...
  BinaryDelayEstimatorFarend* far = TavroRtc_CreateBinaryDelayEstimatorFarend(60);
  BinaryDelayEstimator* near = TavroRtc_CreateBinaryDelayEstimator(far, 0);
  TavroRtc_InitBinaryDelayEstimatorFarend(far);
  TavroRtc_InitBinaryDelayEstimator(near);
  // Every word has 24 bits set, so the means of matching delays settle on the same floor.
  std::mt19937 rng(7);
  uint32_t pattern[10];
  for (uint32_t& p : pattern) {
    // Redraws until the word has exactly 24 set bits. The fixed seed gives the same ten words on
    // each run.
    do {
      p = rng();
    } while (__builtin_popcount(p) != 24);
  }
  int delay = -2;
  for (int n = 0; n < 6000; ++n) {
    TavroRtc_AddBinaryFarSpectrum(far, pattern[n % 10]);
    delay = TavroRtc_ProcessBinarySpectrum(near, pattern[n % 10]);
  }
  // Proves the tie between delays 0 and 10 first; without it, the next check would say nothing
  // about how ties are decided.
  EXPECT_EQ(near->mean_bit_counts[0], near->mean_bit_counts[10]);
  EXPECT_EQ(0, delay);
  TavroRtc_FreeBinaryDelayEstimator(near);
  TavroRtc_FreeBinaryDelayEstimatorFarend(far);
}

TEST(BinaryDelayEstimator, SoftResetShiftsTheFarHistory) {
  BinaryDelayEstimatorFarend* far = TavroRtc_CreateBinaryDelayEstimatorFarend(5);
  TavroRtc_InitBinaryDelayEstimatorFarend(far);
  // Entries 0..4 hold 5, 4, 3, 2, 1 (newest first); their bit counts follow.
  for (uint32_t v : {1u, 3u, 7u, 15u, 31u}) TavroRtc_AddBinaryFarSpectrum(far, v);
  // The words 31, 15, 7, 3, 1 move two places towards the old end: 3 and 1 drop out and zeros fill
  // the front. The bit counts must move along with their words.
  TavroRtc_SoftResetBinaryDelayEstimatorFarend(far, 2);
  const uint32_t aged[5] = {0, 0, 31, 15, 7};
  const int32_t aged_counts[5] = {0, 0, 5, 4, 3};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(aged[i], far->binary_far_history[i]) << i;
    EXPECT_EQ(aged_counts[i], far->far_bit_counts[i]) << i;
  }
  // Shifting back does not restore the two lost words; their places at the old end are zero.
  TavroRtc_SoftResetBinaryDelayEstimatorFarend(far, -2);
  const uint32_t back[5] = {31, 15, 7, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], far->binary_far_history[i]) << i;
  TavroRtc_SoftResetBinaryDelayEstimatorFarend(far, 0);
  EXPECT_EQ(31u, far->binary_far_history[0]);
  // A shift as large as the history would leave no entry, 5 - 5 = 0, and trips the assertion. The
  // death test runs in a child process, so the far end is still there to be freed below.
  EXPECT_DEATH(TavroRtc_SoftResetBinaryDelayEstimatorFarend(far, 5), "shift_size > 0");
  TavroRtc_FreeBinaryDelayEstimatorFarend(far);
}

TEST(BinaryDelayEstimator, EmptyFarSpectraAreSkippedAndQualityFollowsTheCost) {
  BinaryDelayEstimatorFarend* far = TavroRtc_CreateBinaryDelayEstimatorFarend(8);
  BinaryDelayEstimator* near = TavroRtc_CreateBinaryDelayEstimator(far, 0);
  TavroRtc_InitBinaryDelayEstimatorFarend(far);
  TavroRtc_InitBinaryDelayEstimator(near);
  EXPECT_EQ(0.f, TavroRtc_binary_last_delay_quality(near));
  for (int n = 0; n < 20; ++n) {
    TavroRtc_AddBinaryFarSpectrum(far, 0);
    EXPECT_EQ(-2, TavroRtc_ProcessBinarySpectrum(near, 0xFFFF));
  }
  // An empty far word carries no information, so the means must stay at their start value, 20 in
  // Q9 = 10240. Taking in the 16 set bits of the near word would have moved them. There are nine
  // means for a history of 8.
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(20 << 9, near->mean_bit_counts[i]) << i;
  // No estimate was reached, so the cost is set by hand: cost 0 must give the top quality of 1.
  near->last_delay_cost = 0;
  EXPECT_EQ(1.f, TavroRtc_binary_last_delay_quality(near));
  TavroRtc_FreeBinaryDelayEstimator(near);
  TavroRtc_FreeBinaryDelayEstimatorFarend(far);
}

// A plain right shift rounds down: -100 >> 3 is -13 and -7 >> 3 is -1, which would pull the mean
// downwards. Expecting -12 and 0 means that the size of the difference is shifted and its sign put
// back. In the last case 16 >> 4 = 1 takes the mean from 16 to 15.
TEST(MeanEstimatorFix, StepRoundsTowardZeroOnBothSides) {
  const struct {
    int32_t value, mean, shift, expected;
  } cases[] = {{100, 0, 3, 12}, {-100, 0, 3, -12}, {7, 0, 3, 0}, {-7, 0, 3, 0}, {0, 16, 4, 15}};
  for (const auto& c : cases) {
    int32_t mean = c.mean;
    TavroRtc_MeanEstimatorFix(c.value, c.shift, &mean);
    EXPECT_EQ(c.expected, mean) << c.value << " " << c.mean;
  }
}

}  // namespace
