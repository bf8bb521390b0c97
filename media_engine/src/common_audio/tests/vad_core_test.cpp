// The voice activity detector core on the speech fixture at every rate and frame length, its
// hangover, modes and the steps it is built from.
#include "common_audio/vad/vad_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/vad/vad_filterbank.h"
#include "common_audio/vad/vad_sp.h"
#include "speech_fixture.h"

namespace {

using Classifier = int (*)(VadCore*, const int16_t*, int);

// The four classifiers share one signature, which lets a test loop over the rates through a
// function pointer.
struct Rate {
  int hz;
  Classifier classify;
};
const Rate kRates[] = {{8000, TavroRtcVad_Classify8kHz},
                       {16000, TavroRtcVad_Classify16kHz},
                       {32000, TavroRtcVad_Classify32kHz},
                       {48000, TavroRtcVad_Classify48kHz}};

// The fixture at 8 and 16 kHz as committed, at 32 and 48 kHz made from the 16 kHz file (the
// detector looks at 0 - 4 kHz only).
std::vector<int16_t> SpeechAt(int rate) {
  if (rate == 8000 || rate == 16000) return tavro_test::LoadSpeech(rate);
  const std::vector<int16_t> wide = tavro_test::LoadSpeech(16000);
  // Whole 10 ms blocks only; a shorter tail is dropped. Time positions are unchanged, so frame i
  // still covers the same stretch of speech as at 8 kHz.
  const size_t blocks = wide.size() / 160;
  std::vector<int16_t> out(blocks * 160 * (rate / 16000));
  if (rate == 32000) {
    int32_t state[8] = {0};
    for (size_t b = 0; b < blocks; ++b)
      TavroRtcSpl_UpsampleBy2(&wide[160 * b], 160, &out[320 * b], state);
  } else {
    // The state carries the filter history from block to block and has to be reset once, before
    // the first. Resetting it inside the loop would put a break at each block border.
    int32_t state[TAVRO_SPL_RESAMPLE_16TO48_STATE], scratch[TAVRO_SPL_RESAMPLE_16TO48_SCRATCH];
    TavroRtcSpl_ResetResample16To48(state);
    for (size_t b = 0; b < blocks; ++b) {
      TavroRtcSpl_Resample16To48(&wide[160 * b], &out[480 * b], state, scratch);
    }
  }
  return out;
}

// Loud (within 26 dB of full scale) and voiced (a normalised autocorrelation peak of at least
// 0.6 at a pitch lag of 2.5 to 16 ms) frames of the 8 kHz fixture, frames of `ms` milliseconds.
std::vector<bool> LoudVoicedFrames(const std::vector<int16_t>& speech_8k, int ms) {
  const size_t n = 8 * ms;
  std::vector<bool> marks;
  for (size_t start = 0; start + n <= speech_8k.size(); start += n) {
    const int16_t* x = &speech_8k[start];
    double energy = 0;
    for (size_t i = 0; i < n; ++i) energy += double(x[i]) * x[i];
    // -26 dB of full scale is an RMS of about 1640. The small constant keeps the logarithm finite
    // for a frame of zeros.
    const bool loud = 20 * std::log10(std::sqrt(energy / n) / 32768 + 1e-12) > -26;
    double best = 0;
    // At 8 kHz, lags 20 to 128 are 2.5 to 16 ms. Frames that are not loud skip the search, and a
    // 10 ms frame of 80 samples stops at lag 79.
    for (size_t lag = 20; loud && lag <= 128 && lag < n; ++lag) {
      double xy = 0, xx = 0, yy = 0;
      for (size_t i = 0; i + lag < n; ++i) {
        xy += double(x[i]) * x[i + lag];
        xx += double(x[i]) * x[i];
        yy += double(x[i + lag]) * x[i + lag];
      }
      // Dividing by the energy of both stretches makes the peak independent of level. A stretch of
      // zeros is left out, as it would give 0 / 0.
      if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    marks.push_back(loud && best >= 0.6);
  }
  return marks;
}

// The core keeps its models and hangover between calls, so the caller initialises it once and may
// pass the same core again to continue from where the last signal ended. An incomplete last frame
// is not classified.
std::vector<int> ClassifyAll(const Rate& rate, int ms, const std::vector<int16_t>& signal,
                             VadCore* core) {
  const size_t n = rate.hz / 1000 * ms;
  std::vector<int> decisions;
  for (size_t start = 0; start + n <= signal.size(); start += n) {
    decisions.push_back(rate.classify(core, &signal[start], static_cast<int>(n)));
  }
  return decisions;
}

TEST(VadCore, FindsTheLoudVoicedFramesOfSpeechAndNoneInSilence) {
  const std::vector<int16_t> speech_8k = tavro_test::LoadSpeech(8000);
  ASSERT_GT(speech_8k.size(), 8000u * 60) << "the speech fixture is missing";
  for (const Rate& rate : kRates) {
    const std::vector<int16_t> speech = SpeechAt(rate.hz);
    for (int ms : {10, 20, 30}) {
      SCOPED_TRACE(testing::Message() << rate.hz << " Hz, " << ms << " ms");
      const std::vector<bool> loud_voiced = LoudVoicedFrames(speech_8k, ms);
      VadCore core;
      ASSERT_EQ(TavroRtcVad_CoreInit(&core), 0);
      const std::vector<int> decisions = ClassifyAll(rate, ms, speech, &core);
      size_t voiced = 0, detected = 0;
      // The two lists can differ in length, since the resampled speech is cut to whole blocks.
      for (size_t i = 0; i < loud_voiced.size() && i < decisions.size(); ++i) {
        if (!loud_voiced[i]) continue;
        ++voiced;
        // Only a decision of exactly 1 counts. Hangover frames return larger numbers, and counting
        // them would credit the detector for frames it did not itself judge as speech.
        if (decisions[i] == 1) ++detected;
      }
      ASSERT_GT(voiced, 500u);
      EXPECT_GE(detected, voiced * 9 / 10) << detected << " of " << voiced;

      // Digital silence: the hangover runs out, then nothing is speech.
      const std::vector<int16_t> silence(rate.hz, 0);
      const std::vector<int> after = ClassifyAll(rate, ms, silence, &core);
      EXPECT_EQ(after.back(), 0);
      EXPECT_EQ(core.decision, 0);
      // A new core has no hangover pending, so here the very first frame must already give 0.
      VadCore fresh;
      TavroRtcVad_CoreInit(&fresh);
      for (int d : ClassifyAll(rate, ms, silence, &fresh)) ASSERT_EQ(d, 0);
      EXPECT_EQ(fresh.frame_counter, 0) << "silence never updates the models";
    }
  }
}

TEST(VadCore, HangoverCountsDownAfterSpeech) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(8000);
  ASSERT_GT(speech.size(), 8000u * 60) << "the speech fixture is missing";
  VadCore core;
  TavroRtcVad_CoreInit(&core);  // mode 0
  std::vector<int> d;
  for (size_t i = 0; i + 80 <= speech.size(); i += 80) {
    d.push_back(TavroRtcVad_Classify8kHz(&core, &speech[i], 80));
  }

  // After every run of speech frames, the frames judged non-speech count the hangover down: from
  // 2 + 14 after more than six speech frames, from 2 + 8 after six or fewer, to 3, then 0.
  int full_long = 0, full_short = 0;
  size_t i = 0;
  while (i < d.size()) {
    // Frames before the first speech run have no hangover to follow and are skipped.
    if (d[i] != 1) {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i < d.size() && d[i] == 1) ++run, ++i;
    // The longest sequence is 16, 15, ... 3, then 0, which is 14 frames above zero; after a short
    // run it is 10 ... 3, which is 8.
    const int first = run > 6 ? 16 : 10;
    int expected = first;
    size_t pause = 0;
    for (; i < d.size() && d[i] != 1; ++i, ++pause) {
      ASSERT_EQ(d[i], expected) << "frame " << i << " after a run of " << run;
      if (expected > 0) expected = expected == 3 ? 0 : expected - 1;
    }
    // A whole hangover lasts first - 2 frames, so a longer pause has also shown at least one 0.
    // Pauses cut short by new speech are checked frame by frame but not counted here. The counts
    // make sure that both kinds of run were really followed to the end.
    if (pause > static_cast<size_t>(first - 2)) ++(run > 6 ? full_long : full_short);
  }
  EXPECT_GT(full_long, 5) << "long runs followed by a whole hangover";
  EXPECT_GT(full_short, 5) << "short runs followed by a whole hangover";
}

TEST(VadCore, SteadyNoiseBecomesNonSpeechAsTheModelsAdapt) {
  // 20 s of white noise at about -30 dBFS at 16 kHz, 10 ms frames: once the noise model has
  // followed it, few frames are speech, fewer in the more aggressive modes.
  struct Case {
    int mode;
    int most_speech_frames;  // of the last 500
  } cases[] = {{1, 50}, {3, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The fixed seed gives both modes the same noise.
    std::mt19937 rng(230);
    std::normal_distribution<double> noise(0, 1000);
    VadCore core;
    TavroRtcVad_CoreInit(&core);
    ASSERT_EQ(TavroRtcVad_CoreSetMode(&core, c.mode), 0);
    int speech = 0;
    for (int f = 0; f < 2000; ++f) {
      int16_t frame[160];
      for (int16_t& v : frame) v = static_cast<int16_t>(std::lround(noise(rng)));
      const int d = TavroRtcVad_Classify16kHz(&core, frame, 160);
      // The first 15 s are left for the models to adapt. Any positive decision counts, hangover
      // frames included, so the limits are 10% of the last 500 frames in mode 1 and 2% in mode 3.
      if (f >= 1500 && d > 0) ++speech;
    }
    EXPECT_LE(speech, c.most_speech_frames);
    // Each noise frame updated the models, unlike silence, which leaves this counter at 0.
    EXPECT_EQ(core.frame_counter, 2000);
  }
}

TEST(VadCore, ModesOutsideTheTableAreRefusedAndChangeNothing) {
  VadCore core;
  EXPECT_EQ(TavroRtcVad_CoreInit(nullptr), -1);
  ASSERT_EQ(TavroRtcVad_CoreInit(&core), 0);
  EXPECT_EQ(core.init_marker, TAVRO_VAD_INIT_MARKER);
  EXPECT_EQ(core.local_thresholds[0], 24) << "mode 0 after initialisation";
  ASSERT_EQ(TavroRtcVad_CoreSetMode(&core, 3), 0);
  VadCore mode3;
  // A byte copy also carries any padding, so the memcmp below can compare whole structs; plain
  // assignment need not preserve it.
  memcpy(&mode3, &core, sizeof(core));
  for (int bad : {4, -1, 100}) {
    EXPECT_EQ(TavroRtcVad_CoreSetMode(&core, bad), -1) << bad;
    EXPECT_EQ(0, memcmp(&core, &mode3, sizeof(core))) << bad;
  }
  EXPECT_EQ(TavroRtcVad_CoreSetMode(nullptr, 1), -1);
  const int16_t mode3_thresholds[4][3] = {{6, 3, 2}, {9, 5, 3}, {94, 94, 94}, {1100, 1050, 1100}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(core.hangover_lengths_1[i], mode3_thresholds[0][i]);
    EXPECT_EQ(core.hangover_lengths_2[i], mode3_thresholds[1][i]);
    EXPECT_EQ(core.local_thresholds[i], mode3_thresholds[2][i]);
    EXPECT_EQ(core.global_thresholds[i], mode3_thresholds[3][i]);
  }
}

TEST(VadCore, HigherRatesAreJudgedOnTheirDownsampledFrames) {
  const std::vector<int16_t> speech48 = SpeechAt(48000);
  const std::vector<int16_t> speech16 = tavro_test::LoadSpeech(16000);
  ASSERT_FALSE(speech48.empty());
  // Two pairs: at48 against at8, and at16 against halved. The second core of each pair gets frames
  // downsampled here by hand. Decisions depend on everything a core has seen, so both cores of a
  // pair must get the same frames in the same order.
  VadCore at48, at8, at16, halved;
  TavroRtcVad_CoreInit(&at48);
  TavroRtcVad_CoreInit(&at8);
  TavroRtcVad_CoreInit(&at16);
  TavroRtcVad_CoreInit(&halved);
  // These filter states live outside the frame loop, because the higher-rate cores also carry
  // their downsampling history from frame to frame.
  int32_t state[TAVRO_SPL_RESAMPLE_48TO8_STATE], scratch[TAVRO_SPL_RESAMPLE_48TO8_SCRATCH];
  TavroRtcSpl_ResetResample48To8(state);
  int32_t halving[2] = {0, 0};
  // 30 ms frames well into the speech.
  for (size_t f = 100; f < 300; ++f) {
    int16_t frame8[240];
    // One 30 ms frame is three blocks of 480 samples, each giving 80 at 8 kHz, which fill the 240
    // of frame8.
    for (int b = 0; b < 3; ++b) {
      TavroRtcSpl_Resample48To8(&speech48[1440 * f + 480 * b], frame8 + 80 * b, state, scratch);
    }
    ASSERT_EQ(TavroRtcVad_Classify48kHz(&at48, &speech48[1440 * f], 1440),
              TavroRtcVad_Classify8kHz(&at8, frame8, 240))
        << f;
    TavroRtcVad_HalveRate(&speech16[480 * f], frame8, halving, 480);
    ASSERT_EQ(TavroRtcVad_Classify16kHz(&at16, &speech16[480 * f], 480),
              TavroRtcVad_Classify8kHz(&halved, frame8, 240))
        << f;
  }
  // Equal decisions could still hide models that drifted apart, so the adapted noise means are
  // compared as well.
  EXPECT_EQ(0, memcmp(&at48.noise_means, &at8.noise_means, sizeof(at8.noise_means)));
}

// With no energy in any band, what remains of each feature is the constant offset of its band.
TEST(VadCore, FeaturesOfSilenceAreTheOffsets) {
  VadCore core;
  TavroRtcVad_CoreInit(&core);
  const int16_t silence[240] = {0};
  int16_t features[6];
  EXPECT_EQ(TavroRtcVad_CalculateFeatures(&core, silence, 240, features), 0);
  const int16_t offsets[6] = {368, 368, 272, 176, 176, 176};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(features[c], offsets[c]) << c;
}

TEST(VadCore, MinimumTrackerAgesOutOldValues) {
  VadCore core;
  TavroRtcVad_CoreInit(&core);
  // Before any frame with energy the tracked minimum stays at its start, whatever comes in.
  EXPECT_EQ(TavroRtcVad_FindMinimum(&core, 500, 0), 1600);
  // The value is stored with age 1 even though the returned minimum did not move.
  EXPECT_EQ(core.smallest_values[0], 500);
  EXPECT_EQ(core.ages[0], 1);
  // The weights 6554 and 26214 add up to 32768, about 0.2 and 0.8, and 16384 rounds before the
  // shift: 0.2 * 1600 + 0.8 * 500 = 720.
  core.frame_counter = 1;
  // Now entry 0 (500) pulls the minimum down with the faster smoothing.
  EXPECT_EQ(TavroRtcVad_FindMinimum(&core, 700, 0), (6554 * 1600 + 26214 * 500 + 16384) >> 15);
  EXPECT_EQ(core.smallest_values[1], 700);
  // The 500 has age 2 after the previous call, so 98 more bring it to 100, the last age at which
  // it is kept. The 9000s are larger and line up behind it.
  for (int i = 0; i < 98; ++i) TavroRtcVad_FindMinimum(&core, 9000, 0);
  EXPECT_EQ(core.smallest_values[0], 500) << "100 frames old";
  TavroRtcVad_FindMinimum(&core, 9000, 0);
  EXPECT_EQ(core.smallest_values[0], 700) << "older than 100 frames: gone";
  // Equal values queue behind the ones already kept; other bands are untouched.
  TavroRtcVad_FindMinimum(&core, 700, 0);
  // The older 700 keeps entry 0 and the new one enters behind it with age 1, still ahead of the
  // 9000s.
  EXPECT_EQ(core.ages[0], 100);
  EXPECT_EQ(core.ages[1], 1);
  // Each band has 16 entries, so this is the first one of band 1, still at its starting value.
  EXPECT_EQ(core.smallest_values[16], 10000);
}

TEST(VadCore, BrokenPreconditionsAreFatal) {
  // The child process runs the test binary again from the start, rather than carrying on from a
  // fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VadCore core;
  TavroRtcVad_CoreInit(&core);
  // Longer than any length passed below, so the 241 breaks the length limit without reaching past
  // the array.
  const int16_t frame[480] = {0};
  int16_t features[6];
  EXPECT_DEATH(TavroRtcVad_CalculateFeatures(&core, frame, 241, features),
               "Check failed: data_length <= 240");
  EXPECT_DEATH(TavroRtcVad_FindMinimum(&core, 1, 6), "Check failed: channel < kNumChannels");
  // The 8 itself is above zero, so the check that fires sees a shorter length worked out from it.
  EXPECT_DEATH(TavroRtcVad_CalculateFeatures(&core, frame, 8, features),
               "Check failed: data_length > 0");
}

}  // namespace
