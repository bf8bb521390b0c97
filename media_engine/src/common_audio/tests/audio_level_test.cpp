/*
 * Feeds AudioLevel synthetic frames with one known peak and checks the level it reports, from 0 to
 * 9. A new level shows only after eleven ComputeLevel calls, so the tests feed whole groups of 11
 * frames and read Level at the end of a group. A loud peak fades over several groups of silence,
 * while Clear drops it at once.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common_audio/audio_level.h"

namespace TavroRTC {
namespace {

AudioFrame FrameWithPeak(int16_t peak) {
  AudioFrame frame;
  frame.samples_per_channel_ = 160;
  frame.num_channels_ = 1;
  frame.data_[37] = peak;
  // The neighbour has half the size and the other sign, so the peak stays the largest magnitude.
  // For -32768 the negation runs in int, giving 16384 here without overflow.
  frame.data_[38] = static_cast<int16_t>(-peak / 2);
  return frame;
}

// The level after each of `publications` publications (11 calls each).
std::vector<int> Publications(AudioLevel* meter, const AudioFrame& first, const AudioFrame& rest,
                              int publications) {
  std::vector<int> levels;
  for (int call = 0; call < 11 * publications; ++call) {
    meter->ComputeLevel(call == 0 ? first : rest);
    if (call % 11 == 10) levels.push_back(meter->Level());
  }
  return levels;
}

TEST(AudioLevel, FullScaleFrameThenSilenceDecays) {
  AudioLevel meter;
  const std::vector<int> levels = Publications(&meter, FrameWithPeak(32767), FrameWithPeak(0), 6);
  EXPECT_EQ(levels, (std::vector<int>{9, 5, 2, 1, 0, 0}));
}

TEST(AudioLevel, QuietPeaksTable) {
  const struct {
    int16_t peak;
    int level;
  } cases[] = {{300, 1}, {800, 1}, {250, 0}, {-32768, 9}, {5500, 4}, {12000, 6}};
  for (const auto& c : cases) {
    AudioLevel meter;
    const AudioFrame frame = FrameWithPeak(c.peak);
    // The same frame throughout must hold its level over three publications, without drift.
    for (int level : Publications(&meter, frame, frame, 3)) EXPECT_EQ(level, c.level) << c.peak;
  }
}

TEST(AudioLevel, NothingIsPublishedBeforeTheEleventhFrame) {
  AudioLevel meter;
  const AudioFrame loud = FrameWithPeak(32767);
  for (int i = 0; i < 10; ++i) {
    meter.ComputeLevel(loud);
    EXPECT_EQ(meter.Level(), 0) << i;
  }
  meter.ComputeLevel(loud);
  EXPECT_EQ(meter.Level(), 9);
  meter.Clear();
  EXPECT_EQ(meter.Level(), 0);
  for (int i = 0; i < 11; ++i) meter.ComputeLevel(FrameWithPeak(0));
  EXPECT_EQ(meter.Level(), 0) << "the peak went with Clear";
}

TEST(AudioLevel, StereoFramesCountEverySample) {
  AudioLevel meter;
  AudioFrame frame;
  frame.samples_per_channel_ = 80;
  frame.num_channels_ = 2;
  frame.data_[159] = 12000;  // the last right sample
  frame.data_[160] = 32767;  // beyond the frame
  for (int i = 0; i < 11; ++i) meter.ComputeLevel(frame);
  // 12000 gives 6 as in the table above; counting the sample beyond the frame would give 9.
  EXPECT_EQ(meter.Level(), 6);
}

}  // namespace
}  // namespace TavroRTC
