// Hands elements from any thread to the thread of an event loop: a bounded
// async_queue whose eventfd the loop watches; each wake-up delivers the whole
// batch, in push order, to the consumer.
#pragma once

#include <vector>

#include "base/async_queue.h"
#include "base/event_loop.h"
#include "base/log.h"

namespace tavro {
namespace base {

template <typename T>
class async_event_handler {
 public:
  // The consumer may move the element out; what is left is destroyed after the call.
  virtual void on_async_event(T& element) = 0;

 protected:
  ~async_event_handler() = default;
};

template <typename T>
class event_queue {
 public:
  // On the thread that owns loop; loop must outlive the queue.
  event_queue(event_loop* l, async_event_handler<T>* h,
              size_t capacity = async_queue<T>::kDefaultCapacity)
      : loop(l), handler(h), queue(capacity) {
    TAVRO_LOG(INFO_LOG, "event base: %p", static_cast<void*>(loop));
    loop->add_watcher(queue.event_fd(), this, &event_queue::readable_callback, nullptr,
                      &event_queue::error_callback);
  }

  // On the loop's thread while the loop still exists.
  ~event_queue() {
    loop->remove_watcher(queue.event_fd(), this, &event_queue::readable_callback, nullptr,
                         &event_queue::error_callback);
    queue.close_queue();
  }

  event_queue(const event_queue&) = delete;
  event_queue& operator=(const event_queue&) = delete;

  // From any thread; false (and the element destroyed) when refused.
  bool push(T element) { return queue.push(std::move(element)); }
  size_t take_all(std::vector<T>& out) { return queue.take_all(out); }

  void on_readable() {
    std::vector<T> batch;
    queue.take_all(batch);
    for (T& e : batch) {
      handler->on_async_event(e);
      T spent(std::move(e));  // what the consumer left is destroyed now, in order
    }
  }

  static void readable_callback(int, void* context) {
    static_cast<event_queue*>(context)->on_readable();
  }
  // Errors reported on an eventfd carry no meaning here.
  static void error_callback(int, void*, int) {}

 private:
  event_loop* loop;
  async_event_handler<T>* handler;
  async_queue<T> queue;
};

}  // namespace base
}  // namespace tavro
