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

}  // namespace broadcast
}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
