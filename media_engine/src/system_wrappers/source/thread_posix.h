#pragma once

#include <pthread.h>

#include "system_wrappers/interface/thread_wrapper.h"

namespace TavroRTC {

class CriticalSectionWrapper;
class EventWrapper;

class ThreadPosix : public ThreadWrapper {
 public:
  // Null when the attributes cannot be initialised.
  static ThreadPosix* Create(ThreadRunFunction func, ThreadExitFunction exit_func, void* obj,
                             ThreadPriority prio, const char* thread_name);
  ~ThreadPosix() override;

  void SetNotAlive() override;
  bool Start(unsigned int& id) override;
  bool SetAffinity(const int* processor_numbers, unsigned int amount_of_processors) override;
  bool Stop() override;

  // The wrapper whose thread is the calling thread, or null.
  static ThreadWrapper* Current();

  // The name as stored (at most kThreadMaxNameLength characters).
  const char* name() const { return name_; }

 private:
  ThreadPosix(ThreadRunFunction func, ThreadExitFunction exit_func, void* obj, ThreadPriority prio,
              const char* thread_name);
  int Construct();
  static void* StartThread(void* lp_parameter);
  void Run();

  ThreadRunFunction run_function_;
  ThreadExitFunction exit_function_;
  void* obj_;

  CriticalSectionWrapper* crit_state_;
  bool alive_;
  bool dead_;
  ThreadPriority prio_;
  EventWrapper* event_;

  char name_[kThreadMaxNameLength + 1];
  bool set_thread_name_;

  int pid_;  // kernel thread id, -1 until the thread runs
  pthread_attr_t attr_;
  bool attr_initialised_;
  pthread_t thread_;
};

}  // namespace TavroRTC
