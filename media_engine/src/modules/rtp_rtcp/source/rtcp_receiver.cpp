/*
 * Turns parsed RTCP packets into receiver state and callbacks. IncomingRTCPPacket walks the
 * parser's elements under the receiver lock; its handlers update per-sender maps and collect flags
 * and values in an RTCPPacketInformation. TriggerCallbacksFromRTCPPacket is then called with that
 * same object and tells the module and the observers. The receiver lock guards the maps, SSRCs and
 * timestamps, the feedback lock guards the observer pointers, and no method here takes one while
 * holding the other. Getters read the stored state, and the timeout and TMMBR methods are meant to
 * be called again as time passes.
 */
#include "modules/rtp_rtcp/source/rtcp_receiver.h"

#include <algorithm>
#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_tracer.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

using RTCPHelp::RTCPPacketInformation;
using RTCPHelp::RTCPReceiveInformation;
using RTCPHelp::RTCPReportBlockInformation;

namespace {
// Two FIRs closer than this are one request.
const int64_t kRtcpMinFrameLengthMs = 17;
// A sender silent for longer than this loses its TMMBR requests in
// UpdateRTCPReceiveInformationTimers.
const int64_t kReceiveInformationTimeoutMs = 25000;
// Bytes one TMMBR or TMMBN item takes on the wire; the bytes left in a packet divided by this
// bound how many entries a set needs.
const uint32_t kTmmbrItemSize = 8;
const char kTraceCategory[] = "tavrortc_rtp";

// A category trace event with up to two integer arguments; nothing is written without hooks.
void AddRtcpTraceEvent(const char* name, const char* arg1, uint64_t value1,
                       const char* arg2 = nullptr, uint64_t value2 = 0) {
  // Tested first, so a disabled category costs one lookup and nothing more.
  const unsigned char* enabled = EventTracer::CategoryEnabled(kTraceCategory);
  if (enabled == nullptr || *enabled == 0) return;
  const char* names[2] = {arg1, arg2};
  const unsigned char types[2] = {2, 2};  // unsigned integers
  const unsigned long long values[2] = {value1, value2};
  // The argument count follows arg2, so with a null arg2 the second slot of each array is outside
  // the count.
  EventTracer::AddEvent('I', enabled, name, 0, arg2 != nullptr ? 2 : 1, names, types, values, 0);
}
}  // namespace

// Zero in the time fields means that nothing has arrived yet, and the timeout checks and
// SenderInfoReceived rely on it. The owner may be null, which is why each use of rtp_rtcp_ tests
// it first.
RTCPReceiver::RTCPReceiver(int32_t id, Clock* clock, RtcpReceiverModule* owner)
    : id_(id),
      clock_(clock),
      rtp_rtcp_(owner),
      method_(kRtcpOff),
      critical_section_feedbacks_(CriticalSectionWrapper::Create()),
      cb_rtcp_feedback_(nullptr),
      cb_rtcp_intra_frame_observer_(nullptr),
      critical_section_rtcp_receiver_(CriticalSectionWrapper::Create()),
      main_ssrc_(0),
      remote_ssrc_(0),
      last_received_sr_ntp_secs_(0),
      last_received_sr_ntp_frac_(0),
      last_received_rr_ms_(0),
      last_increased_sequence_number_ms_(0),
      rtt_(0),
      dropped_remote_ssrcs_(0) {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "RTCPReceiver");
}

RTCPReceiver::~RTCPReceiver() {
  // Teardown order: the two locks, the records of every map, then the owned bandwidth
  // observer; nothing calls in any more.
  critical_section_feedbacks_.reset();
  critical_section_rtcp_receiver_.reset();
  received_report_block_map_.clear();
  received_info_map_.clear();
  received_cname_map_.clear();
  cb_rtcp_bandwidth_observer_.reset();
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "~RTCPReceiver");
}

// Takes ownership of the bandwidth observer and deletes the one it replaces; the other two
// pointers are only borrowed and must stay valid while registered. Observer callbacks run under
// this same lock, so replacing an observer from another thread waits until a running callback has
// returned.
void RTCPReceiver::RegisterRtcpObservers(RtcpIntraFrameObserver* intra_frame_callback,
                                         RtcpBandwidthObserver* bandwidth_callback,
                                         RtcpFeedback* feedback_callback) {
  CriticalSectionScoped lock(critical_section_feedbacks_.get());
  cb_rtcp_intra_frame_observer_ = intra_frame_callback;
  // Registering the same observer again must not reach reset, which would delete the object and
  // keep its dead address.
  if (bandwidth_callback != cb_rtcp_bandwidth_observer_.get())
    cb_rtcp_bandwidth_observer_.reset(bandwidth_callback);
  cb_rtcp_feedback_ = feedback_callback;
}

RTCPMethod RTCPReceiver::Status() const {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  return method_;
}

void RTCPReceiver::SetRTCPStatus(RTCPMethod method) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  method_ = method;
}

// Forgets the sender info of the previous remote, so SenderInfoReceived fails until an SR from the
// new SSRC arrives. HandleSenderReceiverReport fills the sender info only from this SSRC.
void RTCPReceiver::SetRemoteSSRC(uint32_t ssrc) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  remote_sender_info_ = RTCPSenderInfo();
  last_received_sr_ntp_secs_ = 0;
  last_received_sr_ntp_frac_ = 0;
  remote_ssrc_ = ssrc;
}

uint32_t RTCPReceiver::RemoteSSRC() const {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  return remote_ssrc_;
}

// The main SSRC decides which NACK, PLI, FIR and TMMBR items are meant for us, while the
// registered set decides which report blocks are kept.
void RTCPReceiver::SetSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs) {
  uint32_t old_ssrc;
  {
    CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
    old_ssrc = main_ssrc_;
    main_ssrc_ = main_ssrc;
    registered_ssrcs_ = registered_ssrcs;
  }
  // The receiver lock is already released here, so the observer is called without it; old_ssrc was
  // saved above for this reason.
  CriticalSectionScoped lock(critical_section_feedbacks_.get());
  if (cb_rtcp_intra_frame_observer_ != nullptr && old_ssrc != main_ssrc)
    cb_rtcp_intra_frame_observer_->OnLocalSsrcChanged(old_ssrc, main_ssrc);
}

