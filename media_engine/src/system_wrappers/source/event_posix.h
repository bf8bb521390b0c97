#pragma once

#include <pthread.h>
#include <time.h>

#include "system_wrappers/interface/event_wrapper.h"

namespace TavroRTC {

class ThreadWrapper;

// Deadline of a wait of ms milliseconds starting at now.
struct timespec AddMsToTimespec(const struct timespec& now, uint64_t ms);

// Waits and timers run on the monotonic clock, so that a change of the wall clock
// neither stretches nor cuts them short.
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
  static bool Run(void* obj);
  bool Process();

  pthread_cond_t cond_;
  pthread_mutex_t mutex_;
  bool cond_initialised_;
  bool mutex_initialised_;
  State state_;

  ThreadWrapper* timer_thread_;
  EventPosix* timer_event_;
  struct timespec created_at_;  // timer base; tv_sec 0 means none yet
  bool periodic_;
  uint64_t time_;  // period in ms
  uint64_t count_;
};

}  // namespace TavroRTC
