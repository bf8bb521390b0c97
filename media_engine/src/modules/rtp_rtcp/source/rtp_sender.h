// The sending half of an RTP/RTCP module: the stream's SSRC, sequence numbers and timestamps,
// RTP headers with their extension block, the history of sent packets, NACK answers under a
// bitrate budget, RTX copies, padding, and the hand-over to the transport, directly or through
// the paced sender. The payload is packetised by one child made with the sender: RTPSenderVideo
// or RtpAudioSender, which call back through the virtual interface below.
//
// Threads: the module's callers, the encoder thread (through the child) and the process thread
// (paced sender callbacks, NACKs). Locks:
//   send_lock_  header state, counters, payload map, extension map, RTX state;
//   stats_lock_ packet and byte counters, the sent and NACK bitrates, the NACK history;
//   the history and the SSRC database have their own.
// A child may hold its own lock while it calls in (RTPSenderVideo's send lock ->
// send_lock_); the sender never holds send_lock_ or stats_lock_ while it calls the child, the
// paced sender or the transport. The owner destroys the sender after the paced sender and the
// process thread stopped calling it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "modules/pacing/interface/paced_sender.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/interface/rtp_sender_transport.h"
#include "modules/rtp_rtcp/source/rtp_header_extension.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "modules/utility/interface/rate_statistics.h"

namespace TavroRTC {

class BcManager;
class Clock;
class CriticalSectionWrapper;
class RTPPacketHistory;
class RTPSenderVideo;
class RtpAudioSender;
class RtpAudioFeedback;
class SSRCDatabase;
struct FecProtectionParams;

// Codec details a video sender may be given with a frame; not read by these senders.
class VideoCodecInformation {
 public:
  virtual ~VideoCodecInformation() {}
};

// The largest packet the sender builds or takes back for resending.
const uint16_t kRtpMaxPacketBufferLength = 1400;

class RTPSender {
 public:
  // clock, transport, audio_feedback, paced_sender and manager are borrowed and must outlive
  // the sender; transport, paced_sender and audio_feedback may be null.
  RTPSender(int32_t id, bool audio, Clock* clock, Transport* transport,
            RtpAudioFeedback* audio_feedback, PacedSender* paced_sender, BcManager* manager);
  virtual ~RTPSender();

  RTPSender(const RTPSender&) = delete;
  RTPSender& operator=(const RTPSender&) = delete;

  // The interface the children use.
  virtual uint32_t SSRC() const;
  virtual uint32_t Timestamp() const;
  // Writes the header for the next packet of counter 0 (stream 0) or 1 (other streams) and
  // returns its length. timestamp_provided: the RTP time is start + capture_timestamp, else
  // the previous one + 1.
  virtual int32_t BuildRTPheader(uint8_t* data_buffer, int8_t payload_type, bool marker_bit,
                                 uint32_t capture_timestamp, int64_t capture_time_ms,
                                 bool timestamp_provided, bool inc_sequence_number,
                                 uint32_t stream);
  virtual uint16_t HeaderLength() const;
  // First of count numbers taken from counter 1 for stream 1, else counter 0.
  virtual uint16_t AllocateSequenceNumbers(uint16_t count, uint32_t stream);
  virtual uint16_t NextSequenceNumber();
  virtual uint16_t SequenceNumber() const;
  virtual uint16_t MaxPayloadLength() const;
  virtual uint16_t MaxDataPayloadLength() const;
  virtual uint16_t PacketOverhead() const;
  virtual uint32_t SendBitrateKbit();
  // Stores, paces or sends one packet whose header is in buffer. 0 or -1.
  virtual int32_t SendToNetwork(uint8_t* buffer, int payload_length, int rtp_header_length,
                                int64_t capture_time_ms, StorageType storage,
                                PacedSender::Priority priority, const RtpPacketMetadata& metadata);
  // False without a transport; otherwise true whatever the transport answers.
  virtual bool SendPacketToNetwork(const uint8_t* packet, uint32_t size,
                                   const RtpPacketMetadata& metadata);
  virtual bool SendMessageToNetwork(uint32_t uid, const uint8_t* data, uint16_t length);
  virtual int32_t UpdatePacingBitrate(int target_kbps, int max_padding_kbps, int pad_up_to_kbps);