// Any output pointer may be null and is then skipped. Returns 0 even when no SR has been seen,
// with zero arrival times, so a caller that must tell the difference uses SenderInfoReceived.
int32_t RTCPReceiver::NTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                          uint32_t* rtcp_arrival_secs, uint32_t* rtcp_arrival_frac,
                          uint32_t* rtcp_timestamp) const {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  if (received_ntp_secs) *received_ntp_secs = remote_sender_info_.NTPseconds;
  if (received_ntp_frac) *received_ntp_frac = remote_sender_info_.NTPfraction;
  if (rtcp_arrival_secs) *rtcp_arrival_secs = last_received_sr_ntp_secs_;
  if (rtcp_arrival_frac) *rtcp_arrival_frac = last_received_sr_ntp_frac_;
  if (rtcp_timestamp) *rtcp_timestamp = remote_sender_info_.RTPtimeStamp;
  return 0;
}

int32_t RTCPReceiver::SenderInfoReceived(RTCPSenderInfo* sender_info) const {
  if (sender_info == nullptr) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "SenderInfoReceived");
    return -1;
  }
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  // Arrival seconds are set only when an SR from the chosen remote comes in, so zero stands for
  // none so far.
  if (last_received_sr_ntp_secs_ == 0) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "%s No received SR", "SenderInfoReceived");
    return -1;
  }
  *sender_info = remote_sender_info_;
  return 0;
}

// Finds or adds the record for a sender; the caller holds the receiver lock. SSRCs come from the
// network, so the map stops growing at kMaxRemoteSsrcs and new senders then get null, while known
// ones are still found. The pointer stays valid when other entries are added, as std::map does not
// move its nodes, but not after HandleBYE erases the entry.
RTCPReportBlockInformation* RTCPReceiver::CreateReportBlockInformation(uint32_t remote_ssrc) {
  auto it = received_report_block_map_.find(remote_ssrc);
  if (it != received_report_block_map_.end()) return &it->second;
  if (received_report_block_map_.size() >= kMaxRemoteSsrcs) {
    CountDroppedSsrc(remote_ssrc);
    return nullptr;
  }
  return &received_report_block_map_[remote_ssrc];
}

// Only looks up and never adds; null means no report block from this sender is held. The cast lets
// const getters and the writing ResetRTT share one lookup, and the caller must hold the receiver
// lock.
RTCPReportBlockInformation* RTCPReceiver::GetReportBlockInformation(uint32_t remote_ssrc) const {
  auto it = received_report_block_map_.find(remote_ssrc);
  if (it == received_report_block_map_.end()) return nullptr;
  return const_cast<RTCPReportBlockInformation*>(&it->second);
}

// Works like CreateReportBlockInformation, with the same cap, for the per-sender record of last
// arrival, TMMBR sets and FIR state. An SR or RR is what creates the record; the TMMBR, TMMBN and
// FIR handlers only look it up.
RTCPReceiveInformation* RTCPReceiver::CreateReceiveInformation(uint32_t remote_ssrc) {
  auto it = received_info_map_.find(remote_ssrc);
  if (it != received_info_map_.end()) return &it->second;
  if (received_info_map_.size() >= kMaxRemoteSsrcs) {
    CountDroppedSsrc(remote_ssrc);
    return nullptr;
  }
  return &received_info_map_[remote_ssrc];
}

RTCPReceiveInformation* RTCPReceiver::GetReceiveInformation(uint32_t remote_ssrc) const {
  auto it = received_info_map_.find(remote_ssrc);
  if (it == received_info_map_.end()) return nullptr;
  return const_cast<RTCPReceiveInformation*>(&it->second);
}

// Counts refusals, not distinct sources: the maps share one counter and a refused sender is
// counted again with each new packet. The caller holds the receiver lock.
void RTCPReceiver::CountDroppedSsrc(uint32_t ssrc) {
  // Logged on the first drop and then on every 1024th, so a flood writes a few lines.
  if ((dropped_remote_ssrcs_ & 1023) == 0) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, id_,
               "RTCP from too many sources: SSRC 0x%x not kept (%llu dropped)", ssrc,
               static_cast<unsigned long long>(dropped_remote_ssrcs_ + 1));
  }
  ++dropped_remote_ssrcs_;
}

uint64_t RTCPReceiver::DroppedRemoteSsrcs() const {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  return dropped_remote_ssrcs_;
}

// Values are in milliseconds. Returns -1 and leaves the outputs untouched when no report block
// from this sender is held; null outputs are skipped.
int32_t RTCPReceiver::RTT(uint32_t remote_ssrc, uint16_t* rtt, uint16_t* avg_rtt,
                          uint16_t* min_rtt, uint16_t* max_rtt) const {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  const RTCPReportBlockInformation* block = GetReportBlockInformation(remote_ssrc);
  if (block == nullptr) return -1;
  if (rtt) *rtt = block->RTT;
  if (avg_rtt) *avg_rtt = block->avgRTT;
  if (min_rtt) *min_rtt = block->minRTT;
  if (max_rtt) *max_rtt = block->maxRTT;
  return 0;
}

int32_t RTCPReceiver::ResetRTT(uint32_t remote_ssrc) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  RTCPReportBlockInformation* block = GetReportBlockInformation(remote_ssrc);
  if (block == nullptr) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "\tfailed to GetReportBlockInformation(%u)",
               remote_ssrc);
    return -1;
  }
  // A zero minRTT means no sample yet to HandleReportBlock, so the next sample becomes both the
  // new minimum and the new maximum.
  block->RTT = block->minRTT = block->maxRTT = block->avgRTT = 0;
  return 0;
}

