#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/source/event_posix.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

using test::MonotonicMs;

// Threads of this process named as the event timer's helper thread once was.
int EventTimerThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = test::ReadFile(task.path().string() + "/comm");
    n += comm.rfind("TavroRtc_event_", 0) == 0;
  }
  return n;
}

// Where permitted, the counting thread runs round-robin at the timer thread's own
// priority, so that a loaded machine does not merge two expiries into one wake-up of the
// auto-reset event. Restores the policy when done.
class RealtimeCounter {
 public:
  RealtimeCounter() {
    pthread_getschedparam(pthread_self(), &policy_, &param_);
    sched_param rr;
    rr.sched_priority = sched_get_priority_max(SCHED_RR) - 1;
    raised_ = pthread_setschedparam(pthread_self(), SCHED_RR, &rr) == 0;
  }
  ~RealtimeCounter() {
    if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }

 private:
  int policy_ = 0;
  sched_param param_{};
  bool raised_ = false;
};

TEST(EventWrapper, WaitConsumesOneSetAndTimesOut) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Wait(0), kEventTimeout);
  EXPECT_TRUE(event->Set());
  EXPECT_EQ(event->Wait(0), kEventSignaled);

  event->Set();
  event->Set();
  EXPECT_EQ(event->Wait(10), kEventSignaled);
  EXPECT_EQ(event->Wait(10), kEventTimeout);

  event->Set();
  EXPECT_TRUE(event->Reset());
  EXPECT_EQ(event->Wait(0), kEventTimeout);
}

TEST(EventWrapper, TimedWaitLastsAboutItsTime) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  const int64_t begin = MonotonicMs();
  EXPECT_EQ(event->Wait(100), kEventTimeout);
  const int64_t waited = MonotonicMs() - begin;
  EXPECT_GE(waited, 99);
  EXPECT_LT(waited, 5000);
}

TEST(EventWrapper, SetWakesEveryWaiter) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  std::atomic<int> signaled(0);
  std::atomic<uint32_t> tids[3];
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    tids[i] = 0;
    waiters.emplace_back([&, i] {
      tids[i] = CurrentThreadId();
      if (event->Wait(kEventInfinite) == kEventSignaled) signaled++;
    });
  }
  // All three must sleep in the wait before the one Set, or a late one would wait for ever.
  for (auto& tid : tids) {
    ASSERT_TRUE(test::WaitUntil([&] { return tid != 0; }));
    ASSERT_TRUE(test::WaitUntilAsleep(tid));
  }
  event->Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(signaled, 3);
}

