// The detector's frame interface: initialisation guard, rate and frame-length validation and the
// decision it reports.
#include "common_audio/vad/vad.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "common_audio/vad/vad_core.h"
#include "speech_fixture.h"

namespace {

// The instance goes through three states here: null, created but not initialised, and ready. Calls
// in the first two give -1, and a ready instance still refuses a null frame or a mode outside 0 to
// 3.
TEST(TavroRtcVad, RefusesUseBeforeInitAndBadArguments) {
  EXPECT_EQ(-1, TavroRtcVad_Create(nullptr));
  EXPECT_EQ(-1, TavroRtcVad_Free(nullptr));
  EXPECT_EQ(-1, TavroRtcVad_Init(nullptr));
  EXPECT_EQ(-1, TavroRtcVad_set_mode(nullptr, 1));
  VadInst* vad = nullptr;
  ASSERT_EQ(0, TavroRtcVad_Create(&vad));
  const std::vector<int16_t> frame(480, 0);
  EXPECT_EQ(-1, TavroRtcVad_Process(vad, 16000, frame.data(), 160));  // before Init
  EXPECT_EQ(-1, TavroRtcVad_set_mode(vad, 1));
  ASSERT_EQ(0, TavroRtcVad_Init(vad));
  EXPECT_EQ(0, TavroRtcVad_Process(vad, 16000, frame.data(), 160));
  EXPECT_EQ(-1, TavroRtcVad_Process(vad, 16000, nullptr, 160));
  EXPECT_EQ(-1, TavroRtcVad_Process(nullptr, 16000, frame.data(), 160));
  EXPECT_EQ(0, TavroRtcVad_set_mode(vad, 3));
  EXPECT_EQ(-1, TavroRtcVad_set_mode(vad, 4));
  EXPECT_EQ(-1, TavroRtcVad_set_mode(vad, -1));
  EXPECT_EQ(0, TavroRtcVad_Free(vad));
}

TEST(TavroRtcVad, ValidRatesAndFrameLengths) {
  struct Case {
    int rate;
    int length;
    int expected;
  };
  // The refusals cover a length one sample off (161), zero, 40 ms (1920 at 48000 Hz), and rates
  // outside the supported set even when the length is an exact 10, 20 or 30 ms, as 441 is at 44100
  // Hz.
  const Case cases[] = {
      {16000, 160, 0},  {16000, 320, 0},  {16000, 480, 0},  {16000, 161, -1},
      {16000, 0, -1},   {8000, 80, 0},    {8000, 240, 0},   {32000, 960, 0},
      {48000, 480, 0},  {48000, 1440, 0}, {48000, 1920, -1}, {44100, 441, -1},
      {44100, 882, -1}, {44100, 1323, -1}, {22050, 220, -1},
  };
  VadInst* vad = nullptr;
  ASSERT_EQ(0, TavroRtcVad_Create(&vad));
  ASSERT_EQ(0, TavroRtcVad_Init(vad));
  // Longer than the largest length in the table, 1920, so no call names more samples than the
  // buffer holds.
  const std::vector<int16_t> frame(2000, 0);
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, TavroRtcVad_ValidRateAndFrameLength(c.rate, c.length))
        << c.rate << " " << c.length;
    if (c.expected != 0) {
      EXPECT_EQ(-1, TavroRtcVad_Process(vad, c.rate, frame.data(), c.length))
          << c.rate << " " << c.length;
    }
  }
  TavroRtcVad_Free(vad);
}

TEST(TavroRtcVad, HangoverDecisionsOfTheCoreAreReportedAsSpeech) {
  // The interface and a bare core see the same frames; wherever the core says 2 or more
  // (hangover), the interface says 1.
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_FALSE(speech.empty());
  VadInst* vad = nullptr;
  ASSERT_EQ(0, TavroRtcVad_Create(&vad));
  ASSERT_EQ(0, TavroRtcVad_Init(vad));
  ASSERT_EQ(0, TavroRtcVad_set_mode(vad, 2));
  VadCore core;
  ASSERT_EQ(0, TavroRtcVad_CoreInit(&core));
  ASSERT_EQ(0, TavroRtcVad_CoreSetMode(&core, 2));
  int hangovers = 0, speech_frames = 0;
  // Both detectors adapt from frame to frame, so they must see the same 10 ms frames in the same
  // order and under the same mode. The loop drops a partial last frame and stops after 30 s, at
  // most 3000 frames.
  for (size_t pos = 0; pos + 160 <= speech.size() && pos < 16000 * 30; pos += 160) {
    const int expected = TavroRtcVad_Classify16kHz(&core, &speech[pos], 160);
    const int got = TavroRtcVad_Process(vad, 16000, &speech[pos], 160);
    ASSERT_EQ(expected > 0 ? 1 : expected, got) << pos;
    hangovers += expected >= 2 ? 1 : 0;
    speech_frames += got == 1 ? 1 : 0;
  }
  // Without a hangover frame in the fixture, the comparison above would pass without testing how 2
  // and above map to 1.
  EXPECT_GT(hangovers, 0);
  EXPECT_GT(speech_frames, 100);
  TavroRtcVad_Free(vad);
}

}  // namespace