// Accepted only while no report block is stored; once a remote has reported, the call returns -1
// and changes nothing.
int32_t RTCPReceiver::SetRTT(uint16_t rtt) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  if (!received_report_block_map_.empty()) return -1;
  rtt_ = rtt;
  return 0;
}

int32_t RTCPReceiver::StatisticsReceived(std::vector<RTCPReportBlock>* receive_blocks) const {
  TAVRO_CHECK(receive_blocks != nullptr) << "receiveBlocks";
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  // Appends one block per sender and does not clear the vector first, so entries the caller
  // already has stay in front.
  for (const auto& entry : received_report_block_map_)
    receive_blocks->push_back(entry.second.remoteReceiveBlock);
  return 0;
}

// The caller's buffer must hold kCnameSize bytes. Returns -1 without writing to it when no CNAME
// is known for the SSRC.
int32_t RTCPReceiver::CNAME(uint32_t remote_ssrc, char c_name[RTCPUtility::kCnameSize]) const {
  TAVRO_CHECK(c_name != nullptr) << "cName";
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  auto it = received_cname_map_.find(remote_ssrc);
  if (it == received_cname_map_.end()) return -1;
  strncpy(c_name, it->second.c_str(), RTCPUtility::kCnameSize - 1);
  // strncpy writes no terminator when the source fills the whole length, so the last byte is set
  // by hand.
  c_name[RTCPUtility::kCnameSize - 1] = 0;
  return 0;
}

// Gives the newest arrival time of an SR or RR over all senders, or -1 when none is held.
// Timed-out records carry 0, so 0 is returned when only such records remain.
int64_t RTCPReceiver::LastReceivedReceiverReport() const {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  int64_t last = -1;
  for (const auto& entry : received_info_map_)
    last = std::max(last, entry.second.lastTimeReceived);
  return last;
}

// True once when no usable report block has come for more than three intervals. With an interval
// of 5000 ms and the last block at 20000, it is false at 35000 and true at 35001.
bool RTCPReceiver::RtcpRrTimeout(int64_t rtcp_interval_ms) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  if (last_received_rr_ms_ == 0) return false;
  if (clock_->NowMs() > last_received_rr_ms_ + 3 * rtcp_interval_ms) {
    last_received_rr_ms_ = 0;  // fires once until the next RR
    return true;
  }
  return false;
}

// Differs from RtcpRrTimeout in what it watches: reports may still arrive, but the highest
// sequence number in them has stopped rising, so the remote is getting no new media. It too fires
// once, until HandleReportBlock sees an increase.
bool RTCPReceiver::RtcpRrSequenceNumberTimeout(int64_t rtcp_interval_ms) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  if (last_increased_sequence_number_ms_ == 0) return false;
  if (clock_->NowMs() > last_increased_sequence_number_ms_ + 3 * rtcp_interval_ms) {
    last_increased_sequence_number_ms_ = 0;
    return true;
  }
  return false;
}

// Only collects: nothing is sent to the observers here, and TriggerCallbacksFromRTCPPacket does
// that later from the same info, after the receiver lock is released. The loop ends only if each
// branch moves the parser forward, so a new handler must call Iterate at least once on every path.
int32_t RTCPReceiver::IncomingRTCPPacket(RTCPPacketInformation& info, Parser* parser) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  RTCPUtility::RTCPPacketTypes type = parser->Begin();
  while (type != RTCPUtility::kRtcpNotValidCode) {
    // Every handler leaves the parser on the next element it did not take.
    switch (type) {
      case RTCPUtility::kRtcpSrCode:
      case RTCPUtility::kRtcpRrCode: HandleSenderReceiverReport(*parser, info); break;
      case RTCPUtility::kRtcpSdesCode: HandleSDES(*parser); break;
      case RTCPUtility::kRtcpByeCode: HandleBYE(*parser); break;
      case RTCPUtility::kRtcpRtpfbNackCode: HandleNACK(*parser, info); break;
      case RTCPUtility::kRtcpRtpfbTmmbrCode: HandleTMMBR(*parser, info); break;
      case RTCPUtility::kRtcpRtpfbTmmbnCode: HandleTMMBN(*parser, info); break;
      case RTCPUtility::kRtcpRtpfbSrReqCode: HandleSrReq(*parser, info); break;
      case RTCPUtility::kRtcpPsfbPliCode: HandlePLI(*parser, info); break;
      case RTCPUtility::kRtcpPsfbSliCode: HandleSLI(*parser, info); break;
      case RTCPUtility::kRtcpPsfbRpsiCode: HandleRPSI(*parser, info); break;
      case RTCPUtility::kRtcpExtendedIjCode: HandleIJ(*parser, info); break;
      case RTCPUtility::kRtcpPsfbFirCode: HandleFIR(*parser, info); break;
      case RTCPUtility::kRtcpPsfbAppCode: HandlePsfbApp(*parser, info); break;
      case RTCPUtility::kRtcpAppCode: HandleAPP(*parser, info); break;
      case RTCPUtility::kRtcpAppItemCode: HandleAPPItem(*parser, info); break;
      case RTCPUtility::kRtcpXrVoipMetricCode: HandleXRVOIPMetric(*parser, info); break;
      // Also passes over items left behind by a handler that returned early, such as the report
      // blocks of a refused sender.
      default: parser->Iterate(); break;
    }
    type = parser->PacketType();
  }
  if (info.nack_dropped != 0) {
    Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "RTCP NACK list over %zu numbers: %zu dropped",
               RTCPHelp::kMaxNackListSize, info.nack_dropped);
  }
  return 0;
}

