/*
 * Groups outgoing RTP media packets, decides when a group is worth its parity packets and hands
 * both kinds out in RED form. Each media packet is copied into the open group, and the group may
 * close only when a frame's marker bit arrives. Once FEC packets exist they must be fetched before
 * the next media packet is added, because adding checks that none are pending; fetching them also
 * frees the group. A group's settings are fixed by its first packet, except for the first
 * partition count and the packet minimum, which follow the latest call.
 */
#include "modules/rtp_rtcp/source/producer_fec.h"

#include <cstring>

#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

// Overhead above the asked rate (in 1/256) that a group may carry before more packets
// are collected.
const int kMaxExcessOverhead = 50;
// With a high rate, groups of fewer packets would cost too much overhead.
const int kMinimumMediaPackets = 4;
// In 1/256 like the rate it is compared with, so rates above about 31% ask for the larger minimum.
const int kHighProtectionThreshold = 80;
const size_t kRedHeaderSize = 1;

}  // namespace

RedPacket::RedPacket(size_t capacity)
    : data_(new uint8_t[capacity]()), capacity_(capacity), header_length_(0), length_(0) {}

RedPacket::~RedPacket() {}

void RedPacket::CreateHeader(const uint8_t* rtp_header, size_t header_length, int red_pl_type,
                             int pl_type) {
  TAVRO_CHECK_LE(header_length + kRedHeaderSize, capacity_);
  memcpy(data_.get(), rtp_header, header_length);
  // The marker bit stays; the payload type becomes RED's.
  data_[1] &= 0x80;
  // The masked byte holds 0 or 0x80, so a type below 128 leaves the marker intact: 0xE0 with RED
  // type 116 becomes 0x80 + 0x74 = 0xF4.
  data_[1] += static_cast<uint8_t>(red_pl_type);
  // RED header: F bit 0, the block's payload type.
  data_[header_length] = static_cast<uint8_t>(pl_type & 0x7F);
  header_length_ = header_length + kRedHeaderSize;
  length_ = header_length_;
}

void RedPacket::SetSeqNum(int seq) {
  TAVRO_CHECK(seq >= 0 && seq < (1 << 16));
  RtpUtility::AssignUWord16ToBuffer(data_.get() + 2, static_cast<uint16_t>(seq));
}

void RedPacket::AssignPayload(const uint8_t* payload, size_t length) {
  TAVRO_CHECK_LE(header_length_ + length, capacity_);
  // Written behind header_length_, so CreateHeader has to run first; a second call overwrites the
  // payload rather than appending to it.
  memcpy(data_.get() + header_length_, payload, length);
  length_ = header_length_ + length;
}

void RedPacket::ClearMarkerBit() { data_[1] &= 0x7F; }

ProducerFec::ProducerFec(ForwardErrorCorrection* fec)
    : fec_(fec),
      num_frames_(0),
      incomplete_frame_(false),
      num_first_partition_(0),
      minimum_media_packets_fec_(1) {}

ProducerFec::~ProducerFec() { DeletePackets(); }

void ProducerFec::SetFecParameters(const FecProtectionParams* params, int num_first_partition) {
  TAVRO_CHECK(params->fec_rate >= 0 && params->fec_rate < 256);
  // Clamped here because the same bound is checked again just before generation.
  if (num_first_partition > static_cast<int>(ForwardErrorCorrection::kMaxMediaPackets)) {
    num_first_partition = ForwardErrorCorrection::kMaxMediaPackets;
  }
  new_params_ = *params;
  num_first_partition_ = num_first_partition;
  minimum_media_packets_fec_ =
      params->fec_rate > kHighProtectionThreshold ? kMinimumMediaPackets : 1;
}

RedPacket* ProducerFec::BuildRedPacket(const uint8_t* data_buffer, size_t payload_length,
                                       size_t rtp_header_length, int red_pl_type) {
  // The size is exact: 12 header bytes and 100 payload bytes need 113 with the one RED byte.
  RedPacket* red_packet = new RedPacket(payload_length + kRedHeaderSize + rtp_header_length);
  const int pl_type = data_buffer[1] & 0x7F;
  red_packet->CreateHeader(data_buffer, rtp_header_length, red_pl_type, pl_type);
  red_packet->AssignPayload(data_buffer + rtp_header_length, payload_length);
  return red_packet;
}

