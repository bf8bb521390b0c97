#pragma once

#include "system_wrappers/interface/list_wrapper.h"
#include "system_wrappers/interface/process_thread.h"

namespace TavroRTC {

class CriticalSectionWrapper;
class EventWrapper;
class ThreadWrapper;

// Waits until the earliest module is due, and without modules until one registers: an idle
// thread does not wake. A module whose time until its next process shrinks while the thread
// waits (rather than by its own Process) is seen at the end of that wait, or at once after
// WakeUp.
class ProcessThreadImpl : public ProcessThread {
 public:
  explicit ProcessThreadImpl(const char* thread_name);
  // With the wake event given (owned), so that a test can see every wait.
  ProcessThreadImpl(const char* thread_name, EventWrapper* wake_event);
  ~ProcessThreadImpl() override;

  int32_t Start() override;
  int32_t Stop() override;
  int32_t RegisterModule(Module* module) override;
  int32_t DeregisterModule(const Module* module) override;
  void WakeUp() override;

 private:
  static bool Run(void* obj);
  bool Process();
  // Call with crit_sect_modules_ held.
  bool IsRegistered(const Module* module) const;

  EventWrapper& time_event_;
  // Recursive: a module may (de)register modules from inside its own Process.
  CriticalSectionWrapper* crit_sect_modules_;
  ListWrapper modules_;
  ThreadWrapper* thread_;  // null when not started; guarded by crit_sect_modules_
  const char* thread_name_;
};

}  // namespace TavroRTC
