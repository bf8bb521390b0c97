#include "base/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavro {
namespace base {

Mutexer::Mutexer() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutexer::~Mutexer() { pthread_mutex_destroy(&mutex_); }
void Mutexer::lock() { pthread_mutex_lock(&mutex_); }
void Mutexer::unlock() { pthread_mutex_unlock(&mutex_); }
bool Mutexer::trylock() { return pthread_mutex_trylock(&mutex_) == 0; }

Mutexer log_config::logger_mutex;
int log_config::enabled_level = INFO_LOG;
std::atomic<uint64_t> log_config::dropped_count{0};
uint32_t log_config::drop_cancel = 10;
uint32_t log_config::facility = LOG_USER;

void log_config::setFacility(uint32_t v) { facility = v & LOG_FACMASK; }

void log_config::enable_debug(bool enable) { enabled_level = enable ? DEBUG_LOG : INFO_LOG; }

bool log_config::set_drop_cannel(uint32_t value) {
  if (value > DROP_COUNT) return false;
  drop_cancel = value;
  return true;
}

bool log_config::log_enabled(log_levels level) { return level <= enabled_level; }

namespace {

// Verbose messages pass ten in every thousand with the defaults; the check runs
// before any formatting so a dropped message costs one increment.
bool pass_filter(int level) {
  if (level <= log_config::enabled_level) return true;
  uint64_t count = log_config::dropped_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return count % log_config::DROP_COUNT < log_config::drop_cancel;
}

// Every path opens the log with the same options; the facility also travels
// in the priority, so a concurrent openlog with another facility cannot
// redirect this message and no lock is needed around the pair.
void write_syslog(int facility, int level, const char* fmt, va_list args) {
  openlog(nullptr, LOG_PID | LOG_NDELAY, facility);
  vsyslog((facility & LOG_FACMASK) | (level & LOG_PRIMASK), fmt, args);
}

void syslog_text(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void syslog_text(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsyslog(level, fmt, args);
  va_end(args);
}

void write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The message goes to the system log and the same line to the file, as
// syslog's own copy to standard error would read: "<program>[<pid>]: <text>"
// and a line feed unless the text ends with one. The file is written
// directly: the process's standard error is the host's and stays untouched.
void write_with_copy(const char* dir, int facility, int level, const char* fmt, va_list args) {
  const int saved_errno = errno;  // for %m, as syslog reads it
  char stack_text[1024];
  std::vector<char> heap_text;
  const char* text = stack_text;
  va_list copy;
  va_copy(copy, args);
  errno = saved_errno;
  int n = vsnprintf(stack_text, sizeof(stack_text), fmt, copy);
  va_end(copy);
  if (n < 0) {
    stack_text[0] = '\0';
    n = 0;
  } else if (static_cast<size_t>(n) >= sizeof(stack_text)) {
    heap_text.resize(static_cast<size_t>(n) + 1);
    va_copy(copy, args);
    errno = saved_errno;
    vsnprintf(heap_text.data(), heap_text.size(), fmt, copy);
    va_end(copy);
    text = heap_text.data();
  }

  log_config::logger_mutex.lock();
  openlog(nullptr, LOG_PID | LOG_NDELAY, facility);
  syslog_text((facility & LOG_FACMASK) | (level & LOG_PRIMASK), "%s", text);
  std::string path(dir);
  path += "recording_sys.log";
  // Opened and closed per line: no descriptor outlives the message, and a
  // folder removed or made anew under the same name gets the next line.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::string line(program_invocation_short_name);
    line += "[" + std::to_string(getpid()) + "]: ";
    line.append(text, static_cast<size_t>(n));
    if (n == 0 || text[n - 1] != '\n') line += '\n';
    write_fully(fd, line.data(), line.size());
    ::close(fd);
  }
  log_config::logger_mutex.unlock();
  errno = saved_errno;
}

}  // namespace

void log(log_levels level, const char* fmt, ...) {
  if (!pass_filter(level)) return;
  va_list args;
  va_start(args, fmt);
  // No lock: a thread that only logs never waits behind another's file copy.
  write_syslog(static_cast<int>(log_config::facility), level, fmt, args);
  va_end(args);
}

void vlog_dir(const char* dir, int facility, int level, const char* fmt, va_list args) {
  if (!pass_filter(level)) return;
  if (dir == nullptr || dir[0] == '\0') {
    write_syslog(facility, level, fmt, args);
    return;
  }
  write_with_copy(dir, facility, level, fmt, args);
}

void log_dir(const char* dir, log_levels level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlog_dir(dir, static_cast<int>(log_config::facility), level, fmt, args);
  va_end(args);
}

void open_syslog() { openlog(nullptr, LOG_PID | LOG_NDELAY, static_cast<int>(log_config::facility)); }

safe_log::safe_log(const char* logdir, const char* file, int line, int severity)
    : severity_(severity), logdir_(logdir) {
  if (file == nullptr) {
    sout_.setstate(std::ios_base::failbit);
    return;
  }
  sout_ << file << ":" << line << ": ";
}

safe_log::~safe_log() {
  log_dir(logdir_, static_cast<log_levels>(severity_), "(%d) %s", static_cast<int>(getpid()),
          sout_.str().c_str());
}

}  // namespace base
}  // namespace tavro
