/*
 * Implements an auto-reset event with a built-in timer on one mutex and one condition. Set,
 * StartTimer and StopTimer change the state under mutex_ and broadcast. Wait turns its limit into
 * an absolute time, and WaitUntil then loops: it takes a set or a passed expiry, gives up at the
 * deadline, or sleeps again. An expiry is noticed only when a waiter or Reset looks at the clock.
 */
#include "system_wrappers/source/event_posix.h"

#include <errno.h>
#include <sched.h>

#include <algorithm>


namespace TavroRTC {

namespace {
const long kNanosecondsPerSecond = 1000000000L;
}  // namespace

// The carry keeps tv_nsec below one second, as pthread_cond_timedwait requires: 1 s 800000000 ns
// plus 1500 ms gives 2 s 1300000000 ns, which becomes 3 s 300000000 ns. One carry is enough when
// now is itself in range.
struct timespec AddMsToTimespec(const struct timespec& now, uint64_t ms) {
  struct timespec end_at = now;
  end_at.tv_sec += static_cast<time_t>(ms / 1000);
  end_at.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  if (end_at.tv_nsec >= kNanosecondsPerSecond) {
    end_at.tv_sec++;
    end_at.tv_nsec -= kNanosecondsPerSecond;
  }
  return end_at;
}

EventWrapper* EventWrapper::Create() { return EventPosix::Create(); }

EventPosix* EventPosix::Create() {
  EventPosix* event = new EventPosix();
  // Construct may stop halfway; the destructor then destroys just the parts whose flag was set.
  if (event->Construct() != 0) {
    delete event;
    return nullptr;
  }
  return event;
}

EventPosix::EventPosix()
    : cond_(),
      mutex_(),
      cond_initialised_(false),
      mutex_initialised_(false),
      state_(kDown),
      sets_(0),
      timer_epoch_(0),
      timer_running_(false),
      base_(),
      periodic_(false),
      time_(0),
      count_(0) {}

int EventPosix::Construct() {
  pthread_mutexattr_t mutex_attr;
  pthread_mutexattr_init(&mutex_attr);
  pthread_mutexattr_settype(&mutex_attr, PTHREAD_MUTEX_RECURSIVE);
  const int mutex_result = pthread_mutex_init(&mutex_, &mutex_attr);
  pthread_mutexattr_destroy(&mutex_attr);
  if (mutex_result != 0) return -1;
  mutex_initialised_ = true;

  pthread_condattr_t cond_attr;
  if (pthread_condattr_init(&cond_attr) != 0) return -1;
  // Timed waits read their limit on the condition's clock, so this must be the same clock that the
  // deadlines and expiries are computed from.
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  const int cond_result = pthread_cond_init(&cond_, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
  if (cond_result != 0) return -1;
  cond_initialised_ = true;
  return 0;
}

EventPosix::~EventPosix() {
  while (setting_.load(std::memory_order_acquire) != 0) sched_yield();
  if (cond_initialised_) pthread_cond_destroy(&cond_);
  if (mutex_initialised_) pthread_mutex_destroy(&mutex_);
}

bool EventPosix::Set() {
  // Counted before the lock, because a waiter can return as soon as the mutex is released, while
  // the broadcast still needs cond_. The release order of the decrement pairs with the acquire
  // load in the destructor.
  setting_.fetch_add(1, std::memory_order_relaxed);
  if (pthread_mutex_lock(&mutex_) != 0) {
    setting_.fetch_sub(1, std::memory_order_release);
    return false;
  }
  state_ = kUp;
  // state_ alone would not do: the first waiter to wake clears it. The others see that sets_ has
  // moved since they came in and return signaled as well.
  ++sets_;
  pthread_mutex_unlock(&mutex_);
  pthread_cond_broadcast(&cond_);
  setting_.fetch_sub(1, std::memory_order_release);
  return true;
}

bool EventPosix::Reset() {
  if (pthread_mutex_lock(&mutex_) != 0) return false;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  TakeExpiry(now);  // an expiry already passed is cleared with the rest
  state_ = kDown;
  pthread_mutex_unlock(&mutex_);
  return true;
}

EventWaitResult EventPosix::Wait(uint64_t max_time_ms) {
  if (max_time_ms == kEventInfinite) return WaitUntil(nullptr);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const struct timespec end_at = AddMsToTimespec(now, max_time_ms);
  return WaitUntil(&end_at);
}

namespace {
bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
}  // namespace

bool EventPosix::NextExpiry(struct timespec* at) const {
  if (!timer_running_ || count_ == 0) return false;
  *at = AddMsToTimespec(base_, time_ * count_);
  return true;
}

bool EventPosix::TakeExpiry(const struct timespec& now) {
  struct timespec at;
  // An expiry at exactly now counts as passed.
  if (!NextExpiry(&at) || Before(now, at)) return false;
  if (!periodic_) {
    // timer_running_ stays true, so a later StartTimer is still a restart until StopTimer is
    // called.
    count_ = 0;  // a one-shot timer fires once
    return true;
  }
  // Every expiry up to now is used up at once: late expiries make one set.
  const int64_t elapsed_ms = static_cast<int64_t>(now.tv_sec - base_.tv_sec) * 1000 +
                             (now.tv_nsec - base_.tv_nsec) / 1000000;
  // With a period of 100 ms and count_ at 1, a look 350 ms after the start gives passed = 3 and
  // count_ = 4, so the next expiry is at 400 ms. A period of 0 cannot be divided by and just moves
  // count_ on by one.
  const uint64_t passed = time_ > 0 ? static_cast<uint64_t>(elapsed_ms) / time_ : count_;
  count_ = std::max(count_, passed) + 1;
  return true;
}

EventWaitResult EventPosix::WaitUntil(const struct timespec* deadline) {
  if (pthread_mutex_lock(&mutex_) != 0) return kEventError;
  const uint64_t sets = sets_;
  uint64_t epoch = timer_epoch_;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Tested before the deadline, so a wait of 0 ms still picks up an event that is up. When
    // state_ is up the timer is not asked, and a passed expiry remains for the next wait.
    if (state_ == kUp || TakeExpiry(now)) {
      state_ = kDown;
      pthread_mutex_unlock(&mutex_);
      return kEventSignaled;
    }
    if (deadline != nullptr && !Before(now, *deadline)) break;
    // Sleep to whichever comes first: the caller's deadline or the timer's next expiry.
    struct timespec wake;
    const bool timer = NextExpiry(&wake);
    const struct timespec* until = deadline;
    if (timer && (until == nullptr || Before(wake, *until))) until = &wake;
    const int ret_val = until == nullptr ? pthread_cond_wait(&cond_, &mutex_)
                                         : pthread_cond_timedwait(&cond_, &mutex_, until);
    if (ret_val == ETIMEDOUT) continue;  // the deadline or an expiry: judged at the top
    if (ret_val != 0) {
      state_ = kDown;
      pthread_mutex_unlock(&mutex_);
      return kEventError;
    }
    // If a set and a timer change both came during the sleep, the set wins and the wait ends.
    if (sets_ == sets && timer_epoch_ != epoch) {
      epoch = timer_epoch_;  // the timer was started or stopped: sleep again, re-aimed
      continue;
    }
    // A set, or any other wake-up.
    state_ = kDown;
    pthread_mutex_unlock(&mutex_);
    return kEventSignaled;
  }
  state_ = kDown;
  pthread_mutex_unlock(&mutex_);
  return kEventTimeout;
}

bool EventPosix::StartTimer(bool periodic, uint64_t time_ms) {
  pthread_mutex_lock(&mutex_);
  if (timer_running_ && periodic_) {
    // A periodic timer cannot be restarted.
    pthread_mutex_unlock(&mutex_);
    return false;
  }
  // A restart of a one-shot timer stays one-shot, with the new period from now.
  if (!timer_running_) periodic_ = periodic;
  timer_running_ = true;
  time_ = time_ms;
  clock_gettime(CLOCK_MONOTONIC, &base_);
  // The first expiry is one full period after base_. A restart also drops an old expiry that
  // nobody has taken yet.
  count_ = 1;
  ++timer_epoch_;
  pthread_cond_broadcast(&cond_);
  pthread_mutex_unlock(&mutex_);
  return true;
}

bool EventPosix::StopTimer() {
  pthread_mutex_lock(&mutex_);
  if (timer_running_) {
    timer_running_ = false;
    base_.tv_sec = 0;
    base_.tv_nsec = 0;
    count_ = 0;
    // Wakes sleepers that aimed at the cancelled expiry; they go back to sleep until their own
    // deadline, or without limit if they have none.
    ++timer_epoch_;
    pthread_cond_broadcast(&cond_);
  }
  pthread_mutex_unlock(&mutex_);
  return true;
}

}  // namespace TavroRTC
