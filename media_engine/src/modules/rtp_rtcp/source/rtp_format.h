// The payload-format layer between encoded frames and RTP payloads: packetisers cut one
// frame into payloads, depacketisers interpret one received payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"

namespace TavroRTC {

class RtpPacketizer {
 public:
  // An H.264 packetiser for kRtpVideoH264, owned by the caller; null for types above 4.
  // Other types are a caller error (fatal). rtp_type_header and frame_type are not used by
  // H.264.
  static RtpPacketizer* Create(int type, size_t max_payload_len,
                               const RTPVideoTypeHeader* rtp_type_header, FrameType frame_type);
  virtual ~RtpPacketizer() {}

  // Prepares the payloads of one frame. payload_data is borrowed until the last
  // NextPacket; the previous frame must have been drained.
  virtual void SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                              const RTPFragmentationHeader* fragmentation) = 0;
  // Writes the next payload into buffer (which holds the maximum payload length). False,
  // with last_packet set and nothing written, when no payload is left.
  virtual bool NextPacket(uint8_t* buffer, size_t* bytes_to_send, bool* last_packet) = 0;
  virtual ProtectionType ProtectionKind() = 0;
  virtual StorageType StorageKind(uint32_t retransmission_settings) = 0;
  virtual std::string Describe() = 0;
  virtual size_t PacketCount() const = 0;
};

class RtpDepacketizer {
 public:
  struct ParsedPayload {
    const uint8_t* payload = nullptr;  // points into the parsed packet
    size_t payload_length = 0;
    FrameType frame_type = kFrameEmpty;
    RTPTypeHeader type;
  };

  // An H.264 depacketiser for kRtpVideoH264, owned by the caller; null for negative types
  // and types above 4. Other types are a caller error (fatal).
  static RtpDepacketizer* Create(int type);
  virtual ~RtpDepacketizer() {}

  // False for a malformed payload. May rewrite payload_data[1] (the start fragment of a
  // fragmented NAL unit gets its NAL header rebuilt there).
  virtual bool Parse(ParsedPayload* parsed_payload, uint8_t* payload_data,
                     size_t payload_data_length) = 0;
};

}  // namespace TavroRTC
