// One 50 ms tick shared by the retransmission work of a call's peer table: the video receive
// streams' and the audio downlink trackers' requests for missing packets, and the peer table's
// data-stream NAKs and broken-stream checks. The timer runs only while some client has such work
// waiting: a client wakes the ticker when work appears (a gap opens, a data stream starts), each
// tick asks every awake client whether it still has any, and once none has, the timer stops. So a
// call whose packets all arrive has no 50 ms wake-ups at all. "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tavro {
namespace commons {
class timer_base;
}  // namespace commons

namespace rtc {

class IPeerCallContext;

class RexferTickClient {
 public:
  // One tick; true while the client still has work that needs the next tick.
  virtual bool onRexferTick() = 0;

 protected:
  ~RexferTickClient() = default;
};

class RexferTicker {
 public:
  static constexpr uint64_t kTickMs = 50;

  // Timers come from the context, which must outlive the ticker.
  explicit RexferTicker(IPeerCallContext& context);
  ~RexferTicker();
  RexferTicker(const RexferTicker&) = delete;
  RexferTicker& operator=(const RexferTicker&) = delete;

  // The client has work waiting: it is asked on every tick from the next one on, until it
  // answers false. Starts the timer when it is stopped. Cheap when the client is awake already.
  void wake(RexferTickClient* client);
  // The client goes (its destructor calls this): it is not asked again, also when it goes from
  // inside a tick. The timer stops when no client is left awake.
  void remove(RexferTickClient* client);

  bool running() const { return running_; }
  bool awake(const RexferTickClient* client) const;
  // Ticks so far, for tests and the benchmark.
  uint64_t ticks() const { return ticks_; }

 private:
  void tick();
  void stop();

  IPeerCallContext& context_;
  std::vector<RexferTickClient*> awake_;
  std::unique_ptr<commons::timer_base> timer_;  // made at the first wake, then armed and cancelled
  bool running_ = false;
  uint64_t ticks_ = 0;
};

}  // namespace rtc
}  // namespace tavro
