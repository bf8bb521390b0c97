// Runs another program for a benchmark and measures it: wall time, its CPU seconds (user +
// system, all its threads) and its peak resident set, from wait4(). RunChild runs it to its end;
// StartedChild lets the benchmark stop it with a signal while it runs (a live receiver).
#ifndef BENCH_CHILD_RUN_H_
#define BENCH_CHILD_RUN_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tavro_bench {

struct ChildRun {
  bool ok = false;  // started and ended with exit(0)
  double wall_s = 0;
  double cpu_s = 0;
  long max_rss_kb = 0;
};

inline double CpuSeconds(const struct rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// A program started for a benchmark and ended by it. Its standard output and error go to the log
// path (nowhere when it is empty), which the benchmark may read while it runs. The destructor
// kills a program that was never finished.
class StartedChild {
 public:
  StartedChild(const std::vector<std::string>& argv, const std::string& log_path) {
    if (argv.empty()) return;
    start_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = log_path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                      : open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~StartedChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `signal` (none when 0) and waits for the program's end.
  ChildRun finish(int signal = 0) {
    ChildRun run;
    if (pid_ <= 0) return run;
    if (signal != 0) kill(pid_, signal);
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof(usage));
    pid_t waited;
    while ((waited = wait4(pid_, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    const bool reaped = waited == pid_;
    pid_ = 0;
    if (!reaped) return run;
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    run.cpu_s = CpuSeconds(usage);
    run.max_rss_kb = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
  }

 private:
  pid_t pid_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Runs the program to its end. Standard output and error go to log_path, or nowhere when it is
// empty.
inline ChildRun RunChild(const std::vector<std::string>& argv, const std::string& log_path = "") {
  StartedChild child(argv, log_path);
  return child.finish();
}

}  // namespace tavro_bench

#endif  // BENCH_CHILD_RUN_H_
