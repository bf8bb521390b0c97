// The media engine's per-stream RTP/RTCP unit: one object over an RTP sender (with its video or
// audio half), an RTCP sender and an RTCP receiver, with one flat interface, driven by a process
// thread. Its RTCP side sends nothing in this system (see rtcp_sender.h).
//
// Threads: the video engine's threads call in; a process thread calls Process. A module with
// children (a default module) fans its send operations out to them. The owner deletes the
// module through this interface after the process thread stopped calling it and after every
// child deregistered; the module deletes its bandwidth observer.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "modules/rtp_rtcp/interface/receive_statistics.h"
#include "modules/rtp_rtcp/interface/rtcp_defines.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/video_coding/codecs/interface/video_codec.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class BcManager;
class Clock;
class PacedSender;
class RemoteBitrateEstimator;
class TMMBRSet;

// An audio send payload.
struct RtpAudioCodecSpec {
  char plname[kRtpPayloadNameSize] = {};
  int pltype = 0;
  int plfreq = 0;
  int channels = 0;
  int rate = 0;  // bit/s; a negative rate is registered as 0
};

// CNAME buffers: 255 characters and the terminator.
const int kRtcpCnameSizeInterface = 256;

class RtpRtcp : public Module {
 public:
  struct Configuration {
    Configuration();

    int32_t id;
    bool audio;
    Clock* clock;                 // null: the system clock
    RtpRtcp* default_module;      // registers with it as a child
    ReceiveStatistics* receive_statistics;  // default: a shared object that reports nothing
    Transport* outgoing_transport;
    RtcpFeedback* rtcp_feedback;
    RtcpIntraFrameObserver* intra_frame_callback;
    RtcpBandwidthObserver* bandwidth_callback;  // owned by the module from creation on
    RtcpRttObserver* rtt_observer;
    RtpAudioFeedback* audio_messages;  // default: a shared do-nothing object
    RemoteBitrateEstimator* remote_bitrate_estimator;
    PacedSender* paced_sender;
    BcManager* bc_manager;
  };

  // Owned by the caller.
  static RtpRtcp* CreateRtpRtcp(const Configuration& configuration);

  // Module: ChangeId is the instance id change (returns 0, changes nothing).
  int32_t ChangeId(const int32_t id) override { return ChangeInstanceId(id); }
  virtual int32_t ChangeInstanceId(int32_t id) = 0;
  ~RtpRtcp() override {}

  // RTCP from outside: any bytes. 0, or -1 for a buffer that is not RTCP.
  virtual int32_t IncomingRtcpPacket(const uint8_t* incoming_packet, uint16_t incoming_packet_length) = 0;
  virtual void SetRemoteSSRC(uint32_t ssrc) = 0;

  virtual int32_t SetMaxTransferUnit(uint16_t size) = 0;
  virtual int32_t SetTransportOverhead(bool tcp, bool ipv6, uint8_t authentication_overhead = 0) = 0;
  virtual uint16_t MaxPayloadLength() const = 0;
  virtual uint16_t MaxDataPayloadLength() const = 0;