void RTCPReceiver::HandleSenderReceiverReport(Parser& parser, RTCPPacketInformation& info) {
  const RTCPUtility::RTCPPacketTypes type = parser.PacketType();
  const RTCPUtility::RTCPPacket& packet = parser.Packet();
  // Copied out because the packet reference follows the parser, whose current element changes with
  // each Iterate, while the SSRC is still needed for the report blocks below.
  const uint32_t remote_ssrc =
      type == RTCPUtility::kRtcpRrCode ? packet.RR.SenderSSRC : packet.SR.SenderSSRC;
  info.remoteSSRC = remote_ssrc;
  RTCPReceiveInformation* receive_info = CreateReceiveInformation(remote_ssrc);
  if (receive_info == nullptr) {
    // Over the cap the whole report is ignored; its block items then fall to the default branch of
    // the main loop.
    parser.Iterate();
    return;
  }
  if (type == RTCPUtility::kRtcpSrCode) {
    AddRtcpTraceEvent("SR", "remote_ssrc", remote_ssrc, "ssrc", main_ssrc_);
    // Only the chosen remote's SR may replace the stored sender info. An SR from another source
    // counts as an RR, since its report blocks are still useful.
    if (remote_ssrc_ == remote_ssrc) {
      info.rtcpPacketTypeFlags |= kRtcpSr;
      info.ntp_secs = packet.SR.NTPMostSignificant;
      info.ntp_frac = packet.SR.NTPLeastSignificant;
      info.rtp_timestamp = packet.SR.RTPTimestamp;
      remote_sender_info_.NTPseconds = packet.SR.NTPMostSignificant;
      remote_sender_info_.NTPfraction = packet.SR.NTPLeastSignificant;
      remote_sender_info_.RTPtimeStamp = packet.SR.RTPTimestamp;
      remote_sender_info_.sendPacketCount = packet.SR.SenderPacketCount;
      remote_sender_info_.sendOctetCount = packet.SR.SenderOctetCount;
      // The local arrival time, in NTP form, which NTP returns next to the sender's own
      // timestamps.
      clock_->NowNtp(last_received_sr_ntp_secs_, last_received_sr_ntp_frac_);
    } else {
      info.rtcpPacketTypeFlags |= kRtcpRr;
    }
  } else {
    AddRtcpTraceEvent("RR", "remote_ssrc", remote_ssrc, "ssrc", main_ssrc_);
    info.rtcpPacketTypeFlags |= kRtcpRr;
  }
  // Restarts the 25 second timeout for this sender, also when the report carries no blocks.
  receive_info->lastTimeReceived = clock_->NowMs();
  RTCPUtility::RTCPPacketTypes next = parser.Iterate();
  while (next == RTCPUtility::kRtcpReportBlockItemCode) {
    HandleReportBlock(parser.Packet(), info, remote_ssrc);
    next = parser.Iterate();
  }
}

// Stores one report block, works out the round trip time and hands both to info. The caller holds
// the receiver lock, also during the call into the module for the send time.
void RTCPReceiver::HandleReportBlock(const RTCPUtility::RTCPPacket& packet, RTCPPacketInformation& info,
                                     uint32_t remote_ssrc) {
  const auto& item = packet.ReportBlockItem;
  // Blocks about other streams than ours are of no use.
  if (registered_ssrcs_.find(item.SSRC) == registered_ssrcs_.end()) return;
  // The block echoes the timestamp of the last SR its sender got from us, and the module maps that
  // back to our send time. Zero means the time is unknown, and the RTT step is then skipped.
  const int64_t send_time_ms = rtp_rtcp_ != nullptr ? rtp_rtcp_->SendTimeOfSendReport(item.LastSR) : 0;
  RTCPReportBlockInformation* block = CreateReportBlockInformation(remote_ssrc);
  if (block == nullptr) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "\tfailed to CreateReportBlockInformation(%u)",
               remote_ssrc);
    return;
  }
  // Set only after the SSRC check and the lookup succeeded, so blocks about foreign streams do not
  // hold off RtcpRrTimeout.
  last_received_rr_ms_ = clock_->NowMs();
  RTCPReportBlock& stored = block->remoteReceiveBlock;
  stored.remoteSSRC = remote_ssrc;
  stored.sourceSSRC = item.SSRC;
  stored.fractionLost = item.FractionLost;
  stored.cumulativeLost = item.CumulativeNumOfPacketsLost;
  // Must run before the next assignment overwrites the previous highest number, or an increase
  // could never be seen.
  if (item.ExtendedHighestSequenceNumber > stored.extendedHighSeqNum)
    last_increased_sequence_number_ms_ = last_received_rr_ms_;
  stored.extendedHighSeqNum = item.ExtendedHighestSequenceNumber;
  stored.jitter = item.Jitter;
  stored.delaySinceLastSR = item.DelayLastSR;
  stored.lastSR = item.LastSR;
  if (item.Jitter > block->remoteMaxJitter) block->remoteMaxJitter = item.Jitter;

  if (send_time_ms != 0) {
    uint32_t secs = 0, frac = 0;
    clock_->NowNtp(secs, frac);
    const int64_t receive_time_ms = NtpToMilliseconds(secs, frac);
    // DelayLastSR is in units of 1/65536 second, so whole seconds and fraction are converted
    // apart. For 0x00018000 this gives 1 * 1000 + (32768 * 1000 >> 16) = 1500 ms. 64-bit
    // arithmetic keeps the products from overflowing.
    const int64_t delay_ms = static_cast<int64_t>(item.DelayLastSR >> 16) * 1000 +
                             ((static_cast<int64_t>(item.DelayLastSR & 0xFFFF) * 1000) >> 16);
    // Time since our SR left, less the time the remote held it. Sent at 8400, received at 10000
    // with a delay of 1500 ms gives 100 ms.
    int64_t rtt = receive_time_ms - delay_ms - send_time_ms;
    // Clock steps or rounding can bring the result to zero or below; 1 is the smallest kept value
    // because 0 means no measurement.
    if (rtt < 1) rtt = 1;
    if (rtt > 0xFFFF) rtt = 0xFFFF;  // kept in 16 bits
    const uint16_t rtt16 = static_cast<uint16_t>(rtt);
    if (rtt16 > block->maxRTT) block->maxRTT = rtt16;
    if (block->minRTT == 0 || block->minRTT > rtt16) block->minRTT = rtt16;
    block->RTT = rtt16;
    if (block->numAverageCalcs != 0) {
      const float n = static_cast<float>(block->numAverageCalcs);
      // Running mean in which the old average weighs n / (n + 1); the added 0.5 rounds when the
      // cast truncates. With n = 3, an average of 100 and a new sample of 140 the sum is 75 + 35 +
      // 0.5 = 110.5, stored as 110.
      const float average = (n / (n + 1.0f)) * block->avgRTT + (1.0f / (n + 1.0f)) * rtt16 + 0.5f;
      block->avgRTT = static_cast<uint16_t>(average);
    } else {
      block->avgRTT = rtt16;
    }
    ++block->numAverageCalcs;
    AddRtcpTraceEvent("RR_RTT", "value", rtt16);
  }
  // Runs even when no RTT could be worked out this time; the value passed is then the one last
  // stored for this sender.
  info.AddReportInfo(stored, block->RTT);
}

