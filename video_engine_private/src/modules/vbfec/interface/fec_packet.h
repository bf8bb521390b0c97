// The video FEC packet: the wire format between peers in the custom codec mode. A frame is cut
// into k equal media packets and protected by n Reed-Solomon parity packets; every packet
// carries this 20-byte header (multi-byte fields big-endian) and then its payload:
//
//   0     version byte 0x80 (RTP version 2, no padding, extension or CSRC)
//   1     bit 7 marker (packet index 0 only); bits 0-6 payload type code
//   2-3   sequence number          4-7   RTP timestamp (90 kHz), same in every packet
//   8-11  SSRC                     12-15 frame number, same in every packet
//   16    media count k (1..255)   17    parity count n (0..k)
//   18    packet index (media 0..k-1, parity k..k+n-1)   19 reserved, 0
//
// Media packet i holds bytes i*L .. i*L+L-1 of the frame (zero past its end); parity packet
// k+j holds parity symbol j of every byte column.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

const int kFecHeaderLength = 20;
// Payload of a full packet when the frame is counted in packets (1383 - header).
const int kFecFullPayloadLength = 1363;
// Largest packet the encoder writes: 1383 bytes plus the one byte the split rule can add.
const int kFecMaxPacketLength = 1384;
const int kFecMaxPayloadLength = kFecMaxPacketLength - kFecHeaderLength;
// What a receiver accepts: a header and at least one payload byte, and no more than one
// recovery buffer holds.
const int kFecMinReceivedPacketLength = kFecHeaderLength + 1;
const int kFecMaxReceivedPacketLength = 1500;
const int kFecMaxPackets = 255;

// Payload type codes of byte 1 and the payload types they stand for.
const uint8_t kFecCodeVp8 = 36;
const uint8_t kFecCodeH264 = 40;
const uint8_t kFecPayloadTypeVp8 = 100;
const uint8_t kFecPayloadTypeH264 = 107;

struct FecPacketHeader {
  bool marker = false;
  uint8_t type_byte = 0;  // byte 1 without the marker bit
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t frame_number = 0;
  int media_count = 0;   // k
  int parity_count = 0;  // n
  int packet_index = 0;
};

// Reads the header of a received packet. False when fewer than 20 bytes are given or the
// counts fail the receiver's test (k >= n, index < k + n, k + n <= 255).
bool ParseFecPacketHeader(const uint8_t* packet, size_t length, FecPacketHeader* header);

// Writes the 20-byte header (reserved byte 0, marker bit from header.marker).
void WriteFecPacketHeader(const FecPacketHeader& header, uint8_t* packet);

// The payload type a receiver reads from byte 1: 107 for code 40, 100 for code 36 (bits 2-5
// compared), else the low seven bits.
int FecPayloadType(uint8_t type_byte);
// The frame's orientation code carried in bits 0-1 of byte 1.
int FecOrientation(uint8_t type_byte);

}  // namespace TavroRTC
