// The recorder's file writes off the media threads: the users' sinks hand their writes to a
// lane of their own, and one thread per recorder runs every lane's writes in the order they
// were handed in (the lanes in turn). A slow or stalled disk then holds up this thread only,
// never the engine's threads that call the sinks under the locks of the packet path; what waits
// meanwhile is bounded per lane (kMaxWaitMs of a user's media, kMaxBytes), past which the lane
// refuses more and its owner cuts the user's files.
//
// The thread lingers: media handed to an idle writer waits up to the linger, and then every
// lane's waiting writes run in one pass; after a pass that ran media the thread waits one linger
// more and runs what came meanwhile. Media handed in while it lingers or runs never wakes it, so
// steady media costs one wake-up per linger, not one per frame or audio batch. A control step, a
// wait_idle() (so a lane's destruction), the writer's destruction, or waiting media past
// kRunNowBytes in all lanes make it run at once.
//
// Threads and locks: mutex_ guards the lanes' queues, their sizes, the list of lanes with work,
// the bytes waiting in all lanes and the thread's state (idle, lingering until deadline_,
// running; run_now_); the writes themselves run on the writer's thread without it. A lane may
// be used from any thread; its owner destroys it (which waits for its writes) before anything
// its writes use, never on the writer's thread. The writer outlives its lanes.
#pragma once

#include <chrono>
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
  // How long media waits for more before it runs. Half a second keeps the writer at about two
  // wake-ups a second while users send, holds about 125 KB of a 2 Mbit/s user in memory, stays
  // far inside kMaxWaitMs (a lingering lane is never near its bound), and makes a reader of a
  // growing file see it at most that much later (an AAC file is flushed once a second anyway).
  static constexpr uint64_t kLingerMs = 500;
  // Waiting media in all lanes past this runs at once: a burst (many users, a large key
  // frame) is written instead of held, far below what one lane may hold (kMaxBytes).
  static constexpr size_t kRunNowBytes = 2u << 20;

  explicit file_writer(std::chrono::milliseconds linger = std::chrono::milliseconds(kLingerMs));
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
    // when the lane is past its bound. It may wait up to the linger.
    bool post_media(size_t bytes, uint64_t now_ms, write_fn write);
    // A control step (start, stop, a setting): always queued, in order with the media, and run
    // at once with every lane's waiting writes.
    void post(write_fn write);
    // Returns once every write handed in before the call has run; nothing lingers meanwhile.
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
  using clock = std::chrono::steady_clock;
  enum class state {
    idle,       // nothing waits; the thread sleeps until a hand-in wakes it
    lingering,  // the thread sleeps until deadline_ (or run_now_), whatever is handed in
    running,    // the thread runs a pass
  };

  void run();
  // Runs every lane's writes, the lanes in turn, until none waits; true when one was media.
  bool run_pass(std::unique_lock<std::mutex>& lock);
  // After a hand-in: starts the linger of an idle writer, or runs at once when `urgent` or
  // when too much waits.
  void handed_in(bool urgent);
  // The thread runs what waits now, not at the deadline.
  void hurry();

  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<lane*> ready_;
  size_t waiting_bytes_ = 0;  // media in all lanes' queues, not yet running
  state state_ = state::idle;
  clock::time_point deadline_;
  bool run_now_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace recording
}  // namespace tavro
