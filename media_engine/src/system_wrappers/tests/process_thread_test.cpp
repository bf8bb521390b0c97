#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/module.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/source/process_thread_impl.h"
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
    tid_ = CurrentThreadId();
    processed_++;
    due_ms_ = now + period_ms_;
    return 0;
  }

  std::atomic<int64_t> due_ms_;
  const int32_t period_ms_;
  std::atomic<int> processed_{0};
  std::atomic<int64_t> first_process_ms_{0};
  std::atomic<uint32_t> tid_{0};  // the thread of the last Process
};

// True while the process has a thread with this id.
bool ThreadAlive(uint32_t tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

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

bool WaitFor(const std::atomic<int>& counter, int at_least) {
  return test::WaitUntil([&] { return counter >= at_least; });
}

TEST(ProcessThread, ProcessesEachModuleWhenDueEarliestFirst) {
  ProcessThreadPtr thread(ProcessThread::Create("VideoProcessThread"));
  ASSERT_EQ(thread->Start(), 0);

  const int64_t t0 = MonotonicMs();
  TimedModule late(t0 + 300, 100000);
  TimedModule early(t0 + 5, 100000);
  ASSERT_EQ(thread->RegisterModule(&late), 0);
  ASSERT_EQ(thread->RegisterModule(&early), 0);
  ASSERT_TRUE(WaitFor(late.processed_, 1));

  // Never before they are due; how much later depends on the machine's load.
  EXPECT_GE(early.first_process_ms_ - t0, 4);
  EXPECT_GE(late.first_process_ms_ - t0, 299);
  EXPECT_EQ(early.processed_, 1);
  EXPECT_LE(early.first_process_ms_, late.first_process_ms_);
  EXPECT_EQ(thread->Stop(), 0);
  EXPECT_EQ(thread->DeregisterModule(&late), 0);
  EXPECT_EQ(thread->DeregisterModule(&early), 0);
}

// Due 5 ms after it registers, then leaves; records the thread it ran on.
class OneShotModule : public Module {
 public:
  OneShotModule(ProcessThread* thread, int64_t due_ms) : thread_(thread), due_ms_(due_ms) {}
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return static_cast<int32_t>(due_ms_ - MonotonicMs()); }
  int32_t Process() override {
    tid_ = CurrentThreadId();
    processed_ms_ = MonotonicMs();
    thread_->DeregisterModule(this);
    done_ = true;
    return 0;
  }
  ProcessThread* thread_;
  const int64_t due_ms_;
  std::atomic<uint32_t> tid_{0};
  std::atomic<int64_t> processed_ms_{0};
  std::atomic<bool> done_{false};
};

// An idle loop sits in a wait without deadline. Registering wakes it, and it then waits only
// until the new module is due: a module due in 5 ms runs after about 5 ms. Measured several times from a loop known to sleep; the median decides, so that a
// loaded machine's occasional late wake-up does not.
TEST(ProcessThread, RegisteringWakesTheWaitingLoop) {
  ProcessThreadPtr thread(ProcessThread::Create("wakeup"));
  ASSERT_EQ(thread->Start(), 0);
  uint32_t tid = 0;
  std::vector<int64_t> delays;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The loop is asleep in its wait (the first time after a module has shown its thread).
    if (tid != 0) {
      ASSERT_TRUE(test::WaitUntilAsleep(tid));
    }
    const int64_t registered = MonotonicMs();
    OneShotModule module(thread.get(), registered + 5);
    ASSERT_EQ(thread->RegisterModule(&module), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return module.done_.load(); }));
    tid = module.tid_;
    if (attempt > 0) delays.push_back(module.processed_ms_ - registered);
  }
  EXPECT_EQ(thread->Stop(), 0);
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 50) << "the loop slept on in its idle wait";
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

  const uint32_t first_tid = module.tid_;
  ASSERT_TRUE(ThreadAlive(first_tid));

  // Stop has ended the thread: nothing can run while stopped. The kernel lets the joined
  // thread's task go a moment after the join returns, so its /proc entry is waited for.
  EXPECT_EQ(thread->Stop(), 0);
  const int after_stop = module.processed_;
  EXPECT_TRUE(test::WaitUntil([&] { return !ThreadAlive(first_tid); }))
      << "the stopped thread still exists";
  EXPECT_EQ(module.processed_.load(), after_stop) << "a module ran while the thread was stopped";

  ASSERT_EQ(thread->Start(), 0);
  EXPECT_TRUE(WaitFor(module.processed_, after_stop + 3));
  EXPECT_NE(module.tid_.load(), first_tid);
  EXPECT_TRUE(ThreadAlive(module.tid_));
  EXPECT_EQ(thread->Stop(), 0);
  thread->DeregisterModule(&module);
}

TEST(ProcessThread, OverdueModuleRunsEveryPassWithoutWaiting) {
  ProcessThreadPtr thread(ProcessThread::Create("overdue"));
  OverdueModule module(100);
  thread->RegisterModule(&module);
  const int64_t begin = MonotonicMs();
  ASSERT_EQ(thread->Start(), 0);
  ASSERT_TRUE(WaitFor(module.processed_, 100));
  // A hundred passes with a 100 ms wait each would take ten seconds.
  EXPECT_LT(MonotonicMs() - begin, 5000);
  EXPECT_EQ(thread->Stop(), 0);
  thread->DeregisterModule(&module);
}

