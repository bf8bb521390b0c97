#include "call_engine/rexfer_ticker.h"

#include <gtest/gtest.h>

#include "call_engine/audio_dwlink_rexfer.h"
#include "call_engine/video_stream.h"
#include "fake_peer_call_context.h"

namespace tavro {
namespace rtc {
namespace {

using testing::FakePeerCallContext;

class RexferTickerTest : public ::testing::Test {
 protected:
  RexferTickerTest() { ctx.profile = 1; }
  int feedVideo(VideoStream& s, uint32_t seq) {
    video_packet_t p;
    p.uid = 42;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    p.streamType = video_packet_t::VIDEO_STREAM_HIGH;
    return s.onFilterPacket(p);
  }
  int feedAudio(AudioDLinkRexfer& r, uint32_t seq) {
    audio_packet_t p;
    p.uid = 42;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    return r.onFilterPacket(p);
  }
  size_t requestsFor(uint16_t seq) const {
    size_t n = 0;
    for (const auto& r : ctx.videoRequests) {
      for (uint16_t s : r.seqs) n += s == seq ? 1 : 0;
    }
    return n;
  }
  FakePeerCallContext ctx;
};

// While every packet arrives nothing ticks. A gap starts the tick; it stops at the first tick
// after the missing packet arrived, or after the packet's last request, and nothing wakes until
// the next gap.
TEST_F(RexferTickerTest, TicksOnlyWhileAGapWaitsAndStopsOnceNoneDoes) {
  const int idleTimers = ctx.liveTimers();
  VideoStream s(ctx, 0, 42, 256);
  for (uint32_t seq = 1; seq <= 10; ++seq) feedVideo(s, seq);
  ctx.advance(5000);
  EXPECT_FALSE(ctx.ticker.running());
  EXPECT_EQ(0u, ctx.ticker.ticks());
  EXPECT_EQ(idleTimers + 1, ctx.liveTimers()) << "the statistics timer alone";

  // 11 goes missing: requested on the next tick; its arrival ends the ticks.
  feedVideo(s, 12);
  EXPECT_TRUE(ctx.ticker.running());
  ctx.advance(50);
  EXPECT_EQ(1u, requestsFor(11));
  feedVideo(s, 11);
  ctx.advance(50);
  EXPECT_FALSE(ctx.ticker.running());
  const uint64_t ticks = ctx.ticker.ticks();
  EXPECT_EQ(2u, ticks);
  ctx.advance(10000);
  EXPECT_EQ(ticks, ctx.ticker.ticks()) << "no tick without a gap";

  // 13 never comes: five requests, then the ticks end with them.
  feedVideo(s, 14);
  ctx.advance(10000);
  EXPECT_EQ(5u, requestsFor(13));
  EXPECT_FALSE(ctx.ticker.running());
  const uint64_t afterGiveUp = ctx.ticker.ticks();
  ctx.advance(10000);
  EXPECT_EQ(afterGiveUp, ctx.ticker.ticks());

  // While the media server's round trip forbids requests a gap does not tick; a round trip that
  // allows them again starts the tick for the packet still missing.
  s.setVosRtt(2001);
  feedVideo(s, 16);
  ctx.advance(1000);
  EXPECT_FALSE(ctx.ticker.running());
  EXPECT_EQ(0u, requestsFor(15));
  s.setVosRtt(300);
  EXPECT_TRUE(ctx.ticker.running());
  ctx.advance(50);
  EXPECT_EQ(1u, requestsFor(15));
}

// The video and the audio tracker share the one timer: a tick serves both, and it stops only
// when neither has a gap waiting. A tracker that goes leaves the tick at once.
TEST_F(RexferTickerTest, VideoAndAudioShareOneTimer) {
  const int idleTimers = ctx.liveTimers();
  auto video = std::make_unique<VideoStream>(ctx, 0, 42, 256);
  AudioDLinkRexfer audio(ctx, 42, 128);
  feedVideo(*video, 1);
  feedVideo(*video, 3);
  feedAudio(audio, 100);
  feedAudio(audio, 102);
  EXPECT_EQ(idleTimers + 2, ctx.liveTimers()) << "the video statistics timer and one tick";
  ctx.advance(50);
  ASSERT_EQ(1u, ctx.videoRequests.size());
  ASSERT_EQ(1u, ctx.audioRequests.size());
  EXPECT_EQ(ctx.videoRequests[0].atMs, ctx.audioRequests[0].atMs);
  feedAudio(audio, 101);
  ctx.advance(50);
  EXPECT_TRUE(ctx.ticker.running()) << "video 2 still waits";
  EXPECT_TRUE(ctx.ticker.awake(video.get()));
  EXPECT_FALSE(ctx.ticker.awake(&audio));
  video.reset();
  EXPECT_FALSE(ctx.ticker.running());
  EXPECT_EQ(idleTimers, ctx.liveTimers());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
