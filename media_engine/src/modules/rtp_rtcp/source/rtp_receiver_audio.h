// The audio strategy of the RTP receiver: telephone events (RFC 4733), comfort noise, RED with
// one block, and the energy list. crit_sect_ (the strategy's lock) guards the event set, the
// comfort-noise state and the last clock rate; the data callback is called without it.
#pragma once

#include <set>

#include "modules/rtp_rtcp/source/rtp_receiver_strategy.h"

namespace TavroRTC {

class RTPReceiverAudio : public RTPReceiverStrategy, public TelephoneEventHandler {
 public:
  // At most this many events are read from one packet.
  static const size_t kMaxEventsPerPacket = 10;

  // data_callback and audio_feedback are borrowed; audio_feedback may be null.
  RTPReceiverAudio(int32_t id, RtpData* data_callback, RtpAudioFeedback* audio_feedback);
  ~RTPReceiverAudio() override;

  int32_t ParseRtp(TavroRtcRTPHeader* rtp_header, const PayloadUnion& specific_payload,
                   bool is_red, const uint8_t* payload, uint16_t payload_length,
                   int64_t timestamp_ms, bool is_first_packet) override;
  TelephoneEventHandler* TelephoneEvents() override { return this; }
  int PayloadClockRate() const override;
  int32_t AliveState() const override;
  bool ReportsCsrcChanges(uint8_t payload_type) const override;
  int32_t OnNewPayloadTypeCreated(const char payload_name[kRtpPayloadNameSize],
                                  int8_t payload_type, uint32_t frequency) override;
  int32_t InitializeDecoder(RtpFeedback* callback, int32_t id, int8_t payload_type,
                            const char payload_name[kRtpPayloadNameSize],
                            const PayloadUnion& specific_payload) const override;
  void CheckPayloadTypeChange(int8_t payload_type, PayloadUnion* specific_payload,
                              bool* should_reset_statistics,
                              bool* should_discard_changes) override;
  int Energy(uint8_t array_of_energy[kRtpCsrcSize]) const override;

  // The telephone-event handler.
  void SetTelephoneEventForwardToDecoder(bool forward) override;
  bool TelephoneEventForwardToDecoder() const override;
  bool TelephoneEventPayloadType(int8_t payload_type) const override;
  // Whether the event (a key) is being reported: between its first packet and its end.
  bool TelephoneEventReported(uint8_t key) const;

 private:
  // The comfort-noise type's clock rate, and whether another comfort-noise type came before.
  bool CNGPayloadType(int8_t payload_type, uint32_t* frequency, bool* type_changed);

  const int32_t id_;
  uint32_t last_received_frequency_;
  bool telephone_event_forward_to_decoder_;
  int8_t telephone_event_payload_type_;
  std::set<uint8_t> telephone_event_reported_;
  int8_t cng_nb_payload_type_;
  int8_t cng_wb_payload_type_;
  int8_t cng_swb_payload_type_;
  int8_t cng_fb_payload_type_;
  int8_t cng_payload_type_;
  uint8_t num_energy_;
  uint8_t current_remote_energy_[kRtpCsrcSize];
  RtpAudioFeedback* const audio_feedback_;
  uint16_t last_payload_length_;
};

}  // namespace TavroRTC
