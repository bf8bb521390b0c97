/*
 * Splits encoded video frames into RTP packets, adds error protection and hands the packets to the
 * RTP sender. SendVideo chooses the path: in custom mode a FecEncoder builds the packets with a
 * redundancy level from the manager, otherwise the VP8, H.264 or generic packetizing runs. Those
 * three call PrepareFecForFrame before a frame's first packet leaves; its answer sends the packets
 * through SendProtectedPacket (RED and ULPFEC) or plain SendMediaPacket. payload_lock_ guards the
 * codec type and modes, send_lock_ the FEC and retransmission settings, stats_lock_ the bitrates;
 * none of them is held during a network send.
 */
#include "modules/rtp_rtcp/source/rtp_sender_video.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/rtp_rtcp/source/producer_fec.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/rtp_format_vp8.h"
#include "modules/rtp_rtcp/source/rtp_sender.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Stored in an int8_t it becomes -1; GenericFECStatus casts it back to 255.
const uint8_t kNoFecPayloadType = 255;
// ULPFEC rates above this (of 255) are not used.
const int kMaxUlpfecRate = 86;
// ULPFEC packet header and level header, plus the RED header byte.
const uint16_t kUlpfecPacketOverhead = 18;
const uint16_t kRedHeaderLength = 1;
// Generic format header byte.
const uint8_t kGenericKeyFrameBit = 0x01;
const uint8_t kGenericFirstPacketBit = 0x02;
// SendGeneric puts this on the wire in place of kFecPayloadTypeH264.
const int8_t kGenericH264PayloadType = 127;
// Payload type of a full intra request.
const uint8_t kFirPayloadType = 192;
// When the manager has no target, the paced sender gets this (kbit/s).
const int kDefaultCustomPacingKbps = 200;

// Rate 0 asks for no protection; a real rate has to come through SetFecParameters.
void ResetFecParams(FecProtectionParams* params) {
  params->fec_rate = 0;
  params->use_uep_protection = false;
  params->max_fec_frames = 1;
  params->fec_mask_type = kFecMaskRandom;
}

// Describes one packet's place in its frame for the RTP sender. Callers using ULPFEC pass a
// packet_count that already includes the expected FEC packets, with fec_count giving their share.
RtpPacketMetadata FrameMetadata(FrameType frame_type, uint32_t frame_number, int packet_count,
                                int packet_index, uint32_t stream_index, int fec_count) {
  RtpPacketMetadata m;
  m.frame_type = frame_type;
  m.frame_number = frame_number;
  m.packet_count = static_cast<uint8_t>(packet_count);
  m.packet_index = static_cast<uint8_t>(packet_index);
  m.stream_index = static_cast<uint8_t>(stream_index);
  m.fec_count = static_cast<uint32_t>(fec_count);
  return m;
}

}  // namespace

// Starts in custom codec mode with ULPFEC off. The manager may be null; SendCustomFrame then
// refuses frames, while the other paths do not use it. Registering with the manager comes last, so
// that a message can only arrive once the encoders are set up.
RTPSenderVideo::RTPSenderVideo(int32_t id, Clock* clock, RTPSender* rtp_sender,
                               BcManager* manager)
    : id_(id),
      rtp_sender_(rtp_sender),
      clock_(clock),
      manager_(manager),
      send_lock_(CriticalSectionWrapper::Create()),
      payload_lock_(CriticalSectionWrapper::Create()),
      stats_lock_(CriticalSectionWrapper::Create()),
      video_bitrate_(1000, 8000),
      fec_overhead_rate_(1000, 8000),
      video_type_(kRtpVideoGeneric),
      max_bitrate_(0),
      retransmission_settings_(kRetransmitBaseLayer),
      fec_enabled_(false),
      payload_type_red_(static_cast<int8_t>(kNoFecPayloadType)),
      payload_type_fec_(static_cast<int8_t>(kNoFecPayloadType)),
      fec_(new ForwardErrorCorrection(id)),
      producer_fec_(new ProducerFec(fec_.get())),
      fec_encoder_main_(new FecEncoder()),
      fec_encoder_second_(new FecEncoder()),
      pacing_(false),
      h264_web_interop_(false),
      custom_codec_mode_(true) {
  ResetFecParams(&delta_fec_params_);
  ResetFecParams(&key_fec_params_);
  fec_encoder_main_->Init(manager_);
  fec_encoder_second_->Init(manager_);
  if (manager_ != nullptr) manager_->SetRtpSenderVideo(this);
}

