/*
 * Moves each packed record into a closure and posts it to a worker task, whose thread passes it to
 * the host's handler through deliver. The task starts in the constructor, so records can be queued
 * at once.
 */
#include "main/async_rtc_event_handler.h"

#include <utility>

#include "common/async_queue.h"
#include "common/async_task.h"

namespace tavro {
namespace rtc {

namespace {
constexpr const char* kThreadName = "RtcEngineNotificationThread";
}  // namespace

AsyncRtcEventHandler::AsyncRtcEventHandler(IRtcEngineEventHandler* handler, bool isEx)
    : StreamRtcEventHandler(handler, isEx), task_(new commons::async_task(kThreadName, kCapacity)) {
  task_->start();
}

AsyncRtcEventHandler::~AsyncRtcEventHandler() {
  stop(false);
  task_.reset();
}

bool AsyncRtcEventHandler::onEvent(RTC_EVENT id, std::string* record) {
  if (!task_) return false;
  auto bytes = std::make_shared<std::string>();
  // Swapping avoids a copy and leaves the caller's record empty.
  if (record) bytes->swap(*record);
  // The closure holds the target, not this object: see the ownership note in the header.
  std::shared_ptr<const RtcEventTarget> target = target_;
  // A null record and an empty one look the same from here on: both are delivered as null.
  task_->post([target, id, bytes] { deliver(*target, id, bytes->empty() ? nullptr : bytes.get()); });
  return true;
}

void AsyncRtcEventHandler::stop(bool wait) {
  if (task_) task_->stop(wait);
}

bool AsyncRtcEventHandler::getQueuePerfCounters(commons::perf_counter_data& out) const {
  if (task_) task_->get_perf_counter_data(out);
  return true;
}

}  // namespace rtc
}  // namespace tavro
