#include "call_engine/video_stream.h"

#include <gtest/gtest.h>

#include "fake_peer_call_context.h"

namespace tavro {
namespace rtc {
namespace {

using testing::FakePeerCallContext;

class VideoStreamTest : public ::testing::Test {
 protected:
  video_packet_t packet(uint32_t seq, uint8_t flags = 0) {
    video_packet_t p;
    p.uid = 42;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    p.streamType = video_packet_t::VIDEO_STREAM_HIGH;
    p.flags = flags;
    return p;
  }
  int feed(VideoStream& s, uint32_t seq, uint8_t flags = 0) {
    auto p = packet(seq, flags);
    return s.onFilterPacket(p);
  }
  FakePeerCallContext ctx;
};

TEST_F(VideoStreamTest, PlacementTable) {
  VideoStream s(ctx, 0, 42, 256);
  EXPECT_EQ(0, feed(s, 65535));
  EXPECT_EQ(65535, s.baseSeq());
  EXPECT_EQ(0, s.nextSeq());
  EXPECT_EQ(0, feed(s, 0));  // across the wrap: new
  EXPECT_EQ(1, s.nextSeq());

  VideoStream w(ctx, 0, 42, 256);
  EXPECT_EQ(0, feed(w, 4744));
  for (uint32_t seq = 4745; seq < 5000; ++seq) {
    if (seq != 4990) feed(w, seq);
  }
  EXPECT_EQ(5000, w.nextSeq());
  EXPECT_EQ(0, feed(w, 4990));  // late, missing: accepted
  EXPECT_EQ(1, feed(w, 4990));  // duplicate
  int lost = w.lostCount();
  EXPECT_EQ(0, feed(w, 3900));  // 1100 before nextSeq counts as new and slides the window past it
  EXPECT_EQ(3901, w.nextSeq());
  EXPECT_EQ(lost, w.lostCount());

  VideoStream j(ctx, 0, 42, 256);
  for (uint32_t seq = 100; seq < 356; ++seq) {
    if (seq != 101) feed(j, seq);  // a full window with one hole
  }
  EXPECT_EQ(0, feed(j, 356 + 300));  // 300 ahead: the old window is dropped, nothing counted lost
  EXPECT_EQ(0, j.lostCount());
  EXPECT_EQ(657 - 256, j.baseSeq());
  EXPECT_EQ(1, feed(j, 657 - 257));  // now older than the window

  VideoStream k(ctx, 0, 42, 256);
  feed(k, 10);
  feed(k, 12);
  feed(k, 10 + 256 + 5);  // slides by 6 slots: 11, 13, 14 and 15 leave without their packet
  EXPECT_EQ(4, k.lostCount());
}

// The two placements addPacket chooses between, called on their own: a new number moves nextSeq
// and counts the slots it leaves behind; a late one fills its hole once.
TEST_F(VideoStreamTest, LateAndNewPlacements) {
  VideoStream s(ctx, 0, 42, 256);
  const int64_t t = static_cast<int64_t>(ctx.now);
  EXPECT_TRUE(s.advancePacket(t, 100, 7, true, false));  // opens the empty window
  EXPECT_EQ(100, s.baseSeq());
  EXPECT_TRUE(s.advancePacket(t, 103, 8, false, false));
  EXPECT_EQ(104, s.nextSeq());
  EXPECT_EQ(8u, s.slot(3).frameNumber);
  EXPECT_TRUE(s.normalPacket(t, 101, 7, true, true));
  EXPECT_EQ(7u, s.slot(1).frameNumber);
  EXPECT_FALSE(s.normalPacket(t, 101, 7, true, false));  // duplicate
  EXPECT_EQ(3, s.receivedCount());
  EXPECT_TRUE(s.advancePacket(t, 100 + 256 + 2, 9, false, false));  // slides by 3: 102 left missing
  EXPECT_EQ(1, s.lostCount());
  EXPECT_FALSE(s.normalPacket(t, 100, 7, true, false));  // now older than the window
}

// The media server may shuffle a stream's first packets: those sent before the one that opened
// the window (a key frame's leading packets) are taken while the window has room and has not slid.
TEST_F(VideoStreamTest, PacketsSentBeforeTheFirstArrivalAreTakenUntilTheWindowSlides) {
  VideoStream s(ctx, 0, 42, 256);
  EXPECT_EQ(0, feed(s, 3851));
  EXPECT_EQ(0, feed(s, 3852));
  EXPECT_EQ(0, feed(s, 3849));
  EXPECT_EQ(3849, s.baseSeq());
  EXPECT_EQ(3853, s.nextSeq());
  EXPECT_EQ(1, feed(s, 3849));  // duplicate
  EXPECT_EQ(1, feed(s, 3852));
  ctx.advance(50);
  ASSERT_EQ(1u, ctx.videoRequests.size());
  EXPECT_EQ(std::vector<uint16_t>{3850}, ctx.videoRequests[0].seqs);  // the gap only
  EXPECT_EQ(0, feed(s, 3850));
  EXPECT_EQ(1, feed(s, 3849 - 253));  // four filled + 253 slots do not fit 256
  EXPECT_EQ(0, feed(s, 3849 - 252));  // exactly fits
  EXPECT_EQ(3849 - 252, s.baseSeq());
  EXPECT_EQ(3853, s.nextSeq());

  VideoStream t(ctx, 0, 42, 256);
  feed(t, 10);
  feed(t, 10 + 256);  // slides by one
  EXPECT_EQ(11, t.baseSeq());
  EXPECT_EQ(1, feed(t, 9));  // older than a window that has moved on
  EXPECT_EQ(0, feed(t, 12));

  VideoStream w(ctx, 0, 42, 256);  // across the wrap
  feed(w, 1);
  EXPECT_EQ(0, feed(w, 65534));
  EXPECT_EQ(65534, w.baseSeq());
  EXPECT_EQ(2, w.nextSeq());
}

TEST_F(VideoStreamTest, OtherStreamTypeIsStopped) {
  VideoStream s(ctx, 1, 42, 256);
  EXPECT_EQ(1, feed(s, 5));  // a high-stream packet for the low stream
  EXPECT_EQ(-1, s.baseSeq());
}

TEST_F(VideoStreamTest, MissingPacketIsRequestedAtMostFiveTimesAtLeast50MsApart) {
  VideoStream s(ctx, 0, 42, 256);
  for (uint32_t seq = 1; seq <= 10; ++seq) {
    if (seq != 5) feed(s, seq);
  }
  uint64_t seenMissing = ctx.now;
  ctx.advance(50);
  ASSERT_EQ(1u, ctx.videoRequests.size());
  EXPECT_EQ(std::vector<uint16_t>{5}, ctx.videoRequests[0].seqs);
  EXPECT_LE(ctx.videoRequests[0].atMs - seenMissing, 50u);
  EXPECT_EQ(0, ctx.videoRequests[0].streamType);
  ctx.advance(5000);
  ASSERT_EQ(5u, ctx.videoRequests.size());
  for (size_t i = 1; i < ctx.videoRequests.size(); ++i) {
    EXPECT_GE(ctx.videoRequests[i].atMs - ctx.videoRequests[i - 1].atMs, 50u);
  }
}

TEST_F(VideoStreamTest, AnArrivalStopsRequestsAndMeasuresTheRetransmissionDelay) {
  VideoStream s(ctx, 0, 42, 256);
  feed(s, 1);
  feed(s, 3);
  ctx.advance(50);
  ASSERT_EQ(1u, ctx.videoRequests.size());
  ctx.advance(30);
  auto r = packet(2, video_packet_t::FLAG_REXFERRED | video_packet_t::FLAG_REXFER_REQ_TS);
  r.rexferReqTs = static_cast<uint32_t>(ctx.now - 30);
  EXPECT_EQ(0, s.onFilterPacket(r));
  EXPECT_EQ(183, s.rexferRtt());  // 0.1 * 30 + 0.9 * 200
  EXPECT_EQ(15, s.rexferRttDev());  // 0.1 * |183 - 30|
  ctx.advance(3000);
  EXPECT_EQ(1u, ctx.videoRequests.size());

  auto stale = packet(4, video_packet_t::FLAG_REXFERRED | video_packet_t::FLAG_REXFER_REQ_TS);
  stale.rexferReqTs = static_cast<uint32_t>(ctx.now - 12000);
  s.onFilterPacket(stale);
  EXPECT_EQ(183, s.rexferRtt());
}

TEST_F(VideoStreamTest, NoRequestsWhileTheServerRoundTripExceeds2000) {
  VideoStream s(ctx, 0, 42, 256);
  s.setVosRtt(2001);
  feed(s, 1);
  feed(s, 3);
  ctx.advance(500);
  EXPECT_TRUE(ctx.videoRequests.empty());
  s.setVosRtt(2000);
  ctx.advance(50);
  EXPECT_EQ(1u, ctx.videoRequests.size());
}

TEST_F(VideoStreamTest, SixtyFourDuplicatesAreDroppedAndTheSixtyFifthResets) {
  VideoStream s(ctx, 0, 42, 256);
  feed(s, 100);
  feed(s, 101);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(1, feed(s, 101));
  EXPECT_EQ(100, s.baseSeq());
  EXPECT_EQ(1, feed(s, 101));
  EXPECT_EQ(-1, s.baseSeq());
  EXPECT_EQ(0, feed(s, 7));  // a restarted sender is followed from its next packet

  VideoStream late(ctx, 0, 42, 256);
  feed(late, 100);
  ctx.advance(2001);
  EXPECT_EQ(1, feed(late, 100));  // any rejection more than 2 s after the last accepted packet
  EXPECT_EQ(-1, late.baseSeq());
}

TEST_F(VideoStreamTest, PlayoutDelayRampsToTheTargetOnTicksThatSawPackets) {
  ctx.minPlayoutDelay = 350;
  VideoStream s(ctx, 0, 42, 256);
  ASSERT_EQ(1u, ctx.playoutDelays.size());
  EXPECT_EQ(0, ctx.playoutDelays[0].second);
  ctx.advance(3000);  // ticks without packets do not advance the ramp
  EXPECT_EQ(1u, ctx.playoutDelays.size());
  uint32_t seq = 1;
  for (int tick = 0; tick < 6; ++tick) {
    feed(s, seq++);
    ctx.advance(1000);
  }
  std::vector<int> delays;
  for (const auto& d : ctx.playoutDelays) delays.push_back(d.second);
  EXPECT_EQ((std::vector<int>{0, 100, 200, 300, 350}), delays);
  EXPECT_FALSE(s.delayRamp());

  ctx.playoutResult = -1;
  VideoStream again(ctx, 0, 42, 256);  // a new stream for the same user starts from 0 again
  EXPECT_EQ(0, ctx.playoutDelays.back().second);
}

TEST_F(VideoStreamTest, WindowGrowsWithRateWhenFarFromTheHorizonAndTimersStopWithTheObject) {
  int before = ctx.liveTimers();
  {
    ctx.minPlayoutDelay = 3000;
    VideoStream s(ctx, 0, 42, 256);
    EXPECT_EQ(before + 1, ctx.liveTimers()) << "the statistics timer; no tick without a gap";
    uint32_t seq = 1;
    for (int tick = 0; tick < 30; ++tick) {
      for (int i = 0; i < 400; ++i) feed(s, seq++);
      ctx.advance(1000);
    }
    EXPECT_GT(s.windowLength(), 256);
    EXPECT_GT(s.packetRate(), 300.0);
  }
  EXPECT_EQ(before, ctx.liveTimers());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
