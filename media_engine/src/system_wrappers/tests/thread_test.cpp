#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/source/thread_posix.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

using test::MonotonicMs;

// Records the thread's kernel id and counts passes; each pass sleeps briefly so that a
// real-time thread never spins.
struct Worker {
  std::atomic<uint32_t> tid{0};
  std::atomic<int> passes{0};
  std::atomic<int> exits{0};
  int stop_after = -1;  // run function answers false after this many passes

  static bool Run(void* obj) {
    Worker* w = static_cast<Worker*>(obj);
    w->tid = CurrentThreadId();
    const int pass = ++w->passes;
    if (w->stop_after >= 0 && pass >= w->stop_after) return false;
    SleepMs(1);
    return true;
  }
  static void Exit(void* obj) {
    Worker* w = static_cast<Worker*>(obj);
    w->exits++;
  }
  void WaitForFirstPass() { ASSERT_TRUE(test::WaitUntil([this] { return passes > 0; })); }
};

std::string ReadComm(uint32_t tid) {
  std::ifstream in("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(ThreadWrapper, NamedThreadShowsCutNameAndStopsAfterTheCurrentPass) {
  Worker worker;
  std::unique_ptr<ThreadWrapper> thread(ThreadWrapper::CreateThread(
      Worker::Run, Worker::Exit, &worker, kHighestPriority, "VideoDecodingThread"));
  ASSERT_NE(thread, nullptr);
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  worker.WaitForFirstPass();
  EXPECT_EQ(ReadComm(worker.tid), "VideoDecodingTh");

  // Stop gives up after ten seconds of polling; a loop that ends after its current pass
  // (a 1 ms sleep) is done long before, however loaded the machine.
  const int64_t stop_begin = MonotonicMs();
  ASSERT_TRUE(thread->Stop());
  EXPECT_EQ(worker.exits, 1);
  EXPECT_LT(MonotonicMs() - stop_begin, 5000);
}

TEST(ThreadWrapper, RunsRoundRobinAtMappedPriority) {
  Worker worker;
  std::unique_ptr<ThreadWrapper> thread(
      ThreadWrapper::CreateThread(Worker::Run, &worker, kHighestPriority, "VideoDecodingThread"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  worker.WaitForFirstPass();

  const pid_t tid = static_cast<pid_t>(worker.tid.load());
  const int policy = sched_getscheduler(tid);
  if (policy != SCHED_RR) {
    // Unprivileged: the wrapper stays silent and the thread keeps the default policy.
    sched_param probe;
    probe.sched_priority = sched_get_priority_min(SCHED_RR);
    const bool permitted = sched_setscheduler(tid, SCHED_RR, &probe) == 0;
    ASSERT_TRUE(thread->Stop());
    if (!permitted) GTEST_SKIP() << "SCHED_RR not permitted here";
    FAIL() << "SCHED_RR is permitted but the thread runs with policy " << policy;
  }
  sched_param param;
  ASSERT_EQ(sched_getparam(tid, &param), 0);
  EXPECT_EQ(param.sched_priority,
            ConvertToSystemPriority(kHighestPriority, sched_get_priority_min(SCHED_RR),
                                    sched_get_priority_max(SCHED_RR)));
  EXPECT_TRUE(thread->Stop());
}

TEST(ThreadWrapper, RunFunctionAnsweringFalseEndsTheThread) {
  Worker worker;
  worker.stop_after = 1;
  std::unique_ptr<ThreadWrapper> thread(
      ThreadWrapper::CreateThread(Worker::Run, Worker::Exit, &worker, kNormalPriority, nullptr));
  unsigned int id = 0;
  // The thread may end before Start sets its priority: that must stay harmless.
  ASSERT_TRUE(thread->Start(id));
  ASSERT_TRUE(test::WaitUntil([&] { return worker.exits == 1; }));
  EXPECT_TRUE(thread->Stop());  // returns once the thread has marked itself ended
  // An ended thread needs no polling: a 10 ms poll per call would take half a second here.
  const int64_t begin = MonotonicMs();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(thread->Stop());
  EXPECT_LT(MonotonicMs() - begin, 250);
  EXPECT_EQ(worker.passes, 1);
}

TEST(ThreadWrapper, SetNotAliveEndsTheLoopWithoutWaiting) {
  Worker worker;
  std::unique_ptr<ThreadWrapper> thread(
      ThreadWrapper::CreateThread(Worker::Run, Worker::Exit, &worker, kLowPriority, "sna"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  worker.WaitForFirstPass();
  thread->SetNotAlive();
  ASSERT_TRUE(test::WaitUntil([&] { return worker.exits == 1; }));
  EXPECT_TRUE(thread->Stop());
  // Stopped threads can be started again.
  const int passes = worker.passes;
  ASSERT_TRUE(thread->Start(id));
  ASSERT_TRUE(test::WaitUntil([&] { return worker.passes > passes; }));
  EXPECT_TRUE(thread->Stop());
  EXPECT_EQ(worker.exits, 2);
}

TEST(ThreadWrapper, LongNameIsStoredAsItsFirst63Characters) {
  const std::string name(70, 'n');
  std::unique_ptr<ThreadPosix> thread(
      ThreadPosix::Create(Worker::Run, nullptr, nullptr, kNormalPriority, name.c_str()));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(std::string(thread->name()), name.substr(0, 63));
}

TEST(ThreadWrapper, SetAffinityAppliesValidProcessorsOnly) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());

  Worker worker;
  std::unique_ptr<ThreadWrapper> thread(
      ThreadWrapper::CreateThread(Worker::Run, &worker, kNormalPriority, "affinity"));
  // Before the thread runs there is no kernel thread to bind.
  EXPECT_FALSE(thread->SetAffinity(cpus.data(), static_cast<unsigned>(cpus.size())));
  EXPECT_FALSE(thread->SetAffinity(nullptr, 1));

  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  worker.WaitForFirstPass();
  EXPECT_FALSE(thread->SetAffinity(cpus.data(), 0));
  std::vector<int> request = cpus;
  request.push_back(2000);  // outside the set: skipped
  EXPECT_TRUE(thread->SetAffinity(request.data(), static_cast<unsigned>(request.size())));

  cpu_set_t applied;
  ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(worker.tid.load()), sizeof(applied), &applied), 0);
  EXPECT_EQ(CPU_COUNT(&applied), static_cast<int>(cpus.size()));
  for (int cpu : cpus) EXPECT_TRUE(CPU_ISSET(cpu, &applied)) << cpu;
  EXPECT_TRUE(thread->Stop());
}

TEST(CurrentThreadId, IsTheKernelIdOfTheCallerAlsoAfterFork) {
  const uint32_t main_id = CurrentThreadId();
  EXPECT_EQ(main_id, static_cast<uint32_t>(syscall(SYS_gettid)));
  uint32_t other_id = 0;
  std::thread other([&] { other_id = CurrentThreadId(); });
  other.join();
  EXPECT_NE(other_id, main_id);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's only thread has the process id as its thread id.
    _exit(CurrentThreadId() == static_cast<uint32_t>(getpid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported its parent's thread id";
}

TEST(ConvertToSystemPriority, RejectsNarrowRangesAndUnknownPriorities) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ConvertToSystemPriority(kNormalPriority, 1, 3),
               "Check failed: max_prio - min_prio > 2 \\(2 vs. 2\\)");
  EXPECT_DEATH(ConvertToSystemPriority(static_cast<ThreadPriority>(6), 1, 99),
               "# Fatal error in .*thread_posix.cpp, line [0-9]+\n# unknown thread priority 6");
}

}  // namespace
}  // namespace TavroRTC
