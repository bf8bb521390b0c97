// What the RTP receiver leaves to the payload format: depacketising, decoder set-up and
// payload type checks. The video strategy is RTPReceiverVideo.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/rtp_rtcp/interface/rtp_receiver.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class RTPReceiverStrategy {
 public:
  virtual ~RTPReceiverStrategy() {}

  // Depacketises and delivers one payload; -1 for a refused one.
  virtual int32_t ParseRtp(TavroRtcRTPHeader* rtp_header, const PayloadUnion& specific_payload,
                           bool is_red, const uint8_t* payload, uint16_t payload_length,
                           int64_t timestamp_ms, bool is_first_packet) = 0;
  // The audio strategy's telephone events; none for video.
  virtual TelephoneEventHandler* TelephoneEvents() { return nullptr; }
  virtual int PayloadClockRate() const = 0;
  virtual int32_t AliveState() const = 0;
  virtual bool ReportsCsrcChanges(uint8_t payload_type) const = 0;
  virtual int32_t OnNewPayloadTypeCreated(const char payload_name[kRtpPayloadNameSize],
                                          int8_t payload_type, uint32_t frequency) = 0;
  virtual int32_t InitializeDecoder(RtpFeedback* callback, int32_t id, int8_t payload_type,
                                            const char payload_name[kRtpPayloadNameSize],
                                            const PayloadUnion& specific_payload) const = 0;
  // The audio strategy decides here about telephone events and comfort noise; by default
  // nothing changes.
  virtual void CheckPayloadTypeChange(int8_t payload_type, PayloadUnion* specific_payload,
                                   bool* should_reset_statistics, bool* should_discard_changes);
  virtual int Energy(uint8_t array_of_energy[kRtpCsrcSize]) const;

  void LastMediaPayload(PayloadUnion* payload) const;
  void SetLastMediaPayload(const PayloadUnion& payload);

 protected:
  // data_callback is borrowed.
  explicit RTPReceiverStrategy(RtpData* data_callback);

  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  PayloadUnion last_payload_;
  RtpData* data_callback_;
};

}  // namespace TavroRTC