RTPSenderVideo::~RTPSenderVideo() {
  // The manager's sender lock: once this returns no message runs through this object.
  if (manager_ != nullptr) manager_->SetRtpSenderVideo(nullptr);
}

// Returns length whatever happens to the message, so the result says nothing about delivery.
int32_t RTPSenderVideo::SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) {
  rtp_sender_->SendMessageToNetwork(uid, bytes, length);
  return length;
}

RtpVideoCodecTypes RTPSenderVideo::VideoCodecType() const {
  CriticalSectionScoped cs(payload_lock_.get());
  return video_type_;
}

// SendVideo does not read this value: it picks the packetizer from its own video_type argument.
void RTPSenderVideo::SetVideoCodecType(RtpVideoCodecTypes type) {
  CriticalSectionScoped cs(payload_lock_.get());
  video_type_ = type;
}

void RTPSenderVideo::SetMaxConfiguredBitrate(uint32_t max_bitrate) {
  CriticalSectionScoped cs(payload_lock_.get());
  max_bitrate_ = max_bitrate;
}

uint32_t RTPSenderVideo::MaxConfiguredBitrate() const {
  CriticalSectionScoped cs(payload_lock_.get());
  return max_bitrate_;
}

// Makes a new payload entry that the caller takes over; no pointer to it is kept here. Only the
// start of the name is compared, three characters for VP8 and four for H264, and any other name
// becomes generic.
int32_t RTPSenderVideo::AddVideoPayload(const char payload_name[kRtpPayloadNameSize],
                                        int8_t /*payload_type*/, uint32_t max_bitrate,
                                        RtpUtility::Payload** payload) {
  CriticalSectionScoped cs(payload_lock_.get());
  RtpVideoCodecTypes type = kRtpVideoGeneric;
  if (RtpUtility::StringCompare(payload_name, "VP8", 3)) {
    type = kRtpVideoVp8;
  } else if (RtpUtility::StringCompare(payload_name, "H264", 4)) {
    type = kRtpVideoH264;
  }
  RtpUtility::Payload* entry = new RtpUtility::Payload();
  memset(entry, 0, sizeof(*entry));
  // Longer names are cut to leave room for the terminator set on the next line.
  strncpy(entry->name, payload_name, kRtpPayloadNameSize - 1);
  entry->name[kRtpPayloadNameSize - 1] = '\0';
  entry->audio = false;
  entry->typeSpecific.Video.videoCodecType = type;
  entry->typeSpecific.Video.maxRate = max_bitrate;
  *payload = entry;
  return 0;
}

// Every call, enabling or disabling, puts both protection rates back to 0. SetFecParameters
// therefore has to follow this call, or the rates it set earlier are lost.
int32_t RTPSenderVideo::SetGenericFECStatus(bool enable, uint8_t payload_type_red,
                                            uint8_t payload_type_fec) {
  CriticalSectionScoped cs(send_lock_.get());
  fec_enabled_ = enable;
  payload_type_red_ = static_cast<int8_t>(payload_type_red);
  payload_type_fec_ = static_cast<int8_t>(payload_type_fec);
  ResetFecParams(&delta_fec_params_);
  ResetFecParams(&key_fec_params_);
  return 0;
}

int32_t RTPSenderVideo::GenericFECStatus(bool* enable, uint8_t* payload_type_red,
                                         uint8_t* payload_type_fec) const {
  CriticalSectionScoped cs(send_lock_.get());
  *enable = fec_enabled_;
  *payload_type_red = static_cast<uint8_t>(payload_type_red_);
  *payload_type_fec = static_cast<uint8_t>(payload_type_fec_);
  return 0;
}

