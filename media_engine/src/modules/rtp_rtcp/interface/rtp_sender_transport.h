// What the RTP sender hands to the network: the video engine's transport, and the values that
// travel beside every RTP packet so that the transport can route and account for it.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

// The video sender's per-packet values. Padding and RTX copies carry the defaults.
struct RtpPacketMetadata {
  FrameType frame_type = kVideoFrameKey;
  uint32_t frame_number = 0xFFFFFFFF;  // the encoder's frame number
  uint8_t packet_count = 0;            // packets of the frame, FEC packets included
  uint8_t packet_index = 0;            // index within the frame
  uint8_t stream_index = 0;            // 0 main stream, other values the second stream
  uint32_t fec_count = 0;              // FEC packets announced for the frame
};

struct RtpPacketDescriptor {
  const uint8_t* packet;  // valid only during the call
  uint16_t length;
  uint32_t frame_number;
  uint8_t packet_count;
  uint8_t packet_index;
  uint8_t stream_index;
  FrameType frame_type;
  uint32_t fec_count;
};

// Implemented by the video engine's packer. Called on the encoder thread, the process thread
// (paced and resent packets) and, for messages, any thread holding the feedback manager's
// sender lock: an implementation must not call back into the RTP sender or the manager.
class Transport {
 public:
  // Sends one RTP packet; returns the bytes sent.
  virtual int SendPacket(int channel, const RtpPacketDescriptor& packet) = 0;
  // Sends one feedback message of the video FEC to a remote user; returns the bytes sent.
  virtual int SendMessage(uint32_t uid, const uint8_t* data, uint16_t length) = 0;

 protected:
  virtual ~Transport() {}
};

}  // namespace TavroRTC
