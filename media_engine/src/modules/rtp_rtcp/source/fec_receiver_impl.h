/*
 * Splits RED packets into media and ULPFEC packets and runs one decoder over them.
 * AddReceivedRedPacket queues the parts; ProcessReceivedFec hands queued media to the callback,
 * decodes, then hands on rebuilt packets. The lock is released around each callback, which is not
 * owned here.
 */
#pragma once

#include <memory>

#include "modules/rtp_rtcp/interface/fec_receiver.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class FecReceiverImpl : public FecReceiver {
 public:
  FecReceiverImpl(int32_t id, RtpData* callback);
  ~FecReceiverImpl() override;

  int32_t AddReceivedRedPacket(const RTPHeader& rtp_header, const uint8_t* incoming_rtp_packet,
                               int packet_length, uint8_t ulpfec_payload_type) override;
  int32_t ProcessReceivedFec() override;

 private:
  const int32_t id_;
  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  RtpData* const recovered_packet_callback_;
  std::unique_ptr<ForwardErrorCorrection> fec_;
  ForwardErrorCorrection::ReceivedPacketList received_packet_list_;
  ForwardErrorCorrection::RecoveredPacketList recovered_packet_list_;
};

}  // namespace TavroRTC
