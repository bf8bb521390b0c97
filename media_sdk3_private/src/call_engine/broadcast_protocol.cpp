/*
 * Packs broadcast sub-packets into frame bytes and reads one kind, video RTCP, back from a
 * payload, checking the header before the body.
 */
#include "call_engine/broadcast_protocol.h"

namespace tavro {
namespace rtc {
namespace protocol {
namespace broadcast {

std::string packFrame(const commons::packet& packet) {
  commons::packer p;
  packet.pack(p);
  return std::string(p.buffer(), p.length());
}

bool readVideoRtcp(const std::string& payload, PVideoRtcp* out) {
  // The upper bound keeps the 16-bit casts below from cutting the size: 65536 would become 0.
  if (payload.size() < 6 || payload.size() > 0xFFFF) return false;
  commons::unpacker head(payload.data(), static_cast<uint16_t>(payload.size()));
  const uint16_t length = head.pop_uint16();
  const uint16_t serverType = head.pop_uint16();
  const uint16_t uri = head.pop_uint16();
  if (head.failed() || length < 6 || length > payload.size() ||
      key(serverType, uri) != kKeyVideoRtcp) {
    return false;
  }
  commons::unpacker u(payload.data(), length, 2);
  // Read into a local first, so a body that fails halfway leaves *out untouched.
  PVideoRtcp packet;
  packet.unmarshall(u);
  if (u.failed()) return false;
  *out = std::move(packet);
  return true;
}

}  // namespace broadcast
}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
