/*
 * Converts between H.264 frames and RTP payloads. On the sending side SetPayloadData plans the
 * whole frame as a queue of Packet entries, which hold offsets and flags but no bytes, and
 * NextPacket turns the entries at the front into one payload: a single NAL unit, a STAP-A or an
 * FU-A fragment. On the receiving side Parse classifies one payload by itself, keeping no state
 * between calls, and uses SpsSizeReader to get the picture size when the leading unit is an SPS.
 */
#include "modules/rtp_rtcp/source/rtp_format_h264.h"

#include <cstring>

#include "system_wrappers/interface/bitbuffer.h"
#include "system_wrappers/interface/buffer.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/logging.h"

namespace TavroRTC {

namespace {

uint16_t ReadBigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Any sender can send SPSs with scaling lists in every packet: one warning per burst.
BurstLineGate scaling_list_lines;

// Profiles whose SPS carry the chroma format and bit depths.
bool IsHighProfile(uint32_t profile_idc) {
  switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 134:
    case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

}  // namespace

RtpPacketizer* RtpPacketizer::Create(int type, size_t max_payload_len,
                                     const RTPVideoTypeHeader* rtp_type_header,
                                     FrameType /*frame_type*/) {
  if (type > 4 || type < 0) return nullptr;
  if (type == kRtpVideoH264) return new RtpPacketizerH264(max_payload_len);
  // Only H.264 is built here; VP8 has its own packetiser and generic payloads none.
  if (type == kRtpVideoVp8 || type == 4) TAVRO_CHECK(rtp_type_header != nullptr) << "rtp_type_header != __null";
  TAVRO_CHECK(false) << "no packetiser for video codec type " << type;
  return nullptr;
}

RtpDepacketizer* RtpDepacketizer::Create(int type) {
  if (type > 4 || type < 0) return nullptr;
  if (type == kRtpVideoH264) return new RtpDepacketizerH264;
  TAVRO_CHECK(false) << "no depacketiser for video codec type " << type;
  return nullptr;
}

// The lower bound matters to PacketizeFuA, which divides by the room left after the FU-A header;
// the bound keeps that at 1 or more.
RtpPacketizerH264::RtpPacketizerH264(size_t max_payload_len)
    : max_payload_len_(max_payload_len), payload_data_(nullptr), payload_size_(0), num_packets_(0) {
  // A fragment needs room behind its two FU-A header bytes.
  TAVRO_CHECK_GT(max_payload_len, kH264FuAHeaderSize);
}

RtpPacketizerH264::~RtpPacketizerH264() {}

void RtpPacketizerH264::SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                                       const RTPFragmentationHeader* fragmentation) {
  // Queued entries are offsets into payload_data_, which is replaced below; a leftover entry would
  // read the new frame at the old frame's offsets.
  TAVRO_CHECK(packets_.empty()) << "packets_.empty()";
  TAVRO_CHECK(fragmentation) << "fragmentation";
  payload_data_ = payload_data;
  payload_size_ = payload_size;
  fragmentation_.CopyFrom(*fragmentation);
  num_packets_ = 0;
  GeneratePackets();
}

void RtpPacketizerH264::GeneratePackets() {
  TAVRO_CHECK(fragmentation_.fragmentationVectorSize == 0 ||
              (fragmentation_.fragmentationOffset != nullptr &&
               fragmentation_.fragmentationLength != nullptr));
  // Each table entry is one NAL unit. The index moves on in the body because PacketizeStapA may
  // take several units: with a limit of 1200, units of 10, 5 and 3000 bytes become one STAP-A of
  // the first two, then FU-A fragments of the third.
  for (size_t i = 0; i < fragmentation_.fragmentationVectorSize;) {
    const size_t fragment_offset = fragmentation_.fragmentationOffset[i];
    const size_t fragment_length = fragmentation_.fragmentationLength[i];
    TAVRO_CHECK_LE(fragment_offset + fragment_length, payload_size_);
    if (fragment_length > max_payload_len_) {
      PacketizeFuA(fragment_offset, fragment_length);
      ++i;
    } else {
      i = PacketizeStapA(i, fragment_offset, fragment_length);
    }
  }
}

// With a limit of 1200, a unit of 2501 bytes leaves 2500 to send and a room of 1198, so 3
// fragments with a target of 834: 834, 834 and 832. The caller passes only units above the limit,
// so there are at least two fragments and no entry is both first and last, which NextPacket would
// take for a whole unit.
void RtpPacketizerH264::PacketizeFuA(size_t fragment_offset, size_t fragment_length) {
  // The fragments carry the unit without its header byte, in near-equal sizes with the
  // short one last.
  const size_t payload_left_total = fragment_length - kH264NalHeaderSize;
  const size_t room = max_payload_len_ - kH264FuAHeaderSize;
  const size_t num_fragments = (payload_left_total + room - 1) / room;
  const size_t target_size = (payload_left_total + num_fragments - 1) / num_fragments;
  const uint8_t header = payload_data_[fragment_offset];
  size_t offset = fragment_offset + kH264NalHeaderSize;
  size_t left = payload_left_total;
  while (left > 0) {
    const size_t size = left < target_size ? left : target_size;
    packets_.push(Packet{offset, size, offset == fragment_offset + kH264NalHeaderSize,
                         size == left, false, header});
    ++num_packets_;
    offset += size;
    left -= size;
  }
}

// Gathers units from fragment_index on for as long as they fit, one queue entry each, and returns
// the index of the first unit not taken. At least one unit is taken, so the loop in
// GeneratePackets moves forward.
int RtpPacketizerH264::PacketizeStapA(size_t fragment_index, size_t fragment_offset,
                                      size_t fragment_length) {
  size_t payload_size_left = max_payload_len_;
  size_t aggregated_fragments = 0;
  size_t fragment_headers_length = 0;
  TAVRO_CHECK_GE(payload_size_left, fragment_length);
  while (true) {
    // An empty unit has no header byte to read on the next line.
    TAVRO_CHECK_GT(fragment_length, 0u) << "fragment_length > 0";
    const uint8_t header = payload_data_[fragment_offset];
    packets_.push(Packet{fragment_offset, fragment_length, aggregated_fragments == 0, false, true,
                         header});
    // Units of 100, 200 and 300 bytes cost 100, 205 and 302, together 607: the STAP-A byte, three
    // length fields of 2 bytes and the 600 bytes of data. The first is charged no overhead
    // because, if it stays alone, it is sent without any.
    payload_size_left -= fragment_length + fragment_headers_length;
    ++fragment_index;
    // Must come before the table reads below, which would otherwise run past the last entry.
    if (fragment_index == fragmentation_.fragmentationVectorSize) break;
    // An SEI unit always ends its packet.
    if ((header & kH264NalTypeMask) == kH264NalSei) break;
    // The second unit also pays for the STAP-A byte and the first unit's length field.
    fragment_headers_length =
        aggregated_fragments == 0 ? kH264StapAHeaderSize + kH264LengthFieldSize : kH264LengthFieldSize;
    fragment_offset = fragmentation_.fragmentationOffset[fragment_index];
    fragment_length = fragmentation_.fragmentationLength[fragment_index];
    TAVRO_CHECK_LE(fragment_offset + fragment_length, payload_size_);
    // fragment_index already names the unit that did not fit, so the next payload starts with it.
    if (fragment_headers_length + fragment_length > payload_size_left) break;
    ++aggregated_fragments;
  }
  // Which unit is last is known only now. A unit that stayed alone ends up both first and last.
  packets_.back().last_fragment = true;
  ++num_packets_;
  return static_cast<int>(fragment_index);
}

bool RtpPacketizerH264::NextPacket(uint8_t* buffer, size_t* bytes_to_send, bool* last_packet) {
  *bytes_to_send = 0;
  if (packets_.empty()) {
    *last_packet = true;
    return false;
  }
  const Packet packet = packets_.front();
  // This test has to come before the one for aggregated: a unit that PacketizeStapA left alone
  // also has aggregated set, but goes out without STAP-A framing.
  if (packet.first_fragment && packet.last_fragment) {
    // A single NAL unit packet: the unit as it is.
    memcpy(buffer, payload_data_ + packet.offset, packet.size);
    *bytes_to_send = packet.size;
    packets_.pop();
  } else if (packet.aggregated) {
    NextAggregatePacket(buffer, bytes_to_send);
  } else {
    NextFragmentPacket(buffer, bytes_to_send);
  }
  TAVRO_CHECK_LE(*bytes_to_send, max_payload_len_);
  *last_packet = packets_.empty();
  return true;
}

// Writes the STAP-A byte, then for each unit a 2-byte big-endian size and the unit with its own
// header. Units of 300 and 5 bytes get sizes 01 2C and 00 05 and make 310 bytes. Entries are
// popped up to the one flagged last, so one call consumes one whole group.
void RtpPacketizerH264::NextAggregatePacket(uint8_t* buffer, size_t* bytes_to_send) {
  Packet packet = packets_.front();
  TAVRO_CHECK(packet.first_fragment) << "packet.first_fragment";
  // F bit and NRI of the first unit.
  buffer[0] = static_cast<uint8_t>((packet.header & kH264FNriMask) | kH264StapANalType);
  size_t index = kH264NalHeaderSize;
  while (true) {
    buffer[index] = static_cast<uint8_t>(packet.size >> 8);
    buffer[index + 1] = static_cast<uint8_t>(packet.size);
    index += kH264LengthFieldSize;
    memcpy(buffer + index, payload_data_ + packet.offset, packet.size);
    index += packet.size;
    packets_.pop();
    if (packet.last_fragment) break;
    TAVRO_CHECK(!packets_.empty());
    packet = packets_.front();
  }
  TAVRO_CHECK(packet.last_fragment) << "packet.last_fragment";
  *bytes_to_send = index;
}

// The unit's header byte is split over two: F and NRI go into the first, the type into the second.
// An IDR header 0x65 gives 0x7C, followed by 0x85 in the first fragment, 0x05 in the middle ones
// and 0x45 in the last.
void RtpPacketizerH264::NextFragmentPacket(uint8_t* buffer, size_t* bytes_to_send) {
  const Packet packet = packets_.front();
  buffer[0] = static_cast<uint8_t>((packet.header & kH264FNriMask) | kH264FuANalType);
  uint8_t fu_header = packet.header & kH264NalTypeMask;
  if (packet.first_fragment) fu_header |= kH264FuStartBit;
  if (packet.last_fragment) fu_header |= kH264FuEndBit;
  buffer[1] = fu_header;
  memcpy(buffer + kH264FuAHeaderSize, payload_data_ + packet.offset, packet.size);
  *bytes_to_send = packet.size + kH264FuAHeaderSize;
  packets_.pop();
}

bool RtpDepacketizerH264::Parse(ParsedPayload* parsed_payload, uint8_t* payload_data,
                                size_t payload_data_length) {
  TAVRO_CHECK(parsed_payload != nullptr) << "parsed_payload != __null";
  if (payload_data_length == 0) return false;
  RTPVideoHeader& video = parsed_payload->type.Video;
  const uint8_t nal_type = payload_data[0] & kH264NalTypeMask;
  size_t offset = 0;

  // The first byte only says FU-A, so the unit's real type comes from the second. A 1200-byte
  // start fragment yields 1199 bytes, beginning with the rebuilt header (0x7C and 0x85 give 0x65
  // again); a later one yields 1198 bytes of bare unit data.
  if (nal_type == kH264FuANalType) {
    if (payload_data_length < kH264FuAHeaderSize) return false;
    const uint8_t fu_header = payload_data[1];
    const uint8_t original_nal_type = fu_header & kH264NalTypeMask;
    const bool first_fragment = (fu_header & kH264FuStartBit) != 0;
    if (first_fragment) {
      // The start fragment hands the unit on with its header rebuilt in place.
      payload_data[1] = static_cast<uint8_t>((payload_data[0] & kH264FNriMask) | original_nal_type);
      offset = kH264NalHeaderSize;
    } else {
      offset = kH264FuAHeaderSize;
    }
    // Only IDR counts as a key frame here, while the branch for whole units also counts SPS, PPS
    // and SEI.
    parsed_payload->frame_type = original_nal_type == kH264NalIdr ? kVideoFrameKey : kVideoFrameDelta;
    video.width = 0;
    video.height = 0;
    video.isFirstPacket = first_fragment;
    video.codec = kRtpVideoH264;
    video.codecHeader.H264.nalUnitType = original_nal_type;
    video.codecHeader.H264.packetizationKind = kH264FuA;
  } else {
    video.codec = kRtpVideoH264;
    video.width = 0;
    video.height = 0;
    video.isFirstPacket = true;
    const uint8_t* sps = nullptr;
    size_t sps_length = 0;
    uint8_t unit_type = 0;
    if (nal_type == kH264StapANalType) {
      // Four bytes are the STAP-A byte, one length field and the first unit's header, which is
      // read at index 3 below.
      if (payload_data_length < 4) return false;
      // The aggregation units must fill the payload exactly.
      size_t position = kH264NalHeaderSize;
      // position never passes the end, because unit_size is checked before it is added; otherwise
      // the unsigned subtraction would wrap. Units of 3 and 2 bytes fill a payload of 10: 1 + 2 +
      // 3 + 2 + 2. A single byte left over ends the loop and fails the test below.
      while (payload_data_length - position >= kH264LengthFieldSize) {
        const size_t unit_size = ReadBigEndian16(payload_data + position);
        position += kH264LengthFieldSize;
        if (unit_size > payload_data_length - position) return false;
        position += unit_size;
      }
      if (position != payload_data_length) return false;
      // The first unit alone sets the type, the frame type and the size reported for the whole
      // aggregate.
      unit_type = payload_data[3] & kH264NalTypeMask;
      sps = payload_data + 4;
      sps_length = payload_data_length - 4;
      video.codecHeader.H264.packetizationKind = kH264StapA;
    } else {
      unit_type = nal_type;
      sps = payload_data + 1;
      sps_length = payload_data_length - 1;
      video.codecHeader.H264.packetizationKind = kH264SingleNalu;
    }
    video.codecHeader.H264.nalUnitType = unit_type;
    switch (unit_type) {
      case kH264NalSps: {
        SpsSizeReader reader(sps, sps_length);
        // An SPS that cannot be read does not fail the payload: width and height stay 0 and it
        // still counts as a key frame.
        if (reader.Read()) {
          video.width = reader.width();
          video.height = reader.height();
        }
        parsed_payload->frame_type = kVideoFrameKey;
        break;
      }
      case kH264NalIdr:
      case kH264NalSei:
      case kH264NalPps:
        parsed_payload->frame_type = kVideoFrameKey;
        break;
      default:
        parsed_payload->frame_type = kVideoFrameDelta;
        break;
    }
  }
  // Only FU-A moves the offset; a STAP-A is passed on whole, with its header and length fields.
  parsed_payload->payload = payload_data + offset;
  parsed_payload->payload_length = payload_data_length - offset;
  return true;
}

SpsSizeReader::SpsSizeReader(const uint8_t* sps, size_t byte_length)
    : sps_(sps), byte_length_(byte_length), width_(0), height_(0) {}

// Walks the SPS fields in stream order, since each field's position depends on those before it.
// The input starts behind the NAL header byte. The size is stored only at the end, so a false
// return leaves width and height at 0.
bool SpsSizeReader::Read() {
  // Remove the emulation prevention bytes: 00 00 03 becomes 00 00. The buffer starts at its
  // default capacity (4096 bytes) and grows for a longer SPS.
  ByteBuffer rbsp;
  for (size_t i = 0; i < byte_length_;) {
    // Skipping all three bytes means the two zeros are not matched again: 00 00 03 00 00 03
    // becomes four zeros. The length test keeps the look-ahead inside the input.
    if (byte_length_ - i >= 3 && sps_[i] == 0 && sps_[i + 1] == 0 && sps_[i + 2] == 3) {
      rbsp.AppendUInt16(0);
      i += 3;
    } else {
      rbsp.AppendUInt8(sps_[i++]);
    }
  }

  BitBuffer parser(rbsp.Data(), rbsp.Length());
  uint32_t profile_idc = 0;
  // Profiles that do not carry the field are 4:2:0, which is value 1.
  uint32_t chroma_format_idc = 1;
  uint32_t separate_colour_plane_flag = 0;
  uint32_t golomb_ignored = 0;
  if (!parser.TakeBits(&profile_idc, 8)) return false;
  if (!parser.ConsumeBytes(2)) return false;  // constraint flags, level_idc
  if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;  // seq_parameter_set_id
  if (IsHighProfile(profile_idc)) {
    if (!parser.ReadExponentialGolomb(&chroma_format_idc)) return false;
    if (chroma_format_idc == 3 && !parser.TakeBits(&separate_colour_plane_flag, 1)) return false;
    if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;  // bit_depth_luma_minus8
    if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;  // bit_depth_chroma_minus8
    if (!parser.ConsumeBits(1)) return false;  // qpprime_y_zero_transform_bypass_flag
    uint32_t seq_scaling_matrix_present_flag = 0;
    if (!parser.TakeBits(&seq_scaling_matrix_present_flag, 1)) return false;
    if (seq_scaling_matrix_present_flag) {
      uint32_t list_flags = 0;
      // Reading the flags as one block works only when all are 0, because a set flag is followed
      // at once by its list. Any set flag therefore ends the parse.
      if (!parser.TakeBits(&list_flags, chroma_format_idc == 3 ? 12 : 8)) return false;
      if (list_flags != 0) {
        // The gate limits only the log line; the SPS is rejected either way.
        if (scaling_list_lines.Due(DropCounter::MonotonicMs())) {
          TAVRO_LOG(LS_WARNING) << "SPS contains scaling lists, which are unsupported.";
        }
        return false;
      }
    }
  }
  if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;  // log2_max_frame_num_minus4
  uint32_t pic_order_cnt_type = 0;
  if (!parser.ReadExponentialGolomb(&pic_order_cnt_type)) return false;
  // Type 2 has no further fields, so neither branch applies to it.
  if (pic_order_cnt_type == 0) {
    if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;
  } else if (pic_order_cnt_type == 1) {
    if (!parser.ConsumeBits(1)) return false;  // delta_pic_order_always_zero_flag
    // The two signed offsets take the same bits as unsigned codes.
    if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;
    if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    if (!parser.ReadExponentialGolomb(&num_ref_frames_in_pic_order_cnt_cycle)) return false;
    // The count comes from the stream; the first failed read ends the loop early.
    for (uint32_t i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;
    }
  }
  if (!parser.ReadExponentialGolomb(&golomb_ignored)) return false;  // max_num_ref_frames
  if (!parser.ConsumeBits(1)) return false;  // gaps_in_frame_num_value_allowed_flag
  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_map_units_minus1 = 0;
  if (!parser.ReadExponentialGolomb(&pic_width_in_mbs_minus1)) return false;
  if (!parser.ReadExponentialGolomb(&pic_height_in_map_units_minus1)) return false;
  uint32_t frame_mbs_only_flag = 0;
  if (!parser.TakeBits(&frame_mbs_only_flag, 1)) return false;
  if (!frame_mbs_only_flag && !parser.ConsumeBits(1)) return false;  // mb_adaptive_frame_field
  if (!parser.ConsumeBits(1)) return false;  // direct_8x8_inference_flag
  uint32_t frame_cropping_flag = 0;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  if (!parser.TakeBits(&frame_cropping_flag, 1)) return false;
  if (frame_cropping_flag) {
    if (!parser.ReadExponentialGolomb(&left) || !parser.ReadExponentialGolomb(&right) ||
        !parser.ReadExponentialGolomb(&top) || !parser.ReadExponentialGolomb(&bottom)) {
      return false;
    }
  }

  // Cropping is coded in chroma sample steps, so 4:2:0 steps by 2 both ways and 4:2:2 only across.
  // Interlaced streams (flag 0) double the vertical step. 4:4:4 matches no branch below unless its
  // planes are separate, and keeps these initial values.
  uint32_t crop_unit_x = 1;
  uint32_t crop_unit_y = 2 - frame_mbs_only_flag;
  if (chroma_format_idc == 0 || separate_colour_plane_flag) {
    crop_unit_x = 1;
    crop_unit_y = 2 - frame_mbs_only_flag;
  } else if (chroma_format_idc == 1) {
    crop_unit_x = 2;
    crop_unit_y = 2 * (2 - frame_mbs_only_flag);
  } else if (chroma_format_idc == 2) {
    crop_unit_x = 2;
    crop_unit_y = 2 - frame_mbs_only_flag;
  }
  // For 1920x1080 progressive 4:2:0, 119 gives 16 * 120 = 1920 across; 67 gives 16 * 68 = 1088
  // down, less a bottom crop of 4 steps of 2, so 1080. Coded as interlaced, 33 gives 32 * 34 =
  // 1088, less 2 steps of 4.
  width_ = static_cast<uint16_t>(16 * (pic_width_in_mbs_minus1 + 1) - crop_unit_x * (left + right));
  height_ = static_cast<uint16_t>(16 * (2 - frame_mbs_only_flag) *
                                      (pic_height_in_map_units_minus1 + 1) -
                                  crop_unit_y * (top + bottom));
  return true;
}

}  // namespace TavroRTC
