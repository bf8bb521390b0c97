// The VP8 RTP payload format (RFC 7741 descriptor with a 4-bit partition index): the
// packetiser that cuts one frame, as a single partition, into near-equal payloads, and the
// descriptor parse of the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>

#include "modules/rtp_rtcp/source/rtp_format.h"

namespace TavroRTC {

class RtpFormatVp8 {
 public:
  // The whole frame counts as one partition, cut into packets of nearly equal size.
  // payload_data is borrowed until the last NextPacket. max_payload_len is the room for
  // descriptor and payload in one packet.
  RtpFormatVp8(const uint8_t* payload_data, size_t payload_size, const RTPVideoHeaderVP8& hdr_info,
               size_t max_payload_len);
  ~RtpFormatVp8();

  RtpFormatVp8(const RtpFormatVp8&) = delete;
  RtpFormatVp8& operator=(const RtpFormatVp8&) = delete;

  // Writes descriptor and payload of the next packet into buffer (max_payload_len bytes).
  // Returns the packet's first partition index, or -1 when no packet is left or the
  // maximum payload length leaves no room for payload. remaining_packets may be null.
  int NextPacket(uint8_t* buffer, size_t* bytes_to_send, bool* last_packet,
                 int* remaining_packets = nullptr);

  // Bytes of the descriptor beyond its first byte.
  size_t PayloadDescriptorExtraLength() const;

 private:
  struct InfoStruct {
    size_t payload_start_pos;
    size_t size;
    bool first_fragment;
    int first_partition_ix;
  };

  int GeneratePackets();
  size_t CalcNextSize(size_t max_payload_len, size_t remaining_bytes, bool split_payload) const;
  int WriteHeaderAndPayload(const InfoStruct& packet_info, uint8_t* buffer, size_t buffer_length) const;
  int WriteExtensionFields(uint8_t* buffer, size_t buffer_length) const;
  bool XFieldPresent() const;
  bool PictureIdPresent() const { return hdr_info_.pictureId >= 0; }
  bool TL0PicIdxFieldPresent() const { return hdr_info_.tl0PicIdx >= 0; }
  bool TIDFieldPresent() const;
  bool KeyIdxFieldPresent() const { return hdr_info_.keyIdx >= 0; }
  size_t PictureIdLength() const;

  const uint8_t* const payload_data_;
  const size_t payload_size_;
  const RTPVideoHeaderVP8 hdr_info_;
  const size_t max_payload_len_;
  bool packets_calculated_;
  std::queue<InfoStruct> packets_;
};

// Parses the VP8 payload descriptor and, behind it, what the receiver needs of the VP8
// frame header: frame type, first-packet flag and, for a key frame, the picture size.
// Fills parsed->payload, payload_length, frame_type and type.Video (codec VP8). False for a
// partition index above 8, a missing descriptor byte, nothing behind the descriptor, or a
// key frame header shorter than 10 bytes.
bool ParseVp8PayloadDescriptor(const uint8_t* data, size_t length,
                               RtpDepacketizer::ParsedPayload* parsed);

}  // namespace TavroRTC
