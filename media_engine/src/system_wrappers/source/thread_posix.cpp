/*
 * Runs a caller's function again and again on a detached pthread until it returns false or the
 * thread is told to stop. A detached thread cannot be joined, so two flags guarded by crit_state_
 * replace the join: alive_ asks the loop to go on, and dead_ says that it has ended. Start clears
 * dead_, creates the thread, waits for its signal and then tries to set a round-robin priority.
 * Stop clears alive_ and polls dead_. The running thread uses the wrapper object throughout, so
 * the owner may delete it only once Stop has returned true.
 */
#include "system_wrappers/source/thread_posix.h"

#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const size_t kThreadStackSize = 1024 * 1024;
const uint64_t kStartTimeoutMs = 10000;
// With the interval below, Stop waits about 10 s (1000 polls of 10 ms) before it gives up.
const int kStopPolls = 1000;
const int kStopPollIntervalMs = 10;
// The kernel keeps 15 characters of a thread name (plus the terminator).
const size_t kOsThreadNameLength = 15;

thread_local ThreadPosix* current_thread = nullptr;

}  // namespace

// Keeps one step clear at each end of the range. For 1 to 99, low_prio is 2 and top_prio 98, so
// the five priorities map to 2, 49, 96, 97 and 98.
int ConvertToSystemPriority(ThreadPriority priority, int min_prio, int max_prio) {
  // Programming errors: they stop the process in every build.
  TAVRO_CHECK_GT(max_prio - min_prio, 2);
  const int top_prio = max_prio - 1;
  const int low_prio = min_prio + 1;

  switch (priority) {
    case kLowPriority:
      return low_prio;
    case kNormalPriority:
      return (low_prio + top_prio - 1) / 2;
    case kHighPriority:
      // A narrow range must not push this below low_prio: for 1 to 4, top_prio - 2 is 1 but
      // low_prio is 2, so 2 is used.
      return top_prio - 2 > low_prio ? top_prio - 2 : low_prio;
    case kHighestPriority:
      return top_prio - 1 > low_prio ? top_prio - 1 : low_prio;
    case kRealtimePriority:
      return top_prio;
  }
  FatalCheckMessage(__FILE__, __LINE__).stream()
      << "unknown thread priority " << static_cast<int>(priority);
  return low_prio;
}

namespace {
// Every trace line carries the id: a system call per line is worth saving. A fork
// child's thread has a new id, so the child forgets the cached one.
thread_local uint32_t cached_thread_id = 0;
void ForgetThreadIdInChild() { cached_thread_id = 0; }
pthread_once_t register_fork_handler_once = PTHREAD_ONCE_INIT;
void RegisterForkHandler() { pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild); }
}  // namespace

