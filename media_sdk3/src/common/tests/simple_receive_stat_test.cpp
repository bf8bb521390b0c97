#include <gtest/gtest.h>

#include <vector>

#include "common/simple_receive_stat.h"
#include "common/simple_receive_stat2.h"

namespace tavro {
namespace commons {
namespace {

using rtc::protocol::simple_receive_stat_data;

constexpr uint32_t kDefer = 5000;
constexpr uint32_t kDuration = 1000;
constexpr uint32_t kPayload = 1000;

// Opens the steps of the calculation to the test.
template <typename Stat>
class exposed : public Stat {
 public:
  using Stat::Stat;
  using Stat::getPackets;
  using Packet = typename Stat::Packet;
};

// The cases in sequence numbers relative to base: base 0 for the 16-bit form, and for the 32-bit
// form a base that puts the windows across the 32-bit wrap. wrap_start is six below the wrap.
template <typename Stat>
void check_cases(typename Stat::seq_t base, typename Stat::seq_t wrap_start) {
  using seq_t = typename Stat::seq_t;
  auto s = [base](uint32_t k) { return static_cast<seq_t>(base + k); };

  {
    SCOPED_TRACE("20 packets 101..120, the last two 500 ms late");
    Stat stat(kDefer);
    for (uint32_t i = 0; i < 20; ++i) {
      uint64_t late = i >= 18 ? 500 : 0;
      stat.onReceive(s(101 + i), s(100 * i), 10000 + 100 * i + i % 4 + late, kPayload);
    }
    simple_receive_stat_data out;
    out.auxValues = {1, 2};
    out.delay = 7;
    ASSERT_TRUE(stat.calculate(20000, kDuration, out));
    // Sorted jitters: 0 x5, 1 x5, 2 x4, 3 x4, 502, 503.
    EXPECT_EQ(out.startSeq, static_cast<uint32_t>(s(101)));
    EXPECT_EQ(out.expectedCount, 20);
    EXPECT_EQ(out.startTs, 10000u);
    EXPECT_EQ(out.durationMs, 2403);
    EXPECT_EQ(out.lost, 0);
    EXPECT_EQ(out.lost400, 10);
    EXPECT_EQ(out.lost800, 0);
    EXPECT_EQ(out.jitter100, 503);
    EXPECT_EQ(out.jitter95, 503);  // jitters[19]
    EXPECT_EQ(out.jitter90, 502);  // jitters[18]
    EXPECT_EQ(out.jitter80, 3);    // jitters[16]
    EXPECT_EQ(out.baseDelay, 0);
    EXPECT_EQ(out.bandwidth, 8 * 20 * (kPayload + 28) / 2403);
    EXPECT_EQ(out.packetRate, 21 * 1000 / 2403);
    EXPECT_EQ(out.delay, 0);
    EXPECT_TRUE(out.auxValues.empty());
    EXPECT_TRUE(stat.seqPackets().empty());
    EXPECT_TRUE(stat.rtsPackets().empty());
    EXPECT_EQ(stat.lastSeq(), s(120));
    EXPECT_EQ(stat.lastRts(), 12403u);

    // Older than the last window's last sequence number: dropped; equal to it: kept (and it stays,
    // since later windows start after it).
    stat.onReceive(s(119), 0, 13000, kPayload);
    stat.onReceive(s(120), 0, 13000, kPayload);
    EXPECT_EQ(stat.seqPackets().count(s(119)), 0u);
    EXPECT_EQ(stat.seqPackets().count(s(120)), 1u);
  }
  {
    SCOPED_TRACE("a loss of 5 in 20 expected");
    Stat stat(kDefer);
    for (uint32_t i = 0; i < 20; ++i) {
      if (i % 4 == 1) continue;  // 1, 5, 9, 13, 17
      stat.onReceive(s(1 + i), s(100 * i), 10000 + 100 * i, kPayload);
    }
    simple_receive_stat_data out;
    ASSERT_TRUE(stat.calculate(20000, kDuration, out));
    EXPECT_EQ(out.expectedCount, 20);
    EXPECT_EQ(out.lost, 25);
    EXPECT_EQ(out.lost400, 25);
    EXPECT_EQ(out.lost800, 25);
    EXPECT_EQ(out.jitter100, 0);
  }
  {
    SCOPED_TRACE("distance 9 cancels and changes nothing; distance 10 passes");
    Stat stat(kDefer);
    for (uint32_t i = 0; i < 10; ++i) stat.onReceive(s(1 + i), s(200 * i), 10000 + 200 * i, kPayload);
    simple_receive_stat_data out;
    EXPECT_FALSE(stat.calculate(20000, kDuration, out));
    EXPECT_EQ(stat.lastSeq(), s(0));
    EXPECT_EQ(stat.seqPackets().size(), 10u);
    stat.onReceive(s(11), s(2000), 12000, kPayload);
    ASSERT_TRUE(stat.calculate(20000, kDuration, out));
    EXPECT_EQ(out.expectedCount, 11);
  }
  {
    SCOPED_TRACE("distance 2499 passes the distance check, fails the result check and resets");
    Stat stat(kDefer);
    stat.onReceive(s(1), s(0), 10000, kPayload);
    stat.onReceive(s(2500), s(1500), 11500, kPayload);
    simple_receive_stat_data out;
    EXPECT_FALSE(stat.calculate(20000, kDuration, out));
    EXPECT_FALSE(stat.started());
    EXPECT_TRUE(stat.seqPackets().empty());
    EXPECT_TRUE(stat.rtsPackets().empty());
  }
  {
    SCOPED_TRACE("a range across the wrap is collected in circular order");
    exposed<Stat> stat(kDefer);
    std::vector<seq_t> expected;
    for (uint32_t i = 0; i < 12; ++i) {
      seq_t seq = static_cast<seq_t>(wrap_start + i);
      expected.push_back(seq);
      stat.onReceive(seq, static_cast<seq_t>(100 * i), 10000 + 100 * i, kPayload);
    }
    std::vector<typename exposed<Stat>::Packet> packets;
    stat.getPackets(wrap_start, static_cast<seq_t>(wrap_start + 11), packets);
    std::vector<seq_t> seen;
    for (const auto& p : packets) seen.push_back(p.seq);
    EXPECT_EQ(seen, expected);
    simple_receive_stat_data out;
    ASSERT_TRUE(stat.calculate(20000, kDuration, out));
    EXPECT_EQ(out.startSeq, static_cast<uint32_t>(wrap_start));
    EXPECT_EQ(out.expectedCount, 12);
    EXPECT_EQ(out.lost, 0);
    EXPECT_EQ(out.jitter100, 0);
    EXPECT_TRUE(stat.seqPackets().empty());
  }
  {
    SCOPED_TRACE("payload limit, repeated sequence numbers, pending limit");
    Stat stat(kDefer);
    stat.onReceive(s(1), s(0), 10000, 1401);
    EXPECT_TRUE(stat.started());  // the first arrival starts the statistics even when dropped
    EXPECT_TRUE(stat.seqPackets().empty());
    stat.onReceive(s(1), s(0), 10000, 1400);
    stat.onReceive(s(1), s(5), 10010, 100);
    ASSERT_EQ(stat.seqPackets().size(), 1u);
    EXPECT_EQ(stat.seqPackets().begin()->second.payloadSize, 1400u);
    EXPECT_EQ(stat.rtsPackets().size(), 2u);
    // 2499 pending packets within 625 ms: too dense for a window of a second to be closed early.
    for (uint32_t i = 2; i <= 2499; ++i) stat.onReceive(s(i), s(i), 10000 + i / 4, 100);
    EXPECT_EQ(stat.seqPackets().size(), 2499u);
    stat.onReceive(s(2500), s(2500), 10625, 100);  // the 2500th pending packet
    EXPECT_FALSE(stat.started());
    EXPECT_TRUE(stat.seqPackets().empty());
    EXPECT_TRUE(stat.rtsPackets().empty());
  }
  {
    SCOPED_TRACE("defer 5000, duration 1000: a window only from lastRts + 6000");
    Stat stat(kDefer);
    for (uint32_t i = 0; i < 20; ++i) stat.onReceive(s(1 + i), s(100 * i), 10000 + 100 * i, kPayload);
    ASSERT_EQ(stat.lastRts(), 9999u);
    simple_receive_stat_data out;
    EXPECT_FALSE(stat.calculate(9999 + 5999, kDuration, out));
    EXPECT_FALSE(stat.calculate(9998, kDuration, out));      // before lastRts
    EXPECT_FALSE(stat.calculate(30000, 999, out));           // duration below 1000
    EXPECT_FALSE(stat.calculate(90000, 50001, out));         // duration above 50000
    ASSERT_TRUE(stat.calculate(9999 + 6000, kDuration, out));
    // The window ends at the first arrival at or after nowMs - 5000 (11000, seq 11).
    EXPECT_EQ(out.expectedCount, 11);
    EXPECT_EQ(out.durationMs, 1000);
    EXPECT_EQ(stat.lastRts(), 11000u);
    EXPECT_EQ(stat.seqPackets().size(), 9u);
    // The next window needs lastRts + 6000 again, and spans the rest.
    EXPECT_FALSE(stat.calculate(11000 + 5999, kDuration, out));
    EXPECT_FALSE(stat.calculate(17000, kDuration, out));  // 11100..11900 spans only 800 ms
    stat.onReceive(s(21), s(2000), 12000, kPayload);
    stat.onReceive(s(22), s(2100), 12100, kPayload);
    ASSERT_TRUE(stat.calculate(18000, kDuration, out));
    EXPECT_EQ(out.startSeq, static_cast<uint32_t>(s(12)));
    EXPECT_EQ(out.expectedCount, 11);
    EXPECT_EQ(out.durationMs, 1000);
  }
  {
    SCOPED_TRACE("nothing received resets");
    Stat stat(kDefer);
    simple_receive_stat_data out;
    EXPECT_FALSE(stat.calculate(20000, kDuration, out));
    EXPECT_FALSE(stat.started());
  }
}

// A stream of 1000 packets a second for 10 s with every 20th packet lost, statistics asked for
// every second as the listener reports do. The pending packets reach their limit after 2.5 s, long
// before the 6 s a window waits for; the oldest are closed as windows of their own instead of the
// statistics starting over, and each window counts its own losses.
template <typename Stat>
void check_fast_stream(typename Stat::seq_t startSeq) {
  using seq_t = typename Stat::seq_t;
  constexpr uint32_t kPackets = 10000;
  constexpr uint64_t kStart = 50000;
  auto lostAt = [](uint32_t i) { return i % 20 == 3; };
  Stat stat(kDefer);
  std::vector<simple_receive_stat_data> windows;
  for (uint32_t i = 0; i <= kPackets + 8000; ++i) {
    uint64_t now = kStart + i;
    if (i < kPackets && !lostAt(i)) {
      stat.onReceive(static_cast<seq_t>(startSeq + i), static_cast<seq_t>(i), now, 200);
    }
    // (Once everything is reported, an empty calculation resets, as it should.)
    if (i < kPackets) ASSERT_TRUE(stat.started()) << "reset at packet " << i;
    simple_receive_stat_data out;
    if (i % 1000 == 999 && stat.calculate(now, kDuration, out)) windows.push_back(out);
  }
  ASSERT_GE(windows.size(), 8u);
  uint32_t next = 0;  // index of the first packet of the next window
  for (const auto& w : windows) {
    SCOPED_TRACE(::testing::Message() << "window from packet " << next);
    EXPECT_EQ(static_cast<seq_t>(w.startSeq), static_cast<seq_t>(startSeq + next));
    ASSERT_GE(w.expectedCount, 10);
    uint32_t lost = 0;
    for (uint32_t i = next; i < next + w.expectedCount; ++i) lost += lostAt(i) ? 1 : 0;
    EXPECT_EQ(w.lost, lost * 100 / w.expectedCount);
    EXPECT_EQ(w.lost400, w.lost);
    EXPECT_EQ(w.lost800, w.lost);
    EXPECT_EQ(w.jitter100, 0);
    EXPECT_GE(w.durationMs, 1000);
    EXPECT_NEAR(w.packetRate, 950, 25);
    EXPECT_EQ(w.bandwidth, 8 * (w.expectedCount - lost) * (200 + 28) / w.durationMs);
    next += w.expectedCount;
  }
  // The windows follow each other without a gap over the stream; a last stretch shorter than a
  // window stays pending.
  EXPECT_GT(next, kPackets - kDuration);
  EXPECT_LE(next, kPackets);
}

TEST(ReceiveStat, AStreamFasterThanItsPendingLimitYieldsWindows) { check_fast_stream<ReceiveStat>(60000); }

TEST(ReceiveStat2, AStreamFasterThanItsPendingLimitYieldsWindows) {
  check_fast_stream<ReceiveStat2>(0xFFFFF000u);
}

TEST(ReceiveStat, ComputesWindowsOfTheDocumentedCases) { check_cases<ReceiveStat>(0, 65530); }

TEST(ReceiveStat2, ComputesTheSameWindowsAcrossThe32BitWrap) {
  check_cases<ReceiveStat2>(0xFFFFFFFFu - 109u, 0xFFFFFFFAu);
}

TEST(ReceiveStat, ADeferTimeOutsideItsLimitsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReceiveStat(0), "simple_receive_stat: check failed: deferMs > MIN_DEFER_MS");
  EXPECT_DEATH(ReceiveStat2(10000), "simple_receive_stat2: check failed: deferMs > MIN_DEFER_MS");
  ReceiveStat lowest(1);
  ReceiveStat2 highest(9999);
  EXPECT_FALSE(lowest.started());
  EXPECT_FALSE(highest.started());
}

}  // namespace
}  // namespace commons
}  // namespace tavro
