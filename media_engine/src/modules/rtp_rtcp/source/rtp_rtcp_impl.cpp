/*
 * Runs one RTP/RTCP session endpoint by tying together an RTP sender, an RTCP sender and an RTCP
 * receiver, and keeping their SSRC, timestamps and status in step. A module may be the default
 * module of several children, in which case media, target rates and some settings are routed to
 * the children instead of its own sender. Process is meant to be called periodically and drives
 * statistics, RTT updates and reports. Incoming RTCP goes through the parser into the receiver,
 * whose callbacks can lead back to retransmissions or new reports. The child list is guarded by
 * two locks, taken parent before child.
 */
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"

#include <algorithm>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "modules/rtp_rtcp/source/rtp_sender_audio.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
const int64_t kProcessIntervalMs = 5;
const int64_t kRttProcessIntervalMs = 1000;
// While sending, Process logs a warning if no receiver report arrives, or none shows progress,
// within this interval. Audio is given five times as long as video.
const int64_t kRtcpIntervalAudioMs = 5000;
const int64_t kRtcpIntervalVideoMs = 1000;
// Upper limit accepted by SetMaxTransferUnit; a larger value is refused and not clamped.
const uint16_t kMaxMtu = 1400;
const uint16_t kMaxDataPayloadLength = 1372;  // 1400 bytes less UDP/IPv4 overhead
// Each overhead is the IP header plus the transport header: 20 + 8 for UDP over IPv4, 40 + 8 for
// UDP over IPv6, 20 + 20 for TCP over IPv4 and 40 + 20 for TCP over IPv6. IP and TCP options are
// not counted.
const uint16_t kOverheadUdpIpv4 = 28;
const uint16_t kOverheadUdpIpv6 = 48;
const uint16_t kOverheadTcpIpv4 = 40;
const uint16_t kOverheadTcpIpv6 = 60;
// Cap on the sequence numbers SendNACK puts in one request. What is left over can follow in a
// later call.
const int kMaxNackPerRequest = 253;
const uint32_t kNackWaitWithoutRttMs = 100;

// The shared objects that stand in where a creator passes none.
NullReceiveStatistics* SharedNullReceiveStatistics() {
  // Created on first use and never deleted, so the pointer stays valid for modules that are still
  // alive during program shutdown. Modules must not delete it.
  static NullReceiveStatistics* statistics = new NullReceiveStatistics();
  return statistics;
}

// Swallows telephone events, so the default configuration has a real object to receive them
// instead of a null pointer.
class NullRtpAudioFeedback : public RtpAudioFeedback {
 public:
  void OnTelephoneEvent(int32_t, uint8_t, uint16_t, uint8_t) override {}
};

RtpAudioFeedback* SharedNullAudioFeedback() {
  static NullRtpAudioFeedback* feedback = new NullRtpAudioFeedback();
  return feedback;
}
}  // namespace

// The two shared null objects are in place only as long as the creator leaves those fields alone;
// setting a field to null afterwards is not corrected. The clock is the one field that
// CreateRtpRtcp fills in when it is null.
RtpRtcp::Configuration::Configuration()
    : id(-1),
      audio(false),
      clock(nullptr),
      default_module(nullptr),
      receive_statistics(SharedNullReceiveStatistics()),
      outgoing_transport(nullptr),
      rtcp_feedback(nullptr),
      intra_frame_callback(nullptr),
      bandwidth_callback(nullptr),
      rtt_observer(nullptr),
      audio_messages(SharedNullAudioFeedback()),
      remote_bitrate_estimator(nullptr),
      paced_sender(nullptr),
      bc_manager(nullptr) {}

// Returns a new module that the caller owns. The constructor calls NowMs on the clock at once, so
// a null clock has to be replaced before construction.
RtpRtcp* RtpRtcp::CreateRtpRtcp(const RtpRtcp::Configuration& configuration) {
  if (configuration.clock != nullptr) return new ModuleRtpRtcpImpl(configuration);
  // The caller's configuration is const, so the system clock goes into a copy and the original
  // stays as it was.
  RtpRtcp::Configuration with_clock(configuration);
  with_clock.clock = Clock::GetSystemClock();
  return new ModuleRtpRtcpImpl(with_clock);
}

// Needs a non-null clock, which CreateRtpRtcp provides. The default module is cast without a
// runtime check, so it must itself be a ModuleRtpRtcpImpl. The overhead starts as plain UDP over
// IPv4 until SetTransportOverhead says otherwise.
ModuleRtpRtcpImpl::ModuleRtpRtcpImpl(const Configuration& configuration)
    : rtp_sender_(configuration.id, configuration.audio, configuration.clock,
                  configuration.outgoing_transport, configuration.audio_messages,
                  configuration.paced_sender, configuration.bc_manager),
      rtcp_sender_(configuration.id, configuration.audio, configuration.clock,
                   configuration.receive_statistics),
      rtcp_receiver_(configuration.id, configuration.clock, this),
      clock_(configuration.clock),
      id_(configuration.id),
      audio_(configuration.audio),
      collision_detected_(false),
      last_process_time_(configuration.clock->NowMs()),
      last_bitrate_process_time_(configuration.clock->NowMs()),
      last_rtt_process_time_(configuration.clock->NowMs()),
      packet_overhead_(kOverheadUdpIpv4),
      critical_section_module_ptrs_(CriticalSectionWrapper::Create()),
      critical_section_module_ptrs_feedback_(CriticalSectionWrapper::Create()),
      default_module_(static_cast<ModuleRtpRtcpImpl*>(configuration.default_module)),
      nack_last_time_sent_(0),
      nack_last_seq_number_sent_(0),
      simulcast_(false),
      key_frame_req_method_(kKeyFrameReqFirRtp),
      remote_bitrate_(configuration.remote_bitrate_estimator),
      rtt_observer_(configuration.rtt_observer) {
  send_video_codec_.codecType = 6;  // none until a codec is registered
  // The default module keeps a raw pointer to this one. The destructor takes it out again, so the
  // default module has to outlive its children.
  if (default_module_ != nullptr) default_module_->RegisterChildModule(this);
  rtcp_receiver_.RegisterRtcpObservers(configuration.intra_frame_callback,
                                       configuration.bandwidth_callback,
                                       configuration.rtcp_feedback);
  rtcp_sender_.RegisterSendTransport(configuration.outgoing_transport);
  // The RTP sender is the source of the SSRC. Both RTCP halves are given the same value, since
  // reports must name the stream that is being sent and the receiver must recognise reports about
  // it.
  const uint32_t ssrc = rtp_sender_.SSRC();
  rtcp_sender_.SetSSRC(ssrc);
  SetRtcpReceiverSsrcs(ssrc);
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s created", "ModuleRtpRtcpImpl");
}

// Children must be destroyed before their default module, because they call DeRegisterChildModule
// on it from this destructor. The check catches a default module that still has children.
ModuleRtpRtcpImpl::~ModuleRtpRtcpImpl() {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "~ModuleRtpRtcpImpl");
  {
    // The lock is held only for the check and dropped before the default module is called.
    // Elsewhere a parent holds its own lock while calling into a child that takes its lock, so
    // holding this one while taking the parent's would reverse that order and could deadlock.
    CriticalSectionScoped lock(critical_section_module_ptrs_.get());
    TAVRO_CHECK(child_modules_.empty()) << "child_modules_.empty()";
  }
  if (default_module_ != nullptr) default_module_->DeRegisterChildModule(this);
}