// Stores separate protection settings for delta and key frames; PrepareFecForFrame picks the set
// by frame type. Neither pointer may be null.
int32_t RTPSenderVideo::SetFecParameters(const FecProtectionParams* delta_params,
                                         const FecProtectionParams* key_params) {
  TAVRO_CHECK(delta_params != nullptr) << "delta_params";
  TAVRO_CHECK(key_params != nullptr) << "key_params";
  CriticalSectionScoped cs(send_lock_.get());
  delta_fec_params_ = *delta_params;
  key_fec_params_ = *key_params;
  // Unequal protection is switched off whatever the caller asked for.
  delta_fec_params_.use_uep_protection = false;
  key_fec_params_.use_uep_protection = false;
  // The limit is applied to the stored copies, so the caller's structs stay unchanged. A requested
  // rate of 200 is kept as 86.
  delta_fec_params_.fec_rate = std::min(delta_fec_params_.fec_rate, kMaxUlpfecRate);
  key_fec_params_.fec_rate = std::min(key_fec_params_.fec_rate, kMaxUlpfecRate);
  return 0;
}

// 18 + 1 = 19 bytes with FEC on, 0 with it off. SendGeneric takes this off the packet size so that
// the packet still fits once it is protected.
uint16_t RTPSenderVideo::FecPacketOverhead() const {
  CriticalSectionScoped cs(send_lock_.get());
  return fec_enabled_ ? kUlpfecPacketOverhead + kRedHeaderLength : 0;
}

int RTPSenderVideo::SelectiveRetransmissions() const {
  CriticalSectionScoped cs(send_lock_.get());
  return retransmission_settings_;
}

// A bit mask. SendVP8 and SendH264 read it once per frame for media, SendProtectedPacket whenever
// FEC packets are ready; SendGeneric stores its media for retransmission regardless of it.
int RTPSenderVideo::SetSelectiveRetransmissions(uint8_t settings) {
  CriticalSectionScoped cs(send_lock_.get());
  retransmission_settings_ = settings;
  return 0;
}

// Only SendCustomFrame reads this flag, and it applies it to stream 0 alone.
void RTPSenderVideo::SetPacingStatus(bool enable) {
  CriticalSectionScoped cs(payload_lock_.get());
  pacing_ = enable;
}

// Makes SendVideo use SendH264 for H.264 frames instead of the generic format. It has no effect
// while custom mode is on, which is tested first.
void RTPSenderVideo::SetH264WebInterop(bool enable) {
  CriticalSectionScoped cs(payload_lock_.get());
  h264_web_interop_ = enable;
}

// Takes effect with the next frame, since SendVideo copies the flag once at its start.
void RTPSenderVideo::SetCustomCodecMode(bool enable) {
  CriticalSectionScoped cs(payload_lock_.get());
  custom_codec_mode_ = enable;
}

uint16_t RTPSenderVideo::MaxPacketLength() const {
  CriticalSectionScoped cs(payload_lock_.get());
  return custom_codec_mode_ ? kFecMaxPacketLength : 0;
}

// Covers media packets, headers and any RED byte included. FEC packets are counted in
// FecOverheadRate instead, and packets from SendCustomFrame in neither.
uint32_t RTPSenderVideo::VideoBitrateSent() const {
  CriticalSectionScoped cs(stats_lock_.get());
  return video_bitrate_.Rate(clock_->NowMs());
}

uint32_t RTPSenderVideo::FecOverheadRate() const {
  CriticalSectionScoped cs(stats_lock_.get());
  return fec_overhead_rate_.Rate(clock_->NowMs());
}

// Sends one packet without RED and counts it only if the RTP sender accepted it.
int32_t RTPSenderVideo::SendMediaPacket(uint8_t* data_buffer, uint16_t payload_length,
                                        uint16_t rtp_header_length, int64_t capture_time_ms,
                                        StorageType storage, const RtpPacketMetadata& metadata) {
  if (rtp_sender_->SendToNetwork(data_buffer, payload_length, rtp_header_length, capture_time_ms,
                                 storage, PacedSender::kNormalPriority, metadata) != 0) {
    return -1;
  }
  CriticalSectionScoped cs(stats_lock_.get());
  video_bitrate_.Update(payload_length + rtp_header_length, clock_->NowMs());
  return 0;
}

