// The echo exception detection core: howling detection and attenuation on tones, the large-echo
// statistic on noise, and the delay queries.
#include "modules/audio_processing/ed/ed_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "modules/audio_processing/ed/ed_core_internal.h"

namespace {

// Drives a core as the exception detection component does: far partitions of 128 every 64
// samples counted into the system delay, then the near frame.
struct EdDriver {
  EdCore* ed = nullptr;
  int rate;
  std::vector<float> far_fifo;
  explicit EdDriver(int sample_rate) : rate(sample_rate) {
    EXPECT_EQ(0, TavroRtcEd_CreateCore(&ed));
    EXPECT_EQ(0, TavroRtcEd_InitCore(ed, rate));
  }
  ~EdDriver() { TavroRtcEd_FreeCore(ed); }
  void Frame(const int16_t* far, int16_t* near, int16_t* near_h, float activity) {
    far_fifo.insert(far_fifo.end(), far, far + ED_FRAME_LEN);
    TavroRtcEd_SetSystemDelay(ed, TavroRtcEd_system_delay(ed) + ED_FRAME_LEN);
    while (far_fifo.size() >= ED_PART_LEN2) {
      TavroRtcEd_BufferFarendPartition(ed, far_fifo.data());
      far_fifo.erase(far_fifo.begin(), far_fifo.begin() + ED_PART_LEN);
    }
    TavroRtcEd_ProcessFrame(ed, near, near_h, 0, activity);
  }
};

// A tone centred on a bin of the 128-point transform: frequency bin * rate / 128.
std::vector<int16_t> EdTone(int bin, double amplitude, size_t samples) {
  std::vector<int16_t> v(samples);
  for (size_t t = 0; t < samples; ++t) {
    v[t] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * bin * t / 128.0)));
  }
  return v;
}

TEST(EdCore, CreateInitAndQueries) {
  EdCore* ed = nullptr;
  ASSERT_EQ(0, TavroRtcEd_CreateCore(&ed));
  EXPECT_EQ(-1, TavroRtcEd_InitCore(ed, 48000));
  struct {
    int rate;
    int ms_per_block;
  } rates[] = {{8000, 8}, {16000, 4}, {32000, 4}};
  for (const auto& r : rates) {
    ASSERT_EQ(0, TavroRtcEd_InitCore(ed, r.rate));
    int delay = 0, quality = -1;
    EXPECT_EQ(0, TavroRtcEd_GetLastDelayCore(ed, &delay, &quality));
    EXPECT_EQ((-2 - 30) * r.ms_per_block, delay);
    EXPECT_EQ(0, quality);
    int median = 0, std_dev = 0;
    float fraction = 0;
    EXPECT_EQ(-1, TavroRtcEd_GetDelayMetricsCore(ed, &median, &std_dev, &fraction));
    EXPECT_EQ(0, TavroRtcEd_GetValidDelayNum(ed));
    EXPECT_EQ(1, TavroRtcEd_LargeEchoProbability(ed));
    EXPECT_EQ(0, TavroRtcEd_GetHowlingStatus(ed));
    TavroRtcEd_SetSystemDelay(ed, -5);
    EXPECT_EQ(0, TavroRtcEd_system_delay(ed));
    TavroRtcEd_SetSystemDelay(ed, 320);
    EXPECT_EQ(320, TavroRtcEd_system_delay(ed));
  }
  // Moving the far read position is bounded by what the buffer holds, and the system delay
  // follows the partitions actually moved.
  std::vector<float> partition(ED_PART_LEN2, 100.0f);
  for (int i = 0; i < 3; ++i) TavroRtcEd_BufferFarendPartition(ed, partition.data());
  TavroRtcEd_SetSystemDelay(ed, 192);
  EXPECT_EQ(3, TavroRtcEd_MoveFarReadPtr(ed, 5));
  EXPECT_EQ(0, TavroRtcEd_system_delay(ed));
  EXPECT_EQ(0, TavroRtcEd_SetModeCore(ed, 7, 3));
  EXPECT_EQ(0, TavroRtcEd_PushExternalFlag(ed, 1));
  EXPECT_EQ(0, TavroRtcEd_FreeCore(ed));
  EXPECT_EQ(-1, TavroRtcEd_FreeCore(nullptr));
}

TEST(EdHowling, DetectionOffPassesFramesUnchanged) {
  EdDriver d(16000);
  const std::vector<int16_t> tone = EdTone(20, 8000, 80 * 200);
  const std::vector<int16_t> far(80, 0);
  for (int f = 0; f < 200; ++f) {
    std::vector<int16_t> near(tone.begin() + f * 80, tone.begin() + f * 80 + 80);
    d.Frame(far.data(), near.data(), nullptr, 0.5f);
    ASSERT_TRUE(std::equal(near.begin(), near.end(), tone.begin() + f * 80)) << f;
  }
  float freq = -1;
  EXPECT_EQ(0, TavroRtcEd_GetHowlingEvent(d.ed, &freq));
  EXPECT_EQ(0, TavroRtcEd_GetHowlingStatus(d.ed));
  EXPECT_EQ(0, TavroRtcEd_HowlingFlag(d.ed));
  EXPECT_EQ(1.0f, d.ed->gain);
}

