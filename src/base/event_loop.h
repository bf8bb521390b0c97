// Single-threaded poll reactor with fd watchers and repeating timers, and the
// clock functions of the whole system.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro {
namespace base {

// Wall clock (gettimeofday); 0 when the call fails.
uint64_t now_us();
uint64_t now_ms();
uint64_t now_seconds();
// Monotonic clock (CLOCK_MONOTONIC); 0 when the call fails.
uint64_t tick_us();
uint64_t tick_ms();
uint64_t tick_seconds();

typedef void (*event_callback_t)(int fd, void* context);
typedef void (*error_callback_t)(int fd, void* context, int events);

class event_loop;

struct timer_event {
  bool repeated;
  int32_t interval_ms;
  uint64_t next_ms;  // due time on the monotonic tick_ms scale
  void* context;
  event_callback_t callback;
  event_loop* loop;
};

// Earliest first; equal due times are told apart by address so that every
// record is held and remove_timer erases exactly the one it was given.
struct timer_comparator {
  bool operator()(const timer_event* a, const timer_event* b) const {
    if (a->next_ms != b->next_ms) return a->next_ms < b->next_ms;
    return std::less<const timer_event*>()(a, b);
  }
};

// Locking: timers_lock_ guards timers_, running_timer_ and running_removed_;
// add_timer and remove_timer may be called from any thread, everything else
// (watchers, run, the poll array) belongs to the thread that runs the loop,
// and stop_ is atomic. Timer callbacks run without the lock.
// Who may destroy: the owner, after run has returned and its timers are
// removed; destroying the loop frees no timer record. remove_timer frees
// it; when that timer's callback is running, the loop frees it once the
// callback returns, and remove_timer from another thread does not wait for
// that: such a caller keeps the callback's context until the loop stopped.
class event_loop {
 public:
  struct event {
    int fd;
    void* context;
    event_callback_t read_callback;
    event_callback_t write_callback;
    error_callback_t error_callback;
  };

  static const int kWaitMs = 500;

  event_loop();
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  void update_logdir_before_run(const std::string& dir);

  int add_watcher(int fd, void* context, event_callback_t read_handler,
                  event_callback_t write_handler, error_callback_t error_handler);
  int remove_watcher(int fd, void* context, event_callback_t read_handler,
                     event_callback_t write_handler, error_callback_t error_handler);

  // interval is in milliseconds; values below 1 are taken as 1.
  // Timer callbacks run without the timer lock held, so they may add and
  // remove timers, their own included; a timer removed while it is due does
  // not fire afterwards.
  timer_event* add_timer(int32_t interval, event_callback_t callback, void* context);
  bool remove_timer(timer_event* e);

  int stop();
  // Returns 0 after stop(), -1 when poll fails. With pipe_dis no watcher is
  // polled: each pass sleeps until the earliest timer is due (at most
  // kWaitMs) and then services the timers.
  int run(bool pipe_dis = false);

 private:
  void prepare_poll_events();
  void on_read_event(int fd, short revents);
  void on_write_event(int fd, short revents);
  void on_error_event(int fd, short revents);
  // Returns false when stop() was seen inside a timer callback.
  bool service_timers();
  // Milliseconds until the earliest timer is due, at most kWaitMs.
  int idle_wait_ms();

  std::atomic<bool> stop_;
  std::mutex timers_lock_;
  std::set<timer_event*, timer_comparator> timers_;
  // The timer whose callback runs (out of timers_ meanwhile), and whether it
  // was removed during the call: then it is freed once the call returns.
  timer_event* running_timer_ = nullptr;
  bool running_removed_ = false;
  std::unordered_map<int, event> events_;
  std::vector<pollfd> pollfds_;
  std::string logdir_;
};

}  // namespace base
}  // namespace tavro
