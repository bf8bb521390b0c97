// Types and callback interfaces shared by the RTP receive objects (header parser, payload
// registry, receiver, ULPFEC receiver) and their users.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

const int kRtpHeaderSize = 12;
// Payload names are stored in 32 characters with their terminator.
const int kRtpPayloadNameSize = 32;

enum RTPExtensionType {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
  kRtpExtensionAbsoluteSendTime = 3,
  kRtpExtensionVideoRotation = 4,
};

// How a sender keeps a sent packet.
enum StorageType {
  kDontStore = 0,
  kDontRetransmit = 1,       // stored, never retransmitted
  kAllowRetransmission = 2,  // stored for retransmission
};

// Whether a packet may be protected by ULPFEC.
enum ProtectionType {
  kUnprotectedPacket = 0,
  kProtectedPacket = 1,
};

struct AudioPayload {
  uint32_t frequency;
  uint8_t channels;
  uint32_t rate;
};

struct VideoPayload {
  RtpVideoCodecTypes videoCodecType;
  uint32_t maxRate;
};

// The type-specific part of a registered payload type.
union PayloadUnion {
  AudioPayload Audio;
  VideoPayload Video;
};

// Receives depacketised payloads and packets rebuilt by ULPFEC or RTX. Implemented by the
// video engine's unpacker.
class RtpData {
 public:
  // payload may be null when payload_length is 0. The bytes are valid only during the call.
  // 0 is success.
  virtual int32_t OnPayloadData(const uint8_t* payload, uint16_t payload_length,
                                const TavroRtcRTPHeader* rtp_header) = 0;
  // A whole RTP packet restored by ULPFEC (or handed on from a RED packet); false when the
  // receive path refuses it.
  virtual bool OnRecovered(const uint8_t* packet, int packet_length) = 0;
  virtual ~RtpData() {}
};

// Changes of the incoming stream noticed by the RTP receiver.
class RtpFeedback {
 public:
  // -1 is a failure to set the decoder up.
  virtual int32_t OnDecoderInit(int32_t id, int8_t payload_type,
                                const char payload_name[kRtpPayloadNameSize], int frequency,
                                uint8_t channels, uint32_t rate) = 0;
  virtual void OnSsrcChanged(int32_t id, uint32_t ssrc) = 0;
  virtual void OnCsrcChanged(int32_t id, uint32_t csrc, bool added) = 0;
  virtual void OnResetStatistics(uint32_t ssrc) = 0;
  virtual ~RtpFeedback() {}
};

// Telephone events (RFC 4733) of an audio stream: the sender tells when it starts sending one.
class RtpAudioFeedback {
 public:
  virtual void OnTelephoneEvent(int32_t id, uint8_t key, uint16_t duration_ms, uint8_t level) = 0;
  virtual ~RtpAudioFeedback() {}
};

// The shared do-nothing callbacks that stand in where a creator passes none.
RtpData* NullObjectRtpData();
RtpFeedback* NullObjectRtpFeedback();

}  // namespace TavroRTC