// The lock is released on return, so the answer is a snapshot. Code that goes on to walk
// child_modules_ has to take a lock again for the walk.
bool ModuleRtpRtcpImpl::HasChildren() const {
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  return !child_modules_.empty();
}

// Changes to the list take both locks, so a reader is protected by holding either one: BitrateSent
// uses the feedback lock and the other readers use the first. Take them in this same order
// wherever both are needed.
void ModuleRtpRtcpImpl::RegisterChildModule(RtpRtcp* module) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterChildModule(module:0x%x)",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  CriticalSectionScoped feedback(critical_section_module_ptrs_feedback_.get());
  child_modules_.push_back(static_cast<ModuleRtpRtcpImpl*>(module));
}

void ModuleRtpRtcpImpl::DeRegisterChildModule(RtpRtcp* module) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "DeRegisterChildModule(module:0x%x)",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(module)));
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  CriticalSectionScoped feedback(critical_section_module_ptrs_feedback_.get());
  // A module that is not in the list is ignored, so removing it twice does no harm.
  auto it = std::find(child_modules_.begin(), child_modules_.end(), module);
  if (it != child_modules_.end()) child_modules_.erase(it);
}

int32_t ModuleRtpRtcpImpl::ChangeInstanceId(int32_t /*id*/) { return 0; }

// Milliseconds left until Process is due again. If Process last ran at 1000, the result is 2 at
// 1003 and -5 at 1010; zero or a negative value means it is due or overdue.
int32_t ModuleRtpRtcpImpl::TimeUntilNextProcess() {
  const int64_t now = clock_->NowMs();
  return static_cast<int32_t>(kProcessIntervalMs - (now - last_process_time_));
}

// Does the periodic work and returns 0. The time is read once, so the interval checks below
// compare against the same moment.
int32_t ModuleRtpRtcpImpl::Process() {
  const int64_t now = clock_->NowMs();
  last_process_time_ = now;
  // Runs when at least 10 ms have passed since the last update: with the last one at 1000, 1009 is
  // too early and 1010 passes.
  if (now > last_bitrate_process_time_ + 9) {
    rtp_sender_.BitrateSent();  // brings the rate statistics up to now
    rtp_sender_.NackBitrate();
    last_bitrate_process_time_ = now;
  }
  // A default module with children leaves RTT updates and reports to them, since the children are
  // what sends the media. Process does not call the children, so they need their own periodic
  // calls.
  if (!HasChildren()) {
    if (rtcp_sender_.Sending()) {
      // Recomputes the RTT at most once per 1000 ms, and only if a receiver report has arrived
      // since the last time. Without a new report the old values would merely be announced again.
      if (rtcp_receiver_.LastReceivedReceiverReport() > last_rtt_process_time_ &&
          now > last_rtt_process_time_ + kRttProcessIntervalMs - 1) {
        last_rtt_process_time_ = now;
        std::vector<RTCPReportBlock> blocks;
        rtcp_receiver_.StatisticsReceived(&blocks);
        uint16_t max_rtt = 0;
        for (const RTCPReportBlock& block : blocks) {
          // Reset for each block, so that a block for which no RTT is written counts as 0 and does
          // not inherit the value of the previous one.
          uint16_t rtt = 0;
          rtcp_receiver_.RTT(block.remoteSSRC, &rtt, nullptr, nullptr, nullptr);
          max_rtt = std::max(rtt, max_rtt);
        }
        // The observer gets the worst RTT among the reporting receivers: 40, 0 and 75 give 75. A
        // maximum of 0 means that no RTT is known yet, and nothing is announced.
        if (rtt_observer_ != nullptr && max_rtt != 0) rtt_observer_->OnRttUpdate(max_rtt);
      }
      const int64_t interval = audio_ ? kRtcpIntervalAudioMs : kRtcpIntervalVideoMs;
      // The two timeouts only produce log lines. The second is tested only if reports do arrive,
      // and covers the case where the highest sequence number in them stands still.
      if (rtcp_receiver_.RtcpRrTimeout(interval)) {
        TAVRO_LOG(LS_WARNING) << "Process" << ": " << "Timeout: No RTCP RR received.";
      } else if (rtcp_receiver_.RtcpRrSequenceNumberTimeout(interval)) {
        TAVRO_LOG(LS_WARNING) << "Process" << ": "
                        << "Timeout: No increase in RTCP RR extended highest sequence number.";
      }
      if (remote_bitrate_ != nullptr && rtcp_sender_.TMMBR()) {
        std::vector<unsigned int> ssrcs;
        unsigned int target_bitrate = 0;
        if (remote_bitrate_->LatestEstimate(&ssrcs, &target_bitrate)) {
          // The estimate covers the received streams together, so each gets an equal share: 900000
          // over 3 SSRCs gives 300000. The test for an empty list avoids a division by zero.
          if (!ssrcs.empty()) target_bitrate /= ssrcs.size();
          rtcp_sender_.SetTargetBitrate(target_bitrate);
        }
      }
    }
    // Placed outside the sending branch, because a module that only receives must report too.
    if (rtcp_sender_.TimeToSendRTCPReport()) rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);
  }
  // Runs for default modules as well. When the timers report a change, the TMMBR state is worked
  // out anew.
  if (rtcp_receiver_.UpdateRTCPReceiveInformationTimers()) rtcp_receiver_.UpdateTMMBR();
  return 0;
}

// Collects what the RTCP sender needs to know about the RTP stream, as it holds no reference to
// the RTP sender. It is built afresh for each SendRTCP call so the counters are current. The
// numbers are those of this module's own sender and leave out any children.
RTCPSender::FeedbackState ModuleRtpRtcpImpl::GetFeedbackState() {
  RTCPSender::FeedbackState state;
  state.send_payload_type = static_cast<uint8_t>(rtp_sender_.PayloadType());
  state.frequency_hz = static_cast<uint32_t>(rtp_sender_.SendPayloadFrequency());
  state.packet_count_sent = rtp_sender_.Packets();
  state.byte_count_sent = rtp_sender_.Bytes();
  return state;
}

