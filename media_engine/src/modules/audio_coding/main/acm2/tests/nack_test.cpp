#include "modules/audio_coding/main/acm2/nack.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace acm2 {
namespace {

using Seqs = std::vector<uint16_t>;
const uint32_t kNackStep = 960;  // 20 ms at 48 kHz

// Receives packets 10 and 14 (a gap of three) and then the given further packets; every
// packet's timestamp follows its sequence number.
struct Step {
  uint16_t received;   // sequence number received now
  Seqs missing;        // GetNackList(-1) afterwards: missing numbers only
};

TEST(Nack, GapTurnsFromLateToMissingWithThreshold) {
  Nack nack(2);
  nack.UpdateSampleRate(48000);
  const Step steps[] = {
      {10, {}},
      {14, {11}},          // 12 is exactly the threshold away: still late, as is 13
      {15, {11, 12}},      // 13 stays late
      {16, {11, 12, 13}},
      {12, {11, 13}},      // a late arrival only leaves the list
      {12, {11, 13}},      // a repeat changes nothing
  };
  for (const Step& s : steps) {
    nack.UpdateLastReceivedPacket(s.received, (s.received - 10u) * kNackStep);
    EXPECT_EQ(nack.GetNackList(-1), s.missing) << "after " << s.received;
  }
}

TEST(Nack, RoundTripTimeOmitsPacketsPlayedTooSoon) {
  Nack nack(2);
  nack.UpdateSampleRate(48000);
  nack.UpdateLastReceivedPacket(10, 0);
  nack.UpdateLastDecodedPacket(10, 0);
  // 11..17 missing; 11 plays 20 ms after 10, 17 after 140 ms.
  nack.UpdateLastReceivedPacket(20, 10 * kNackStep);
  EXPECT_EQ(nack.GetNackList(0), (Seqs{11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(nack.GetNackList(100), (Seqs{16, 17}));  // 15 plays at exactly 100 ms: omitted
  // Ten 10 ms ticks with nothing new decoded: 100 ms closer; 11..15 reach <= 10 ms and go.
  for (int i = 0; i < 10; ++i) nack.UpdateLastDecodedPacket(10, 0);
  EXPECT_EQ(nack.GetNackList(0), (Seqs{16, 17}));
  EXPECT_EQ(nack.GetNackList(20), (Seqs{17}));
  // Decoding 16 drops everything up to it and re-measures from its timestamp.
  nack.UpdateLastDecodedPacket(16, 6 * kNackStep);
  EXPECT_EQ(nack.GetNackList(19), (Seqs{17}));
  EXPECT_EQ(nack.GetNackList(20), Seqs{});
}

TEST(Nack, SizeLimitAndWrap) {
  Nack nack(0);
  nack.UpdateSampleRate(16000);
  EXPECT_EQ(nack.SetMaxNackListSize(0), -1);
  EXPECT_EQ(nack.SetMaxNackListSize(501), -1);
  nack.UpdateLastReceivedPacket(65534, 0);
  nack.UpdateLastReceivedPacket(1, 3 * 320);
  EXPECT_EQ(nack.GetNackList(-1), (Seqs{65535, 0}));
  ASSERT_EQ(nack.SetMaxNackListSize(3), 0);
  nack.UpdateLastReceivedPacket(100, 102 * 320);
  EXPECT_EQ(nack.GetNackList(-1), (Seqs{97, 98, 99}));
  // The limit holds across the wrap too.
  nack.Reset();
  nack.UpdateLastReceivedPacket(65530, 0);
  nack.UpdateLastReceivedPacket(2, 8 * 320);
  EXPECT_EQ(nack.GetNackList(-1), (Seqs{65535, 0, 1}));
}

TEST(Nack, LongJumpInsertsOnlyWhatTheLimitKeeps) {
  Nack nack(2);
  nack.UpdateSampleRate(48000);
  nack.UpdateLastReceivedPacket(100, 0);
  nack.UpdateLastReceivedPacket(100 + 30000, 30000u * kNackStep);
  const Seqs list = nack.GetNackList(-1000000);
  ASSERT_EQ(list.size(), 498u);  // 500 kept, the 2 newest still late
  EXPECT_EQ(list.front(), 100 + 30000 - 500);
  EXPECT_EQ(list.back(), 100 + 30000 - 3);
}

TEST(Nack, OutOfOrderDecodedNumbersAreIgnored) {
  Nack nack(2);
  nack.UpdateSampleRate(48000);
  nack.UpdateLastReceivedPacket(10, 0);
  nack.UpdateLastDecodedPacket(10, 0);
  nack.UpdateLastReceivedPacket(20, 10 * kNackStep);
  nack.UpdateLastDecodedPacket(12, 2 * kNackStep);
  const Seqs before = nack.GetNackList(0);
  EXPECT_EQ(before, (Seqs{13, 14, 15, 16, 17}));
  // An older decoded number neither ends the process nor changes the list.
  nack.UpdateLastDecodedPacket(11, 1 * kNackStep);
  EXPECT_EQ(nack.GetNackList(0), before);

  // A gap that ends at or before the last decoded number adds nothing.
  Nack other(2);
  other.UpdateSampleRate(48000);
  other.UpdateLastReceivedPacket(10, 0);
  other.UpdateLastDecodedPacket(30, 20 * kNackStep);
  other.UpdateLastReceivedPacket(25, 15 * kNackStep);
  EXPECT_EQ(other.GetNackList(-1000), Seqs{});
  other.UpdateLastReceivedPacket(35, 25 * kNackStep);
  EXPECT_EQ(other.GetNackList(-1000), (Seqs{26, 27, 28, 29, 30, 31, 32}));
}

// A minute of 20 ms packets at 48 kHz from just below the sequence wrap, 5 % dropped, played out
// 80 ms behind arrival as a receiver would report it: the list holds only dropped numbers, each
// from the moment enough newer packets arrived until its playout.
TEST(Nack, LossyStreamAcrossTheWrap) {
  Nack nack(2);
  nack.UpdateSampleRate(48000);
  const int kPackets = 3000;
  const uint16_t kFirst = 65536 - 500;
  std::vector<bool> dropped(kPackets);
  uint32_t h = 12345;
  for (int k = 10; k < kPackets; ++k) {
    h = h * 1103515245u + 12345u;
    dropped[k] = (h >> 16) % 100 < 5;
  }
  auto seq = [&](int k) { return static_cast<uint16_t>(kFirst + k); };
  int last_received = -1, last_decoded = -1, listed_total = 0;
  for (int tick = 0; tick < 2 * kPackets; ++tick) {
    const int k = tick / 2;
    if (tick % 2 == 0 && !dropped[k]) {
      nack.UpdateLastReceivedPacket(seq(k), static_cast<uint32_t>(k) * kNackStep);
      last_received = k;
    }
    // Playout 4 packets behind; a dropped packet leaves the last decoded one in place.
    for (int d = k - 4; d > last_decoded && d >= 0; --d) {
      if (!dropped[d]) {
        last_decoded = d;
        break;
      }
    }
    if (last_decoded >= 0) {
      nack.UpdateLastDecodedPacket(seq(last_decoded), static_cast<uint32_t>(last_decoded) * kNackStep);
    }
    const Seqs list = nack.GetNackList(0);
    std::vector<bool> listed(kPackets);
    for (uint16_t s : list) {
      const int n = static_cast<uint16_t>(s - kFirst);
      ASSERT_LT(n, kPackets);
      ASSERT_TRUE(dropped[n]) << "listed " << s << " was received";
      listed[n] = true;
    }
    for (int n = std::max(0, last_decoded - 10); n < last_received; ++n) {
      if (!dropped[n]) continue;
      if (n <= last_decoded) {
        EXPECT_FALSE(listed[n]) << n << " is past its playout";
      } else if (last_received >= n + 3 && tick + 3 < 2 * (n + 4)) {
        // Three newer packets arrived and n plays at tick 2 (n + 4), more than 10 ms away.
        EXPECT_TRUE(listed[n]) << n << " missing and still playable at tick " << tick;
      }
    }
    listed_total += static_cast<int>(list.size());
  }
  EXPECT_GT(listed_total, 0);
}

// A sender controls both numbers the list refuses: sequence numbers that jump half the space at
// a time, and numbers sent out of order that the jitter buffer then decodes backwards. Each kind
// of refusal is written once per burst, not once per packet.
TEST(Nack, RefusedNumbersAreLoggedOncePerBurst) {
  test::TraceLines trace;
  Nack nack(2);
  nack.UpdateSampleRate(48000);
  nack.UpdateLastReceivedPacket(100, 0);
  nack.UpdateLastDecodedPacket(100, 0);
  uint16_t seq = 100;
  uint32_t ts = 0;
  for (int i = 0; i < 200; ++i) {
    seq = static_cast<uint16_t>(seq + 30000);
    ts += 30000u * kNackStep;
    nack.UpdateLastReceivedPacket(seq, ts);
  }
  EXPECT_EQ(1, trace.Count("is not newer than the last decoded"));

  nack.UpdateLastDecodedPacket(seq, ts);
  for (int i = 1; i <= 200; ++i) {
    nack.UpdateLastDecodedPacket(static_cast<uint16_t>(seq - i), ts - i * kNackStep);
  }
  EXPECT_EQ(1, trace.Count("is older than the last decoded"));
}

}  // namespace
}  // namespace acm2
}  // namespace TavroRTC