// A set wakes its waiters after the event's lock is released; a waiter that sees the set may
// destroy the event at once, and the setter must not touch it afterwards (the sanitizers see a
// wake-up of a destroyed event).
TEST(EventWrapper, AWaiterMayDestroyTheEventAsSoonAsItIsSet) {
  constexpr int kRounds = 2000;
  std::atomic<EventWrapper*> handed(nullptr);
  std::thread setter([&handed] {
    for (int round = 0; round < kRounds; ++round) {
      EventWrapper* event = nullptr;
      while ((event = handed.exchange(nullptr)) == nullptr) sched_yield();
      event->Set();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    EventWrapper* event = EventWrapper::Create();
    ASSERT_NE(event, nullptr);
    handed.store(event);
    EXPECT_EQ(event->Wait(kEventInfinite), kEventSignaled);
    delete event;
  }
  setter.join();
}

TEST(EventWrapper, DeadlineCarriesIntoSeconds) {
  struct Case {
    time_t sec;
    long nsec;
    uint64_t ms;
    time_t want_sec;
    long want_nsec;
  };
  const Case cases[] = {
      {12, 600000000, 1500, 14, 100000000},
      {12, 600000000, 0, 12, 600000000},
      {0, 999999999, 1, 1, 999999},
      {5, 0, 999, 5, 999000000},
  };
  for (const Case& c : cases) {
    struct timespec now;
    now.tv_sec = c.sec;
    now.tv_nsec = c.nsec;
    const struct timespec end = AddMsToTimespec(now, c.ms);
    EXPECT_EQ(end.tv_sec, c.want_sec) << c.sec << "." << c.nsec << " + " << c.ms;
    EXPECT_EQ(end.tv_nsec, c.want_nsec) << c.sec << "." << c.nsec << " + " << c.ms;
  }
}

TEST(EventWrapper, PeriodicTimerDeliversWithoutDrift) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  RealtimeCounter realtime;
  ASSERT_TRUE(event->StartTimer(true, 10));
  EXPECT_FALSE(event->StartTimer(true, 10)) << "a periodic timer cannot be restarted";
  EXPECT_FALSE(event->StartTimer(false, 50));

  // The schedule starts when the timer thread first runs: the window starts at the first
  // expiry. The next 500 fall at +10 ... +5000 ms; count until half a period later.
  ASSERT_EQ(event->Wait(5000), kEventSignaled);
  int64_t last = MonotonicMs();
  const int64_t end = last + 5005;
  int signals = 0;
  // The event is auto-reset: a wake-up that comes a period or more after the previous one
  // may have taken several expiries at once, which a loaded machine does now and then. A
  // drifting timer shows no such gaps; it falls a little further behind every period.
  int merged = 0;
  for (int64_t now = last; now < end; now = MonotonicMs()) {
    if (event->Wait(static_cast<uint64_t>(end - now)) != kEventSignaled) continue;
    signals++;
    const int64_t at = MonotonicMs();
    if (at - last >= 15) merged += static_cast<int>((at - last + 5) / 10) - 1;
    last = at;
  }
  EXPECT_TRUE(event->StopTimer());
  EXPECT_GE(signals + merged, 495);
  EXPECT_LE(signals, 505);
  EXPECT_LE(merged, 25) << "wake-ups that take several expiries must stay rare";
  RecordProperty("signals", signals);
  RecordProperty("merged", merged);
}

TEST(EventWrapper, OneShotTimerFiresOnceAndRestartsFromNow) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  int64_t begin = MonotonicMs();
  ASSERT_TRUE(event->StartTimer(false, 50));
  ASSERT_EQ(event->Wait(5000), kEventSignaled);
  EXPECT_GE(MonotonicMs() - begin, 49);
  // One shot only: the thread keeps waking once per period without effect.
  EXPECT_EQ(event->Wait(200), kEventTimeout);

  // The restart keeps it one-shot (the periodic argument is ignored) with the new period.
  begin = MonotonicMs();
  EXPECT_TRUE(event->StartTimer(true, 20));
  ASSERT_EQ(event->Wait(5000), kEventSignaled);
  EXPECT_GE(MonotonicMs() - begin, 19);  // from the restart, with the new period
  EXPECT_EQ(event->Wait(200), kEventTimeout);
  EXPECT_TRUE(event->StopTimer());
}

TEST(EventWrapper, StopTimerWithoutTimerAndRestartAfterStop) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  EXPECT_TRUE(event->StopTimer());
  ASSERT_TRUE(event->StartTimer(true, 10));
  EXPECT_TRUE(event->StopTimer());
  event->Reset();
  EXPECT_EQ(event->Wait(100), kEventTimeout) << "no expiry after the stop";
  // A stopped periodic timer can be started again.
  EXPECT_TRUE(event->StartTimer(true, 10));
  EXPECT_EQ(event->Wait(5000), kEventSignaled);
  // Destroying the event stops the running timer.
}

// The timer runs on no thread of its own: a waiter sleeps to its expiries. A thread that
// already waits without a deadline when the timer starts wakes at the first expiry, and a
// stop is not taken for a set.
TEST(EventWrapper, TimerNeedsNoThreadAndReachesWaitersAlreadyAsleep) {
  std::unique_ptr<EventWrapper> event(EventWrapper::Create());
  std::atomic<uint32_t> tid(0);
  std::atomic<int> result(0);
  std::thread waiter([&] {
    tid = CurrentThreadId();
    result = event->Wait(kEventInfinite);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return tid != 0; }));
  ASSERT_TRUE(test::WaitUntilAsleep(tid));
  const int64_t begin = MonotonicMs();
  ASSERT_TRUE(event->StartTimer(false, 50));
  EXPECT_EQ(EventTimerThreads(), 0);
  waiter.join();
  EXPECT_EQ(result, kEventSignaled);
  EXPECT_GE(MonotonicMs() - begin, 49);

  ASSERT_TRUE(event->StartTimer(false, 60000));
  std::thread stopped([&] { result = event->Wait(300); });
  EXPECT_TRUE(event->StopTimer());
  stopped.join();
  EXPECT_EQ(result, kEventTimeout) << "a stopped timer sets nothing";
}

}  // namespace
}  // namespace TavroRTC
