#include "base/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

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

void write_syslog(int facility, int level, const char* fmt, va_list args) {
  openlog(nullptr, LOG_PID | LOG_NDELAY, facility);
  vsyslog(level, fmt, args);
}

// syslog's LOG_PERROR copy goes to descriptor 2; pointing 2 at the file for the
// length of one message gives the file the same line the system log gets.
void write_with_copy(const char* dir, int facility, int level, const char* fmt, va_list args) {
  log_config::logger_mutex.lock();
  std::string path(dir);
  path += "recording_sys.log";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int saved = -1;
  if (fd >= 0) {
    saved = ::dup(2);
    if (saved >= 0) ::dup2(fd, 2);
  }
  openlog(nullptr, LOG_PID | LOG_NDELAY | LOG_PERROR, facility);
  vsyslog(level, fmt, args);
  if (saved >= 0) {
    ::dup2(saved, 2);
    ::close(saved);
  }
  if (fd >= 0) ::close(fd);
  log_config::logger_mutex.unlock();
}

}  // namespace

void log(log_levels level, const char* fmt, ...) {
  if (!pass_filter(level)) return;
  va_list args;
  va_start(args, fmt);
  // Taken so a concurrent file copy's openlog options cannot be swapped
  // between its openlog and its vsyslog.
  log_config::logger_mutex.lock();
  write_syslog(static_cast<int>(log_config::facility), level, fmt, args);
  log_config::logger_mutex.unlock();
  va_end(args);
}

void vlog_dir(const char* dir, int facility, int level, const char* fmt, va_list args) {
  if (!pass_filter(level)) return;
  if (dir == nullptr || dir[0] == '\0') {
    log_config::logger_mutex.lock();
    write_syslog(facility, level, fmt, args);
    log_config::logger_mutex.unlock();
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