// Returns -1 for a missing buffer or a packet the parser rejects, and otherwise the receiver's own
// result. A 0 does not prove that the content was used, since a packet with the wrong version is
// dropped with 0 as well.
int32_t ModuleRtpRtcpImpl::IncomingRtcpPacket(const uint8_t* incoming_packet,
                                              uint16_t incoming_packet_length) {
  // Nothing is read of an empty or missing buffer.
  if (incoming_packet == nullptr || incoming_packet_length == 0) {
    Trace::Add(kTraceDebug, kTraceRtpRtcp, -1, "IncomingRtcpPacket invalid length");
    return -1;
  }
  if (incoming_packet_length == 8) {
    Trace::Add(kTraceDebug, kTraceRtpRtcp, -1, "IncomingRtcpPacket invalid length");
    return 0;
  }
  // The version is in the top two bits of the first byte: 0x81 >> 6 is 2 and passes, 0x41 >> 6 is
  // 1 and is dropped.
  if ((incoming_packet[0] >> 6) != 2) {
    Trace::Add(kTraceDebug, kTraceRtpRtcp, -1, "IncomingRtcpPacket invalid RTP version");
    return 0;
  }
  RTCPUtility::RTCPParserV2 parser(incoming_packet, incoming_packet_length, true);
  if (!parser.IsValid()) {
    Trace::Add(kTraceDebug, kTraceRtpRtcp, id_, "IncomingRtcpPacket invalid RTCP packet");
    return -1;
  }
  // The receiver first gathers the content of the whole packet in info. Callbacks run afterwards
  // and only on success, so observers do not act on a packet that failed halfway.
  RTCPHelp::RTCPPacketInformation info;
  const int32_t result = rtcp_receiver_.IncomingRTCPPacket(info, &parser);
  if (result == 0) rtcp_receiver_.TriggerCallbacksFromRTCPPacket(info);
  return result;
}

// Besides telling both RTCP halves about the remote source, this resolves an SSRC collision. Two
// sources in one session must not share an SSRC, so if the remote one equals ours, we move to a
// new one.
void ModuleRtpRtcpImpl::SetRemoteSSRC(uint32_t ssrc) {
  rtcp_sender_.SetRemoteSSRC(ssrc);
  rtcp_receiver_.SetRemoteSSRC(ssrc);
  if (ssrc != rtp_sender_.SSRC() || collision_detected_) return;
  // The remote side took our SSRC: change ours once, until sending restarts.
  collision_detected_ = true;
  const uint32_t new_ssrc = rtp_sender_.NewSSRC();
  // With 0 there is no new SSRC to announce, so the RTCP side keeps the one it has.
  if (new_ssrc == 0) return;
  // The BYE has to go out before SetSSRC below, so that it still carries the old SSRC and tells
  // the receivers which source is leaving. It is skipped when RTCP is off.
  if (rtcp_sender_.Status() != kRtcpOff) SendRTCP(kRtcpBye);
  rtcp_sender_.SetSSRC(new_ssrc);
  SetRtcpReceiverSsrcs(new_ssrc);
}

// Tells the RTCP receiver which SSRCs are ours. Retransmissions may use an SSRC of their own, and
// if it were missing from the set, reports about that stream would not be matched to us. It must
// be called again whenever the main SSRC changes.
void ModuleRtpRtcpImpl::SetRtcpReceiverSsrcs(uint32_t main_ssrc) {
  std::set<uint32_t> ssrcs;
  ssrcs.insert(main_ssrc);
  int rtx_mode = 0;
  uint32_t rtx_ssrc = 0;
  int rtx_payload_type = 0;
  rtp_sender_.RtxStatus(&rtx_mode, &rtx_ssrc, &rtx_payload_type);
  if (rtx_mode != 0) ssrcs.insert(rtx_ssrc);
  rtcp_receiver_.SetSsrcs(main_ssrc, ssrcs);
}

// The sender is given the space left after the packet overhead: an MTU of 1400 with the initial
// overhead of 28 leaves 1372 bytes.
int32_t ModuleRtpRtcpImpl::SetMaxTransferUnit(uint16_t mtu) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetMaxTransferUnit(%u)", mtu);
  if (mtu > kMaxMtu) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "Invalid in argument to SetMaxTransferUnit(%u)",
               mtu);
    return -1;
  }
  return rtp_sender_.SetMaxPayloadLength(static_cast<uint16_t>(mtu - packet_overhead_),
                                         packet_overhead_);
}

// Moves the boundary between headers and payload while the total packet size stays the same. Going
// from UDP over IPv4 with a payload of 1372 to TCP over IPv6 with 10 bytes of authentication makes
// the overhead 60 + 10 = 70 and the payload 1372 + 28 - 70 = 1330.
int32_t ModuleRtpRtcpImpl::SetTransportOverhead(bool tcp, bool ipv6,
                                                uint8_t authentication_overhead) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             "SetTransportOverhead(TCP:%d, IPV6:%d authentication_overhead:%u)", tcp, ipv6,
             authentication_overhead);
  uint16_t overhead = tcp ? (ipv6 ? kOverheadTcpIpv6 : kOverheadTcpIpv4)
                          : (ipv6 ? kOverheadUdpIpv6 : kOverheadUdpIpv4);
  overhead = static_cast<uint16_t>(overhead + authentication_overhead);
  if (overhead == packet_overhead_) return 0;
  // Uses the old overhead to recover the total size, so it must come before packet_overhead_ is
  // overwritten. The sum is done in 32 bits.
  const int32_t length =
      static_cast<int32_t>(rtp_sender_.MaxPayloadLength()) + packet_overhead_ - overhead;
  packet_overhead_ = overhead;
  return rtp_sender_.SetMaxPayloadLength(static_cast<uint16_t>(length), packet_overhead_);
}

uint16_t ModuleRtpRtcpImpl::MaxPayloadLength() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "MaxPayloadLength()");
  return rtp_sender_.MaxPayloadLength();
}

// Gives a payload size that fits every path a frame may take. Without children it is the sender's
// limit capped at 1372; with children it is the smallest of their limits, capped by this module's
// own sender.
uint16_t ModuleRtpRtcpImpl::MaxDataPayloadLength() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "MaxDataPayloadLength()");
  uint16_t min_length = kMaxDataPayloadLength;
  {
    CriticalSectionScoped lock(critical_section_module_ptrs_.get());
    if (!child_modules_.empty()) {
      // Starts at the largest 16-bit value so that the first child's limit replaces it. The cap of
      // 1372 still holds, because each child without children applies it to itself.
      min_length = 0xFFFF;
      for (ModuleRtpRtcpImpl* child : child_modules_)
        min_length = std::min(min_length, child->MaxDataPayloadLength());
    }
  }
  return std::min(min_length, rtp_sender_.MaxDataPayloadLength());
}

int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const RtpAudioCodecSpec& voice_codec) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             "RegisterSendPayload(pl_name:%s pl_type:%d frequency:%u)", voice_codec.plname,
             voice_codec.pltype, voice_codec.plfreq);
  // A negative rate is handed on as 0, since the sender takes no negative rates here.
  return rtp_sender_.RegisterPayload(voice_codec.plname, static_cast<int8_t>(voice_codec.pltype),
                                     static_cast<uint32_t>(voice_codec.plfreq),
                                     static_cast<uint8_t>(voice_codec.channels),
                                     voice_codec.rate < 0 ? 0 : voice_codec.rate);
}

