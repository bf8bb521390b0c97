// Shared fixtures of the platform layer's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace test {

// A fresh folder per test, removed with its content afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Splits at '\n'; a final line end gives no empty last element.
std::vector<std::string> SplitLines(const std::string& text);

// Monotonic milliseconds, for measuring in tests.
int64_t MonotonicMs();

// Polls every few milliseconds until done() holds or timeout_ms have passed; returns done().
bool WaitUntil(const std::function<bool()>& done, int64_t timeout_ms = 30000);

// While it lives, the engine's wall clock reads the system's time of day plus an offset that
// the test steps, as an administrator or a time daemon steps the real one.
class SteppedWallClock {
 public:
  SteppedWallClock();
  ~SteppedWallClock();
  SteppedWallClock(const SteppedWallClock&) = delete;
  SteppedWallClock& operator=(const SteppedWallClock&) = delete;
  void Step(int64_t ms);

 private:
  static int64_t Read();
};

// Waits until the kernel thread `tid` of this process sleeps (blocked in a wait or on a lock),
// as the kernel reports it. False when it ended or did not block in time.
bool WaitUntilAsleep(uint32_t tid, int64_t timeout_ms = 30000);

struct TracedLine {
  TraceLevel level;
  std::string text;  // the Print text's bytes up to the given length
  int length;
};

class CollectingCallback : public TraceCallback {
 public:
  void Print(TraceLevel level, const char* text, int length) override;
  std::vector<TracedLine> Lines();
  size_t Count();

 private:
  std::mutex mutex_;
  std::vector<TracedLine> lines_;
};

// Sets the trace filter for one test and restores it afterwards.
class TraceScope {
 public:
  explicit TraceScope(uint32_t filter);
  ~TraceScope();

 private:
  uint32_t saved_filter_;
};

// Collects every trace line (log-stream lines included) while it lives, with the trace filter
// opened to every level; Count tells how many contain a text.
class TraceLines : public TraceCallback {
 public:
  TraceLines();
  ~TraceLines() override;
  void Print(TraceLevel level, const char* text, int length) override;
  int Count(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  uint32_t saved_filter_;
};

// Trace::Acquire, then waits until the new writer's own start line has been consumed,
// so that a test's lines are the only ones that follow.
void AcquireQuietTrace();

}  // namespace test
}  // namespace TavroRTC
