/*
 * Reads an H.264 sequence parameter set from a bit stream into an SpsH264 record and writes such a
 * record back as a NAL unit. Parse and WriteSps walk the same syntax in the same order, each with
 * its own helpers for the VUI and HRD parts, so a field changed on one side must change on the
 * other. Fields carry no markers of their own: one wrongly read or skipped shifts everything after
 * it. Parsing checks values as they arrive and marks the record valid at the end. Writing first
 * asks Writable whether the values fit their codes. Scaling lists are read but not written back.
 */
#include <cstdint>
#include <limits>

#include "modules/video_coding/codecs/avcodec/src/records_h264.h"
#include "modules/video_coding/codecs/avcodec/src/scaling_list_h264.h"

namespace TavroRTC {
namespace {

// Parse and WriteSps both use this gate, so they accept the same set. A profile added here that
// also carries the chroma and bit depth fields must be added to HighProfile too, or both sides
// treat those fields as absent.
bool SupportedProfile(int32_t profile_idc) {
  switch (profile_idc) {
    case 44: case 66: case 77: case 88: case 100: case 110: case 122: case 244:
      return true;
    default:
      return false;
  }
}

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool HighProfile(int32_t profile_idc) {
  // Of the supported profiles, 66, 77 and 88 fall outside this group. Parse, Writable and WriteSps
  // all decide by this one test, which keeps the optional block of fields in step between them.
  return profile_idc == 44 || profile_idc == 100 || profile_idc == 110 || profile_idc == 122 ||
         profile_idc == 244;
}

// Both ends are inclusive. The 64-bit parameters let callers test sums and bounds that would not
// fit in int32_t.
bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// Fills one HRD record, and is called for the NAL and the VCL variant alike. A bad count returns
// kH264Broken before anything after it is read, because the position of the later fields depends
// on that count.
int ParseHrd(BitstreamH264* bs, HrdH264* hrd) {
  hrd->cpb_cnt_minus1 = VlcH264::ReadUe(bs);
  // The count bounds the loop below and indexes three arrays, so it has to be checked first. It is
  // stored minus one: 0 means one entry, and kH264MaxCpbCount - 1 is the last value that fits.
  if (!InRange(hrd->cpb_cnt_minus1, 0, kH264MaxCpbCount - 1)) {
    H264_PARSE_TRACE("Fail to parse: cpb_cnt_minus1 %d out of range. (%d)", hrd->cpb_cnt_minus1,
                     __LINE__);
    return kH264Broken;
  }
  hrd->bit_rate_scale = static_cast<int32_t>(VlcH264::ReadBits(bs, 4));
  hrd->cpb_size_scale = static_cast<int32_t>(VlcH264::ReadBits(bs, 4));
  for (int i = 0; i <= hrd->cpb_cnt_minus1; ++i) {
    hrd->bit_rate_value_minus1[i] = VlcH264::ReadUe(bs);
    hrd->cpb_size_value_minus1[i] = VlcH264::ReadUe(bs);
    hrd->cbr_flag[i] = VlcH264::ReadFlag(bs);
  }
  hrd->initial_cpb_removal_delay_length_minus1 = static_cast<int32_t>(VlcH264::ReadBits(bs, 5));
  hrd->cpb_removal_delay_length_minus1 = static_cast<int32_t>(VlcH264::ReadBits(bs, 5));
  hrd->dpb_output_delay_length_minus1 = static_cast<int32_t>(VlcH264::ReadBits(bs, 5));
  hrd->time_offset_length = static_cast<int32_t>(VlcH264::ReadBits(bs, 5));
  return kH264Ok;
}

// Reads the optional VUI block by following its presence flags. Fields behind a cleared flag are
// left untouched in the record, so readers must look at the flag before the value. Only a failing
// HRD makes this return kH264Broken; the other values are stored without a range check.
int ParseVui(BitstreamH264* bs, VuiH264* vui) {
  vui->aspect_ratio_info_present_flag = VlcH264::ReadFlag(bs);
  if (vui->aspect_ratio_info_present_flag) {
    vui->aspect_ratio_idc = static_cast<int32_t>(VlcH264::ReadBits(bs, 8));
    // Only this value is followed by an explicit width and height. Reading the 32 bits for any
    // other value would swallow the overscan flag and what follows it.
    if (vui->aspect_ratio_idc == 255) {  // Extended_SAR
      vui->sar_width = static_cast<int32_t>(VlcH264::ReadBits(bs, 16));
      vui->sar_height = static_cast<int32_t>(VlcH264::ReadBits(bs, 16));
    }
  }
  vui->overscan_info_present_flag = VlcH264::ReadFlag(bs);
  if (vui->overscan_info_present_flag) vui->overscan_appropriate_flag = VlcH264::ReadFlag(bs);
  vui->video_signal_type_present_flag = VlcH264::ReadFlag(bs);
  if (vui->video_signal_type_present_flag) {
    vui->video_format = static_cast<int32_t>(VlcH264::ReadBits(bs, 3));
    vui->video_full_range_flag = VlcH264::ReadFlag(bs);
    vui->colour_description_present_flag = VlcH264::ReadFlag(bs);
    if (vui->colour_description_present_flag) {
      vui->colour_primaries = static_cast<int32_t>(VlcH264::ReadBits(bs, 8));
      vui->transfer_characteristics = static_cast<int32_t>(VlcH264::ReadBits(bs, 8));
      vui->matrix_coefficients = static_cast<int32_t>(VlcH264::ReadBits(bs, 8));
    }
  }
  vui->chroma_loc_info_present_flag = VlcH264::ReadFlag(bs);
  if (vui->chroma_loc_info_present_flag) {
    vui->chroma_sample_loc_type_top_field = VlcH264::ReadUe(bs);
    vui->chroma_sample_loc_type_bottom_field = VlcH264::ReadUe(bs);
  }
  vui->timing_info_present_flag = VlcH264::ReadFlag(bs);
  if (vui->timing_info_present_flag) {
    vui->num_units_in_tick = static_cast<uint32_t>(VlcH264::ReadBits(bs, 32));
    vui->time_scale = static_cast<uint32_t>(VlcH264::ReadBits(bs, 32));
    vui->fixed_frame_rate_flag = VlcH264::ReadFlag(bs);
  }
  vui->nal_hrd_parameters_present_flag = VlcH264::ReadFlag(bs);
  // The && matters: ParseHrd consumes bits, so it may run only when the flag just read says the
  // block is there.
  if (vui->nal_hrd_parameters_present_flag && ParseHrd(bs, &vui->nal_hrd) != kH264Ok) {
    return kH264Broken;
  }
  vui->vcl_hrd_parameters_present_flag = VlcH264::ReadFlag(bs);
  if (vui->vcl_hrd_parameters_present_flag && ParseHrd(bs, &vui->vcl_hrd) != kH264Ok) {
    return kH264Broken;
  }
  // One flag serves both HRD blocks. It is in the stream once if either block is present and not
  // at all if neither is.
  if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag) {
    vui->low_delay_hrd_flag = VlcH264::ReadFlag(bs);
  }
  vui->pic_struct_present_flag = VlcH264::ReadFlag(bs);
  vui->bitstream_restriction_flag = VlcH264::ReadFlag(bs);
  if (vui->bitstream_restriction_flag) {
    vui->motion_vectors_over_pic_boundaries_flag = VlcH264::ReadFlag(bs);
    vui->max_bytes_per_pic_denom = VlcH264::ReadUe(bs);
    vui->max_bits_per_mb_denom = VlcH264::ReadUe(bs);
    vui->log2_max_mv_length_horizontal = VlcH264::ReadUe(bs);
    vui->log2_max_mv_length_vertical = VlcH264::ReadUe(bs);
    vui->max_num_reorder_frames = VlcH264::ReadUe(bs);
    vui->max_dec_frame_buffering = VlcH264::ReadUe(bs);
  }
  return kH264Ok;
}

}  // namespace

