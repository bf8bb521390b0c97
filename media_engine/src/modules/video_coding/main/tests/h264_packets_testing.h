// Test-only H.264 packets as the RTP receiver hands them to the video coding module: an
// Annex-B access unit cut into single-NAL, STAP-A and FU-A payloads (RFC 6184) with the
// depacketiser's view of each (a first FU-A fragment starts with the rebuilt unit header,
// later ones with the fragment bytes; a STAP-A payload is passed whole), format version 10,
// and the engine flag on the frame's first packet as the video engine sets it.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/main/source/packet.h"

namespace TavroRTC {
namespace test {

struct TestPacket {
  std::vector<uint8_t> payload;
  TavroRtcRTPHeader header;

  // Points into payload: valid while this TestPacket lives and is not moved.
  VCMPacket ToVcmPacket() const {
    return VCMPacket(payload.empty() ? nullptr : payload.data(),
                     static_cast<uint32_t>(payload.size()), header);
  }
};

struct PacketizerConfig {
  size_t max_payload = 1200;
  uint8_t payload_type = 107;
};

// Cuts one access unit; sequence numbers continue from *seq (advanced, wrapping).
std::vector<TestPacket> PacketizeH264(const std::vector<uint8_t>& access_unit, uint32_t timestamp,
                                      int32_t frame_number, uint16_t* seq,
                                      const PacketizerConfig& config = PacketizerConfig());

// The access unit as the jitter buffer writes it: every unit behind a 4-byte start code.
std::vector<uint8_t> WithFourByteStartCodes(const std::vector<uint8_t>& access_unit);

// A single-packet H.264 frame (one unit, first and last), for the buffer's limit tests.
TestPacket SingleUnitPacket(uint16_t seq, uint32_t timestamp, FrameType type,
                            int32_t frame_number, size_t size = 100, bool first = true,
                            bool marker = true);

}  // namespace test
}  // namespace TavroRTC
