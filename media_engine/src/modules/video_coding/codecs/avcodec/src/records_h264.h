// Typed records of the H.264 syntax that the parser reads (ITU-T H.264 clause 7.3):
// sequence and picture parameter sets, slice headers and SEI messages. Field names are
// those of the standard's syntax elements; all values are 32-bit signed, and a field whose
// read ran past the data holds -1 (a flag reads as set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "modules/video_coding/codecs/avcodec/src/bitstream_h264.h"

namespace TavroRTC {

class ParserH264;

// Results of the parser: broken or incomplete data, and valid H.264 outside the subset
// the system supports (fields, SP/SI, POC type 1, frame-number gaps, several references).
const int kH264Ok = 0;
const int kH264Broken = -1;
const int kH264Unsupported = -2;

// Capacities of the arrays the stream fills; counts beyond them are refused.
const int kH264MaxSpsCount = 32;
const int kH264MaxPpsCount = 256;
const int kH264MaxCpbCount = 32;
const int kH264MaxPocCycle = 256;
const int kH264MaxSliceGroups = 8;
const int kH264MaxRefListSize = 16;
const int kH264MaxMmcoCount = 66;
const int kH264MaxLog2 = 12;  // log2_max_frame_num_minus4 and log2_max_pic_order_cnt_lsb_minus4
const int kH264MaxRefFrames = 16;

enum SliceTypeH264 { kSliceP = 0, kSliceB = 1, kSliceI = 2, kSliceSP = 3, kSliceSI = 4 };

// Where a record is read from: the parser it belongs to and the parser's current NAL unit
// with its bit stream, shared with the parser (all null in a record made on its own, which
// is only copied or written). Clearing a record keeps them.
struct RecordSourceH264 {
  ParserH264* parser = nullptr;
  std::shared_ptr<NaluH264> nalu;
  std::shared_ptr<BitstreamH264> bitstream;

  void BindTo(ParserH264* owner, const std::shared_ptr<NaluH264>& current) {
    parser = owner;
    nalu = current;
    bitstream = current->bitstream;
  }