// Keeps the latest CNAME of each source. A known source is updated even when the map is full; only
// new ones are refused. strnlen bounds the read in case the name has no terminator within its
// array.
void RTCPReceiver::HandleSDES(Parser& parser) {
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  while (type == RTCPUtility::kRtcpSdesChunkCode) {
    const RTCPUtility::RTCPPacket& packet = parser.Packet();
    const uint32_t ssrc = packet.CName.SenderSSRC;
    auto it = received_cname_map_.find(ssrc);
    if (it != received_cname_map_.end()) {
      it->second.assign(packet.CName.CName, strnlen(packet.CName.CName, RTCPUtility::kCnameSize - 1));
    } else if (received_cname_map_.size() < kMaxRemoteSsrcs) {
      received_cname_map_[ssrc].assign(packet.CName.CName,
                                       strnlen(packet.CName.CName, RTCPUtility::kCnameSize - 1));
    } else {
      CountDroppedSsrc(ssrc);
    }
    type = parser.Iterate();
  }
}

// Report block and CNAME go at once, but the receive record is only marked.
// UpdateRTCPReceiveInformationTimers erases it later, after its arrival time has run out.
void RTCPReceiver::HandleBYE(Parser& parser) {
  const uint32_t ssrc = parser.Packet().BYE.SenderSSRC;
  received_report_block_map_.erase(ssrc);
  RTCPReceiveInformation* receive_info = GetReceiveInformation(ssrc);
  if (receive_info != nullptr) receive_info->readyForDelete = true;
  received_cname_map_.erase(ssrc);
  parser.Iterate();
}

void RTCPReceiver::HandleNACK(Parser& parser, RTCPPacketInformation& info) {
  if (main_ssrc_ != parser.Packet().NACK.MediaSSRC) {
    parser.Iterate();  // not for us; its items are passed over
    return;
  }
  info.ResetNACKPacketIdArray();
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  while (type == RTCPUtility::kRtcpRtpfbNackItemCode) {
    const auto& item = parser.Packet().NACKItem;
    info.AddNACKPacket(item.PacketID);
    // The item names one lost packet, and each mask bit one of the 16 after it, lowest bit first.
    // PacketID 100 with mask 0x0005 adds 100, 101 and 103.
    uint16_t mask = item.BitMask;
    for (uint16_t i = 1; i <= 16; ++i) {
      // The cast wraps sequence numbers at 16 bits, so PacketID 65535 with the lowest bit set adds
      // 0.
      if (mask & 0x01) info.AddNACKPacket(static_cast<uint16_t>(item.PacketID + i));
      mask >>= 1;
    }
    info.rtcpPacketTypeFlags |= kRtcpNack;
    type = parser.Iterate();
  }
}

void RTCPReceiver::HandlePLI(Parser& parser, RTCPPacketInformation& info) {
  // Compared with the main SSRC alone; a PLI for another registered stream sets no flag.
  if (main_ssrc_ == parser.Packet().PLI.MediaSSRC) {
    AddRtcpTraceEvent("PLI", "remote_ssrc", parser.Packet().PLI.SenderSSRC, "ssrc", main_ssrc_);
    info.rtcpPacketTypeFlags |= kRtcpPli;
  }
  parser.Iterate();
}

// The info holds a single picture id, so with several items the last one is what the observer
// gets.
void RTCPReceiver::HandleSLI(Parser& parser, RTCPPacketInformation& info) {
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  while (type == RTCPUtility::kRtcpPsfbSliItemCode) {
    info.rtcpPacketTypeFlags |= kRtcpSli;
    info.sliPictureId = parser.Packet().SLIItem.PictureId;
    type = parser.Iterate();
  }
}

void RTCPReceiver::HandleRPSI(Parser& parser, RTCPPacketInformation& info) {
  const auto& rpsi = parser.Packet().RPSI;
  info.rtcpPacketTypeFlags |= kRtcpRpsi;
  if (rpsi.NumberOfValidBits % 8 == 0) {
    // 7 bits per byte, most significant first; the parser bounds the string to 30 bytes.
    const int bytes = std::min<int>(rpsi.NumberOfValidBits / 8, RTCPUtility::kRpsiBitStringSize);
    uint64_t picture_id = 0;
    for (int n = 0; n < bytes; ++n) {
      if (n != 0) picture_id <<= 7;
      picture_id += rpsi.NativeBitString[n] & 0x7F;
    }
    info.rpsiPictureId = picture_id;
  }
  parser.Iterate();
}

// Goes on to the REMB element and then its item. At any other element it stops without stepping
// past it, and the main loop picks up from there.
void RTCPReceiver::HandlePsfbApp(Parser& parser, RTCPPacketInformation& info) {
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  if (type == RTCPUtility::kRtcpPsfbRembCode) {
    type = parser.Iterate();
    if (type == RTCPUtility::kRtcpPsfbRembItemCode) {
      info.rtcpPacketTypeFlags |= kRtcpRemb;
      info.receiverEstimatedMaxBitrate = parser.Packet().REMBItem.BitRate;
      parser.Iterate();
    }
  }
}

