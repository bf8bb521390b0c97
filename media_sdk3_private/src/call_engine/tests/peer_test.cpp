/*
 * Feeds hand-built audio, video and data stream packets to a Peer and compares its return codes
 * and state with what a fake call context recorded. The builders stamp packets from the context's
 * clock, and the Peer works against that same context, so a test steers time by changing `now`.
 * Profile is set before a Peer is built, because its video screener is already present or absent
 * right after construction. Statistics entry 0 is the audio one and entry 1 the video one.
 */
#include "call_engine/peer.h"

#include <gtest/gtest.h>

#include <limits>

#include "fake_peer_call_context.h"
#include "log_lines.h"

namespace tavro {
namespace rtc {
namespace {

using testing::FakePeerCallContext;

class PeerTest : public ::testing::Test {
 protected:
  // The receive time is taken when the packet is built, so move the clock first and build the
  // packet afterwards.
  audio_packet_t audio(uint32_t seq) {
    audio_packet_t p;
    p.uid = 42;
    p.seq = seq;
    p.codec = 3;
    p.recvTs = static_cast<int64_t>(ctx.now);
    return p;
  }
  video_packet_t video(uint32_t seq, video_packet_t::VIDEO_STREAM_TYPE type, uint8_t flags = 0) {
    video_packet_t p;
    p.uid = 42;
    p.seq = seq;
    p.streamType = type;
    p.flags = flags;
    p.recvTs = static_cast<int64_t>(ctx.now);
    return p;
  }
  data_stream_packet_t message(uint16_t stream, uint32_t seq, const std::string& payload) {
    data_stream_packet_t p;
    p.uid = 42;
    p.streamId = stream;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    // Hands over a temporary copy, so a caller can send the same string many times, as the byte
    // bound test does with its 1024-byte block.
    p.setPayload(std::string(payload));
    return p;
  }
  // GoogleTest builds a new fixture for each test, so counters and recorded calls start fresh. As
  // a member it also outlives the Peer objects local to a test body.
  FakePeerCallContext ctx;
};

TEST_F(PeerTest, LocallyMutedAudioOnlyMovesTheHeartbeat) {
  Peer peer(ctx, 42);
  peer.state().flags.set(PeerState::LocalMuteAudio);
  ctx.now = 123456;
  auto p = audio(1);
  // A result of 1 stops the packet here; 0 lets it go on. The mute takes effect before statistics,
  // the first frame report and creation of the retransmission object, which is why all of those
  // stay untouched below.
  EXPECT_EQ(1, peer.onFilterAudioPacket(p));
  EXPECT_EQ(123456u, peer.state().heartbeatMs);
  EXPECT_EQ(0, ctx.stats[0]->packets);
  EXPECT_FALSE(peer.state().flags.test(PeerState::FirstAudioFrame));
  EXPECT_TRUE(ctx.firstAudio.empty());
  EXPECT_EQ(nullptr, peer.audioRexfer());
}

TEST_F(PeerTest, FirstAudioFrameIsReportedOnceAndDuplicatesStop) {
  testing::log_lines log;
  // Places the join 250 ms before the current time, which gives the elapsed value expected in both
  // the callback and the log line.
  ctx.joinStart = static_cast<uint32_t>(ctx.now - 250);
  Peer peer(ctx, 42);
  auto p = audio(1);
  EXPECT_EQ(0, peer.onFilterAudioPacket(p));
  auto again = audio(1);
  EXPECT_NE(0, peer.onFilterAudioPacket(again));
  auto next = audio(2);
  EXPECT_EQ(0, peer.onFilterAudioPacket(next));
  ASSERT_EQ(1u, ctx.firstAudio.size());
  EXPECT_EQ(250, ctx.firstAudio[0].second);
  EXPECT_EQ(1u, log.with("onFirstRemoteAudioFrame uid 42 codec 3 elapsed 250").size());
  // Sequences 1 and 2 count; the repeated 1 was stopped before it reached the statistics.
  EXPECT_EQ(2, ctx.stats[0]->packets);
  ASSERT_NE(nullptr, peer.audioRexfer());
}

TEST_F(PeerTest, VideoStreamFollowsTheReceivedTypeInUnifiedReception) {
  ctx.profile = 1;
  Peer peer(ctx, 42);
  // Held as a reference across the stream switch: the statistics object is reset in place, not
  // replaced.
  auto& videoStat = *ctx.stats[1];
  auto h = video(1, video_packet_t::VIDEO_STREAM_HIGH);
  EXPECT_EQ(0, peer.onFilterVideoPacket(h));
  ASSERT_NE(nullptr, peer.videoStream());
  EXPECT_EQ(0, peer.videoStream()->streamType());

  // A retransmission of another stream type changes nothing but the heartbeat.
  ctx.now += 10;
  auto r = video(2, video_packet_t::VIDEO_STREAM_LOW, video_packet_t::FLAG_REXFERRED);
  EXPECT_EQ(1, peer.onFilterVideoPacket(r));
  EXPECT_EQ(0, peer.actualStreamType());
  EXPECT_EQ(ctx.now, peer.state().heartbeatMs);

  // The wanted low stream arrives: a new stream object and fresh statistics.
  peer.state().expectedStreamType = 1;
  // Sequence 500 is far from 1 yet accepted, as the new stream object starts with no memory of the
  // high stream's numbering. The flag on this packet is what sets LastRxVideoSource.
  auto l = video(500, video_packet_t::VIDEO_STREAM_LOW, video_packet_t::FLAG_FROM_VOS_VIDEO);
  EXPECT_EQ(0, peer.onFilterVideoPacket(l));
  EXPECT_EQ(1, peer.videoStream()->streamType());
  EXPECT_EQ(1, peer.actualStreamType());
  EXPECT_EQ(1, videoStat.resets);
  EXPECT_TRUE(peer.state().flags.test(PeerState::LastRxVideoSource));
  // Counts the high packet and the low one, not the retransmission. The fake's reset only raises
  // its own counter, so the total survives it.
  EXPECT_EQ(2, videoStat.packets);
}

TEST_F(PeerTest, ScreenedVideoOutsideUnifiedReceptionAndUnknownProfilePassesThrough) {
  ctx.profile = 0;
  Peer peer(ctx, 42);
  ASSERT_NE(nullptr, peer.videoScreener());
  auto v = video(1, video_packet_t::VIDEO_STREAM_HIGH);
  EXPECT_EQ(0, peer.onFilterVideoPacket(v));
  auto dup = video(1, video_packet_t::VIDEO_STREAM_HIGH);
  EXPECT_EQ(1, peer.onFilterVideoPacket(dup));
  // With profile 0 duplicates are caught by the screener alone; the stream object belongs to
  // profile 1.
  EXPECT_EQ(nullptr, peer.videoStream());

  ctx.profile = 5;
  Peer odd(ctx, 43);
  EXPECT_EQ(nullptr, odd.videoScreener());
  auto w = video(1, video_packet_t::VIDEO_STREAM_HIGH);
  EXPECT_EQ(0, odd.onFilterVideoPacket(w));
}

TEST_F(PeerTest, ResetVideoStreamOutsideUnifiedReceptionOnlyWarns) {
  testing::log_lines log;
  ctx.profile = 0;
  Peer peer(ctx, 42);
  peer.resetVideoStream();
  EXPECT_EQ(1u, log.with("[pm] resetVideoStream expects role of 1 but 0 detected").size());
  ctx.profile = 1;
  Peer live(ctx, 43);
  // This peer has profile 1 but has received no video, so the call gets past the role check and
  // ends in the other message.
  live.resetVideoStream();
  EXPECT_EQ(1u, log.with("[pm] resetVideoStream is not necessary.").size());
}

TEST_F(PeerTest, VosRttHasAFloorOf200) {
  ctx.profile = 1;
  Peer peer(ctx, 42);
  // One packet of each kind has to pass first, so that the audio retransmission object and the
  // video stream exist to be read below.
  auto a = audio(1);
  peer.onFilterAudioPacket(a);
  auto v = video(1, video_packet_t::VIDEO_STREAM_HIGH);
  peer.onFilterVideoPacket(v);
  peer.updateVosRtt(150);
  EXPECT_EQ(200, peer.videoStream()->vosRtt());
  EXPECT_EQ(200, peer.audioRexfer()->vosRtt());
  peer.updateVosRtt(350);
  EXPECT_EQ(350, peer.videoStream()->vosRtt());
  EXPECT_EQ(350, peer.audioRexfer()->vosRtt());
}

TEST_F(PeerTest, NakIntervalIsThreeTimesTheDelayWithAFloorOf100) {
  struct Case {
    uint16_t delay;
    uint64_t interval;
  };
  // The interval is max(100, 3 x delay): 33 gives 99 and is raised to 100, 34 gives 102, 200 gives
  // 600.
  for (const Case& c : {Case{0, 100}, Case{33, 100}, Case{34, 102}, Case{200, 600}}) {
    FakePeerCallContext local;
    Peer peer(local, 42);
    peer.setDelay(c.delay);
    auto m1 = message(0x8001, 1, "a");
    // The builder stamps from the fixture's clock, while this peer runs on the local context, so
    // the time is set again.
    m1.recvTs = static_cast<int64_t>(local.now);
    peer.onFilterDataStreamPacket(m1);
    local.now += 1;
    // Skipping 2 opens the gap that the NAKs ask for.
    auto m3 = message(0x8001, 3, "c");
    m3.recvTs = static_cast<int64_t>(local.now);
    peer.onFilterDataStreamPacket(m3);
    uint64_t t0 = local.now;
    // The first check sends at once, the one a millisecond short of the interval stays silent, and
    // the one exactly on it repeats: two NAKs in total.
    peer.checkStreamMessage(t0);
    peer.checkStreamMessage(t0 + c.interval - 1);
    peer.checkStreamMessage(t0 + c.interval);
    ASSERT_EQ(2u, local.naks.size()) << c.delay;
    EXPECT_EQ(std::vector<uint32_t>{2}, local.naks[0].seqs);
    EXPECT_EQ(42u, local.naks[0].peer);
    EXPECT_EQ(7u, local.naks[0].uid);
    EXPECT_EQ(99u, local.naks[0].cid);
    EXPECT_EQ(0x8001, local.naks[0].stream);
    // The NAK carries the low 32 bits of the time passed to the check.
    EXPECT_EQ(static_cast<uint32_t>(t0), local.naks[0].nak_ts);
  }
}

// 3 x 21900 ms is past 16 bits: the interval holds at its largest value rather than wrapping to
// 164 ms, so no second NAK follows within a second.
TEST_F(PeerTest, NakIntervalOfAVeryLongDelayDoesNotWrap) {
  FakePeerCallContext local;
  Peer peer(local, 42);
  peer.setDelay(21900);
  auto m1 = message(0x8001, 1, "a");
  m1.recvTs = static_cast<int64_t>(local.now);
  peer.onFilterDataStreamPacket(m1);
  auto m3 = message(0x8001, 3, "c");
  m3.recvTs = static_cast<int64_t>(local.now);
  peer.onFilterDataStreamPacket(m3);
  const uint64_t t0 = local.now;
  // Checks every 50 ms. With a wrapped interval of 164 ms, the check at t0 + 200 would already
  // send a second NAK.
  for (uint64_t t = t0; t <= t0 + 1000; t += 50) peer.checkStreamMessage(t);
  EXPECT_EQ(1u, local.naks.size());
}

TEST_F(PeerTest, EmptyFirstSentMessageDropsTheStreamState) {
  Peer peer(ctx, 42);
  auto m1 = message(0x8001, 1, "a");
  EXPECT_EQ(0, peer.onFilterDataStreamPacket(m1));
  auto m2 = message(0x8001, 2, "b");
  EXPECT_EQ(1, peer.onFilterDataStreamPacket(m2));
  EXPECT_EQ(1u, peer.dataStreamCount());
  auto empty = message(0x8001, 3, "");
  EXPECT_EQ(1, peer.onFilterDataStreamPacket(empty));
  EXPECT_EQ(0u, peer.dataStreamCount());
  auto m9 = message(0x8001, 9, "z");
  EXPECT_EQ(0, peer.onFilterDataStreamPacket(m9));  // a fresh screener takes 9 as its start
}

// A user owns at most five data streams (its engine's stream numbers 1 to 5): messages on other
// numbers, or on the same numbers with other flags once five streams are held, are dropped and
// counted, with one log line for the burst; the five go on.
TEST_F(PeerTest, AUserOwnsAtMostFiveDataStreams) {
  Peer peer(ctx, 42);
  for (uint16_t n = 1; n <= 5; ++n) {
    auto m = message(static_cast<uint16_t>(0x8000 | n), 1, "open");
    EXPECT_EQ(0, peer.onFilterDataStreamPacket(m));
  }
  // Starts capturing after the five streams are open, so only lines from the burst are counted.
  testing::log_lines logs;
  std::vector<uint16_t> others;
  for (uint16_t flags : {0x0000, 0x4000, 0xC000}) {
    for (uint16_t n = 1; n <= 5; ++n) others.push_back(static_cast<uint16_t>(flags | n));
  }
  for (uint16_t n = 6; n <= 49; ++n) others.push_back(static_cast<uint16_t>(0x8000 | n));
  // Three other flag values times five numbers make 15, and numbers 6 to 49 add 44.
  ASSERT_EQ(59u, others.size());  // 64 ids in all
  for (uint16_t id : others) {
    auto m = message(id, 1, "more");
    EXPECT_EQ(1, peer.onFilterDataStreamPacket(m)) << id;
    // The clock moves after each message, so the last one arrived 10 ms before the final time. The
    // whole burst spans 590 ms and still gives a single log line.
    ctx.now += 10;
  }
  EXPECT_EQ(5u, peer.dataStreamCount());
  EXPECT_EQ(59u, peer.droppedStreamMessages());
  EXPECT_EQ(1u, logs.with("streams per user").size());
  EXPECT_EQ(ctx.now - 10, peer.state().heartbeatMs);  // the user was heard all the same
  auto next = message(0x8003, 2, "two");
  EXPECT_EQ(1, peer.onFilterDataStreamPacket(next));
  // The five opening messages returned 0 and are not recorded here. A later message in order
  // returns 1 because the peer delivers it through the context itself.
  ASSERT_EQ(1u, ctx.messages.size());
  EXPECT_EQ("two", ctx.messages[0].data);
}

// The bytes held behind the gaps of one user's streams have a bound of their own, below the sum
// of the streams' bounds; a stream that goes returns its share, and giving the gaps up frees all.
TEST_F(PeerTest, DataStreamsOfOneUserShareAByteBound) {
  Peer peer(ctx, 42);
  const std::string kilo(1024, 'k');
  for (uint16_t n = 1; n <= 5; ++n) {
    const uint16_t id = static_cast<uint16_t>(0x8000 | n);
    auto first = message(id, 1, "start");
    peer.onFilterDataStreamPacket(first);
    // Sequence 2 never comes, so everything from 3 on waits behind the gap. Each stream is offered
    // 998 x 1024 = 1021952 bytes, and the result is 1 whether a message is kept or discarded.
    for (uint32_t seq = 3; seq <= 1000; ++seq) {
      auto m = message(id, seq, kilo);
      EXPECT_EQ(1, peer.onFilterDataStreamPacket(m));
    }
    EXPECT_LE(peer.dataStreamScreener(id)->bufferedBytes(), StreamMessageScreener::kMaxBufferedBytes);
  }
  EXPECT_LE(peer.dataStreamBufferedBytes(), Peer::kMaxDataStreamBytes);
  // The slack of 4096 bytes allows for a last message that no longer fits; the check shows that
  // the shared bound was really reached.
  EXPECT_GE(peer.dataStreamBufferedBytes(), Peer::kMaxDataStreamBytes - 4096);
  const size_t first = peer.dataStreamScreener(0x8001)->bufferedBytes();
  ASSERT_GT(first, 0u);
  const size_t before = peer.dataStreamBufferedBytes();
  auto end = message(0x8001, 2000, "");
  EXPECT_EQ(1, peer.onFilterDataStreamPacket(end));  // an empty first-sent message drops the stream
  EXPECT_EQ(before - first, peer.dataStreamBufferedBytes());
  // Five seconds on, the gaps are given up, and the streams themselves go along with their bytes.
  peer.checkStreamMessage(ctx.now + 5000);
  EXPECT_EQ(0u, peer.dataStreamBufferedBytes());
  EXPECT_EQ(0u, peer.dataStreamCount());
}

TEST_F(PeerTest, VideoReceivedBytesIsSmoothedAndNeverOverflows) {
  Peer peer(ctx, 42);
  protocol::PRemoteVideoStat stat;
  stat.uid = 42;
  stat.value2 = 8000;
  stat.value4 = 70000;  // frame rate cut to 16 bits
  stat.value6 = 640;
  stat.value7 = 360;
  peer.updateVideoStats(stat);
  // The average starts from zero and a new value weighs one eighth: 8000 / 8 = 1000. This is
  // smoothing, not a change from bits to bytes, as the settled value below shows.
  EXPECT_EQ(1000u, peer.videoReceivedBytes());
  EXPECT_EQ(640, peer.width());
  EXPECT_EQ(360, peer.height());
  // 70000 - 65536 leaves 4464.
  EXPECT_EQ(static_cast<uint16_t>(70000), peer.frameRate());
  stat.value2 = std::numeric_limits<int32_t>::max();
  // A weighted sum of values this large passes 32 bits, so a narrow intermediate would show up
  // here. After 200 rounds the starting difference has shrunk to less than one, leaving only
  // rounding below the maximum.
  for (int i = 0; i < 200; ++i) peer.updateVideoStats(stat);
  uint32_t settled = peer.videoReceivedBytes();
  EXPECT_GT(settled, 2000000000u);
  EXPECT_LE(settled, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
}

TEST_F(PeerTest, SubscriptionBitsTable) {
  struct Case {
    uint32_t mask;
    bool muteAudio;
    bool muteVideo;
    uint64_t expected;
    int bits;
  };
  // Bit 1 is audio; bits 2 and 4 are video. Expected type 1 selects bit 2 and the other types
  // listed select 4, so mask 4 with type 1 becomes 2. A mute removes its own kind, and a kind
  // absent from the mask is not added.
  const Case cases[] = {
      {0, false, false, 0, 0},  {1 | 4, false, false, 0, 1 | 4}, {1 | 2, false, false, 1, 1 | 2},
      {1 | 4, false, false, 2, 1 | 4}, {1 | 4, true, false, 0, 4},    {1 | 4, false, true, 1, 1},
      {4, false, false, 1, 2},
  };
  for (const Case& c : cases) {
    PeerState s;
    s.flags.set(PeerState::LocalMuteAudio, c.muteAudio);
    s.flags.set(PeerState::LocalMuteVideo, c.muteVideo);
    s.expectedStreamType = c.expected;
    EXPECT_EQ(c.bits, Peer::getSubscribedStreams(c.mask, s)) << c.mask << " " << c.expected;
  }
}

TEST_F(PeerTest, ListenerStatEmitsAudioVideoAndSyncSignals) {
  Peer peer(ctx, 42);
  sigslot::has_slots<sigslot::thread::st> slots;
  std::vector<std::tuple<uint32_t, int, int, int>> syncs;
  int audioStats = 0;
  int videoStats = 0;
  ctx.signalBus.audioVideoSyncSignal.connect(&slots, [&](uint32_t uid, int a, int v, int m) {
    syncs.emplace_back(uid, a, v, m);
  });
  ctx.signalBus.audioListenerStatSignal.connect(&slots,
                                                [&](uint32_t, const protocol::simple_receive_stat_data&) { ++audioStats; });
  ctx.signalBus.videoListenerStatSignal.connect(&slots,
                                                [&](uint32_t, const protocol::simple_receive_stat_data&) { ++videoStats; });
  ctx.stats[0]->complete = true;
  ctx.stats[0]->result.jitter95 = 80;
  ctx.stats[0]->result.lost800 = 12;
  // Only audio has a complete result at this point, so the sync signal carries -1 for both video
  // figures.
  peer.onListenerStat(ctx.now, 42);
  ctx.stats[1]->complete = true;
  ctx.stats[1]->result.jitter95 = 40;
  ctx.stats[1]->result.jitter100 = 90;
  // The audio result stays complete in the fake, so audio is reported again beside the first video
  // result. That makes two audio signals and one video signal.
  peer.onListenerStat(ctx.now, 42);
  ASSERT_EQ(2u, syncs.size());
  EXPECT_EQ(std::make_tuple(42u, 80, -1, -1), syncs[0]);
  EXPECT_EQ(std::make_tuple(42u, 80, 40, 90), syncs[1]);
  EXPECT_EQ(12, peer.lostRate());
  EXPECT_EQ(2, audioStats);
  EXPECT_EQ(1, videoStats);
}

TEST_F(PeerTest, MoveTakesEveryOwnedObject) {
  ctx.profile = 1;
  Peer peer(ctx, 42);
  auto a = audio(1);
  peer.onFilterAudioPacket(a);
  auto m = message(0x8001, 1, "x");
  peer.onFilterDataStreamPacket(m);
  // The retransmission object and one data stream exist before the move, so finding them in the
  // target and not in the source proves a transfer and not a copy.
  Peer moved(std::move(peer));
  EXPECT_NE(nullptr, moved.audioRexfer());
  EXPECT_EQ(1u, moved.dataStreamCount());
  EXPECT_EQ(nullptr, peer.audioRexfer());  // NOLINT(bugprone-use-after-move): the source is left empty
  EXPECT_EQ(0u, peer.dataStreamCount());   // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
