// The platform layer's programming-error checks in a build without debug assertions: this suite
// and its own copy of the library are compiled with NDEBUG, as RelWithDebInfo and Release trees
// are, so a check that rests on assert() would not stop the process here.
#ifndef NDEBUG
#error "this suite is built with NDEBUG"
#endif

#include <gtest/gtest.h>

#include <cstdint>

#include "system_wrappers/interface/scoped_ptr.h"
#include "system_wrappers/interface/sort.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

class ReleaseBuildChecks : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ReleaseBuildChecks, UnknownThreadPriorityStopsTheProcess) {
  EXPECT_DEATH(ConvertToSystemPriority(static_cast<ThreadPriority>(6), 1, 99),
               "# Fatal error in .*thread_posix.cpp, line [0-9]+\n# unknown thread priority 6");
  EXPECT_DEATH(ConvertToSystemPriority(kNormalPriority, 1, 3),
               "Check failed: max_prio - min_prio > 2");
}

TEST_F(ReleaseBuildChecks, TraceLevelOutsideTheTableStopsTheProcess) {
  const uint32_t saved = Trace::level_filter;
  Trace::level_filter = kTraceAll;
  Trace::Acquire();  // without a trace every line is dropped before its level is read
  EXPECT_DEATH(Trace::Add(static_cast<TraceLevel>(kTraceWarning | kTraceError), kTraceUtility, -1,
                          "two levels"),
               "trace level 6 is not exactly one level of the table");
  Trace::Release();
  Trace::level_filter = saved;
}

TEST_F(ReleaseBuildChecks, FakeClockStepWithoutFakeClockStopsTheProcess) {
  EXPECT_DEATH(TickTime::AdvanceFakeClock(1), "Check failed: use_fake_clock_");
}

TEST_F(ReleaseBuildChecks, EmptyScopedPointerStopsTheProcess) {
  scoped_ptr<int> empty;
  scoped_array<int> empty_array;
  EXPECT_DEATH(*empty = 1, "Check failed: ptr != __null");
  EXPECT_DEATH(empty_array[0] = 1, "Check failed: ptr != __null");
}

TEST_F(ReleaseBuildChecks, UnknownSortKeyTypeStopsTheProcess) {
  int32_t data[2] = {2, 1};
  int32_t keys[2] = {2, 1};
  EXPECT_DEATH(KeySort(data, keys, 2, 4, static_cast<Type>(10)), "KeySort: unknown key type 10");
}

}  // namespace
}  // namespace TavroRTC
