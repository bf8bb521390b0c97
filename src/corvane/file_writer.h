// The recorder's file writes off the media threads: the users' sinks hand their writes to a
// lane of their own, and one thread per recorder runs every lane's writes in the order they
// were handed in (the lanes in turn). A slow or stalled disk then holds up this thread only,
// never the engine's threads that call the sinks under the locks of the packet path; what waits
// meanwhile is bounded per lane (kMaxWaitMs of a user's media, kMaxBytes), past which the lane
// refuses more and its owner cuts the user's files.
//
// Threads and locks: mutex_ guards the lanes' queues, their sizes and the list of lanes with
// work; the writes themselves run on the writer's thread without it. A lane may be used from
// any thread; its owner destroys it (which waits for its writes) before anything its writes
// use, never on the writer's thread. The writer outlives its lanes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavro {
namespace recording {

class file_writer {
 public:
  using write_fn = std::function<void()>;
  // A lane takes no more media once its oldest waiting write is this old, or its waiting
  // writes hold this many bytes.
  static constexpr uint64_t kMaxWaitMs = 10000;
  static constexpr size_t kMaxBytes = 64u << 20;

  file_writer();
  // Runs what the lanes still hold, then ends the thread.
  ~file_writer();
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  class lane {
   public:
    explicit lane(file_writer& writer) : writer_(writer) {}
    // Waits until its writes have run.
    ~lane();
    lane(const lane&) = delete;
    lane& operator=(const lane&) = delete;

    // A write of `bytes` of media handed in at now_ms (monotonic): false, and nothing queued,
    // when the lane is past its bound.
    bool post_media(size_t bytes, uint64_t now_ms, write_fn write);
    // A control step (start, stop, a setting): always queued, in order with the media.
    void post(write_fn write);
    // Returns once every write handed in before the call has run.
    void wait_idle();
    // Nothing waits or runs.
    bool idle();

   private:
    friend class file_writer;
    struct entry {
      write_fn write;
      size_t bytes;
      uint64_t posted_ms;
      bool media;
    };
    void push(entry e);

    file_writer& writer_;
    // Under writer_.mutex_.
    std::deque<entry> entries_;
    size_t bytes_ = 0;
    bool queued_ = false;   // in the writer's list of lanes with work
    bool running_ = false;  // one of its writes runs now
    bool running_media_ = false;  // ... and it is media, handed in at running_posted_ms_
    uint64_t running_posted_ms_ = 0;
  };

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<lane*> ready_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace recording
}  // namespace tavro
