/*
 * Packs and unpacks the header in front of each FEC packet, with multi-byte fields most
 * significant byte first. The writer and parser must agree on every offset, and the marker shares
 * byte 1 with the seven-bit type. The two type helpers split that type into codec and orientation
 * bits.
 */
#include "modules/vbfec/interface/fec_packet.h"

namespace TavroRTC {

namespace {

uint32_t Read32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Write32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

bool ParseFecPacketHeader(const uint8_t* packet, size_t length, FecPacketHeader* header) {
  if (packet == nullptr || header == nullptr || length < static_cast<size_t>(kFecHeaderLength)) {
    return false;
  }
  // Filled locally so that a refused packet leaves the caller's header untouched.
  FecPacketHeader h;
  h.marker = (packet[1] & 0x80) != 0;
  h.type_byte = packet[1] & 0x7F;
  h.sequence_number = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  h.timestamp = Read32(packet + 4);
  h.ssrc = Read32(packet + 8);
  h.frame_number = Read32(packet + 12);
  h.media_count = packet[16];
  h.parity_count = packet[17];
  h.packet_index = packet[18];
  // With 10 media and 2 parity packets, indexes 0 to 11 pass and 12 fails. Two zero counts fail as
  // well, since index 0 is not below 0.
  if (h.media_count < h.parity_count || h.packet_index >= h.media_count + h.parity_count ||
      h.media_count + h.parity_count > kFecMaxPackets) {
    return false;
  }
  *header = h;
  return true;
}

// Writes bytes 0 to 19 without a length check, so the caller must provide that room.
void WriteFecPacketHeader(const FecPacketHeader& header, uint8_t* packet) {
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.type_byte & 0x7F));
  packet[2] = static_cast<uint8_t>(header.sequence_number >> 8);
  packet[3] = static_cast<uint8_t>(header.sequence_number);
  Write32(header.timestamp, packet + 4);
  Write32(header.ssrc, packet + 8);
  Write32(header.frame_number, packet + 12);
  packet[16] = static_cast<uint8_t>(header.media_count);
  packet[17] = static_cast<uint8_t>(header.parity_count);
  packet[18] = static_cast<uint8_t>(header.packet_index);
  packet[19] = 0;
}

int FecPayloadType(uint8_t type_byte) {
  // The mask drops the two orientation bits, so a rotated frame still matches its codec.
  if ((type_byte & 0x3C) == kFecCodeH264) return kFecPayloadTypeH264;
  if ((type_byte & 0x3C) == kFecCodeVp8) return kFecPayloadTypeVp8;
  return type_byte & 0x7F;
}

int FecOrientation(uint8_t type_byte) { return type_byte & 0x03; }

}  // namespace TavroRTC