 protected:
  // *record = Record(), the source kept.
  template <typename Record>
  static void ResetKeepingSource(Record* record) {
    const RecordSourceH264 source = *record;
    *record = Record();
    static_cast<RecordSourceH264&>(*record) = source;
  }
};

struct HrdH264 {
  int32_t cpb_cnt_minus1 = 0;
  int32_t bit_rate_scale = 0;
  int32_t cpb_size_scale = 0;
  int32_t bit_rate_value_minus1[kH264MaxCpbCount] = {};
  int32_t cpb_size_value_minus1[kH264MaxCpbCount] = {};
  bool cbr_flag[kH264MaxCpbCount] = {};
  int32_t initial_cpb_removal_delay_length_minus1 = 0;
  int32_t cpb_removal_delay_length_minus1 = 0;
  int32_t dpb_output_delay_length_minus1 = 0;
  int32_t time_offset_length = 0;
};

struct VuiH264 {
  bool aspect_ratio_info_present_flag = false;
  int32_t aspect_ratio_idc = 0;
  int32_t sar_width = 0;
  int32_t sar_height = 0;
  bool overscan_info_present_flag = false;
  bool overscan_appropriate_flag = false;
  bool video_signal_type_present_flag = false;
  int32_t video_format = 5;
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  int32_t colour_primaries = 2;
  int32_t transfer_characteristics = 2;
  int32_t matrix_coefficients = 2;
  bool chroma_loc_info_present_flag = false;
  int32_t chroma_sample_loc_type_top_field = 0;
  int32_t chroma_sample_loc_type_bottom_field = 0;
  bool timing_info_present_flag = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool fixed_frame_rate_flag = false;
  bool nal_hrd_parameters_present_flag = false;
  HrdH264 nal_hrd;
  bool vcl_hrd_parameters_present_flag = false;
  HrdH264 vcl_hrd;
  bool low_delay_hrd_flag = false;
  bool pic_struct_present_flag = false;
  bool bitstream_restriction_flag = false;
  bool motion_vectors_over_pic_boundaries_flag = false;
  int32_t max_bytes_per_pic_denom = 0;
  int32_t max_bits_per_mb_denom = 0;
  int32_t log2_max_mv_length_horizontal = 0;
  int32_t log2_max_mv_length_vertical = 0;
  int32_t max_num_reorder_frames = 0;
  int32_t max_dec_frame_buffering = 0;
};

struct SpsH264 : RecordSourceH264 {
  bool valid = false;
  int32_t profile_idc = 0;
  bool constraint_set0_flag = false;
  bool constraint_set1_flag = false;
  bool constraint_set2_flag = false;
  bool constraint_set3_flag = false;
  int32_t reserved_zero_4bits = 0;  // the four bits behind the constraint flags
  int32_t level_idc = 0;
  int32_t seq_parameter_set_id = 0;
  int32_t chroma_format_idc = 1;
  bool separate_colour_plane_flag = false;
  int32_t bit_depth_luma_minus8 = 0;
  int32_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;
  bool seq_scaling_list_present_flag[12] = {};
  int32_t scaling_list_4x4[6][16] = {};  // raster order
  int32_t scaling_list_8x8[6][64] = {};
  bool use_default_scaling_matrix_4x4_flag[6] = {};
  bool use_default_scaling_matrix_8x8_flag[6] = {};
  int32_t log2_max_frame_num_minus4 = 0;
  int32_t pic_order_cnt_type = 0;
  int32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool delta_pic_order_always_zero_flag = false;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  int32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  int32_t offset_for_ref_frame[kH264MaxPocCycle] = {};
  int32_t num_ref_frames = 0;  // max_num_ref_frames
  bool gaps_in_frame_num_value_allowed_flag = false;
  int32_t pic_width_in_mbs_minus1 = 0;
  int32_t pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only_flag = false;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;
  bool frame_cropping_flag = false;
  int32_t frame_crop_left_offset = 0;
  int32_t frame_crop_right_offset = 0;
  int32_t frame_crop_top_offset = 0;
  int32_t frame_crop_bottom_offset = 0;
  bool vui_parameters_present_flag = false;
  VuiH264 vui;
  // Derived.
  int32_t max_frame_num = 0;
  int32_t width = 0;
  int32_t height = 0;

  void Clear() { ResetKeepingSource(this); }
  // Reads the SPS in the bound bit stream: 0, -1 or -2.
  int Parse();
  // Writes this SPS as the payload of nalu (type 7, nal_ref_idc 3): 0, -1 for a profile
  // or bit depth it does not carry and for fields it cannot write (a scaling list, a value
  // out of its syntax element's range), -2 for frame-number gaps.
  int WriteSps(NaluH264* nalu) const;

 private:
  bool Writable() const;
};

struct PpsH264 : RecordSourceH264 {
  bool valid = false;
  int32_t pic_parameter_set_id = 0;
  int32_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  int32_t num_slice_groups_minus1 = 0;
  int32_t slice_group_map_type = 0;
  int32_t run_length_minus1[kH264MaxSliceGroups] = {};
  int32_t top_left[kH264MaxSliceGroups] = {};
  int32_t bottom_right[kH264MaxSliceGroups] = {};
  bool slice_group_change_direction_flag = false;
  int32_t slice_group_change_rate_minus1 = 0;
  int32_t pic_size_in_map_units_minus1 = 0;
  std::vector<uint8_t> slice_group_id;
  int32_t num_ref_idx_l0_default_active_minus1 = 0;
  int32_t num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred_flag = false;
  int32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  int32_t pic_init_qs_minus26 = 0;
  int32_t chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
  bool transform_8x8_mode_flag = false;
  bool pic_scaling_matrix_present_flag = false;
  bool pic_scaling_list_present_flag[12] = {};
  int32_t scaling_list_4x4[6][16] = {};
  int32_t scaling_list_8x8[6][64] = {};
  bool use_default_scaling_matrix_flag[12] = {};
  int32_t second_chroma_qp_index_offset = 0;

