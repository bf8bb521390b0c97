// Turns a parsed RTP packet of one remote stream into a depacketised payload with its
// TavroRtcRTPHeader for the stream's RtpData, and reports new sources, payload type and
// CSRC changes to its RtpFeedback. Packets arrive on the stream's receive thread; the
// getters may run on another. Lock order: receiver, then registry or strategy.
#pragma once

#include <cstdint>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"

namespace TavroRTC {

class Clock;
class RTPPayloadRegistry;

// The telephone events (RFC 4733) of an audio receiver. Calls take the audio strategy's lock.
class TelephoneEventHandler {
 public:
  virtual ~TelephoneEventHandler() {}
  // Whether received events of 0..15 are delivered to the data callback (off at start).
  virtual void SetTelephoneEventForwardToDecoder(bool forward_to_decoder) = 0;
  virtual bool TelephoneEventForwardToDecoder() const = 0;
  // Whether payload_type is the registered "telephone-event" type.
  virtual bool TelephoneEventPayloadType(int8_t payload_type) const = 0;
};

class RtpReceiver {
 public:
  // A video receiver, owned by the caller. Null callbacks are replaced by do-nothing
  // ones; the callbacks, the clock and the registry are borrowed and must outlive it.
  static RtpReceiver* CreateVideoReceiver(int32_t id, Clock* clock, RtpData* incoming_payload_callback,
                                          RtpFeedback* incoming_messages_callback,
                                          RTPPayloadRegistry* rtp_payload_registry);
  // An audio receiver (telephone events, comfort noise, RED), owned by the caller. Null
  // callbacks are replaced by do-nothing ones; audio_feedback may be null.
  static RtpReceiver* CreateAudioReceiver(int32_t id, Clock* clock,
                                          RtpAudioFeedback* audio_feedback,
                                          RtpData* incoming_payload_callback,
                                          RtpFeedback* incoming_messages_callback,
                                          RTPPayloadRegistry* rtp_payload_registry);
  virtual ~RtpReceiver() {}

  // The telephone-event handler of an audio receiver, owned by the receiver; null for video.
  virtual TelephoneEventHandler* TelephoneEvents() = 0;

  // Registers in the registry; 0 or -1.
  virtual int32_t RegisterReceivePayload(const char payload_name[kRtpPayloadNameSize],
                                         int8_t payload_type, uint32_t frequency, uint8_t channels,
                                         uint32_t rate) = 0;
  virtual int32_t DeRegisterReceivePayload(int8_t payload_type) = 0;

  // Depacketises payload (the bytes behind the header) and delivers it. False for a
  // refused packet: unknown payload type, a padding count beyond the payload, more than
  // kRtpCsrcSize CSRCs, or a payload the format cannot read. An empty payload of unknown
  // type (a keep-alive) is accepted without delivery. The payload bytes are only read.
  virtual bool IncomingRtpPacket(const RTPHeader& rtp_header, const uint8_t* payload,
                                 int payload_length, PayloadUnion payload_specific, bool in_order,
                                 int64_t arrival_time_ms, uint8_t format_version) = 0;

  virtual int32_t NackMode() const = 0;
  virtual void SetNackMode(int32_t mode) = 0;
  virtual uint32_t Timestamp() const = 0;
  // Low 32 bits of the time the last frame started.
  virtual int32_t LastReceivedTimeMs() const = 0;
  virtual uint32_t SSRC() const = 0;
  // Copies the current CSRCs into csrcs (room for kRtpCsrcSize) and returns their count.
  virtual int32_t CSRCs(uint32_t csrcs[kRtpCsrcSize]) const = 0;
  // -1 for video.
  virtual int32_t Energy(uint8_t array_of_energy[kRtpCsrcSize]) const = 0;
  // Codec of the last media payload.
  virtual RtpVideoCodecTypes VideoCodecType() const = 0;
};

}  // namespace TavroRTC