// Wraps a finished RTP packet in RED, feeds it to the FEC producer when protect is set, and sends
// it followed by any FEC packets that are ready. Returns how many packets were accepted, so 0
// means that none went out; the packetizing methods here do not use the result.
int32_t RTPSenderVideo::SendProtectedPacket(uint8_t* data_buffer, uint16_t payload_length,
                                            uint16_t rtp_header_length, int64_t capture_time_ms,
                                            StorageType media_storage, bool protect,
                                            const RtpPacketMetadata& metadata) {
  std::unique_ptr<RedPacket> red_packet;
  std::vector<RedPacket*> fec_packets;
  StorageType fec_storage = kDontRetransmit;
  {
    CriticalSectionScoped cs(send_lock_.get());
    red_packet.reset(producer_fec_->BuildRedPacket(data_buffer, payload_length, rtp_header_length,
                                                   payload_type_red_));
    if (protect) {
      // The FEC is computed over the plain media packet in data_buffer, not over its RED form.
      producer_fec_->AddRtpPacketAndGenerateFec(data_buffer, payload_length, rtp_header_length);
    }
    if (producer_fec_->FecAvailable()) {
      const int num_fec_packets = producer_fec_->NumAvailableFecPackets();
      // The numbers are needed before the FEC packets can be built. The next media packet gets its
      // header only after this method returns, so the FEC packets are numbered ahead of it.
      const uint16_t first_seq = rtp_sender_->AllocateSequenceNumbers(
          static_cast<uint16_t>(num_fec_packets), metadata.stream_index);
      fec_packets = producer_fec_->GetFecPackets(payload_type_red_, payload_type_fec_, first_seq,
                                                 rtp_header_length);
      // Each reserved number needs its packet: one left over would look like a loss to the
      // receiver.
      TAVRO_CHECK_EQ(static_cast<size_t>(num_fec_packets), fec_packets.size())
          << "num_fec_packets == fec_packets.size()";
      if (retransmission_settings_ & kRetransmitFECPackets) fec_storage = kAllowRetransmission;
    }
  }
  int32_t sent = 0;
  const int64_t now_ms = clock_->NowMs();
  if (rtp_sender_->SendToNetwork(red_packet->data(),
                                 static_cast<int>(red_packet->length() - rtp_header_length),
                                 rtp_header_length, capture_time_ms, media_storage,
                                 PacedSender::kNormalPriority, metadata) == 0) {
    CriticalSectionScoped cs(stats_lock_.get());
    video_bitrate_.Update(red_packet->length(), now_ms);
    ++sent;
  }
  // FEC packets follow the media packet that completed their group and are counted after it.
  RtpPacketMetadata fec_metadata = metadata;
  // Runs even if the media packet was not accepted, and one failed FEC packet does not stop the
  // others.
  for (RedPacket* fec_packet : fec_packets) {
    ++fec_metadata.packet_index;
    if (rtp_sender_->SendToNetwork(fec_packet->data(),
                                   static_cast<int>(fec_packet->length() - rtp_header_length),
                                   rtp_header_length, capture_time_ms, fec_storage,
                                   PacedSender::kNormalPriority, fec_metadata) == 0) {
      CriticalSectionScoped cs(stats_lock_.get());
      fec_overhead_rate_.Update(fec_packet->length(), now_ms);
      ++sent;
    }
    // GetFecPackets passes ownership to this method, so each packet is freed whether or not it was
    // sent.
    delete fec_packet;
  }
  return sent;
}

// Has to run once per frame before the first SendProtectedPacket, because it gives the producer
// the rates for this frame type. A true result means that the packets travel in RED, however many
// FEC packets are expected. Streams other than 0 never get ULPFEC, and *num_fec_packets is then 0.
bool RTPSenderVideo::PrepareFecForFrame(FrameType frame_type, uint32_t stream_index,
                                        int num_media_packets, int* num_fec_packets) {
  CriticalSectionScoped cs(send_lock_.get());
  producer_fec_->SetFecParameters(
      frame_type == kVideoFrameKey ? &key_fec_params_ : &delta_fec_params_, 0);
  *num_fec_packets = 0;
  if (!fec_enabled_ || stream_index != 0) return false;
  *num_fec_packets = producer_fec_->NumFecPacketsForFrame(num_media_packets);
  return true;
}

