/*
 * Hooks a test object into the process-wide trace as its callback, storing delivered lines under a
 * mutex so that the test thread can search them.
 */
#include "trace_collector.h"

namespace tavro {
namespace test {

// The initializer saves the old filter before the body overwrites it.
TraceCollector::TraceCollector() : saved_filter_(TavroRTC::Trace::level_filter) {
  TavroRTC::Trace::level_filter = TavroRTC::kTraceAll;
  TavroRTC::Trace::Acquire();
  TavroRTC::Trace::SetTraceCallback(this);
}

TraceCollector::~TraceCollector() {
  TavroRTC::Trace::SetTraceCallback(nullptr);
  TavroRTC::Trace::Release();
  TavroRTC::Trace::level_filter = saved_filter_;
}

void TraceCollector::Print(TavroRTC::TraceLevel, const char* text, int) {
  // Lines are copied, since they are searched after this call returns.
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(text);
}

int TraceCollector::Count(const std::string& text) {
  // Flushing comes before locking because Print needs the same mutex.
  TavroRTC::Trace::Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const std::string& line : lines_) count += line.find(text) != std::string::npos;
  return count;
}

std::string TraceCollector::Lines(const std::string& text) {
  TavroRTC::Trace::Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  std::string found;
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) found += line + "\n";
  }
  return found;
}

}  // namespace test
}  // namespace tavro
