// Cross-thread task queues into the event loop. A task is appended under a lock, one byte on a
// local socket pair wakes the loop, and the loop thread runs the waiting tasks through the executor.
#pragma once

#include <event2/event.h>
#include <event2/util.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/drop_counter.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {

// Wait statistics of a queue, read and reset by get_perf_counter_data.
struct perf_counter_data {
  int queue_size = 0;
  int count = 0;
  int average_wait_ms = 0;
  int max_wait_ms = 0;
};

// The wait statistics of a queue or worker, kept under the owner's lock: the push time of
// every waiting task (oldest first) and the waits of the tasks started since the last read.
class task_wait_stats {
 public:
  void pushed(uint64_t ts) { timestamps_.push_back(ts); }
  // The oldest waiting task starts now (or is dropped and counted as started).
  void started(uint64_t now) {
    last_pop_ts_ = now;
    int wait = static_cast<int>(now - timestamps_.front());
    timestamps_.pop_front();
    total_wait_ += wait;
    ++count_;
    if (wait > max_wait_) max_wait_ = wait;
  }
  // The oldest waiting task is dropped without being counted.
  void dropped() { timestamps_.pop_front(); }
  void clear_waiting() { timestamps_.clear(); }
  void reset_counters() { total_wait_ = count_ = max_wait_ = 0; }
  // Fills out and starts counting afresh.
  void read(perf_counter_data& out) {
    out.queue_size = static_cast<int>(timestamps_.size());
    out.count = count_;
    out.average_wait_ms = count_ ? total_wait_ / count_ : 0;
    out.max_wait_ms = max_wait_;
    reset_counters();
  }
  uint64_t last_pop_ts() const { return last_pop_ts_; }

 private:
  std::deque<uint64_t> timestamps_;
  int total_wait_ = 0;
  int count_ = 0;
  int max_wait_ = 0;
  uint64_t last_pop_ts_ = 0;
};

template <class Task, class Result>
class async_queue_base {
 public:
  using callback_type = std::function<void(Task&)>;
  virtual ~async_queue_base() = default;
  virtual int async_call(Task&& task, uint64_t ts) = 0;
  virtual int await_async_call(Task&&, Result&, int) { return -1; }
  virtual void set_priority(int priority) = 0;
  virtual void set_capacity(size_t capacity) = 0;
  virtual void clear() = 0;
  virtual bool get_perf_counter_data(perf_counter_data& out) = 0;
  virtual uint64_t last_pop_ts() const { return 0; }
  virtual void set_promise_result(Result&&) {}
};

namespace libevent {

// Both ends of a local stream socket pair; tasks are signalled on the first, read on the second.
class efd_socketpair {
 public:
  efd_socketpair() = default;
  ~efd_socketpair() { close(); }
  efd_socketpair(const efd_socketpair&) = delete;
  efd_socketpair& operator=(const efd_socketpair&) = delete;

