#include "common/drop_counter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavro {
namespace commons {
namespace {

// One drop at a time: whether it gives a line and, if so, what the line reports.
struct drop_counter_step {
  uint64_t now_ms;
  bool line;
  uint64_t since_last_line;
  uint64_t total;
};

TEST(DropCounter, OneLinePerBurstWithTheCountsSinceTheLastLine) {
  const uint64_t start = 5000;
  const drop_counter_step steps[] = {
      {start, true, 1, 1},  // the first drop is always told
      {start, false, 0, 2},
      {start + 1, false, 0, 3},
      {start + drop_counter::kLineMs - 1, false, 0, 4},  // a flood stays on one line
      {start + drop_counter::kLineMs, true, 4, 5},       // goes on: one more line per period
      {start + drop_counter::kLineMs + 3, false, 0, 6},
      {start + 5 * drop_counter::kLineMs, true, 2, 7},  // after a quiet while: a new line at once
      {start + 5 * drop_counter::kLineMs + 9999, false, 0, 8},
      {start + 6 * drop_counter::kLineMs, true, 2, 9},
  };
  drop_counter drops;
  EXPECT_EQ(drops.total(), 0u);
  for (const drop_counter_step& s : steps) {
    SCOPED_TRACE(s.now_ms);
    EXPECT_EQ(drops.count(s.now_ms), s.line);
    EXPECT_EQ(drops.total(), s.total);
    if (s.line) EXPECT_EQ(drops.since_last_line(), s.since_last_line);
  }
}

TEST(DropCounter, AFirstDropAtTimeZeroIsToldAndTheNextPeriodCounts) {
  // The monotonic clock may start near zero: "never logged" is not "logged at 0".
  drop_counter drops;
  EXPECT_TRUE(drops.count(0));
  EXPECT_FALSE(drops.count(drop_counter::kLineMs - 1));
  EXPECT_TRUE(drops.count(drop_counter::kLineMs));
  EXPECT_EQ(drops.since_last_line(), 2u);
  EXPECT_EQ(drops.total(), 3u);
}

}  // namespace
}  // namespace commons
}  // namespace tavro
