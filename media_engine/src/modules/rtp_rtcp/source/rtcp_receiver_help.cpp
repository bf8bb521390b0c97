/*
 * Fills and trims two records: what one incoming buffer asked for, and what is kept per remote
 * SSRC. NACK numbers, application bytes and TMMBR entries are capped, so incoming packets cannot
 * grow them without end. TMMBR entries live in two parallel lists, TmmbrSet and
 * tmmbr_set_timeouts_, joined by index, so insert, expiry and clear must change both together.
 * Nothing here takes a lock; callers have to serialise access.
 */
#include "modules/rtp_rtcp/source/rtcp_receiver_help.h"

#include <algorithm>

namespace TavroRTC {
namespace RTCPHelp {

RTCPPacketInformation::RTCPPacketInformation()
    : rtcpPacketTypeFlags(0),
      remoteSSRC(0),
      applicationSubType(0),
      applicationName(0),
      rtt(0),
      interArrivalJitter(0),
      sliPictureId(0),
      rpsiPictureId(0),
      receiverEstimatedMaxBitrate(0),
      ntp_secs(0),
      ntp_frac(0),
      rtp_timestamp(0) {}

RTCPPacketInformation::~RTCPPacketInformation() {}

void RTCPPacketInformation::AddVoIPMetric(const RTCPVoIPMetric* metric) {
  VoIPMetric.reset(new RTCPVoIPMetric(*metric));
}

void RTCPPacketInformation::AddApplicationData(const uint8_t* data, uint16_t size) {
  // The held size stays at or below 65535, so room cannot go below zero. With 65530 bytes held and
  // 20 arriving, room is 5 and the last 15 are dropped.
  const size_t room = 0xFFFF - applicationData.size();
  applicationData.insert(applicationData.end(), data, data + std::min<size_t>(size, room));
}

void RTCPPacketInformation::ResetNACKPacketIdArray() { nackSequenceNumbers.clear(); }

bool RTCPPacketInformation::AddNACKPacket(uint16_t packet_id) {
  if (nackSequenceNumbers.size() >= kMaxNackListSize) {
    ++nack_dropped;
    return false;
  }
  nackSequenceNumbers.push_back(packet_id);
  return true;
}

void RTCPPacketInformation::AddReportInfo(const RTCPReportBlock& block, uint16_t rtt_ms) {
  // Blocks accumulate, but rtt keeps just the value passed with the latest one.
  rtt = rtt_ms;
  report_blocks.push_back(block);
}

// The FIR number starts at -1, outside the 8-bit range of real command numbers, so it cannot equal
// a first request.
RTCPReceiveInformation::RTCPReceiveInformation()
    : lastTimeReceived(0), lastFIRSequenceNumber(-1), lastFIRRequest(0), readyForDelete(false) {}

RTCPReceiveInformation::~RTCPReceiveInformation() {}

void RTCPReceiveInformation::VerifyAndAllocateTMMBRSet(uint32_t n) {
  TmmbrSet.VerifyAndAllocateSetKeepingData(std::min(n, kMaxTmmbrEntries));
}

void RTCPReceiveInformation::VerifyAndAllocateBoundingSet(uint32_t n) {
  TmmbnBoundingSet.VerifyAndAllocateSet(std::min(n, kMaxTmmbrEntries));
}

void RTCPReceiveInformation::ClearTMMBR() {
  TmmbrSet.VerifyAndAllocateSet(0);
  tmmbr_set_timeouts_.clear();
}

bool RTCPReceiveInformation::InsertTMMBRItem(uint32_t key, uint32_t bitrate_kbit,
                                             uint32_t overhead, int64_t now_ms) {
  // A known key is renewed in place, which works even when the set is full.
  for (uint32_t i = 0; i < TmmbrSet.lengthOfSet(); ++i) {
    if (TmmbrSet.Ssrc(i) == key) {
      TmmbrSet.SetEntry(i, bitrate_kbit, overhead, key);
      tmmbr_set_timeouts_[i] = now_ms;
      return true;
    }
  }
  if (TmmbrSet.lengthOfSet() >= kMaxTmmbrEntries) return false;
  TmmbrSet.VerifyAndAllocateSetKeepingData(TmmbrSet.lengthOfSet() + 1);
  TmmbrSet.AddEntry(bitrate_kbit, overhead, key);
  tmmbr_set_timeouts_.resize(TmmbrSet.lengthOfSet());
  tmmbr_set_timeouts_[TmmbrSet.lengthOfSet() - 1] = now_ms;
  return true;
}

int32_t RTCPReceiveInformation::GetTMMBRSet(uint32_t source_idx, uint32_t target_idx,
                                            TMMBRSet* candidate_set, int64_t now_ms) {
  if (source_idx >= TmmbrSet.lengthOfSet() || target_idx >= candidate_set->sizeOfSet()) {
    return -1;
  }
  // An entry renewed at 1000 is still copied at 26000 and expires at 26001. Later entries then
  // move down one place, so a caller looping by index must try source_idx again after this
  // removal.
  if (now_ms - tmmbr_set_timeouts_[source_idx] > kTmmbrTimeoutMs) {
    TmmbrSet.RemoveEntry(source_idx);
    tmmbr_set_timeouts_.erase(tmmbr_set_timeouts_.begin() + source_idx);
    return -1;
  }
  candidate_set->SetEntry(target_idx, TmmbrSet.Tmmbr(source_idx), TmmbrSet.PacketOH(source_idx),
                          TmmbrSet.Ssrc(source_idx));
  return 0;
}

}  // namespace RTCPHelp
}  // namespace TavroRTC
