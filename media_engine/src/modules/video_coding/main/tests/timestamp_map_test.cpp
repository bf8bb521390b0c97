// The timestamp map of the decode callback and the decode-time filter of the timing.
#include <gtest/gtest.h>

#include <cstdint>

#include "modules/video_coding/main/source/codec_timer.h"
#include "modules/video_coding/main/source/timestamp_map.h"

namespace TavroRTC {
namespace {

int g_data[16];

void* Data(int i) { return &g_data[i]; }

TEST(VCMTimestampMap, HoldsItsLengthAndLosesTheOldestBeyond) {
  VCMTimestampMap map(0);  // 0 or less: 10
  EXPECT_EQ(map.Length(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(map.Add(1000 + i, Data(i)), 0) << i;
  EXPECT_EQ(map.Add(1010, Data(10)), -1);  // the 11th loses the first
  EXPECT_EQ(map.Pop(1000), nullptr);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(map.Pop(1000 + i), Data(i)) << i;
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_EQ(map.Pop(1005), nullptr);
}

TEST(VCMTimestampMap, PoppingDropsOlderEntriesAndStopsAtNewerOnes) {
  VCMTimestampMap map(8);
  map.Add(100, Data(0));
  map.Add(200, Data(1));
  map.Add(300, Data(2));
  // Older than every entry: none, and nothing is dropped.
  EXPECT_EQ(map.Pop(50), nullptr);
  // A newer one drops the entries on the way.
  EXPECT_EQ(map.Pop(200), Data(1));
  EXPECT_EQ(map.Pop(100), nullptr);
  // Not present but between entries: the older ones go, the newer one stays.
  map.Add(400, Data(3));
  EXPECT_EQ(map.Pop(350), nullptr);
  EXPECT_EQ(map.Pop(300), nullptr);
  EXPECT_EQ(map.Pop(400), Data(3));
  EXPECT_TRUE(map.IsEmpty());
}

TEST(VCMTimestampMap, OrdersTimestampsAcrossTheWrap) {
  VCMTimestampMap map(4);
  map.Add(0xFFFFF000u, Data(0));  // a picture that never came back
  map.Add(0x00000800u, Data(1));
  // The entry from before the wrap is older, not larger: it is dropped on the way.
  EXPECT_EQ(map.Pop(0x00000800u), Data(1));
  EXPECT_TRUE(map.IsEmpty());
}

TEST(VCMCodecTimer, KeepsTheWindowedMaximumAfterTheIgnoredSamples) {
  VCMCodecTimer timer;
  struct Sample {
    int64_t now_ms;
    int32_t duration;
    int32_t required;
  };
  const Sample samples[] = {
      // Five samples after a reset are ignored.
      {1000, 50, 0}, {1010, 50, 0}, {1020, 50, 0}, {1030, 50, 0}, {1040, 50, 0},
      // Within one second: 10, then 30, and 20 keeps 30.
      {1050, 10, 10}, {1100, 30, 30}, {1200, 20, 30},
      // Later seconds each start a history entry; the window reaches back 10 s.
      {2100, 5, 30}, {3100, 8, 30}, {12100, 4, 30}, {13100, 3, 8}, {13101, 2, 4},
  };
  for (const Sample& s : samples) {
    EXPECT_EQ(timer.StopTimer(s.now_ms - s.duration, s.now_ms), s.duration);
    EXPECT_EQ(timer.RequiredDecodeTimeMs(), s.required) << "at " << s.now_ms;
  }
  timer.Reset();
  EXPECT_EQ(timer.RequiredDecodeTimeMs(), 0);
}

}  // namespace
}  // namespace TavroRTC