// As with SLI, the last item's value is the one kept.
void RTCPReceiver::HandleIJ(Parser& parser, RTCPPacketInformation& info) {
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  while (type == RTCPUtility::kRtcpExtendedIjItemCode) {
    info.rtcpPacketTypeFlags |= kRtcpTransmissionTimeOffset;
    info.interArrivalJitter = parser.Packet().ExtendedJitterReportItem.Jitter;
    type = parser.Iterate();
  }
}

// The set is sized from the bytes left, at most the bound; later items are ignored.
void RTCPReceiver::HandleTMMBR(Parser& parser, RTCPPacketInformation& info) {
  const RTCPUtility::RTCPPacket& packet = parser.Packet();
  uint32_t sender_ssrc = packet.TMMBR.SenderSSRC;
  // Looks up without creating: a sender that has sent no accepted SR or RR has no record to hold
  // the request, so its items are passed over.
  RTCPReceiveInformation* receive_info = GetReceiveInformation(sender_ssrc);
  if (receive_info == nullptr) {
    parser.Iterate();
    return;
  }
  // When a media SSRC is given, the request is stored under it instead of the sender's SSRC. The
  // record itself was already found by the sender.
  if (packet.TMMBR.MediaSSRC != 0) sender_ssrc = packet.TMMBR.MediaSSRC;
  const ptrdiff_t left = parser.LengthLeft();
  // With 20 bytes left this gives room for 2 items; a negative length is treated as none so the
  // cast cannot produce a huge count.
  const uint32_t max_items = left > 0 ? static_cast<uint32_t>(left / kTmmbrItemSize) : 0;
  receive_info->VerifyAndAllocateTMMBRSet(max_items);
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  while (type == RTCPUtility::kRtcpRtpfbTmmbrItemCode) {
    const auto& item = parser.Packet().TMMBRItem;
    // One TMMBR may address several senders, so only items naming our main SSRC count, and a zero
    // bitrate is not taken as a limit.
    if (main_ssrc_ == item.SSRC && item.MaxTotalMediaBitRate > 0) {
      if (receive_info->InsertTMMBRItem(sender_ssrc, item.MaxTotalMediaBitRate,
                                        item.MeasuredOverhead, clock_->NowMs())) {
        info.rtcpPacketTypeFlags |= kRtcpTmmbr;
      }
    }
    type = parser.Iterate();
  }
}

// Stores the bounding set the remote announces in its own receive record, where BoundingSet reads
// it later. The flag is set before the items are read, so a TMMBN with an empty list is reported
// too.
void RTCPReceiver::HandleTMMBN(Parser& parser, RTCPPacketInformation& info) {
  RTCPReceiveInformation* receive_info = GetReceiveInformation(parser.Packet().TMMBN.SenderSSRC);
  if (receive_info == nullptr) {
    parser.Iterate();
    return;
  }
  info.rtcpPacketTypeFlags |= kRtcpTmmbn;
  const ptrdiff_t left = parser.LengthLeft();
  receive_info->VerifyAndAllocateBoundingSet(left > 0 ? static_cast<uint32_t>(left / kTmmbrItemSize)
                                                      : 0);
  TMMBRSet& set = receive_info->TmmbnBoundingSet;
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  while (type == RTCPUtility::kRtcpRtpfbTmmbnItemCode) {
    const auto& item = parser.Packet().TMMBNItem;
    // The capacity came from the packet length, and entries past it are dropped instead of written
    // beyond the set.
    if (set.lengthOfSet() < set.sizeOfSet())
      set.AddEntry(item.MaxTotalMediaBitRate, item.MeasuredOverhead, item.SSRC);
    type = parser.Iterate();
  }
}

void RTCPReceiver::HandleSrReq(Parser& parser, RTCPPacketInformation& info) {
  info.rtcpPacketTypeFlags |= kRtcpSrReq;
  parser.Iterate();
}

// Asks for a key frame when an item names our main SSRC. The sender's record is looked up before
// Iterate because its SSRC is in the FIR header, not in the items.
void RTCPReceiver::HandleFIR(Parser& parser, RTCPPacketInformation& info) {
  RTCPReceiveInformation* receive_info = GetReceiveInformation(parser.Packet().FIR.SenderSSRC);
  RTCPUtility::RTCPPacketTypes type = parser.Iterate();
  while (type == RTCPUtility::kRtcpPsfbFirItemCode) {
    const auto& item = parser.Packet().FIRItem;
    if (main_ssrc_ == item.SSRC) {
      // An unknown sender has no stored history to compare with, so its request is taken as it is.
      if (receive_info == nullptr) {
        info.rtcpPacketTypeFlags |= kRtcpFir;
      } else if (item.CommandSequenceNumber != receive_info->lastFIRSequenceNumber) {
        const int64_t now = clock_->NowMs();
        // A repeat of the same request, or one right after it, is one request.
        if (now - receive_info->lastFIRRequest > kRtcpMinFrameLengthMs) {
          receive_info->lastFIRRequest = now;
          receive_info->lastFIRSequenceNumber = item.CommandSequenceNumber;
          info.rtcpPacketTypeFlags |= kRtcpFir;
        }
      }
    }
    type = parser.Iterate();
  }
}

// Copies the metric block field by field from the wire item to the public type, and only when it
// describes our main SSRC. The flag tells the trigger step that info holds a metric.
void RTCPReceiver::HandleXRVOIPMetric(Parser& parser, RTCPPacketInformation& info) {
  const RTCPUtility::RTCPPacketXRVOIPMetricItem& m = parser.Packet().XRVOIPMetricItem;
  if (m.SSRC == main_ssrc_) {
    TavroRTC::RTCPVoIPMetric metric;
    metric.lossRate = m.lossRate;
    metric.discardRate = m.discardRate;
    metric.burstDensity = m.burstDensity;
    metric.gapDensity = m.gapDensity;
    metric.burstDuration = m.burstDuration;
    metric.gapDuration = m.gapDuration;
    metric.roundTripDelay = m.roundTripDelay;
    metric.endSystemDelay = m.endSystemDelay;
    metric.signalLevel = m.signalLevel;
    metric.noiseLevel = m.noiseLevel;
    metric.RERL = m.RERL;
    metric.Gmin = m.Gmin;
    metric.Rfactor = m.Rfactor;
    metric.extRfactor = m.extRfactor;
    metric.MOSLQ = m.MOSLQ;
    metric.MOSCQ = m.MOSCQ;
    metric.RXconfig = m.RXconfig;
    metric.JBnominal = m.JBnominal;
    metric.JBmax = m.JBmax;
    metric.JBabsMax = m.JBabsMax;
    info.AddVoIPMetric(&metric);
    info.rtcpPacketTypeFlags |= kRtcpXrVoipMetric;
  }
  parser.Iterate();
}

