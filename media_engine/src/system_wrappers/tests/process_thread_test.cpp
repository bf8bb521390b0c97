#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "system_wrappers/interface/module.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/tick_util.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

using test::MonotonicMs;

// Wants Process once its due time has come, then again every `period_ms`.
class TimedModule : public Module {
 public:
  TimedModule(int64_t due_ms, int32_t period_ms) : due_ms_(due_ms), period_ms_(period_ms) {}

  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override {
    return static_cast<int32_t>(due_ms_.load() - MonotonicMs());
  }
  int32_t Process() override {
    const int64_t now = MonotonicMs();
    if (processed_ == 0) first_process_ms_ = now;
    processed_++;
    due_ms_ = now + period_ms_;
    return 0;
  }

  std::atomic<int64_t> due_ms_;
  const int32_t period_ms_;
  std::atomic<int> processed_{0};
  std::atomic<int64_t> first_process_ms_{0};
};

// Answers -5 (overdue) for its first `burst` calls of Process, then asks for nothing.
class OverdueModule : public Module {
 public:
  explicit OverdueModule(int burst) : burst_(burst) {}
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return processed_ < burst_ ? -5 : 100000; }
  int32_t Process() override {
    processed_++;
    return 0;
  }
  const int burst_;
  std::atomic<int> processed_{0};
};

struct ProcessThreadDeleter {
  void operator()(ProcessThread* p) const {
    p->Stop();
    ProcessThread::Destroy(p);
  }
};
using ProcessThreadPtr = std::unique_ptr<ProcessThread, ProcessThreadDeleter>;

bool WaitFor(const std::atomic<int>& counter, int at_least, int64_t timeout_ms = 5000) {
  const int64_t end = MonotonicMs() + timeout_ms;
  while (counter < at_least && MonotonicMs() < end) SleepMs(1);
  return counter >= at_least;
}

TEST(ProcessThread, ProcessesTheEarliestModuleFirst) {
  ProcessThreadPtr thread(ProcessThread::Create("VideoProcessThread"));
  ASSERT_EQ(thread->Start(), 0);
  SleepMs(20);  // let the loop sit in its 100 ms wait: registering must wake it

  const int64_t t0 = MonotonicMs();
  TimedModule late(t0 + 30, 1000);
  TimedModule early(t0 + 5, 1000);
  ASSERT_EQ(thread->RegisterModule(&late), 0);
  ASSERT_EQ(thread->RegisterModule(&early), 0);
  ASSERT_TRUE(WaitFor(late.processed_, 1));

  const int64_t early_after = early.first_process_ms_ - t0;
  const int64_t late_after = late.first_process_ms_ - t0;
  EXPECT_GE(early_after, 4);
  EXPECT_LT(early_after, 90) << "a pass after about 5 ms, not after the 100 ms wait";
  EXPECT_GE(late_after, 29);
  EXPECT_LT(early.first_process_ms_, late.first_process_ms_);
  EXPECT_EQ(thread->Stop(), 0);
  EXPECT_EQ(thread->DeregisterModule(&late), 0);
  EXPECT_EQ(thread->DeregisterModule(&early), 0);
}

TEST(ProcessThread, RegistrationRules) {
  ProcessThreadPtr thread(ProcessThread::Create(nullptr));
  TimedModule module(0, 1000);
  EXPECT_EQ(thread->RegisterModule(&module), 0);
  EXPECT_EQ(thread->RegisterModule(&module), -1);
  EXPECT_EQ(thread->DeregisterModule(&module), 0);
  EXPECT_EQ(thread->DeregisterModule(&module), -1);
  EXPECT_EQ(thread->Stop(), 0) << "stopping a thread that never started";
}

