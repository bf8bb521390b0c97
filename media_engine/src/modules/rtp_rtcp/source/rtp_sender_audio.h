// The audio half of the RTP sender: comfort-noise and telephone-event payload types, telephone
// events (RFC 4733) with their timing, RED (RFC 2198) with two blocks, the audio level header
// extension and the marker bit of speech bursts.
//
// Threads: SendAudio on the audio encoder's thread; the setters and queries from the module's
// API thread. lock_ guards the settings and the event state; the event queue (DTMFqueue) has
// its own lock; feedback_lock_ guards the audio feedback. The RTP sender's lock is never held
// while this sender runs; this sender holds none of its locks while it calls the RTP sender.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;
class RTPSender;

// Telephone events waiting to be sent, at most kMaxQueuedEvents.
class DTMFqueue {
 public:
  static const size_t kMaxQueuedEvents = 20;

  DTMFqueue();
  virtual ~DTMFqueue();

  // -1 when the queue is full.
  int32_t AddDTMF(uint8_t key, uint16_t duration_ms, uint8_t level);
  // -1 when empty.
  int8_t NextDTMF(uint8_t* key, uint16_t* duration_ms, uint8_t* level);
  bool PendingDTMF() const;
  void ResetDTMF();

 private:
  struct Event {
    uint8_t key;
    uint16_t duration_ms;
    uint8_t level;
  };
  std::unique_ptr<CriticalSectionWrapper> dtmf_lock_;
  std::deque<Event> events_;
};

class RtpAudioSender : public DTMFqueue {
 public:
  // rtp_sender is the owner; clock is borrowed.
  RtpAudioSender(int32_t id, Clock* clock, RTPSender* rtp_sender);
  ~RtpAudioSender() override;

  RtpAudioSender(const RtpAudioSender&) = delete;
  RtpAudioSender& operator=(const RtpAudioSender&) = delete;

  // "cn" records a comfort-noise type (8, 16, 32 or 48 kHz, else -1) and, like every other
  // name but "telephone-event", makes a new entry (owned by the caller).
  int32_t RegisterAudioPayload(const char payload_name[kRtpPayloadNameSize], int8_t payload_type,
                               uint32_t frequency, uint8_t channels, uint32_t rate,
                               RtpUtility::Payload** payload);
  int32_t SendAudio(FrameType frame_type, int8_t payload_type, uint32_t capture_timestamp,
                    const uint8_t* payload_data, uint32_t data_size,
                    const RTPFragmentationHeader* fragmentation);

  // -1 without a telephone-event payload type or with the queue full.
  int32_t SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level);
  // True with the key while an event is sent or ended less than 100 ms ago; else key 255.
  bool SendTelephoneEventActive(int8_t* telephone_event) const;
  int32_t SetAudioPacketSize(uint16_t packet_size_samples);
  int32_t SetAudioFrequency(uint32_t frequency);
  int AudioFrequency() const;
  int32_t RegisterAudioCallback(RtpAudioFeedback* messages_callback);
  // Enabling needs an id in 1..14.
  int32_t SetAudioLevelIndicationStatus(bool enable, uint8_t id);
  int32_t AudioLevelIndicationStatus(bool* enable, uint8_t* id) const;
  // -1 above 127 (-dBov).
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetRED(int8_t payload_type);
  int32_t RED(int8_t* payload_type) const;

 private:
  bool MarkerBit(FrameType frame_type, int8_t payload_type);
  bool IsComfortNoiseType(int8_t payload_type) const;
  int32_t SendTelephoneEventPacket(bool ended, int8_t dtmf_payload_type, uint32_t dtmf_timestamp,
                                   uint16_t duration, uint8_t key, uint8_t level);

  const int32_t id_;
  Clock* const clock_;
  RTPSender* const rtp_sender_;
  RtpAudioFeedback* audio_feedback_;
  std::unique_ptr<CriticalSectionWrapper> feedback_lock_;
  // Declared last of the locks, so it is freed first.
  std::unique_ptr<CriticalSectionWrapper> lock_;

  uint32_t frequency_;
  uint16_t packet_size_samples_;

  bool dtmf_event_is_on_;
  bool dtmf_event_first_packet_sent_;
  int8_t dtmf_payload_type_;
  uint32_t dtmf_timestamp_;
  uint8_t dtmf_key_;
  uint32_t dtmf_length_samples_;
  uint8_t dtmf_level_;
  int64_t dtmf_time_last_sent_;
  uint32_t dtmf_timestamp_last_sent_;

  int8_t red_payload_type_;
  bool inband_vad_active_;
  int8_t cng_nb_payload_type_;
  int8_t cng_wb_payload_type_;
  int8_t cng_swb_payload_type_;
  int8_t cng_fb_payload_type_;
  int8_t last_payload_type_;

  bool include_audio_level_indication_;
  uint8_t audio_level_indication_id_;
  uint8_t audio_level_dbov_;
};

}  // namespace TavroRTC
