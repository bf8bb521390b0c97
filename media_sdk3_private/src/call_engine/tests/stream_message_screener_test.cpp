#include "call_engine/stream_message_screener.h"

#include <gtest/gtest.h>

#include "call_engine/peer.h"
#include "fake_peer_call_context.h"

namespace tavro {
namespace rtc {
namespace {

using testing::FakePeerCallContext;

constexpr uint16_t kReliable = 0x8001;
constexpr uint16_t kUnreliable = 0x0002;

class StreamMessageScreenerTest : public ::testing::Test {
 protected:
  StreamMessageScreenerTest() {
    ctx.signalBus.streamMessageErrorSignal.connect(
        &slots, [this](const signal::DataStreamEventData& e) { errors.push_back(e); });
  }
  data_stream_packet_t message(uint16_t stream, uint32_t seq, const std::string& payload = "") {
    data_stream_packet_t p;
    p.uid = 42;
    p.streamId = stream;
    p.seq = seq;
    p.recvTs = static_cast<int64_t>(ctx.now);
    p.setPayload(payload.empty() ? "m" + std::to_string(seq) : std::string(payload));
    return p;
  }
  int feed(StreamMessageScreener& s, uint16_t stream, uint32_t seq) {
    auto p = message(stream, seq);
    return s.onFilterPacket(p);
  }
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (const auto& m : ctx.messages) out.push_back(m.data);
    return out;
  }
  FakePeerCallContext ctx;
  sigslot::has_slots<sigslot::thread::st> slots;
  std::vector<signal::DataStreamEventData> errors;
};

TEST_F(StreamMessageScreenerTest, ReliableInOrderDuplicatesAndTooFarAhead) {
  StreamMessageScreener s(ctx, 42, kReliable);
  EXPECT_EQ(0, feed(s, kReliable, 1));  // the start: the call manager delivers it
  EXPECT_EQ(1, feed(s, kReliable, 2));
  EXPECT_EQ(1, feed(s, kReliable, 3));
  EXPECT_EQ((std::vector<std::string>{"m2", "m3"}), delivered());
  EXPECT_EQ(1, feed(s, kReliable, 3));     // duplicate
  EXPECT_EQ(1, feed(s, kReliable, 1004));  // more than 1000 ahead of lastSeq
  EXPECT_EQ(2u, ctx.messages.size());
  EXPECT_EQ(0u, s.bufferedCount());
}

TEST_F(StreamMessageScreenerTest, UnreliableStreamPassesOutOfOrderButNotTwice) {
  StreamMessageScreener s(ctx, 42, kUnreliable);
  EXPECT_EQ(0, feed(s, kUnreliable, 5));
  EXPECT_EQ(0, feed(s, kUnreliable, 3));
  EXPECT_EQ(0, feed(s, kUnreliable, 4));
  EXPECT_EQ(1, feed(s, kUnreliable, 4));
  ctx.advance(9000);
  s.sweep(ctx.now, true);
  EXPECT_EQ(1, feed(s, kUnreliable, 3));  // still remembered within ten seconds
  ctx.advance(1000);
  s.sweep(ctx.now, true);
  EXPECT_EQ(0, feed(s, kUnreliable, 3));
  EXPECT_FALSE(s.checkStreamBroken(ctx.now + 100000));  // never counts as broken
}

TEST_F(StreamMessageScreenerTest, GapIsAskedForAndFilledInOrder) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  EXPECT_EQ(1, feed(s, kReliable, 3));
  EXPECT_EQ(1u, s.bufferedCount());
  std::vector<uint32_t> seqs;
  EXPECT_EQ(1, s.getResendSeqList(ctx.now, 100, seqs));
  EXPECT_EQ(std::vector<uint32_t>{2}, seqs);
  seqs.clear();
  EXPECT_EQ(0, s.getResendSeqList(ctx.now + 99, 100, seqs));
  EXPECT_EQ(1, s.getResendSeqList(ctx.now + 100, 100, seqs));
  EXPECT_EQ(1, feed(s, kReliable, 2));
  EXPECT_EQ((std::vector<std::string>{"m2", "m3"}), delivered());
  EXPECT_EQ(0u, s.nakCount());
}

TEST_F(StreamMessageScreenerTest, GapGivenUpAfterFiveSecondsReportsThenDeliversTheBuffer) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  feed(s, kReliable, 3);
  uint64_t found = ctx.now;
  EXPECT_FALSE(s.checkStreamBroken(found + 4999));
  EXPECT_TRUE(s.checkStreamBroken(found + 5000));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(42u, errors[0].uid);
  EXPECT_EQ(kReliable, errors[0].streamId);
  EXPECT_EQ(117, errors[0].code);
  EXPECT_EQ(1, errors[0].missed);
  EXPECT_EQ(1, errors[0].cached);
  EXPECT_EQ(std::vector<std::string>{"m3"}, delivered());
}

