// Types and callback interfaces shared by the RTP receive objects (header parser, payload
// registry, receiver, ULPFEC receiver) and their users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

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

// One receiver report block as the RTCP receiver stores it.
struct RTCPReportBlock {
  uint32_t remoteSSRC = 0;  // the reporter
  uint32_t sourceSSRC = 0;  // the stream reported on
  uint8_t fractionLost = 0;  // in 1/256
  uint32_t cumulativeLost = 0;
  uint32_t extendedHighSeqNum = 0;
  uint32_t jitter = 0;
  uint32_t lastSR = 0;
  uint32_t delaySinceLastSR = 0;
};

typedef std::list<RTCPReportBlock> ReportBlockList;

// What the RTCP receiver learns about the send side's bandwidth: REMB/TMMBR values and receiver
// reports. Implemented by the bitrate controller's observer; called on the RTCP receiver's
// thread.
class RtcpBandwidthObserver {
 public:
  // A REMB or TMMBR value in bit/s.
  virtual void OnReceivedEstimatedBitrate(uint32_t bitrate) = 0;
  // now_ms: only its low 32 bits are used.
  virtual void OnReceivedRtcpReceiverReport(const ReportBlockList& report_blocks, uint16_t rtt,
                                            int64_t now_ms) = 0;
  virtual ~RtcpBandwidthObserver() {}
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
