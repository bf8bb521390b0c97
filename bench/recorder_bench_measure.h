// The recorder bench's measurements of processes: the measuring parent that stands in for the
// shipped recorder, the threads of a process as /proc shows them, and the cores the programs of
// a recording run on.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace recorder_bench {

// The measuring parent. The host starts "<dir>/corvane"; that is this program, which runs
// "<dir>/corvane.real" (a link to the shipped recorder) as its only child with the same
// arguments and environment, writes the child's pid to "<dir>/corvane.pid", hands every
// stopping signal on to it, and when it ends writes "<cpu s> <peak RSS kB> <peak PSS kB>
// <peak private kB>" to "<dir>/corvane.rusage" and ends the same way.
int measureMain(int argc, char** argv);

struct MemorySample {
  long pss_kb = 0;
  long private_kb = 0;  // private clean + private dirty
};
// A process's proportional and private sets from its "/proc/<pid>/smaps_rollup" (zeros when it
// cannot be read).
MemorySample sampleMemory(const std::string& rollup);

struct ThreadStat {
  std::string name;
  double cpu_s = 0;
  long wakeups = 0;  // voluntary context switches: each one a sleep that something ended
};

// By thread id; a thread that ends between the listing and its reads is left out.
std::map<long, ThreadStat> sampleThreads(pid_t pid);

// What the threads did between two samples, summed by thread name (threads born meanwhile count
// from zero; threads that ended meanwhile are not seen).
// CPU seconds of the whole process so far, its ended threads included.
double processCpu(pid_t pid);

std::map<std::string, ThreadStat> threadDelta(const std::map<long, ThreadStat>& before,
                                              const std::map<long, ThreadStat>& after);

struct ThreadTotals {
  double cpu_per_s = 0;
  double wakeups_per_s = 0;
};

// Prints one line per thread name, busiest first, and returns the totals per second.
ThreadTotals printThreads(const std::string& title, const std::map<std::string, ThreadStat>& byName,
                          double seconds);

// The machine's load average over the last minute.
double loadAverage();
// Seconds on the monotonic clock.
double nowSeconds();

// The calling thread runs on `cores` while this lives, so that the programs it starts inherit
// them; an empty set leaves it as it is.
class ThreadCores {
 public:
  explicit ThreadCores(const cpu_set_t* cores) {
    if (cores == nullptr || CPU_COUNT(cores) == 0) return;
    set_ = sched_getaffinity(0, sizeof(before_), &before_) == 0 && sched_setaffinity(0, sizeof(*cores), cores) == 0;
  }
  ~ThreadCores() {
    if (set_) sched_setaffinity(0, sizeof(before_), &before_);
  }
  ThreadCores(const ThreadCores&) = delete;
  ThreadCores& operator=(const ThreadCores&) = delete;

 private:
  cpu_set_t before_;
  bool set_ = false;
};

// Where the programs of a recording run: the stand-in and the talker on `remote`, the host and the
// recorder on `recorder` (either empty: where this program runs).
struct CoreSplit {
  cpu_set_t remote;
  cpu_set_t recorder;
  CoreSplit() {
    CPU_ZERO(&remote);
    CPU_ZERO(&recorder);
  }
};

}  // namespace recorder_bench