TEST_F(StreamMessageScreenerTest, GapFoundLateIsGivenUpRatherThanTakenForIdle) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  ctx.advance(3000);  // message 3 comes long after the last in-order one
  feed(s, kReliable, 3);
  const uint64_t found = ctx.now;
  // Past the idle time of message 1 but within the give-up time of number 2: still waiting.
  EXPECT_FALSE(s.checkStreamBroken(found + 2500));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(s.checkStreamBroken(found + 5000));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(1, errors[0].missed);
  EXPECT_EQ(1, errors[0].cached);
  EXPECT_EQ(std::vector<std::string>{"m3"}, delivered());
}

TEST_F(StreamMessageScreenerTest, IdleStreamIsReportedOnceWithZeroCounts) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  EXPECT_FALSE(s.checkStreamBroken(ctx.now + 5000));
  EXPECT_TRUE(s.checkStreamBroken(ctx.now + 5001));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0, errors[0].missed);
  EXPECT_EQ(0, errors[0].cached);
  EXPECT_FALSE(s.checkStreamBroken(ctx.now + 20000));
  EXPECT_EQ(0, feed(s, kReliable, 2));  // restarted: the next message is a new start
}

TEST_F(StreamMessageScreenerTest, SyncMarksMissingNumbersOrRefreshesActivity) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 10);
  ctx.advance(4000);
  s.touch(10);  // no news: activity only
  EXPECT_FALSE(s.checkStreamBroken(ctx.now + 4000));
  s.touch(13);
  std::vector<uint32_t> seqs;
  s.getResendSeqList(ctx.now, 100, seqs);
  EXPECT_EQ((std::vector<uint32_t>{11, 12, 13}), seqs);
  s.touch(13 + 202);  // a jump over 200 is not tracked
  EXPECT_EQ(3u, s.nakCount());
  EXPECT_EQ(215u, s.highestSeq());
  // Tracked or not, every announced number is given up five seconds after 11 was found missing,
  // and counted.
  EXPECT_FALSE(s.checkStreamBroken(ctx.now + 4999));
  EXPECT_TRUE(s.checkStreamBroken(ctx.now + 5000));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(205, errors[0].missed);  // 11 to 215
  EXPECT_EQ(0, errors[0].cached);
}

// A gap too wide to be asked for still has a give-up clock: five seconds after it was found it is
// reported with the numbers really missed and the messages it held, which are then delivered.
// Syncs naming the last delivered message change nothing about that.
TEST_F(StreamMessageScreenerTest, GapTooWideToAskForIsGivenUpAfterFiveSecondsWhateverTheSyncsSay) {
  for (bool syncs : {false, true}) {
    SCOPED_TRACE(syncs ? "with syncs" : "without syncs");
    errors.clear();
    ctx.messages.clear();
    StreamMessageScreener s(ctx, 42, kReliable);
    feed(s, kReliable, 1);
    ctx.advance(10);
    const uint64_t found = ctx.now;
    for (uint32_t seq = 300; seq <= 310; ++seq) EXPECT_EQ(1, feed(s, kReliable, seq));
    EXPECT_EQ(0u, s.nakCount());  // 2 to 299 are not asked for
    for (uint64_t t = found + 50; t < found + 5000; t += 50) {
      if (syncs && (t - found) % 1000 == 0) {
        ctx.now = t;
        s.touch(1);
      }
      ASSERT_FALSE(s.checkStreamBroken(t)) << t - found;
    }
    EXPECT_TRUE(s.checkStreamBroken(found + 5000));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(298, errors[0].missed);
    EXPECT_EQ(11, errors[0].cached);
    ASSERT_EQ(11u, ctx.messages.size());
    EXPECT_EQ("m300", ctx.messages.front().data);
    EXPECT_EQ("m310", ctx.messages.back().data);
    EXPECT_EQ(0u, s.bufferedCount());
    EXPECT_EQ(0u, s.bufferedBytes());
  }
}