int ProducerFec::AddRtpPacketAndGenerateFec(const uint8_t* data_buffer, size_t payload_length,
                                            size_t rtp_header_length) {
  TAVRO_CHECK(fec_packets_.empty());
  // Only an empty group takes new settings, so the rate and the frame limit cannot change halfway
  // through one.
  if (media_packets_fec_.empty()) params_ = new_params_;
  incomplete_frame_ = true;
  const bool marker_bit = (data_buffer[1] & 0x80) != 0;
  const size_t length = payload_length + rtp_header_length;
  if (length > ForwardErrorCorrection::kMaxPacketLength) return -1;
  // Packets beyond the limit stay out of the group and get no protection, but their marker bit
  // still counts the frame and can close the group.
  if (media_packets_fec_.size() < ForwardErrorCorrection::kMaxMediaPackets) {
    ForwardErrorCorrection::Packet* packet = new ForwardErrorCorrection::Packet;
    packet->length = static_cast<uint16_t>(length);
    memcpy(packet->data, data_buffer, length);
    media_packets_fec_.push_back(packet);
  }
  if (marker_bit) {
    ++num_frames_;
    incomplete_frame_ = false;
  }
  if (!incomplete_frame_ &&
      (num_frames_ == params_.max_fec_frames ||
       (ExcessOverheadBelowMax() &&
        MinimumMediaPacketsReached(static_cast<int>(media_packets_fec_.size()), num_frames_)))) {
    TAVRO_CHECK_LE(num_first_partition_, static_cast<int>(ForwardErrorCorrection::kMaxMediaPackets));
    const int ret = fec_->GenerateFEC(media_packets_fec_, static_cast<uint8_t>(params_.fec_rate),
                                      num_first_partition_, params_.use_uep_protection,
                                      params_.fec_mask_type, &fec_packets_);
    // Without FEC packets there is nothing to fetch that would end the group, so it is dropped
    // here and the next packet starts afresh.
    if (fec_packets_.empty()) {
      num_frames_ = 0;
      DeletePackets();
    }
    return ret;
  }
  return 0;
}

bool ProducerFec::ExcessOverheadBelowMax() const {
  // One FEC packet over three media packets is 85; at a rate of 40 the excess is 45 and passes.
  // Over two it is 128, an excess of 88, and the group keeps growing.
  return (Overhead() - params_.fec_rate) < kMaxExcessOverhead;
}

bool ProducerFec::MinimumMediaPacketsReached(int media, int frames) const {
  // Small frames may close at the minimum, larger ones need one packet more. With a minimum of 4,
  // four packets over three frames (1.33 each) pass, while four over two frames (2.0 each) do not.
  const float avg_num_packets_frame = static_cast<float>(media) / static_cast<float>(frames);
  if (avg_num_packets_frame < 2.0f) return media >= minimum_media_packets_fec_;
  return media > minimum_media_packets_fec_;
}

int ProducerFec::Overhead() const {
  TAVRO_CHECK(!media_packets_fec_.empty());
  const int media = static_cast<int>(media_packets_fec_.size());
  const int num_fec_packets = fec_->GetNumberOfFecPackets(media, params_.fec_rate);
  return (num_fec_packets << 8) / media;
}

int ProducerFec::NumFecPacketsForFrame(int num_packets) const {
  // An open group keeps its own settings; with none open, the frame would start one under the
  // latest settings.
  const FecProtectionParams& params = media_packets_fec_.empty() ? new_params_ : params_;
  int media = num_packets + static_cast<int>(media_packets_fec_.size());
  if (media > static_cast<int>(ForwardErrorCorrection::kMaxMediaPackets)) {
    media = ForwardErrorCorrection::kMaxMediaPackets;
  }
  if (media <= 0) return 0;
  const int frames = num_frames_ + 1;
  const int num_fec = fec_->GetNumberOfFecPackets(media, params.fec_rate);
  // The same test as the group's generation, so that the guess matches what a frame of that
  // many packets would produce.
  if (params.max_fec_frames != frames &&
      ((num_fec * 256) / media - params.fec_rate >= kMaxExcessOverhead ||
       !MinimumMediaPacketsReached(media, frames))) {
    return 0;
  }
  return num_fec;
}

std::vector<RedPacket*> ProducerFec::GetFecPackets(int red_pl_type, int fec_pl_type, uint16_t seq,
                                                   size_t rtp_header_length) {
  std::vector<RedPacket*> fec_packets;
  fec_packets.reserve(fec_packets_.size());
  // Read before the group is deleted below: its header, with timestamp and SSRC, is the template
  // for each FEC packet, so the group must not be empty.
  const ForwardErrorCorrection::Packet* last_media_packet = media_packets_fec_.back();
  for (const ForwardErrorCorrection::Packet* packet : fec_packets_) {
    RedPacket* red_packet = new RedPacket(packet->length + kRedHeaderSize + rtp_header_length);
    red_packet->CreateHeader(last_media_packet->data, rtp_header_length, red_pl_type, fec_pl_type);
    // The 16-bit counter goes from 65535 to 0, which keeps it within the range SetSeqNum checks.
    red_packet->SetSeqNum(seq++);
    red_packet->ClearMarkerBit();
    red_packet->AssignPayload(packet->data, packet->length);
    fec_packets.push_back(red_packet);
  }
  // Emptying this list is what lets the next media packet in.
  fec_packets_.clear();
  DeletePackets();
  num_frames_ = 0;
  return fec_packets;
}

void ProducerFec::DeletePackets() {
  for (ForwardErrorCorrection::Packet* packet : media_packets_fec_) delete packet;
  media_packets_fec_.clear();
}

}  // namespace TavroRTC
