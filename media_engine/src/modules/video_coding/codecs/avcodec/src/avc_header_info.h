// The header-info record of the AVC encoder: the encoder settings that make it produce
// given parameter sets, as extracted from an SPS, a PPS and an I slice.
#pragma once

#include <cstdint>

namespace TavroRTC {

// 61 signed 32-bit fields in this order; the encoder takes the record as it stands.
struct AvcHeaderInfo {
  int32_t valid;
  int32_t profile_idc;
  int32_t constraint_set0_flag;
  int32_t constraint_set1_flag;
  int32_t constraint_set2_flag;
  int32_t constraint_set3_flag;
  int32_t level_idc;
  int32_t seq_parameter_set_id;
  int32_t chroma_format;  // always 1 (4:2:0)
  int32_t rate_control_method;  // 0 for lossless streams, else 2
  int32_t rate_factor;          // 0 for lossless streams, else 23
  int32_t log2_max_frame_num;
  int32_t pic_order_cnt_type;
  int32_t log2_max_pic_order_cnt_lsb;  // POC type 0 only
  int32_t max_num_ref_frames;
  int32_t b_frame_references;  // min(max_num_ref_frames, num_ref_idx_l1_default_active)
  int32_t width;
  int32_t height;
  int32_t frame_crop_left_offset;
  int32_t frame_crop_top_offset;
  int32_t frame_crop_right_offset;
  int32_t frame_crop_bottom;  // height + 2 * frame_crop_bottom_offset - coded height
  int32_t vui_parameters_present_flag;
  int32_t aspect_ratio_info_present_flag;
  int32_t sar_height;
  int32_t sar_width;
  int32_t overscan_info_present_flag;
  int32_t overscan;  // overscan_appropriate_flag + 1
  int32_t video_signal_type_present_flag;
  int32_t video_format;
  int32_t video_full_range_flag;
  int32_t colour_description_present_flag;
  int32_t colour_primaries;
  int32_t transfer_characteristics;
  int32_t matrix_coefficients;
  int32_t chroma_loc_info_present_flag;
  int32_t chroma_sample_loc_type;
  int32_t timing_info_present_flag;
  int32_t num_units_in_tick;
  int32_t half_time_scale;        // time_scale / 2
  int32_t variable_frame_rate;    // 1 - fixed_frame_rate_flag
  int32_t pic_struct_present_flag;
  int32_t bitstream_restriction_flag;
  int32_t motion_vectors_over_pic_boundaries_flag;
  int32_t max_bytes_per_pic_denom;
  int32_t max_bits_per_mb_denom;
  int32_t max_mv_length;  // 2^(min(log2 horizontal, log2 vertical) - 2)
  int32_t max_num_reorder_frames;
  int32_t max_dec_frame_buffering;
  int32_t pic_parameter_set_id;
  int32_t entropy_coding_mode_flag;
  int32_t num_ref_idx_l0_default_active;
  int32_t num_ref_idx_l1_default_active;
  int32_t weighted_pred_flag;
  int32_t weighted_bipred;  // weighted_bipred_idc != 0
  int32_t pic_init_qp;
  int32_t chroma_qp_index_offset;
  int32_t deblocking_filter_control_present_flag;
  int32_t constrained_intra_pred_flag;
  int32_t transform_8x8_mode_flag;
  int32_t pic_scaling_matrix_present_flag;
};
static_assert(sizeof(AvcHeaderInfo) == 61 * sizeof(int32_t), "61 fields of 32 bits");

}  // namespace TavroRTC
