// Named, detached worker thread that calls one run function again and again under the
// round-robin real-time policy. Stopping is cooperative: Stop clears the alive flag and
// polls until the thread has finished.
#pragma once

#include <cstdint>

namespace TavroRTC {

// Returns true to be called again.
typedef bool (*ThreadRunFunction)(void* obj);
// Called once on the thread after the last run call.
typedef void (*ThreadExitFunction)(void* obj);

enum ThreadPriority : int32_t {
  kLowPriority = 1,
  kNormalPriority = 2,
  kHighPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,
};

// Longest thread name kept by the wrapper; the OS shows only the first 15 characters.
const int kThreadMaxNameLength = 63;

class ThreadWrapper {
 public:
  // The thread is not started. Null when the platform refuses the thread attributes.
  // The name (may be null) is cut to kThreadMaxNameLength characters.
  static ThreadWrapper* CreateThread(ThreadRunFunction func, void* obj,
                                     ThreadPriority prio = kNormalPriority,
                                     const char* thread_name = nullptr);
  static ThreadWrapper* CreateThread(ThreadRunFunction func, ThreadExitFunction exit_func,
                                     void* obj, ThreadPriority prio, const char* thread_name);

  // Owners call Stop first and delete only after it returned true.
  virtual ~ThreadWrapper() {}

  // The loop ends after the current run call; does not wait.
  virtual void SetNotAlive() = 0;
  // Returns once the thread runs (or after 10 s); id gets the low 32 bits of the handle.
  virtual bool Start(unsigned int& id) = 0;
  // Binds the thread to the listed processors (0..1023; others are skipped).
  virtual bool SetAffinity(const int* /*processor_numbers*/,
                           unsigned int /*amount_of_processors*/) {
    return false;
  }
  // True once the thread has ended; false after about 10 s without that.
  virtual bool Stop() = 0;
};

// Maps a priority onto [min, max] of the round-robin policy; requires max - min > 2.
int ConvertToSystemPriority(ThreadPriority priority, int min_prio, int max_prio);

// Kernel thread id of the calling thread.
uint32_t CurrentThreadId();

}  // namespace TavroRTC
