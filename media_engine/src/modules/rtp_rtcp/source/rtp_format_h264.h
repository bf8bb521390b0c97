// The H.264 RTP payload format (RFC 6184, non-interleaved mode): single NAL unit packets,
// STAP-A aggregation and FU-A fragmentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>

#include "modules/rtp_rtcp/source/rtp_format.h"

namespace TavroRTC {

const uint8_t kH264NalTypeMask = 0x1F;
const uint8_t kH264FNriMask = 0xE0;
const uint8_t kH264StapANalType = 24;
const uint8_t kH264FuANalType = 28;
const uint8_t kH264FuStartBit = 0x80;
const uint8_t kH264FuEndBit = 0x40;
const size_t kH264NalHeaderSize = 1;
const size_t kH264FuAHeaderSize = 2;
const size_t kH264LengthFieldSize = 2;
const size_t kH264StapAHeaderSize = kH264NalHeaderSize + kH264LengthFieldSize;

// NAL unit types the depacketiser looks at.
enum H264NalType : uint8_t {
  kH264NalIdr = 5,
  kH264NalSei = 6,
  kH264NalSps = 7,
  kH264NalPps = 8,
};

class RtpPacketizerH264 : public RtpPacketizer {
 public:
  explicit RtpPacketizerH264(size_t max_payload_len);
  ~RtpPacketizerH264() override;

  void SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                      const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(uint8_t* buffer, size_t* bytes_to_send, bool* last_packet) override;
  ProtectionType ProtectionKind() override { return kProtectedPacket; }
  StorageType StorageKind(uint32_t /*retransmission_settings*/) override {
    return kAllowRetransmission;
  }
  std::string Describe() override { return "RtpPacketizerH264"; }
  size_t PacketCount() const override { return num_packets_; }

 private:
  struct Packet {
    size_t offset;
    size_t size;
    bool first_fragment;
    bool last_fragment;
    bool aggregated;
    uint8_t header;  // the NAL header byte of the unit carried
  };

  void GeneratePackets();
  void PacketizeFuA(size_t fragment_offset, size_t fragment_length);
  int PacketizeStapA(size_t fragment_index, size_t fragment_offset, size_t fragment_length);
  void NextAggregatePacket(uint8_t* buffer, size_t* bytes_to_send);
  void NextFragmentPacket(uint8_t* buffer, size_t* bytes_to_send);

  const size_t max_payload_len_;
  const uint8_t* payload_data_;  // borrowed until the last NextPacket
  size_t payload_size_;
  RTPFragmentationHeader fragmentation_;
  std::queue<Packet> packets_;
  uint32_t num_packets_;  // RTP packets of the current frame
};

class RtpDepacketizerH264 : public RtpDepacketizer {
 public:
  bool Parse(ParsedPayload* parsed_payload, uint8_t* payload_data,
             size_t payload_data_length) override;
};

// Reads the picture size from an SPS (the bytes behind its NAL header byte).
class SpsSizeReader {
 public:
  SpsSizeReader(const uint8_t* sps, size_t byte_length);

  // False for a cut-short SPS or one with scaling lists; width and height then stay 0.
  bool Read();
  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }

 private:
  const uint8_t* const sps_;
  const size_t byte_length_;
  uint16_t width_;
  uint16_t height_;
};

}  // namespace TavroRTC
