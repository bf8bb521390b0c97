// What the engine notification reads of the call context. CallContext implements it; the
// notification reaches the call through nothing else. Called on "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <string>

#include "call_engine/call_signals.h"

namespace tavro {
namespace rtc {

class ICallContext {
 public:
  // The call context's signals, CallContext::SignalCollection.
  using SignalCollection = CallSignalCollection;

  // The call has joined the channel.
  virtual bool joined() const = 0;
  // 2 normal, 1 lost, 3 the join was refused by the lookup or a media server.
  virtual int connectionState() const = 0;
  virtual const std::string& channelName() const = 0;
  // The local user id; 0 when idle.
  virtual uint32_t uid() const = 0;
  // Steady clock, ms, cut to 32 bits, when the join (or echo test) started.
  virtual uint32_t joinStartTime() const = 0;
  // "rtc.audio_quality_indication" (true by default).
  virtual bool audioQualityIndication() const = 0;
  // "rtc.transport_quality_indication" (false by default).
  virtual bool transportQualityIndication() const = 0;
  // Records a warning or error code in the call statistics for the next report; nothing while
  // the call has no statistics object.
  virtual void cacheCallStatError(int code) = 0;
  virtual SignalCollection& signals() = 0;

 protected:
  ~ICallContext() = default;
};

}  // namespace rtc
}  // namespace tavro
