/*
 * Runs the AudioFrameOperations helpers on small inputs whose results are worked out by hand, so a
 * change in rounding, saturation or interleaving shows up as a wrong sample. The frame-based
 * conversions report success as 0 with num_channels_ updated, or refuse with -1; the raw-buffer
 * ones are judged by their output alone. Several tests place a marker value just behind the
 * expected output to catch a write that runs too far. Each test builds its own data, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {
namespace {

TEST(AudioFrameOperations, MonoToStereoFrameFitsUpToTheCapacity) {
  AudioFrame frame;
  frame.samples_per_channel_ = 1920;
  // A ramp from -960 to 959 makes every sample distinct, so one overwritten before it is read
  // cannot go unnoticed. Doubled, the frame takes 2 * 1920 = 3840 values; 1921 per channel would
  // need 3842.
  for (int i = 0; i < 1920; ++i) frame.data_[i] = static_cast<int16_t>(i - 960);
  ASSERT_EQ(AudioFrameOperations::MonoToStereo(&frame), 0);
  EXPECT_EQ(frame.num_channels_, 2);
  for (int i = 0; i < 1920; ++i) {
    ASSERT_EQ(frame.data_[2 * i], i - 960) << i;
    ASSERT_EQ(frame.data_[2 * i + 1], i - 960) << i;
  }

  AudioFrame too_long;
  too_long.samples_per_channel_ = 1921;
  too_long.data_[0] = 4;
  // The refusal must come before any write: duplicating the first sample would have put 4 into
  // data_[1].
  EXPECT_EQ(AudioFrameOperations::MonoToStereo(&too_long), -1);
  EXPECT_EQ(too_long.num_channels_, 1);
  EXPECT_EQ(too_long.data_[1], 0);

  AudioFrame stereo;
  stereo.num_channels_ = 2;
  EXPECT_EQ(AudioFrameOperations::MonoToStereo(&stereo), -1);
}

TEST(AudioFrameOperations, StereoToMonoRoundsTowardMinusInfinity) {
  AudioFrame frame;
  frame.num_channels_ = 2;
  frame.samples_per_channel_ = 3;
  // The pair sums are -1, 65534 and -65535. Halved and rounded down they give -1, 32767 and
  // -32768; truncation toward zero would give 0 and -32767 for the first and last.
  const int16_t in[] = {-1, 0, 32767, 32767, -32768, -32767};
  for (int i = 0; i < 6; ++i) frame.data_[i] = in[i];
  ASSERT_EQ(AudioFrameOperations::StereoToMono(&frame), 0);
  EXPECT_EQ(frame.num_channels_, 1);
  EXPECT_EQ(frame.data_[0], -1);
  EXPECT_EQ(frame.data_[1], 32767);  // the sum is taken in 32 bits
  EXPECT_EQ(frame.data_[2], -32768);
  EXPECT_EQ(AudioFrameOperations::StereoToMono(&frame), -1) << "mono is refused";
}

TEST(AudioFrameOperations, UpAndDownMixTable) {
  const std::vector<int16_t> mono = {1, -2, 3};
  const std::vector<int16_t> stereo = {1, 3, -2, -4};
  // Going to two channels averages neighbouring pairs: (-1 - 2) / 2 = -1.5 becomes -2. Going to
  // one averages all four: -11 / 4 = -2.75 becomes -3.
  const std::vector<int16_t> quad = {1, 3, 5, 7, -1, -2, -3, -5};
  struct Case {
    const char* name;
    const std::vector<int16_t>* src;
    int src_channels, samples, dst_channels;
    bool up;
    // Its size also marks where writing must stop; an empty list means the call leaves even out[0]
    // alone.
    std::vector<int16_t> expected;
  } cases[] = {
      {"1->2", &mono, 1, 3, 2, true, {1, 1, -2, -2, 3, 3}},
      {"2->4", &stereo, 2, 2, 4, true, {1, 1, 3, 3, -2, -2, -4, -4}},
      {"1->4", &mono, 1, 1, 4, true, {1, 1, 1, 1}},
      {"1->3", &mono, 1, 2, 3, true, {1, 1, 1, -2, -2, -2}},
      {"1->6", &mono, 1, 1, 6, true, {1, 1, 1, 1, 1, 1}},
      {"2->3 does nothing", &stereo, 2, 1, 3, true, {}},
      {"2->1", &stereo, 2, 2, 1, false, {2, -3}},
      {"4->2", &quad, 4, 2, 2, false, {2, 6, -2, -4}},
      {"4->1", &quad, 4, 2, 1, false, {4, -3}},
      {"3->1", &mono, 3, 1, 1, false, {0}},  // (1 - 2 + 3) / 3 truncated
      {"4->3 does nothing", &quad, 4, 1, 3, false, {}},
  };
  for (const Case& c : cases) {
    // The longest expected output is 8 values, so the marker read behind it stays inside these 16.
    std::vector<int16_t> out(16, 99);
    if (c.up) {
      AudioFrameOperations::UpmixChannels(c.src->data(), c.src_channels, c.samples, c.dst_channels,
                                          out.data());
    } else {
      AudioFrameOperations::DownmixChannels(c.src->data(), c.src_channels, c.samples,
                                            c.dst_channels, out.data());
    }
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(out[i], c.expected[i]) << c.name;
    EXPECT_EQ(out[c.expected.size()], 99) << c.name << ": wrote past its output";
  }
}

TEST(AudioFrameOperations, MonoToStereoBufferRunsInPlace) {
  int16_t buffer[8] = {1, 2, 3, 4};
  // Source and destination are the same array, so a front-to-back expansion would overwrite the 2
  // with the second 1 before reading it.
  AudioFrameOperations::MonoToStereo(buffer, 4, buffer);
  const int16_t expected[8] = {1, 1, 2, 2, 3, 3, 4, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], expected[i]);
}

TEST(AudioFrameOperations, ScaleWrapsAndScaleWithSatSaturates) {
  AudioFrame frame;
  frame.num_channels_ = 2;
  frame.samples_per_channel_ = 1;
  frame.data_[0] = 20000;
  frame.data_[1] = -20000;
  ASSERT_EQ(AudioFrameOperations::ScaleWithSat(2.0f, &frame), 0);
  EXPECT_EQ(frame.data_[0], 32767);
  EXPECT_EQ(frame.data_[1], -32768);

  frame.data_[0] = 20000;
  frame.data_[1] = 100;
  ASSERT_EQ(AudioFrameOperations::Scale(2.0f, 0.5f, &frame), 0);
  // 40000 does not fit 16 bits and wraps to 40000 - 65536 = -25536.
  EXPECT_EQ(frame.data_[0], static_cast<int16_t>(40000)) << "no saturation";
  EXPECT_EQ(frame.data_[1], 50);

  frame.num_channels_ = 1;
  EXPECT_EQ(AudioFrameOperations::Scale(2.0f, 2.0f, &frame), -1);
}

TEST(AudioFrameOperations, MuteZeroesSamplesAndEnergy) {
  AudioFrame frame;
  frame.samples_per_channel_ = 2;
  frame.num_channels_ = 2;
  // The fifth value lies behind the 2 * 2 used samples and must survive the mute.
  for (int i = 0; i < 5; ++i) frame.data_[i] = 9;
  frame.energy_ = 1000;
  AudioFrameOperations::Mute(&frame);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frame.data_[i], 0);
  EXPECT_EQ(frame.data_[4], 9);
  EXPECT_EQ(frame.energy_, 0u);
}

}  // namespace
}  // namespace TavroRTC
