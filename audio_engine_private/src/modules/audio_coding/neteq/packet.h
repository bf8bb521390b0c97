// One received audio payload as NetEq keeps it, and the list that carries packets between the
// NetEq modules. A list does not own its packets: whoever holds a list of packets it does not
// hand on deletes them with PacketBuffer::DeleteAllPackets.
#pragma once

#include <cstdint>
#include <list>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

struct Packet {
  // NetEq reads and writes only payloadType, sequenceNumber, timestamp and ssrc.
  RTPHeader header;
  uint8_t* payload = nullptr;  // owned, allocated with new[]
  int payload_length = 0;
  bool primary = true;  // false for a RED block or an FEC copy
  // 10 ms output blocks waited. While a store holds the packet it keeps arrival_step instead
  // (its block count at insertion, less the blocks already waited) and writes this field when
  // the packet leaves: one subtraction per packet in place of a walk over the store per block.
  int waiting_time = 0;
  int64_t arrival_step = 0;
  bool sync_packet = false;
  bool transport_flag = false;

  Packet() = default;
  ~Packet() { delete[] payload; }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // True when this packet is stored before rhs (timestamp, then sequence number, wrap-aware;
  // then regular before sync and primary before redundant).
  bool operator<(const Packet& rhs) const {
    if (header.timestamp != rhs.header.timestamp)
      return static_cast<uint32_t>(rhs.header.timestamp - header.timestamp) < 0x7FFFFFFF;
    if (header.sequenceNumber != rhs.header.sequenceNumber)
      return static_cast<uint16_t>(rhs.header.sequenceNumber - header.sequenceNumber) < 0x7FFF;
    if (sync_packet != rhs.sync_packet) return rhs.sync_packet;
    if (!sync_packet && primary != rhs.primary) return primary;
    return false;
  }
};

typedef std::list<Packet*> PacketList;

}  // namespace TavroRTC
