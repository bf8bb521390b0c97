// The receiving RTCP half of the RTP/RTCP module. For each RTCP buffer it walks the parser's
// elements, updates what it knows of the remote side (sender reports, report blocks with
// round-trip times, CNAMEs, TMMBR requests and TMMBN bounding sets, FIR history), collects what
// the buffer asked for, and then calls the module and the observers.
//
// Every record keyed by a remote SSRC is bounded (kMaxRemoteSsrcs per map): a new SSRC past the
// bound is counted as dropped and logged once per burst.
//
// Threads: the thread handing RTCP to the module, the module's callers and the process thread.
// Locks: critical_section_rtcp_receiver_ (recursive) guards every member below it;
// critical_section_feedbacks_ guards the three observers. Lock order: the TMMBRHelp lock may be
// taken under the receiver lock; TriggerCallbacksFromRTCPPacket runs without the receiver lock
// and calls the module, then takes the feedback lock for the observers. Destroyed by the module.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/rtp_rtcp/interface/rtcp_defines.h"
#include "modules/rtp_rtcp/source/rtcp_receiver_help.h"
#include "modules/rtp_rtcp/source/rtcp_utility.h"
#include "modules/rtp_rtcp/source/tmmbr_help.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;

// What the receiver asks of its module.
class RtcpReceiverModule {
 public:
  // ms on the NTP clock of the sender report with that compact NTP, 0 when unknown.
  virtual int64_t SendTimeOfSendReport(uint32_t send_report) = 0;
  virtual void OnRequestSendReport() = 0;
  virtual void OnReceivedNACK(const std::list<uint16_t>& nack_sequence_numbers) = 0;
  // bounding_set is null when empty.
  virtual int32_t SetTMMBN(const TMMBRSet* bounding_set) = 0;

 protected:
  virtual ~RtcpReceiverModule() {}
};

class RTCPReceiver : public TMMBRHelp {
 public:
  // The most records kept per map of remote SSRCs.
  static const size_t kMaxRemoteSsrcs = 256;

  // clock and owner are borrowed.
  RTCPReceiver(int32_t id, Clock* clock, RtcpReceiverModule* owner);
  ~RTCPReceiver() override;

  // The bandwidth observer is owned from here on (deleted with the receiver or when replaced).
  void RegisterRtcpObservers(RtcpIntraFrameObserver* intra_frame_callback,
                             RtcpBandwidthObserver* bandwidth_callback,
                             RtcpFeedback* feedback_callback);

  RTCPMethod Status() const;
  void SetRTCPStatus(RTCPMethod method);
  void SetRemoteSSRC(uint32_t ssrc);
  uint32_t RemoteSSRC() const;
  void SetSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs);

  int32_t NTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac, uint32_t* rtcp_arrival_secs,
              uint32_t* rtcp_arrival_frac, uint32_t* rtcp_timestamp) const;
  int32_t SenderInfoReceived(RTCPSenderInfo* sender_info) const;
  int32_t RTT(uint32_t remote_ssrc, uint16_t* rtt, uint16_t* avg_rtt, uint16_t* min_rtt,
              uint16_t* max_rtt) const;
  int32_t ResetRTT(uint32_t remote_ssrc);
  int32_t SetRTT(uint16_t rtt);
  int32_t StatisticsReceived(std::vector<RTCPReportBlock>* receive_blocks) const;
  int32_t CNAME(uint32_t remote_ssrc, char c_name[RTCPUtility::kCnameSize]) const;
  int64_t LastReceivedReceiverReport() const;
  bool RtcpRrTimeout(int64_t rtcp_interval_ms);
  bool RtcpRrSequenceNumberTimeout(int64_t rtcp_interval_ms);

  bool UpdateRTCPReceiveInformationTimers();
  int32_t BoundingSet(bool& tmmbr_owner, TMMBRSet* bounding_set_rec);
  int32_t TMMBRReceived(uint32_t size, uint32_t acc_num_candidates, TMMBRSet* candidate_set) const;
  void UpdateTMMBR();

  int32_t IncomingRTCPPacket(RTCPHelp::RTCPPacketInformation& rtcp_packet_information,
                             RTCPUtility::RTCPParserV2* rtcp_parser);
  void TriggerCallbacksFromRTCPPacket(RTCPHelp::RTCPPacketInformation& rtcp_packet_information);

  // Records refused because a map of remote SSRCs was full.
  uint64_t DroppedRemoteSsrcs() const;

 private:
  typedef RTCPUtility::RTCPParserV2 Parser;
  typedef RTCPHelp::RTCPPacketInformation PacketInformation;

  RTCPHelp::RTCPReportBlockInformation* CreateReportBlockInformation(uint32_t remote_ssrc);
  RTCPHelp::RTCPReportBlockInformation* GetReportBlockInformation(uint32_t remote_ssrc) const;
  RTCPHelp::RTCPReceiveInformation* CreateReceiveInformation(uint32_t remote_ssrc);
  RTCPHelp::RTCPReceiveInformation* GetReceiveInformation(uint32_t remote_ssrc) const;
  void CountDroppedSsrc(uint32_t ssrc);

  void HandleSenderReceiverReport(Parser& parser, PacketInformation& info);
  void HandleReportBlock(const RTCPUtility::RTCPPacket& packet, PacketInformation& info,
                         uint32_t remote_ssrc);
  void HandleSDES(Parser& parser);
  void HandleBYE(Parser& parser);
  void HandleNACK(Parser& parser, PacketInformation& info);
  void HandlePLI(Parser& parser, PacketInformation& info);
  void HandleSLI(Parser& parser, PacketInformation& info);
  void HandleRPSI(Parser& parser, PacketInformation& info);
  void HandlePsfbApp(Parser& parser, PacketInformation& info);
  void HandleIJ(Parser& parser, PacketInformation& info);
  void HandleTMMBR(Parser& parser, PacketInformation& info);
  void HandleTMMBN(Parser& parser, PacketInformation& info);
  void HandleSrReq(Parser& parser, PacketInformation& info);
  void HandleFIR(Parser& parser, PacketInformation& info);
  void HandleXRVOIPMetric(Parser& parser, PacketInformation& info);
  void HandleAPP(Parser& parser, PacketInformation& info);
  void HandleAPPItem(Parser& parser, PacketInformation& info);

  const int32_t id_;
  Clock* const clock_;
  RtcpReceiverModule* const rtp_rtcp_;
  RTCPMethod method_;

  std::unique_ptr<CriticalSectionWrapper> critical_section_feedbacks_;
  RtcpFeedback* cb_rtcp_feedback_;
  std::unique_ptr<RtcpBandwidthObserver> cb_rtcp_bandwidth_observer_;
  RtcpIntraFrameObserver* cb_rtcp_intra_frame_observer_;

  std::unique_ptr<CriticalSectionWrapper> critical_section_rtcp_receiver_;
  uint32_t main_ssrc_;
  uint32_t remote_ssrc_;
  std::set<uint32_t> registered_ssrcs_;
  RTCPSenderInfo remote_sender_info_;
  uint32_t last_received_sr_ntp_secs_;
  uint32_t last_received_sr_ntp_frac_;
  std::map<uint32_t, RTCPHelp::RTCPReportBlockInformation> received_report_block_map_;
  std::map<uint32_t, RTCPHelp::RTCPReceiveInformation> received_info_map_;
  std::map<uint32_t, std::string> received_cname_map_;
  int64_t last_received_rr_ms_;
  int64_t last_increased_sequence_number_ms_;
  uint16_t rtt_;
  uint64_t dropped_remote_ssrcs_;
};

}  // namespace TavroRTC
