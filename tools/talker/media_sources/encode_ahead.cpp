/*
 * Runs a video encoder on a worker thread and hands its output over through a bounded queue. run()
 * draws, encodes and pushes one frame at a time, sleeping while the queue is full; next() pops the
 * oldest frame and wakes it. An encoder exception travels the same way, as a last frame carrying
 * the error text.
 */
#include "encode_ahead.h"

#include <exception>
#include <utility>

namespace tavro {
namespace media_sources {

EncodeAhead::EncodeAhead(int width, int height, std::unique_ptr<H264Source> h264, std::unique_ptr<Vp8Source> vp8,
                         size_t ahead)
    : picture_(width, height), h264_(std::move(h264)), vp8_(std::move(vp8)), ahead_(ahead > 0 ? ahead : 1) {
  worker_ = std::thread([this] { run(); });
}

EncodeAhead::~EncodeAhead() {
  {
    // Setting the flag under the lock keeps it from slipping between the worker's check and its
    // sleep, which would hang join().
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool EncodeAhead::next(Frame* frame, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) filled_.wait(lock, [this] { return !ready_.empty() || ended_; });
  if (ready_.empty()) return false;
  *frame = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  room_.notify_one();
  return true;
}

void EncodeAhead::run() {
  for (uint32_t index = 0;; ++index) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return stop_ || ready_.size() < ahead_; });
      if (stop_) return;
    }
    Frame frame;
    frame.index = index;
    picture_.Draw(index);
    // The exchange comes first so that a request made before frame 0 is used up there, not
    // repeated on frame 1.
    const bool key = keyFrameRequested_.exchange(false) || (vp8_ && index == 0);
    try {
      frame.unit = h264_ ? h264_->encode(picture_.y(), picture_.y_stride(), picture_.u(), picture_.uv_stride(),
                                         picture_.v(), picture_.uv_stride(), key)
                         : vp8_->encode(picture_.y(), picture_.y_stride(), picture_.u(), picture_.uv_stride(),
                                        picture_.v(), picture_.uv_stride(), key);
    } catch (const std::exception& e) {
      frame.error = e.what();
      if (frame.error.empty()) frame.error = "the video encoder failed";
    }
    const bool failed = !frame.error.empty();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(frame));
      // Set together with the push, so a waiter that sees the end also finds the error frame.
      ended_ = failed;
    }
    filled_.notify_one();
    if (failed) return;
  }
}

}  // namespace media_sources
}  // namespace tavro
