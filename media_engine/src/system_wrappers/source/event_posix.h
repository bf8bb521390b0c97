#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "system_wrappers/interface/event_wrapper.h"

namespace TavroRTC {

// Deadline of a wait of ms milliseconds starting at now.
struct timespec AddMsToTimespec(const struct timespec& now, uint64_t ms);

// Waits and timers run on the monotonic clock, so that a change of the wall clock
// neither stretches nor cuts them short.
//
// The timer has no thread of its own: its expiries (base + count x period) are kept here and
// a waiter sleeps to whichever comes first, its own deadline or the next expiry, and takes an
// expiry that has passed as a set. An expiry that passes with no waiter leaves the event up for
// the next Wait, as a set would; expiries that pass together count as one set (auto-reset).
class EventPosix : public EventWrapper {
 public:
  // Null when the mutex or the condition cannot be initialised.
  static EventPosix* Create();
  ~EventPosix() override;

  bool Set() override;
  bool Reset() override;
  EventWaitResult Wait(uint64_t max_time_ms) override;

  bool StartTimer(bool periodic, uint64_t time_ms) override;
  bool StopTimer() override;

 private:
  enum State { kUp = 1, kDown = 2 };

  EventPosix();
  int Construct();
  // Waits until an absolute time of the monotonic clock; null waits without a deadline.
  EventWaitResult WaitUntil(const struct timespec* deadline);
  // Under mutex_: true when a timer expiry has passed by now (it is then used up).
  bool TakeExpiry(const struct timespec& now);
  // Under mutex_: the next expiry of a running timer, false when none is due any more.
  bool NextExpiry(struct timespec* at) const;

  pthread_cond_t cond_;
  pthread_mutex_t mutex_;
  bool cond_initialised_;
  bool mutex_initialised_;
  State state_;
  uint64_t sets_;          // Set calls, so a waiter tells a set from a timer change
  uint64_t timer_epoch_;   // timer starts and stops, which re-aim the waiters' sleeps

  bool timer_running_;
  struct timespec base_;  // the timer's start
  bool periodic_;
  uint64_t time_;   // period in ms
  uint64_t count_;  // the next expiry is base + count x period; 0: a one-shot timer has fired
  // Set calls between taking the mutex and waking the waiters: a waiter woken while the setter
  // still held the mutex would at once sleep on it and wake a second time, so the waiters are
  // woken after it is released, and the destructor waits for those wake-ups (a waiter may
  // destroy the event as soon as it sees it set).
  std::atomic<int> setting_{0};
};

}  // namespace TavroRTC
