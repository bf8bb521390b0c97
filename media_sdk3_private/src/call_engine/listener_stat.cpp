/*
 * Records each packet passing along the receive chain in stat_ and, on request, computes the last
 * window from it and adds the transport delay.
 */
#include "call_engine/listener_stat.h"

#include "call_engine/call_context.h"
#include "call_engine/rtc_packet.h"

namespace tavro {
namespace rtc {

ListenerStat::ListenerStat(CallContext& context) : context_(context), stat_(kDeferMs) {}

int ListenerStat::onFilterPacket(rtc_packet_t& packet) {
  // The wire carries 16-bit sequence numbers and time stamps, zero-extended in the record.
  stat_.onReceive(static_cast<uint16_t>(packet.seq), static_cast<uint16_t>(packet.sentTs),
                  static_cast<uint64_t>(packet.recvTs), packet.payloadLength);
  return 0;
}

bool ListenerStat::onListenerStat(unsigned long now, unsigned int uid, protocol::simple_receive_stat_data& out) {
  uint16_t delay = 0;
  if (IPeerManager* peers = context_.getIPeerManager()) peers->getPeerDelay(uid, delay);
  bool ok = stat_.calculate(now, kWindowMs, out);
  // A round trip of 80 ms and an extra delay of 30 ms give 80 / 2 + 30 = 70. Without a peer
  // manager the extra delay stays 0.
  if (ok) out.delay = static_cast<uint16_t>(context_.rtt() / 2 + delay);
  return ok;
}

}  // namespace rtc
}  // namespace tavro
