#include "modules/video_processing/main/interface/frame_decimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace {

// Arrivals at 30 fps on the fake tick clock; "D" for a dropped frame, "k" for a kept one.
std::string Arrivals(FrameDecimator* decimator, int frames) {
  std::string pattern;
  for (int i = 0; i < frames; ++i) {
    TickTime::fake_ticks = 1000000000LL + i * 1000000000LL / 30;
    decimator->UpdateIncomingFrameRate();
    pattern += decimator->DropFrame() ? 'D' : 'k';
  }
  return pattern;
}

class FrameDecimatorTest : public ::testing::Test {
 protected:
  void SetUp() override { TickTime::UseFakeClock(1000); }
  void TearDown() override { TickTime::use_fake_clock_ = false; }
  FrameDecimator decimator_;
};

TEST_F(FrameDecimatorTest, HalvesThirtyFramesPerSecondAtTargetFifteen) {
  decimator_.SetTargetFrameRate(15);
  const std::string pattern = Arrivals(&decimator_, 150);
  // The first frame has no rate yet; from then on every second frame goes.
  EXPECT_EQ('k', pattern[0]);
  for (size_t i = 2; i < pattern.size(); ++i) {
    ASSERT_NE(pattern[i], pattern[i - 1]) << pattern;
  }
  EXPECT_EQ(15u, decimator_.DecimatedFrameRate());
  EXPECT_EQ(30u, decimator_.InputFrameRate());
}

TEST_F(FrameDecimatorTest, TargetDecidesWhatIsDropped) {
  struct Case {
    uint32_t target;
    bool enabled;
    int result;
    int dropped_after_first;  // of 89 frames
  } cases[] = {
      {30, true, 0, 0},  // at the incoming rate
      {60, true, 0, 0},
      {0, true, -3, 0},  // refused: the target stays 30
      {15, false, 0, 0},
  };
  for (const Case& c : cases) {
    FrameDecimator decimator;
    decimator.EnableTemporalDecimation(c.enabled);
    EXPECT_EQ(c.result, decimator.SetTargetFrameRate(c.target)) << "target " << c.target;
    const std::string pattern = Arrivals(&decimator, 90).substr(1);
    EXPECT_EQ(c.dropped_after_first, std::count(pattern.begin(), pattern.end(), 'D'))
        << "target " << c.target << ": " << pattern;
  }
}

TEST_F(FrameDecimatorTest, MaximumLimitsTarget) {
  EXPECT_EQ(-3, decimator_.SetMaxFrameRate(0));
  EXPECT_EQ(0, decimator_.SetMaxFrameRate(10));
  decimator_.SetTargetFrameRate(25);
  Arrivals(&decimator_, 60);
  EXPECT_EQ(10u, decimator_.DecimatedFrameRate());
  decimator_.Reset();
  EXPECT_EQ(0u, decimator_.InputFrameRate());
}

}  // namespace
}  // namespace TavroRTC