// Reads from profile_idc on, so the stream must already stand past the NAL header byte. Values are
// stored as they are read, which means a failed parse leaves the record partly filled. Errors
// return kH264Broken, except for frame number gaps, which return kH264Unsupported.
int SpsH264::Parse() {
  BitstreamH264* bs = bitstream.get();
  if (bs->Size() == 0) {
    H264_PARSE_TRACE("Fail to parse: Stream buffer allocation failed (%d)", 1222);
    return kH264Broken;
  }
  profile_idc = static_cast<int32_t>(VlcH264::ReadBits(bs, 8));
  if (!SupportedProfile(profile_idc)) {
    H264_PARSE_TRACE("Fail to parse: Profile is not supported %d. (%d)", profile_idc, 1238);
    return kH264Broken;
  }
  constraint_set0_flag = VlcH264::ReadFlag(bs);
  constraint_set1_flag = VlcH264::ReadFlag(bs);
  constraint_set2_flag = VlcH264::ReadFlag(bs);
  constraint_set3_flag = VlcH264::ReadFlag(bs);
  reserved_zero_4bits = static_cast<int32_t>(VlcH264::ReadBits(bs, 4));
  level_idc = static_cast<int32_t>(VlcH264::ReadBits(bs, 8));
  seq_parameter_set_id = VlcH264::ReadUe(bs);
  // The lower bound counts too: the field is a signed int, and a negative value is refused along
  // with one past the last allowed id.
  if (!InRange(seq_parameter_set_id, 0, kH264MaxSpsCount - 1)) {
    H264_PARSE_TRACE("Fail to parse: seq_parameter_set_id %d out of range. (%d)",
                     seq_parameter_set_id, __LINE__);
    return kH264Broken;
  }
  // The other profiles do not carry these fields, so they take the values the standard infers:
  // 4:2:0 chroma, 8 bits per sample and no transform bypass. Setting them here also replaces what
  // an earlier parse left in the record.
  chroma_format_idc = 1;
  separate_colour_plane_flag = false;
  bit_depth_luma_minus8 = 0;
  bit_depth_chroma_minus8 = 0;
  qpprime_y_zero_transform_bypass_flag = false;

  if (HighProfile(profile_idc)) {
    chroma_format_idc = VlcH264::ReadUe(bs);
    if (!InRange(chroma_format_idc, 0, 3)) {
      H264_PARSE_TRACE("Fail to parse: chroma_format_idc %d out of range. (%d)", chroma_format_idc,
                       __LINE__);
      return kH264Broken;
    }
    // This bit exists only for 4:4:4 (chroma_format_idc 3). In the other formats the next bits
    // already belong to the luma depth.
    if (chroma_format_idc == 3) separate_colour_plane_flag = VlcH264::ReadFlag(bs);
    bit_depth_luma_minus8 = VlcH264::ReadUe(bs);
    bit_depth_chroma_minus8 = VlcH264::ReadUe(bs);
    if (bit_depth_luma_minus8 > 8 || bit_depth_chroma_minus8 > 8) {
      H264_PARSE_TRACE("Fail to parse: Unsupported bit depth. (%d)", 1276);
      return kH264Broken;
    }
    qpprime_y_zero_transform_bypass_flag = VlcH264::ReadFlag(bs);
    seq_scaling_matrix_present_flag = VlcH264::ReadFlag(bs);
    if (seq_scaling_matrix_present_flag) {
      // There are six 4x4 lists, followed by two 8x8 lists, or by six for 4:4:4. With 4:2:0, for
      // example, i runs from 0 to 7, and i = 7 lands in scaling_list_8x8[1].
      const int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        seq_scaling_list_present_flag[i] = VlcH264::ReadFlag(bs);
        // An absent list costs just its flag bit. No fallback list is filled in here; the cleared
        // flag is the only record of its absence.
        if (!seq_scaling_list_present_flag[i]) continue;
        if (i < 6) {
          ParseScalingList(bs, scaling_list_4x4[i], 16, &use_default_scaling_matrix_4x4_flag[i]);
        } else {
          ParseScalingList(bs, scaling_list_8x8[i - 6], 64,
                           &use_default_scaling_matrix_8x8_flag[i - 6]);
        }
      }
    }
  }

  log2_max_frame_num_minus4 = VlcH264::ReadUe(bs);
  // This must be checked before the shift below, since a negative or very large exponent would
  // make the shift undefined.
  if (!InRange(log2_max_frame_num_minus4, 0, kH264MaxLog2)) {
    H264_PARSE_TRACE("Fail to parse: log2_max_frame_num_minus4 %d out of range. (%d)",
                     log2_max_frame_num_minus4, __LINE__);
    return kH264Broken;
  }
  // The stored value is the exponent minus four: 0 gives 1 << 4 = 16 frame numbers, and 4 gives 1
  // << 8 = 256.
  max_frame_num = 1 << (log2_max_frame_num_minus4 + 4);
  pic_order_cnt_type = VlcH264::ReadUe(bs);
  // Type 0 carries the size of the order count's low part, and type 1 a cycle of offsets. Type 2
  // has no further fields, so nothing is read for it and parsing goes straight on to
  // num_ref_frames.
  if (pic_order_cnt_type == 0) {
    log2_max_pic_order_cnt_lsb_minus4 = VlcH264::ReadUe(bs);
    if (!InRange(log2_max_pic_order_cnt_lsb_minus4, 0, kH264MaxLog2)) {
      H264_PARSE_TRACE("Fail to parse: log2_max_pic_order_cnt_lsb_minus4 %d out of range. (%d)",
                       log2_max_pic_order_cnt_lsb_minus4, __LINE__);
      return kH264Broken;
    }
  } else if (pic_order_cnt_type == 1) {
    delta_pic_order_always_zero_flag = VlcH264::ReadFlag(bs);
    offset_for_non_ref_pic = VlcH264::ReadSe(bs);
    offset_for_top_to_bottom_field = VlcH264::ReadSe(bs);
    num_ref_frames_in_pic_order_cnt_cycle = VlcH264::ReadUe(bs);
    // The count limits the writes into offset_for_ref_frame, so it has to pass before the loop.
    // Zero is allowed and leaves the loop without a turn.
    if (!InRange(num_ref_frames_in_pic_order_cnt_cycle, 0, kH264MaxPocCycle - 1)) {
      H264_PARSE_TRACE("Fail to parse: num_ref_frames_in_pic_order_cnt_cycle %d. (%d)",
                       num_ref_frames_in_pic_order_cnt_cycle, __LINE__);
      return kH264Broken;
    }
    for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      offset_for_ref_frame[i] = VlcH264::ReadSe(bs);
    }
  }

  num_ref_frames = VlcH264::ReadUe(bs);
  if (!InRange(num_ref_frames, 0, kH264MaxRefFrames)) {
    H264_PARSE_TRACE("Fail to parse: max_num_ref_frames %d out of range. (%d)", num_ref_frames,
                     __LINE__);
    return kH264Broken;
  }
  gaps_in_frame_num_value_allowed_flag = VlcH264::ReadFlag(bs);
  // This has its own return code, so a caller can tell a stream that uses an unsupported feature
  // from a damaged one. Parsing stops here, before the picture size is read.
  if (gaps_in_frame_num_value_allowed_flag) {
    H264_PARSE_TRACE("Fail to parse: Gap Allow is not supported. (%d)", 1329);
    return kH264Unsupported;
  }

  pic_width_in_mbs_minus1 = VlcH264::ReadUe(bs);
  pic_height_in_map_units_minus1 = VlcH264::ReadUe(bs);
  frame_mbs_only_flag = VlcH264::ReadFlag(bs);
  // The bit is in the stream only when field coding is possible. A stream of frames only goes
  // straight on to direct_8x8_inference_flag.
  if (!frame_mbs_only_flag) mb_adaptive_frame_field_flag = VlcH264::ReadFlag(bs);
  direct_8x8_inference_flag = VlcH264::ReadFlag(bs);
  frame_cropping_flag = VlcH264::ReadFlag(bs);
  if (frame_cropping_flag) {
    frame_crop_left_offset = VlcH264::ReadUe(bs);
    frame_crop_right_offset = VlcH264::ReadUe(bs);
    frame_crop_top_offset = VlcH264::ReadUe(bs);
    frame_crop_bottom_offset = VlcH264::ReadUe(bs);
  } else {
    // The size calculation below subtracts the offsets whether or not cropping is on, so stale
    // values would shrink the picture.
    frame_crop_left_offset = frame_crop_right_offset = 0;
    frame_crop_top_offset = frame_crop_bottom_offset = 0;
  }

  // Sizes must be computable in int before anyone compares or rewrites them.
  const int64_t kIntMax = std::numeric_limits<int32_t>::max();
  // The cast to 64 bits comes before the addition, so a value of INT32_MAX cannot overflow. A
  // width value of 39 gives 16 * 40 = 640.
  const int64_t coded_width = 16 * (static_cast<int64_t>(pic_width_in_mbs_minus1) + 1);
  // When fields are possible, a map unit covers two macroblock rows, hence the factor of 2 - 0 =
  // 2. For frames only, a height value of 22 gives 16 * 23 * 1 = 368; with fields, 33 gives 16 *
  // 34 * 2 = 1088.
  const int64_t coded_height = 16 * (static_cast<int64_t>(pic_height_in_map_units_minus1) + 1) *
                               (2 - (frame_mbs_only_flag ? 1 : 0));
  // Each crop offset counts as two samples. With a coded height of 368 and a bottom offset of 4,
  // the height below becomes 368 - 2 * 4 = 360.
  const int64_t cropped_width =
      coded_width - 2 * (static_cast<int64_t>(frame_crop_left_offset) + frame_crop_right_offset);
  const int64_t cropped_height =
      coded_height - 2 * (static_cast<int64_t>(frame_crop_top_offset) + frame_crop_bottom_offset);
  // This has to stand before the narrowing casts below. The minus-one values are tested by
  // themselves, because -1 would give a coded size of 0, which passes the upper limit.
  if (pic_width_in_mbs_minus1 < 0 || pic_height_in_map_units_minus1 < 0 ||
      coded_width > kIntMax || coded_height > kIntMax ||
      !InRange(cropped_width, -kIntMax - 1, kIntMax) ||
      !InRange(cropped_height, -kIntMax - 1, kIntMax)) {
    H264_PARSE_TRACE("Fail to parse: picture size out of range. (%d)", __LINE__);
    return kH264Broken;
  }
  width = static_cast<int32_t>(cropped_width);
  height = static_cast<int32_t>(cropped_height);

  vui_parameters_present_flag = VlcH264::ReadFlag(bs);
  if (vui_parameters_present_flag && ParseVui(bs, &vui) != kH264Ok) return kH264Broken;

  // Set only once the whole SPS, VUI included, has been read. None of the early returns above
  // reaches it.
  valid = true;
  return kH264Ok;
}

