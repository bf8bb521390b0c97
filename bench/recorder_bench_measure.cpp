/*
 * Measures processes from two sides: as the parent that runs a program in its own place, and from
 * outside through /proc. The parent forks the real program, passes signals on, polls its memory
 * until it ends, then writes the totals and ends with the same status. The outside functions take
 * snapshots of a process's threads; two snapshots go through threadDelta to become sums by thread
 * name, which printThreads turns into rates. Files of /proc that cannot be read lead to zeros or
 * left-out entries, not to errors.
 */
#include "recorder_bench_measure.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "child_run.h"
#include "e2e_support.h"

namespace recorder_bench {
namespace {

// Shared with the signal handler, hence the type. It stays 0 until fork has returned in the
// parent.
volatile sig_atomic_t g_child = 0;

// The check for 0 matters: kill with pid 0 would signal the caller's whole process group.
void forwardSignal(int signal_no) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), signal_no);
}

// The text goes to a temporary name first and rename swaps it in at one stroke, so a reader that
// polls for the path finds no half-written file. If the temporary file cannot be opened, nothing
// is written and no error is reported.
void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

}  // namespace

MemorySample sampleMemory(const std::string& rollup) {
  MemorySample sample;
  std::ifstream in(rollup);
  std::string line;
  while (std::getline(in, line)) {
    char key[64];
    long kb = 0;
    // "%63s" leaves room for the terminating zero in key[64]. Lines whose second word is not a
    // number are skipped.
    if (std::sscanf(line.c_str(), "%63s %ld", key, &kb) != 2) continue;
    if (std::strcmp(key, "Pss:") == 0) sample.pss_kb = kb;
    if (std::strcmp(key, "Private_Clean:") == 0 || std::strcmp(key, "Private_Dirty:") == 0) {
      // The private set is a sum of two lines: 12 kB clean and 30 kB dirty give 42.
      sample.private_kb += kb;
    }
  }
  return sample;
}

int measureMain(int argc, char** argv) {
  std::string dir(argv[0]);
  // Keeps the trailing slash: "run/corvane" gives "run/". Without a slash, npos + 1 wraps to 0 and
  // the whole string is erased, so the paths become relative to the current directory.
  dir.erase(dir.find_last_of('/') + 1);
  const std::string real = dir + "corvane.real";
  const std::string out = dir + "corvane.rusage";
  (void)argc;

  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaction(s, &action, nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    // The recorder never outlives its measuring parent (the host may kill it outright).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that ended before prctl took effect: the death signal would then not come,
    // but the parent's pid has already changed.
    if (getppid() != parent) _exit(127);
    // The child inherits forwardSignal with g_child still 0, which would swallow a signal that
    // arrives before execv. With the default action back, such a signal ends the child.
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) signal(s, SIG_DFL);
    argv[0] = const_cast<char*>(real.c_str());
    execv(real.c_str(), argv);
    _exit(127);
  }
  g_child = pid;
  writeFileAtomically(dir + "corvane.pid", std::to_string(pid) + "\n");
  // The descriptors the host gave are the recorder's alone: an end of a pipe kept open here
  // would hide the recorder's end from the host.
  const long max_fd = sysconf(_SC_OPEN_MAX);
  // Standard input, output and error stay open. The scan stops at 65536 even where the limit is
  // higher, and uses 1024 when sysconf gives no limit.
  for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024) && fd < 65536; ++fd) close(fd);
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof(usage));
  // Peak resident set alone counts every shared library page in full, as if each channel's
  // recorder had its own copy; the proportional and private sets, sampled while it runs, say
  // what one more channel costs.
  const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  MemorySample peak;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the loop goes on to sample memory about ten times
    // a second. `usage` is filled by the call that reaps the child, and an interrupted call is
    // tried again.
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const MemorySample now = sampleMemory(rollup);
    // The two peaks are kept apart and may come from different samples.
    peak.pss_kb = std::max(peak.pss_kb, now.pss_kb);
    peak.private_kb = std::max(peak.private_kb, now.private_kb);
    usleep(100 * 1000);
  }
  char line[160];
  std::snprintf(line, sizeof(line), "%.6f %ld %ld %ld\n", tavro_bench::CpuSeconds(usage), usage.ru_maxrss,
                peak.pss_kb, peak.private_kb);
  writeFileAtomically(out, line);
  // A child killed by a signal is mirrored by dying of the same signal, so that the host's wait
  // status shows it. The default action must be restored first, or the forwarding handler would
  // catch the raise.
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

