#include "modules/video_render/include/video_render_frames.h"

#include <gtest/gtest.h>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_render/include/incoming_video_stream.h"
#include "modules/video_render/include/video_render_defines.h"
#include "render_test_support.h"
#include "system_wrappers/interface/clock.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

using render_test::MakeFrame;

const uint32_t kRemoteStream = 42;
const uint32_t kTicks = 90;

class VideoRenderFramesTest : public ::testing::Test {
 protected:
  VideoRenderFramesTest() : clock_(100000 * 1000) {}

  int Add(VideoRenderFrames* q, uint32_t ts, int64_t renderMs, int kind = 0, int index = -1) {
    I420VideoFrame frame;
    MakeFrame(&frame, ts, renderMs);
    frame.set_frame_kind(kind);
    frame.set_stream_index(index);
    return q->AddFrame(frame);
  }
  // Releases one frame so that the queue has a release history.
  void Prime(VideoRenderFrames* q, uint32_t ts, int kind = 0, int index = -1) {
    ASSERT_EQ(1, Add(q, ts, clock_.NowMs(), kind, index));
    I420VideoFrame* f = q->FrameToRender();
    ASSERT_NE(nullptr, f);
    q->ReturnFrame(f);
  }

  ManualClock clock_;
};

TEST_F(VideoRenderFramesTest, OfDueFramesOnlyTheNewestIsDeliveredAndTheOthersRecycled) {
  VideoRenderFrames q(kRemoteStream, &clock_);
  Prime(&q, 90000);
  clock_.AdvanceMs(1000);
  for (uint32_t i = 1; i <= 3; ++i) Add(&q, 90000 + i * 33 * kTicks, clock_.NowMs());
  I420VideoFrame* f = q.FrameToRender();
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(90000u + 99 * kTicks, f->timestamp());
  EXPECT_EQ(0u, q.IncomingCount());
  EXPECT_EQ(2u, q.EmptyCount());  // the two older due ones (the primed frame was reused)
  q.ReturnFrame(f);
  EXPECT_EQ(nullptr, q.FrameToRender());
}

TEST_F(VideoRenderFramesTest, RefusesOldFutureAndTooManyFrames) {
  tavro::test::TraceCollector traces;
  {
    VideoRenderFrames q(kRemoteStream, &clock_);
    // Old frames are taken only into an empty queue.
    EXPECT_EQ(1, Add(&q, 1000, clock_.NowMs() - 501));
    EXPECT_EQ(-1, Add(&q, 2000, clock_.NowMs() - 501));
    EXPECT_EQ(2, Add(&q, 3000, clock_.NowMs() - 500));
    EXPECT_EQ(-1, Add(&q, 4000, clock_.NowMs() + 10001));
    EXPECT_EQ(3, Add(&q, 5000, clock_.NowMs() + 10000));
    EXPECT_EQ(2u, q.Dropped());
  }
  EXPECT_EQ(1, traces.Count("AddFrame: too old frame, timestamp=2000. 1 dropped"));
  VideoRenderFrames q(kRemoteStream, &clock_);
  for (int i = 1; i <= VideoRenderFrames::kMaxFrames; ++i) ASSERT_EQ(i, Add(&q, i * 3000, clock_.NowMs()));
  EXPECT_EQ(-1, Add(&q, 101 * 3000, clock_.NowMs()));
  EXPECT_EQ(1u, q.Dropped());
  // Spare frames are reused: after a release, a new frame allocates nothing and is taken.
  I420VideoFrame* f = q.FrameToRender();
  q.ReturnFrame(f);
  EXPECT_EQ(0u, q.IncomingCount());
  EXPECT_EQ(1, Add(&q, 200 * 3000, clock_.NowMs()));
  EXPECT_LE(1, traces.Count("too many frames"));
}