// A steady tone below 4 kHz: every block is a candidate at one position; the gain falls by 0.92
// per flagged block from the first candidate on, the sixth candidate sets the state and the
// event, frames are scaled in place, and the gain stops at 0.01.
TEST(EdHowling, SteadyToneSetsStateAfterSixCandidates) {
  EdDriver d(16000);
  ASSERT_EQ(0, TavroRtcEd_EnableHowlingDetection(d.ed, 1));
  const std::vector<int16_t> tone = EdTone(20, 8000, 80 * 120);
  const std::vector<int16_t> far(80, 0);
  bool state_seen = false;
  for (int f = 0; f < 120; ++f) {
    std::vector<int16_t> near(tone.begin() + f * 80, tone.begin() + f * 80 + 80);
    d.Frame(far.data(), near.data(), nullptr, 0.5f);
    int candidates = 0;
    for (int v : d.ed->candidates) candidates += v;
    const int expected_state = candidates > 5 || state_seen ? 1 : 0;
    ASSERT_EQ(expected_state, d.ed->howling_state) << f;
    if (expected_state && !state_seen) {
      state_seen = true;
      EXPECT_EQ(6, candidates);
      float freq = 0;
      EXPECT_EQ(1, TavroRtcEd_GetHowlingEvent(d.ed, &freq));
      EXPECT_FLOAT_EQ(20 * 16000.0f / 128, freq);
      EXPECT_EQ(0, TavroRtcEd_GetHowlingEvent(d.ed, &freq));  // cleared by the read
    }
    if (candidates < kEdCandidateHistory && f < 50) {
      // Not persistent (bin 20 lies below the histogram's bins): 0.92 per candidate block.
      ASSERT_NEAR(std::pow(0.92, candidates), d.ed->gain, 1e-4) << f;
    }
    if (d.ed->howling_state == 1) {
      for (int i = 0; i < 80; ++i) {
        ASSERT_EQ(static_cast<int16_t>(tone[f * 80 + i] * d.ed->gain), near[i]) << f;
      }
    }
  }
  EXPECT_TRUE(state_seen);
  EXPECT_FLOAT_EQ(0.01f, d.ed->gain);
  EXPECT_EQ(1, TavroRtcEd_HowlingFlag(d.ed));
  EXPECT_EQ(1024, TavroRtcEd_GetHowlingStatus(d.ed));
}

// A tone above 4 kHz fills the peak histogram until the block is persistent; with the history
// confirmed the gain then halves per block.
TEST(EdHowling, PersistentHighToneHalvesGain) {
  EdDriver d(16000);
  TavroRtcEd_EnableHowlingDetection(d.ed, 1);
  const std::vector<int16_t> tone = EdTone(40, 8000, 80 * 60);
  const std::vector<int16_t> far(80, 0);
  int blocks_before = 0;
  float gain_before = 1.0f;
  bool halved = false;
  for (int f = 0; f < 60; ++f) {
    std::vector<int16_t> near(tone.begin() + f * 80, tone.begin() + f * 80 + 80);
    d.Frame(far.data(), near.data(), nullptr, 0.5f);
    const int blocks = (f + 1) * 80 / 64;
    const int n = blocks - blocks_before;
    if (d.ed->gain > 0.01f && gain_before > 0.01f && n == 1 &&
        std::fabs(d.ed->gain / gain_before - 0.5f) < 1e-4f) {
      halved = true;
      EXPECT_EQ(1, d.ed->candidates_confirmed);
    }
    blocks_before = blocks;
    gain_before = d.ed->gain;
  }
  EXPECT_TRUE(halved);
  EXPECT_FLOAT_EQ(0.01f, d.ed->gain);
  EXPECT_EQ(1, d.ed->howling_state);
}