  bool open() {
    evutil_socket_t fds[2];
    if (evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    fds_[0] = fds[0];
    fds_[1] = fds[1];
    // Neither side may block: a full pair already means a wake-up is pending.
    evutil_make_socket_nonblocking(fds_[0]);
    evutil_make_socket_nonblocking(fds_[1]);
    evutil_make_socket_closeonexec(fds_[0]);
    evutil_make_socket_closeonexec(fds_[1]);
    return true;
  }
  void close() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int write_end() const { return fds_[0]; }
  int read_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

template <class Task, class Result, class Pair = efd_socketpair, class Mutex = std::mutex>
class async_queue : public async_queue_base<Task, Result> {
 public:
  using callback_type = typename async_queue_base<Task, Result>::callback_type;

  async_queue(event_base* base, callback_type&& executor) : executor_(std::move(executor)) {
    if (!pair_.open()) {
      int err = errno;
      log(log_fatal, " Failed to create an event fd: %s", socket_error_to_string(err).c_str());
    }
    if (base && pair_.read_end() >= 0) {
      ev_ = event_new(base, pair_.read_end(), EV_READ | EV_PERSIST, &async_queue::on_event, this);
      if (ev_) event_add(ev_, nullptr);
    }
    if (log_config::enabled_filters & log_debug) log(log_debug, "async_queue created: %p", static_cast<void*>(this));
  }

  ~async_queue() override {
    if (ev_) event_free(ev_);
    std::deque<Task> drop;
    {
      std::lock_guard<Mutex> lock(lock_);
      drop.swap(tasks_);
    }
    executor_ = nullptr;
  }

  async_queue(const async_queue&) = delete;
  async_queue& operator=(const async_queue&) = delete;

  int async_call(Task&& task, uint64_t ts) override {
    Task dropped;
    drop_counter::line drops;
    {
      std::lock_guard<Mutex> lock(lock_);
      if (capacity_ != 0 && tasks_.size() > capacity_) {
        // Sacrifice the oldest work rather than refuse the newest.
        dropped = std::move(tasks_.front());
        tasks_.pop_front();
        stats_.dropped();
        drops = overflow_drops_.count_line(steady_now_ms());
      }
      tasks_.push_back(std::move(task));
      stats_.pushed(ts ? ts : steady_now_ms());
    }
    // A producer faster than the loop loses its oldest tasks: one line per burst, outside the lock.
    if (drops.due) {
      log(log_warning, "async queue %p: full, dropped the oldest waiting task (%llu since the last line, %llu in all)",
          static_cast<void*>(this), static_cast<unsigned long long>(drops.since_last_line),
          static_cast<unsigned long long>(drops.total));
    }
    if (pair_.write_end() < 0) return -1;
    const char one = 1;
    ssize_t n = ::send(pair_.write_end(), &one, 1, MSG_NOSIGNAL);
    if (n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return 0;
    log(log_error, " Failed to write an increment into the event fd");
    return -1;
  }

  void set_priority(int priority) override {
    if (ev_) event_priority_set(ev_, priority);
  }

  void set_capacity(size_t capacity) override {
    std::lock_guard<Mutex> lock(lock_);
    capacity_ = capacity;
  }

  void clear() override {
    std::deque<Task> drop;
    {
      std::lock_guard<Mutex> lock(lock_);
      drop.swap(tasks_);
      stats_.clear_waiting();
      stats_.reset_counters();
    }
  }

  bool get_perf_counter_data(perf_counter_data& out) override {
    std::lock_guard<Mutex> lock(lock_);
    stats_.read(out);
    return true;
  }

  uint64_t last_pop_ts() const override {
    std::lock_guard<Mutex> lock(lock_);
    return stats_.last_pop_ts();
  }

  size_t size() const {
    std::lock_guard<Mutex> lock(lock_);
    return tasks_.size();
  }

 private:
  static void on_event(evutil_socket_t fd, short, void* arg) {
    auto* self = static_cast<async_queue*>(arg);
    char buf[64];
    ssize_t ignored = ::recv(fd, buf, sizeof(buf), 0);
    (void)ignored;
    self->drain();
  }

  // Runs every waiting task, each outside the lock; tasks posted meanwhile run in this call too.
  void drain() {
    std::unique_lock<Mutex> lock(lock_);
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      stats_.started(steady_now_ms());
      lock.unlock();
      executor_(task);
      task = Task();
      lock.lock();
    }
  }

  Pair pair_;
  event* ev_ = nullptr;
  mutable Mutex lock_;
  std::deque<Task> tasks_;
  callback_type executor_;
  size_t capacity_ = 0;
  task_wait_stats stats_;
  // Tasks dropped unrun because the queue was full; guarded by lock_.
  drop_counter overflow_drops_;
};

// A queue whose posting thread may wait, with a time-out, for a result that the task hands back
// through set_promise_result. Every awaited call has its own result slot, bound to its task: a
// late answer or a task that never answers cannot hand a value to another caller.
template <class Task, class Result, class Pair = efd_socketpair, class Mutex = std::mutex>
class promise_async_queue2 : public async_queue<Task, Result, Pair, Mutex> {
 public:
  using base_type = async_queue<Task, Result, Pair, Mutex>;
  using callback_type = typename base_type::callback_type;

  promise_async_queue2(event_base* base, callback_type&& executor) : base_type(base, std::move(executor)) {}

  // Not from the loop thread: the task cannot run while the loop thread waits (-110).
  int await_async_call(Task&& task, Result& result, int timeout_ms) override {
    if (timeout_ms < 1) return this->async_call(std::move(task), 0);
    auto slot = std::make_shared<result_slot>();
    std::weak_ptr<result_slot> weak = slot;
    Task wrapped = [this, weak, inner = std::move(task)]() mutable {
      current_ = weak;
      inner();
      current_.reset();
    };
    int r = this->async_call(std::move(wrapped), 0);
    if (r != 0) return r;
    std::unique_lock<std::mutex> lock(promise_lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!cond_.wait_until(lock, deadline, [&] { return slot->filled; })) return -110;
    result = slot->value;
    return 0;
  }

  // Called by an awaited task on the loop thread; dropped when no caller waits for this task.
  void set_promise_result(Result&& r) override {
    std::shared_ptr<result_slot> slot = current_.lock();
    if (!slot) return;
    {
      std::lock_guard<std::mutex> lock(promise_lock_);
      slot->value = std::move(r);
      slot->filled = true;
    }
    cond_.notify_all();
  }

 private:
  struct result_slot {
    bool filled = false;
    Result value{};
  };

  std::mutex promise_lock_;
  std::condition_variable cond_;
  // Slot of the awaited task running now; touched on the loop thread only.
  std::weak_ptr<result_slot> current_;
};

}  // namespace libevent
}  // namespace commons
}  // namespace tavro