// Gaps are given up one at a time, each five seconds after it was found: the messages behind a
// younger gap stay buffered and the stream goes on, rather than being dropped with the screener.
TEST_F(StreamMessageScreenerTest, YoungerGapKeepsItsMessagesWhenAnOlderOneIsGivenUp) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  feed(s, kReliable, 3);
  const uint64_t first = ctx.now;
  ctx.advance(3000);
  feed(s, kReliable, 5);
  EXPECT_FALSE(s.checkStreamBroken(first + 5000));  // 2 given up; 4 still has time
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(1, errors[0].missed);
  EXPECT_EQ(1, errors[0].cached);
  EXPECT_EQ(std::vector<std::string>{"m3"}, delivered());
  EXPECT_EQ(1u, s.bufferedCount());
  std::vector<uint32_t> seqs;
  s.getResendSeqList(first + 5000, 100, seqs);
  EXPECT_EQ(std::vector<uint32_t>{4}, seqs);
  EXPECT_EQ(1, feed(s, kReliable, 4));  // it comes: 4 and 5 in order, nothing more given up
  EXPECT_EQ((std::vector<std::string>{"m3", "m4", "m5"}), delivered());
  EXPECT_FALSE(s.checkStreamBroken(first + 8000));
  EXPECT_EQ(1u, errors.size());
}

// A retransmission nobody asked for, above every number known, makes its gap known, so the gap is
// given up in time and the message delivered, instead of waiting for an idle time-out that drops it.
TEST_F(StreamMessageScreenerTest, UnaskedRetransmissionAboveEveryKnownNumberIsGivenUpWithItsGap) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  data_stream_rexferred_packet_t r;
  r.uid = 42;
  r.streamId = kReliable;
  r.seq = 5;
  r.recvTs = static_cast<int64_t>(ctx.now);
  r.setPayload(std::string("m5"));
  EXPECT_EQ(1, s.onFilterPacket(r));
  EXPECT_TRUE(s.checkStreamBroken(ctx.now + 5000));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(3, errors[0].missed);
  EXPECT_EQ(1, errors[0].cached);
  EXPECT_EQ(std::vector<std::string>{"m5"}, delivered());
}

// Only the messages that fit behind a gap are held; the rest are dropped, counted, and reported
// as missed when the gap is given up.
TEST_F(StreamMessageScreenerTest, BufferBehindAGapIsBoundedInBytesAndTheOverflowCountsAsMissed) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  const std::string kilo(1024, 'k');
  for (uint32_t seq = 3; seq <= 1000; ++seq) {
    auto p = message(kReliable, seq, kilo);
    EXPECT_EQ(1, s.onFilterPacket(p));
  }
  EXPECT_LE(s.bufferedBytes(), StreamMessageScreener::kMaxBufferedBytes);
  const size_t held = s.bufferedCount();
  // Five seconds of a sender at its engine's full rate (6 KiB/s) still fit.
  EXPECT_GE(held * 1024, 5u * 6144u);
  EXPECT_EQ(998u - held, s.overflowDrops());
  EXPECT_TRUE(s.checkStreamBroken(ctx.now + 5000));
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(1, errors[0].missed);
  EXPECT_EQ(static_cast<int>(held), errors[0].cached);
  EXPECT_EQ(static_cast<int>(998 - held), errors[1].missed);
  EXPECT_EQ(0, errors[1].cached);
  EXPECT_EQ(held, ctx.messages.size());
  EXPECT_EQ(0u, s.bufferedBytes());
}

// The numbers remembered for duplicate detection are bounded: an unreliable stream flooded past
// the bound drops what it cannot remember (and so could not tell from a duplicate) until the
// remembered numbers expire; a reliable stream forgets its delivered numbers and drops nothing.
TEST_F(StreamMessageScreenerTest, RememberedNumbersAreBoundedUnderAFlood) {
  const size_t kMax = StreamMessageScreener::kMaxRemembered;
  StreamMessageScreener unreliable(ctx, 42, kUnreliable);
  for (uint32_t seq = 1; seq <= kMax; ++seq) ASSERT_EQ(0, feed(unreliable, kUnreliable, seq));
  EXPECT_EQ(1, feed(unreliable, kUnreliable, 5000));
  EXPECT_EQ(1u, unreliable.floodDrops());
  EXPECT_EQ(kMax, unreliable.receivedCount());
  EXPECT_EQ(1, feed(unreliable, kUnreliable, 7));  // still a duplicate
  ctx.advance(StreamMessageScreener::kUnreliableKeepMs);
  EXPECT_EQ(0, feed(unreliable, kUnreliable, 5001));  // room again without waiting for a sweep
  EXPECT_EQ(1u, unreliable.receivedCount());

  StreamMessageScreener reliable(ctx, 42, kReliable);
  for (uint32_t seq = 1; seq <= 3 * kMax; ++seq) feed(reliable, kReliable, seq);
  EXPECT_EQ(3 * kMax - 1, ctx.messages.size());
  EXPECT_LE(reliable.receivedCount(), kMax);
  EXPECT_EQ(0u, reliable.floodDrops());
}

