#include "system_wrappers/source/event_posix.h"

#include <errno.h>

#include "system_wrappers/interface/thread_wrapper.h"

namespace TavroRTC {

namespace {
const long kNanosecondsPerSecond = 1000000000L;
}  // namespace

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
      timer_thread_(nullptr),
      timer_event_(nullptr),
      created_at_(),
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
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC);
  const int cond_result = pthread_cond_init(&cond_, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
  if (cond_result != 0) return -1;
  cond_initialised_ = true;
  return 0;
}

EventPosix::~EventPosix() {
  StopTimer();
  if (cond_initialised_) pthread_cond_destroy(&cond_);
  if (mutex_initialised_) pthread_mutex_destroy(&mutex_);
}

bool EventPosix::Set() {
  if (pthread_mutex_lock(&mutex_) != 0) return false;
  state_ = kUp;
  pthread_cond_broadcast(&cond_);
  pthread_mutex_unlock(&mutex_);
  return true;
}

bool EventPosix::Reset() {
  if (pthread_mutex_lock(&mutex_) != 0) return false;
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

EventWaitResult EventPosix::WaitUntil(const struct timespec* deadline) {
  if (pthread_mutex_lock(&mutex_) != 0) return kEventError;
  if (state_ == kUp) {
    state_ = kDown;
    pthread_mutex_unlock(&mutex_);
    return kEventSignaled;
  }
  int ret_val;
  if (deadline == nullptr) {
    ret_val = pthread_cond_wait(&cond_, &mutex_);
  } else {
    ret_val = pthread_cond_timedwait(&cond_, &mutex_, deadline);
  }
  state_ = kDown;
  pthread_mutex_unlock(&mutex_);

  switch (ret_val) {
    case 0:
      return kEventSignaled;
    case ETIMEDOUT:
      return kEventTimeout;
    default:
      return kEventError;
  }
}

bool EventPosix::StartTimer(bool periodic, uint64_t time_ms) {
  pthread_mutex_lock(&mutex_);
  if (timer_thread_ != nullptr) {
    if (periodic_) {
      // A periodic timer cannot be restarted.
      pthread_mutex_unlock(&mutex_);
      return false;
    }
    // Restart of a one-shot timer: it stays one-shot, with the new period from now.
    time_ = time_ms;
    created_at_.tv_sec = 0;
    timer_event_->Set();
    pthread_mutex_unlock(&mutex_);
    return true;
  }

  timer_event_ = EventPosix::Create();
  timer_thread_ =
      ThreadWrapper::CreateThread(Run, this, kRealtimePriority, "TavroRtc_event_timer_thread");
  periodic_ = periodic;
  time_ = time_ms;
  unsigned int id = 0;
  const bool started =
      timer_event_ != nullptr && timer_thread_ != nullptr && timer_thread_->Start(id);
  pthread_mutex_unlock(&mutex_);
  return started;
}

bool EventPosix::Run(void* obj) { return static_cast<EventPosix*>(obj)->Process(); }

bool EventPosix::Process() {
  pthread_mutex_lock(&mutex_);
  if (created_at_.tv_sec == 0) {
    clock_gettime(CLOCK_MONOTONIC, &created_at_);
    count_ = 1;
  } else {
    count_++;
  }
  // Deadlines are always base + count * period, so the timer does not drift.
  const struct timespec end_at = AddMsToTimespec(created_at_, time_ * count_);
  pthread_mutex_unlock(&mutex_);

  switch (timer_event_->WaitUntil(&end_at)) {
    case kEventSignaled:
      return true;  // restart or stop request
    case kEventError:
      return false;
    case kEventTimeout:
      break;
  }

  pthread_mutex_lock(&mutex_);
  if (periodic_ || count_ == 1) Set();
  pthread_mutex_unlock(&mutex_);
  return true;
}

bool EventPosix::StopTimer() {
  if (timer_thread_ != nullptr) timer_thread_->SetNotAlive();
  if (timer_event_ != nullptr) timer_event_->Set();
  if (timer_thread_ != nullptr) {
    if (!timer_thread_->Stop()) return false;
    delete timer_thread_;
    timer_thread_ = nullptr;
  }
  delete timer_event_;
  timer_event_ = nullptr;
  created_at_.tv_sec = 0;
  created_at_.tv_nsec = 0;
  count_ = 0;
  return true;
}

}  // namespace TavroRTC
