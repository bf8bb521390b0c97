#pragma once

#include <memory>

#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "modules/rtp_rtcp/interface/rtp_receiver.h"
#include "modules/rtp_rtcp/source/rtp_receiver_strategy.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

// The media-neutral part of the receiver; the strategy knows the payload format.
// critical_section_rtp_receiver_ guards every field from last_receive_time_ on; the strategy and
// the registry have their own locks, taken inside it. Feedback and data callbacks run outside it,
// except the reset-statistics call of an SSRC change. The stream's owner destroys the receiver
// once no packet or getter call can reach it.
class RtpReceiverImpl : public RtpReceiver {
 public:
  // Takes ownership of the strategy; the rest is borrowed.
  RtpReceiverImpl(int32_t id, Clock* clock, RtpFeedback* incoming_messages_callback,
                  RTPPayloadRegistry* rtp_payload_registry, RTPReceiverStrategy* rtp_media_receiver);
  ~RtpReceiverImpl() override;

  TelephoneEventHandler* TelephoneEvents() override;

  int32_t RegisterReceivePayload(const char payload_name[kRtpPayloadNameSize], int8_t payload_type,
                                 uint32_t frequency, uint8_t channels, uint32_t rate) override;
  int32_t DeRegisterReceivePayload(int8_t payload_type) override;
  bool IncomingRtpPacket(const RTPHeader& rtp_header, const uint8_t* payload, int payload_length,
                         PayloadUnion payload_specific, bool in_order, int64_t arrival_time_ms,
                         uint8_t format_version) override;
  int32_t NackMode() const override;
  void SetNackMode(int32_t mode) override;
  uint32_t Timestamp() const override;
  int32_t LastReceivedTimeMs() const override;
  uint32_t SSRC() const override;
  int32_t CSRCs(uint32_t csrcs[kRtpCsrcSize]) const override;
  int32_t Energy(uint8_t array_of_energy[kRtpCsrcSize]) const override;
  RtpVideoCodecTypes VideoCodecType() const override;

 private:
  bool IsFirstPacketLocked(const RTPHeader& rtp_header) const;
  void CheckSSRCChanged(const RTPHeader& rtp_header);
  void CheckCSRC(const TavroRtcRTPHeader& rtp_header);
  int32_t CheckPayloadChanged(const RTPHeader& rtp_header, uint8_t first_payload_byte,
                              bool* is_red, PayloadUnion* payload, bool* should_reset_statistics);

  Clock* const clock_;
  RTPPayloadRegistry* const rtp_payload_registry_;
  std::unique_ptr<RTPReceiverStrategy> rtp_media_receiver_;
  const int32_t id_;
  RtpFeedback* const cb_rtp_feedback_;
  std::unique_ptr<CriticalSectionWrapper> critical_section_rtp_receiver_;

  int64_t last_receive_time_;
  uint16_t last_received_payload_length_;
  uint32_t ssrc_;
  uint8_t num_csrcs_;
  uint32_t current_remote_csrc_[kRtpCsrcSize];
  uint32_t last_received_timestamp_;
  int64_t last_received_frame_time_ms_;
  uint16_t last_received_sequence_number_;
  int32_t nack_method_;
  // The strategy's last media payload as last stored, kept here too so that each packet
  // reads it under the lock it already holds.
  PayloadUnion last_media_payload_copy_;
};

}  // namespace TavroRTC
