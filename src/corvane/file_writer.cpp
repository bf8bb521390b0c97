#include "corvane/file_writer.h"

#include <pthread.h>

#include <utility>

namespace tavro {
namespace recording {

file_writer::file_writer() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "RecorderWriter");
    run();
  });
}

file_writer::~file_writer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void file_writer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;  // stopping, and every lane is done
    lane* l = ready_.front();
    ready_.pop_front();
    lane::entry e = std::move(l->entries_.front());
    l->entries_.pop_front();
    l->bytes_ -= e.bytes;
    l->running_ = true;
    l->running_media_ = e.media;
    l->running_posted_ms_ = e.posted_ms;
    lock.unlock();
    e.write();
    e.write = nullptr;  // what it captured goes before the lane may be gone
    lock.lock();
    l->running_ = false;
    if (l->entries_.empty()) {
      l->queued_ = false;
      done_.notify_all();
    } else {
      ready_.push_back(l);  // the lanes take turns
    }
  }
}

file_writer::lane::~lane() { wait_idle(); }

void file_writer::lane::push(entry e) {
  entries_.push_back(std::move(e));
  bytes_ += entries_.back().bytes;
  if (!queued_) {
    queued_ = true;
    writer_.ready_.push_back(this);
    writer_.work_.notify_one();
  }
}

bool file_writer::lane::post_media(size_t bytes, uint64_t now_ms, write_fn write) {
  std::lock_guard<std::mutex> lock(writer_.mutex_);
  if (bytes_ + bytes > kMaxBytes) return false;
  // The oldest media write not yet done (the one running, else the first waiting) says how far
  // behind the disk is.
  bool found = running_ && running_media_;
  uint64_t oldest = running_posted_ms_;
  for (auto it = entries_.begin(); !found && it != entries_.end(); ++it) {
    if (!it->media) continue;
    found = true;
    oldest = it->posted_ms;
  }
  if (found && now_ms >= oldest && now_ms - oldest >= kMaxWaitMs) return false;
  push(entry{std::move(write), bytes, now_ms, true});
  return true;
}

void file_writer::lane::post(write_fn write) {
  std::lock_guard<std::mutex> lock(writer_.mutex_);
  push(entry{std::move(write), 0, 0, false});
}

void file_writer::lane::wait_idle() {
  std::unique_lock<std::mutex> lock(writer_.mutex_);
  writer_.done_.wait(lock, [&] { return !queued_ && !running_; });
}

bool file_writer::lane::idle() {
  std::lock_guard<std::mutex> lock(writer_.mutex_);
  return !queued_ && !running_;
}

}  // namespace recording
}  // namespace tavro