// Takes only subtype and name; the payload follows as separate item elements, which the main loop
// sends to HandleAPPItem.
void RTCPReceiver::HandleAPP(Parser& parser, RTCPPacketInformation& info) {
  info.rtcpPacketTypeFlags |= kRtcpApp;
  info.applicationSubType = parser.Packet().APP.SubType;
  info.applicationName = parser.Packet().APP.Name;
  parser.Iterate();
}

void RTCPReceiver::HandleAPPItem(Parser& parser, RTCPPacketInformation& info) {
  info.AddApplicationData(parser.Packet().APP.Data, parser.Packet().APP.Size);
  parser.Iterate();
}

// Called from time to time to age the receive records. Returns true when a sender's TMMBR requests
// were dropped, so the caller knows the bounding set has to be worked out again.
bool RTCPReceiver::UpdateRTCPReceiveInformationTimers() {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  bool update_bounding_set = false;
  const int64_t now = clock_->NowMs();
  for (auto it = received_info_map_.begin(); it != received_info_map_.end();) {
    RTCPReceiveInformation& receive_info = it->second;
    // Removal takes two passes: the first after the timeout clears the requests and zeroes the
    // time, and a later one erases the record if a BYE had marked it. A sender that is silent
    // without a BYE keeps its emptied record.
    if (receive_info.lastTimeReceived != 0) {
      if (now - receive_info.lastTimeReceived > kReceiveInformationTimeoutMs) {
        receive_info.ClearTMMBR();
        receive_info.lastTimeReceived = 0;
        update_bounding_set = true;
      }
      ++it;
    } else if (receive_info.readyForDelete) {
      // erase returns the next iterator; incrementing the erased one would be undefined behaviour.
      it = received_info_map_.erase(it);
    } else {
      ++it;
    }
  }
  return update_bounding_set;
}

// Copies the set last announced by the chosen remote and returns its length. An empty set gives 0,
// while an unknown remote or a null output for a non-empty set gives -1. tmmbr_owner is only ever
// set to true here, so the caller must start it at false.
int32_t RTCPReceiver::BoundingSet(bool& tmmbr_owner, TMMBRSet* bounding_set_rec) {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  RTCPReceiveInformation* receive_info = GetReceiveInformation(remote_ssrc_);
  if (receive_info == nullptr) return -1;
  const TMMBRSet& set = receive_info->TmmbnBoundingSet;
  if (set.lengthOfSet() == 0) return 0;
  if (bounding_set_rec == nullptr) return -1;
  // One entry more than is copied, which leaves the caller room to add its own.
  bounding_set_rec->VerifyAndAllocateSet(set.lengthOfSet() + 1);
  for (uint32_t i = 0; i < set.lengthOfSet(); ++i) {
    if (set.Ssrc(i) == main_ssrc_) tmmbr_owner = true;
    bounding_set_rec->SetEntry(i, set.Tmmbr(i), set.PacketOH(i), set.Ssrc(i));
  }
  return static_cast<int32_t>(set.lengthOfSet());
}

// Has two uses: with a null set it only counts the stored requests and ignores size, and with a
// set it copies up to size entries. The count may include expired requests, so the copying call
// can return fewer.
int32_t RTCPReceiver::TMMBRReceived(uint32_t size, uint32_t acc_num_candidates,
                                    TMMBRSet* candidate_set) const {
  CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
  uint32_t num = acc_num_candidates;
  const int64_t now = clock_->NowMs();
  // Copying removes expired requests on the way, so this const method needs write access to the
  // records.
  auto& infos = const_cast<std::map<uint32_t, RTCPReceiveInformation>&>(received_info_map_);
  if (candidate_set != nullptr) {
    for (auto it = infos.begin(); num < size && it != infos.end(); ++it) {
      RTCPReceiveInformation& receive_info = it->second;
      // An expired entry is removed; the one moving into its place waits for the next update.
      for (uint32_t i = 0; num < size && i < receive_info.TmmbrSet.lengthOfSet(); ++i) {
        // The slot index moves on only when an entry was really written, which keeps the candidate
        // set free of gaps.
        if (receive_info.GetTMMBRSet(i, num, candidate_set, now) == 0) ++num;
      }
    }
  } else {
    for (const auto& entry : infos) num += entry.second.TmmbrSet.lengthOfSet();
  }
  return static_cast<int32_t>(num);
}

