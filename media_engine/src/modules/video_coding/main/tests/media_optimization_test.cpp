// The sender's frame dropper and media optimisation: the leaky bucket's cases, the drop
// patterns, the input frame rate, and real x264 frame sizes against a target.
#include <gtest/gtest.h>

#include <memory>

#include "modules/video_coding/main/source/frame_dropper.h"
#include "modules/video_coding/main/source/media_optimization.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {

class FrameDropperPeer {
 public:
  static void SetDropRatio(FrameDropper* d, float q) { d->_dropRatio.filtered = q; }
};

namespace {

using media_optimization::MediaOptimization;
using media_optimization::ProtectionSelector;

TEST(FrameDropper, SmallSteadyFramesNeverDrop) {
  FrameDropper dropper;
  dropper.SetRates(300, 30);
  for (int i = 0; i < 300; ++i) {
    dropper.Leak(30);
    ASSERT_FALSE(dropper.DropFrame()) << i;
    dropper.Fill(1250, true);  // 10 kbit
    ASSERT_LE(dropper.accumulator(), 10.0f + 1e-3f);
  }
}

TEST(FrameDropper, KeyFrameIsSpreadOverFifteenChunks) {
  FrameDropper dropper;
  dropper.Fill(18750, false);  // 150 kbit
  EXPECT_EQ(15, dropper.large_frame_count());
  EXPECT_FLOAT_EQ(10.0f, dropper.large_frame_chunk());
  EXPECT_FLOAT_EQ(0.0f, dropper.accumulator());
  // Each leak at 30 fps drains 10 kbit and lets one chunk of 10 in: with delta frames of 10 kbit
  // on top, the bucket rises by one chunk a frame and reaches the key frame's size only after 15.
  for (int i = 0; i < 15; ++i) {
    dropper.Leak(30);
    dropper.Fill(1250, true);
    EXPECT_NEAR(10.0f * (i + 1), dropper.accumulator(), 1e-3f) << i;
  }
  EXPECT_EQ(0, dropper.large_frame_count());
  dropper.Leak(30);
  dropper.Fill(1250, true);
  EXPECT_NEAR(150.0f, dropper.accumulator(), 1e-3f);
}

TEST(FrameDropper, DropPatternFollowsTheRatio) {
  struct Case {
    float ratio;
    const char* pattern;  // D dropped, K kept
  };
  const Case cases[] = {
      {0.75f, "DDDKDDDK"},
      {0.25f, "DKKKDKKK"},
      {0.5f, "DKDKDKDK"},
      {0.0f, "KKKKKKKK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    FrameDropper dropper;
    std::string got;
    for (int i = 0; i < 8; ++i) {
      FrameDropperPeer::SetDropRatio(&dropper, c.ratio);
      got += dropper.DropFrame() ? 'D' : 'K';
    }
    EXPECT_EQ(c.pattern, got);
  }
}

TEST(FrameDropper, DisabledNeverDropsAndKeepsItsBucket) {
  FrameDropper dropper;
  dropper.Enable(false);
  FrameDropperPeer::SetDropRatio(&dropper, 0.9f);
  for (int i = 0; i < 30; ++i) {
    dropper.Fill(100000, i % 10 != 0);
    dropper.Leak(30);
    EXPECT_FALSE(dropper.DropFrame());
  }
  EXPECT_EQ(0.0f, dropper.accumulator());
  EXPECT_EQ(0, dropper.large_frame_count());
}

TEST(FrameDropper, OverflowStartsDropping) {
  FrameDropper dropper;
  dropper.SetRates(300, 30);
  int dropped = 0;
  // 30 kbit frames at a 10 kbit/frame budget: a third of them fit.
  for (int i = 0; i < 300; ++i) {
    dropper.Leak(30);
    if (dropper.DropFrame()) {
      ++dropped;
      continue;
    }
    dropper.Fill(3750, true);
  }
  EXPECT_GT(dropped, 150);
  EXPECT_LE(dropper.accumulator(), 3 * 300.0f);
}

TEST(MediaOptimization, InputFrameRate) {
  ManualClock clock(1000000);
  MediaOptimization mo(&clock);
  mo.Reset();
  EXPECT_EQ(0u, mo.InputFrameRate());
  mo.SetEncodingData(1000000, 300000, 640, 480, 30, 1, 1460);
  for (int i = 0; i < 60; ++i) {
    mo.DropFrame();
    clock.AdvanceMs(40);
  }
  EXPECT_EQ(25u, mo.InputFrameRate());
  mo.Reset();
  EXPECT_EQ(0u, mo.InputFrameRate());
}

TEST(ProtectionSelector, MethodByFlags) {
  ManualClock clock(1000000);
  ProtectionSelector selector(&clock);
  EXPECT_EQ(media_optimization::kNone, selector.SelectedType());
  struct Case {
    bool fec, nack;
    media_optimization::VCMProtectionMethodEnum type;
  };
  const Case cases[] = {{true, true, media_optimization::kNackFec},
                        {false, true, media_optimization::kNack},
                        {true, false, media_optimization::kFec},
                        {false, false, media_optimization::kNone}};
  for (const Case& c : cases) {
    selector.SetProtectionMethod(c.fec, c.nack);
    EXPECT_EQ(c.type, selector.SelectedType());
  }
  EXPECT_EQ(1, selector.MaxFramesFec());
  EXPECT_EQ(0, selector.RequiredProtectionFactorK());
}

// x264 at 1.2 Mbit/s offered at 30 fps to a dropper set to 600 kbit/s: what is kept carries the
// target. Only kept pictures are encoded, as a sender would.
TEST(MediaOptimization, RealFramesKeptCarryTheTargetRate) {
  ManualClock clock(1000000);
  MediaOptimization mo(&clock);
  mo.SetEncodingData(2000000, 600000, 1280, 720, 30, 1, 1460);
  mo.EnableFrameDropper(true);
  test::X264Config config;
  config.width = 1280;
  config.height = 720;
  config.bitrate_kbps = 1200;
  config.keyint = 60;
  test::X264Clip clip(config);
  uint64_t kept_bits = 0;
  int kept = 0;
  const int kFrames = 300;  // 10 s
  for (int i = 0; i < kFrames; ++i) {
    // 33.33 ms per frame on whole milliseconds.
    clock.AdvanceMs(i % 3 == 0 ? 34 : 33);
    if (mo.DropFrame()) continue;
    const test::EncodedUnit unit = clip.Next();
    kept_bits += unit.bytes.size() * 8;
    ++kept;
    mo.UpdateWithEncodedData(static_cast<int>(unit.bytes.size()), i * 3000,
                             unit.type == test::PictureType::kIdr ? kVideoFrameKey
                                                                  : kVideoFrameDelta);
  }
  const double kept_bps = kept_bits / 10.0;
  EXPECT_NEAR(600000.0, kept_bps, 600000.0 * 0.2) << kept << " frames kept";
  EXPECT_LT(kept, kFrames);
}

}  // namespace
}  // namespace TavroRTC
