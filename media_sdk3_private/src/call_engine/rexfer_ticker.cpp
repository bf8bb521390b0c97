#include "call_engine/rexfer_ticker.h"

#include <algorithm>

#include "call_engine/peer_call_context.h"
#include "common/io_engine.h"

namespace tavro {
namespace rtc {

RexferTicker::RexferTicker(IPeerCallContext& context) : context_(context) {}

RexferTicker::~RexferTicker() { timer_.reset(); }

bool RexferTicker::awake(const RexferTickClient* client) const {
  return std::find(awake_.begin(), awake_.end(), client) != awake_.end();
}

void RexferTicker::wake(RexferTickClient* client) {
  if (!awake(client)) awake_.push_back(client);
  if (running_) return;
  running_ = true;
  if (!timer_) {
    timer_ = context_.createTimer([this] { tick(); }, kTickMs);  // armed at once
  } else {
    timer_->schedule(kTickMs);
  }
}

void RexferTicker::remove(RexferTickClient* client) {
  awake_.erase(std::remove(awake_.begin(), awake_.end(), client), awake_.end());
  if (awake_.empty()) stop();
}

void RexferTicker::stop() {
  if (!running_) return;
  running_ = false;
  if (timer_) timer_->cancel();
}

void RexferTicker::tick() {
  ++ticks_;
  // A client may wake others or go (itself or another) during its tick: walk a copy and skip
  // the clients that have gone meanwhile.
  const std::vector<RexferTickClient*> pass = awake_;
  for (RexferTickClient* client : pass) {
    if (!awake(client)) continue;
    if (client->onRexferTick()) continue;
    const auto at = std::find(awake_.begin(), awake_.end(), client);
    if (at != awake_.end()) awake_.erase(at);
  }
  if (awake_.empty()) stop();
}

}  // namespace rtc
}  // namespace tavro