// Returns 0 on success and a negative value on failure. In custom mode the codec type,
// fragmentation and type header are ignored.
int32_t RTPSenderVideo::SendVideo(RtpVideoCodecTypes video_type, FrameType frame_type,
                                  int8_t payload_type, uint32_t capture_timestamp,
                                  int64_t capture_time_ms, const uint8_t* payload,
                                  uint32_t payload_size,
                                  const RTPFragmentationHeader* fragmentation,
                                  VideoCodecInformation* /*codec_info*/,
                                  const RTPVideoTypeHeader* rtp_type_hdr, uint32_t frame_number,
                                  uint32_t stream_index) {
  bool custom;
  bool web_interop;
  {
    // Both modes are copied once, so a setter called meanwhile cannot change the path in the
    // middle of a frame.
    CriticalSectionScoped cs(payload_lock_.get());
    custom = custom_codec_mode_;
    web_interop = h264_web_interop_;
  }
  if (custom) {
    return SendCustomFrame(frame_type, payload_type, capture_timestamp, capture_time_ms, payload,
                           payload_size, frame_number, stream_index);
  }
  // SendGeneric depends on this: with size 0 it would compute zero packets and then divide by that
  // count.
  if (payload_size == 0) return -1;
  int32_t ret;
  switch (video_type) {
    case kRtpVideoVp8:
      ret = SendVP8(frame_type, payload_type, capture_timestamp, capture_time_ms, payload,
                    payload_size, rtp_type_hdr, frame_number, stream_index);
      break;
    case kRtpVideoH264:
      ret = web_interop ? SendH264(frame_type, payload_type, capture_timestamp, capture_time_ms,
                                   payload, payload_size, fragmentation, rtp_type_hdr,
                                   frame_number, stream_index)
                        : SendGeneric(frame_type, payload_type, capture_timestamp,
                                      capture_time_ms, payload, payload_size, frame_number,
                                      stream_index);
      break;
    case kRtpVideoGeneric:
      ret = SendGeneric(frame_type, payload_type, capture_timestamp, capture_time_ms, payload,
                        payload_size, frame_number, stream_index);
      break;
    default:
      TAVRO_CHECK(false) << "false";
      return -1;
  }
  // Positive results are folded into 0, so callers only see success or an error.
  return ret > 0 ? 0 : ret;
}

// Lets the FecEncoder cut the frame into packets and add redundancy, then sends them one by one.
// It fails for an empty frame, without a manager or when encoding fails; results of the individual
// sends are not checked, so one failed packet does not stop the rest.
int32_t RTPSenderVideo::SendCustomFrame(FrameType frame_type, int8_t payload_type,
                                        uint32_t capture_timestamp, int64_t capture_time_ms,
                                        const uint8_t* payload, uint32_t size,
                                        uint32_t frame_number, uint32_t stream_index) {
  if (size == 0 || manager_ == nullptr) return -1;
  int32_t level = manager_->GetRedundancyLevel();
  FecEncoder* encoder = fec_encoder_main_.get();
  if (stream_index != 0) {
    // The other streams use an encoder of their own, which keeps their state apart from stream 0.
    // H.264 there is sent with redundancy level 0.
    encoder = fec_encoder_second_.get();
    if (payload_type == static_cast<int8_t>(kFecPayloadTypeH264)) level = 0;
  }
  int32_t media_count = 0;
  const int32_t num_packets =
      encoder->EncodeFrame(payload, size, capture_timestamp, &media_count, frame_number, level);
  if (num_packets < 0) return -1;

  int target_kbps = manager_->GetSendTargetBitrate();
  if (target_kbps < 1) target_kbps = kDefaultCustomPacingKbps;
  // Done before the first packet so that the whole frame is paced at the current target.
  rtp_sender_->UpdatePacingBitrate(target_kbps, 0, 0);

  uint8_t wire_payload_type = static_cast<uint8_t>(payload_type);
  // The two internal payload types are translated to their wire codes; any other type goes out as
  // it is.
  if (payload_type == static_cast<int8_t>(kFecPayloadTypeVp8)) {
    wire_payload_type = kFecCodeVp8;
  } else if (payload_type == static_cast<int8_t>(kFecPayloadTypeH264)) {
    wire_payload_type = kFecCodeH264;
  }
  bool pacing;
  {
    CriticalSectionScoped cs(payload_lock_.get());
    pacing = pacing_;
  }
  uint8_t packet[kFecMaxPacketLength];
  for (int32_t i = 0; i < num_packets; ++i) {
    const int32_t length = encoder->GetPacket(packet, i);
    // Too short to hold the FEC header, so there is nothing to send. The index still advances and
    // the later packets keep their place in the metadata.
    if (length < kFecHeaderLength) continue;
    const RtpPacketMetadata metadata =
        FrameMetadata(frame_type, frame_number, num_packets, i, stream_index, 0);
    if (stream_index == 0 && pacing) {
      // Only the 12-byte fixed header: bytes 12-19 are the video FEC header.
      const int32_t header_length = rtp_sender_->BuildFixedRTPheader(
          packet, static_cast<int8_t>(wire_payload_type), i == 0, capture_timestamp,
          capture_time_ms, 0);
      rtp_sender_->SendToNetwork(packet, length - header_length, header_length, capture_time_ms,
                                 kDontRetransmit, PacedSender::kNormalPriority, metadata);
    } else {
      // The encoder's header is kept and only the lower seven bits, the payload type, are
      // replaced. With the top bit set and type 100 (0x64) the byte becomes 0xE4.
      packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | (wire_payload_type & 0x7F));
      rtp_sender_->SendPacketToNetwork(packet, static_cast<uint32_t>(length), metadata);
    }
  }
  return 0;
}

