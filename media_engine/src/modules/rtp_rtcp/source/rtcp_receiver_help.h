// Records of the RTCP receiver: what one incoming buffer asked for, and what is kept per remote
// SSRC (its report block with round-trip times, its TMMBR requests and TMMBN bounding set, its
// FIR history).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "modules/rtp_rtcp/interface/rtcp_defines.h"
#include "modules/rtp_rtcp/source/tmmbr_help.h"

namespace TavroRTC {
namespace RTCPHelp {

// The most NACK numbers one buffer's record holds; further items are read and dropped.
const size_t kMaxNackListSize = 20000;
// The most TMMBR entries, or TMMBN tuples, kept per remote SSRC.
const uint32_t kMaxTmmbrEntries = 200;
// A TMMBR entry not renewed for this long is dropped.
const int64_t kTmmbrTimeoutMs = 25000;

class RTCPPacketInformation {
 public:
  RTCPPacketInformation();
  ~RTCPPacketInformation();

  RTCPPacketInformation(const RTCPPacketInformation&) = delete;
  RTCPPacketInformation& operator=(const RTCPPacketInformation&) = delete;

  void AddVoIPMetric(const RTCPVoIPMetric* metric);
  // Appends at most what fits in the 16-bit length.
  void AddApplicationData(const uint8_t* data, uint16_t size);
  void ResetNACKPacketIdArray();
  // False once the list is full: the number is dropped.
  bool AddNACKPacket(uint16_t packet_id);
  void AddReportInfo(const RTCPReportBlock& block, uint16_t rtt);

  uint32_t rtcpPacketTypeFlags;
  uint32_t remoteSSRC;
  std::list<uint16_t> nackSequenceNumbers;
  size_t nack_dropped = 0;
  uint8_t applicationSubType;
  uint32_t applicationName;
  std::vector<uint8_t> applicationData;
  ReportBlockList report_blocks;
  uint16_t rtt;
  uint32_t interArrivalJitter;
  uint8_t sliPictureId;
  uint64_t rpsiPictureId;
  uint32_t receiverEstimatedMaxBitrate;
  uint32_t ntp_secs;
  uint32_t ntp_frac;
  uint32_t rtp_timestamp;
  std::unique_ptr<RTCPVoIPMetric> VoIPMetric;
};

class RTCPReportBlockInformation {
 public:
  RTCPReportBlock remoteReceiveBlock;
  uint32_t remoteMaxJitter = 0;
  uint16_t RTT = 0;
  uint16_t minRTT = 0;
  uint16_t maxRTT = 0;
  uint16_t avgRTT = 0;
  uint32_t numAverageCalcs = 0;
};

class RTCPReceiveInformation {
 public:
  RTCPReceiveInformation();
  ~RTCPReceiveInformation();

  // Grows the TMMBR set to min(n, the bound), keeping its entries.
  void VerifyAndAllocateTMMBRSet(uint32_t n);
  // Clears the TMMBN set and sizes it for min(n, the bound) tuples.
  void VerifyAndAllocateBoundingSet(uint32_t n);
  // Renews the entry of key, or appends one while there is room; false when dropped.
  bool InsertTMMBRItem(uint32_t key, uint32_t bitrate_kbit, uint32_t overhead, int64_t now_ms);
  // Copies entry source_idx into the candidate set at target_idx: 0; -1 when either index is
  // out of range or the entry expired (it is then removed).
  int32_t GetTMMBRSet(uint32_t source_idx, uint32_t target_idx, TMMBRSet* candidate_set,
                      int64_t now_ms);

  // Drops every TMMBR entry (the sender timed out).
  void ClearTMMBR();

  int64_t lastTimeReceived;
  int32_t lastFIRSequenceNumber;
  int64_t lastFIRRequest;
  TMMBRSet TmmbnBoundingSet;
  TMMBRSet TmmbrSet;
  bool readyForDelete;

 private:
  std::vector<int64_t> tmmbr_set_timeouts_;
};

}  // namespace RTCPHelp
}  // namespace TavroRTC
