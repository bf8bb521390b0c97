// Wire formats of the reporting channel: the 20-byte header in front of every report datagram
// and of its acknowledgement, and the report load balancer's request and answer (server type
// 305). One definition for the report client and the loopback report server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ip.h"
#include "common/packer.h"

namespace tavro {
namespace rtc {
namespace protocol {

// Report datagram, little-endian:
//   0 u16 length (20 + payload) | 2 u8 format (3) | 3 u8 flags | 4 u32 sequence | 8 u32 time (s)
//   12 u32 join id | 16 u32 channel id | 20 payload
// flags: bit 0 = acknowledgement wanted, bits 1..7 = report level; 0 for an untracked report.
// An acknowledgement is the same 20 bytes without payload; only its sequence is meaningful.
struct ReportHeader {
  static constexpr size_t kSize = 20;
  static constexpr uint8_t kFormat = 3;
  static constexpr uint8_t kAckWanted = 0x01;
  // The length field is 16 bits wide.
  static constexpr size_t kMaxPayload = commons::packer::kMaxFrame - kSize;

  uint16_t length = kSize;
  uint8_t format = kFormat;
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t ts = 0;
  uint32_t joinId = 0;
  uint32_t cid = 0;

  // Flags of a tracked report of the given level (level x 2 + 1, kept to 8 bits).
  static uint8_t trackedFlags(int32_t level) { return static_cast<uint8_t>(level * 2 + 1); }
  bool ackWanted() const { return (flags & kAckWanted) != 0; }
  int level() const { return flags >> 1; }

  // Everything after the length field; the packer's finish() writes the length.
  void marshall(commons::packer& p) const;
  // Reads everything after the length field; false (the unpacker failed) when fewer than 18
  // bytes remain. The length is not read here: the caller knows where the datagram starts.
  bool unmarshall(commons::unpacker& u);
};

// Builds one report datagram (header, then the payload as given) in a fresh packer and ends it.
// False when the datagram would pass 65,535 bytes; the packer then holds nothing to send.
bool packReportDatagram(commons::packer& p, const ReportHeader& header, const char* payload, size_t length);

// Reads the header of a received datagram of `size` bytes. False when the datagram is shorter
// than 20 bytes or its length field is below 20 or above `size`; nothing is read past `size`.
bool readReportHeader(const char* data, size_t size, ReportHeader& header);

// Load balancer packets; the balancers listen on UDP port 9700.
enum : uint16_t {
  kReportLbsServerType = 305,
  kReportLbsPort = 9700,
};

// Client to load balancer: u16 length 14 | u16 305 | u16 uri 3 | i64 ts (wall-clock ms).
struct PJoinReq : commons::packet {
  enum : uint16_t { URI = 3 };
  PJoinReq() : packet(kReportLbsServerType, URI) {}

  void unmarshall(commons::unpacker& u) override;
  void marshall(commons::packer& p) const override;

  int64_t ts = 0;
};

// Load balancer to client: u16 length | u16 305 | u16 uri 4 | i32 code (0 = success)
// | u16 count | count x address_info_v2 (u16 text length, text, u16 port count, u16 ports).
struct PJoinRes : commons::packet {
  enum : uint16_t { URI = 4 };
  PJoinRes() : packet(kReportLbsServerType, URI) {}

  void unmarshall(commons::unpacker& u) override;
  void marshall(commons::packer& p) const override;

  int32_t code = 0;
  std::vector<commons::address_info_v2> servers;
};

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