// Cuts the frame into nearly equal slices, each behind a one-byte generic header. With room for
// 1160 bytes, a 2500-byte frame needs 3 packets of at most 834 bytes: 834, 834 and 832. This
// avoids a small last packet.
int32_t RTPSenderVideo::SendGeneric(FrameType frame_type, int8_t payload_type,
                                    uint32_t capture_timestamp, int64_t capture_time_ms,
                                    const uint8_t* payload, uint32_t size, uint32_t frame_number,
                                    uint32_t stream_index) {
  TAVRO_CHECK(frame_type == kVideoFrameKey || frame_type == kVideoFrameDelta);
  const uint16_t rtp_header_length = rtp_sender_->HeaderLength();
  // The final 1 is the generic header byte written in front of each slice.
  const int room = rtp_sender_->MaxPayloadLength() - rtp_header_length - FecPacketOverhead() - 1;
  if (room <= 0) return -1;
  const uint32_t num_packets = (size + room - 1) / room;
  const uint32_t payload_per_packet = (size + num_packets - 1) / num_packets;
  TAVRO_CHECK(payload_per_packet <= static_cast<uint32_t>(room));
  int num_fec = 0;
  const bool red = PrepareFecForFrame(frame_type, stream_index, num_packets, &num_fec);
  const int8_t wire_type =
      payload_type == static_cast<int8_t>(kFecPayloadTypeH264) ? kGenericH264PayloadType
                                                              : payload_type;
  uint8_t buffer[kRtpMaxPacketBufferLength];
  uint32_t offset = 0;
  for (uint32_t i = 0; i < num_packets; ++i) {
    // The last slice takes what is left, so the copy never reads beyond the payload.
    const uint32_t slice = std::min(payload_per_packet, size - offset);
    const bool last = i + 1 == num_packets;
    const int32_t header_length =
        rtp_sender_->BuildRTPheader(buffer, wire_type, last, capture_timestamp, capture_time_ms,
                                    true, true, stream_index);
    // The room was worked out from HeaderLength(). If the header has since changed size, the
    // packet might no longer fit, so the frame is given up.
    if (header_length != rtp_header_length) return -1;
    // On a key frame the first packet gets 0x03 and the others 0x01; on a delta frame they get
    // 0x02 and 0x00.
    uint8_t generic_header = frame_type == kVideoFrameKey ? kGenericKeyFrameBit : 0;
    if (i == 0) generic_header |= kGenericFirstPacketBit;
    buffer[header_length] = generic_header;
    memcpy(buffer + header_length + 1, payload + offset, slice);
    offset += slice;
    const RtpPacketMetadata metadata =
        FrameMetadata(frame_type, frame_number, num_packets + num_fec, i, stream_index, num_fec);
    // With RED a failed send does not end the frame; without it the first failure returns -1 and
    // the remaining slices are not sent.
    if (red) {
      SendProtectedPacket(buffer, static_cast<uint16_t>(slice + 1),
                          static_cast<uint16_t>(header_length), capture_time_ms,
                          kAllowRetransmission, true, metadata);
    } else if (SendMediaPacket(buffer, static_cast<uint16_t>(slice + 1),
                               static_cast<uint16_t>(header_length), capture_time_ms,
                               kAllowRetransmission, metadata) != 0) {
      return -1;
    }
  }
  return 0;
}

