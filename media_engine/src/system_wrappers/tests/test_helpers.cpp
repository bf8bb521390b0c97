/*
 * Building blocks for the tests: temporary files, polling with a deadline, a steppable wall clock
 * and objects that capture trace output. Waiting rests on WaitUntil, which measures with the
 * monotonic clock, so steps of the wall clock do not disturb it; WaitUntilAsleep adds a look into
 * /proc through ReadFile. The trace helpers change the process-wide level filter and put the old
 * value back, so overlapping ones must end in reverse order of their start.
 */
#include "test_helpers.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {
namespace test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tavro_sw_XXXXXX";
  // mkdtemp writes the chosen name over the X's, hence the writable array. On failure path_ stays
  // empty, and the destructor then removes nothing.
  if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // "a\n\nb" gives "a", "" and "b"; for "a\n" start becomes 2, the text's size, and the loop
    // ends without an empty element.
    start = end + 1;
  }
  return lines;
}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WaitUntil(const std::function<bool()>& done, int64_t timeout_ms) {
  const int64_t end = MonotonicMs() + timeout_ms;
  while (!done()) {
    // One more call after the deadline, so a condition that came true during the last sleep still
    // counts.
    if (MonotonicMs() >= end) return done();
    struct timespec ms = {0, 2000000};
    nanosleep(&ms, nullptr);
  }
  return true;
}

namespace {
std::atomic<int64_t> g_wall_offset_us{0};
}  // namespace

SteppedWallClock::SteppedWallClock() {
  g_wall_offset_us = 0;
  SetWallClockSourceForTesting(&SteppedWallClock::Read);
}

SteppedWallClock::~SteppedWallClock() {
  SetWallClockSourceForTesting(nullptr);
  g_wall_offset_us = 0;
}

void SteppedWallClock::Step(int64_t ms) { g_wall_offset_us += ms * 1000; }

int64_t SteppedWallClock::Read() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + g_wall_offset_us.load();
}

namespace {
// The state letter of /proc/self/task/<tid>/stat ("R", "S", "D"...); 0 when the thread is gone.
char ThreadState(uint32_t tid) {
  const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t name_end = stat.rfind(')');  // the name itself may hold ')'
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return 0;
  // In "12 (a) b) S 1" the last ')' is followed by a blank and then the letter, hence the offset
  // of 2.
  return stat[name_end + 2];
}
}  // namespace

bool WaitUntilAsleep(uint32_t tid, int64_t timeout_ms) {
  char state = 0;
  WaitUntil(
      [&] {
        // A thread that is gone ends the wait early with 0, which the final test turns into false.
        state = ThreadState(tid);
        return state == 0 || state == 'S' || state == 'D';
      },
      timeout_ms);
  return state == 'S' || state == 'D';
}

void CollectingCallback::Print(TraceLevel level, const char* text, int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(TracedLine{level, std::string(text, static_cast<size_t>(length)), length});
}

std::vector<TracedLine> CollectingCallback::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t CollectingCallback::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

TraceScope::TraceScope(uint32_t filter) : saved_filter_(Trace::level_filter) {
  Trace::level_filter = filter;
}

TraceScope::~TraceScope() { Trace::level_filter = saved_filter_; }

void AcquireQuietTrace() {
  const uint32_t saved = Trace::level_filter;
  // The start line is an info line, so the filter must let it through before Acquire starts the
  // writer.
  Trace::level_filter = saved | kTraceInfo;
  Trace::Acquire();
  CollectingCallback seen;
  Trace::SetTraceCallback(&seen);
  bool started = false;
  for (int i = 0; i < 10000 && !started; ++i) {
    Trace::Flush();
    for (const TracedLine& line : seen.Lines()) {
      started |= line.text.find("Thread with name:Trace started") != std::string::npos;
    }
    if (!started) {
      struct timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
    }
  }
  // The callback must be detached before `seen` goes out of scope.
  Trace::SetTraceCallback(nullptr);
  Trace::level_filter = saved;
}

TraceLines::TraceLines() : saved_filter_(Trace::level_filter) {
  Trace::level_filter = kTraceAll;
  Trace::Acquire();
  Trace::SetTraceCallback(this);
}

TraceLines::~TraceLines() {
  // Detached first, so that no line reaches this object once its members are destroyed.
  Trace::SetTraceCallback(nullptr);
  Trace::Release();
  Trace::level_filter = saved_filter_;
}

void TraceLines::Print(TraceLevel, const char* text, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(text);
}

int TraceLines::Count(const std::string& text) {
  // Flush comes before the lock: it hands queued lines to Print, which takes the same mutex.
  Trace::Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const std::string& line : lines_) count += line.find(text) != std::string::npos;
  return count;
}

}  // namespace test
}  // namespace TavroRTC
