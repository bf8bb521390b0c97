// The video half of the RTP sender: cuts one encoded frame into RTP packets (VP8, H.264 or the
// generic one-byte format, with optional RED/ULPFEC) or, in the custom codec mode, into video
// FEC packets at the feedback manager's redundancy level, and hands each packet back to the RTP
// sender. It also carries the feedback manager's messages to the transport.
//
// Threads: frames on the encoder thread; FEC settings from the module's API thread; feedback
// messages from any thread holding the manager's sender lock. Locks:
//   send_lock_   ULPFEC settings, the ProducerFec and the generator, retransmission settings;
//   payload_lock_ codec type, maximum bitrate, the pacing, web interop and mode flags;
//   stats_lock_  the two rate statistics.
// send_lock_ may be held while the RTP sender's send lock is taken (sequence numbers for FEC
// packets); nothing is sent with either of ours held. The FEC encoders are used on the encoder
// thread only. Created and destroyed by the RTP sender; the destructor leaves the manager, whose
// lock guarantees that no message is being sent through this object afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/rtp_rtcp/source/forward_error_correction.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "modules/utility/interface/rate_statistics.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"

namespace TavroRTC {

class BcManager;
class Clock;
class CriticalSectionWrapper;
class FecEncoder;
class ProducerFec;
class RTPSender;
class VideoCodecInformation;
struct RtpPacketMetadata;

// Bits of the retransmission settings.
enum RetransmissionSetting {
  kRetransmitFECPackets = 0x1,
  kRetransmitBaseLayer = 0x2,
  kRetransmitHigherLayers = 0x4,
};

class RTPSenderVideo : public FeedbackSender {
 public:
  // The manager may be null (no custom codec mode then: such frames are refused).
  RTPSenderVideo(int32_t id, Clock* clock, RTPSender* rtp_sender, BcManager* manager);
  ~RTPSenderVideo() override;

  RTPSenderVideo(const RTPSenderVideo&) = delete;
  RTPSenderVideo& operator=(const RTPSenderVideo&) = delete;

  // Passes the message to the transport's message slot; returns length.
  int32_t SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) override;
  virtual RtpVideoCodecTypes VideoCodecType() const;
  // One packet to the RTP sender at normal priority; 0 or -1.
  virtual int32_t SendMediaPacket(uint8_t* data_buffer, uint16_t payload_length,
                                  uint16_t rtp_header_length, int64_t capture_time_ms,
                                  StorageType storage, const RtpPacketMetadata& metadata);

  // 0 on success, the path's negative result otherwise.
  int32_t SendVideo(RtpVideoCodecTypes video_type, FrameType frame_type, int8_t payload_type,
                    uint32_t capture_timestamp, int64_t capture_time_ms, const uint8_t* payload,
                    uint32_t payload_size, const RTPFragmentationHeader* fragmentation,
                    VideoCodecInformation* codec_info, const RTPVideoTypeHeader* rtp_type_hdr,
                    uint32_t frame_number, uint32_t stream_index);

  // A new payload record (owned by the caller) with the codec type read from the name.
  int32_t AddVideoPayload(const char payload_name[kRtpPayloadNameSize], int8_t payload_type,
                          uint32_t max_bitrate, RtpUtility::Payload** payload);
  void SetVideoCodecType(RtpVideoCodecTypes type);
  void SetMaxConfiguredBitrate(uint32_t max_bitrate);
  uint32_t MaxConfiguredBitrate() const;

  int32_t SetGenericFECStatus(bool enable, uint8_t payload_type_red, uint8_t payload_type_fec);
  int32_t GenericFECStatus(bool* enable, uint8_t* payload_type_red,
                           uint8_t* payload_type_fec) const;
  // Both must be present (fatal check). Rates above 86 are stored as 86.
  int32_t SetFecParameters(const FecProtectionParams* delta_params,
                           const FecProtectionParams* key_params);
  uint16_t FecPacketOverhead() const;
  int SelectiveRetransmissions() const;
  int SetSelectiveRetransmissions(uint8_t settings);
  void SetPacingStatus(bool enable);
  void SetH264WebInterop(bool enable);
  // The video engine mirrors its frame-transport switch (VideoFecFrameMode) here: on, the
  // default, frames take the custom codec path.
  void SetCustomCodecMode(bool enable);
  // The longest packet this sender writes: video FEC packets are longer than RTP payloads.
  uint16_t MaxPacketLength() const;

  uint32_t VideoBitrateSent() const;
  uint32_t FecOverheadRate() const;
  int32_t SendIntraRequest();

 private:
  int32_t SendCustomFrame(FrameType frame_type, int8_t payload_type, uint32_t capture_timestamp,
                          int64_t capture_time_ms, const uint8_t* payload, uint32_t size,
                          uint32_t frame_number, uint32_t stream_index);
  int32_t SendGeneric(FrameType frame_type, int8_t payload_type, uint32_t capture_timestamp,
                      int64_t capture_time_ms, const uint8_t* payload, uint32_t size,
                      uint32_t frame_number, uint32_t stream_index);
  int32_t SendVP8(FrameType frame_type, int8_t payload_type, uint32_t capture_timestamp,
                  int64_t capture_time_ms, const uint8_t* payload, uint32_t size,
                  const RTPVideoTypeHeader* rtp_type_hdr, uint32_t frame_number,
                  uint32_t stream_index);
  int32_t SendH264(FrameType frame_type, int8_t payload_type, uint32_t capture_timestamp,
                   int64_t capture_time_ms, const uint8_t* payload, uint32_t size,
                   const RTPFragmentationHeader* fragmentation,
                   const RTPVideoTypeHeader* rtp_type_hdr, uint32_t frame_number,
                   uint32_t stream_index);
  // Wraps the packet as RED, adds it to the ProducerFec when protect is set, and sends it with
  // the FEC packets that became ready. The number of packets sent.
  int32_t SendProtectedPacket(uint8_t* data_buffer, uint16_t payload_length,
                              uint16_t rtp_header_length, int64_t capture_time_ms,
                              StorageType media_storage, bool protect,
                              const RtpPacketMetadata& metadata);
  // Under send_lock_: the ProducerFec parameters for this frame type; true for the RED path.
  bool PrepareFecForFrame(FrameType frame_type, uint32_t stream_index, int num_media_packets,
                          int* num_fec_packets);

  const int32_t id_;
  RTPSender* const rtp_sender_;
  Clock* const clock_;
  BcManager* const manager_;

  std::unique_ptr<CriticalSectionWrapper> send_lock_;
  std::unique_ptr<CriticalSectionWrapper> payload_lock_;
  std::unique_ptr<CriticalSectionWrapper> stats_lock_;
  // Declared here so that teardown releases the FEC encoders, the ProducerFec and the
  // generator first, then the rate statistics, then the locks.
  mutable RateStatistics video_bitrate_;
  mutable RateStatistics fec_overhead_rate_;

  RtpVideoCodecTypes video_type_;
  uint32_t max_bitrate_;
  int32_t retransmission_settings_;

  bool fec_enabled_;
  int8_t payload_type_red_;
  int8_t payload_type_fec_;
  FecProtectionParams delta_fec_params_;
  FecProtectionParams key_fec_params_;
  std::unique_ptr<ForwardErrorCorrection> fec_;
  std::unique_ptr<ProducerFec> producer_fec_;

  std::unique_ptr<FecEncoder> fec_encoder_main_;
  std::unique_ptr<FecEncoder> fec_encoder_second_;

  bool pacing_;
  bool h264_web_interop_;
  bool custom_codec_mode_;
};

}  // namespace TavroRTC
