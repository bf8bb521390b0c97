/*
 * Writes H.264 units for the tests from plain field values. SpsNal, PpsNal and SliceNal append
 * their fields to a SyntaxWriter in syntax order, Rbsp closes the bits with the stop bit, and
 * NalUnit escapes the result and puts the start code and header in front. SeiNal assembles whole
 * bytes instead and joins the same path at NalUnit. Values are not checked against their legal
 * ranges, so a test can write one that the parser must refuse. RewriteUnits differs from the rest:
 * it runs finished units through a ParserH264 in the sender's role.
 */
#include "h264_builder.h"

namespace TavroRTC {
namespace test {

// Writes the low bits of value and silently drops higher ones; a width of 0 writes nothing, which
// Ue relies on for value 0.
SyntaxWriter& SyntaxWriter::U(int bits, uint64_t value) {
  for (int i = bits - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
  return *this;
}

// Writes value + 1 in binary behind as many zeros as it has digits after the first. For 4 the code
// is 5, binary 101, so length is 2 and the result is 00101.
SyntaxWriter& SyntaxWriter::Ue(uint64_t value) {
  const uint64_t code = value + 1;
  int length = 0;
  while ((code >> (length + 1)) != 0) ++length;
  U(length, 0);
  return U(length + 1, code);
}

// Maps 0, 1, -1, 2, -2 to code numbers 0, 1, 2, 3, 4.
SyntaxWriter& SyntaxWriter::Se(int64_t value) {
  return Ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
}

// Works on a copy, so the writer can be extended afterwards. The stop bit is added even when the
// bits already fill whole bytes, which then costs one more byte, 0x80. The bits 101 become 1011
// 0000.
Bytes SyntaxWriter::Rbsp() const {
  std::vector<bool> bits = bits_;
  bits.push_back(true);
  while (bits.size() % 8 != 0) bits.push_back(false);
  Bytes bytes(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return bytes;
}

Bytes Escape(const Bytes& payload) {
  Bytes out;
  int zeros = 0;
  for (uint8_t byte : payload) {
    if (zeros == 2 && byte <= 3) {
      out.push_back(3);
      // The inserted 03 breaks the run, so counting starts anew: 00 00 00 00 becomes 00 00 03 00
      // 00.
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The reference value sits above the five type bits: 3 and 7 give 0x67. The start code and header
// stay outside the escaping, which would otherwise break up the start code itself.
Bytes NalUnit(int nal_ref_idc, int nal_unit_type, const Bytes& rbsp) {
  Bytes out = {0, 0, 0, 1, static_cast<uint8_t>((nal_ref_idc << 5) | nal_unit_type)};
  const Bytes escaped = Escape(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

SyntaxWriter SpsHead(int profile_idc, uint64_t seq_parameter_set_id) {
  SyntaxWriter w;
  w.U(8, profile_idc).U(4, 0).U(4, 0).U(8, 30).Ue(seq_parameter_set_id);
  return w;
}

Bytes SpsNal(const SpsFields& f) {
  SyntaxWriter w = SpsHead(f.profile_idc, f.seq_parameter_set_id);
  // Only these profiles carry the chroma format and the fields behind it; writing them for profile
  // 66 would shift all later fields.
  if (f.profile_idc == 100 || f.profile_idc == 110 || f.profile_idc == 122 ||
      f.profile_idc == 244 || f.profile_idc == 44) {
    w.Ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.Flag(false);
    w.Ue(0).Ue(0).Flag(false).Flag(false);
  }
  w.Ue(f.log2_max_frame_num_minus4).Ue(f.pic_order_cnt_type);
  if (f.pic_order_cnt_type == 0) w.Ue(f.log2_max_pic_order_cnt_lsb_minus4);
  w.Ue(f.max_num_ref_frames).Flag(f.gaps_allowed);
  w.Ue(f.pic_width_in_mbs_minus1).Ue(f.pic_height_in_map_units_minus1).Flag(f.frame_mbs_only_flag);
  if (!f.frame_mbs_only_flag) w.Flag(false);
  w.Flag(true);  // direct_8x8_inference_flag
  // The four offsets are present only behind a set flag. They count chroma units, so in 4:2:0
  // frames a crop_bottom of 4 removes 8 luma rows.
  const bool crop = f.crop_left || f.crop_right || f.crop_top || f.crop_bottom;
  w.Flag(crop);
  if (crop) w.Ue(f.crop_left).Ue(f.crop_right).Ue(f.crop_top).Ue(f.crop_bottom);
  w.Flag(f.vui);
  if (f.vui) {
    w.Flag(f.aspect_ratio_idc >= 0);
    if (f.aspect_ratio_idc >= 0) w.U(8, f.aspect_ratio_idc);
    // overscan, video signal, chroma location, timing, two HRDs, pic_struct, restriction
    w.Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false).Flag(false);
  }
  return NalUnit(3, 7, w.Rbsp());
}

Bytes PpsNal(const PpsFields& f) {
  SyntaxWriter w;
  // The final Ue(0) means one slice group, so no slice group map follows.
  w.Ue(f.pic_parameter_set_id).Ue(f.seq_parameter_set_id).Flag(false).Flag(false).Ue(0);
  w.Ue(f.num_ref_idx_l0_default_active_minus1).Ue(0).Flag(false).U(2, 0);
  w.Se(f.pic_init_qp_minus26).Se(0).Se(0);
  w.Flag(f.deblocking_filter_control_present_flag).Flag(false).Flag(false);
  return NalUnit(3, 8, w.Rbsp());
}

Bytes SliceNal(const SliceFields& f) {
  SyntaxWriter w;
  // Adding 5 to the slice type declares that the picture's other slices have the same type.
  // frame_num has no length of its own in the stream, so its width must match the SPS.
  w.Ue(0).Ue(f.slice_type + 5).Ue(f.pic_parameter_set_id).U(f.log2_max_frame_num, f.frame_num);
  if (f.idr) w.Ue(f.idr_pic_id);
  if (f.pic_order_cnt_type == 0) w.U(f.log2_max_pic_order_cnt_lsb, f.pic_order_cnt_lsb);
  if (f.slice_type == 0 || f.slice_type == 1) {
    w.Flag(f.override_count > 0);
    if (f.override_count > 0) w.Ue(f.override_count - 1);
  }
  if (f.slice_type != 2) {
    w.Flag(!f.modifications.empty());
    if (!f.modifications.empty()) {
      for (const auto& m : f.modifications) w.Ue(m.first).Ue(m.second);
      w.Ue(3);
    }
  }
  // Marking syntax exists only in reference units; an IDR picture has two flags there, other
  // pictures an optional operation list.
  if (f.nal_ref_idc != 0) {
    if (f.idr) {
      w.Flag(false).Flag(f.long_term_reference_flag);
    } else {
      w.Flag(!f.mmco.empty());
      for (const MmcoOp& op : f.mmco) {
        w.Ue(op.operation);
        // The number of operands depends on the operation: one here, two for operation 3, none for
        // 5.
        if (op.operation == 1 || op.operation == 2 || op.operation == 4 || op.operation == 6) {
          w.Ue(op.value1);
        } else if (op.operation == 3) {
          w.Ue(op.value1).Ue(op.value2);
        }
      }
      if (!f.mmco.empty()) w.Ue(0);
    }
  }
  w.Se(f.slice_qp_delta);
  w.U(8, 0xA5);  // a little slice data
  return NalUnit(f.nal_ref_idc, f.idr ? 5 : 1, w.Rbsp());
}

Bytes SeiNal(std::initializer_list<std::pair<int, Bytes>> messages) {
  Bytes rbsp;
  for (const auto& message : messages) {
    int type = message.first;
    // Types and sizes of 255 and more are sums of bytes, with 0xFF meaning that another follows:
    // 300 is written FF 2D, and exactly 255 is FF 00.
    while (type >= 255) {
      rbsp.push_back(0xFF);
      type -= 255;
    }
    rbsp.push_back(static_cast<uint8_t>(type));
    size_t size = message.second.size();
    while (size >= 255) {
      rbsp.push_back(0xFF);
      size -= 255;
    }
    rbsp.push_back(static_cast<uint8_t>(size));
    rbsp.insert(rbsp.end(), message.second.begin(), message.second.end());
  }
  // Messages end on a byte boundary, so the stop bit takes a byte of its own.
  rbsp.push_back(0x80);
  return NalUnit(0, 6, rbsp);
}

std::vector<Bytes> RewriteUnits(const std::vector<Bytes>& units, int32_t first_id,
                                int target_width, int target_height) {
  // One sender serves the whole sequence, so parameter sets and state from earlier units apply to
  // later ones. The units must come in stream order.
  ParserH264 sender;
  sender.SetTargetSize(target_width, target_height);
  std::vector<Bytes> out;
  int32_t id = first_id;
  for (const Bytes& unit : units) {
    sender.ParseFrame(unit.data(), static_cast<int>(unit.size()));
    Bytes rewritten(unit.size() * 2 + 1024);
    const int length = sender.RewriteFrame(rewritten.data(), static_cast<int>(rewritten.size()),
                                           unit.data(), static_cast<int>(unit.size()), id++);
    // A failed rewrite leaves an empty entry and still uses up its identifier, so out[i] belongs
    // to units[i] and to first_id + i.
    rewritten.resize(length < 0 ? 0 : static_cast<size_t>(length));
    out.push_back(rewritten);
  }
  return out;
}

}  // namespace test
}  // namespace TavroRTC