// Tells whether the values that WriteSps would emit fit their codes. It follows the same
// conditions as the writer, so a field that would not be written cannot make the record fail. The
// writing helpers return nothing, which is why this has to be settled before the first bit. A
// field added to the writer needs its test here.
bool SpsH264::Writable() const {
  // An unsigned Exp-Golomb code has no form for negative numbers, so the sign is the only thing to
  // test.
  auto ue = [](int64_t v) { return v >= 0; };
  // The signed code maps a negative v to the number 2 * |v|. For -2147483647 that is 4294967294,
  // which still fits in 32 bits; for INT32_MIN it would be 2^32, which does not.
  auto se = [](int64_t v) { return v > std::numeric_limits<int32_t>::min(); };
  // Shifting out the n low bits must leave nothing. With n = 4, 15 >> 4 is 0 and passes, while 16
  // >> 4 is 1 and fails. The sign is tested first because shifting a negative number right never
  // ends at 0.
  auto bits = [](int64_t v, int n) { return v >= 0 && (v >> n) == 0; };
  if (!bits(reserved_zero_4bits, 4) || !bits(level_idc, 8) || !ue(seq_parameter_set_id)) {
    return false;
  }
  if (HighProfile(profile_idc)) {
    if (!ue(chroma_format_idc) || !ue(bit_depth_luma_minus8) || !ue(bit_depth_chroma_minus8)) {
      return false;
    }
    // Scaling lists are not written.
    for (bool present : seq_scaling_list_present_flag) {
      if (seq_scaling_matrix_present_flag && present) return false;
    }
  }
  if (!ue(log2_max_frame_num_minus4) || !ue(pic_order_cnt_type)) return false;
  if (pic_order_cnt_type == 0 && !ue(log2_max_pic_order_cnt_lsb_minus4)) return false;
  if (pic_order_cnt_type == 1) {
    // The count is checked in full range, not just for its sign, because it is the bound for
    // reading offset_for_ref_frame below.
    if (!se(offset_for_non_ref_pic) || !se(offset_for_top_to_bottom_field) ||
        !InRange(num_ref_frames_in_pic_order_cnt_cycle, 0, kH264MaxPocCycle - 1)) {
      return false;
    }
    for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      if (!se(offset_for_ref_frame[i])) return false;
    }
  }
  if (!ue(num_ref_frames) || !ue(pic_width_in_mbs_minus1) || !ue(pic_height_in_map_units_minus1)) {
    return false;
  }
  if (frame_cropping_flag &&
      (!ue(frame_crop_left_offset) || !ue(frame_crop_right_offset) ||
       !ue(frame_crop_top_offset) || !ue(frame_crop_bottom_offset))) {
    return false;
  }
  // Without the flag WriteVui is not called, so whatever the vui record holds does not matter.
  if (!vui_parameters_present_flag) return true;
  // The 16-bit sizes are tested only for value 255, matching the one case in which they are
  // written.
  if (vui.aspect_ratio_info_present_flag &&
      (!bits(vui.aspect_ratio_idc, 8) ||
       (vui.aspect_ratio_idc == 255 && (!bits(vui.sar_width, 16) || !bits(vui.sar_height, 16))))) {
    return false;
  }
  if (vui.video_signal_type_present_flag &&
      (!bits(vui.video_format, 3) ||
       (vui.colour_description_present_flag &&
        (!bits(vui.colour_primaries, 8) || !bits(vui.transfer_characteristics, 8) ||
         !bits(vui.matrix_coefficients, 8))))) {
    return false;
  }
  if (vui.chroma_loc_info_present_flag && (!ue(vui.chroma_sample_loc_type_top_field) ||
                                           !ue(vui.chroma_sample_loc_type_bottom_field))) {
    return false;
  }
  // The first turn tests the NAL record and the second the VCL record. One may be absent while the
  // other is still tested.
  for (int h = 0; h < 2; ++h) {
    const bool present = h == 0 ? vui.nal_hrd_parameters_present_flag
                                : vui.vcl_hrd_parameters_present_flag;
    const HrdH264& hrd = h == 0 ? vui.nal_hrd : vui.vcl_hrd;
    if (!present) continue;
    // The count is tested before the loop below uses it to index the arrays. The widths 4 and 5
    // must stay equal to those in WriteHrd.
    if (!InRange(hrd.cpb_cnt_minus1, 0, kH264MaxCpbCount - 1) || !bits(hrd.bit_rate_scale, 4) ||
        !bits(hrd.cpb_size_scale, 4) || !bits(hrd.initial_cpb_removal_delay_length_minus1, 5) ||
        !bits(hrd.cpb_removal_delay_length_minus1, 5) ||
        !bits(hrd.dpb_output_delay_length_minus1, 5) || !bits(hrd.time_offset_length, 5)) {
      return false;
    }
    for (int i = 0; i <= hrd.cpb_cnt_minus1; ++i) {
      if (!ue(hrd.bit_rate_value_minus1[i]) || !ue(hrd.cpb_size_value_minus1[i])) return false;
    }
  }
  if (vui.bitstream_restriction_flag &&
      (!ue(vui.max_bytes_per_pic_denom) || !ue(vui.max_bits_per_mb_denom) ||
       !ue(vui.log2_max_mv_length_horizontal) || !ue(vui.log2_max_mv_length_vertical) ||
       !ue(vui.max_num_reorder_frames) || !ue(vui.max_dec_frame_buffering))) {
    return false;
  }
  return true;
}