  virtual int32_t RegisterSendPayload(const RtpAudioCodecSpec& voice_codec) = 0;
  virtual int32_t RegisterSendPayload(const VideoCodec& video_codec) = 0;
  virtual int32_t DeRegisterSendPayload(int8_t payload_type) = 0;
  virtual int32_t RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id) = 0;
  virtual int32_t DeregisterSendRtpHeaderExtension(RTPExtensionType type) = 0;

  virtual uint32_t StartTimestamp() const = 0;
  virtual int32_t SetStartTimestamp(uint32_t timestamp) = 0;
  virtual uint16_t SequenceNumber() const = 0;
  virtual int32_t SetSequenceNumber(uint16_t seq) = 0;
  virtual uint32_t SSRC() const = 0;
  virtual int32_t SetSSRC(uint32_t ssrc) = 0;
  virtual int32_t CSRCs(uint32_t arr_of_csrc[kRtpCsrcSize]) const = 0;
  virtual int32_t SetCSRCs(const uint32_t arr_of_csrc[kRtpCsrcSize], uint8_t arr_length) = 0;
  virtual int32_t SetCSRCStatus(bool include) = 0;
  virtual void SetRtxSendStatus(int mode, bool set_ssrc, uint32_t ssrc) = 0;
  virtual void SetRtxSendPayloadType(int payload_type) = 0;
  virtual void RtxSendStatus(int* mode, uint32_t* ssrc, int* payload_type) const = 0;

  virtual int32_t SetSendingStatus(bool sending) = 0;
  virtual bool Sending() const = 0;
  virtual int32_t SetSendingMediaStatus(bool sending) = 0;
  virtual bool SendingMedia() const = 0;
  virtual void BitrateSent(uint32_t* total_rate, uint32_t* video_rate, uint32_t* fec_rate,
                           uint32_t* nack_rate) const = 0;

  // frame_number and stream_index go on to the RTP sender unchanged (children get -1 and 0).
  virtual int32_t SendOutgoingData(FrameType frame_type, int8_t payload_type, uint32_t time_stamp,
                                   int64_t capture_time_ms, const uint8_t* payload_data,
                                   uint32_t payload_size,
                                   const RTPFragmentationHeader* fragmentation,
                                   const RTPVideoHeader* rtp_video_hdr, uint32_t frame_number,
                                   uint32_t stream_index) = 0;
  virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms) = 0;
  virtual int TimeToSendPadding(int bytes) = 0;

  virtual RTCPMethod RTCP() const = 0;
  virtual int32_t SetRTCPStatus(RTCPMethod method) = 0;
  virtual int32_t SetCNAME(const char c_name[kRtcpCnameSizeInterface]) = 0;
  virtual int32_t CNAME(char c_name[kRtcpCnameSizeInterface]) = 0;
  virtual int32_t RemoteCNAME(uint32_t remote_ssrc, char c_name[kRtcpCnameSizeInterface]) const = 0;
  virtual int32_t RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                            uint32_t* rtcp_arrival_time_secs, uint32_t* rtcp_arrival_time_frac,
                            uint32_t* rtcp_timestamp) const = 0;
  virtual int32_t AddMixedCNAME(uint32_t ssrc, const char c_name[kRtcpCnameSizeInterface]) = 0;
  virtual int32_t RemoveMixedCNAME(uint32_t ssrc) = 0;
  virtual int32_t RTT(uint32_t remote_ssrc, uint16_t* rtt, uint16_t* avg_rtt, uint16_t* min_rtt,
                      uint16_t* max_rtt) const = 0;
  virtual int32_t ResetRTT(uint32_t remote_ssrc) = 0;
  virtual void SetRtt(uint32_t rtt) = 0;
  virtual int32_t SendRTCP(uint32_t rtcp_packet_type = kRtcpReport) = 0;
  virtual int32_t SendRTCPReferencePictureSelection(uint64_t picture_id) = 0;
  virtual int32_t SendRTCPSliceLossIndication(uint8_t picture_id) = 0;
  virtual int32_t ResetSendDataCountersRTP() = 0;
  virtual int32_t DataCountersRTP(uint32_t* bytes_sent, uint32_t* packets_sent) const = 0;
  virtual int32_t RemoteRTCPStat(RTCPSenderInfo* sender_info) = 0;
  virtual int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* receive_blocks) const = 0;
  virtual int32_t AddRTCPReportBlock(uint32_t ssrc, const RTCPReportBlock* receive_block) = 0;
  virtual int32_t RemoveRTCPReportBlock(uint32_t ssrc) = 0;
  virtual int32_t SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                                 const uint8_t* data, uint16_t length) = 0;
  virtual int32_t SetRTCPVoIPMetrics(const RTCPVoIPMetric* voip_metric) = 0;
  virtual bool REMB() const = 0;
  virtual int32_t SetREMBStatus(bool enable) = 0;
  virtual int32_t SetREMBData(uint32_t bitrate, const std::vector<uint32_t>& ssrcs) = 0;
  virtual bool IJ() const = 0;
  virtual int32_t SetIJStatus(bool enable) = 0;
  virtual bool TMMBR() const = 0;
  virtual int32_t SetTMMBRStatus(bool enable) = 0;
  virtual int SelectiveRetransmissions() const = 0;
  virtual int SetSelectiveRetransmissions(uint8_t settings) = 0;
  virtual int32_t SendNACK(const uint16_t* nack_list, uint16_t size) = 0;
  virtual void SetStorePacketsStatus(bool enable, uint16_t number_to_store) = 0;
  virtual bool StorePackets() const = 0;

  virtual int32_t SetAudioPacketSize(uint16_t packet_size_samples) = 0;
  virtual bool SendTelephoneEventActive(int8_t& telephone_event) const = 0;
  virtual int32_t SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) = 0;
  virtual int32_t SetSendREDPayloadType(int8_t payload_type) = 0;
  virtual int32_t SendREDPayloadType(int8_t& payload_type) const = 0;
  virtual int32_t SetRTPAudioLevelIndicationStatus(bool enable, uint8_t id) = 0;
  virtual int32_t GetRTPAudioLevelIndicationStatus(bool& enable, uint8_t& id) const = 0;
  virtual int32_t SetAudioLevel(uint8_t level_d_bov) = 0;

  virtual int32_t SetCameraDelay(int32_t delay_ms) = 0;
  virtual int32_t SetRotation(uint8_t rotation) = 0;
  virtual void SetTargetSendBitrate(const std::vector<uint32_t>& stream_bitrates) = 0;
  virtual int32_t SetGenericFECStatus(bool enable, uint8_t payload_type_red,
                                      uint8_t payload_type_fec) = 0;
  virtual int32_t GenericFECStatus(bool& enable, uint8_t& payload_type_red,
                                   uint8_t& payload_type_fec) = 0;
  virtual int32_t SetPacingStatus(bool enable) = 0;
  virtual int32_t SetH264WebInterop(bool enable) = 0;
  virtual int32_t SetFecParameters(const FecProtectionParams* delta_params,
                                   const FecProtectionParams* key_params) = 0;
  virtual int32_t SetKeyFrameRequestMethod(KeyFrameRequestMethod method) = 0;
  virtual int32_t RequestKeyFrame() = 0;

  virtual int8_t SendPayloadType() const = 0;
  virtual uint32_t PacketCountSent() const = 0;
  virtual int CurrentSendFrequencyHz() const = 0;
  virtual uint32_t ByteCountSent() const = 0;
  virtual RtpVideoCodecTypes VideoCodecType() const = 0;
  virtual int32_t LastReceivedNTP(uint32_t& remote_sr, uint32_t& rtcp_arrival_time_secs,
                                  uint32_t& rtcp_arrival_time_frac) const = 0;
  virtual int32_t BoundingSet(bool& tmmbr_owner, TMMBRSet* bounding_set_rec) = 0;
  virtual int64_t SendTimeOfSendReport(uint32_t send_report) = 0;
};

}  // namespace TavroRTC
