// Makes the events of the video coding module's frame receivers and jitter buffers, so that a
// test can hand in its own.
#pragma once

#include "system_wrappers/interface/event_wrapper.h"

namespace TavroRTC {

class EventFactory {
 public:
  virtual ~EventFactory() {}
  // A new event owned by the caller; null when the platform refuses one.
  virtual EventWrapper* CreateEvent() = 0;
};

// Platform events (real time).
class EventFactoryImpl : public EventFactory {
 public:
  EventWrapper* CreateEvent() override { return EventWrapper::Create(); }
};

}  // namespace TavroRTC
