#include "modules/rtp_rtcp/source/rtp_format_vp8.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const size_t kVp8FixedDescriptorBytes = 1;
const int kVp8MaxPartitionId = 8;
// A key frame's header: 3-byte frame tag, 3-byte start code, two 16-bit sizes.
const size_t kVp8KeyFrameHeaderBytes = 10;

}  // namespace

RtpFormatVp8::RtpFormatVp8(const uint8_t* payload_data, size_t payload_size,
                           const RTPVideoHeaderVP8& hdr_info, size_t max_payload_len)
    : payload_data_(payload_data),
      payload_size_(payload_size),
      hdr_info_(hdr_info),
      max_payload_len_(max_payload_len),
      packets_calculated_(false) {
  TAVRO_CHECK(!hdr_info_.layerSync || hdr_info_.temporalIdx != kNoTemporalIdx);
  TAVRO_CHECK(!TIDFieldPresent() || hdr_info_.temporalIdx <= 3);
}

RtpFormatVp8::~RtpFormatVp8() {}

int RtpFormatVp8::NextPacket(uint8_t* buffer, size_t* bytes_to_send, bool* last_packet,
                             int* remaining_packets) {
  if (!packets_calculated_) {
    const int ret = GeneratePackets();
    if (ret < 0) return ret;
  }
  if (packets_.empty()) return -1;
  const InfoStruct packet_info = packets_.front();
  packets_.pop();
  if (remaining_packets != nullptr) *remaining_packets = static_cast<int>(packets_.size());
  const int bytes = WriteHeaderAndPayload(packet_info, buffer, max_payload_len_);
  if (bytes < 0) return -1;
  *bytes_to_send = static_cast<size_t>(bytes);
  *last_packet = packets_.empty();
  return packet_info.first_partition_ix;
}

size_t RtpFormatVp8::CalcNextSize(size_t max_payload_len, size_t remaining_bytes,
                                  bool split_payload) const {
  if (max_payload_len == 0 || remaining_bytes == 0) return 0;
  if (!split_payload) return remaining_bytes <= max_payload_len ? remaining_bytes : 0;
  // Balanced: as many packets as the rest needs, of equal size.
  const size_t num_frags = remaining_bytes / max_payload_len + 1;
  return static_cast<size_t>(static_cast<double>(remaining_bytes) / num_frags + 0.5);
}

int RtpFormatVp8::GeneratePackets() {
  const size_t overhead = kVp8FixedDescriptorBytes + PayloadDescriptorExtraLength();
  if (max_payload_len_ < overhead + 1) return -1;
  size_t total_bytes_processed = 0;
  bool start_on_new_fragment = true;
  // One partition of the whole frame: each packet takes one balanced slice of it.
  while (total_bytes_processed < payload_size_) {
    size_t remaining_in_partition = payload_size_ - total_bytes_processed;
    const size_t packet_bytes = CalcNextSize(max_payload_len_ - overhead, remaining_in_partition, true);
    TAVRO_CHECK(packet_bytes > 0);
    packets_.push(InfoStruct{total_bytes_processed, packet_bytes, start_on_new_fragment, 0});
    total_bytes_processed += packet_bytes;
    start_on_new_fragment = false;
  }
  packets_calculated_ = true;
  TAVRO_CHECK(total_bytes_processed == payload_size_);
  return 0;
}

int RtpFormatVp8::WriteHeaderAndPayload(const InfoStruct& packet_info, uint8_t* buffer,
                                        size_t buffer_length) const {
  //    0 1 2 3 4 5 6 7
  //   +-+-+-+-+-+-+-+-+
  //   |X|R|N|S| PartID|
  //   +-+-+-+-+-+-+-+-+
  TAVRO_CHECK(packet_info.size > 0);
  buffer[0] = 0;
  if (XFieldPresent()) buffer[0] |= 0x80;
  if (hdr_info_.nonReference) buffer[0] |= 0x20;
  if (packet_info.first_fragment) buffer[0] |= 0x10;
  buffer[0] |= static_cast<uint8_t>(packet_info.first_partition_ix & 0x0F);
  const int extension_length = WriteExtensionFields(buffer, buffer_length);
  if (extension_length < 0) return -1;
  const size_t header_length = kVp8FixedDescriptorBytes + extension_length;
  if (header_length + packet_info.size > buffer_length) return -1;
  memcpy(buffer + header_length, payload_data_ + packet_info.payload_start_pos, packet_info.size);
  return static_cast<int>(header_length + packet_info.size);
}

