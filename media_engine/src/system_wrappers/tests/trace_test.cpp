#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

using test::CollectingCallback;
using test::ReadFile;
using test::SplitLines;
using test::TempDir;
using test::TracedLine;
using test::TraceScope;

// Tag, time stamp "(hh:mm:ss:mmm |ddddd) ", thread id right-aligned in 6 and "; ".
bool IsWellFormedLine(const std::string& line) {
  static const char* const kTags[] = {"INFO    ", "WARN    ", "ERROR   ", "FATAL   ",
                                      "APICALL ", "MODCALL ", "MEMORY  ", "TIMER   ",
                                      "STREAM  ", "DEBUG   ", "DBGINFO ", "        "};
  if (line.size() < 38) return false;
  bool tag_ok = false;
  for (const char* tag : kTags) tag_ok |= line.compare(0, 8, tag) == 0;
  if (!tag_ok) return false;
  // A right-aligned number: blanks, then at least one digit.
  auto field = [&line](size_t at, size_t width) {
    size_t i = at;
    while (i < at + width - 1 && line[i] == ' ') ++i;
    for (; i < at + width; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  const std::string stamp = line.substr(8, 22);
  if (stamp[0] != '(' || stamp[3] != ':' || stamp[6] != ':' || stamp[9] != ':' ||
      stamp.compare(13, 2, " |") != 0 || stamp.compare(20, 2, ") ") != 0) {
    return false;
  }
  if (!field(9, 2) || !field(12, 2) || !field(15, 2) || !field(18, 3) || !field(23, 5)) {
    return false;
  }
  // The thread id takes 6 characters, more for a very large id.
  size_t end = 30;
  while (end < line.size() && line[end] != ';') ++end;
  if (end >= line.size() - 1 || end - 30 < 6 || line[end + 1] != ' ') return false;
  return field(30, end - 30);
}

// The message part of a line, up to its first zero byte.
std::string MessageOf(const std::string& line) {
  const size_t at = line.find("; ");
  return at == std::string::npos ? std::string() : std::string(line.c_str() + at + 2);
}

// Owns one trace reference for a test.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::AcquireQuietTrace(); }
  void TearDown() override {
    Trace::SetTraceCallback(nullptr);
    Trace::Release();
  }
};

TEST(Trace, OperationsWithoutTraceObjectFailOrDrop) {
  char name[1024];
  EXPECT_EQ(Trace::SetTraceFile("/tmp/never.log", 1, 0), -1);
  EXPECT_EQ(Trace::GetTraceFile(name), -1);
  CollectingCallback callback;
  EXPECT_EQ(Trace::SetTraceCallback(&callback), -1);
  Trace::Add(kTraceWarning, kTraceUtility, -1, "dropped before acquire");
  Trace::Flush();

  test::AcquireQuietTrace();
  TraceScope filter(kTraceWarning);
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  Trace::Add(kTraceWarning, kTraceUtility, -1, "kept after acquire");
  Trace::Flush();
  Trace::SetTraceCallback(nullptr);
  Trace::Release();
  const std::vector<TracedLine> lines = callback.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0].text), "kept after acquire");
}

TEST_F(TraceTest, FilterDecidesWhichLevelsAreAdded) {
  TraceScope filter(kTraceDefault);
  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  Trace::Add(kTraceDebug, kTraceVideo, 0, "debug under 0xff");
  Trace::level_filter = kTraceAll;
  Trace::Add(kTraceDebug, kTraceVideo, 0, "debug under 0xffff");
  Trace::Flush();
  std::vector<std::string> messages;
  for (const TracedLine& line : callback.Lines()) {
    if (line.level == kTraceDebug) messages.push_back(MessageOf(line.text));
  }
  EXPECT_EQ(messages, std::vector<std::string>{"debug under 0xffff"});
}

// A line whose level is not one level of the table is a programming error: it stops the
// process in every build.
TEST_F(TraceTest, LevelOutsideTheTableStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TraceScope filter(kTraceAll);
  EXPECT_DEATH(Trace::Add(static_cast<TraceLevel>(kTraceWarning | kTraceError), kTraceUtility, -1,
                          "two levels"),
               "trace level 6 is not exactly one level of the table");
}

