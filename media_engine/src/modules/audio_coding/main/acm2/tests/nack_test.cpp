#include "modules/audio_coding/main/acm2/nack.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace TavroRTC {
namespace acm2 {
namespace {

using Seqs = std::vector<uint16_t>;
const uint32_t kStep = 960;  // 20 ms at 48 kHz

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
    nack.UpdateLastReceivedPacket(s.received, (s.received - 10u) * kStep);
    EXPECT_EQ(nack.GetNackList(-1), s.missing) << "after " << s.received;
  }
}

TEST(Nack, RoundTripTimeOmitsPacketsPlayedTooSoon) {
  Nack nack(2);
  nack.UpdateSampleRate(48000);
  nack.UpdateLastReceivedPacket(10, 0);
  nack.UpdateLastDecodedPacket(10, 0);
  // 11..17 missing; 11 plays 20 ms after 10, 17 after 140 ms.
  nack.UpdateLastReceivedPacket(20, 10 * kStep);
  EXPECT_EQ(nack.GetNackList(0), (Seqs{11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(nack.GetNackList(100), (Seqs{16, 17}));  // 15 plays at exactly 100 ms: omitted
  // Ten 10 ms ticks with nothing new decoded: 100 ms closer; 11..15 reach <= 10 ms and go.
  for (int i = 0; i < 10; ++i) nack.UpdateLastDecodedPacket(10, 0);
  EXPECT_EQ(nack.GetNackList(0), (Seqs{16, 17}));
  EXPECT_EQ(nack.GetNackList(20), (Seqs{17}));
  // Decoding 16 drops everything up to it and re-measures from its timestamp.
  nack.UpdateLastDecodedPacket(16, 6 * kStep);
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
  nack.UpdateLastReceivedPacket(100 + 30000, 30000u * kStep);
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
  nack.UpdateLastReceivedPacket(20, 10 * kStep);
  nack.UpdateLastDecodedPacket(12, 2 * kStep);
  const Seqs before = nack.GetNackList(0);
  EXPECT_EQ(before, (Seqs{13, 14, 15, 16, 17}));
  // An older decoded number neither ends the process nor changes the list.
  nack.UpdateLastDecodedPacket(11, 1 * kStep);
  EXPECT_EQ(nack.GetNackList(0), before);

  // A gap that ends at or before the last decoded number adds nothing.
  Nack other(2);
  other.UpdateSampleRate(48000);
  other.UpdateLastReceivedPacket(10, 0);
  other.UpdateLastDecodedPacket(30, 20 * kStep);
  other.UpdateLastReceivedPacket(25, 15 * kStep);
  EXPECT_EQ(other.GetNackList(-1000), Seqs{});
  other.UpdateLastReceivedPacket(35, 25 * kStep);
  EXPECT_EQ(other.GetNackList(-1000), (Seqs{26, 27, 28, 29, 30, 31, 32}));
}

}  // namespace
}  // namespace acm2
}  // namespace TavroRTC