// Frames one second apart wait for their turn unless the queue is long enough to release them
// at once: the local preview at 32 frames, a remote stream held for its expected delay at more
// than 40.
TEST_F(VideoRenderFramesTest, LongQueuesReleaseAtOnce) {
  struct Case {
    uint32_t stream;
    int queued;
    uint32_t expectedTicks;
    bool released;
  } cases[] = {
      {kLocalRenderStreamId, 31, 0, false},
      {kLocalRenderStreamId, 32, 0, true},
      {kRemoteStream, 40, 18000 * 200, false},
      {kRemoteStream, 41, 18000 * 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream << " with " << c.queued);
    VideoRenderFrames q(c.stream, &clock_);
    Prime(&q, 90000);
    q.SetExpectedDelay(c.expectedTicks);
    for (int i = 1; i <= c.queued; ++i) Add(&q, 90000 + i * 1000 * kTicks, clock_.NowMs());
    I420VideoFrame* f = q.FrameToRender();
    EXPECT_EQ(c.released, f != nullptr);
    if (f) {
      // The head goes; the shorter queue holds the rest again.
      EXPECT_EQ(90000u + 1000 * kTicks, f->timestamp());
      q.ReturnFrame(f);
    }
  }
}

TEST_F(VideoRenderFramesTest, StreamIndexChangeAndLiveJumpReleaseAtOnce) {
  {
    VideoRenderFrames q(kRemoteStream, &clock_);
    Prime(&q, 90000, 0, 0);
    // The first frame of stream 0 after the unindexed start goes at once, a later one waits.
    Add(&q, 90000 + 5000 * kTicks, clock_.NowMs(), 0, 0);
    I420VideoFrame* f = q.FrameToRender();
    ASSERT_NE(nullptr, f);
    q.ReturnFrame(f);
    Add(&q, 90000 + 10000 * kTicks, clock_.NowMs(), 0, 0);
    EXPECT_EQ(nullptr, q.FrameToRender());
    q.ReleaseAllFrames();
    Prime(&q, 90000, 0, 0);
    Add(&q, 90000 + 5000 * kTicks, clock_.NowMs(), 0, 1);
    f = q.FrameToRender();
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, f->stream_index());
    EXPECT_EQ(1, q.LiveCount());
    q.ReturnFrame(f);
  }
  {
    // A live frame 400 ms after the previous one jumps ahead once.
    VideoRenderFrames q(kRemoteStream, &clock_);
    Prime(&q, 90000, 6);
    ASSERT_EQ(1, q.LiveCount());
    Add(&q, 90000 + 400 * kTicks, clock_.NowMs(), 6);
    I420VideoFrame* f = q.FrameToRender();
    ASSERT_NE(nullptr, f);
    EXPECT_LE(5, q.LiveCount());
    q.ReturnFrame(f);
    // The jump is spent: the next frame as far ahead waits.
    Add(&q, 90000 + 800 * kTicks, clock_.NowMs(), 6);
    EXPECT_EQ(nullptr, q.FrameToRender());
  }
}

TEST_F(VideoRenderFramesTest, ExpectedDelayAndFrameDelayBounds) {
  IncomingVideoStream stream(0, kRemoteStream, &clock_);
  EXPECT_EQ(-1, stream.SetExpectedRenderDelay(-1));
  EXPECT_EQ(0, stream.SetExpectedRenderDelay(200));
  EXPECT_EQ(200, stream.GetExpectedRenderDelay());
  VideoRenderFrames q(kRemoteStream, &clock_);
  EXPECT_EQ(-1, q.SetRenderDelay(9));
  EXPECT_EQ(-1, q.SetRenderDelay(501));
  EXPECT_EQ(0, q.SetRenderDelay(500));

  tavro::test::TraceCollector traces;
  const struct {
    int64_t delay;
    int stored;
  } delays[] = {{6000, 6000}, {70000, 65535}, {-20, -20}, {100, 100}};
  for (const auto& d : delays) {
    stream.CalcFrameDelay(clock_.NowMs() - d.delay);
    EXPECT_EQ(d.stored, stream.FrameDelay()) << d.delay;
  }
  EXPECT_EQ(2, traces.Count("too long"));
  EXPECT_EQ(1, traces.Count("frame delayed -20"));
}

}  // namespace
}  // namespace TavroRTC
