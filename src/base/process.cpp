#include "base/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"

namespace tavro {
namespace base {

namespace {

// How long a child whose program could not be executed waits before it exits.
constexpr long kExecFailurePauseMs = 100;

// Descriptors that exist in this process right now, except 0..2 and those in keep.
std::vector<int> list_fds_to_close(const std::vector<int>& keep, const std::string& logdir) {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    TAVRO_LOG_DIR(logdir.c_str(), ERROR_LOG, "Failed to open the self fd dir, %s", strerror(errno));
    return out;
  }
  int own = dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        TAVRO_LOG_DIR(logdir.c_str(), ERROR_LOG,
                      "Error occurs during enumerating file descriptors, %s", strerror(errno));
      }
      break;
    }
    int fd = atoi(ent->d_name);
    if (fd <= 2 || fd == own) continue;
    if (std::binary_search(keep.begin(), keep.end(), fd)) continue;
    out.push_back(fd);
  }
  closedir(dir);
  return out;
}

// The line a child whose program could not be executed appends to the log
// file, as log_dir would write it. Everything but the child's pid and the
// error text is made before the fork: after it, the child of a threaded
// parent may only make async-signal-safe calls, and syslog is not one of
// them, so this line reaches the log file only.
struct exec_failure_line {
  std::string path;  // empty: no log directory, nothing is written
  std::string head;  // "<program>["
  std::string site;  // ") <source>:<line>: Failed to call execvp(<program>): "
};

exec_failure_line prepare_exec_failure_line(const std::string& logdir, const char* program,
                                            int line) {
  exec_failure_line out;
  if (logdir.empty()) return out;
  out.path = logdir + "recording_sys.log";
  out.head = std::string(program_invocation_short_name) + "[";
  out.site = std::string(") ") + __FILE__ + ":" + std::to_string(line) +
             ": Failed to call execvp(" + program + "): ";
  return out;
}

// Async-signal-safe from here on: no allocation, no locks, no stdio.
size_t append_text(char* buf, size_t used, size_t cap, const char* text, size_t len) {
  if (len > cap - used) len = cap - used;
  memcpy(buf + used, text, len);
  return used + len;
}

size_t append_decimal(char* buf, size_t used, size_t cap, unsigned long v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0 && used < cap) buf[used++] = digits[--n];
  return used;
}

void write_exec_failure_line(const exec_failure_line& l, int error) {
  if (l.path.empty()) return;
  char buf[1024];
  const size_t cap = sizeof(buf) - 1;
  const unsigned long pid = static_cast<unsigned long>(getpid());
  size_t used = append_text(buf, 0, cap, l.head.data(), l.head.size());
  used = append_decimal(buf, used, cap, pid);
  used = append_text(buf, used, cap, "]: (", 4);
  used = append_decimal(buf, used, cap, pid);
  used = append_text(buf, used, cap, l.site.data(), l.site.size());
  // A table lookup, unlike strerror, which may format and allocate.
  const char* reason = strerrordesc_np(error);
  if (reason == nullptr) reason = "Unknown error";
  used = append_text(buf, used, cap, reason, strlen(reason));
  buf[used++] = '\n';
  int fd = ::open(l.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, buf, used);
  (void)n;
  ::close(fd);
}