uint32_t CurrentThreadId() {
  // Zero marks an empty cache, since a thread's kernel id is positive.
  if (cached_thread_id == 0) {
    pthread_once(&register_fork_handler_once, RegisterForkHandler);
    cached_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return cached_thread_id;
}

ThreadWrapper* ThreadWrapper::CreateThread(ThreadRunFunction func, void* obj, ThreadPriority prio,
                                           const char* thread_name) {
  return ThreadPosix::Create(func, nullptr, obj, prio, thread_name);
}

ThreadWrapper* ThreadWrapper::CreateThread(ThreadRunFunction func, ThreadExitFunction exit_func,
                                           void* obj, ThreadPriority prio,
                                           const char* thread_name) {
  return ThreadPosix::Create(func, exit_func, obj, prio, thread_name);
}

ThreadPosix* ThreadPosix::Create(ThreadRunFunction func, ThreadExitFunction exit_func, void* obj,
                                 ThreadPriority prio, const char* thread_name) {
  ThreadPosix* thread = new ThreadPosix(func, exit_func, obj, prio, thread_name);
  if (thread->Construct() != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

ThreadPosix::ThreadPosix(ThreadRunFunction func, ThreadExitFunction exit_func, void* obj,
                         ThreadPriority prio, const char* thread_name)
    : run_function_(func),
      exit_function_(exit_func),
      obj_(obj),
      crit_state_(CriticalSectionWrapper::Create()),
      alive_(false),
      dead_(true),
      prio_(prio),
      event_(EventWrapper::Create()),
      name_(),
      set_thread_name_(false),
      pid_(-1),
      attr_(),
      attr_initialised_(false),
      thread_(0) {
  if (thread_name != nullptr) {
    set_thread_name_ = true;
    strncpy(name_, thread_name, kThreadMaxNameLength);
    // strncpy writes no terminator when the name fills the whole space.
    name_[kThreadMaxNameLength] = '\0';
  }
}

int ThreadPosix::Construct() {
  if (event_ == nullptr) return -1;
  if (pthread_attr_init(&attr_) != 0) return -1;
  attr_initialised_ = true;
  return 0;
}

ThreadPosix::~ThreadPosix() {
  if (attr_initialised_) pthread_attr_destroy(&attr_);
  delete event_;
  delete crit_state_;
}

ThreadWrapper* ThreadPosix::Current() { return current_thread; }

void* ThreadPosix::StartThread(void* lp_parameter) {
  static_cast<ThreadPosix*>(lp_parameter)->Run();
  return nullptr;
}

// False means that no thread was created. A missed start signal or a refused priority still gives
// true, and after a missed signal thread_id is left unset.
bool ThreadPosix::Start(unsigned int& thread_id) {
  int result = pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
  // Some media threads need a deep stack.
  result |= pthread_attr_setstacksize(&attr_, kThreadStackSize);
  // Drops a signal left from an earlier run, before the new thread can send its own.
  event_->Reset();
  if (result != 0) return false;

  {
    CriticalSectionScoped cs(crit_state_);
    // Set before creation and under the lock: a thread that ends quickly marks itself dead under
    // the same lock, so this false cannot overwrite its true.
    dead_ = false;
    result = pthread_create(&thread_, &attr_, &StartThread, this);
    if (result != 0) {
      dead_ = true;
      return false;
    }
  }

  // The thread sets alive before it signals.
  if (event_->Wait(kStartTimeoutMs) != kEventSignaled) {
    Trace::Add(kTraceError, kTraceUtility, -1, "posix thread event never triggered");
    return true;
  }

  // This is the pthread handle converted to an integer, not the kernel id kept in pid_.
  thread_id = static_cast<unsigned int>(thread_);

  const int min_prio = sched_get_priority_min(SCHED_RR);
  const int max_prio = sched_get_priority_max(SCHED_RR);
  if (min_prio == -1 || max_prio == -1) {
    Trace::Add(kTraceError, kTraceUtility, -1,
               "unable to retreive min or max priority for threads");
    return true;
  }
  // ConvertToSystemPriority would stop the process on so narrow a range, so the thread keeps its
  // default priority.
  if (max_prio - min_prio <= 2) return true;

  sched_param param;
  param.sched_priority = ConvertToSystemPriority(prio_, min_prio, max_prio);
  {
    // A detached thread that has already ended may have freed its handle: only touch
    // it while the thread cannot finish (it needs this lock to mark itself dead).
    CriticalSectionScoped cs(crit_state_);
    if (dead_) return true;
    result = pthread_setschedparam(thread_, SCHED_RR, &param);
  }
  // Missing privilege (EPERM) is expected and stays silent.
  if (result == EINVAL) {
    Trace::Add(kTraceError, kTraceUtility, -1, "unable to set thread priority");
  }
  return true;
}

bool ThreadPosix::SetAffinity(const int* processor_numbers, unsigned int amount_of_processors) {
  if (processor_numbers == nullptr || amount_of_processors == 0) return false;

  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (unsigned int i = 0; i < amount_of_processors; ++i) {
    const int cpu = processor_numbers[i];
    // Numbers outside the mask are skipped; if none remains, the empty mask makes the system call
    // fail and the result is false.
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &mask);
  }
  int pid;
  {
    CriticalSectionScoped cs(crit_state_);
    pid = pid_;
  }
  if (pid == -1) return false;
  return sched_setaffinity(pid, sizeof(mask), &mask) == 0;
}

// Only a request: a call of the run function in progress finishes first, and nothing here waits
// for it.
void ThreadPosix::SetNotAlive() {
  CriticalSectionScoped cs(crit_state_);
  alive_ = false;
}

// Returns true at once for a thread that never started or has already ended. False means it still
// runs and uses this object. Called from the thread itself it would use up the whole wait, as
// dead_ is set only after the run function returns.
bool ThreadPosix::Stop() {
  bool dead;
  {
    CriticalSectionScoped cs(crit_state_);
    alive_ = false;
    dead = dead_;
  }
  for (int i = 0; i < kStopPolls && !dead; ++i) {
    // Sleeps without the lock, which the ending thread needs to set dead_.
    SleepMs(kStopPollIntervalMs);
    CriticalSectionScoped cs(crit_state_);
    dead = dead_;
  }
  return dead;
}

void ThreadPosix::Run() {
  {
    CriticalSectionScoped cs(crit_state_);
    alive_ = true;
    pid_ = static_cast<int>(CurrentThreadId());
  }
  current_thread = this;
  // Must follow the block above: Start returns on this signal, and a Stop made right then could
  // otherwise have its alive_ = false overwritten.
  event_->Set();

  if (set_thread_name_) {
    char os_name[kOsThreadNameLength + 1];
    strncpy(os_name, name_, kOsThreadNameLength);
    os_name[kOsThreadNameLength] = '\0';
    // Longer names are rejected rather than shortened by this call, hence the cut copy.
    pthread_setname_np(pthread_self(), os_name);
    Trace::Add(kTraceInfo, kTraceUtility, -1, "Thread with name:%s started ", name_);
  } else {
    Trace::Add(kTraceInfo, kTraceUtility, -1, "Thread without name started");
  }

  for (;;) {
    // Called without the lock, so that others can clear alive_ meanwhile. The flag is tested only
    // afterwards, so the function runs at least once.
    const bool again = run_function_(obj_);
    CriticalSectionScoped cs(crit_state_);
    if (!again) alive_ = false;
    if (!alive_) break;
  }

  // Runs on this thread before dead_ is set, so obj_ must stay valid until Stop reports true.
  if (exit_function_ != nullptr) exit_function_(obj_);

  if (set_thread_name_) {
    // The trace's own writer must not trace while the trace is being torn down.
    if (strcmp(name_, "Trace") != 0) {
      Trace::Add(kTraceInfo, kTraceUtility, -1, "Thread with name:%s stopped", name_);
    }
  } else {
    Trace::Add(kTraceInfo, kTraceUtility, -1, "Thread without name stopped");
  }

  current_thread = nullptr;
  CriticalSectionScoped cs(crit_state_);
  // Comes after the exit function and the closing trace line, because an owner that sees it
  // through Stop may delete this object.
  dead_ = true;
}

}  // namespace TavroRTC