TEST(ProcessThread, StopThenStartRunsANewThread) {
  ProcessThreadPtr thread(ProcessThread::Create("EngineMonitorThread"));
  TimedModule module(MonotonicMs(), 5);
  ASSERT_EQ(thread->RegisterModule(&module), 0);
  ASSERT_EQ(thread->Start(), 0);
  EXPECT_EQ(thread->Start(), -1);
  ASSERT_TRUE(WaitFor(module.processed_, 3));

  EXPECT_EQ(thread->Stop(), 0);
  const int after_stop = module.processed_;
  SleepMs(50);
  EXPECT_EQ(module.processed_, after_stop) << "nothing runs while stopped";

  ASSERT_EQ(thread->Start(), 0);
  EXPECT_TRUE(WaitFor(module.processed_, after_stop + 3));
  EXPECT_EQ(thread->Stop(), 0);
  thread->DeregisterModule(&module);
}

TEST(ProcessThread, OverdueModuleRunsEveryPassWithoutWaiting) {
  ProcessThreadPtr thread(ProcessThread::Create("overdue"));
  OverdueModule module(30);
  thread->RegisterModule(&module);
  const int64_t begin = MonotonicMs();
  ASSERT_EQ(thread->Start(), 0);
  ASSERT_TRUE(WaitFor(module.processed_, 30));
  // Thirty passes with a 100 ms wait each would take three seconds.
  EXPECT_LT(MonotonicMs() - begin, 1500);
  EXPECT_EQ(thread->Stop(), 0);
  thread->DeregisterModule(&module);
}

TEST(ProcessThread, DeregisteredModuleIsNotCalledAgain) {
  ProcessThreadPtr thread(ProcessThread::Create("dereg"));
  TimedModule module(MonotonicMs(), 5);
  thread->RegisterModule(&module);
  thread->Start();
  ASSERT_TRUE(WaitFor(module.processed_, 2));
  ASSERT_EQ(thread->DeregisterModule(&module), 0);
  const int after = module.processed_;
  SleepMs(50);
  EXPECT_EQ(module.processed_, after);
}

// Removes itself (and a neighbour) from inside Process: the pass must not walk freed
// list nodes.
class SelfRemovingModule : public Module {
 public:
  SelfRemovingModule(ProcessThread* thread, Module* neighbour)
      : thread_(thread), neighbour_(neighbour) {}
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return 0; }
  int32_t Process() override {
    processed_++;
    if (neighbour_ != nullptr) thread_->DeregisterModule(neighbour_);
    thread_->DeregisterModule(this);
    return 0;
  }
  ProcessThread* thread_;
  Module* neighbour_;
  std::atomic<int> processed_{0};
};

TEST(ProcessThread, ModulesMayDeregisterFromInsideProcess) {
  ProcessThreadPtr thread(ProcessThread::Create("selfremove"));
  OverdueModule neighbour(1000);
  SelfRemovingModule first(thread.get(), &neighbour);
  // Registration puts modules at the front: the pass visits `first`, then `neighbour`.
  thread->RegisterModule(&neighbour);
  thread->RegisterModule(&first);
  ASSERT_EQ(thread->Start(), 0);
  ASSERT_TRUE(WaitFor(first.processed_, 1));
  SleepMs(50);
  EXPECT_EQ(thread->Stop(), 0);
  EXPECT_EQ(first.processed_, 1);
  EXPECT_EQ(neighbour.processed_, 0) << "removed before its turn in the same pass";
  EXPECT_EQ(thread->DeregisterModule(&first), -1);
  EXPECT_EQ(thread->DeregisterModule(&neighbour), -1);
}

TEST(ProcessThread, WithoutModulesWakesTenTimesASecond) {
  // Counted through a module registered later: it is asked for its time once per pass.
  struct CountingModule : public Module {
    int32_t ChangeId(const int32_t) override { return 0; }
    int32_t TimeUntilNextProcess() override {
      asked++;
      return 100000;
    }
    int32_t Process() override { return 0; }
    std::atomic<int> asked{0};
  } module;
  ProcessThreadPtr thread(ProcessThread::Create("idle"));
  thread->RegisterModule(&module);
  ASSERT_EQ(thread->Start(), 0);
  SleepMs(1000);
  thread->Stop();
  // Two asks per pass, about ten passes: a wide range for a loaded machine.
  EXPECT_GE(module.asked, 8);
  EXPECT_LE(module.asked, 30);
}

}  // namespace
}  // namespace TavroRTC