int RtpFormatVp8::WriteExtensionFields(uint8_t* buffer, size_t buffer_length) const {
  if (!XFieldPresent()) return 0;
  size_t position = kVp8FixedDescriptorBytes;
  if (position + 1 > buffer_length) return -1;
  uint8_t* x_field = buffer + position++;
  *x_field = 0;
  if (PictureIdPresent()) {
    *x_field |= 0x80;
    const size_t length = PictureIdLength();
    if (position + length > buffer_length) return -1;
    const uint16_t picture_id = static_cast<uint16_t>(hdr_info_.pictureId) & 0x7FFF;
    if (length == 2) {
      buffer[position++] = static_cast<uint8_t>((picture_id >> 8) | 0x80);
      buffer[position++] = static_cast<uint8_t>(picture_id & 0xFF);
    } else {
      buffer[position++] = static_cast<uint8_t>(picture_id & 0x7F);
    }
  }
  if (TL0PicIdxFieldPresent()) {
    *x_field |= 0x40;
    if (position + 1 > buffer_length) return -1;
    buffer[position++] = static_cast<uint8_t>(hdr_info_.tl0PicIdx);
  }
  if (TIDFieldPresent() || KeyIdxFieldPresent()) {
    if (position + 1 > buffer_length) return -1;
    uint8_t tk = 0;
    if (TIDFieldPresent()) {
      *x_field |= 0x20;
      tk = static_cast<uint8_t>(hdr_info_.temporalIdx << 6);
      if (hdr_info_.layerSync) tk |= 0x20;
    }
    if (KeyIdxFieldPresent()) {
      *x_field |= 0x10;
      tk |= static_cast<uint8_t>(hdr_info_.keyIdx & 0x1F);
    }
    buffer[position++] = tk;
  }
  const int extension_length = static_cast<int>(position - kVp8FixedDescriptorBytes);
  TAVRO_CHECK(static_cast<size_t>(extension_length) == PayloadDescriptorExtraLength());
  return extension_length;
}

size_t RtpFormatVp8::PayloadDescriptorExtraLength() const {
  size_t length = PictureIdLength();
  if (TL0PicIdxFieldPresent()) ++length;
  if (TIDFieldPresent() || KeyIdxFieldPresent()) ++length;
  if (length > 0) ++length;  // the extension byte itself
  return length;
}

size_t RtpFormatVp8::PictureIdLength() const {
  if (!PictureIdPresent()) return 0;
  return hdr_info_.pictureId < 128 ? 1 : 2;
}

bool RtpFormatVp8::XFieldPresent() const {
  return TIDFieldPresent() || TL0PicIdxFieldPresent() || PictureIdPresent() || KeyIdxFieldPresent();
}

bool RtpFormatVp8::TIDFieldPresent() const { return hdr_info_.temporalIdx != kNoTemporalIdx; }

bool ParseVp8PayloadDescriptor(const uint8_t* data, size_t length,
                               RtpDepacketizer::ParsedPayload* parsed) {
  if (length == 0) return false;
  RTPVideoHeader& video = parsed->type.Video;
  RTPVideoHeaderVP8& vp8 = video.codecHeader.VP8;
  vp8.InitRTPVideoHeaderVP8();

  const bool extension = (data[0] & 0x80) != 0;
  vp8.nonReference = (data[0] & 0x20) != 0;
  const bool beginning_of_partition = (data[0] & 0x10) != 0;
  vp8.beginningOfPartition = beginning_of_partition;
  vp8.partitionId = data[0] & 0x0F;
  if (vp8.partitionId > kVp8MaxPartitionId) return false;
  size_t position = 1;

  if (extension) {
    if (position >= length) return false;
    const uint8_t x_field = data[position++];
    const bool has_picture_id = (x_field & 0x80) != 0;
    const bool has_tl0 = (x_field & 0x40) != 0;
    const bool has_tid = (x_field & 0x20) != 0;
    const bool has_key_idx = (x_field & 0x10) != 0;
    if (has_picture_id) {
      if (position >= length) return false;
      vp8.pictureId = data[position] & 0x7F;
      if (data[position] & 0x80) {  // 15-bit picture id
        if (position + 1 >= length) return false;
        vp8.pictureId = static_cast<int16_t>((vp8.pictureId << 8) | data[position + 1]);
        ++position;
      }
      ++position;
    }
    if (has_tl0) {
      if (position >= length) return false;
      vp8.tl0PicIdx = data[position++];
    }
    if (has_tid || has_key_idx) {
      if (position >= length) return false;
      if (has_tid) {
        vp8.temporalIdx = static_cast<uint8_t>((data[position] >> 6) & 0x03);
        vp8.layerSync = (data[position] & 0x20) != 0;
      }
      if (has_key_idx) vp8.keyIdx = data[position] & 0x1F;
      ++position;
    }
  }
  if (position >= length) {
    Trace::Add(kTraceError, kTraceRtpRtcp, -1,
               "Error parsing VP8 payload descriptor; payload too short");
    return false;
  }

  const uint8_t* payload = data + position;
  const size_t payload_length = length - position;
  // Bit 0 of the frame tag is 0 for a key frame, which starts partition 0.
  const bool key_frame = beginning_of_partition && vp8.partitionId == 0 && (payload[0] & 0x01) == 0;
  video.codec = kRtpVideoVp8;
  video.isFirstPacket = beginning_of_partition && vp8.partitionId == 0;
  video.width = 0;
  video.height = 0;
  if (key_frame) {
    if (payload_length < kVp8KeyFrameHeaderBytes) return false;
    video.width = static_cast<uint16_t>((payload[6] | (payload[7] << 8)) & 0x3FFF);
    video.height = static_cast<uint16_t>((payload[8] | (payload[9] << 8)) & 0x3FFF);
  }
  parsed->frame_type = key_frame ? kVideoFrameKey : kVideoFrameDelta;
  parsed->payload = payload;
  parsed->payload_length = payload_length;
  return true;
}

}  // namespace TavroRTC
