// Packets for the NetEq suites.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/audio_coding/neteq/packet.h"

namespace TavroRTC {
namespace test {

inline Packet* MakePacket(uint8_t pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& bytes,
                          bool primary = true) {
  Packet* p = new Packet;
  p->header.payloadType = pt;
  p->header.sequenceNumber = seq;
  p->header.timestamp = ts;
  p->payload = new uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::memcpy(p->payload, bytes.data(), bytes.size());
  p->payload_length = static_cast<int>(bytes.size());
  p->primary = primary;
  return p;
}

inline Packet* MakePacket(uint8_t pt, uint16_t seq, uint32_t ts, size_t length = 10,
                          bool primary = true) {
  return MakePacket(pt, seq, ts, std::vector<uint8_t>(length, 0x5A), primary);
}

inline std::vector<uint8_t> Bytes(const Packet& p) {
  return std::vector<uint8_t>(p.payload, p.payload + p.payload_length);
}

}  // namespace test
}  // namespace TavroRTC