TEST(ProcessThread, DeregisteredModuleIsNotCalledAgain) {
  ProcessThreadPtr thread(ProcessThread::Create("dereg"));
  TimedModule module(MonotonicMs(), 5);
  thread->RegisterModule(&module);
  thread->Start();
  ASSERT_TRUE(WaitFor(module.processed_, 2));
  // A module that stays registered shows the thread's passes after the deregistration.
  TimedModule witness(MonotonicMs(), 5);
  ASSERT_EQ(thread->RegisterModule(&witness), 0);
  ASSERT_TRUE(WaitFor(witness.processed_, 1));
  ASSERT_EQ(thread->DeregisterModule(&module), 0);
  const int after = module.processed_;
  // Each of the witness's calls after this one comes from a pass that began after the
  // deregistration; the removed module, due as often, would have been called in them.
  const int witnessed = witness.processed_;
  ASSERT_TRUE(WaitFor(witness.processed_, witnessed + 5));
  EXPECT_EQ(module.processed_, after);
  EXPECT_EQ(thread->Stop(), 0);
  thread->DeregisterModule(&witness);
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

// The loop's wake event, with every wait it was asked for and the thread that waits.
class RecordingWakeEvent : public EventWrapper {
 public:
  RecordingWakeEvent() : event_(EventWrapper::Create()) {}
  bool Set() override { return event_->Set(); }
  bool Reset() override { return event_->Reset(); }
  EventWaitResult Wait(uint64_t max_time_ms) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waits_.push_back(max_time_ms);
      tid_ = CurrentThreadId();
    }
    return event_->Wait(max_time_ms);
  }
  bool StartTimer(bool periodic, uint64_t time_ms) override { return event_->StartTimer(periodic, time_ms); }
  bool StopTimer() override { return event_->StopTimer(); }

  std::vector<uint64_t> Waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  uint32_t WaiterTid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tid_;
  }

 private:
  std::unique_ptr<EventWrapper> event_;
  std::mutex mutex_;
  std::vector<uint64_t> waits_;
  uint32_t tid_ = 0;
};

// Answers a fixed time until it is due.
class FixedDueModule : public Module {
 public:
  explicit FixedDueModule(int32_t due_ms) : due_ms_(due_ms) {}
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return due_ms_; }
  int32_t Process() override { return 0; }
  const int32_t due_ms_;
};

// Says it is due in an hour until told otherwise; counts its passes.
class MovableDueModule : public Module {
 public:
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return due_now_ ? 0 : 3600 * 1000; }
  int32_t Process() override {
    due_now_ = false;
    ++passes_;
    return 0;
  }
  std::atomic<bool> due_now_{false};
  std::atomic<int> passes_{0};
};

// A module whose time came closer while the loop sleeps (a pacer that was enabled) is run once
// WakeUp is called, not an hour later.
TEST(ProcessThread, WakeUpMakesTheLoopAskTheModulesAgain) {
  RecordingWakeEvent* event = new RecordingWakeEvent;
  ProcessThreadPtr thread(new ProcessThreadImpl("wakeup", event));
  ASSERT_EQ(thread->Start(), 0);
  MovableDueModule module;
  ASSERT_EQ(thread->RegisterModule(&module), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return !event->Waits().empty() && event->Waits().back() == 3600u * 1000; }) &&
              test::WaitUntilAsleep(event->WaiterTid()));
  module.due_now_ = true;
  thread->WakeUp();
  EXPECT_TRUE(test::WaitUntil([&] { return module.passes_.load() == 1; }));
  EXPECT_EQ(thread->Stop(), 0);
}

// The loop sleeps until the earliest module is due, however far off, and without modules until
// one registers: an idle process thread does not wake. Each step is read from the waits the loop
// asked its event for, once the thread is asleep in the last of them.
TEST(ProcessThread, SleepsUntilTheEarliestModuleIsDue) {
  RecordingWakeEvent* event = new RecordingWakeEvent;
  ProcessThreadPtr thread(new ProcessThreadImpl("idle", event));
  ASSERT_EQ(thread->Start(), 0);
  auto asleepAfter = [&](size_t waits) {
    return test::WaitUntil([&] { return event->Waits().size() >= waits; }) &&
           test::WaitUntilAsleep(event->WaiterTid());
  };
  ASSERT_TRUE(asleepAfter(1));
  EXPECT_EQ(event->Waits(), std::vector<uint64_t>{kEventInfinite}) << "no modules: no deadline";

  // A registration ends that wait; the loop then waits the module's whole time, once.
  FixedDueModule far(30000);
  ASSERT_EQ(thread->RegisterModule(&far), 0);
  ASSERT_TRUE(asleepAfter(2));
  EXPECT_EQ(event->Waits(), (std::vector<uint64_t>{kEventInfinite, 30000}));

  // A nearer module wakes the loop, which then waits only for it.
  FixedDueModule near(700);
  ASSERT_EQ(thread->RegisterModule(&near), 0);
  ASSERT_TRUE(asleepAfter(3));
  EXPECT_EQ(event->Waits()[2], 700u);

  // Once both have left, the loop goes back to waiting without deadline at the end of the wait
  // it is in.
  ASSERT_EQ(thread->DeregisterModule(&far), 0);
  ASSERT_EQ(thread->DeregisterModule(&near), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return event->Waits().back() == kEventInfinite; }));
  EXPECT_EQ(thread->Stop(), 0);
}

}  // namespace
}  // namespace TavroRTC