// Also decides how a default module routes frames and bitrates: more than one simulcast stream
// sets simulcast_, which SendOutgoingData and SetTargetSendBitrate read. It should therefore be
// called before either of them.
int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const VideoCodec& video_codec) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RegisterSendPayload(pl_name:%s pl_type:%d)",
             video_codec.payloadName, video_codec.payloadType);
  send_video_codec_ = video_codec;
  simulcast_ = video_codec.simulcastStreamCount > 1;
  // The buffer is zeroed and at most kRtpPayloadNameSize - 1 characters are copied. The last byte
  // stays zero, so the name is terminated even when strncpy cuts it short.
  char name[kRtpPayloadNameSize] = {};
  strncpy(name, video_codec.payloadName, kRtpPayloadNameSize - 1);
  // Video uses the customary 90 kHz RTP clock whatever the codec, and has no audio channels, hence
  // the 0.
  return rtp_sender_.RegisterPayload(name, static_cast<int8_t>(video_codec.payloadType), 90000, 0,
                                     video_codec.maxBitrate);
}

int32_t ModuleRtpRtcpImpl::DeRegisterSendPayload(int8_t payload_type) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "DeRegisterSendPayload(%d)", payload_type);
  return rtp_sender_.DeRegisterSendPayload(payload_type);
}

int32_t ModuleRtpRtcpImpl::RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id) {
  return rtp_sender_.RegisterExtension(type, id);
}

int32_t ModuleRtpRtcpImpl::DeregisterSendRtpHeaderExtension(RTPExtensionType type) {
  return rtp_sender_.DeregisterExtension(type);
}

uint32_t ModuleRtpRtcpImpl::StartTimestamp() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "StartTimestamp()");
  return rtp_sender_.StartTimestamp();
}

// Both senders need the same offset, because sender reports relate wall-clock time to RTP
// timestamps. If the two differed, receivers would synchronise audio and video wrongly.
int32_t ModuleRtpRtcpImpl::SetStartTimestamp(uint32_t timestamp) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetStartTimestamp(%d)", timestamp);
  rtcp_sender_.SetStartTimestamp(timestamp);
  rtp_sender_.SetStartTimestamp(timestamp, true);
  return 0;
}

uint16_t ModuleRtpRtcpImpl::SequenceNumber() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SequenceNumber()");
  return rtp_sender_.SequenceNumber();
}

int32_t ModuleRtpRtcpImpl::SetSequenceNumber(uint16_t seq) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSequenceNumber(%d)", seq);
  rtp_sender_.SetSequenceNumber(seq);
  return 0;
}

uint32_t ModuleRtpRtcpImpl::SSRC() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SSRC()");
  return rtp_sender_.SSRC();
}

// Sets the SSRC in all three places that hold it. Leaving one out would make reports and media
// disagree about the stream.
int32_t ModuleRtpRtcpImpl::SetSSRC(uint32_t ssrc) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSSRC(%d)", ssrc);
  rtp_sender_.SetSSRC(ssrc);
  rtcp_sender_.SetSSRC(ssrc);
  SetRtcpReceiverSsrcs(ssrc);
  return 0;
}

int32_t ModuleRtpRtcpImpl::CSRCs(uint32_t arr_of_csrc[kRtpCsrcSize]) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "CSRCs()");
  return rtp_sender_.CSRCs(arr_of_csrc);
}

// With children, the list is passed on to them and this module's own senders are left alone. The
// child calls are made with this module's lock held, and each child then takes its own.
int32_t ModuleRtpRtcpImpl::SetCSRCs(const uint32_t arr_of_csrc[kRtpCsrcSize], uint8_t arr_length) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetCSRCs(arr_length:%d)", arr_length);
  {
    CriticalSectionScoped lock(critical_section_module_ptrs_.get());
    if (!child_modules_.empty()) {
      for (ModuleRtpRtcpImpl* child : child_modules_) child->SetCSRCs(arr_of_csrc, arr_length);
      return 0;
    }
  }
  const uint8_t count = std::min<uint8_t>(arr_length, kRtpCsrcSize);
  for (uint8_t i = 0; i < count; ++i)
    Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "\tidx:%d CSRC:%u", i, arr_of_csrc[i]);
  rtcp_sender_.SetCSRCs(arr_of_csrc, arr_length);
  rtp_sender_.SetCSRCs(arr_of_csrc, count);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SetCSRCStatus(bool include) {
  rtcp_sender_.SetCSRCStatus(include);
  rtp_sender_.IncludeCsrcs(include);
  return 0;
}

// Changes the RTP sender only. The RTCP receiver learns of the RTX SSRC the next time
// SetRtcpReceiverSsrcs runs, which happens in SetSSRC, in SetSendingStatus on a change, and after
// an SSRC collision.
void ModuleRtpRtcpImpl::SetRtxSendStatus(int mode, bool set_ssrc, uint32_t ssrc) {
  rtp_sender_.SetRtxStatus(mode, set_ssrc, ssrc);
}

void ModuleRtpRtcpImpl::SetRtxSendPayloadType(int payload_type) {
  rtp_sender_.SetRtxPayloadType(payload_type);
}

void ModuleRtpRtcpImpl::RtxSendStatus(int* mode, uint32_t* ssrc, int* payload_type) const {
  rtp_sender_.RtxStatus(mode, ssrc, payload_type);
}

// A call that changes nothing returns early, so it does not clear the collision flag either. On a
// real change, the RTCP sender is switched first with the counters as they stand before the RTP
// sender changes.
int32_t ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             sending ? "SetSendingStatus(sending)" : "SetSendingStatus(stopped)");
  if (rtcp_sender_.Sending() == sending) return 0;
  rtcp_sender_.SetSendingStatus(GetFeedbackState(), sending);
  // Allows one more automatic SSRC change in SetRemoteSSRC for the new sending period.
  collision_detected_ = false;
  rtp_sender_.SetSendingStatus(sending);
  // Taken from the RTP sender after it has started, so that reports use the offset its packets
  // really carry.
  if (sending) rtcp_sender_.SetStartTimestamp(rtp_sender_.StartTimestamp());
  // Read only after the switch: if the RTP sender picked another SSRC while changing state, the
  // RTCP side follows it here.
  const uint32_t ssrc = rtp_sender_.SSRC();
  rtcp_sender_.SetSSRC(ssrc);
  SetRtcpReceiverSsrcs(ssrc);
  return 0;
}

bool ModuleRtpRtcpImpl::Sending() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "Sending()");
  return rtcp_sender_.Sending();
}

// Separate from SetSendingStatus, which governs RTCP and what Sending returns. This flag decides
// whether SendingMedia is true, and so whether a default module hands frames to this one.
int32_t ModuleRtpRtcpImpl::SetSendingMediaStatus(bool sending) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             sending ? "SetSendingMediaStatus(sending)" : "SetSendingMediaStatus(stopped)");
  rtp_sender_.SetSendingMediaStatus(sending);
  return 0;
}

// A default module counts as sending media when at least one child is. The state of its own sender
// is then not considered.
bool ModuleRtpRtcpImpl::SendingMedia() const {
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  if (child_modules_.empty()) return rtp_sender_.SendingMedia();
  for (ModuleRtpRtcpImpl* child : child_modules_)
    if (child->rtp_sender_.SendingMedia()) return true;
  return false;
}