void sleep_ms(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

process::process(const char* logdir) : process_fd_(-1) {
  state_.kind = kExitCode;
  state_.exit_code = -1;
  if (logdir != nullptr) logdir_ = logdir;
}

process::~process() {
  if (process_fd_ > 0) wait();
}

bool process::start(const char* const* argv, bool keep_all_fds, const int* keep_fds, int keep_count,
                    exec_failure_callback on_exec_failure, void* context,
                    const char* const* envp) {
  if (argv == nullptr || argv[0] == nullptr) {
    TAVRO_LOG_DIR(logdir_.c_str(), ERROR_LOG, "No arugments!");
    errno = EINVAL;
    return false;
  }

  // Everything the child needs is prepared here: between fork and exec the
  // child of a threaded parent may only make async-signal-safe calls.
  int devnull = -1;
  std::vector<int> keep;
  std::vector<int> to_close;
  if (!keep_all_fds) {
    keep = {0, 1, 2};
    for (int i = 0; i < keep_count; ++i) {
      if (keep_fds[i] >= 0) keep.push_back(keep_fds[i]);
    }
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    to_close = list_fds_to_close(keep, logdir_);
  }
  const exec_failure_line failure_line = prepare_exec_failure_line(logdir_, argv[0], __LINE__);
  const int* keep_begin = keep.data();
  const size_t keep_size = keep.size();
  const int* close_begin = to_close.data();
  const size_t close_size = to_close.size();

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    if (devnull >= 0) ::close(devnull);
    TAVRO_LOG_DIR(logdir_.c_str(), FATAL_LOG, "fork() failed! %s", strerror(err));
    errno = err;  // callers report it
    return false;
  }
  if (pid == 0) {
    if (!keep_all_fds) {
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // A parent without standard streams hands out /dev/null as one of them: dup2 onto
        // itself keeps its close-on-exec flag, and the program would start with that stream
        // closed (its first file taking the number). Above 2 it is simply closed at exec.
        if (devnull <= 2) ::fcntl(devnull, F_SETFD, 0);
      }
      for (size_t i = 0; i < close_size; ++i) ::close(close_begin[i]);
      // Whatever another thread opened after the listing: close the gaps
      // between the kept descriptors as well (ignored where unsupported).
      for (size_t i = 0; i < keep_size; ++i) {
        unsigned int lo = static_cast<unsigned int>(keep_begin[i]) + 1;
        unsigned int hi =
            i + 1 < keep_size ? static_cast<unsigned int>(keep_begin[i + 1]) - 1 : ~0U;
        if (lo <= hi) syscall(SYS_close_range, lo, hi, 0U);
      }
      // A kept descriptor survives exec even when its owner made it close-on-exec.
      for (size_t i = 0; i < keep_size; ++i) {
        if (keep_begin[i] > 2) ::fcntl(keep_begin[i], F_SETFD, 0);
      }
    }
    if (envp != nullptr) {
      ::execvpe(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    } else {
      ::execvp(argv[0], const_cast<char* const*>(argv));
    }
    int err = errno;
    write_exec_failure_line(failure_line, err);
    if (on_exec_failure != nullptr) on_exec_failure(err, context);
    // 100 ms before the exit, with nanosleep, which is async-signal-safe.
    struct timespec pause = {0, kExecFailurePauseMs * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    _exit(-100);
  }

  if (devnull >= 0) ::close(devnull);
  process_fd_ = pid;
  return true;
}

bool process::start(const char* cmdline, bool keep_all_fds, const int* keep_fds, int keep_count,
                    exec_failure_callback on_exec_failure, void* context) {
  // Blanks, tabs and line ends separate words; any other byte (a vertical tab or form feed
  // too) belongs to its word. No quoting or escapes.
  std::vector<std::string> words;
  if (cmdline != nullptr) {
    static const char kSeparators[] = " \t\r\n";
    const std::string text(cmdline);
    size_t at = text.find_first_not_of(kSeparators);
    while (at != std::string::npos) {
      const size_t end = text.find_first_of(kSeparators, at);
      words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = text.find_first_not_of(kSeparators, end);
    }
  }
  if (words.empty()) {
    TAVRO_LOG_DIR(logdir_.c_str(), ERROR_LOG, "No arguments for executing! %s",
                  cmdline != nullptr ? cmdline : "");
    return false;
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return start(argv.data(), keep_all_fds, keep_fds, keep_count, on_exec_failure, context);
}

bool process::stop_internal(int signal_no) {
  if (process_fd_ <= 0) {
    TAVRO_SAFE_LOG(logdir_.c_str(), WARN_LOG) << "Stop an non-existed process: " << process_fd_;
    return true;
  }
  if (::kill(process_fd_, signal_no) != 0) {
    TAVRO_SAFE_LOG(nullptr, ERROR_LOG)
        << "Failed to stop the process: " << process_fd_ << ", signal: " << signal_no;
    return false;
  }
  return true;
}

bool process::stop() { return stop_internal(SIGTERM); }
bool process::terminate() { return stop_internal(SIGKILL); }

void process::record_status(int status) {
  process_fd_ = -1;
  if (WIFEXITED(status)) {
    state_.kind = kExitCode;
    state_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    state_.kind = kSignal;
    state_.signal_no = WTERMSIG(status);
  }
}

bool process::wait() {
  if (process_fd_ <= 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(process_fd_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    TAVRO_LOG_DIR(logdir_.c_str(), ERROR_LOG, "waitpid failed: %s", strerror(errno));
    return false;
  }
  record_status(status);
  return true;
}

bool process::is_stopped(exit_state* out) {
  if (process_fd_ <= 0) {
    if (out != nullptr) out->kind = kInvalid;
    return true;
  }
  int status = 0;
  pid_t r = ::waitpid(process_fd_, &status, WNOHANG);
  if (r == 0) return false;
  if (r < 0) {
    TAVRO_LOG_DIR(logdir_.c_str(), ERROR_LOG, "waitpid failed: %s", strerror(errno));
    return false;
  }
  record_status(status);
  if (out != nullptr) *out = state_;
  return true;
}

bool process::stop_and_reap(int timeout_ms) {
  if (process_fd_ <= 0) {
    stop();  // logs the warning about a missing child
    return true;
  }
  stop();
  uint64_t deadline = tick_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    if (is_stopped(nullptr)) return true;
    if (tick_ms() >= deadline) break;
    sleep_ms(10);
  }
  TAVRO_SAFE_LOG(logdir_.c_str(), WARN_LOG)
      << "Process " << process_fd_ << " did not end within " << timeout_ms << " ms, killing it";
  terminate();
  return wait();
}

void process::swap(process& other) {
  std::swap(process_fd_, other.process_fd_);
  std::swap(state_, other.state_);
}

}  // namespace base
}  // namespace tavro