TEST_F(TraceTest, LineHasTagTimeStampThreadIdAndMessage) {
  TraceScope filter(kTraceWarning | kTraceApiCall);
  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  const time_t before = time(nullptr);
  Trace::Add(kTraceWarning, kTraceVoice, 3, "value=%d text=%s", 42, "abc");
  Trace::Add(kTraceApiCall, kTraceVoice, 3, "api");
  Trace::Add(kTraceWarning, kTraceVoice, 3, nullptr);
  const time_t after = time(nullptr);
  Trace::Flush();

  const std::vector<TracedLine> lines = callback.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const TracedLine& line = lines[0];
  EXPECT_EQ(line.level, kTraceWarning);
  EXPECT_TRUE(IsWellFormedLine(line.text)) << line.text;
  EXPECT_EQ(line.text.substr(0, 8), "WARN    ");
  char tid[16];
  snprintf(tid, sizeof(tid), "%6u; ", CurrentThreadId());
  EXPECT_EQ(line.text.substr(30, strlen(tid)), tid);
  EXPECT_EQ(MessageOf(line.text), "value=42 text=abc");
  // The length counts the terminating zero byte.
  EXPECT_EQ(line.length, static_cast<int>(strlen(line.text.c_str())) + 1);

  // Local time of day, within the seconds the adds took. The trace reads the monotonic clock
  // anchored to the time of day at its first reading, so near a second's edge it may still show
  // the second before.
  int hour = -1, minute = -1, second = -1, ms = -1;
  ASSERT_EQ(sscanf(line.text.c_str() + 8, "(%d:%d:%d:%d |", &hour, &minute, &second, &ms), 4);
  bool matches = false;
  for (time_t t = before - 1; t <= after; ++t) {
    struct tm local;
    localtime_r(&t, &local);
    matches |= local.tm_hour == hour && local.tm_min == minute && local.tm_sec == second;
  }
  EXPECT_TRUE(matches) << line.text;
  EXPECT_GE(ms, 0);
  EXPECT_LE(ms, 999);

  EXPECT_EQ(lines[1].text.substr(0, 8), "APICALL ");
  EXPECT_EQ(MessageOf(lines[2].text), "") << "a null format adds an empty message";
}

TEST_F(TraceTest, LongMessageIsCutTo255BytesWithTwoZeroBytes) {
  TraceScope filter(kTraceError);
  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  const std::string long_text(300, 'm');
  Trace::Add(kTraceError, kTraceVideo, 0, "%s", long_text.c_str());
  Trace::Flush();
  const std::vector<TracedLine> lines = callback.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const TracedLine& line = lines[0];
  ASSERT_EQ(line.length, 255);
  EXPECT_EQ(line.text[253], '\0');
  EXPECT_EQ(line.text[254], '\0');
  const std::string visible(line.text.c_str());
  EXPECT_EQ(visible.size(), 253u);
  const std::string message = MessageOf(visible);
  EXPECT_EQ(message, long_text.substr(0, message.size()));
}

TEST_F(TraceTest, OutsideTextIsNeverAFormat) {
  TraceScope filter(kTraceWarning);
  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  const char* outside = "peer said %s%n%s";
  Trace::Add(kTraceWarning, kTraceVoice, -1, "%s", outside);
  Trace::Flush();
  ASSERT_EQ(callback.Count(), 1u);
  EXPECT_EQ(MessageOf(callback.Lines()[0].text), outside);
}

// A hold keeps back what its own thread adds (past the filter) until it is replayed, in order
// and with the levels; dropped when not replayed; a nested hold replays into the outer one;
// past its bound lines are only counted.
TEST_F(TraceTest, HoldKeepsItsThreadsLinesUntilReplayed) {
  TraceScope filter(kTraceWarning | kTraceError);
  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  auto messages = [&callback] {
    Trace::Flush();
    std::vector<std::string> out;
    for (const TracedLine& line : callback.Lines()) {
      out.push_back(std::to_string(line.level) + " " + MessageOf(line.text));
    }
    return out;
  };
  {
    TraceHold dropped;
    Trace::Add(kTraceError, kTraceVideo, 1, "dropped %d", 1);
  }
  {
    TraceHold outer;
    Trace::Add(kTraceWarning, kTraceVideo, 1, "first");
    Trace::Add(kTraceInfo, kTraceVideo, 1, "filtered");
    std::thread other([] { Trace::Add(kTraceError, kTraceVideo, 1, "other thread"); });
    other.join();
    {
      TraceHold inner;
      Trace::Add(kTraceError, kTraceVideo, 1, "inner %s", "kept");
      inner.Replay();
      Trace::Add(kTraceError, kTraceVideo, 1, "inner dropped");
    }
    EXPECT_EQ(2u, outer.Held());
    EXPECT_EQ(messages(), std::vector<std::string>{"4 other thread"});
    outer.Replay();
    Trace::Add(kTraceWarning, kTraceVideo, 1, "after replay, held again");
  }
  Trace::Add(kTraceWarning, kTraceVideo, 1, "no hold");
  EXPECT_EQ(messages(), (std::vector<std::string>{"4 other thread", "2 first", "4 inner kept",
                                                  "2 no hold"}));
  {
    TraceHold bounded;
    for (size_t i = 0; i < TraceHold::kMaxLines + 3; ++i)
      Trace::Add(kTraceWarning, kTraceVideo, 1, "n");
    EXPECT_EQ(TraceHold::kMaxLines + 3, bounded.Held());
    bounded.Replay();
  }
  const std::vector<std::string> all = messages();
  ASSERT_EQ(4 + TraceHold::kMaxLines + 1, all.size());
  EXPECT_EQ("2 3 more lines of this attempt were not kept", all.back());
}

