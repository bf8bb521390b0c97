/*
 * Reads an H.264 slice header into a SliceH264, with helpers for reference list modifications,
 * prediction weights and marking operations. Parse first settles the active PPS and, through it,
 * the active SPS, because they decide the presence and width of later fields. A complete header
 * inside the subset sets valid. One with several active references is also read to its end but
 * reports kH264Unsupported with read_outside_subset set, while other refusals stop at once and
 * leave the record partly filled.
 */
#include <cstdint>

#include "modules/video_coding/codecs/avcodec/src/records_h264.h"

namespace TavroRTC {
namespace {

// ref_pic_list_modification() of one list: entries until idc 3. A failed read, an idc
// above 3 or a 17th entry ends the parse: truncated data must not loop for ever.
int ParseModifications(BitstreamH264* bs, SliceH264* slice, int list) {
  int count = 0;
  for (;;) {
    const int32_t idc = VlcH264::ReadUe(bs);
    if (idc == 3) break;
    // The count is tested after the idc is read, so 16 entries followed by the terminating 3 pass,
    // while a 17th is refused before it could be written past the array. A read beyond the data
    // gives -1 and ends here too.
    if (idc < 0 || idc > 3 || count == kH264MaxRefListSize) {
      H264_PARSE_TRACE("Fail to parse: reference list modification %d at %d. (%d)", idc, count,
                       __LINE__);
      return kH264Broken;
    }
    RefPicModificationH264& entry = slice->modifications[list][count];
    entry.modification_of_pic_nums_idc = idc;
    const int32_t value = VlcH264::ReadUe(bs);
    if (value < 0) {
      H264_PARSE_TRACE("Fail to parse: reference list modification value. (%d)", __LINE__);
      return kH264Broken;
    }
    // Codes 0 and 1 carry a picture number difference, code 2 a long-term picture number; the
    // entry's other field is left alone.
    if (idc == 0 || idc == 1) {
      entry.abs_diff_pic_num_minus1 = value;
    } else {
      entry.long_term_pic_num = value;
    }
    ++count;
  }
  // Stored only once the terminator is found, so a broken list does not change the count.
  slice->num_modifications[list] = count;
  return kH264Ok;
}

// dec_ref_pic_marking() of a non-IDR picture with adaptive marking: operations until 0,
// at most kH264MaxMmcoCount of them.
int ParseMarking(BitstreamH264* bs, SliceH264* slice) {
  // The terminating 0 uses up one of the rounds, so at most 65 other operations can precede it.
  for (int i = 0; i < kH264MaxMmcoCount; ++i) {
    MmcoH264 op;
    op.memory_management_control_operation = VlcH264::ReadUe(bs);
    const int32_t operation = op.memory_management_control_operation;
    if (operation < 0 || operation > 6) {
      H264_PARSE_TRACE("Fail to parse: memory_management_control_operation %d. (%d)", operation,
                       __LINE__);
      return kH264Broken;
    }
    int32_t* value = nullptr;
    // Operation 3 carries two values, and the difference comes first in the stream, so it is read
    // before the frame index that value points to below. Operations 0 and 5 carry none.
    if (operation == 1 || operation == 3) {
      op.difference_of_pic_nums_minus1 = VlcH264::ReadUe(bs);
      if (op.difference_of_pic_nums_minus1 < 0) {
        H264_PARSE_TRACE("Fail to parse: marking operation value. (%d)", __LINE__);
        return kH264Broken;
      }
    }
    if (operation == 2) value = &op.long_term_pic_num;
    if (operation == 3 || operation == 6) value = &op.long_term_frame_idx;
    if (operation == 4) value = &op.max_long_term_frame_idx_plus1;
    if (value != nullptr) {
      *value = VlcH264::ReadUe(bs);
      if (*value < 0) {
        H264_PARSE_TRACE("Fail to parse: marking operation value. (%d)", __LINE__);
        return kH264Broken;
      }
    }
    // Appended before the test for 0, which is how the terminator gets into the list. The list
    // copies op, so its values must be complete by now. Operations read before a failure stay in
    // the list.
    slice->mmco.push_back(op);
    if (operation == 0) return kH264Ok;
  }
  H264_PARSE_TRACE("Fail to parse: more than %d marking operations. (%d)", kH264MaxMmcoCount,
                   __LINE__);
  return kH264Broken;
}

// Weights of one list: explicit values or the defaults 2^denominator and 0.
void ParseWeights(BitstreamH264* bs, SliceH264* slice, int list, bool chroma) {
  // Relies on Parse having limited the active count to 16 and both denominators to 0..7, which
  // bounds the array indexes and the shifts.
  for (int i = 0; i < slice->num_ref_idx_active[list]; ++i) {
    if (VlcH264::ReadFlag(bs)) {
      slice->luma_weight[list][i] = VlcH264::ReadSe(bs);
      slice->luma_offset[list][i] = VlcH264::ReadSe(bs);
    } else {
      // The default stands for a factor of 1: with a denominator of 5 the weight is 32, and 32 /
      // 2^5 = 1.
      slice->luma_weight[list][i] = 1 << slice->luma_log2_weight_denom;
      slice->luma_offset[list][i] = 0;
    }
    // Monochrome streams carry no chroma flag here, so reading one would shift every later field.
    if (!chroma) continue;
    if (VlcH264::ReadFlag(bs)) {
      // A single flag covers both chroma components, each with its own weight and offset.
      for (int j = 0; j < 2; ++j) {
        slice->chroma_weight[list][i][j] = VlcH264::ReadSe(bs);
        slice->chroma_offset[list][i][j] = VlcH264::ReadSe(bs);
      }
    } else {
      for (int j = 0; j < 2; ++j) {
        slice->chroma_weight[list][i][j] = 1 << slice->chroma_log2_weight_denom;
        slice->chroma_offset[list][i][j] = 0;
      }
    }
  }
}

// minus1 + 1 of a value read as ue(v); codes beyond 2^31 - 2 (read as negative) give 0,
// which the range check refuses.
int32_t CountFromMinus1(int32_t minus1) {
  if (minus1 < 0 || minus1 == INT32_MAX) return 0;
  return minus1 + 1;
}

// Bits needed to write value; 0 for 0.
int BitsFor(uint64_t value) {
  int bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

}  // namespace

// Also resets idr_pic_flag and nal_ref_idc, so the caller has to set these between Clear and
// Parse.
void SliceH264::Clear() {
  std::shared_ptr<SpsH264> sps = std::move(active_sps);
  std::shared_ptr<PpsH264> pps = std::move(active_pps);
  ResetKeepingSource(this);
  active_sps = std::move(sps);
  active_pps = std::move(pps);
}

int SliceH264::Parse(const std::shared_ptr<SpsH264>* sps_table,
                     const std::shared_ptr<PpsH264>* pps_table) {
  BitstreamH264* bs = bitstream.get();
  first_mb_in_slice = VlcH264::ReadUe(bs);
  slice_type = VlcH264::ReadUe(bs);
  if (slice_type < 0 || slice_type > 9) {
    H264_PARSE_TRACE("Fail to parse: slice_type %d out of range. (%d)", slice_type, __LINE__);
    return kH264Broken;
  }
  if (slice_type > 4) slice_type -= 5;
  if (slice_type == kSliceSP || slice_type == kSliceSI) {
    H264_PARSE_TRACE("Fail to parse: SP/SI is not supported. (%d)", 1932);
    return kH264Unsupported;
  }

  pic_parameter_set_id = VlcH264::ReadUe(bs);
  if (pic_parameter_set_id < 0 || pic_parameter_set_id >= kH264MaxPpsCount) {
    H264_PARSE_TRACE("Fail to parse: pic_parameter_set_id %d out of range. (%d)",
                     pic_parameter_set_id, __LINE__);
    return kH264Broken;
  }
  // Only a valid table entry replaces the active PPS. Otherwise the one kept from an earlier slice
  // stays in use, and parsing fails only when there is none. The SPS below is handled alike.
  if (pps_table[pic_parameter_set_id] && pps_table[pic_parameter_set_id]->valid) {
    active_pps = pps_table[pic_parameter_set_id];
  }
  if (!active_pps) {
    H264_PARSE_TRACE("Fail to parse: Active_pps is not found. (%d)", 1945);
    return kH264Broken;
  }
  // A PPS becomes valid only after this id has passed its range check, so it indexes the table
  // directly.
  const int32_t sps_id = active_pps->seq_parameter_set_id;
  if (sps_table[sps_id] && sps_table[sps_id]->valid) active_sps = sps_table[sps_id];
  if (!active_sps) {
    H264_PARSE_TRACE("Fail to parse: Active_sps Failed. (%d)", 1956);
    return kH264Broken;
  }
  const SpsH264& sps = *active_sps;
  const PpsH264& pps = *active_pps;

  // The width comes from the SPS: a stored 0 means 4 bits, so frame_num runs from 0 to 15. A wrong
  // SPS would misalign everything after it.
  frame_num = static_cast<int32_t>(VlcH264::ReadBits(bs, sps.log2_max_frame_num_minus4 + 4));
  // Refused here because a field flag would come next in the stream; past this point each picture
  // is a frame.
  if (!sps.frame_mbs_only_flag) {
    H264_PARSE_TRACE("Fail to parse: Field is not supported. (%d)", 1967);
    return kH264Unsupported;
  }
  field_pic_flag = false;
  if (idr_pic_flag) idr_pic_id = VlcH264::ReadUe(bs);
  // Type 2 carries no order fields in the slice header, so it passes through neither branch.
  if (sps.pic_order_cnt_type == 0) {
    pic_order_cnt_lsb =
        static_cast<int32_t>(VlcH264::ReadBits(bs, sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
    delta_pic_order_cnt_bottom =
        pps.bottom_field_pic_order_in_frame_present_flag ? VlcH264::ReadSe(bs) : 0;
  } else if (sps.pic_order_cnt_type == 1) {
    H264_PARSE_TRACE("Fail to parse: POC 1 is not supported. (%d)", 1996);
    return kH264Unsupported;
  }
  if (pps.redundant_pic_cnt_present_flag) redundant_pic_cnt = VlcH264::ReadUe(bs);
  if (slice_type == kSliceB) direct_spatial_mv_pred_flag = VlcH264::ReadFlag(bs);

  num_ref_idx_active[0] = pps.num_ref_idx_l0_default_active_minus1 + 1;
  num_ref_idx_active[1] = pps.num_ref_idx_l1_default_active_minus1 + 1;
  if (slice_type == kSliceP || slice_type == kSliceB) {
    num_ref_idx_active_override_flag = VlcH264::ReadFlag(bs);
    if (num_ref_idx_active_override_flag) {
      num_ref_idx_active[0] = CountFromMinus1(VlcH264::ReadUe(bs));
      if (slice_type == kSliceB) num_ref_idx_active[1] = CountFromMinus1(VlcH264::ReadUe(bs));
    }
  }
  if (slice_type != kSliceB) num_ref_idx_active[1] = 0;
  // More than one active reference lies outside the subset, but the header is still read to
  // its end: the receiver follows such a stream by frame_num and reference marking.
  bool more_than_one_reference = false;
  if (slice_type == kSliceP || slice_type == kSliceB) {
    // Both conditions must hold: a stream whose SPS allows a single reference frame passes even
    // with several active indexes.
    if (sps.num_ref_frames >= 2 && (num_ref_idx_active[0] >= 2 || num_ref_idx_active[1] >= 2)) {
      H264_PARSE_TRACE("Fail to parse: Ref Larger than 1. (%d)", 2042);
      more_than_one_reference = true;
    }
    // The reference lists hold 16 pictures; frame coding never needs more.
    if (num_ref_idx_active[0] < 1 || num_ref_idx_active[0] > kH264MaxRefListSize ||
        (slice_type == kSliceB &&
         (num_ref_idx_active[1] < 1 || num_ref_idx_active[1] > kH264MaxRefListSize))) {
      H264_PARSE_TRACE("Fail to parse: active reference count out of range. (%d)", __LINE__);
      return kH264Broken;
    }
  }

  // SP and SI were refused above, so this means P or B.
  if (slice_type != kSliceI) {
    ref_pic_list_modification_flag[0] = VlcH264::ReadFlag(bs);
    if (ref_pic_list_modification_flag[0] && ParseModifications(bs, this, 0) != kH264Ok) {
      return kH264Broken;
    }
    if (slice_type == kSliceB) {
      ref_pic_list_modification_flag[1] = VlcH264::ReadFlag(bs);
      if (ref_pic_list_modification_flag[1] && ParseModifications(bs, this, 1) != kH264Ok) {
        return kH264Broken;
      }
    }
  }

  // Only explicit weighting puts a table in the stream; a weighted_bipred_idc of 2 derives its
  // weights elsewhere and has none to read.
  if ((pps.weighted_pred_flag && slice_type == kSliceP) ||
      (pps.weighted_bipred_idc == 1 && slice_type == kSliceB)) {
    const bool chroma = sps.chroma_format_idc != 0;
    luma_log2_weight_denom = VlcH264::ReadUe(bs);
    // Without chroma the denominator keeps its cleared 0 and passes the range check.
    if (chroma) chroma_log2_weight_denom = VlcH264::ReadUe(bs);
    if (luma_log2_weight_denom < 0 || luma_log2_weight_denom > 7 || chroma_log2_weight_denom < 0 ||
        chroma_log2_weight_denom > 7) {
      H264_PARSE_TRACE("Fail to parse: weight denominator out of range. (%d)", __LINE__);
      return kH264Broken;
    }
    ParseWeights(bs, this, 0, chroma);
    if (slice_type == kSliceB) ParseWeights(bs, this, 1, chroma);
  }

  if (nal_ref_idc != 0) {
    // ParseMarking appends, so operations left from an earlier parse have to go first.
    mmco.clear();
    if (idr_pic_flag) {
      no_output_of_prior_pics_flag = VlcH264::ReadFlag(bs);
      long_term_reference_flag = VlcH264::ReadFlag(bs);
    } else {
      // With the flag unset no operations follow and the list stays empty.
      adaptive_ref_pic_marking_mode_flag = VlcH264::ReadFlag(bs);
      if (adaptive_ref_pic_marking_mode_flag && ParseMarking(bs, this) != kH264Ok) {
        return kH264Broken;
      }
    }
  }

  cabac_init_idc =
      (pps.entropy_coding_mode_flag && slice_type != kSliceI) ? VlcH264::ReadUe(bs) : 0;
  slice_qp_delta = VlcH264::ReadSe(bs);

  if (pps.deblocking_filter_control_present_flag) {
    disable_deblocking_filter_idc = VlcH264::ReadUe(bs);
    // A value of 1 turns the filter off, and then no offsets are in the stream.
    if (disable_deblocking_filter_idc != 1) {
      // Doubled in 64 bits because doubling a large 32-bit value would overflow; a coded -3
      // becomes -6.
      filter_offset_a = static_cast<int32_t>(2 * static_cast<int64_t>(VlcH264::ReadSe(bs)));
      filter_offset_b = static_cast<int32_t>(2 * static_cast<int64_t>(VlcH264::ReadSe(bs)));
    }
  } else {
    disable_deblocking_filter_idc = 0;
    filter_offset_a = 0;
    filter_offset_b = 0;
  }

  if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 &&
      pps.slice_group_map_type <= 5) {
    const uint64_t map_units = (static_cast<uint64_t>(sps.pic_width_in_mbs_minus1) + 1) *
                               (static_cast<uint64_t>(sps.pic_height_in_map_units_minus1) + 1);
    const uint64_t rate = static_cast<uint64_t>(pps.slice_group_change_rate_minus1) + 1;
    // The cycle can run up to the map units divided by the rate, rounded up, and takes as many
    // bits as that number. With 11 x 9 = 99 units and a rate of 10 this is 10, so 4 bits.
    const int bits = BitsFor((map_units + rate - 1) / rate);
    slice_group_change_cycle = static_cast<int32_t>(VlcH264::ReadBits(bs, bits));
  }
  // Reported only now, so the caller finds frame_num and the marking operations filled in, while
  // valid stays unset.
  if (more_than_one_reference) {
    read_outside_subset = true;
    return kH264Unsupported;
  }
  valid = true;
  return kH264Ok;
}

}  // namespace TavroRTC
