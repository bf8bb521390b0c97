// Header info of ParserH264: the AVC encoder settings that reproduce the parameter sets of
// a received I frame, and whether the encoder can reproduce them exactly.
#include <algorithm>
#include <cstring>

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

namespace TavroRTC {
namespace {

// H.264 Table E-1: sample aspect ratios of aspect_ratio_idc 1..16.
const int kSampleAspectRatios[16][2] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// aspect_ratio_idc of a sample aspect ratio, 0 when the table has none.
int AspectRatioIdc(int32_t sar_width, int32_t sar_height) {
  for (int i = 0; i < 16; ++i) {
    // The pair must match exactly, with no reduction: 40:33 sits at index 4 and gives 5, while 2:2
    // is not taken for 1:1 and gives 0.
    if (kSampleAspectRatios[i][0] == sar_width && kSampleAspectRatios[i][1] == sar_height) {
      return i + 1;
    }
  }
  return 0;
}

// Parameter sets the encoder can produce at all.
bool EncoderCanProduce(const SpsH264& sps, const PpsH264& pps) {
  const VuiH264& vui = sps.vui;
  // Only 8-bit 4:2:0 frame coding gets through. FillRecord relies on this, as it writes
  // chroma_format 1 without looking at the SPS.
  if (sps.chroma_format_idc != 1 || sps.bit_depth_luma_minus8 != 0 ||
      sps.bit_depth_chroma_minus8 != 0 || sps.seq_scaling_matrix_present_flag ||
      sps.pic_order_cnt_type == 1 || sps.gaps_in_frame_num_value_allowed_flag ||
      !sps.frame_mbs_only_flag || !sps.direct_8x8_inference_flag) {
    return false;
  }
  if (sps.vui_parameters_present_flag) {
    // FillRecord keeps one chroma location for both fields, so a stream whose fields differ would
    // lose the top one.
    if (vui.chroma_loc_info_present_flag &&
        vui.chroma_sample_loc_type_top_field != vui.chroma_sample_loc_type_bottom_field) {
      return false;
    }
    if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) return false;
    // Motion-vector lengths of H.264 lie in 0..16; beyond that the record cannot hold them.
    if (vui.bitstream_restriction_flag &&
        (!vui.motion_vectors_over_pic_boundaries_flag || vui.log2_max_mv_length_horizontal <= 6 ||
         vui.log2_max_mv_length_vertical <= 6 || vui.log2_max_mv_length_horizontal > 16 ||
         vui.log2_max_mv_length_vertical > 16 || vui.max_num_reorder_frames > 2 ||
         vui.max_num_reorder_frames < 0 || vui.max_dec_frame_buffering < sps.num_ref_frames)) {
      return false;
    }
  }
  // FillRecord copies only chroma_qp_index_offset. With the 8x8 transform on, a differing second
  // offset would be lost, so such a PPS is refused.
  if (pps.bottom_field_pic_order_in_frame_present_flag || pps.num_slice_groups_minus1 != 0 ||
      pps.constrained_intra_pred_flag || pps.redundant_pic_cnt_present_flag ||
      pps.pic_scaling_matrix_present_flag ||
      (pps.transform_8x8_mode_flag &&
       pps.second_chroma_qp_index_offset != pps.chroma_qp_index_offset)) {
    return false;
  }
  return true;
}

// Translates accepted parameter sets into encoder settings; it must run after EncoderCanProduce,
// whose limits keep the shift and the single-valued fields below valid. Fields that are skipped
// because their flag is off keep the 0 that ParseHeaderInfo wrote.
void FillRecord(const SpsH264& sps, const PpsH264& pps, AvcHeaderInfo* info) {
  const VuiH264& vui = sps.vui;
  info->valid = 1;
  info->profile_idc = sps.profile_idc;
  info->constraint_set0_flag = sps.constraint_set0_flag;
  info->constraint_set1_flag = sps.constraint_set1_flag;
  info->constraint_set2_flag = sps.constraint_set2_flag;
  info->constraint_set3_flag = sps.constraint_set3_flag;
  info->level_idc = sps.level_idc;
  info->seq_parameter_set_id = sps.seq_parameter_set_id;
  info->chroma_format = 1;
  // Method 0 together with factor 0 stands for transform bypass. Reproducible tests exactly this
  // pair against the SPS flag, so the two places must change together.
  info->rate_control_method = sps.qpprime_y_zero_transform_bypass_flag ? 0 : 2;
  info->rate_factor = sps.qpprime_y_zero_transform_bypass_flag ? 0 : 23;
  // The syntax stores the exponent less 4, so a coded 0 becomes 4 here, meaning frame_num counts
  // modulo 16.
  info->log2_max_frame_num = sps.log2_max_frame_num_minus4 + 4;
  info->pic_order_cnt_type = sps.pic_order_cnt_type;
  if (sps.pic_order_cnt_type == 0) {
    info->log2_max_pic_order_cnt_lsb = sps.log2_max_pic_order_cnt_lsb_minus4 + 4;
  }
  // The B-frame count is the smaller of the reference frames held and the default list 1 size: 4
  // frames and a coded list value of 0 give min(4, 1) = 1.
  info->max_num_ref_frames = sps.num_ref_frames;
  info->b_frame_references =
      std::min<int32_t>(sps.num_ref_frames, pps.num_ref_idx_l1_default_active_minus1 + 1);
  info->width = sps.width;
  info->height = sps.height;
  info->frame_crop_left_offset = sps.frame_crop_left_offset;
  info->frame_crop_top_offset = sps.frame_crop_top_offset;
  info->frame_crop_right_offset = sps.frame_crop_right_offset;
  // Compares the height plus the bottom crop with the coded height, in luma lines. A height of
  // 1080 with a crop offset of 4 in 68 macroblock rows gives 1080 + 8 - 1088 = 0. The 64-bit terms
  // keep large stream values from overflowing before the final cast.
  info->frame_crop_bottom = static_cast<int32_t>(
      int64_t{sps.height} + 2 * int64_t{sps.frame_crop_bottom_offset} -
      16 * (int64_t{sps.pic_height_in_map_units_minus1} + 1));
  info->vui_parameters_present_flag = sps.vui_parameters_present_flag;
  // The encoder's defaults when the stream says nothing of the video signal.
  info->video_format = vui.video_format;
  info->video_full_range_flag = vui.video_full_range_flag;
  info->colour_description_present_flag = vui.colour_description_present_flag;
  info->colour_primaries = vui.colour_primaries;
  info->transfer_characteristics = vui.transfer_characteristics;
  info->matrix_coefficients = vui.matrix_coefficients;
  if (sps.vui_parameters_present_flag) {
    info->aspect_ratio_info_present_flag = vui.aspect_ratio_info_present_flag;
    info->sar_height = vui.sar_height;
    info->sar_width = vui.sar_width;
    info->overscan_info_present_flag = vui.overscan_info_present_flag;
    // The flag is shifted up by one so that 0 can mean no overscan information: 1 is a clear flag,
    // 2 a set one. Reproducible turns it back by testing for 1.
    if (vui.overscan_info_present_flag) info->overscan = vui.overscan_appropriate_flag + 1;
    info->video_signal_type_present_flag = vui.video_signal_type_present_flag;
    info->chroma_loc_info_present_flag = vui.chroma_loc_info_present_flag;
    if (vui.chroma_loc_info_present_flag) {
      // Either field would do, since EncoderCanProduce let through only equal ones.
      info->chroma_sample_loc_type = vui.chroma_sample_loc_type_bottom_field;
    }
    info->timing_info_present_flag = vui.timing_info_present_flag;
    if (vui.timing_info_present_flag) {
      info->num_units_in_tick = static_cast<int32_t>(vui.num_units_in_tick);
      // Halving drops the lowest bit of an odd time_scale. A value of 60000 becomes 30000 and
      // doubles back exactly, but 25 becomes 12, and Reproducible then refuses the stream because
      // 24 is not 25.
      info->half_time_scale = static_cast<int32_t>(vui.time_scale / 2);
      info->variable_frame_rate = vui.fixed_frame_rate_flag ? 0 : 1;
    }
    info->pic_struct_present_flag = vui.pic_struct_present_flag;
    info->bitstream_restriction_flag = vui.bitstream_restriction_flag;
    if (vui.bitstream_restriction_flag) {
      info->motion_vectors_over_pic_boundaries_flag = vui.motion_vectors_over_pic_boundaries_flag;
      info->max_bytes_per_pic_denom = vui.max_bytes_per_pic_denom;
      info->max_bits_per_mb_denom = vui.max_bits_per_mb_denom;
      // The smaller of the two ranges is used so that the limit holds in both directions. Taking 2
      // off the exponent turns quarter samples into whole ones: lengths of 11 and 9 give 1 << 7 =
      // 128. EncoderCanProduce admits 7..16, so the shift stays within 5..14.
      info->max_mv_length = 1 << (std::min(vui.log2_max_mv_length_horizontal,
                                           vui.log2_max_mv_length_vertical) - 2);
      info->max_num_reorder_frames = vui.max_num_reorder_frames;
      info->max_dec_frame_buffering = vui.max_dec_frame_buffering;
    }
  }
  info->pic_parameter_set_id = pps.pic_parameter_set_id;
  info->entropy_coding_mode_flag = pps.entropy_coding_mode_flag;
  info->num_ref_idx_l0_default_active = pps.num_ref_idx_l0_default_active_minus1 + 1;
  info->num_ref_idx_l1_default_active = pps.num_ref_idx_l1_default_active_minus1 + 1;
  info->weighted_pred_flag = pps.weighted_pred_flag;
  // Values 1 and 2 both become 1 here. Reproducible expects 2 whenever the field is set, so a PPS
  // with explicit weighting (1) is refused there.
  info->weighted_bipred = pps.weighted_bipred_idc != 0;
  info->pic_init_qp = static_cast<int32_t>(int64_t{pps.pic_init_qp_minus26} + 26);
  info->chroma_qp_index_offset = pps.chroma_qp_index_offset;
  info->deblocking_filter_control_present_flag = pps.deblocking_filter_control_present_flag;
  info->constrained_intra_pred_flag = pps.constrained_intra_pred_flag;
  info->transform_8x8_mode_flag = pps.transform_8x8_mode_flag;
  info->pic_scaling_matrix_present_flag = pps.pic_scaling_matrix_present_flag;
}

// Would the encoder, given the record, write exactly these parameter sets?
bool Reproducible(const AvcHeaderInfo& info, const SpsH264& sps, const PpsH264& pps) {
  const VuiH264& vui = sps.vui;
  // Rounds the size up to whole macroblocks and takes off one, as the SPS codes it: 1920 gives 119
  // and 1080 gives 67. An SPS whose coded size is a macroblock or more larger than its picture
  // fails here.
  if ((int64_t{info.width} + 15) / 16 - 1 != sps.pic_width_in_mbs_minus1 ||
      (int64_t{info.height} + 15) / 16 - 1 != sps.pic_height_in_map_units_minus1) {
    return false;
  }
  if (info.chroma_format != 1 || sps.chroma_format_idc != 1) return false;
  if ((info.rate_control_method == 0 && info.rate_factor == 0) !=
      sps.qpprime_y_zero_transform_bypass_flag) {
    return false;
  }
  if (info.frame_crop_left_offset != 0 || info.frame_crop_top_offset != 0 ||
      info.frame_crop_right_offset != 0 || info.frame_crop_bottom != 0) {
    const int64_t bottom = int64_t{info.frame_crop_bottom} - (int64_t{info.height} + 15) % 16 + 15;
    if (info.frame_crop_left_offset != sps.frame_crop_left_offset ||
        info.frame_crop_right_offset != sps.frame_crop_right_offset ||
        info.frame_crop_top_offset != sps.frame_crop_top_offset ||
        bottom != sps.frame_crop_bottom_offset) {
      return false;
    }
  }
  if (info.vui_parameters_present_flag) {
    if (info.aspect_ratio_info_present_flag) {
      if (!vui.aspect_ratio_info_present_flag) return false;
      const int idc = AspectRatioIdc(info.sar_width, info.sar_height);
      // 255 is Extended_SAR, expected only when the table has no entry for the ratio. A 4:3 ratio
      // must therefore be coded as 14; a stream that spells it out under 255 does not match.
      if (vui.aspect_ratio_idc != (idc != 0 ? idc : 255) || vui.sar_width != info.sar_width ||
          vui.sar_height != info.sar_height) {
        return false;
      }
    }
    if (info.overscan_info_present_flag &&
        vui.overscan_appropriate_flag != (info.overscan != 1)) {
      return false;
    }
    if (vui.video_format != info.video_format ||
        vui.video_full_range_flag != (info.video_full_range_flag != 0) ||
        vui.colour_primaries != info.colour_primaries ||
        vui.transfer_characteristics != info.transfer_characteristics ||
        vui.matrix_coefficients != info.matrix_coefficients) {
      return false;
    }
    if (info.chroma_loc_info_present_flag &&
        (vui.chroma_sample_loc_type_top_field != info.chroma_sample_loc_type ||
         vui.chroma_sample_loc_type_bottom_field != info.chroma_sample_loc_type)) {
      return false;
    }
    // Doubling half_time_scale is what exposes an odd time_scale, and variable_frame_rate is the
    // inverse of the stream's fixed-rate flag.
    if (info.timing_info_present_flag &&
        (vui.time_scale != 2 * static_cast<uint32_t>(info.half_time_scale) ||
         vui.fixed_frame_rate_flag != (info.variable_frame_rate == 0))) {
      return false;
    }
    if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) return false;
  }
  // The two sets are simply the last SPS and the last PPS stored, which need not belong together
  // when a unit carries several. Comparing the ids refuses a PPS that names another SPS.
  // pic_init_qs_minus26 must be 0 because FillRecord does not carry it.
  if (pps.seq_parameter_set_id != info.seq_parameter_set_id ||
      pps.bottom_field_pic_order_in_frame_present_flag || pps.num_slice_groups_minus1 != 0 ||
      pps.weighted_pred_flag != (info.weighted_pred_flag != 0) ||
      pps.weighted_bipred_idc != (info.weighted_bipred ? 2 : 0) ||
      int64_t{pps.pic_init_qp_minus26} + 26 != info.pic_init_qp || pps.pic_init_qs_minus26 != 0 ||
      pps.redundant_pic_cnt_present_flag) {
    return false;
  }
  return !pps.pic_scaling_matrix_present_flag;
}

}  // namespace

// Runs three steps in order: EncoderCanProduce rules out unsupported features, FillRecord
// translates the rest, and Reproducible checks that the translation lost nothing. The record is
// zeroed first, so an early return leaves valid at 0. Once it is filled, valid stays 1 even if the
// last check fails, so callers must go by the return value to know whether the sets can be
// reproduced.
bool ParserH264::ParseHeaderInfo(const uint8_t* buffer, int length) {
  memset(&header_info_, 0, sizeof(header_info_));
  // With a length of 0 or less, the records left by the last ParseFrame are used.
  if (length > 0 && ParseFrame(buffer, length) != kH264Ok) return false;
  if (!slice_temp_.valid || slice_temp_.slice_type != kSliceI || !parsed_sps_ || !parsed_pps_) {
    return false;
  }
  if (!EncoderCanProduce(*parsed_sps_, *parsed_pps_)) return false;
  FillRecord(*parsed_sps_, *parsed_pps_, &header_info_);
  return Reproducible(header_info_, *parsed_sps_, *parsed_pps_);
}

}  // namespace TavroRTC
