#include "common/async_task.h"

#include <chrono>

#include "common/drop_counter.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {

namespace {
constexpr int kStopWarningMs = 2000;
constexpr int kDeadLockMs = 2000;
constexpr int kStopPollMs = 100;
constexpr const char* kDeadLockWarning =
    "!!DEAD LOCKED detected in async task! Don't release RTC engine within its callbacks. Call "
    "release(false) instead, or call release(true) in a separate thread.";
}  // namespace

struct async_task::thread_data {
  // The execution lock is a plain flag, held by the worker while it runs a task. (A member type:
  // thread_data has external linkage, so its members' types may not be file-local.)
  class execution_lock {
   public:
    bool try_lock() {
      bool expected = false;
      return busy_.compare_exchange_strong(expected, true, std::memory_order_acquire);
    }
    void unlock() { busy_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> busy_{false};
  };

  std::mutex list_lock;
  execution_lock exec_lock;
  std::condition_variable cond;
  std::condition_variable exited_cond;  // signalled once the worker has left its loop
  std::list<std::function<void()>> tasks;
  bool running = false;
  bool exited = false;
  size_t capacity = 1000;
  std::string name;
  task_wait_stats stats;  // guarded by list_lock
  // Tasks dropped unrun because the list was full; guarded by list_lock.
  drop_counter overflow_drops;
};

async_task::async_task(const std::string& name, size_t capacity) : data_(std::make_shared<thread_data>()) {
  data_->name = name;
  data_->capacity = capacity;
}

async_task::~async_task() {
  if (thread_) {
    std::list<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(data_->list_lock);
      data_->running = false;
      dropped.swap(data_->tasks);
      data_->stats.clear_waiting();
    }
    data_->cond.notify_all();
    dropped.clear();  // outside the lock: a task's captures may do anything when destroyed
    if (!thread_->joinable()) {
      log(log_info, "async task worker thread exited gracefully");
    } else if (thread_->get_id() == std::this_thread::get_id()) {
      // A task destroys its own worker: the thread cannot join itself. It holds the state
      // through its own reference and leaves its loop once this task returns.
      thread_->detach();
      log(log_warning, kDeadLockWarning);
    } else {
      // Never return while a task runs: its owner is about to free what the task uses.
      auto start = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> lock(data_->list_lock);
      while (!data_->exited_cond.wait_for(lock, std::chrono::milliseconds(kStopWarningMs),
                                           [this] { return data_->exited; })) {
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        log(log_warning, "async task %s: its running task has not ended after %lld ms, still waiting",
            data_->name.c_str(), static_cast<long long>(waited));
      }
      lock.unlock();
      thread_->join();
      log(log_info, "async task worker thread exited gracefully");
    }
  }
  thread_.reset();
  data_.reset();  // a detached worker keeps the state through its own reference
}

void async_task::stop(bool wait) {
  if (!thread_) return;
  std::list<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(data_->list_lock);
    data_->running = false;
    dropped.swap(data_->tasks);
    data_->stats.clear_waiting();
    data_->stats.reset_counters();
  }
  data_->cond.notify_all();
  dropped.clear();
  if (!wait) {
    if (thread_->joinable()) thread_->detach();
    log(log_info, "async task notify worker thread to exit and return");
  } else if (!thread_->joinable()) {
    log(log_info, "async task worker thread exited gracefully");
  } else {
    // Holding the execution lock keeps the worker from starting another task while it is joined;
    // a task that never lets go of it is the dead lock.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (data_->exec_lock.try_lock()) {
        thread_->join();
        data_->exec_lock.unlock();
        log(log_info, "async task worker thread exited gracefully");
        break;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kDeadLockMs)) {
        thread_->detach();
        log(log_warning, kDeadLockWarning);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
  }
  thread_.reset();
}

bool async_task::start() {
  std::lock_guard<std::mutex> lock(data_->list_lock);
  if (data_->running) return true;
  data_->tasks.clear();
  data_->stats.clear_waiting();
  data_->stats.reset_counters();
  data_->running = true;
  data_->exited = false;
  thread_.reset(new std::thread(&async_task::run, data_));
  return true;
}

void async_task::post(std::function<void()>&& task) {
  std::function<void()> dropped;
  drop_counter::line drops;
  {
    std::lock_guard<std::mutex> lock(data_->list_lock);
    if (!data_->running) {
      dropped = std::move(task);  // destroyed unrun, outside the lock
      return;
    }
    if (data_->capacity != 0 && data_->tasks.size() > data_->capacity) {
      dropped = std::move(data_->tasks.front());
      data_->tasks.pop_front();
      const uint64_t now = steady_now_ms();
      data_->stats.started(now);  // a dropped task counts as started
      drops = data_->overflow_drops.count_line(now);
    }
    data_->tasks.push_back(std::move(task));
    data_->stats.pushed(steady_now_ms());
  }
  data_->cond.notify_one();
  // A producer faster than the worker loses its oldest tasks: one line per burst, outside the lock.
  if (drops.due)
    log(log_warning, "async task %s: list full, dropped the oldest waiting task (%llu since the last line, %llu in all)",
        data_->name.c_str(), static_cast<unsigned long long>(drops.since_last_line),
        static_cast<unsigned long long>(drops.total));
}

void async_task::clear() {
  std::list<std::function<void()>> drop;
  std::lock_guard<std::mutex> lock(data_->list_lock);
  drop.swap(data_->tasks);
  data_->stats.clear_waiting();
}

void async_task::set_capacity(size_t capacity) {
  std::lock_guard<std::mutex> lock(data_->list_lock);
  data_->capacity = capacity;
}

bool async_task::get_perf_counter_data(perf_counter_data& out) {
  std::lock_guard<std::mutex> lock(data_->list_lock);
  data_->stats.read(out);
  return true;
}

uint64_t async_task::last_pop_ts() const {
  std::lock_guard<std::mutex> lock(data_->list_lock);
  return data_->stats.last_pop_ts();
}

size_t async_task::size() const {
  std::lock_guard<std::mutex> lock(data_->list_lock);
  return data_->tasks.size();
}

void async_task::run(std::shared_ptr<thread_data> data) {
  if (!data->name.empty()) set_thread_name(data->name.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(data->list_lock);
      if (!data->running) break;
      if (data->tasks.empty()) {
        data->cond.wait(lock);
        if (!data->running) break;
        if (data->tasks.empty()) continue;
      }
      task = std::move(data->tasks.front());
      data->tasks.pop_front();
      data->stats.started(steady_now_ms());
    }
    if (!data->exec_lock.try_lock()) {
      log(log_warning, "ignore async task due to try_lock failed");
      continue;
    }
    task();
    task = nullptr;
    data->exec_lock.unlock();
  }
  std::list<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> lock(data->list_lock);
    left.swap(data->tasks);
    data->stats.clear_waiting();
  }
  left.clear();
  {
    std::lock_guard<std::mutex> lock(data->list_lock);
    data->exited = true;
  }
  data->exited_cond.notify_all();
}

template <>
std::unique_ptr<async_task> make_unique<async_task>(const std::string& name) {
  std::unique_ptr<async_task> task(new async_task(name, 1000));
  task->start();
  return task;
}

}  // namespace commons
}  // namespace tavro