// Without a file or a callback nothing is drained; a full queue keeps its newest
// quarter, and the warning marks where lines went missing.
TEST_F(TraceTest, QueueWithoutConsumerKeepsNewestQuarter) {
  TraceScope filter(kTraceWarning);
  for (int i = 1; i <= 700; ++i) Trace::Add(kTraceWarning, kTraceVoice, -1, "line %d", i);
  SleepMs(50);  // the writer wakes and must leave the lines queued

  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  Trace::Flush();
  const std::vector<TracedLine> lines = callback.Lines();
  ASSERT_EQ(lines.size(), 326u);
  int index = 0;
  for (int i = 376; i <= 499; ++i, ++index) {
    ASSERT_EQ(MessageOf(lines[index].text), "line " + std::to_string(i)) << index;
  }
  EXPECT_EQ(lines[index].text, "WARNING MISSING TRACE MESSAGES\n");
  EXPECT_EQ(lines[index].length, 31);
  EXPECT_EQ(lines[index].level, kTraceWarning);
  ++index;
  for (int i = 500; i <= 700; ++i, ++index) {
    ASSERT_EQ(MessageOf(lines[index].text), "line " + std::to_string(i)) << index;
  }
}

// A callback that blocks on its first line, so that the writer stalls in a drain.
class BlockingCallback : public CollectingCallback {
 public:
  void Print(TraceLevel level, const char* text, int length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!blocked_once_) {
      blocked_once_ = true;
      entered_.notify_all();
      released_cv_.wait(lock, [this] { return released_; });
    }
    lock.unlock();
    CollectingCallback::Print(level, text, length);
  }
  void WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_.wait(lock, [this] { return blocked_once_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, released_cv_;
  bool blocked_once_ = false;
  bool released_ = false;
};

TEST_F(TraceTest, FullQueueWithConsumerDropsNewLinesAfterTheWarning) {
  TraceScope filter(kTraceWarning);
  BlockingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  Trace::Add(kTraceWarning, kTraceVoice, -1, "line %d", 1);
  callback.WaitUntilBlocked();  // the writer is stuck handing on line 1
  for (int i = 2; i <= 700; ++i) Trace::Add(kTraceWarning, kTraceVoice, -1, "line %d", i);
  callback.Release();
  Trace::Flush();

  const std::vector<TracedLine> lines = callback.Lines();
  ASSERT_EQ(lines.size(), 501u);
  for (int i = 1; i <= 500; ++i) {
    ASSERT_EQ(MessageOf(lines[i - 1].text), "line " + std::to_string(i));
  }
  EXPECT_EQ(lines[500].text, "WARNING MISSING TRACE MESSAGES\n");
}

// The shown program: four threads, 1000 lines each, into a trace file; nothing is lost,
// also not the lines still queued when the trace is released.
TEST(TraceFile, FourThreadsLoseNoLineAndEveryRowIsWellFormed) {
  TempDir dir;
  const std::string path = dir.File("trace.log");
  TraceScope filter(kTraceDefault);
  Trace::Acquire();
  ASSERT_EQ(Trace::SetTraceFile(path.c_str(), 1, 0), 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        Trace::Add(kTraceWarning, kTraceVoice, t, "thread %d line %d", t, i);
        // Draining from the adders bounds the queue below its 500 slots, so no line is
        // dropped however slowly the writer runs; it also drains beside the writer.
        if (i % 50 == 49) Trace::Flush();
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string long_text(300, 'L');
  Trace::Add(kTraceInfo, kTraceVoice, 0, "%s", long_text.c_str());
  Trace::Release();

  const std::string content = ReadFile(path);
  const std::vector<std::string> rows = SplitLines(content);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].rfind("Local Date: ", 0), 0u) << rows[0];
  EXPECT_EQ(rows[0].size(), strlen("Local Date: ") + 24);
  EXPECT_EQ(rows[1].rfind("Build info: ", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2], "");

  std::set<std::string> seen;
  int cut_lines = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string& row = rows[r];
    // The header repeats after every rotation check of the unlimited file.
    if (row.rfind("Local Date: ", 0) == 0) {
      ASSERT_LT(r + 2, rows.size());
      EXPECT_EQ(rows[r + 1].rfind("Build info: ", 0), 0u);
      EXPECT_EQ(rows[r + 2], "");
      r += 2;
      continue;
    }
    ASSERT_TRUE(IsWellFormedLine(row)) << "row " << r << ": " << row;
    if (row.find(std::string(20, 'L')) != std::string::npos) {
      // Cut: 254 bytes before the line end, the last of them one zero byte.
      ++cut_lines;
      EXPECT_EQ(row.size(), 254u);
      EXPECT_EQ(row.back(), '\0');
      const std::string message = MessageOf(row.substr(0, row.size() - 1));
      EXPECT_EQ(message, long_text.substr(0, message.size()));
      continue;
    }
    const std::string message = MessageOf(row);
    if (message.rfind("thread ", 0) == 0) {
      EXPECT_TRUE(seen.insert(message).second) << "twice: " << message;
    }
  }
  EXPECT_EQ(cut_lines, 1);
  EXPECT_EQ(seen.size(), 4000u);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i)))
          << t << " " << i;
    }
  }
}

