// The RTP/RTCP module: an RTP sender, an RTCP sender and an RTCP receiver behind one interface.
//
// Locks: critical_section_module_ptrs_ guards child_modules_ (the child list);
// critical_section_module_ptrs_feedback_ serialises BitrateSent over the children. Order: the
// child-list lock, then the feedback lock. The RTP sender, the RTCP sender and the receiver guard
// their own state. nack_last_* are used by SendNACK's caller only (the video coding module's
// NACK thread). Children must deregister before their default module is deleted.
#pragma once

#include <list>
#include <memory>

#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/rtp_rtcp/source/rtcp_receiver.h"
#include "modules/rtp_rtcp/source/rtcp_sender.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"

namespace TavroRTC {

// Private inheritance from RtcpReceiverModule means that only code inside this class can pass the
// module off as one. Callers see the RtpRtcp interface and the few public methods added below it.
// Several setters here have a namesake in RTPSender, whose return values and ranges are worth
// knowing before a call is changed.
class ModuleRtpRtcpImpl : public RtpRtcp, private RtcpReceiverModule {
 public:
  explicit ModuleRtpRtcpImpl(const RtpRtcp::Configuration& configuration);
  ~ModuleRtpRtcpImpl() override;

  // The number passed here cannot replace id_, which is const and keeps the value from
  // construction.
  int32_t ChangeInstanceId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t IncomingRtcpPacket(const uint8_t* incoming_packet, uint16_t incoming_packet_length) override;
  void SetRemoteSSRC(uint32_t ssrc) override;
  int32_t SetMaxTransferUnit(uint16_t size) override;
  // A default argument is taken from the static type of the call. Through an RtpRtcp pointer the
  // interface's own default counts, not this one, so the two have to be kept equal; the same goes
  // for SendRTCP.
  int32_t SetTransportOverhead(bool tcp, bool ipv6, uint8_t authentication_overhead = 0) override;
  uint16_t MaxPayloadLength() const override;
  uint16_t MaxDataPayloadLength() const override;
  int32_t RegisterSendPayload(const RtpAudioCodecSpec& voice_codec) override;
  int32_t RegisterSendPayload(const VideoCodec& video_codec) override;
  int32_t DeRegisterSendPayload(int8_t payload_type) override;
  int32_t RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id) override;
  int32_t DeregisterSendRtpHeaderExtension(RTPExtensionType type) override;
  uint32_t StartTimestamp() const override;
  int32_t SetStartTimestamp(uint32_t timestamp) override;
  uint16_t SequenceNumber() const override;
  int32_t SetSequenceNumber(uint16_t seq) override;
  uint32_t SSRC() const override;
  int32_t SetSSRC(uint32_t ssrc) override;
  // The bound in the brackets is not enforced, since the parameter is a plain pointer. The caller
  // must bring room for kRtpCsrcSize entries, the most that RTPSender::SetCSRCs lets in.
  int32_t CSRCs(uint32_t arr_of_csrc[kRtpCsrcSize]) const override;
  int32_t SetCSRCs(const uint32_t arr_of_csrc[kRtpCsrcSize], uint8_t arr_length) override;
  int32_t SetCSRCStatus(bool include) override;
  void SetRtxSendStatus(int mode, bool set_ssrc, uint32_t ssrc) override;
  void SetRtxSendPayloadType(int payload_type) override;
  void RtxSendStatus(int* mode, uint32_t* ssrc, int* payload_type) const override;
  int32_t SetSendingStatus(bool sending) override;
  bool Sending() const override;
  int32_t SetSendingMediaStatus(bool sending) override;
  bool SendingMedia() const override;
  void BitrateSent(uint32_t* total_rate, uint32_t* video_rate, uint32_t* fec_rate,
                   uint32_t* nack_rate) const override;
  int32_t SendOutgoingData(FrameType frame_type, int8_t payload_type, uint32_t time_stamp,
                           int64_t capture_time_ms, const uint8_t* payload_data,
                           uint32_t payload_size, const RTPFragmentationHeader* fragmentation,
                           const RTPVideoHeader* rtp_video_hdr, uint32_t frame_number,
                           uint32_t stream_index) override;
  // The SSRC is an argument of this level only. RTPSender::TimeToSendPacket takes just the
  // sequence number and the capture time, and looks the number up in its own packet history.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms) override;
  int TimeToSendPadding(int bytes) override;
  RTCPMethod RTCP() const override;
  int32_t SetRTCPStatus(RTCPMethod method) override;
  int32_t SetCNAME(const char c_name[kRtcpCnameSizeInterface]) override;
  int32_t CNAME(char c_name[kRtcpCnameSizeInterface]) override;
  int32_t RemoteCNAME(uint32_t remote_ssrc, char c_name[kRtcpCnameSizeInterface]) const override;
  int32_t RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                    uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                    uint32_t* rtcp_timestamp) const override;
  int32_t AddMixedCNAME(uint32_t ssrc, const char c_name[kRtcpCnameSizeInterface]) override;
  int32_t RemoveMixedCNAME(uint32_t ssrc) override;
  int32_t RTT(uint32_t remote_ssrc, uint16_t* rtt, uint16_t* avg_rtt, uint16_t* min_rtt,
              uint16_t* max_rtt) const override;
  int32_t ResetRTT(uint32_t remote_ssrc) override;
  void SetRtt(uint32_t rtt) override;
  int32_t SendRTCP(uint32_t rtcp_packet_type = kRtcpReport) override;
  int32_t SendRTCPReferencePictureSelection(uint64_t picture_id) override;
  int32_t SendRTCPSliceLossIndication(uint8_t picture_id) override;
  int32_t ResetSendDataCountersRTP() override;
  int32_t DataCountersRTP(uint32_t* bytes_sent, uint32_t* packets_sent) const override;
  int32_t RemoteRTCPStat(RTCPSenderInfo* sender_info) override;
  int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* receive_blocks) const override;
  int32_t AddRTCPReportBlock(uint32_t ssrc, const RTCPReportBlock* receive_block) override;
  int32_t RemoveRTCPReportBlock(uint32_t ssrc) override;
  int32_t SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                         uint16_t length) override;
  int32_t SetRTCPVoIPMetrics(const RTCPVoIPMetric* voip_metric) override;
  bool REMB() const override;
  int32_t SetREMBStatus(bool enable) override;
  int32_t SetREMBData(uint32_t bitrate, const std::vector<uint32_t>& ssrcs) override;
  bool IJ() const override;
  int32_t SetIJStatus(bool enable) override;
  bool TMMBR() const override;
  int32_t SetTMMBRStatus(bool enable) override;
  int SelectiveRetransmissions() const override;
  int SetSelectiveRetransmissions(uint8_t settings) override;
  int32_t SendNACK(const uint16_t* nack_list, uint16_t size) override;
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store) override;
  bool StorePackets() const override;
  int32_t SetAudioPacketSize(uint16_t packet_size_samples) override;
  bool SendTelephoneEventActive(int8_t& telephone_event) const override;
  int32_t SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) override;
  int32_t SetSendREDPayloadType(int8_t payload_type) override;
  int32_t SendREDPayloadType(int8_t& payload_type) const override;
  int32_t SetRTPAudioLevelIndicationStatus(bool enable, uint8_t id) override;
  int32_t GetRTPAudioLevelIndicationStatus(bool& enable, uint8_t& id) const override;
  int32_t SetAudioLevel(uint8_t level_d_bov) override;
  int32_t SetCameraDelay(int32_t delay_ms) override;
  int32_t SetRotation(uint8_t rotation) override;
  // Takes a list of rates, where RTPSender::SetTargetSendBitrate takes a single one in bits per
  // second and keeps it in whole kbit/s.
  void SetTargetSendBitrate(const std::vector<uint32_t>& stream_bitrates) override;
  int32_t SetGenericFECStatus(bool enable, uint8_t payload_type_red,
                              uint8_t payload_type_fec) override;
  int32_t GenericFECStatus(bool& enable, uint8_t& payload_type_red,
                           uint8_t& payload_type_fec) override;
  int32_t SetPacingStatus(bool enable) override;
  int32_t SetH264WebInterop(bool enable) override;
  int32_t SetFecParameters(const FecProtectionParams* delta_params,
                           const FecProtectionParams* key_params) override;
  int32_t SetKeyFrameRequestMethod(KeyFrameRequestMethod method) override;
  int32_t RequestKeyFrame() override;
  int8_t SendPayloadType() const override;
  uint32_t PacketCountSent() const override;
  int CurrentSendFrequencyHz() const override;
  uint32_t ByteCountSent() const override;
  RtpVideoCodecTypes VideoCodecType() const override;
  int32_t LastReceivedNTP(uint32_t& remote_sr, uint32_t& rtcp_arrival_time_secs,
                          uint32_t& rtcp_arrival_time_frac) const override;
  int32_t BoundingSet(bool& tmmbr_owner, TMMBRSet* bounding_set_rec) override;
  int64_t SendTimeOfSendReport(uint32_t send_report) override;

  // The parameter is an RtpRtcp, but child_modules_ holds ModuleRtpRtcpImpl pointers. The object
  // passed in therefore has to be of this class; another implementation of the interface cannot be
  // a child.
  void RegisterChildModule(RtpRtcp* module);
  void DeRegisterChildModule(RtpRtcp* module);
  void OnRequestSendReport() override;
  void OnReceivedNACK(const std::list<uint16_t>& nack_sequence_numbers) override;
  int32_t SetTMMBN(const TMMBRSet* bounding_set) override;

  // For tests: the parts inside.
  RTPSender* rtp_sender() { return &rtp_sender_; }
  // The pointers from these accessors lead to members of the module, so they are valid only as
  // long as the module lives and must not be deleted.
  RTCPSender* rtcp_sender() { return &rtcp_sender_; }
  RTCPReceiver* rtcp_receiver() { return &rtcp_receiver_; }
  // These three read their fields without a lock. A test should call them only while no other
  // thread can be changing the values.
  uint16_t PacketOverheadBytes() const { return packet_overhead_; }
  uint16_t NackLastSeqNumberSent() const { return nack_last_seq_number_sent_; }
  uint32_t NackLastTimeSent() const { return nack_last_time_sent_; }
  // How long after a NACK only numbers new since it are sent: 100 ms without an RTT.
  static int64_t NackWaitTimeMs(uint16_t avg_rtt_ms);

 private:
  void SetRtcpReceiverSsrcs(uint32_t main_ssrc);
  RTCPSender::FeedbackState GetFeedbackState();
  bool HasChildren() const;

  // Members are built in the order of declaration, so these three exist before clock_, id_ and
  // audio_. Their initialisers cannot read those fields and have to use the configuration instead.
  // Destruction runs the other way: the child list and both locks are gone before the receiver,
  // the RTCP sender and finally the RTP sender are destroyed, so none of the three may call back
  // into a method that needs a lock while it is torn down.
  RTPSender rtp_sender_;
  RTCPSender rtcp_sender_;
  RTCPReceiver rtcp_receiver_;

  // The const applies to the pointer, not to the clock: the module stays with one clock for its
  // whole life.
  Clock* const clock_;
  const int32_t id_;
  const bool audio_;
  bool collision_detected_;
  int64_t last_process_time_;
  int64_t last_bitrate_process_time_;
  int64_t last_rtt_process_time_;
  uint16_t packet_overhead_;

  // Held through pointers, which lets const methods such as BitrateSent enter them: the constness
  // of the module does not extend to the object behind a unique_ptr.
  std::unique_ptr<CriticalSectionWrapper> critical_section_module_ptrs_;
  std::unique_ptr<CriticalSectionWrapper> critical_section_module_ptrs_feedback_;
  // A plain pointer, like the entries of child_modules_. Neither end is told by the language when
  // the other one is deleted, which is the reason for the rule that children leave first.
  ModuleRtpRtcpImpl* default_module_;
  std::list<ModuleRtpRtcpImpl*> child_modules_;

  // Only 32 bits wide, while the process times above have 64. A millisecond count stored here
  // starts again from 0 after 2^32 ms, about 49.7 days.
  uint32_t nack_last_time_sent_;
  // RTP sequence numbers wrap, so 0 follows 65535. Which of two numbers is newer cannot be told
  // with a plain comparison.
  uint16_t nack_last_seq_number_sent_;
  bool simulcast_;
  VideoCodec send_video_codec_;
  KeyFrameRequestMethod key_frame_req_method_;
  RemoteBitrateEstimator* remote_bitrate_;
  RtcpRttObserver* rtt_observer_;
};

}  // namespace TavroRTC