  // Module operations.
  int32_t SetMaxPayloadLength(uint16_t length, uint16_t packet_overhead);
  void SetTargetSendBitrate(uint32_t bits_per_second);
  uint16_t TargetSendBitrateKbit() const;
  int32_t RegisterPayload(const char payload_name[kRtpPayloadNameSize], int8_t payload_type,
                          uint32_t frequency, uint8_t channels, uint32_t rate);
  int32_t DeRegisterSendPayload(int8_t payload_type);
  int32_t SendOutgoingData(FrameType frame_type, int8_t payload_type, uint32_t capture_timestamp,
                           int64_t capture_time_ms, const uint8_t* payload_data,
                           uint32_t payload_size, const RTPFragmentationHeader* fragmentation,
                           VideoCodecInformation* codec_info,
                           const RTPVideoTypeHeader* rtp_type_hdr, uint32_t frame_number,
                           uint32_t stream_index);
  bool TimeToSendPacket(uint16_t sequence_number, int64_t capture_time_ms);
  int TimeToSendPadding(int bytes);
  void OnReceivedNACK(const uint16_t* nack_sequence_numbers, int count, uint16_t avg_rtt_ms);
  // Bytes sent, 0 when nothing was (not stored, not retransmittable, too soon), -1 on failure.
  int32_t ReSendPacket(uint16_t packet_id, uint32_t min_resend_time_ms);
  void SetSendingStatus(bool sending);
  void SetStartTimestamp(uint32_t timestamp, bool force);
  uint32_t StartTimestamp() const;
  void SetSSRC(uint32_t ssrc);
  uint32_t NewSSRC();
  void SetSequenceNumber(uint16_t seq);
  void SetRemoteSSRC(uint32_t ssrc);
  void IncludeCsrcs(bool include);
  void SetCSRCs(const uint32_t* csrcs, uint8_t count);
  int32_t CSRCs(uint32_t* csrcs) const;
  int32_t RegisterExtension(RTPExtensionType type, uint8_t id);
  int32_t DeregisterExtension(RTPExtensionType type);
  uint16_t ExtensionsLength() const;
  int32_t SetTimeOffset(int32_t offset);
  int32_t SetAbsSendTime(uint32_t value);
  int32_t SetRotation(uint8_t rotation);
  void SetRtxStatus(int mode, bool set_ssrc, uint32_t ssrc);
  void RtxStatus(int* mode, uint32_t* ssrc, int* payload_type) const;
  void SetRtxPayloadType(int payload_type);
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;
  void SetSendingMediaStatus(bool enabled);
  bool SendingMedia() const;
  int8_t PayloadType() const;
  int SendPayloadFrequency() const;
  void ResetDataCounters();
  uint32_t Packets() const;
  uint32_t Bytes() const;
  uint32_t BitrateSent();
  uint32_t NackBitrate();
  uint32_t VideoBitrate() const;
  uint32_t FecBitrate() const;
  RtpVideoCodecTypes VideoCodecType() const;
  int32_t SetPacingStatus(bool enable);

  // Audio settings, passed to the audio sender; -1 (false) on a video sender.
  int32_t SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level);
  bool SendTelephoneEventActive(int8_t* telephone_event) const;
  int32_t SetAudioPacketSize(uint16_t packet_size_samples);
  int32_t SetAudioLevelIndicationStatus(bool enable, uint8_t id);
  int32_t AudioLevelIndicationStatus(bool* enable, uint8_t* id) const;
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetRED(int8_t payload_type);
  int32_t RED(int8_t* payload_type) const;

  // Video settings, passed to the video sender; -1 on an audio sender, where the getters
  // answer 0 (and report FEC off).
  int SelectiveRetransmissions() const;
  int SetSelectiveRetransmissions(uint8_t settings);
  int32_t SendIntraRequest();
  int32_t SetGenericFECStatus(bool enable, uint8_t payload_type_red, uint8_t payload_type_fec);
  int32_t GenericFECStatus(bool* enable, uint8_t* payload_type_red,
                           uint8_t* payload_type_fec) const;
  int32_t SetFecParameters(const FecProtectionParams* delta_params,
                           const FecProtectionParams* key_params);
  uint32_t MaxConfiguredBitrate() const;
  int32_t SetH264WebInterop(bool enable);