// Packetizes a VP8 frame; rtp_type_hdr must not be null. The number of packets is only known from
// the first NextPacket call, so FEC is prepared inside the loop. A failed send is logged and the
// loop carries on with the next packet.
int32_t RTPSenderVideo::SendVP8(FrameType frame_type, int8_t payload_type,
                                uint32_t capture_timestamp, int64_t capture_time_ms,
                                const uint8_t* payload, uint32_t size,
                                const RTPVideoTypeHeader* rtp_type_hdr, uint32_t frame_number,
                                uint32_t stream_index) {
  TAVRO_CHECK(rtp_type_hdr != nullptr) << "rtpTypeHdr";
  const uint16_t rtp_header_length = rtp_sender_->HeaderLength();
  const uint16_t max_payload_length = rtp_sender_->MaxDataPayloadLength();
  RtpFormatVp8 packetizer(payload, size, rtp_type_hdr->VP8, max_payload_length);

  int settings;
  {
    CriticalSectionScoped cs(send_lock_.get());
    settings = retransmission_settings_;
  }
  StorageType storage = kAllowRetransmission;
  const uint8_t temporal_idx = rtp_type_hdr->VP8.temporalIdx;
  // Temporal layer 0 follows the base layer bit and higher layers follow theirs. Frames without a
  // temporal index are always kept for retransmission. With the initial setting, which names only
  // the base layer, a packet of layer 2 is not resent.
  if (temporal_idx == 0) {
    storage = (settings & kRetransmitBaseLayer) ? kAllowRetransmission : kDontRetransmit;
  } else if (temporal_idx != kNoTemporalIdx) {
    storage = (settings & kRetransmitHigherLayers) ? kAllowRetransmission : kDontRetransmit;
  }

  uint8_t buffer[kRtpMaxPacketBufferLength];
  bool last = false;
  bool red = false;
  int num_fec = 0;
  int num_media = 0;
  for (int i = 0; !last; ++i) {
    size_t payload_bytes = 0;
    int remaining = 0;
    // The payload is written first, at the place where it will sit behind the header. A failure
    // here ends the frame, but packets already sent stay sent.
    if (packetizer.NextPacket(buffer + rtp_header_length, &payload_bytes, &last, &remaining) < 0) {
      return -1;
    }
    if (i == 0) {
      // remaining counts the packets after this one, so the current packet is added.
      num_media = remaining + 1;
      red = PrepareFecForFrame(frame_type, stream_index, num_media, &num_fec);
    }
    // Built after the payload, because NextPacket decides whether this is the last packet and the
    // header needs to know.
    const int32_t header_length =
        rtp_sender_->BuildRTPheader(buffer, payload_type, last, capture_timestamp,
                                    capture_time_ms, true, true, stream_index);
    // The payload already lies at rtp_header_length; a header of another size would overlap it or
    // leave a gap.
    if (header_length != rtp_header_length) return -1;
    const RtpPacketMetadata metadata =
        FrameMetadata(frame_type, frame_number, num_media + num_fec, i, stream_index, num_fec);
    if (red) {
      SendProtectedPacket(buffer, static_cast<uint16_t>(payload_bytes), rtp_header_length,
                          capture_time_ms, storage, true, metadata);
    } else if (SendMediaPacket(buffer, static_cast<uint16_t>(payload_bytes), rtp_header_length,
                               capture_time_ms, storage, metadata) != 0) {
      Trace::Add(kTraceError, kTraceRtpRtcp, id_,
                 "RTPSenderVideo::SendVP8 failed to send packet number %d",
                 rtp_sender_->SequenceNumber());
    }
  }
  return 0;
}

