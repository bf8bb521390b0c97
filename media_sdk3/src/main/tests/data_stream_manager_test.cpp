// Data-stream bookkeeping with an injected clock: ids, sequence numbers and the two one-second
// send windows.
#include "main/data_stream_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavro {
namespace rtc {
namespace {

// A clock that always reads t.
DataStreamManager::Clock at(int64_t t) {
  return [t] { return t; };
}

TEST(DataStreamManager, IdsCarryTheCounterAndTheFlagsAndStopAtFiveStreams) {
  DataStreamManager m;
  EXPECT_EQ(1, m.allocate(false, false));
  EXPECT_EQ(0xC002, m.allocate(true, true));
  EXPECT_EQ(3, m.allocate(false, false));
  EXPECT_EQ(4, m.allocate(false, false));
  EXPECT_EQ(0xC005, m.allocate(true, true));
  EXPECT_EQ(0, m.allocate(false, false)) << "a sixth stream has no id";
  EXPECT_EQ(5u, m.size());
  m.reset();
  EXPECT_EQ(0u, m.size());
  EXPECT_EQ(1, m.allocate(false, false)) << "ids start again after a call";
}

TEST(DataStreamManager, SequenceNumbersRunWithoutGapsAcrossRefusals) {
  DataStreamManager m;
  uint16_t id = m.allocate(false, false);
  uint32_t seq = 0;
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(0, m.accept(id, 1, at(1000), seq)) << i;
    seqs.push_back(seq);
  }
  EXPECT_EQ(1u, seqs.front());
  EXPECT_EQ(30u, seqs.back());
  uint32_t untouched = 77;
  EXPECT_EQ(-12, m.accept(id, 1, at(1999), untouched)) << "31st within the second";
  EXPECT_EQ(77u, untouched);
  EXPECT_EQ(0, m.accept(id, 1, at(2000), seq)) << "the first entries are a second old now";
  EXPECT_EQ(31u, seq);
  EXPECT_EQ(-2, m.accept(0x4001, 1, at(2000), seq)) << "never created";
}

TEST(DataStreamManager, EngineWideBudgetIsSixKilobytesPerSecondAndCountsRefusedMessages) {
  DataStreamManager m;
  uint16_t a = m.allocate(false, false);
  uint16_t b = m.allocate(true, true);
  uint32_t seq = 0;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(0, m.accept(i % 2 ? b : a, 1024, at(5000), seq)) << i;
  EXPECT_EQ(-115, m.accept(a, 1, at(5999), seq));
  EXPECT_EQ(0, m.accept(a, 1024, at(6000), seq));
  EXPECT_EQ(4u, seq) << "a's fourth accepted message";

  // A message refused by the per-stream limit still uses up budget for a second.
  DataStreamManager n;
  uint16_t c = n.allocate(false, false);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(0, n.accept(c, 1, at(0), seq));
  EXPECT_EQ(-12, n.accept(c, 1024, at(10), seq));
  uint16_t d = n.allocate(false, false);
  // 30 + 1024 (refused) + 4 * 1024 = 5150 of 6144 bytes used.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, n.accept(d, 1024, at(20), seq)) << i;
  EXPECT_EQ(-115, n.accept(d, 995, at(20), seq));
  EXPECT_EQ(0, n.accept(d, 994, at(20), seq));
}

TEST(DataStreamManager, EachWindowReadsTheClockAtItsOwnStep) {
  DataStreamManager m;
  uint16_t id = m.allocate(false, false);
  uint32_t seq = 0;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(0, m.accept(id, 1, at(0), seq)) << i;
  // The engine-wide window reads 999 ms, the stream's window then reads 1000 ms: by then the
  // stream's thirty messages are a second old and the message goes.
  std::vector<int64_t> readings{999, 1000};
  size_t next = 0;
  EXPECT_EQ(0, m.accept(id, 1, [&] { return readings[std::min(next++, readings.size() - 1)]; }, seq));
  EXPECT_EQ(31u, seq);
  EXPECT_EQ(2u, next);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
