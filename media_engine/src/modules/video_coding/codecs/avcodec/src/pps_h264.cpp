/*
 * Reads a picture parameter set from the bound bit stream into a PpsH264 record and empties such a
 * record between uses. Fields are taken strictly in stream order, because each read starts where
 * the last one stopped and earlier values decide which later ones are present. The SPS it names
 * must already be in the caller's table, since its chroma format sets how many scaling lists
 * follow.
 */
#include "modules/video_coding/codecs/avcodec/src/records_h264.h"
#include "modules/video_coding/codecs/avcodec/src/scaling_list_h264.h"

namespace TavroRTC {

void PpsH264::Clear() {
  // Keeps the slice-group storage for the next parse.
  std::vector<uint8_t> ids = std::move(slice_group_id);
  // The reset assigns a fresh record, which would drop the vector's buffer, so the vector is moved
  // out before it and put back emptied after it.
  ResetKeepingSource(this);
  ids.clear();
  slice_group_id = std::move(ids);
}

// Nothing is reset here: a field the stream does not carry keeps its old value, and an early
// return leaves the record half filled with valid unchanged. Clear must therefore come before each
// reuse.
int PpsH264::Parse(const std::shared_ptr<SpsH264>* sps_table) {
  BitstreamH264* bs = bitstream.get();
  if (bs->Size() == 0) {
    H264_PARSE_TRACE("Fail to parse: Stream buffer allocation failed. (%d)", 1635);
    return kH264Broken;
  }
  pic_parameter_set_id = VlcH264::ReadUe(bs);
  if (pic_parameter_set_id < 0 || pic_parameter_set_id >= kH264MaxPpsCount) {
    H264_PARSE_TRACE("Fail to parse: pic_parameter_set_id %d out of range. (%d)",
                     pic_parameter_set_id, __LINE__);
    return kH264Broken;
  }
  seq_parameter_set_id = VlcH264::ReadUe(bs);
  // The range test comes first because the id then indexes the table; an empty slot or an SPS
  // whose parse did not finish is refused as well.
  if (seq_parameter_set_id < 0 || seq_parameter_set_id >= kH264MaxSpsCount ||
      !sps_table[seq_parameter_set_id] || !sps_table[seq_parameter_set_id]->valid) {
    H264_PARSE_TRACE("Fail to parse: PPS names a missing SPS %d. (%d)", seq_parameter_set_id,
                     __LINE__);
    return kH264Broken;
  }
  const SpsH264& sps = *sps_table[seq_parameter_set_id];

  entropy_coding_mode_flag = VlcH264::ReadFlag(bs);
  bottom_field_pic_order_in_frame_present_flag = VlcH264::ReadFlag(bs);
  num_slice_groups_minus1 = VlcH264::ReadUe(bs);
  // At most 7 passes, meaning 8 groups, which is the size of the arrays that the loops below fill.
  if (num_slice_groups_minus1 < 0 || num_slice_groups_minus1 >= kH264MaxSliceGroups) {
    H264_PARSE_TRACE("Fail to parse: num_slice_groups_minus1 %d out of range. (%d)",
                     num_slice_groups_minus1, __LINE__);
    return kH264Broken;
  }
  if (num_slice_groups_minus1 > 0) {
    slice_group_map_type = VlcH264::ReadUe(bs);
    if (slice_group_map_type == 0) {
      for (int i = 0; i <= num_slice_groups_minus1; ++i) run_length_minus1[i] = VlcH264::ReadUe(bs);
    } else if (slice_group_map_type == 2) {
      // One entry fewer than for type 0: the last group has no rectangle, as it takes what the
      // others leave over.
      for (int i = 0; i < num_slice_groups_minus1; ++i) {
        top_left[i] = VlcH264::ReadUe(bs);
        bottom_right[i] = VlcH264::ReadUe(bs);
      }
    } else if (slice_group_map_type >= 3 && slice_group_map_type <= 5) {
      slice_group_change_direction_flag = VlcH264::ReadFlag(bs);
      slice_group_change_rate_minus1 = VlcH264::ReadUe(bs);
      if (slice_group_change_rate_minus1 < 0) {
        H264_PARSE_TRACE("Fail to parse: slice_group_change_rate_minus1. (%d)", __LINE__);
        return kH264Broken;
      }
    } else if (slice_group_map_type == 6) {
      pic_size_in_map_units_minus1 = VlcH264::ReadUe(bs);
      // Bits per id are the rounded-up base-2 logarithm of the group count: 2 groups take 1 bit, 3
      // or 4 take 2, and 5 to 8 take 3.
      const int bits = num_slice_groups_minus1 + 1 > 4 ? 3 : num_slice_groups_minus1 + 1 > 2 ? 2 : 1;
      // Widened before adding 1, so the largest 32-bit value cannot overflow. With 99 map units
      // and 3 groups, 99 * 2 = 198 bits must still be unread.
      const int64_t count = static_cast<int64_t>(pic_size_in_map_units_minus1) + 1;
      // A count the remaining bits cannot hold is refused before anything is reserved.
      if (pic_size_in_map_units_minus1 < 0 ||
          count * bits > static_cast<int64_t>(bs->Size()) * 8 - bs->bit_position) {
        H264_PARSE_TRACE("Fail to parse: pic_size_in_map_units_minus1 %d. (%d)",
                         pic_size_in_map_units_minus1, __LINE__);
        return kH264Broken;
      }
      slice_group_id.resize(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        const int64_t id = VlcH264::ReadBits(bs, bits);
        if (id < 0) return kH264Broken;
        slice_group_id[i] = static_cast<uint8_t>(id);
      }
    }
  }
  num_ref_idx_l0_default_active_minus1 = VlcH264::ReadUe(bs);
  num_ref_idx_l1_default_active_minus1 = VlcH264::ReadUe(bs);
  if (num_ref_idx_l0_default_active_minus1 < 0 || num_ref_idx_l0_default_active_minus1 > 31 ||
      num_ref_idx_l1_default_active_minus1 < 0 || num_ref_idx_l1_default_active_minus1 > 31) {
    H264_PARSE_TRACE("Fail to parse: default reference count out of range. (%d)", __LINE__);
    return kH264Broken;
  }
  weighted_pred_flag = VlcH264::ReadFlag(bs);
  weighted_bipred_idc = static_cast<int32_t>(VlcH264::ReadBits(bs, 2));
  pic_init_qp_minus26 = VlcH264::ReadSe(bs);
  pic_init_qs_minus26 = VlcH264::ReadSe(bs);
  chroma_qp_index_offset = VlcH264::ReadSe(bs);
  deblocking_filter_control_present_flag = VlcH264::ReadFlag(bs);
  constrained_intra_pred_flag = VlcH264::ReadFlag(bs);
  redundant_pic_cnt_present_flag = VlcH264::ReadFlag(bs);

  // When only trailing bits remain, the optional tail is absent and its flags stay as they were.
  if (VlcH264::MoreRbspData(bs)) {
    transform_8x8_mode_flag = VlcH264::ReadFlag(bs);
    pic_scaling_matrix_present_flag = VlcH264::ReadFlag(bs);
    if (pic_scaling_matrix_present_flag) {
      // Six 4x4 lists, plus 8x8 lists only with the 8x8 transform: two normally, six for chroma
      // format 3. The total is 6, 8 or 12, and 12 is the size of the flag arrays.
      const int lists = 6 + (sps.chroma_format_idc != 3 ? 2 : 6) * (transform_8x8_mode_flag ? 1 : 0);
      for (int i = 0; i < lists; ++i) {
        pic_scaling_list_present_flag[i] = VlcH264::ReadFlag(bs);
        if (!pic_scaling_list_present_flag[i]) continue;
        if (i < 6) {
          ParseScalingList(bs, scaling_list_4x4[i], 16, &use_default_scaling_matrix_flag[i]);
        } else {
          // The 8x8 matrices count from 0 again, while the flags keep the running index 6 to 11.
          ParseScalingList(bs, scaling_list_8x8[i - 6], 64, &use_default_scaling_matrix_flag[i]);
        }
      }
    }
    second_chroma_qp_index_offset = VlcH264::ReadSe(bs);
  } else {
    second_chroma_qp_index_offset = chroma_qp_index_offset;
  }
  // Set last, so a parse that broke off never marks the record usable; the slice parser tests this
  // flag before adopting a PPS.
  valid = true;
  return kH264Ok;
}

}  // namespace TavroRTC