  void Clear();
  // Reads the PPS in the bound bit stream; the SPS it names must be in sps_table. 0 or -1.
  int Parse(const std::shared_ptr<SpsH264>* sps_table);
};

struct MmcoH264 {
  int32_t memory_management_control_operation = 0;
  int32_t difference_of_pic_nums_minus1 = 0;
  int32_t long_term_pic_num = 0;
  int32_t long_term_frame_idx = 0;
  int32_t max_long_term_frame_idx_plus1 = 0;
  std::shared_ptr<MmcoH264> next;
};

// The marking operations of a slice header: a singly linked list of shared records in
// stream order. A copy gets records of its own, so appending to it never changes another.
class MmcoListH264 {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = MmcoH264;
    using difference_type = std::ptrdiff_t;
    using pointer = const MmcoH264*;
    using reference = const MmcoH264&;

    explicit const_iterator(const MmcoH264* at) : at_(at) {}
    const MmcoH264& operator*() const { return *at_; }
    const MmcoH264* operator->() const { return at_; }
    const_iterator& operator++() {
      at_ = at_->next.get();
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const MmcoH264* at_;
  };

  MmcoListH264() = default;
  MmcoListH264(const MmcoListH264& other) { Append(other); }
  MmcoListH264& operator=(const MmcoListH264& other) {
    if (this != &other) {
      clear();
      Append(other);
    }
    return *this;
  }
  MmcoListH264(MmcoListH264&& other) noexcept { *this = std::move(other); }
  MmcoListH264& operator=(MmcoListH264&& other) noexcept {
    if (this == &other) return *this;
    clear();
    head_ = std::move(other.head_);
    tail_ = other.tail_;
    size_ = other.size_;
    other.tail_ = nullptr;
    other.size_ = 0;
    return *this;
  }

  const std::shared_ptr<MmcoH264>& head() const { return head_; }
  const_iterator begin() const { return const_iterator(head_.get()); }
  const_iterator end() const { return const_iterator(nullptr); }
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  // Releases the records (any still shared elsewhere stay alive there). Unlinked one by one:
  // a long chain must not be freed by recursion.
  void clear() {
    std::shared_ptr<MmcoH264> at = std::move(head_);
    while (at != nullptr && at.use_count() == 1) at = std::move(at->next);
    tail_ = nullptr;
    size_ = 0;
  }
  // Appends a record at the end (its next is not taken over).
  void push_back(const MmcoH264& operation) {
    std::shared_ptr<MmcoH264> record = std::make_shared<MmcoH264>(operation);
    record->next.reset();
    MmcoH264* added = record.get();
    if (tail_ == nullptr) {
      head_ = std::move(record);
    } else {
      tail_->next = std::move(record);
    }
    tail_ = added;
    ++size_;
  }
  ~MmcoListH264() { clear(); }

 private:
  void Append(const MmcoListH264& other) {
    for (const MmcoH264& operation : other) push_back(operation);
  }