  // Children, for the module's audio and video operations; null for the other medium.
  RtpAudioSender* audio_sender() const { return audio_.get(); }
  RTPSenderVideo* video_sender() const { return video_.get(); }
  RTPPacketHistory* packet_history() const { return packet_history_.get(); }
  // Writes the 12-byte fixed header only (no CSRC, no extension) for the next packet of
  // counter 0 or 1, as BuildRTPheader does: the custom codec path puts it over the video FEC
  // header's first 12 bytes and must not touch the 8 bytes behind them.
  int32_t BuildFixedRTPheader(uint8_t* data_buffer, int8_t payload_type, bool marker_bit,
                              uint32_t capture_timestamp, int64_t capture_time_ms,
                              uint32_t stream);

 private:
  void BuildPaddingPacket(uint8_t* packet, int header_length, int32_t bytes);
  int32_t CreateRTPHeader(uint8_t* header, int8_t payload_type, uint32_t ssrc, bool marker_bit,
                          uint32_t timestamp, uint16_t sequence_number, const uint32_t* csrcs,
                          uint8_t num_csrcs) const;
  uint16_t BuildRTPHeaderExtension(uint8_t* data_buffer) const;
  // Patches the time elements of a packet whose header was parsed into rtp_header.
  void UpdateTransmissionTimeOffset(uint8_t* packet, uint16_t length, const RTPHeader& header,
                                    int64_t time_diff_ms) const;
  void UpdateAbsoluteSendTime(uint8_t* packet, uint16_t length, const RTPHeader& header,
                              int64_t now_ms) const;
  bool ProcessNACKBitRate(int64_t now_ms);
  void UpdateNACKBitRate(uint32_t bytes, int64_t now_ms);
  void BuildRtxPacket(uint8_t* buffer, uint16_t* length, uint8_t* buffer_rtx);
  int SendPadData(int payload_type, uint32_t timestamp, int64_t capture_time_ms, int32_t bytes,
                  StorageType store, bool force_full_size_packets,
                  bool only_pad_after_markerbit);
  bool SendPaddingAccordingToBitrate(int8_t payload_type, uint32_t capture_timestamp,
                                     int64_t capture_time_ms);
  void UpdateSentCounters(uint32_t packet_length, uint32_t payload_length, int copies,
                          int64_t now_ms);

  const int32_t id_;
  const bool audio_configured_;
  std::unique_ptr<RtpAudioSender> audio_;
  std::unique_ptr<RTPSenderVideo> video_;
  PacedSender* const paced_sender_;
  std::unique_ptr<CriticalSectionWrapper> send_lock_;
  Transport* const transport_;
  Clock* const clock_;

  bool sending_media_;
  uint16_t max_payload_length_;
  uint16_t target_send_bitrate_;  // kbit/s
  uint16_t packet_over_head_;
  int8_t payload_type_;
  std::map<int8_t, std::unique_ptr<RtpUtility::Payload>> payload_type_map_;
  RtpHeaderExtensionMap rtp_header_extension_map_;
  int32_t transmission_time_offset_;
  uint32_t absolute_send_time_;
  uint8_t rotation_;

  static const int kNackHistoryLength = 60;
  int64_t nack_byte_count_times_[kNackHistoryLength];
  int32_t nack_byte_count_[kNackHistoryLength];

  std::unique_ptr<RTPPacketHistory> packet_history_;
  std::unique_ptr<CriticalSectionWrapper> stats_lock_;
  uint32_t packets_sent_;
  uint32_t payload_bytes_sent_;
  RateStatistics bitrate_sent_;
  RateStatistics nack_bitrate_;

  bool start_timestamp_forced_;
  uint32_t start_timestamp_;
  SSRCDatabase* const ssrc_db_;
  uint32_t remote_ssrc_;
  bool sequence_number_forced_;
  uint16_t sequence_number_;    // counter 0
  uint16_t sequence_number_1_;  // counter 1
  uint16_t sequence_number_rtx_;
  bool ssrc_forced_;
  uint32_t ssrc_;
  uint32_t timestamp_;
  int64_t capture_time_ms_;
  bool last_packet_marker_bit_;
  uint8_t num_csrcs_;
  uint32_t csrcs_[kRtpCsrcSize];
  bool include_csrcs_;
  int rtx_;
  uint32_t ssrc_rtx_;
  int payload_type_rtx_;
};

}  // namespace TavroRTC