// Reports this module's rates or, with children, the sums over them. Each output pointer may be
// null and is then skipped.
void ModuleRtpRtcpImpl::BitrateSent(uint32_t* total_rate, uint32_t* video_rate,
                                    uint32_t* fec_rate, uint32_t* nack_rate) const {
  // The sender's rate methods are not const, as reading a rate can also update its statistics,
  // while this method is. The cast bridges the two.
  RTPSender& sender = const_cast<RTPSender&>(rtp_sender_);
  if (!HasChildren()) {
    if (total_rate) *total_rate = sender.BitrateSent();
    if (video_rate) *video_rate = sender.VideoBitrate();
    if (fec_rate) *fec_rate = sender.FecBitrate();
    if (nack_rate) *nack_rate = sender.NackBitrate();
    return;
  }
  // The feedback lock alone is enough to keep the list steady, because registering and removing a
  // child take both locks.
  CriticalSectionScoped lock(critical_section_module_ptrs_feedback_.get());
  uint32_t totals[4] = {0, 0, 0, 0};
  for (ModuleRtpRtcpImpl* child : child_modules_) {
    uint32_t rates[4] = {0, 0, 0, 0};
    child->BitrateSent(&rates[0], &rates[1], &rates[2], &rates[3]);
    for (int i = 0; i < 4; ++i) totals[i] += rates[i];
  }
  if (total_rate) *total_rate = totals[0];
  if (video_rate) *video_rate = totals[1];
  if (fec_rate) *fec_rate = totals[2];
  if (nack_rate) *nack_rate = totals[3];
}

// Sends a frame through this module's own sender or, for a default module, through its children.
// With simulcast exactly one child gets the frame; without it, each child that is sending media
// does. The result is -1 if no child took it.
int32_t ModuleRtpRtcpImpl::SendOutgoingData(FrameType frame_type, int8_t payload_type,
                                            uint32_t time_stamp, int64_t capture_time_ms,
                                            const uint8_t* payload_data, uint32_t payload_size,
                                            const RTPFragmentationHeader* fragmentation,
                                            const RTPVideoHeader* rtp_video_hdr,
                                            uint32_t frame_number, uint32_t stream_index) {
  // Comes before any report is sent, so a sender report issued in this same call can already
  // relate this frame's timestamp to its capture time.
  rtcp_sender_.SetLastRtpTime(time_stamp, capture_time_ms);
  if (!HasChildren()) {
    // A report that is due goes out ahead of the media. The RTCP sender is told about key frames
    // because they can influence when a report is due.
    if (rtcp_sender_.TimeToSendRTCPReport(frame_type == kVideoFrameKey))
      rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);
    return rtp_sender_.SendOutgoingData(frame_type, payload_type, time_stamp, capture_time_ms,
                                        payload_data, payload_size, fragmentation, nullptr,
                                        rtp_video_hdr ? &rtp_video_hdr->codecHeader : nullptr,
                                        frame_number, stream_index);
  }
  // Children do not get the caller's frame number or stream index; they receive this all-ones
  // value and index 0 instead.
  const uint32_t kChildFrameNumber = static_cast<uint32_t>(-1);
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  if (simulcast_) {
    // The stream index is in the video header, so without one there is no way to choose a child.
    if (rtp_video_hdr == nullptr) return -1;
    int passed = 0;
    for (ModuleRtpRtcpImpl* child : child_modules_) {
      if (!child->SendingMedia()) continue;
      // simulcastIdx counts only children that are sending media. With children A, B and C, where
      // B is stopped, index 1 skips A, passes over B without counting it and sends on C.
      if (passed < rtp_video_hdr->simulcastIdx) {
        ++passed;
        continue;
      }
      Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
                 "SendOutgoingData(SimulcastIdx:%u size:%u, ssrc:0x%x)",
                 rtp_video_hdr->simulcastIdx, payload_size, child->rtp_sender_.SSRC());
      return child->SendOutgoingData(frame_type, payload_type, time_stamp, capture_time_ms,
                                     payload_data, payload_size, fragmentation, rtp_video_hdr,
                                     kChildFrameNumber, 0);
    }
    // Reached when fewer children are sending than the index asks for.
    return -1;
  }
  int32_t result = -1;
  for (ModuleRtpRtcpImpl* child : child_modules_) {
    if (child->SendingMedia()) {
      // Overwritten for each sending child, so the caller sees the result of the last one.
      result = child->SendOutgoingData(frame_type, payload_type, time_stamp, capture_time_ms,
                                       payload_data, payload_size, fragmentation, rtp_video_hdr,
                                       kChildFrameNumber, 0);
    }
  }
  return result;
}

// Finds the sender that owns the SSRC and lets it send the stored packet. If none matches, or the
// matching one has stopped sending media, the answer is true, the same as for a packet that has
// been dealt with.
bool ModuleRtpRtcpImpl::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                         int64_t capture_time_ms) {
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  if (child_modules_.empty()) {
    if (rtp_sender_.SendingMedia() && rtp_sender_.SSRC() == ssrc)
      return rtp_sender_.TimeToSendPacket(sequence_number, capture_time_ms);
    return true;
  }
  for (ModuleRtpRtcpImpl* child : child_modules_) {
    if (child->rtp_sender_.SendingMedia() && child->rtp_sender_.SSRC() == ssrc)
      return child->rtp_sender_.TimeToSendPacket(sequence_number, capture_time_ms);
  }
  return true;
}

// Padding is not divided among the children: the first one that is sending media gets the whole
// request and its result is returned. With nobody sending, the result is 0.
int ModuleRtpRtcpImpl::TimeToSendPadding(int bytes) {
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  if (child_modules_.empty()) {
    return rtp_sender_.SendingMedia() ? rtp_sender_.TimeToSendPadding(bytes) : 0;
  }
  for (ModuleRtpRtcpImpl* child : child_modules_) {
    if (child->rtp_sender_.SendingMedia()) return child->rtp_sender_.TimeToSendPadding(bytes);
  }
  return 0;
}

// The sender's status decides whether RTCP is off. Otherwise the receiver's mode is returned,
// which SetRTCPStatus keeps equal to the sender's.
RTCPMethod ModuleRtpRtcpImpl::RTCP() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RTCP()");
  if (rtcp_sender_.Status() == kRtcpOff) return kRtcpOff;
  return rtcp_receiver_.Status();
}

int32_t ModuleRtpRtcpImpl::SetRTCPStatus(RTCPMethod method) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetRTCPStatus(%d)", method);
  // The sender goes first because it can refuse. On failure the receiver is not touched, so the
  // two keep the same mode.
  if (rtcp_sender_.SetRTCPStatus(method) != 0) return -1;
  rtcp_receiver_.SetRTCPStatus(method);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SetCNAME(const char c_name[kRtcpCnameSizeInterface]) {
  // A null name is logged as an empty string, since %s must not be given a null pointer. The
  // sender still gets the pointer as it came.
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetCNAME(%s)", c_name ? c_name : "");
  return rtcp_sender_.SetCNAME(c_name);
}

int32_t ModuleRtpRtcpImpl::CNAME(char c_name[kRtcpCnameSizeInterface]) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "CNAME()");
  return rtcp_sender_.CNAME(c_name);
}