  std::shared_ptr<MmcoH264> head_;
  MmcoH264* tail_ = nullptr;
  size_t size_ = 0;
};

struct RefPicModificationH264 {
  int32_t modification_of_pic_nums_idc = 0;
  int32_t abs_diff_pic_num_minus1 = 0;
  int32_t long_term_pic_num = 0;
};

struct SliceH264 : RecordSourceH264 {
  bool valid = false;
  // Not valid, but every field read: a slice with more than one active reference.
  bool read_outside_subset = false;
  int32_t first_mb_in_slice = 0;
  int32_t slice_type = 0;  // folded to 0..4
  int32_t pic_parameter_set_id = 0;
  int32_t frame_num = 0;
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  int32_t idr_pic_id = 0;
  int32_t pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0;
  int32_t delta_pic_order_cnt[2] = {};
  int32_t redundant_pic_cnt = 0;
  bool direct_spatial_mv_pred_flag = false;
  bool num_ref_idx_active_override_flag = false;
  int32_t num_ref_idx_active[2] = {};  // counts, minus1 + 1
  bool ref_pic_list_modification_flag[2] = {};
  int32_t num_modifications[2] = {};  // entries before the terminating idc 3
  RefPicModificationH264 modifications[2][kH264MaxRefListSize];
  int32_t luma_log2_weight_denom = 0;
  int32_t chroma_log2_weight_denom = 0;
  int32_t luma_weight[2][kH264MaxRefListSize] = {};
  int32_t luma_offset[2][kH264MaxRefListSize] = {};
  int32_t chroma_weight[2][kH264MaxRefListSize][2] = {};
  int32_t chroma_offset[2][kH264MaxRefListSize][2] = {};
  bool no_output_of_prior_pics_flag = false;
  bool long_term_reference_flag = false;
  bool adaptive_ref_pic_marking_mode_flag = false;
  MmcoListH264 mmco;  // in stream order, the terminating operation 0 included
  int32_t cabac_init_idc = 0;
  int32_t slice_qp_delta = 0;
  bool sp_for_switch_flag = false;
  int32_t slice_qs_delta = 0;
  int32_t disable_deblocking_filter_idc = 0;
  int32_t filter_offset_a = 0;  // slice_alpha_c0_offset_div2 * 2
  int32_t filter_offset_b = 0;  // slice_beta_offset_div2 * 2
  int32_t slice_group_change_cycle = 0;
  std::shared_ptr<SpsH264> active_sps;
  std::shared_ptr<PpsH264> active_pps;
  bool idr_pic_flag = false;  // nal_unit_type 5
  int32_t nal_ref_idc = 0;
  bool non_reference = false;  // nal_ref_idc 0
  int32_t pic_order_cnt_msb = 0;

  // Clears every field but the active parameter sets, which a later slice may keep using.
  void Clear();
  // Reads the slice header in the bound bit stream; idr_pic_flag and nal_ref_idc are set by
  // the caller. 0, -1 or -2.
  int Parse(const std::shared_ptr<SpsH264>* sps_table, const std::shared_ptr<PpsH264>* pps_table);
};

// SEI messages of one access unit.
class SeiH264 : public RecordSourceH264 {
 public:
  // An SEI payload type number, the key of the message store.
  using SEI_H264_Type = int32_t;

  // Payload types this system uses.
  static const SEI_H264_Type kRecoveryPoint = 6;
  static const SEI_H264_Type kReferenceIds = 99;  // 4 bytes per reference list, little-endian
  static const SEI_H264_Type kUserData = 100;

  struct Message {
    SEI_H264_Type type = 0;
    std::vector<uint8_t> payload;
  };

  // Start of an access unit: no messages, no recovery point, no reference identifiers.
  // The user-data payload stays until someone takes it.
  void Reset();
  // Reads the messages of the SEI payload in the bound bit stream (sei_rbsp without
  // emulation prevention). A message running past the payload ends the reading.
  void Parse();
  // Stores a message under its type, replacing one of the same type.
  void Store(SEI_H264_Type type, const uint8_t* payload, size_t size);

  // Messages in ascending type.
  size_t message_count() const { return count_; }
  const Message& message(size_t i) const { return messages_[i]; }
  const Message* Find(SEI_H264_Type type) const;

 private:
  // The messages by type, ascending. Slots beyond count_ keep their storage for the next
  // access unit.
  std::vector<Message> messages_;
  size_t count_ = 0;

 public:
  int32_t recovery_frame_cnt = -1;
  bool has_first_reference_id = false;
  int32_t first_reference_id = 0;
  bool has_second_reference_id = false;
  int32_t second_reference_id = 0;
  std::vector<uint8_t> user_data;
};

}  // namespace TavroRTC
