// Receive side of ULPFEC/RED: unwraps RED packets, hands media packets on at once and
// rebuilds lost media packets from ULPFEC packets. Both operations run under the
// receiver's lock, which is released around every RtpData::OnRecovered call, so that the
// callback may re-enter.
#pragma once

#include <cstdint>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"

namespace TavroRTC {

class FecReceiver {
 public:
  // Owned by the caller; callback is borrowed and must outlive it.
  static FecReceiver* Create(int32_t id, RtpData* callback);
  virtual ~FecReceiver() {}

  // Queues the blocks of one RED packet. -1 for a malformed packet (which is dropped):
  // too short, a nonzero timestamp offset, more than two blocks, or a block that runs
  // past the packet or would not fit a packet buffer.
  virtual int32_t AddReceivedRedPacket(const RTPHeader& rtp_header,
                                       const uint8_t* incoming_rtp_packet, int packet_length,
                                       uint8_t ulpfec_payload_type) = 0;
  // Hands the queued media packets and every newly rebuilt one to OnRecovered, each once,
  // and decodes FEC over what was received. -1 when the callback refused a packet: a
  // refused media packet still serves FEC decoding, and rebuilt packets not yet handed on
  // when one of them was refused are offered at the next call.
  virtual int32_t ProcessReceivedFec() = 0;
};

}  // namespace TavroRTC
