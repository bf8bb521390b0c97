// The presenter-report control step over a context double that records the options it is given.
#include "paced_sender/bitrate_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavro {
namespace pacing {
namespace {

struct BitrateContextDouble : IBitrateControllerContext {
  PresenterReportSignal signal;
  int profileBitrate = 500;
  std::vector<rtc::VideoNetOptions> applied;
  PresenterReportSignal& presenterReportSignal() override { return signal; }
  bool getVideoProfileOptions(rtc::VideoNetOptions& o) override {
    if (profileBitrate < 0) return false;
    o.bitrate = profileBitrate;
    return true;
  }
  int setVideoNetOptions(const rtc::VideoNetOptions& o) override {
    applied.push_back(o);
    return 0;
  }
};

rtc::protocol::PPresenterReport presenterReport(int lost, int up, int down) {
  rtc::protocol::PPresenterReport r;
  rtc::protocol::video_stat first;  // only the last entry counts
  first.lost = 50;
  r.stats.push_back(first);
  rtc::protocol::video_stat s;
  s.lost = static_cast<uint8_t>(lost);
  s.rate_up = static_cast<uint16_t>(up);
  s.rate_down = static_cast<uint16_t>(down);
  r.stats.push_back(s);
  return r;
}

TEST(BitrateController, ReportsMoveTheBitrateByTheLastEntry) {
  struct Case {
    int target, current, lost, up, down;
    int applied;  // -1: nothing applied
  } cases[] = {
      {500, 400, 2, 600, 0, 440},   // min(600, 400) x 1.1 = 440 > 420
      {500, 400, 2, 380, 0, -1},    // 418 is not above 420
      {500, 480, 0, 900, 0, -1},    // 480 >= 95 % of 500
      {500, 400, 10, 900, 0, -1},   // moderate loss holds
      {500, 500, 20, 0, 300, 315},  // heavy loss: min(300, 500) x 1.05
      {500, 500, 20, 0, 800, 525},  // rate_down above current still multiplies current
  };
  for (const Case& c : cases) {
    BitrateContextDouble ctx;
    ctx.profileBitrate = c.target;
    BitrateController ctl(ctx);
    EXPECT_EQ(ctl.target(), c.target);
    if (c.current != c.target) {
      // Bring current down through a heavy-loss report, then forget that application.
      ctx.signal.emit(0, presenterReport(15, 0, static_cast<int>(c.current / 1.05) + 1));
      ASSERT_EQ(ctl.current(), c.current);
      ctx.applied.clear();
    }
    ctx.signal.emit(1, presenterReport(c.lost, c.up, c.down));
    if (c.applied < 0) {
      EXPECT_TRUE(ctx.applied.empty()) << c.lost << " " << c.up;
      EXPECT_EQ(ctl.current(), c.current);
      continue;
    }
    ASSERT_EQ(ctx.applied.size(), 1u);
    const rtc::VideoNetOptions& o = ctx.applied[0];
    EXPECT_EQ(o.bitrate, c.applied);
    EXPECT_EQ(ctl.current(), c.applied);
    EXPECT_EQ(o.codec, -1);
    EXPECT_EQ(o.width, -1);
    EXPECT_EQ(o.height, -1);
    EXPECT_EQ(o.frameRate, -1);
    for (int m : o.more) EXPECT_EQ(m, -1);
    EXPECT_EQ(ctl.target(), c.target);
  }
}

TEST(BitrateController, EmptyReportAndMissingProfileAndTeardown) {
  BitrateContextDouble ctx;
  ctx.profileBitrate = -1;
  {
    BitrateController ctl(ctx);
    EXPECT_EQ(ctl.target(), BitrateController::kStartBitrate);
    ctx.signal.emit(0, rtc::protocol::PPresenterReport());
    EXPECT_TRUE(ctx.applied.empty());
    ctl.setTargetBitrate(600);
    EXPECT_EQ(ctl.current(), 600);
    ASSERT_EQ(ctx.applied.size(), 1u);
    EXPECT_EQ(ctx.applied[0].bitrate, 600);
  }
  // Destroyed controllers are disconnected: a report after them reaches nobody.
  ctx.signal.emit(0, presenterReport(20, 0, 100));
  EXPECT_EQ(ctx.applied.size(), 1u);
}

}  // namespace
}  // namespace pacing
}  // namespace tavro