int32_t ModuleRtpRtcpImpl::RemoteCNAME(uint32_t remote_ssrc,
                                       char c_name[kRtcpCnameSizeInterface]) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteCNAME(SSRC:%u)", remote_ssrc);
  return rtcp_receiver_.CNAME(remote_ssrc, c_name);
}

int32_t ModuleRtpRtcpImpl::RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                                     uint32_t* rtcp_arrival_time_secs,
                                     uint32_t* rtcp_arrival_time_frac,
                                     uint32_t* rtcp_timestamp) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteNTP()");
  return rtcp_receiver_.NTP(received_ntp_secs, received_ntp_frac, rtcp_arrival_time_secs,
                            rtcp_arrival_time_frac, rtcp_timestamp);
}

int32_t ModuleRtpRtcpImpl::AddMixedCNAME(uint32_t ssrc, const char c_name[kRtcpCnameSizeInterface]) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "AddMixedCNAME(SSRC:%u)", ssrc);
  return rtcp_sender_.AddMixedCNAME(ssrc, c_name);
}

int32_t ModuleRtpRtcpImpl::RemoveMixedCNAME(uint32_t ssrc) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoveMixedCNAME(SSRC:%u)", ssrc);
  return rtcp_sender_.RemoveMixedCNAME(ssrc);
}

int32_t ModuleRtpRtcpImpl::RTT(uint32_t remote_ssrc, uint16_t* rtt, uint16_t* avg_rtt,
                               uint16_t* min_rtt, uint16_t* max_rtt) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RTT()");
  return rtcp_receiver_.RTT(remote_ssrc, rtt, avg_rtt, min_rtt, max_rtt);
}

int32_t ModuleRtpRtcpImpl::ResetRTT(uint32_t remote_ssrc) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "ResetRTT(SSRC:%u)", remote_ssrc);
  return rtcp_receiver_.ResetRTT(remote_ssrc);
}

void ModuleRtpRtcpImpl::SetRtt(uint32_t rtt) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetRtt(rtt: %u)", rtt);
  // The receiver keeps the RTT in 16 bits, so values up to 65535 arrive unchanged.
  rtcp_receiver_.SetRTT(static_cast<uint16_t>(rtt));
}

int32_t ModuleRtpRtcpImpl::SendRTCP(uint32_t rtcp_packet_type) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SendRTCP(0x%x)", rtcp_packet_type);
  return rtcp_sender_.SendRTCP(GetFeedbackState(), rtcp_packet_type);
}

// The 0 and nullptr fill the NACK count and list, which this message does not use; SendNACK fills
// the same two positions.
int32_t ModuleRtpRtcpImpl::SendRTCPReferencePictureSelection(uint64_t picture_id) {
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpRpsi, 0, nullptr, false, picture_id);
}

int32_t ModuleRtpRtcpImpl::SendRTCPSliceLossIndication(uint8_t picture_id) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SendRTCPSliceLossIndication (picture_id:%d)",
             picture_id);
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpSli, 0, nullptr, false, picture_id);
}

int32_t ModuleRtpRtcpImpl::ResetSendDataCountersRTP() {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "ResetSendDataCountersRTP()");
  rtp_sender_.ResetDataCounters();
  return 0;
}

// Either pointer may be null if the caller wants only one of the counters.
int32_t ModuleRtpRtcpImpl::DataCountersRTP(uint32_t* bytes_sent, uint32_t* packets_sent) const {
  if (bytes_sent) *bytes_sent = rtp_sender_.Bytes();
  if (packets_sent) *packets_sent = rtp_sender_.Packets();
  return 0;
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(RTCPSenderInfo* sender_info) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteRTCPStat()");
  return rtcp_receiver_.SenderInfoReceived(sender_info);
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(std::vector<RTCPReportBlock>* receive_blocks) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoteRTCPStat()");
  return rtcp_receiver_.StatisticsReceived(receive_blocks);
}

int32_t ModuleRtpRtcpImpl::AddRTCPReportBlock(uint32_t ssrc, const RTCPReportBlock* receive_block) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "AddRTCPReportBlock()");
  return rtcp_sender_.AddExternalReportBlock(ssrc, receive_block);
}

int32_t ModuleRtpRtcpImpl::RemoveRTCPReportBlock(uint32_t ssrc) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RemoveRTCPReportBlock()");
  return rtcp_sender_.RemoveExternalReportBlock(ssrc);
}

int32_t ModuleRtpRtcpImpl::SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                                          const uint8_t* data, uint16_t length) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             "SetRTCPApplicationSpecificData(sub_type:%d name:0x%x)", sub_type, name);
  return rtcp_sender_.SetApplicationSpecificData(sub_type, name, data, length);
}

int32_t ModuleRtpRtcpImpl::SetRTCPVoIPMetrics(const RTCPVoIPMetric* voip_metric) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetRTCPVoIPMetrics()");
  return rtcp_sender_.SetRTCPVoIPMetrics(voip_metric);
}

bool ModuleRtpRtcpImpl::REMB() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "REMB()");
  return rtcp_sender_.REMB();
}

int32_t ModuleRtpRtcpImpl::SetREMBStatus(bool enable) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             enable ? "SetREMBStatus(enable)" : "SetREMBStatus(disable)");
  return rtcp_sender_.SetREMBStatus(enable);
}

int32_t ModuleRtpRtcpImpl::SetREMBData(uint32_t bitrate, const std::vector<uint32_t>& ssrcs) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetREMBData(bitrate:%d,?,?)", bitrate);
  return rtcp_sender_.SetREMBData(bitrate, static_cast<uint8_t>(ssrcs.size() % 256),
                                  ssrcs.empty() ? nullptr : ssrcs.data());
}

bool ModuleRtpRtcpImpl::IJ() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "IJ()");
  return rtcp_sender_.IJ();
}

int32_t ModuleRtpRtcpImpl::SetIJStatus(bool enable) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetIJStatus(%s)", enable ? "true" : "false");
  return rtcp_sender_.SetIJStatus(enable);
}

bool ModuleRtpRtcpImpl::TMMBR() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "TMMBR()");
  return rtcp_sender_.TMMBR();
}

int32_t ModuleRtpRtcpImpl::SetTMMBRStatus(bool enable) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             enable ? "SetTMMBRStatus(enable)" : "SetTMMBRStatus(disable)");
  return rtcp_sender_.SetTMMBRStatus(enable);
}

int ModuleRtpRtcpImpl::SelectiveRetransmissions() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SelectiveRetransmissions()");
  return rtp_sender_.SelectiveRetransmissions();
}

int ModuleRtpRtcpImpl::SetSelectiveRetransmissions(uint8_t settings) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSelectiveRetransmissions(%u)", settings);
  return rtp_sender_.SetSelectiveRetransmissions(settings);
}

// Shortest time between two full NACK requests: one and a half round trips plus 5 ms, so a
// retransmission has a chance to arrive first. An average of 100 gives 5 + 300 / 2 = 155. An
// average of 0 means none is known yet and gives 100.
int64_t ModuleRtpRtcpImpl::NackWaitTimeMs(uint16_t avg_rtt_ms) {
  return avg_rtt_ms == 0 ? kNackWaitWithoutRttMs : 5 + (avg_rtt_ms * 3) / 2;
}

