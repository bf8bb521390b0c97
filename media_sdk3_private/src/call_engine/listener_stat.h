// Receive statistics of one peer's stream as the peers report them: every received packet is
// recorded on the way through the receive chain, and once a second the peer asks for the last
// window, whose transport delay is half the media server's round trip plus the peer's extra delay.
//
// Threads: "RtcEngineThread" only, like the peer that owns it.
#pragma once

#include <cstdint>

#include "common/simple_receive_stat.h"
#include "common/simple_receive_stat_data.h"

namespace tavro {
namespace rtc {

class CallContext;
struct rtc_packet_t;

class ListenerStat {
 public:
  // How long an arrival may wait for its late predecessors before it counts.
  static constexpr uint32_t kDeferMs = 5000;
  // The window onListenerStat asks for.
  static constexpr uint32_t kWindowMs = 1000;

  explicit ListenerStat(CallContext& context);

  // Records the packet; always 0, so the packet goes on along the chain.
  int onFilterPacket(rtc_packet_t& packet);
  // The last window of uid's stream into out; false when none could be computed (out then is
  // not to be used and its transport delay is left alone).
  bool onListenerStat(unsigned long now, unsigned int uid, protocol::simple_receive_stat_data& out);

 private:
  CallContext& context_;
  commons::ReceiveStat stat_;
};

}  // namespace rtc
}  // namespace tavro
