// One thread that calls Process on each registered module when the module's time has
// come. Between passes it sleeps until the earliest module is due; without modules it sleeps
// until one registers.
#pragma once

#include <cstdint>

namespace TavroRTC {

class Module;

class ProcessThread {
 public:
  // The name must outlive the object; null names the thread "ProcessThread".
  static ProcessThread* Create(const char* thread_name);
  // Null is ignored. Does not stop the thread: call Stop first.
  static void Destroy(ProcessThread* process_thread);

  // 0, or -1 when already started.
  virtual int32_t Start() = 0;
  // 0, or -1 when the thread did not end (it is then kept running).
  virtual int32_t Stop() = 0;
  // Modules are not owned. Register: -1 when already registered. Deregister: -1 when
  // not registered; once it returns the module is not called again.
  virtual int32_t RegisterModule(Module* module) = 0;
  virtual int32_t DeregisterModule(const Module* module) = 0;
  virtual ~ProcessThread() {}
  // A module's next pass came closer than it said when the thread last asked (it was enabled,
  // say): the thread asks every module again at once. Any thread may call it.
  virtual void WakeUp() = 0;
};

}  // namespace TavroRTC