// Requests retransmission of the listed packets while avoiding repeats. After the wait time the
// whole list is asked for again; before that, only entries after the last one requested. The
// caller should keep the list in the same order from call to call, as that entry is looked up by
// its position.
int32_t ModuleRtpRtcpImpl::SendNACK(const uint16_t* nack_list, uint16_t size) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SendNACK(size:%u)", size);
  // An empty list asks for nothing and must not be read.
  if (nack_list == nullptr || size == 0) return 0;
  // Stays 0 if the receiver has no RTT for the remote source, which selects the fixed wait in
  // NackWaitTimeMs.
  uint16_t avg_rtt = 0;
  rtcp_receiver_.RTT(rtcp_receiver_.RemoteSSRC(), nullptr, &avg_rtt, nullptr, nullptr);
  const int64_t wait_time = NackWaitTimeMs(avg_rtt);
  const int64_t now = clock_->NowMs();
  int start_id = 0;
  int nack_length = size;
  // The last send time is kept in 32 bits: compare the time elapsed since it modulo 2^32, so
  // the throttle still holds once the clock passes 2^32 ms (49.7 days of uptime).
  const uint32_t elapsed_ms = static_cast<uint32_t>(now) - nack_last_time_sent_;
  if (static_cast<int64_t>(elapsed_ms) > wait_time) {
    nack_last_time_sent_ = static_cast<uint32_t>(now);
  } else {
    // A NACK went out less than a round trip ago: send only what is new since.
    if (nack_list[size - 1] == nack_last_seq_number_sent_) return 0;
    // If the last requested number is no longer in the list, start_id stays 0 and the whole list
    // counts as new.
    for (int i = 0; i < size; ++i) {
      if (nack_list[i] == nack_last_seq_number_sent_) {
        start_id = i + 1;
        break;
      }
    }
    nack_length = size - start_id;
  }
  nack_length = std::min(nack_length, kMaxNackPerRequest);
  // Records the last number actually sent after the cap, so a long list continues where it
  // stopped. Of 300 entries the first call sends indexes 0 to 252; a second call within the wait
  // time finds index 252, starts at 253 and sends the remaining 47.
  nack_last_seq_number_sent_ = nack_list[start_id + nack_length - 1];
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpNack, nack_length, &nack_list[start_id]);
}

void ModuleRtpRtcpImpl::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  if (enable) {
    Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
               "SetStorePacketsStatus(enable, number_to_store:%d)", number_to_store);
  } else {
    Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetStorePacketsStatus(disable)");
  }
  rtp_sender_.SetStorePacketsStatus(enable, number_to_store);
}

bool ModuleRtpRtcpImpl::StorePackets() const { return rtp_sender_.StorePackets(); }

int32_t ModuleRtpRtcpImpl::SetAudioPacketSize(uint16_t packet_size_samples) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetAudioPacketSize(%u)", packet_size_samples);
  return rtp_sender_.SetAudioPacketSize(packet_size_samples);
}

bool ModuleRtpRtcpImpl::SendTelephoneEventActive(int8_t& telephone_event) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SendTelephoneEventActive()");
  return rtp_sender_.SendTelephoneEventActive(&telephone_event);
}

int32_t ModuleRtpRtcpImpl::SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             "SendTelephoneEventOutband(key:%u, time_ms:%u, level:%u)", key, time_ms, level);
  return rtp_sender_.SendTelephoneEventOutband(key, time_ms, level);
}

int32_t ModuleRtpRtcpImpl::SetSendREDPayloadType(int8_t payload_type) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetSendREDPayloadType(%d)", payload_type);
  return rtp_sender_.SetRED(payload_type);
}

int32_t ModuleRtpRtcpImpl::SendREDPayloadType(int8_t& payload_type) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SendREDPayloadType()");
  return rtp_sender_.RED(&payload_type);
}

int32_t ModuleRtpRtcpImpl::SetRTPAudioLevelIndicationStatus(bool enable, uint8_t id) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_,
             "SetRTPAudioLevelIndicationStatus(enable=%d, ID=%u)", enable, id);
  return rtp_sender_.SetAudioLevelIndicationStatus(enable, id);
}

int32_t ModuleRtpRtcpImpl::GetRTPAudioLevelIndicationStatus(bool& enable, uint8_t& id) const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "GetRTPAudioLevelIndicationStatus()");
  return rtp_sender_.AudioLevelIndicationStatus(&enable, &id);
}

int32_t ModuleRtpRtcpImpl::SetAudioLevel(uint8_t level_d_bov) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetAudioLevel(level_d_bov:%u)", level_d_bov);
  return rtp_sender_.SetAudioLevel(level_d_bov);
}

// The delay concerns RTCP timing only, so the RTP sender is not told. With children it is passed
// on to them and not stored here.
int32_t ModuleRtpRtcpImpl::SetCameraDelay(int32_t delay_ms) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetCameraDelay(%d)", delay_ms);
  {
    CriticalSectionScoped lock(critical_section_module_ptrs_.get());
    if (!child_modules_.empty()) {
      for (ModuleRtpRtcpImpl* child : child_modules_) child->SetCameraDelay(delay_ms);
      return 0;
    }
  }
  return rtcp_sender_.SetCameraDelay(delay_ms);
}

int32_t ModuleRtpRtcpImpl::SetRotation(uint8_t rotation) { return rtp_sender_.SetRotation(rotation); }

// Takes one rate per sending child with simulcast, and exactly one rate in the other cases.
void ModuleRtpRtcpImpl::SetTargetSendBitrate(const std::vector<uint32_t>& stream_bitrates) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetTargetSendBitrate: %ld streams",
             static_cast<long>(stream_bitrates.size()));
  CriticalSectionScoped lock(critical_section_module_ptrs_.get());
  if (child_modules_.empty()) {
    // The check stands before the index, so an empty list does not reach stream_bitrates[0].
    TAVRO_CHECK(stream_bitrates.size() == 1u) << "stream_bitrates.size() == 1";
    rtp_sender_.SetTargetSendBitrate(stream_bitrates[0]);
    return;
  }
  if (simulcast_) {
    auto bitrate = stream_bitrates.begin();
    for (ModuleRtpRtcpImpl* child : child_modules_) {
      if (bitrate == stream_bitrates.end()) break;
      // Only a child that is sending media uses up a rate. With rates 100 and 300 and children A,
      // B and C, where B is stopped, A gets 100 and C gets 300. Surplus rates are ignored, and
      // children left without one keep their old rate.
      if (child->SendingMedia()) child->rtp_sender_.SetTargetSendBitrate(*bitrate++);
    }
    return;
  }
  TAVRO_CHECK(stream_bitrates.size() == 1u) << "stream_bitrates.size() == 1";
  // Without simulcast the children carry the same frames, so each gets the full rate whether it is
  // sending or not.
  for (ModuleRtpRtcpImpl* child : child_modules_)
    child->rtp_sender_.SetTargetSendBitrate(stream_bitrates[0]);
}