namespace {

// User plus system CPU seconds of a /proc stat text. The fields after the name in parentheses
// (which may hold spaces): state is the 3rd field, utime and stime the 14th and 15th.
bool statCpu(const std::string& stat, double* cpu_s) {
  // The last parenthesis is searched for because the name may contain one itself. For "12 (a) b) S
  // 1", two characters past it is "S", the 3rd field, where the count below starts.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel reports these times in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  static const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));
  *cpu_s = static_cast<double>(utime + stime) / kTicks;
  return true;
}

}  // namespace

std::map<long, ThreadStat> sampleThreads(pid_t pid) {
  std::map<long, ThreadStat> threads;
  const std::string task = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = opendir(task.c_str());
  if (dir == nullptr) return threads;
  while (dirent* entry = readdir(dir)) {
    const long tid = std::atol(entry->d_name);
    // "." and ".." become 0 here and drop out.
    if (tid <= 0) continue;
    const std::string base = task + entry->d_name + "/";
    ThreadStat t;
    t.name = corvane_e2e::readFile(base + "comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    if (t.name.empty() || !statCpu(corvane_e2e::readFile(base + "stat"), &t.cpu_s)) continue;
    const std::string status = corvane_e2e::readFile(base + "status");
    // The leading newline keeps this from matching inside the "nonvoluntary_ctxt_switches:" line.
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at == std::string::npos) continue;
    t.wakeups = std::atol(status.c_str() + at + std::strlen("\nvoluntary_ctxt_switches:"));
    threads[tid] = t;
  }
  closedir(dir);
  return threads;
}

// CPU seconds of the whole process so far, its ended threads included (/proc/<pid>/stat).
double processCpu(pid_t pid) {
  double cpu_s = 0;
  return statCpu(corvane_e2e::readFile("/proc/" + std::to_string(pid) + "/stat"), &cpu_s) ? cpu_s : 0;
}

std::map<std::string, ThreadStat> threadDelta(const std::map<long, ThreadStat>& before,
                                              const std::map<long, ThreadStat>& after) {
  std::map<std::string, ThreadStat> byName;
  for (const auto& [tid, now] : after) {
    // A new name starts from zeros. If one "worker" went from 0.5 to 0.8 s and a second, born
    // meanwhile, shows 0.1 s, the row "worker" holds 0.4 s.
    ThreadStat& sum = byName[now.name];
    sum.name = now.name;
    const auto was = before.find(tid);
    sum.cpu_s += now.cpu_s - (was != before.end() ? was->second.cpu_s : 0);
    sum.wakeups += now.wakeups - (was != before.end() ? was->second.wakeups : 0);
  }
  return byName;
}

// `seconds` must be above zero, as every rate is divided by it.
ThreadTotals printThreads(const std::string& title, const std::map<std::string, ThreadStat>& byName,
                          double seconds) {
  std::vector<ThreadStat> rows;
  ThreadTotals totals;
  for (const auto& [name, t] : byName) {
    rows.push_back(t);
    totals.cpu_per_s += t.cpu_s / seconds;
    totals.wakeups_per_s += static_cast<double>(t.wakeups) / seconds;
  }
  // CPU times come in whole ticks, so quiet threads often tie; wake-ups then decide the order.
  std::sort(rows.begin(), rows.end(), [](const ThreadStat& a, const ThreadStat& b) {
    return a.cpu_s != b.cpu_s ? a.cpu_s > b.cpu_s : a.wakeups > b.wakeups;
  });
  std::printf("  %s: the recorder's threads over %.1f s (CPU s per s, wake-ups per s)\n", title.c_str(),
              seconds);
  for (const ThreadStat& t : rows) {
    std::printf("    %-32s %9.5f %9.1f\n", t.name.c_str(), t.cpu_s / seconds,
                static_cast<double>(t.wakeups) / seconds);
  }
  std::printf("    %-32s %9.5f %9.1f\n", "(all)", totals.cpu_per_s, totals.wakeups_per_s);
  std::fflush(stdout);
  return totals;
}

// Gives 0 when the file cannot be opened or parsed.
double loadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// The clock's origin is arbitrary, so only differences between two calls mean anything.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace recorder_bench