// The search runs under the receiver lock, so the input path and the process thread never
// share the candidate and bounding sets; the module and the observer get a copy after it.
void RTCPReceiver::UpdateTMMBR() {
  TMMBRSet bounding_copy;
  int32_t num_bounding_set = 0;
  uint32_t bitrate_kbit = 0;
  bool have_minimum = false;
  {
    CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
    // Takes the receiver lock a second time on the same thread, so that lock has to be re-entrant.
    // Counting and copying under one outer lock also means no request can be added between the two
    // calls.
    const int32_t size = TMMBRReceived(0, 0, nullptr);
    if (size > 0) {
      TMMBRSet* candidate_set = VerifyAndAllocateCandidateSet(static_cast<uint32_t>(size));
      TMMBRReceived(static_cast<uint32_t>(size), 0, candidate_set);
    } else {
      // The search still runs with no candidates, so that a limit that has gone away leads to an
      // empty set and the module is told below.
      VerifyAndAllocateCandidateSet(0);
    }
    TMMBRSet* bounding_set = nullptr;
    num_bounding_set = FindTMMBRBoundingSet(bounding_set);
    if (num_bounding_set == -1) {
      Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "Failed to find TMMBR bounding set.");
      // On failure the module keeps the TMMBN it had, and the observer hears nothing.
      return;
    }
    if (num_bounding_set > 0 && bounding_set != nullptr) {
      bounding_copy.VerifyAndAllocateSet(bounding_set->sizeOfSet());
      for (uint32_t i = 0; i < bounding_set->lengthOfSet(); ++i) {
        bounding_copy.SetEntry(i, bounding_set->Tmmbr(i), bounding_set->PacketOH(i),
                               bounding_set->Ssrc(i));
      }
      have_minimum = CalcMinBitRate(&bitrate_kbit);
    }
  }
  // Null tells the module that no bounding set applies any more. The copy lives on this stack
  // frame, so the pointer is good only during the call.
  if (rtp_rtcp_ != nullptr) rtp_rtcp_->SetTMMBN(num_bounding_set > 0 ? &bounding_copy : nullptr);
  // With no limit in force there is no bitrate to report, so the observer is left alone.
  if (num_bounding_set == 0 || !have_minimum) return;
  CriticalSectionScoped lock(critical_section_feedbacks_.get());
  // The set works in kbit/s while the observer takes bit/s: 256 becomes 256000.
  if (cb_rtcp_bandwidth_observer_)
    cb_rtcp_bandwidth_observer_->OnReceivedEstimatedBitrate(bitrate_kbit * 1000);
}

// Second step after IncomingRTCPPacket, to be called with the info it filled. Module calls come
// first and run without either lock; the observer calls then share one hold of the feedback lock.
void RTCPReceiver::TriggerCallbacksFromRTCPPacket(RTCPPacketInformation& info) {
  if (info.rtcpPacketTypeFlags & kRtcpTmmbr) {
    Trace::Add(kTraceInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming TMMBR to id:%d", id_);
    // Has to come before the feedback lock below, because UpdateTMMBR takes both the receiver and
    // the feedback lock itself.
    UpdateTMMBR();
  }
  uint32_t local_ssrc;
  {
    CriticalSectionScoped lock(critical_section_rtcp_receiver_.get());
    // Copied under its own lock so that the callbacks below use one consistent SSRC without
    // holding the receiver lock.
    local_ssrc = main_ssrc_;
  }
  if (rtp_rtcp_ != nullptr) {
    if (info.rtcpPacketTypeFlags & kRtcpSrReq) rtp_rtcp_->OnRequestSendReport();
    if ((info.rtcpPacketTypeFlags & kRtcpNack) && !info.nackSequenceNumbers.empty()) {
      Trace::Add(kTraceInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming NACK length:%d",
                 static_cast<int>(info.nackSequenceNumbers.size()));
      rtp_rtcp_->OnReceivedNACK(info.nackSequenceNumbers);
    }
  }
  CriticalSectionScoped lock(critical_section_feedbacks_.get());
  if (cb_rtcp_intra_frame_observer_ != nullptr) {
    // PLI and FIR together lead to a single key frame request; only the log line tells them apart,
    // and PLI wins there.
    if (info.rtcpPacketTypeFlags & (kRtcpPli | kRtcpFir)) {
      if (info.rtcpPacketTypeFlags & kRtcpPli) {
        Trace::Add(kTraceInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming PLI from SSRC:0x%x",
                   info.remoteSSRC);
      } else {
        Trace::Add(kTraceInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming FIR from SSRC:0x%x",
                   info.remoteSSRC);
      }
      cb_rtcp_intra_frame_observer_->OnReceivedIntraFrameRequest(local_ssrc);
    }
    if (info.rtcpPacketTypeFlags & kRtcpSli)
      cb_rtcp_intra_frame_observer_->OnReceivedSLI(local_ssrc, info.sliPictureId);
    if (info.rtcpPacketTypeFlags & kRtcpRpsi)
      cb_rtcp_intra_frame_observer_->OnReceivedRPSI(local_ssrc, info.rpsiPictureId);
  }
  if (cb_rtcp_bandwidth_observer_) {
    if (info.rtcpPacketTypeFlags & kRtcpRemb) {
      Trace::Add(kTraceInfo, kTraceRtpRtcp, id_, "SIG [RTCP] Incoming REMB:%d",
                 info.receiverEstimatedMaxBitrate);
      cb_rtcp_bandwidth_observer_->OnReceivedEstimatedBitrate(info.receiverEstimatedMaxBitrate);
    }
    // An SR counts as well because it can carry report blocks; info.report_blocks holds those that
    // HandleReportBlock accepted from this packet.
    if (info.rtcpPacketTypeFlags & (kRtcpSr | kRtcpRr)) {
      cb_rtcp_bandwidth_observer_->OnReceivedRtcpReceiverReport(info.report_blocks, info.rtt,
                                                                clock_->NowMs());
    }
  }
  if (cb_rtcp_feedback_ != nullptr) {
    if (!(info.rtcpPacketTypeFlags & kRtcpSr))
      cb_rtcp_feedback_->OnReceiveReportReceived(id_, info.remoteSSRC);
    if (info.rtcpPacketTypeFlags & kRtcpXrVoipMetric)
      cb_rtcp_feedback_->OnXRVoIPMetricReceived(id_, info.VoIPMetric.get());
    if (info.rtcpPacketTypeFlags & kRtcpApp) {
      // The data pointer belongs to info, so it is valid only as long as info is left unchanged.
      cb_rtcp_feedback_->OnApplicationDataReceived(
          id_, info.applicationSubType, info.applicationName,
          static_cast<uint16_t>(info.applicationData.size()), info.applicationData.data());
    }
  }
}

}  // namespace TavroRTC