// Packetizes an H.264 frame with a packetizer that knows its packet count beforehand, so FEC is
// prepared before the loop. Whether a packet may be resent and whether FEC covers it is decided
// per packet, not per frame as in SendVP8.
int32_t RTPSenderVideo::SendH264(FrameType frame_type, int8_t payload_type,
                                 uint32_t capture_timestamp, int64_t capture_time_ms,
                                 const uint8_t* payload, uint32_t size,
                                 const RTPFragmentationHeader* fragmentation,
                                 const RTPVideoTypeHeader* rtp_type_hdr, uint32_t frame_number,
                                 uint32_t stream_index) {
  const uint16_t rtp_header_length = rtp_sender_->HeaderLength();
  const uint16_t max_payload_length = rtp_sender_->MaxDataPayloadLength();
  std::unique_ptr<RtpPacketizer> packetizer(
      RtpPacketizer::Create(kRtpVideoH264, max_payload_length, rtp_type_hdr, frame_type));
  if (!packetizer) return -1;
  packetizer->SetPayloadData(payload, size, fragmentation);
  const int num_media = static_cast<int>(packetizer->PacketCount());
  int num_fec = 0;
  const bool red = PrepareFecForFrame(frame_type, stream_index, num_media, &num_fec);
  int settings;
  {
    CriticalSectionScoped cs(send_lock_.get());
    settings = retransmission_settings_;
  }
  uint8_t buffer[kRtpMaxPacketBufferLength];
  bool last = false;
  for (int i = 0; !last; ++i) {
    size_t payload_bytes = 0;
    // The loop ends only when last is set, so a packetizer that cannot deliver has to end the
    // frame here.
    if (!packetizer->NextPacket(buffer + rtp_header_length, &payload_bytes, &last)) return -1;
    const int32_t header_length =
        rtp_sender_->BuildRTPheader(buffer, payload_type, last, capture_timestamp,
                                    capture_time_ms, true, true, stream_index);
    if (header_length != rtp_header_length) return -1;
    const RtpPacketMetadata metadata =
        FrameMetadata(frame_type, frame_number, num_media + num_fec, i, stream_index, num_fec);
    const StorageType storage = packetizer->StorageKind(settings);
    // With RED on, packets not marked for protection are still wrapped in RED; they are just not
    // fed to the FEC producer.
    if (red) {
      SendProtectedPacket(buffer, static_cast<uint16_t>(payload_bytes), rtp_header_length,
                          capture_time_ms, storage,
                          packetizer->ProtectionKind() == kProtectedPacket, metadata);
    } else if (SendMediaPacket(buffer, static_cast<uint16_t>(payload_bytes), rtp_header_length,
                               capture_time_ms, storage, metadata) != 0) {
      Trace::Add(kTraceError, kTraceRtpRtcp, id_,
                 "RTPSenderVideo::SendH264 failed to send packet number %d",
                 rtp_sender_->SequenceNumber());
    }
  }
  return 0;
}

// Builds an 8-byte RTCP full intra request by hand: version 2, the packet type, the length and
// this sender's SSRC. The length field of 1 stands for (1 + 1) * 4 = 8 bytes.
int32_t RTPSenderVideo::SendIntraRequest() {
  uint8_t data[8];
  data[0] = 0x80;
  data[1] = kFirPayloadType;
  data[2] = 0;
  data[3] = 1;  // length in words minus one
  RtpUtility::AssignUWord32ToBuffer(data + 4, rtp_sender_->SSRC());
  RtpPacketMetadata metadata;
  metadata.frame_type = kVideoFrameKey;
  metadata.frame_number = 0xFFFFFFFF;
  // The whole message is passed as an 8-byte header with no payload. It is not stored, so it
  // cannot be resent from the history.
  return rtp_sender_->SendToNetwork(data, 0, 8, -1, kDontStore, PacedSender::kNormalPriority,
                                    metadata);
}

}  // namespace TavroRTC
