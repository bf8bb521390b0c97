// Hand-made H.264 for the parser's tests: parameter sets, slice headers and SEI messages
// written field by field, so a test can put exactly the value it is about into a unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

namespace TavroRTC {
namespace test {

using Bytes = std::vector<uint8_t>;

// Syntax elements appended bit by bit, most significant first.
class SyntaxWriter {
 public:
  SyntaxWriter& U(int bits, uint64_t value);
  SyntaxWriter& Flag(bool value) { return U(1, value ? 1 : 0); }
  SyntaxWriter& Ue(uint64_t value);
  SyntaxWriter& Se(int64_t value);
  // The RBSP: the bits, the stop bit and zero bits up to the byte end.
  Bytes Rbsp() const;
  size_t bit_count() const { return bits_.size(); }

 private:
  std::vector<bool> bits_;
};

// 00 00 00 01, the header byte, and the RBSP with emulation prevention.
Bytes NalUnit(int nal_ref_idc, int nal_unit_type, const Bytes& rbsp);
// Emulation prevention of a payload.
Bytes Escape(const Bytes& payload);
Bytes Concat(std::initializer_list<Bytes> parts);

struct SpsFields {
  int profile_idc = 66;
  int level_idc = 30;
  int seq_parameter_set_id = 0;
  int chroma_format_idc = 1;  // written for high profiles only
  int log2_max_frame_num_minus4 = 0;
  int pic_order_cnt_type = 2;
  int log2_max_pic_order_cnt_lsb_minus4 = 0;
  int max_num_ref_frames = 1;
  bool gaps_allowed = false;
  int pic_width_in_mbs_minus1 = 39;
  int pic_height_in_map_units_minus1 = 29;
  bool frame_mbs_only_flag = true;
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  bool vui = false;
  int aspect_ratio_idc = -1;  // with vui: -1 none
};
Bytes SpsNal(const SpsFields& fields);
// The SPS payload up to and including the field that a test wants to break, written by
// the caller: a writer positioned behind seq_parameter_set_id of profile 66.
SyntaxWriter SpsHead(int profile_idc, uint64_t seq_parameter_set_id);

struct PpsFields {
  int pic_parameter_set_id = 0;
  int seq_parameter_set_id = 0;
  int num_ref_idx_l0_default_active_minus1 = 0;
  bool deblocking_filter_control_present_flag = false;
  int pic_init_qp_minus26 = 0;
};
Bytes PpsNal(const PpsFields& fields);

struct MmcoOp {
  int operation;
  int value1 = 0;  // difference_of_pic_nums_minus1, long_term_pic_num or max idx plus1
  int value2 = 0;  // long_term_frame_idx of operation 3
};

struct SliceFields {
  bool idr = false;
  int nal_ref_idc = 3;
  int slice_type = 0;  // 0 P, 1 B, 2 I
  int pic_parameter_set_id = 0;
  int frame_num = 0;
  int idr_pic_id = 0;
  int pic_order_cnt_lsb = 0;
  // Writing context: must match the SPS in use.
  int log2_max_frame_num = 4;
  int pic_order_cnt_type = 2;
  int log2_max_pic_order_cnt_lsb = 4;
  int override_count = 0;  // 0: no override
  std::vector<std::pair<int, int>> modifications;  // (idc, value), idc 3 appended
  bool long_term_reference_flag = false;
  std::vector<MmcoOp> mmco;  // non-empty: adaptive marking, operation 0 appended
  int slice_qp_delta = 0;
};
Bytes SliceNal(const SliceFields& fields);

// An SEI NAL unit with the given messages.
Bytes SeiNal(std::initializer_list<std::pair<int, Bytes>> messages);

// Rewrites access units as the sender does (ParseFrame, then RewriteFrame with frame
// identifiers first_id, first_id + 1, ...), with the given target size.
std::vector<Bytes> RewriteUnits(const std::vector<Bytes>& units, int32_t first_id,
                                int target_width, int target_height);

}  // namespace test
}  // namespace TavroRTC