int32_t ModuleRtpRtcpImpl::SetGenericFECStatus(bool enable, uint8_t payload_type_red,
                                               uint8_t payload_type_fec) {
  if (enable) {
    Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetGenericFECStatus(enable, %u)",
               payload_type_red);
  } else {
    Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetGenericFECStatus(disable)");
  }
  return rtp_sender_.SetGenericFECStatus(enable, payload_type_red, payload_type_fec);
}

// FEC counts as enabled if this module or one of its children uses it. The payload types and the
// return value always come from this module's own sender, even when only a child has FEC enabled.
int32_t ModuleRtpRtcpImpl::GenericFECStatus(bool& enable, uint8_t& payload_type_red,
                                            uint8_t& payload_type_fec) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "GenericFECStatus()");
  bool child_enabled = false;
  {
    CriticalSectionScoped lock(critical_section_module_ptrs_.get());
    for (ModuleRtpRtcpImpl* child : child_modules_) {
      bool enabled = false;
      uint8_t red = 0, fec = 0;
      // A child whose query fails is passed over, so one failing child does not hide another that
      // has FEC enabled.
      if (child->GenericFECStatus(enabled, red, fec) == 0 && enabled) {
        child_enabled = true;
        break;
      }
    }
  }
  const int32_t result =
      rtp_sender_.GenericFECStatus(&enable, &payload_type_red, &payload_type_fec);
  // Has to follow the sender's call, which writes enable and would otherwise overwrite the
  // children's answer.
  if (child_enabled) enable = true;
  return result;
}

// Pacing is for video only; an audio module refuses the call with -1 and changes nothing.
int32_t ModuleRtpRtcpImpl::SetPacingStatus(bool enable) {
  if (audio_) return -1;
  return rtp_sender_.SetPacingStatus(enable);
}

int32_t ModuleRtpRtcpImpl::SetH264WebInterop(bool enable) {
  if (audio_) return -1;
  return rtp_sender_.SetH264WebInterop(enable);
}

// A module with children passes the pointers on and returns 0. The null check is made by the
// modules that apply the values to their own sender.
int32_t ModuleRtpRtcpImpl::SetFecParameters(const FecProtectionParams* delta_params,
                                            const FecProtectionParams* key_params) {
  {
    CriticalSectionScoped lock(critical_section_module_ptrs_.get());
    if (!child_modules_.empty()) {
      for (ModuleRtpRtcpImpl* child : child_modules_)
        child->SetFecParameters(delta_params, key_params);
      return 0;
    }
  }
  if (delta_params == nullptr || key_params == nullptr) return -1;
  return rtp_sender_.SetFecParameters(delta_params, key_params);
}

int32_t ModuleRtpRtcpImpl::SetKeyFrameRequestMethod(KeyFrameRequestMethod method) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetKeyFrameRequestMethod(method:%u)",
             static_cast<unsigned>(method));
  key_frame_req_method_ = method;
  return 0;
}

// Asks the remote side for a key frame in the way last set by SetKeyFrameRequestMethod, or over
// RTP if it was never called. The other two ways go through RTCP and return what SendRTCP returns.
int32_t ModuleRtpRtcpImpl::RequestKeyFrame() {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "RequestKeyFrame");
  switch (key_frame_req_method_) {
    case kKeyFrameReqFirRtp:
      return rtp_sender_.SendIntraRequest();
    case kKeyFrameReqPliRtcp:
      return SendRTCP(kRtcpPli);
    case kKeyFrameReqFirRtcp:
      return SendRTCP(kRtcpFir);
  }
  // Reached only if the stored method is none of the three values above.
  return -1;
}

int8_t ModuleRtpRtcpImpl::SendPayloadType() const { return rtp_sender_.PayloadType(); }

uint32_t ModuleRtpRtcpImpl::PacketCountSent() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "PacketCountSent()");
  return rtp_sender_.Packets();
}

int ModuleRtpRtcpImpl::CurrentSendFrequencyHz() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "CurrentSendFrequencyHz()");
  return rtp_sender_.SendPayloadFrequency();
}

uint32_t ModuleRtpRtcpImpl::ByteCountSent() const {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "ByteCountSent()");
  return rtp_sender_.Bytes();
}

RtpVideoCodecTypes ModuleRtpRtcpImpl::VideoCodecType() const { return rtp_sender_.VideoCodecType(); }

// Gives the time of the last sender report in the short form that report blocks use, together with
// its arrival time. On failure it returns -1 and leaves remote_sr unchanged.
int32_t ModuleRtpRtcpImpl::LastReceivedNTP(uint32_t& remote_sr, uint32_t& rtcp_arrival_time_secs,
                                           uint32_t& rtcp_arrival_time_frac) const {
  uint32_t ntp_secs = 0, ntp_frac = 0;
  if (rtcp_receiver_.NTP(&ntp_secs, &ntp_frac, &rtcp_arrival_time_secs, &rtcp_arrival_time_frac,
                         nullptr) != 0) {
    return -1;
  }
  // Keeps the middle 32 bits of the 64-bit NTP time: the low half of the seconds and the high half
  // of the fraction. Seconds 0x12345678 and fraction 0x9ABCDEF0 give 0x56789ABC.
  remote_sr = ((ntp_secs & 0x0000FFFF) << 16) + ((ntp_frac & 0xFFFF0000) >> 16);
  return 0;
}

int32_t ModuleRtpRtcpImpl::BoundingSet(bool& tmmbr_owner, TMMBRSet* bounding_set_rec) {
  return rtcp_receiver_.BoundingSet(tmmbr_owner, bounding_set_rec);
}

int64_t ModuleRtpRtcpImpl::SendTimeOfSendReport(uint32_t send_report) {
  return rtcp_sender_.SendTimeOfSendReport(send_report);
}

void ModuleRtpRtcpImpl::OnRequestSendReport() { SendRTCP(kRtcpSr); }

// Answers a remote NACK by handing the numbers to the RTP sender. Without packet storage there is
// nothing to send again, so the request is dropped at once.
void ModuleRtpRtcpImpl::OnReceivedNACK(const std::list<uint16_t>& nack_sequence_numbers) {
  if (!rtp_sender_.StorePackets() || nack_sequence_numbers.empty()) return;
  uint16_t avg_rtt = 0;
  rtcp_receiver_.RTT(rtcp_receiver_.RemoteSSRC(), nullptr, &avg_rtt, nullptr, nullptr);
  // The sender takes a pointer and a count, which a linked list cannot supply, so the numbers are
  // copied into contiguous memory that lives until the call returns.
  const std::vector<uint16_t> numbers(nack_sequence_numbers.begin(), nack_sequence_numbers.end());
  rtp_sender_.OnReceivedNACK(numbers.data(), static_cast<int>(numbers.size()), avg_rtt);
}

int32_t ModuleRtpRtcpImpl::SetTMMBN(const TMMBRSet* bounding_set) {
  Trace::Add(kTraceModuleCall, kTraceRtpRtcp, id_, "SetTMMBN()");
  // The configured maximum is divided by 1000 for the RTCP sender, so 2500000 is passed as 2500;
  // integer division drops any remainder.
  return rtcp_sender_.SetTMMBN(bounding_set, rtp_sender_.MaxConfiguredBitrate() / 1000);
}

}  // namespace TavroRTC
