#include "base/event_loop.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "base/log.h"

namespace tavro {
namespace base {

uint64_t now_us() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}
uint64_t now_ms() { return now_us() / 1000; }
uint64_t now_seconds() { return now_us() / 1000000; }

uint64_t tick_us() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}
uint64_t tick_ms() { return tick_us() / 1000; }
uint64_t tick_seconds() { return tick_us() / 1000000; }

event_loop::event_loop() : stop_(false) {}

// Timer records belong to their owners, who remove them before the loop goes.
event_loop::~event_loop() = default;

void event_loop::update_logdir_before_run(const std::string& dir) { logdir_ = dir; }

int event_loop::add_watcher(int fd, void* context, event_callback_t read_handler,
                            event_callback_t write_handler, error_callback_t error_handler) {
  events_[fd] = event{fd, context, read_handler, write_handler, error_handler};
  return 0;
}

int event_loop::remove_watcher(int fd, void*, event_callback_t, event_callback_t,
                               error_callback_t) {
  return events_.erase(fd) ? 0 : -1;
}

timer_event* event_loop::add_timer(int32_t interval, event_callback_t callback, void* context) {
  // A period below 1 ms would never move the due time forward and keep one
  // pass firing the same timer for ever.
  if (interval < 1) interval = 1;
  timer_event* e = new timer_event;
  e->repeated = true;
  e->interval_ms = interval;
  e->next_ms = tick_ms() + static_cast<uint64_t>(interval);
  e->context = context;
  e->callback = callback;
  e->loop = this;
  std::lock_guard<std::mutex> guard(timers_lock_);
  timers_.insert(e);
  return e;
}

bool event_loop::remove_timer(timer_event* e) {
  if (e == nullptr || e->loop != this) return false;
  bool found;
  {
    std::lock_guard<std::mutex> guard(timers_lock_);
    if (e == running_timer_) {
      // Its callback is on the stack: service_timers frees it afterwards.
      if (running_removed_) return false;
      running_removed_ = true;
      return true;
    }
    found = timers_.erase(e) > 0;
  }
  delete e;
  return found;
}

int event_loop::stop() {
  stop_.store(true);
  return 0;
}

void event_loop::prepare_poll_events() {
  pollfds_.resize(events_.size());
  size_t i = 0;
  for (const auto& kv : events_) {
    const event& ev = kv.second;
    pollfd& p = pollfds_[i++];
    p.fd = ev.fd;
    p.events = 0;
    if (ev.read_callback) p.events |= POLLIN;
    if (ev.write_callback) p.events |= POLLOUT;
    if (ev.error_callback) p.events |= POLLERR | POLLRDHUP;
    p.revents = 0;
  }
}

void event_loop::on_read_event(int fd, short) {
  auto it = events_.find(fd);
  if (it == events_.end() || it->second.read_callback == nullptr) return;
  it->second.read_callback(fd, it->second.context);
}

void event_loop::on_write_event(int fd, short) {
  auto it = events_.find(fd);
  if (it == events_.end() || it->second.write_callback == nullptr) return;
  it->second.write_callback(fd, it->second.context);
}

void event_loop::on_error_event(int fd, short revents) {
  auto it = events_.find(fd);
  if (it == events_.end()) return;
  TAVRO_SAFE_LOG(logdir_.c_str(), INFO_LOG) << "Error fd:" << fd << ", " << revents;
  if (it->second.error_callback) it->second.error_callback(fd, it->second.context, revents);
}

bool event_loop::service_timers() {
  std::unique_lock<std::mutex> guard(timers_lock_);
  if (timers_.empty()) {
    guard.unlock();
    TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG) << "unexpected:timers size is 0";
    return true;
  }
  while (!timers_.empty()) {
    auto first = timers_.begin();
    timer_event* t = *first;
    if (t == nullptr) {
      guard.unlock();
      TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG) << "unexpected:timer_event is NULL!!!!";
      return true;
    }
    if (tick_ms() < t->next_ms) break;
    // Taken out while its callback runs unlocked; a removal meanwhile is
    // recorded and carried out when it returns.
    timers_.erase(first);
    running_timer_ = t;
    running_removed_ = false;
    guard.unlock();
    t->callback(-1, t->context);
    guard.lock();
    running_timer_ = nullptr;
    if (running_removed_) {
      delete t;
    } else if (stop_.load()) {
      // Left out of the set, as a stopped loop fires nothing more; its
      // owner's remove_timer still frees it.
      return false;
    } else {
      t->next_ms += static_cast<uint64_t>(t->interval_ms);
      timers_.insert(t);
    }
    if (stop_.load()) return false;
  }
  return true;
}

int event_loop::idle_wait_ms() {
  std::lock_guard<std::mutex> guard(timers_lock_);
  if (timers_.empty() || *timers_.begin() == nullptr) return kWaitMs;
  const uint64_t due = (*timers_.begin())->next_ms;
  const uint64_t now = tick_ms();
  if (due <= now) return 0;
  return due - now < static_cast<uint64_t>(kWaitMs) ? static_cast<int>(due - now) : kWaitMs;
}

int event_loop::run(bool pipe_dis) {
  for (;;) {
    if (stop_.load()) return 0;
    if (!pipe_dis) {
      prepare_poll_events();
      int n = ::poll(pollfds_.data(), pollfds_.size(), kWaitMs);
      if (n < 0 && errno != EINTR) {
        TAVRO_SAFE_LOG(logdir_.c_str(), ERROR_LOG) << "Failed to call poll: " << strerror(errno);
        return -1;
      }
      // An interrupting signal is only a wake-up: its handler's work is picked
      // up by the timers below, so the loop goes on.
      if (stop_.load()) return 0;
      for (size_t i = 0; n > 0 && i < pollfds_.size(); ++i) {
        int fd = pollfds_[i].fd;
        short revents = pollfds_[i].revents;
        if (revents & (POLLERR | POLLHUP | POLLRDHUP)) {
          on_error_event(fd, revents);
          if (stop_.load()) return 0;
        }
        if (revents & POLLIN) on_read_event(fd, revents);
        if (revents & POLLOUT) on_write_event(fd, revents);
        if (stop_.load()) return 0;
      }
    } else {
      // Nothing to poll: sleep to the next due timer instead of spinning a
      // core through empty passes (at most kWaitMs, as a poll would).
      const int wait = idle_wait_ms();
      if (wait > 0) ::poll(nullptr, 0, wait);
      if (stop_.load()) return 0;
    }
    if (!service_timers()) return 0;
  }
}

}  // namespace base
}  // namespace tavro
