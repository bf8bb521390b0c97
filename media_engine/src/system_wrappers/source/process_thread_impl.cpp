#include "system_wrappers/source/process_thread_impl.h"

#include <climits>
#include <cstdint>
#include <vector>

#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/module.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Modules are asked for at most this long a wait; without modules the loop waits until one
// registers.
const int32_t kNoModuleDueMs = INT32_MAX;
}  // namespace

ProcessThread* ProcessThread::Create(const char* thread_name) {
  return new ProcessThreadImpl(thread_name);
}

void ProcessThread::Destroy(ProcessThread* process_thread) { delete process_thread; }

ProcessThreadImpl::ProcessThreadImpl(const char* thread_name)
    : ProcessThreadImpl(thread_name, EventWrapper::Create()) {}

ProcessThreadImpl::ProcessThreadImpl(const char* thread_name, EventWrapper* wake_event)
    : time_event_(*wake_event),
      crit_sect_modules_(CriticalSectionWrapper::Create()),
      modules_(),
      thread_(nullptr),
      thread_name_(thread_name) {
  Trace::Add(kTraceMemory, kTraceUtility, -1, "%s created", "ProcessThreadImpl");
}

ProcessThreadImpl::~ProcessThreadImpl() {
  delete crit_sect_modules_;
  delete &time_event_;
  Trace::Add(kTraceMemory, kTraceUtility, -1, "%s deleted", "~ProcessThreadImpl");
}

int32_t ProcessThreadImpl::Start() {
  CriticalSectionScoped lock(crit_sect_modules_);
  if (thread_ != nullptr) return -1;
  thread_ = ThreadWrapper::CreateThread(Run, this, kNormalPriority,
                                        thread_name_ != nullptr ? thread_name_ : "ProcessThread");
  if (thread_ == nullptr) return -1;
  unsigned int id = 0;
  thread_->Start(id);
  return 0;
}

int32_t ProcessThreadImpl::Stop() {
  crit_sect_modules_->Enter();
  if (thread_ == nullptr) {
    crit_sect_modules_->Leave();
    return 0;
  }
  thread_->SetNotAlive();
  ThreadWrapper* thread = thread_;
  thread_ = nullptr;
  time_event_.Set();
  crit_sect_modules_->Leave();

  if (!thread->Stop()) return -1;  // still running: it keeps its thread object
  delete thread;
  return 0;
}

int32_t ProcessThreadImpl::RegisterModule(Module* module) {
  CriticalSectionScoped lock(crit_sect_modules_);
  if (IsRegistered(module)) return -1;
  modules_.PushFront(module);
  // Let the loop recompute its wait with the new module.
  time_event_.Set();
  return 0;
}

int32_t ProcessThreadImpl::DeregisterModule(const Module* module) {
  CriticalSectionScoped lock(crit_sect_modules_);
  for (ListWrapperItem* item = modules_.First(); item != nullptr; item = modules_.Next(item)) {
    if (module == item->GetItem()) {
      modules_.Erase(item);
      return 0;
    }
  }
  return -1;
}

void ProcessThreadImpl::WakeUp() { time_event_.Set(); }

bool ProcessThreadImpl::Run(void* obj) { return static_cast<ProcessThreadImpl*>(obj)->Process(); }

bool ProcessThreadImpl::Process() {
  int32_t min_time_to_next = kNoModuleDueMs;
  {
    CriticalSectionScoped lock(crit_sect_modules_);
    for (ListWrapperItem* item = modules_.First(); item != nullptr; item = modules_.Next(item)) {
      const int32_t time_to_next = static_cast<Module*>(item->GetItem())->TimeUntilNextProcess();
      if (time_to_next < min_time_to_next) min_time_to_next = time_to_next;
    }
  }

  if (min_time_to_next > 0) {
    // Sleep until the earliest module is due; with none, until a registration or Stop sets
    // the event.
    const uint64_t wait_ms = min_time_to_next == kNoModuleDueMs
                                 ? kEventInfinite
                                 : static_cast<uint64_t>(min_time_to_next);
    if (time_event_.Wait(wait_ms) == kEventError) return true;
    CriticalSectionScoped lock(crit_sect_modules_);
    if (thread_ == nullptr) return false;  // Stop took the thread out
  }

  CriticalSectionScoped lock(crit_sect_modules_);
  // A module may deregister itself or others from inside Process, which deletes list
  // nodes: walk a copy and skip modules that have left the list meanwhile.
  std::vector<Module*> pass;
  pass.reserve(modules_.GetSize());
  for (ListWrapperItem* item = modules_.First(); item != nullptr; item = modules_.Next(item)) {
    pass.push_back(static_cast<Module*>(item->GetItem()));
  }
  for (Module* module : pass) {
    if (!IsRegistered(module)) continue;
    if (module->TimeUntilNextProcess() < 1) module->Process();
  }
  return true;
}

bool ProcessThreadImpl::IsRegistered(const Module* module) const {
  for (ListWrapperItem* item = modules_.First(); item != nullptr; item = modules_.Next(item)) {
    if (module == item->GetItem()) return true;
  }
  return false;
}

}  // namespace TavroRTC
