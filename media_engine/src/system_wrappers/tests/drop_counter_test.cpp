#include "system_wrappers/interface/drop_counter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace TavroRTC {
namespace {

// Drops at a time: whether they give a line and, if so, what the line reports.
struct DropCounterStep {
  int64_t nowMs;
  uint64_t amount;
  bool line;
  uint64_t sinceLastLine;
  uint64_t total;
};

TEST(DropCounter, OneLinePerBurstWithTheCountsSinceTheLastLine) {
  const int64_t start = 5000;
  const int64_t period = DropCounter::kLineMs;
  const DropCounterStep steps[] = {
      {start, 1, true, 1, 1},  // the first drop is always told
      {start, 1, false, 0, 2},
      {start + 1, 64, false, 0, 66},          // amounts: samples of a frame
      {start + period - 1, 1, false, 0, 67},  // a flood stays on one line
      {start + period, 1, true, 67, 68},      // goes on: one more line per period
      {start + period + 3, 1, false, 0, 69},
      {start + 5 * period, 960, true, 961, 1029},  // after a quiet while: a new line at once
      {start + 5 * period + 9999, 1, false, 0, 1030},
      {start + 6 * period, 1, true, 2, 1031},
  };
  DropCounter drops;
  EXPECT_EQ(drops.Total(), 0u);
  for (const DropCounterStep& s : steps) {
    SCOPED_TRACE(s.nowMs);
    EXPECT_EQ(drops.Count(s.nowMs, s.amount), s.line);
    EXPECT_EQ(drops.Total(), s.total);
    if (s.line) EXPECT_EQ(drops.SinceLastLine(), s.sinceLastLine);
  }
}

TEST(DropCounter, FirstDropAtTimeZeroOrBelowIsTold) {
  // "Never logged" is not "logged at 0": a clock that starts at 0 (or a test's below it) still
  // gets its first line, and the period counts from there.
  for (const int64_t first : {int64_t{0}, int64_t{-20000}}) {
    SCOPED_TRACE(first);
    DropCounter drops;
    EXPECT_TRUE(drops.Count(first));
    EXPECT_FALSE(drops.Count(first + DropCounter::kLineMs - 1));
    EXPECT_TRUE(drops.Count(first + DropCounter::kLineMs));
    EXPECT_EQ(drops.SinceLastLine(), 2u);
    EXPECT_EQ(drops.Total(), 3u);
  }
}

}  // namespace
}  // namespace TavroRTC
