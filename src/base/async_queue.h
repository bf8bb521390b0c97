// Bounded FIFO whose element count is mirrored in a non-blocking eventfd, so a
// poll loop wakes up once for any number of pushes.
// Locking: `mutex` guards the elements, every read and write of the eventfd
// and the refusal counts; `closed` is atomic. Pushes and closing write their
// log lines after releasing `mutex`. The owner destroys the queue once no
// thread pushes any more; pushes after close_queue() are refused.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tavro {
namespace base {

// The second blank after the prefix of some messages is part of their
// established text.
template <typename T>
class async_queue {
 public:
  static const size_t kDefaultCapacity = 2048;

  explicit async_queue(size_t max_elements = kDefaultCapacity)
      : efd(::eventfd(0, EFD_NONBLOCK)), closed(false), capacity(max_elements) {
    if (efd < 0) log(FATAL_LOG, " Failed to create an event fd: %s", strerror(errno));
  }

  ~async_queue() { close_queue(); }

  async_queue(const async_queue&) = delete;
  async_queue& operator=(const async_queue&) = delete;

  int event_fd() const { return efd; }

  // From any thread. A refused element is destroyed before push returns. Lines
  // are written after the lock is released: the consumer and the media threads
  // that push wait on it.
  bool push(T element) {
    T local(std::move(element));
    enum { kNone, kClosed, kFirstRefusal, kWriteFailed, kRunEnded } line = kNone;
    size_t held = 0;
    uint64_t run = 0;
    uint64_t total = 0;
    bool pushed = false;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (closed.load()) {
        line = kClosed;
      } else if (elements.size() >= capacity) {
        // A consumer that falls behind refuses whole runs of pushes (a frame of
        // every user each few milliseconds): the first refusal of a run is
        // logged, the rest are counted and summed up when the run ends.
        if (refused_in_run++ == 0) line = kFirstRefusal;
        ++refused_total;
        held = elements.size();
      } else {
        uint64_t one = 1;
        if (efd < 0 || ::write(efd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
          line = kWriteFailed;
        } else {
          elements.push_back(std::move(local));
          pushed = true;
          if (refused_in_run != 0) {
            line = kRunEnded;
            run = refused_in_run;
            total = refused_total;
            refused_in_run = 0;
          }
        }
      }
    }
    switch (line) {
      case kClosed:
        TAVRO_LOG(WARN_LOG, "You should not push an element after this queue was closed!");
        break;
      case kFirstRefusal:
        TAVRO_LOG(ERROR_LOG, "Too many packets in queue: %d", (int)held);
        break;
      case kWriteFailed:
        TAVRO_LOG(WARN_LOG, " Failed to write an increment into the event fd");
        break;
      case kRunEnded:
        log_refused_run(run, total);
        break;
      case kNone:
        break;
    }
    return pushed;
  }

  // On the consumer thread: moves every element, oldest first, to out.
  size_t take_all(std::vector<T>& out) {
    std::lock_guard<std::mutex> guard(mutex);
    if (closed.load()) {
      TAVRO_LOG(WARN_LOG, " This queue has been closed. ");
      return 0;
    }
    uint64_t count = 0;
    if (efd < 0 || ::read(efd, &count, sizeof(count)) != static_cast<ssize_t>(sizeof(count))) {
      TAVRO_LOG(FATAL_LOG, " Failed to read the event fd");
      return 0;
    }
    size_t n = elements.size();
    if (count != n) {
      TAVRO_LOG(FATAL_LOG, " Inconsistent data: %d, %d", (int)n, (int)count);
    }
    out.reserve(out.size() + n);
    for (T& e : elements) out.push_back(std::move(e));
    elements.clear();
    return n;
  }

  size_t size() {
    std::lock_guard<std::mutex> guard(mutex);
    return elements.size();
  }

  // Closes the eventfd and destroys what is left; later pushes are refused.
  void close_queue() {
    if (closed.load()) return;
    std::deque<T> left;
    uint64_t run = 0;
    uint64_t total = 0;
    {
      std::lock_guard<std::mutex> guard(mutex);
      closed.store(true);
      if (efd >= 0) ::close(efd);
      efd = -1;
      left.swap(elements);
      run = refused_in_run;
      total = refused_total;
      refused_in_run = 0;
    }
    if (!left.empty()) {
      TAVRO_LOG(WARN_LOG, " You should close this queue after taking all the elements!");
    }
    if (run != 0) log_refused_run(run, total);
  }

 private:
  static void log_refused_run(uint64_t run, uint64_t total) {
    TAVRO_LOG(WARN_LOG, "Queue full: refused %llu packets in a row, %llu in all",
              (unsigned long long)run, (unsigned long long)total);
  }

  int efd;
  std::atomic<bool> closed;
  std::mutex mutex;
  size_t capacity;
  std::deque<T> elements;
  // Pushes refused on a full queue: in the current run, and since construction
  // (guarded by `mutex`).
  uint64_t refused_in_run = 0;
  uint64_t refused_total = 0;
};

}  // namespace base
}  // namespace tavro
