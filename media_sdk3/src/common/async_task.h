// A worker thread with its own task list; tasks run one at a time in post order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/async_queue.h"

namespace tavro {
namespace commons {

class async_task {
 public:
  struct thread_data;

  explicit async_task(const std::string& name, size_t capacity = 1000);
  // Stops accepting tasks, drops the waiting ones and waits for the running task to end, however
  // long it takes (a warning every 2000 ms), then joins the worker. A task never runs on after
  // its worker is gone, so the owner may free what its tasks use once this returns.
  // The owner's duty: never destroy the worker from a thread that a running task may wait for
  // (that is a dead lock), and let a task touch nothing of its owner after destroying its own
  // worker. Destroying the worker from inside one of its own tasks cannot join: the worker is
  // detached at once with the dead-lock warning, and leaves after that task returns.
  // After stop() the destructor does nothing more.
  ~async_task();
  async_task(const async_task&) = delete;
  async_task& operator=(const async_task&) = delete;

  bool start();
  // Drops the waiting tasks, zeroes the counters and ends the worker. Without wait the worker is
  // detached at once. With wait it is joined once no task runs; a task still running after
  // 2000 ms (a stop from inside a task, or from a thread that task waits for) gets the dead-lock
  // warning and its worker is detached. A detached worker finishes its running task: what that
  // task uses must not belong to the owner, who may be gone by then.
  void stop(bool wait);
  // When the list holds more than capacity tasks the oldest is dropped unrun, counted, with one
  // warning line per burst. A task posted before start or once the stop has begun is dropped unrun.
  void post(std::function<void()>&& task);
  void clear();
  void set_capacity(size_t capacity);
  bool get_perf_counter_data(perf_counter_data& out);
  uint64_t last_pop_ts() const;
  size_t size() const;

 private:
  static void run(std::shared_ptr<thread_data> data);

  std::unique_ptr<std::thread> thread_;
  std::shared_ptr<thread_data> data_;
};

// Makes a started worker task with the given thread name. Call it qualified (commons::make_unique):
// std::make_unique is a different function.
template <class T>
std::unique_ptr<T> make_unique(const std::string& name);

template <>
std::unique_ptr<async_task> make_unique<async_task>(const std::string& name);

}  // namespace commons
}  // namespace tavro
