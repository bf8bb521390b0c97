// The sliding-window rate counter.
#include <gtest/gtest.h>

#include "modules/utility/interface/rate_statistics.h"

namespace TavroRTC {
namespace {

TEST(RateStatistics, BitsPerSecondOverTheWindow) {
  RateStatistics stats(1000, 8000.0f);
  EXPECT_FALSE(stats.IsInitialized());
  for (int64_t now = 0; now < 1000; ++now) stats.Update(1250, now);
  EXPECT_TRUE(stats.IsInitialized());
  EXPECT_EQ(10000000u, stats.Rate(999));
  // Half a second later half the data has left the window, which keeps its length.
  EXPECT_EQ(5000000u, stats.Rate(1499));
  // After a whole second of silence nothing is left.
  EXPECT_EQ(0u, stats.Rate(2000));
}

TEST(RateStatistics, UnavailableUntilEnoughData) {
  RateStatistics stats(1000, 8000.0f);
  EXPECT_EQ(0u, stats.Rate(0));
  stats.Update(1000, 100);
  EXPECT_EQ(0u, stats.Rate(100));  // a window of 1 ms
  EXPECT_EQ(0u, stats.Rate(600));  // one sample, shorter than the window
  EXPECT_EQ(8000u, stats.Rate(1099));
  stats.Update(1000, 300);
  EXPECT_EQ(16000u, stats.Rate(1099));
}

TEST(RateStatistics, OldUpdatesAreIgnored) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(500, 1000);
  stats.Update(500, 1500);
  stats.Rate(2200);  // the window now starts at 1201
  stats.Update(100000, 1100);
  EXPECT_EQ(4000u, stats.Rate(2200));
}

TEST(RateStatistics, WindowSize) {
  RateStatistics stats(1000, 8000.0f);
  EXPECT_FALSE(stats.SetWindowSize(0, 0));
  EXPECT_FALSE(stats.SetWindowSize(1001, 0));
  for (int64_t now = 0; now < 1000; ++now) stats.Update(10, now);
  ASSERT_TRUE(stats.SetWindowSize(100, 999));
  EXPECT_EQ(80000u, stats.Rate(999));
  stats.Reset();
  EXPECT_FALSE(stats.IsInitialized());
  EXPECT_EQ(0u, stats.Rate(999));
}

}  // namespace
}  // namespace TavroRTC
