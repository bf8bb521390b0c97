// RTCP records and observer interfaces of the RTP/RTCP module: what its RTCP sender keeps and
// what its RTCP receiver reports to the module's users.
#pragma once

#include <cstdint>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"

namespace TavroRTC {

// Only off versus on matters.
enum RTCPMethod {
  kRtcpOff = 0,
  kRtcpCompound = 1,
  kRtcpNonCompound = 2,
};

// RTCP content asked of the sender or found by the receiver.
enum RTCPPacketType : uint32_t {
  kRtcpReport = 0x0001,
  kRtcpSr = 0x0002,
  kRtcpRr = 0x0004,
  kRtcpBye = 0x0008,
  kRtcpPli = 0x0010,
  kRtcpNack = 0x0020,
  kRtcpFir = 0x0040,
  kRtcpTmmbr = 0x0080,
  kRtcpTmmbn = 0x0100,
  kRtcpSrReq = 0x0200,
  kRtcpXrVoipMetric = 0x0400,
  kRtcpApp = 0x0800,
  kRtcpSli = 0x4000,
  kRtcpRpsi = 0x8000,
  kRtcpRemb = 0x10000,
  kRtcpTransmissionTimeOffset = 0x20000,
};

// Key-frame request methods.
enum KeyFrameRequestMethod : int {
  kKeyFrameReqFirRtp = 1,  // the RTP sender's intra request
  kKeyFrameReqPliRtcp = 2,
  kKeyFrameReqFirRtcp = 3,
};

// The 28 bytes of an XR VoIP-metrics block body after its SSRC (RFC 3611).
struct RTCPVoIPMetric {
  uint8_t lossRate = 0;
  uint8_t discardRate = 0;
  uint8_t burstDensity = 0;
  uint8_t gapDensity = 0;
  uint16_t burstDuration = 0;
  uint16_t gapDuration = 0;
  uint16_t roundTripDelay = 0;
  uint16_t endSystemDelay = 0;
  uint8_t signalLevel = 0;
  uint8_t noiseLevel = 0;
  uint8_t RERL = 0;
  uint8_t Gmin = 0;
  uint8_t Rfactor = 0;
  uint8_t extRfactor = 0;
  uint8_t MOSLQ = 0;
  uint8_t MOSCQ = 0;
  uint8_t RXconfig = 0;
  uint16_t JBnominal = 0;
  uint16_t JBmax = 0;
  uint16_t JBabsMax = 0;
};

// The sender info of the last SR of the remote SSRC.
struct RTCPSenderInfo {
  uint32_t NTPseconds = 0;
  uint32_t NTPfraction = 0;
  uint32_t RTPtimeStamp = 0;
  uint32_t sendPacketCount = 0;
  uint32_t sendOctetCount = 0;
};

// Observers of the RTCP receiver. They are called on the thread that hands RTCP to the module,
// with the module's feedback lock held: they must not call back into the module.
class RtcpIntraFrameObserver {
 public:
  virtual void OnReceivedIntraFrameRequest(uint32_t ssrc) = 0;
  virtual void OnReceivedSLI(uint32_t ssrc, uint8_t picture_id) = 0;
  virtual void OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id) = 0;
  virtual void OnLocalSsrcChanged(uint32_t old_ssrc, uint32_t new_ssrc) = 0;
  virtual ~RtcpIntraFrameObserver() {}
};

class RtcpFeedback {
 public:
  virtual void OnApplicationDataReceived(int32_t id, uint8_t sub_type, uint32_t name,
                                         uint16_t length, const uint8_t* data) = 0;
  virtual void OnXRVoIPMetricReceived(int32_t id, const RTCPVoIPMetric* metric) = 0;
  virtual void OnReceiveReportReceived(int32_t id, uint32_t sender_ssrc) = 0;
  virtual ~RtcpFeedback() {}
};

// Told the largest round-trip time of the report blocks, at most once a second.
class RtcpRttObserver {
 public:
  virtual void OnRttUpdate(uint32_t rtt_ms) = 0;
  virtual ~RtcpRttObserver() {}
};

}  // namespace TavroRTC