namespace {

// The counterpart of ParseHrd, in the same field order. It checks nothing itself: Writable must
// have accepted the record, since cpb_cnt_minus1 drives the array reads.
void WriteHrd(const HrdH264& hrd, BitstreamH264* bs) {
  VlcH264::WriteVlcSymbol(hrd.cpb_cnt_minus1, bs);
  VlcH264::WriteBits(4, hrd.bit_rate_scale, bs);
  VlcH264::WriteBits(4, hrd.cpb_size_scale, bs);
  for (int i = 0; i <= hrd.cpb_cnt_minus1; ++i) {
    VlcH264::WriteVlcSymbol(hrd.bit_rate_value_minus1[i], bs);
    VlcH264::WriteVlcSymbol(hrd.cpb_size_value_minus1[i], bs);
    VlcH264::WriteBits(1, hrd.cbr_flag[i], bs);
  }
  VlcH264::WriteBits(5, hrd.initial_cpb_removal_delay_length_minus1, bs);
  VlcH264::WriteBits(5, hrd.cpb_removal_delay_length_minus1, bs);
  VlcH264::WriteBits(5, hrd.dpb_output_delay_length_minus1, bs);
  VlcH264::WriteBits(5, hrd.time_offset_length, bs);
}

// The counterpart of ParseVui: each presence flag is written even when 0, and its fields only when
// it is 1. It relies on Writable having passed.
void WriteVui(const VuiH264& vui, BitstreamH264* bs) {
  VlcH264::WriteBits(1, vui.aspect_ratio_info_present_flag, bs);
  if (vui.aspect_ratio_info_present_flag) {
    VlcH264::WriteBits(8, vui.aspect_ratio_idc, bs);
    if (vui.aspect_ratio_idc == 255) {
      VlcH264::WriteBits(16, vui.sar_width, bs);
      VlcH264::WriteBits(16, vui.sar_height, bs);
    }
  }
  VlcH264::WriteBits(1, vui.overscan_info_present_flag, bs);
  if (vui.overscan_info_present_flag) VlcH264::WriteBits(1, vui.overscan_appropriate_flag, bs);
  VlcH264::WriteBits(1, vui.video_signal_type_present_flag, bs);
  if (vui.video_signal_type_present_flag) {
    VlcH264::WriteBits(3, vui.video_format, bs);
    VlcH264::WriteBits(1, vui.video_full_range_flag, bs);
    VlcH264::WriteBits(1, vui.colour_description_present_flag, bs);
    if (vui.colour_description_present_flag) {
      VlcH264::WriteBits(8, vui.colour_primaries, bs);
      VlcH264::WriteBits(8, vui.transfer_characteristics, bs);
      VlcH264::WriteBits(8, vui.matrix_coefficients, bs);
    }
  }
  VlcH264::WriteBits(1, vui.chroma_loc_info_present_flag, bs);
  if (vui.chroma_loc_info_present_flag) {
    VlcH264::WriteVlcSymbol(vui.chroma_sample_loc_type_top_field, bs);
    VlcH264::WriteVlcSymbol(vui.chroma_sample_loc_type_bottom_field, bs);
  }
  VlcH264::WriteBits(1, vui.timing_info_present_flag, bs);
  if (vui.timing_info_present_flag) {
    // A full 32-bit field takes any value of these two, which is why Writable has no test for
    // them.
    VlcH264::WriteBits(32, vui.num_units_in_tick, bs);
    VlcH264::WriteBits(32, vui.time_scale, bs);
    VlcH264::WriteBits(1, vui.fixed_frame_rate_flag, bs);
  }
  VlcH264::WriteBits(1, vui.nal_hrd_parameters_present_flag, bs);
  if (vui.nal_hrd_parameters_present_flag) WriteHrd(vui.nal_hrd, bs);
  VlcH264::WriteBits(1, vui.vcl_hrd_parameters_present_flag, bs);
  if (vui.vcl_hrd_parameters_present_flag) WriteHrd(vui.vcl_hrd, bs);
  if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) {
    VlcH264::WriteBits(1, vui.low_delay_hrd_flag, bs);
  }
  VlcH264::WriteBits(1, vui.pic_struct_present_flag, bs);
  VlcH264::WriteBits(1, vui.bitstream_restriction_flag, bs);
  if (vui.bitstream_restriction_flag) {
    VlcH264::WriteBits(1, vui.motion_vectors_over_pic_boundaries_flag, bs);
    VlcH264::WriteVlcSymbol(vui.max_bytes_per_pic_denom, bs);
    VlcH264::WriteVlcSymbol(vui.max_bits_per_mb_denom, bs);
    VlcH264::WriteVlcSymbol(vui.log2_max_mv_length_horizontal, bs);
    VlcH264::WriteVlcSymbol(vui.log2_max_mv_length_vertical, bs);
    VlcH264::WriteVlcSymbol(vui.max_num_reorder_frames, bs);
    VlcH264::WriteVlcSymbol(vui.max_dec_frame_buffering, bs);
  }
}

}  // namespace

