// Delivers the engine's callbacks to the host on a thread of their own,
// "RtcEngineNotificationThread", so that a slow or blocking host never stalls "RtcEngineThread"
// or a media thread.
//
// Threads: every typed callback (the packing half of StreamRtcEventHandler) and onEvent may be
// called from any thread; they pack the record on the caller's thread and only the append to the
// queue takes the queue's lock. The host's handler runs on the notification thread alone, one
// record at a time, in queue order: records of one producer keep their order. stop, the
// destructor and getQueuePerfCounters are called by the owner (the engine notification).
//
// At most 1001 records wait: queueing past that drops the oldest waiting record unrun; the drop
// is counted in the wait statistics and the task logs one warning line per burst of drops.
//
// Ownership: a queued record holds the host's handler pointer and the ex flag by shared
// ownership, never this object, so a delivery still running after stop(false) or after a
// dead-lock detach outlives this object safely. The host's handler itself must outlive the
// notification thread.
#pragma once

#include <memory>
#include <string>

#include "main/stream_rtc_event_handler.h"

namespace tavro {
namespace commons {
class async_task;
struct perf_counter_data;
}  // namespace commons

namespace rtc {

class AsyncRtcEventHandler : public StreamRtcEventHandler {
 public:
  static constexpr size_t kCapacity = 1000;

  // Starts the notification thread at once. A null handler is allowed: records are then dropped
  // on delivery.
  AsyncRtcEventHandler(IRtcEngineEventHandler* handler, bool isEx);
  // stop(false), then frees the task; a detached thread keeps what it needs.
  ~AsyncRtcEventHandler() override;

  // Queues one record; its bytes are moved out of *record (null stands for an empty record).
  // True once queued; false when the task is gone. Records queued after stop are dropped.
  bool onEvent(RTC_EVENT id, std::string* record) override;

  // Drops every waiting record and ends the thread: without wait it is detached at once; with wait
  // it is joined, or detached with the dead-lock warning when a host callback is still running
  // after 2000 ms (a release from inside a callback).
  void stop(bool wait);

  // Records waiting now, records taken (or dropped) since the last read, their average and
  // longest wait in ms; the last three restart from 0. Always true.
  bool getQueuePerfCounters(commons::perf_counter_data& out) const;

 private:
  std::unique_ptr<commons::async_task> task_;
};

}  // namespace rtc
}  // namespace tavro
