// Process-wide logging to the system log, with an optional copy appended to
// "<dir>recording_sys.log". Every line starts with "(pid) source:line: ".
// The file copy is written straight to the file, opened and closed for each
// line; the process's standard error (a host's own) is never touched.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <pthread.h>
#include <sstream>

namespace tavro {
namespace base {

enum log_levels {
  DEBUG_LOG = 7,
  INFO_LOG = 6,
  NOTICE_LOG = 5,
  WARN_LOG = 4,
  ERROR_LOG = 3,
  FATAL_LOG = 2,
};

// Recursive mutex; serialises the file copies of log_dir. log and log_dir
// without a directory take no lock.
class Mutexer {
 public:
  Mutexer();
  virtual ~Mutexer();
  virtual void lock();
  virtual void unlock();
  virtual bool trylock();

  Mutexer(const Mutexer&) = delete;
  Mutexer& operator=(const Mutexer&) = delete;

 private:
  pthread_mutex_t mutex_;
};

// The level, drop and facility settings are plain values: they are set
// before other threads log, not while they do.
class log_config {
 public:
  static Mutexer logger_mutex;
  static int enabled_level;
  static std::atomic<uint64_t> dropped_count;
  static uint32_t drop_cancel;
  static const uint32_t DROP_COUNT = 1000;
  static uint32_t facility;

  static uint32_t getFacility() { return facility; }
  static void setFacility(uint32_t v);

  static void enable_debug(bool enable);
  static bool set_drop_cannel(uint32_t value);
  static bool log_enabled(log_levels level);
  static void lock() { logger_mutex.lock(); }
  static void unlock() { logger_mutex.unlock(); }
  static bool trylock() { return logger_mutex.trylock(); }
};

void log(log_levels level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_dir(const char* dir, log_levels level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void open_syslog();
void vlog_dir(const char* dir, int facility, int level, const char* fmt, va_list args)
    __attribute__((format(printf, 4, 0)));

// Stream logger: one object per message, emitted by the destructor.
class safe_log {
 public:
  safe_log(const char* logdir, const char* file, int line, int severity);
  ~safe_log();
  std::ostream& stream() { return sout_; }

  safe_log(const safe_log&) = delete;
  safe_log& operator=(const safe_log&) = delete;

 private:
  int severity_;
  std::ostringstream sout_;
  const char* logdir_;
};

}  // namespace base
}  // namespace tavro

// Convenience forms that add the "(pid) file:line: " prefix every line carries.
#define TAVRO_LOG(level, fmt, ...) \
  ::tavro::base::log((level), "(%d) %s:%d: " fmt, (int)getpid(), __FILE__, __LINE__, ##__VA_ARGS__)
#define TAVRO_LOG_DIR(dir, level, fmt, ...)                                                 \
  ::tavro::base::log_dir((dir), (level), "(%d) %s:%d: " fmt, (int)getpid(), __FILE__, __LINE__, \
                         ##__VA_ARGS__)
#define TAVRO_SAFE_LOG(dir, level) ::tavro::base::safe_log((dir), __FILE__, __LINE__, (level)).stream()