// Syncs mark numbers missing only inside the window the stream accepts messages from, and only on
// a started reliable stream, so a stream of syncs cannot grow the missing list without end.
TEST_F(StreamMessageScreenerTest, SyncsTrackNoMoreThanTheStreamAccepts) {
  StreamMessageScreener started(ctx, 42, kReliable);
  feed(started, kReliable, 1);
  StreamMessageScreener notStarted(ctx, 42, kReliable);
  StreamMessageScreener unreliable(ctx, 42, kUnreliable);
  feed(unreliable, kUnreliable, 1);
  for (uint32_t seq = 201; seq <= 40001; seq += 200) {
    started.touch(seq);
    notStarted.touch(seq);
    unreliable.touch(seq);
  }
  EXPECT_LE(started.nakCount(), StreamMessageScreener::kMaxAhead);
  EXPECT_LE(started.highestSeq(), 1u + StreamMessageScreener::kMaxAhead);
  EXPECT_EQ(0u, notStarted.nakCount());
  EXPECT_EQ(0u, unreliable.nakCount());
  std::vector<uint32_t> seqs;
  EXPECT_EQ(0, unreliable.getResendSeqList(ctx.now, 100, seqs));
}

// A stream reordered without end, each gap filled before a tick sees it, or whose syncs run ahead
// of their messages, keeps no clock for the gaps it has left behind; a later gap still has one.
TEST_F(StreamMessageScreenerTest, GapsFilledBetweenTicksLeaveNoClockBehind) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  for (uint32_t seq = 2; seq < 4002; seq += 2) {
    feed(s, kReliable, seq + 1);
    feed(s, kReliable, seq);
  }
  for (uint32_t seq = 4002; seq < 6002; ++seq) {
    s.touch(seq);
    feed(s, kReliable, seq);
  }
  EXPECT_EQ(6000u, ctx.messages.size());
  EXPECT_LE(s.gapClockCount(), 1u);
  EXPECT_EQ(1, feed(s, kReliable, 6003));
  EXPECT_FALSE(s.checkStreamBroken(ctx.now + 4999));
  EXPECT_TRUE(s.checkStreamBroken(ctx.now + 5000));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(1, errors[0].missed);
  EXPECT_EQ(1, errors[0].cached);
}

TEST_F(StreamMessageScreenerTest, FifteenDueNumbersGoTenThenFive) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  feed(s, kReliable, 17);
  std::vector<uint32_t> first;
  std::vector<uint32_t> second;
  EXPECT_EQ(10, s.getResendSeqList(ctx.now, 100, first));
  EXPECT_EQ(5, s.getResendSeqList(ctx.now, 100, second));
  EXPECT_EQ(2u, first.front());
  EXPECT_EQ(16u, second.back());
}

TEST_F(StreamMessageScreenerTest, RetransmittedMessageKeepsItsPayloadAndTakesTheClockWhenUnstamped) {
  StreamMessageScreener s(ctx, 42, kReliable);
  data_stream_rexferred_packet_t r;
  r.uid = 42;
  r.streamId = kReliable;
  r.seq = 8;
  r.setPayload(std::string("payload"));
  EXPECT_EQ(0, s.onFilterPacket(r));
  EXPECT_EQ("payload", r.payload);
  EXPECT_TRUE(s.checkStreamBroken(ctx.now + 5001));  // its time was the clock's, not 0
}

TEST_F(StreamMessageScreenerTest, EmptyMessageAfterAGapEndsTheStream) {
  StreamMessageScreener s(ctx, 42, kReliable);
  feed(s, kReliable, 1);
  feed(s, kReliable, 3);
  feed(s, kReliable, 5);
  auto end = message(kReliable, 7);
  end.setPayload(std::string());
  EXPECT_EQ(1, s.onFilterPacket(end));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(3, errors[0].missed);  // 2, 4 and 6
  EXPECT_EQ(2, errors[0].cached);
  EXPECT_EQ((std::vector<std::string>{"m3", "m5"}), delivered());
  EXPECT_EQ(0u, s.nakCount());
}

TEST(ListenerStat2, DelayIsHalfTheRoundTripPlusThePeerDelay) {
  FakePeerCallContext ctx;
  ctx.callRtt = 120;
  ListenerStat2 stat(ctx);
  for (uint32_t seq = 1; seq <= 200; ++seq) {
    data_stream_packet_t p;
    p.seq = seq;
    p.sentTs = seq * 20;
    p.recvTs = static_cast<int64_t>(ctx.now + seq * 20);
    p.setPayload(std::string("0123456789"));
    stat.onFilterPacket(p);
  }
  protocol::simple_receive_stat_data out;
  // No peer table here: the peer's delay counts as 0.
  ASSERT_TRUE(stat.onListenerStat(ctx.now + 20000, 42, out));
  EXPECT_EQ(60, out.delay);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