// Writes the record into the caller's NAL unit, whose bitstream must already exist. All refusals
// come before the first bit, so a failing call leaves no half-written SPS. The header fields and
// the Reset take effect even then. The output ends with the last SPS field; no stop bit is added
// here.
int SpsH264::WriteSps(NaluH264* nalu) const {
  // Type 7 is the H.264 number for a sequence parameter set. The standard requires a nonzero
  // nal_ref_idc for it, and 3 is the highest value its two bits hold.
  nalu->nal_unit_type = 7;
  nalu->nal_ref_idc = 3;
  BitstreamH264* bs = nalu->bitstream.get();
  bs->Reset();
  if (!SupportedProfile(profile_idc)) {
    H264_PARSE_TRACE("Fail to parse: Profile is not supported %d. (%d)", profile_idc, 1389);
    return kH264Broken;
  }
  // The same upper limit as in Parse. Negative depths are left to Writable. For profiles outside
  // the high group the depths are not written, so they are not tested.
  if (HighProfile(profile_idc) && (bit_depth_luma_minus8 > 8 || bit_depth_chroma_minus8 > 8)) {
    H264_PARSE_TRACE("Fail to parse: Unsupported bit depth. (%d)", 1421);
    return kH264Broken;
  }
  if (gaps_in_frame_num_value_allowed_flag) {
    H264_PARSE_TRACE("Fail to parse: Gap Allow is not supported. (%d)", 1474);
    return kH264Unsupported;
  }
  if (!Writable()) {
    H264_PARSE_TRACE("Fail to parse: SPS cannot be written. (%d)", __LINE__);
    return kH264Broken;
  }

  VlcH264::WriteBits(8, profile_idc, bs);
  VlcH264::WriteBits(1, constraint_set0_flag, bs);
  VlcH264::WriteBits(1, constraint_set1_flag, bs);
  VlcH264::WriteBits(1, constraint_set2_flag, bs);
  VlcH264::WriteBits(1, constraint_set3_flag, bs);
  VlcH264::WriteBits(4, reserved_zero_4bits, bs);
  VlcH264::WriteBits(8, level_idc, bs);
  VlcH264::WriteVlcSymbol(seq_parameter_set_id, bs);
  if (HighProfile(profile_idc)) {
    VlcH264::WriteVlcSymbol(chroma_format_idc, bs);
    if (chroma_format_idc == 3) VlcH264::WriteBits(1, separate_colour_plane_flag, bs);
    VlcH264::WriteVlcSymbol(bit_depth_luma_minus8, bs);
    VlcH264::WriteVlcSymbol(bit_depth_chroma_minus8, bs);
    VlcH264::WriteBits(1, qpprime_y_zero_transform_bypass_flag, bs);
    VlcH264::WriteBits(1, seq_scaling_matrix_present_flag, bs);
    if (seq_scaling_matrix_present_flag) {
      const int lists = chroma_format_idc != 3 ? 8 : 12;
      // One zero bit per list, as many as Parse expects: 8, or 12 for 4:4:4. Writable has already
      // refused records with a list present.
      for (int i = 0; i < lists; ++i) VlcH264::WriteBits(1, 0, bs);  // none present
    }
  }
  VlcH264::WriteVlcSymbol(log2_max_frame_num_minus4, bs);
  VlcH264::WriteVlcSymbol(pic_order_cnt_type, bs);
  if (pic_order_cnt_type == 0) {
    VlcH264::WriteVlcSymbol(log2_max_pic_order_cnt_lsb_minus4, bs);
  } else if (pic_order_cnt_type == 1) {
    VlcH264::WriteBits(1, delta_pic_order_always_zero_flag, bs);
    VlcH264::WriteSignedVlcSymbol(offset_for_non_ref_pic, bs);
    VlcH264::WriteSignedVlcSymbol(offset_for_top_to_bottom_field, bs);
    VlcH264::WriteVlcSymbol(num_ref_frames_in_pic_order_cnt_cycle, bs);
    for (int i = 0; i < num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      VlcH264::WriteSignedVlcSymbol(offset_for_ref_frame[i], bs);
    }
  }
  VlcH264::WriteVlcSymbol(num_ref_frames, bs);
  // This is 0 whenever it is reached, since a set flag returned above, but the bit still has to
  // hold its place in the stream.
  VlcH264::WriteBits(1, gaps_in_frame_num_value_allowed_flag, bs);
  VlcH264::WriteVlcSymbol(pic_width_in_mbs_minus1, bs);
  VlcH264::WriteVlcSymbol(pic_height_in_map_units_minus1, bs);
  VlcH264::WriteBits(1, frame_mbs_only_flag, bs);
  if (!frame_mbs_only_flag) VlcH264::WriteBits(1, mb_adaptive_frame_field_flag, bs);
  VlcH264::WriteBits(1, direct_8x8_inference_flag, bs);
  VlcH264::WriteBits(1, frame_cropping_flag, bs);
  if (frame_cropping_flag) {
    VlcH264::WriteVlcSymbol(frame_crop_left_offset, bs);
    VlcH264::WriteVlcSymbol(frame_crop_right_offset, bs);
    VlcH264::WriteVlcSymbol(frame_crop_top_offset, bs);
    VlcH264::WriteVlcSymbol(frame_crop_bottom_offset, bs);
  }
  VlcH264::WriteBits(1, vui_parameters_present_flag, bs);
  if (vui_parameters_present_flag) WriteVui(vui, bs);
  return kH264Ok;
}

}  // namespace TavroRTC