TEST_F(TraceTest, TraceWriterThreadTracesItsStartButNotItsStop) {
  TraceScope filter(kTraceInfo);
  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  struct Once {
    static bool Run(void*) { return false; }
  };
  for (const char* name : {"Trace", "Other"}) {
    std::unique_ptr<ThreadWrapper> thread(
        ThreadWrapper::CreateThread(Once::Run, nullptr, kLowPriority, name));
    unsigned int id;
    ASSERT_TRUE(thread->Start(id));
    ASSERT_TRUE(thread->Stop());
  }
  std::unique_ptr<ThreadWrapper> unnamed(ThreadWrapper::CreateThread(Once::Run, nullptr));
  unsigned int id;
  ASSERT_TRUE(unnamed->Start(id));
  ASSERT_TRUE(unnamed->Stop());
  Trace::Flush();

  std::multiset<std::string> messages;
  for (const TracedLine& line : callback.Lines()) messages.insert(MessageOf(line.text));
  EXPECT_EQ(messages.count("Thread with name:Trace started "), 1u);
  EXPECT_EQ(messages.count("Thread with name:Trace stopped"), 0u);
  EXPECT_EQ(messages.count("Thread with name:Other started "), 1u);
  EXPECT_EQ(messages.count("Thread with name:Other stopped"), 1u);
  EXPECT_EQ(messages.count("Thread without name started"), 1u);
  EXPECT_EQ(messages.count("Thread without name stopped"), 1u);
}

TEST(Trace, QuickAcquireReleaseCyclesAreSafe) {
  // The writer's own start line may hold the last reference when the owner releases
  // right away; the trace must still be torn down safely.
  TraceScope filter(kTraceDefault);
  for (int i = 0; i < 30; ++i) {
    Trace::Acquire();
    Trace::Release();
  }
  Trace::Acquire();
  char name[1024];
  EXPECT_EQ(Trace::GetTraceFile(name), -1) << "a new trace has no file";
  Trace::Release();
}

TEST(Trace, ReferencesKeepTheTraceAlive) {
  TraceScope filter(kTraceWarning);
  CollectingCallback callback;
  Trace::Acquire();
  Trace::Acquire();
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  Trace::Release();
  Trace::Add(kTraceWarning, kTraceVoice, -1, "still here");
  Trace::Flush();
  EXPECT_EQ(callback.Count(), 1u);
  Trace::SetTraceCallback(nullptr);
  Trace::Release();
  EXPECT_EQ(Trace::SetTraceCallback(&callback), -1);
}

}  // namespace
}  // namespace TavroRTC
