/*
 * Formats the parts of a trace that depend on the clock or the build: the time prefix, the build
 * stamp and the local date. Each Add method writes text into the caller's buffer and answers a
 * length. State passes between calls only through the two previous millisecond values, which a
 * lock guards.
 */
#include "system_wrappers/source/trace_posix.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {

namespace {
const char kBuildInfo[] = __DATE__ " " __TIME__;
}  // namespace

TraceImplPosix::TraceImplPosix()
    : crit_sect_(CriticalSectionWrapper::Create()), prev_api_tick_count_(0), prev_tick_count_(0) {
  prev_api_tick_count_ = static_cast<uint32_t>(WallClockUs() / 1000000);
  prev_tick_count_ = prev_api_tick_count_;
}

TraceImplPosix::~TraceImplPosix() { delete crit_sect_; }

int32_t TraceImplPosix::AddTime(char* trace_message, TraceLevel level) const {
  // A date shown in the log: the wall clock.
  const int64_t now_us = WallClockUs();
  const time_t seconds = static_cast<time_t>(now_us / 1000000);
  struct tm buffer;
  const struct tm* system_time = localtime_r(&seconds, &buffer);
  if (system_time == nullptr) return -1;

  const uint32_t ms_time = static_cast<uint32_t>(now_us % 1000000 / 1000);
  uint32_t prev_tick_count;
  {
    // AddTime is const yet changes the mutable previous values, so fetching the old one and
    // storing the new one happen under one lock.
    CriticalSectionScoped lock(crit_sect_);
    if (level == kTraceApiCall) {
      prev_tick_count = prev_api_tick_count_;
      prev_api_tick_count_ = ms_time;
    } else {
      prev_tick_count = prev_tick_count_;
      prev_tick_count_ = ms_time;
    }
  }

  // The unsigned difference wraps once the second has rolled over: from 990 to 10 it gives
  // 4294966316, above the limit, so 0 is shown.
  uint32_t dw_delta_time = ms_time - prev_tick_count;
  if (prev_tick_count == 0 || dw_delta_time > 0x0fffffff) dw_delta_time = 0;
  if (dw_delta_time > 99999) dw_delta_time = 99999;

  // The fields add up to 22 characters plus the zero byte; a delta of six digits would break that
  // width.
  snprintf(trace_message, 23, "(%2u:%2u:%2u:%3u |%5lu) ",
           static_cast<unsigned>(system_time->tm_hour), static_cast<unsigned>(system_time->tm_min),
           static_cast<unsigned>(system_time->tm_sec), ms_time,
           static_cast<unsigned long>(dw_delta_time));
  return 22;
}

int32_t TraceImplPosix::AddBuildInfo(char* trace_message) const {
  sprintf(trace_message, "Build info: %s", kBuildInfo);
  return static_cast<int32_t>(strlen(trace_message)) + 1;
}

int32_t TraceImplPosix::AddLocalDate(char* trace_message) const {
  const time_t t = static_cast<time_t>(WallClockUs() / 1000000);
  char buffer[26];
  if (ctime_r(&t, buffer) == nullptr) return -1;
  const size_t length = strlen(buffer);
  // ctime_r ends its text with a newline, which would split the row.
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  sprintf(trace_message, "Local Date: %s", buffer);
  return static_cast<int32_t>(strlen(trace_message)) + 1;
}

}  // namespace TavroRTC
