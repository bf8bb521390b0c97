#include "corvane/file_writer.h"

#include <pthread.h>

#include <utility>

namespace tavro {
namespace recording {

file_writer::file_writer(std::chrono::milliseconds linger) : linger_(linger) {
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
    if (!run_now_ && !stopping_) {
      if (state_ == state::idle) {
        work_.wait(lock);
        continue;
      }
      // Lingering: hand-ins meanwhile do not wake the thread, only the deadline or a hurry.
      if (clock::now() < deadline_) {
        work_.wait_until(lock, deadline_);
        continue;
      }
      if (ready_.empty()) {  // the media stopped: sleep until the next hand-in
        state_ = state::idle;
        continue;
      }
    }
    state_ = state::running;
    const bool ran_media = run_pass(lock);
    run_now_ = false;  // every write handed in before the hurry has run
    if (stopping_) return;
    // More media is likely to follow media: wait for it one linger, without a wake-up per
    // hand-in. A pass of control steps alone leaves the writer idle.
    if (ran_media) {
      state_ = state::lingering;
      deadline_ = clock::now() + linger_;
    } else {
      state_ = state::idle;
    }
  }
}

bool file_writer::run_pass(std::unique_lock<std::mutex>& lock) {
  bool ran_media = false;
  while (!ready_.empty()) {
    lane* l = ready_.front();
    ready_.pop_front();
    lane::entry e = std::move(l->entries_.front());
    l->entries_.pop_front();
    l->bytes_ -= e.bytes;
    waiting_bytes_ -= e.bytes;
    l->running_ = true;
    l->running_media_ = e.media;
    l->running_posted_ms_ = e.posted_ms;
    ran_media = ran_media || e.media;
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
  return ran_media;
}

void file_writer::handed_in(bool urgent) {
  if (urgent || waiting_bytes_ >= kRunNowBytes) {
    hurry();
    return;
  }
  // A lingering or running thread looks at the lanes again by itself.
  if (state_ != state::idle) return;
  state_ = state::lingering;
  deadline_ = clock::now() + linger_;
  work_.notify_one();
}

void file_writer::hurry() {
  if (run_now_) return;
  run_now_ = true;
  if (state_ != state::running) work_.notify_one();
}

file_writer::lane::~lane() { wait_idle(); }

void file_writer::lane::push(entry e) {
  const bool media = e.media;
  bytes_ += e.bytes;
  writer_.waiting_bytes_ += e.bytes;
  entries_.push_back(std::move(e));
  if (!queued_) {
    queued_ = true;
    writer_.ready_.push_back(this);
  }
  writer_.handed_in(!media);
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
  if (queued_) writer_.hurry();
  writer_.done_.wait(lock, [&] { return !queued_ && !running_; });
}

bool file_writer::lane::idle() {
  std::lock_guard<std::mutex> lock(writer_.mutex_);
  return !queued_ && !running_;
}

}  // namespace recording
}  // namespace tavro
