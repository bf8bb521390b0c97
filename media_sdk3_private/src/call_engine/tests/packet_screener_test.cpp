/*
 * Checks duplicate detection, expiry and gap listing in PacketScreener. Packets go in through
 * onFilterPacket, which returns 0 for a new sequence number and 1 for one it still remembers.
 * Those remembered numbers decide what sweep removes and which gaps getResendSeqList leaves out.
 */
#include "call_engine/packet_screener.h"

#include <gtest/gtest.h>

#include <set>

#include "common/log.h"
#include "fake_peer_call_context.h"
#include "log_lines.h"

namespace tavro {
namespace rtc {
namespace {

using testing::FakePeerCallContext;

rtc_packet_t packet(uint32_t seq, int64_t recvTs = 1000) {
  rtc_packet_t p;
  p.seq = seq;
  p.recvTs = recvTs;
  p.linkId = 0;
  return p;
}

TEST(PacketScreener, DuplicateWithinOneSweepPeriodIsStopped) {
  FakePeerCallContext ctx;
  PacketScreener s(ctx);
  auto p = packet(70000);  // the low 16 bits count
  EXPECT_EQ(0, s.onFilterPacket(p));
  auto again = packet(70000 - 65536, 1005);
  EXPECT_EQ(1, s.onFilterPacket(again));
  EXPECT_EQ(1u, s.size());
  // The entry still carries the first packet's time, 1000, so a limit of 1001 removes it; the
  // duplicate at 1005 did not renew it.
  s.sweep(1001, false);
  EXPECT_EQ(0u, s.size());
  EXPECT_EQ(0, s.onFilterPacket(again));
}

TEST(PacketScreener, PartialSweepStopsAtAYoungerEntryAndFullSweepGoesOn) {
  FakePeerCallContext ctx;
  PacketScreener full(ctx);
  PacketScreener partial(ctx);
  for (uint32_t seq = 1; seq <= 50; ++seq) {
    auto p = packet(seq, seq % 2 ? 100 : 5000);
    full.onFilterPacket(p);
    partial.onFilterPacket(p);
  }
  full.sweep(1000, true);
  EXPECT_EQ(25u, full.size());
  partial.sweep(1000, false);
  // Only a lower bound holds, because a partial sweep may meet a young entry before it has removed
  // all 25 old ones.
  EXPECT_GE(partial.size(), 25u);
}

TEST(PacketScreener, ResendListTable) {
  testing::log_lines log;
  commons::log_config::set_log_filters(0x0F | commons::log_debug);
  struct Case {
    uint16_t lastSeq;
    uint32_t seq;
    std::set<uint16_t> seen;
    std::set<uint16_t> expected;
    const char* line;  // fragment of the debug line, or null for none
  };
  // From 100, a step of 49 is still a loss but 50 counts as out of order. The step from 65530 to 3
  // is only 9 modulo 65536, yet it is also out of order.
  const Case cases[] = {
      {100, 105, {102}, {101, 103, 104}, "packet loss detected, last received 100, now 105"},
      {100, 150, {}, {}, "packet out of order, last received 100, now 150"},
      {100, 149, {}, {}, "packet loss detected"},
      {100, 101, {}, {}, nullptr},
      {65530, 3, {}, {}, "packet out of order, last received 65530, now 3"},
      {0xFFFF, 5, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    log.clear();
    FakePeerCallContext ctx;
    PacketScreener s(ctx);
    for (uint16_t seq : c.seen) {
      auto p = packet(seq);
      s.onFilterPacket(p);
    }
    std::set<uint16_t> out;
    bool r = s.getResendSeqList(packet(c.seq), c.lastSeq, out);
    // This row's expected set is not used: 101 to 148 are missing, so only the count of 48 is
    // checked.
    if (c.lastSeq == 100 && c.seq == 149) {
      EXPECT_EQ(48u, out.size());
    } else {
      EXPECT_EQ(c.expected, out) << c.lastSeq << " " << c.seq;
    }
    EXPECT_EQ(!out.empty(), r);
    if (c.line) {
      EXPECT_EQ(1u, log.with(c.line).size()) << c.line;
    } else {
      EXPECT_TRUE(log.with("[ch").empty()) << c.lastSeq << " " << c.seq;
    }
  }
}

TEST(PacketScreener, ResendListCountsWhatTheSetHeldBefore) {
  FakePeerCallContext ctx;
  PacketScreener s(ctx);
  std::set<uint16_t> out = {9};
  // 101 directly follows 100, so nothing is added; the 9 already in the set makes the result true.
  EXPECT_TRUE(s.getResendSeqList(packet(101), 100, out));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
