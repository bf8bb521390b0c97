// Handle of one child process: start with a kept set of descriptors, signal,
// reap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavro {
namespace base {

enum exit_kind : int32_t {
  kInvalid = 0,
  kExitCode = 1,
  kSignal = 2,
};

struct exit_state {
  exit_kind kind;
  union {
    int signal_no;
    int exit_code;
  };
};

class process {
 public:
  // Runs in the child after execvp failed, with errno and the start context;
  // the child then waits 100 ms and exits with status 156. Only
  // async-signal-safe calls are allowed in it (the parent may have threads).
  typedef void (*exec_failure_callback)(int error, void* context);

  explicit process(const char* logdir = nullptr);
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // envp, when not null, is the child's whole environment (null-terminated,
  // prepared by the caller before the call); null inherits the parent's.
  bool start(const char* const* argv, bool keep_all_fds, const int* keep_fds, int keep_count,
             exec_failure_callback on_exec_failure, void* context,
             const char* const* envp = nullptr);
  bool start(const char* cmdline, bool keep_all_fds, const int* keep_fds, int keep_count,
             exec_failure_callback on_exec_failure, void* context);

  bool stop();       // SIGTERM
  bool terminate();  // SIGKILL
  bool wait();
  bool is_stopped(exit_state* out);
  // Stops the child and reaps it within a bound: SIGTERM, up to timeout_ms to
  // end, then SIGKILL. Returns true once the child is reaped.
  bool stop_and_reap(int timeout_ms);
  void swap(process& other);

  pid_t pid() const { return process_fd_; }
  const exit_state& state() const { return state_; }

 private:
  bool stop_internal(int signal_no);
  void record_status(int status);

  pid_t process_fd_;
  exit_state state_;
  std::string logdir_;
};

}  // namespace base
}  // namespace tavro