// Near speech (activity above 0.9) no longer counts candidates; above 0.95 it resets the gain
// to 1. Frames attenuated during speech are counted, and the status read clears the count.
TEST(EdHowling, SpeechActivityResetsGainAndCountsSuppressedFrames) {
  EdDriver d(16000);
  TavroRtcEd_EnableHowlingDetection(d.ed, 1);
  const std::vector<int16_t> tone = EdTone(20, 8000, 80 * 200);
  const std::vector<int16_t> far(80, 0);
  int f = 0;
  for (; f < 80; ++f) {
    std::vector<int16_t> near(tone.begin() + f * 80, tone.begin() + f * 80 + 80);
    d.Frame(far.data(), near.data(), nullptr, 0.5f);
  }
  ASSERT_EQ(1, d.ed->howling_state);
  ASSERT_LT(d.ed->gain, 0.02f);
  EXPECT_EQ(1024, TavroRtcEd_GetHowlingStatus(d.ed));
  for (int i = 0; i < 10; ++i, ++f) {
    std::vector<int16_t> near(tone.begin() + f * 80, tone.begin() + f * 80 + 80);
    d.Frame(far.data(), near.data(), nullptr, 0.92f);
  }
  EXPECT_EQ(0, TavroRtcEd_HowlingFlag(d.ed));
  EXPECT_LT(d.ed->gain, 0.02f);  // recovers by 1.002 per block only
  EXPECT_EQ(1024 + 10, TavroRtcEd_GetHowlingStatus(d.ed));
  EXPECT_EQ(1024, TavroRtcEd_GetHowlingStatus(d.ed));
  std::vector<int16_t> near(tone.begin() + f * 80, tone.begin() + f * 80 + 80);
  d.Frame(far.data(), near.data(), nullptr, 0.97f);
  EXPECT_EQ(1.0f, d.ed->gain);
  EXPECT_TRUE(std::equal(near.begin(), near.end(), tone.begin() + f * 80));
}

TEST(EdHowling, UpperBandZeroedWhileHowlingAt32k) {
  EdDriver d(32000);
  TavroRtcEd_EnableHowlingDetection(d.ed, 1);
  const std::vector<int16_t> tone = EdTone(20, 8000, 80 * 40);
  const std::vector<int16_t> far(80, 0);
  for (int f = 0; f < 40; ++f) {
    std::vector<int16_t> near(tone.begin() + f * 80, tone.begin() + f * 80 + 80);
    std::vector<int16_t> upper(80, 321);
    const int state_before = d.ed->howling_state;
    d.Frame(far.data(), near.data(), upper.data(), 0.5f);
    const bool howling = d.ed->howling_state == 1;
    for (int16_t v : upper) ASSERT_EQ(howling ? 0 : 321, v) << f << " " << state_before;
  }
  EXPECT_EQ(1, d.ed->howling_state);
  // A missing upper band is accepted.
  std::vector<int16_t> near(80, 100);
  d.Frame(far.data(), near.data(), nullptr, 0.5f);
}

// Mode 3: the share of loud far blocks with a loud near end, per window of 1250 blocks.
TEST(EdLargeEcho, ProbabilityFromLoudBlocks) {
  struct Case {
    const char* name;
    int mode;
    int far_loud_blocks;   // loud far blocks at the start of the window
    int near_loud_blocks;  // loud near blocks at the start of the window
    int expected;
    int tolerance;
  } cases[] = {
      {"too few loud far blocks", 3, 200, 1250, 1, 0},
      {"far and near loud", 3, 1250, 1250, 100, 0},
      {"near loud in 40 percent", 3, 1250, 500, 40, 2},
      {"other mode keeps the default", 1, 1250, 1250, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdDriver d(8000);
    TavroRtcEd_SetModeCore(d.ed, 0, c.mode);
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0, 1);
    const size_t samples = 1252 * ED_PART_LEN;
    std::vector<int16_t> far(samples), near(samples);
    for (size_t t = 0; t < samples; ++t) {
      const size_t block = t / ED_PART_LEN;
      far[t] = static_cast<int16_t>(
          block < static_cast<size_t>(c.far_loud_blocks) ? 500 * gauss(rng) : 0);
      near[t] = static_cast<int16_t>(
          block < static_cast<size_t>(c.near_loud_blocks) ? 500 * gauss(rng) : 0);
    }
    for (size_t f = 0; f + 80 <= samples; f += 80) {
      d.Frame(&far[f], &near[f], nullptr, 0.0f);
    }
    EXPECT_NEAR(c.expected, TavroRtcEd_LargeEchoProbability(d.ed), c.tolerance);
  }
}

// Full-scale noise and square waves with howling detection on, at every rate.
TEST(EdCore, ExtremeInputsStayDefined) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> full(-32768, 32767);
  for (int rate : {8000, 16000, 32000}) {
    EdDriver d(rate);
    TavroRtcEd_SetModeCore(d.ed, 0, 3);
    TavroRtcEd_EnableHowlingDetection(d.ed, 1);
    std::vector<int16_t> far(80), near(80), upper(80);
    for (int f = 0; f < 1500; ++f) {
      for (int i = 0; i < 80; ++i) {
        far[i] = static_cast<int16_t>(full(rng));
        near[i] = (f / 50) % 2 ? static_cast<int16_t>(full(rng))
                               : static_cast<int16_t>(((f * 80 + i) / 3) % 2 ? 32767 : -32768);
        upper[i] = static_cast<int16_t>(full(rng));
      }
      d.Frame(far.data(), near.data(), upper.data(), (f % 7) / 6.0f);
    }
    const int p = TavroRtcEd_LargeEchoProbability(d.ed);
    EXPECT_TRUE(p >= 0 && p <= 100) << p;
    EXPECT_GE(d.ed->gain, 0.01f);
    EXPECT_LE(d.ed->gain, 1.0f);
  }
}

}  // namespace
