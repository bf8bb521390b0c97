/*
 * These tests cover logging, fatal checks and event hooks. Log tests run in a fixture that
 * registers a collecting callback with the shared trace, so streamed text goes through the trace
 * and comes back as lines to compare. Fatal checks are run as death tests: the failing statement
 * executes in a child process, and a pattern is matched against what it wrote to stderr. The trace
 * callback, the level filter and the event hooks are process-wide state, so tests that install a
 * callback or hooks also take them out again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/event_tracer.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

using test::CollectingCallback;
using test::TracedLine;
using test::TraceScope;

// The message part of a trace line: what follows "; " after the thread id.
std::string MessageOf(const TracedLine& line) {
  // A line without the separator gives an empty string. Skipping 2 characters passes over "; ",
  // and building the result from c_str() ends it at the first NUL, so bytes stored after a
  // terminator don't spoil a comparison.
  const size_t at = line.text.find("; ");
  return at == std::string::npos ? std::string() : std::string(line.text.c_str() + at + 2);
}

// Each test gets its own callback_, registered for the length of the test. TearDown unregisters it
// before the trace is released and before the member is destroyed, as the trace would otherwise
// keep a pointer to a dead object.
class LogStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::AcquireQuietTrace();
    ASSERT_EQ(Trace::SetTraceCallback(&callback_), 0);
  }
  void TearDown() override {
    Trace::SetTraceCallback(nullptr);
    Trace::Release();
  }
  // Lines are queued before they are delivered, so the flush has to come before the copy; without
  // it the last lines of a test could be absent.
  std::vector<TracedLine> Lines() {
    Trace::Flush();
    return callback_.Lines();
  }
  CollectingCallback callback_;
};

// The prefix holds the part of the path after the last slash or backslash: "src/a/mixer" at 42
// gives "(mixer:42): " and "dir\\win.cc" gives "(win.cc:3): ". With a null file name the whole
// prefix is dropped, line number included.
TEST_F(LogStreamTest, WarningBecomesATraceLineWithTheBaseName) {
  TraceScope filter(kTraceWarning | kTraceInfo | kTraceError);
  { LogStream("src/a/mixer", 42, LS_WARNING).stream() << "x=" << 1; }
  { LogStream(nullptr, 7, LS_ERROR).stream() << "no file"; }
  { LogStream("dir\\win.cc", 3, LS_INFO).stream() << "w"; }
  const std::vector<TracedLine> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, kTraceWarning);
  EXPECT_EQ(MessageOf(lines[0]), "(mixer:42): x=1");
  EXPECT_EQ(lines[1].level, kTraceError);
  EXPECT_EQ(MessageOf(lines[1]), "no file");
  EXPECT_EQ(lines[2].level, kTraceInfo);
  EXPECT_EQ(MessageOf(lines[2]), "(win.cc:3): w");
}

// Loggable and delivery are separate decisions. With all levels on, LS_VERBOSE and LS_TERSE count
// as loggable, yet their streams still produce no trace line; neither do the out-of-range
// severities 6 and -1.
TEST_F(LogStreamTest, LowSeveritiesNeverReachTheTrace) {
  TraceScope filter(kTraceAll);
  EXPECT_TRUE(LogStream::Loggable(LS_VERBOSE));
  EXPECT_TRUE(LogStream::Loggable(LS_TERSE));
  EXPECT_FALSE(LogStream::Loggable(6));
  { LogStream("f", 1, LS_SENSITIVE).stream() << "s0"; }
  { LogStream("f", 1, LS_VERBOSE).stream() << "s1"; }
  { LogStream("f", 1, LS_TERSE).stream() << "s2"; }
  { LogStream("f", 1, 6).stream() << "s6"; }
  { LogStream("f", 1, -1).stream() << "negative"; }
  EXPECT_TRUE(Lines().empty());

  // Loggable follows the current filter: once it is narrowed to info, LS_VERBOSE is refused while
  // LS_INFO passes.
  Trace::level_filter = kTraceInfo;
  EXPECT_FALSE(LogStream::Loggable(LS_VERBOSE));
  EXPECT_TRUE(LogStream::Loggable(LS_INFO));
}

// Percent signs must come out unchanged. If the text were handed on as a format string, "%s" and
// "%n" would read or write through arguments that don't exist.
TEST_F(LogStreamTest, TextIsNeverTakenAsAFormat) {
  TraceScope filter(kTraceWarning);
  { LogStream("f", 1, LS_WARNING).stream() << "100% %s %n %d"; }
  TAVRO_LOG(LS_WARNING) << "macro %x";
  TAVRO_LOG(LS_VERBOSE) << "never";
  const std::vector<TracedLine> lines = Lines();
  // Two, not three: the LS_VERBOSE statement leaves no line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), "(f:1): 100% %s %n %d");
  // The macro puts this file's name and line number in the prefix, so the search covers the end of
  // the message and stays valid when lines move.
  EXPECT_NE(MessageOf(lines[1]).find("): macro %x"), std::string::npos);
}

// The caller owns the returned string, hence the unique_ptr. The two operands may differ in type,
// and each is printed as its own: the largest uint64_t must appear as 18446744073709551615 and not
// as -1.
TEST(BuildCheckOpMessage, NamesTheExpressionAndBothValues) {
  std::unique_ptr<std::string> ints(BuildCheckOpMessage(3, 7, "a == b"));
  EXPECT_EQ(*ints, "a == b (3 vs. 7)");
  std::unique_ptr<std::string> wide(
      BuildCheckOpMessage(uint64_t{18446744073709551615u}, uint32_t{1}, "x < y"));
  EXPECT_EQ(*wide, "x < y (18446744073709551615 vs. 1)");
  std::unique_ptr<std::string> strings(
      BuildCheckOpMessage(std::string("ab"), std::string("cd"), "s == t"));
  EXPECT_EQ(*strings, "s == t (ab vs. cd)");
}

// The condition has a side effect to show that a passing check evaluates it exactly once; a macro
// that expanded its argument twice would leave evaluated at 2.
TEST(FatalCheck, PassingChecksCostNothing) {
  int evaluated = 0;
  TAVRO_CHECK(++evaluated == 1) << "not reached";
  TAVRO_CHECK_EQ(2, 1 + 1);
  TAVRO_CHECK_LT(1u, 2u);
  TAVRO_CHECK_NE(std::string("a"), std::string("b"));
  EXPECT_EQ(evaluated, 1);
}

// The report needs the text streamed after the check, so it is printed from the message object's
// destructor, which must show up as frame 1 of the stack. Inlining the destructor or adding a call
// layer beneath it would break this pattern.
TEST(FatalCheck, FailedCheckPrintsReportAndStackThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int a = 3, b = 7;
  EXPECT_DEATH({ TAVRO_CHECK_EQ(a, b) << "extra text"; },
               "\n\n#\n# Fatal error in .*checks_test.cpp, line [0-9]+\n"
               "# Check failed: a == b \\(3 vs. 7\\)\n# extra text\n#\n"
               "\n==== C stack trace ===============================\n\n"
               ".* 1: .*TavroRTC::FatalCheckMessage::~FatalCheckMessage");
  // A plain check has no operand values to show, so the expression is followed directly by the
  // closing "#".
  EXPECT_DEATH({ TAVRO_CHECK(a > b); }, "# Check failed: a > b\n#");
  EXPECT_DEATH({ FatalCheckMessage(__FILE__, 12).stream() << "plain"; },
               "# Fatal error in .*, line 12\n# plain\n#\n");
}

TEST(FatalCheck, ReportReachesStderrWhileTheTraceLineIsQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A trace file is set (a folder made here would be left behind by the dying child,
  // which runs this body again).
  EXPECT_DEATH(
      {
        Trace::Acquire();
        Trace::SetTraceFile("/dev/null", 1, 0);
        TAVRO_CHECK_GE(1, 2);
      },
      "# Check failed: 1 >= 2 \\(1 vs. 2\\)\n#.*==== C stack trace");
}

// Callers dereference the returned pointer without a null test, so with no hooks it must point to
// a zero byte. AddEvent must then simply return.
TEST(EventTracer, CategoriesAreDisabledWithoutHooks) {
  const unsigned char* enabled = EventTracer::CategoryEnabled("any");
  ASSERT_NE(enabled, nullptr);
  EXPECT_EQ(*enabled, 0);
  EventTracer::AddEvent('B', enabled, "name", 0, 0, nullptr, nullptr, nullptr, 0);
}

// Hooks are plain function pointers with no context argument, so the record keeps its state in
// statics. The test compares the address of flag, which shows that the hook's own pointer is
// passed through.
struct HookRecord {
  static unsigned char flag;
  static int events;
  static const unsigned char* Enabled(const char*) { return &flag; }
  static void Add(char, const unsigned char*, const char*, unsigned long long, int, const char**,
                  const unsigned char*, const unsigned long long*, unsigned char) {
    events++;
  }
};
unsigned char HookRecord::flag = 1;
int HookRecord::events = 0;

TEST(EventTracer, InstalledHooksAreUsed) {
  // The counter is static and would carry over when the test is repeated in one process.
  HookRecord::events = 0;
  EventTracer::SetHooks(&HookRecord::Enabled, &HookRecord::Add);
  EXPECT_EQ(EventTracer::CategoryEnabled("c"), &HookRecord::flag);
  EventTracer::AddEvent('E', &HookRecord::flag, "n", 1, 0, nullptr, nullptr, nullptr, 0);
  // Null hooks bring back the disabled default. Leaving the record installed would make
  // CategoriesAreDisabledWithoutHooks fail if it ran later.
  EventTracer::SetHooks(nullptr, nullptr);
  EXPECT_EQ(HookRecord::events, 1);
  EXPECT_EQ(*EventTracer::CategoryEnabled("c"), 0);
}

}  // namespace
}  // namespace TavroRTC
