// The media engine's own reader and writer of H.264 Annex-B access units.
//
// Receive side: CheckFrame parses each access unit (NAL units, parameter sets, slice
// header, the system's SEI messages) and replays a model of the decoder's reference
// pictures to decide whether the frame can be decoded: every reference it uses must be
// present, itself decodable, and carry the frame identifier that the sender named in its
// SEI. A frame that is refused leaves the model exactly as it was, so the receiver can skip
// it and go on.
//
// Send side: ParseFrame then RewriteFrame turns each encoded access unit into what the
// system sends: the SPS re-cropped to the configured size, one SEI NAL unit behind the
// parameter sets (reference identifiers on P and B frames, pending user data on I
// frames), and 4-byte start codes. Whatever cannot be rewritten goes out unchanged.
//
// Supported subset: frame coding, picture order count types 0 and 2, no SP/SI slices, no
// frame-number gaps allowed by the SPS, and one reference picture in use when the SPS
// allows more. Results: 0, -1 (broken or incomplete data), -2 (valid H.264 outside the
// subset). Nothing the stream contains reaches a fatal check, indexes past an array or
// loops without bound.
//
// A parser belongs to one thread at a time (the encoder's or the receiver's decode
// thread); it has no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/video_coding/codecs/avcodec/src/avc_header_info.h"
#include "modules/video_coding/codecs/avcodec/src/dpb_h264.h"
#include "modules/video_coding/codecs/avcodec/src/nal_unit_h264.h"
#include "modules/video_coding/codecs/avcodec/src/records_h264.h"

namespace TavroRTC {

class ParserH264 {
 public:
  ParserH264();
  ~ParserH264();
  ParserH264(const ParserH264&) = delete;
  ParserH264& operator=(const ParserH264&) = delete;

  // Parses one access unit into the records below; 0, -1 or -2 (the last NAL unit's
  // result). A length of 0 or less returns 0.
  int ParseFrame(const uint8_t* buffer, int length);
  // Records type, header offset and size of every NAL unit (no conversion); 0 or -1.
  int SplitNalUnits(const uint8_t* buffer, int length);

  // Receive side: whether the access unit (already parsed when length is 0) can be
  // decoded, given the sender's frame identifier of this frame.
  //
  // Where the model cannot follow a stream (slices with more than one active reference), a
  // frame is judged by frame_num alone. Once a frame-number gap shows a lost reference on
  // such a stream, or on one whose frames do not name their references in an SEI, every
  // frame is refused until the next IDR picture (the stream is held): frame_num comes round
  // modulo MaxFrameNum, and a later frame would look like the successor of the last one
  // taken while it is built on the lost ones.
  bool CheckFrame(const uint8_t* buffer, int length, int32_t frame_id);
  // Forgets every reference picture and the picture-order state; the next frame must be an
  // I frame. A hold stays.
  void Reset();
  // Frames of the stream were given up before the next one (the FEC decoder skipped them):
  // on a stream the model cannot follow, that holds it until the next IDR picture.
  void NoteSkippedFrames();
  // Whether frames are refused until the next IDR picture.
  bool Holding() const { return holding_; }

  // Send side, after ParseFrame of the same access unit: writes the rewritten unit to
  // output and returns its length. When it cannot be rewritten, or would not fit in
  // capacity, the input is copied unchanged (-1 when even that does not fit).
  int RewriteFrame(uint8_t* output, int capacity, const uint8_t* input, int length,
                   int32_t frame_id);
  // The picture size the encoder was configured for; RewriteFrame crops the SPS to it.
  // 0 x 0 (the initial value) leaves the SPS as it is.
  void SetTargetSize(int width, int height);
  // User data for the SEI of the next I frame; null or empty is ignored.
  void SetUserData(const uint8_t* bytes, int count);
  // Puts one SEI message into an access unit (parsed first when length > 0) without
  // touching the reference model: output length, or -1 when it does not fit.
  int InsertSei(uint8_t* output, int capacity, const uint8_t* input, int length,
                const uint8_t* payload, int payload_size, int payload_type);

  // Fills the header-info record from the unit's SPS, PPS and I slice; true when the
  // encoder can reproduce exactly those parameter sets.
  bool ParseHeaderInfo(const uint8_t* buffer, int length);
  const AvcHeaderInfo& header_info() const { return header_info_; }
  // Whether the last ParseFrame stored an SPS or a PPS of its unit. Without either,
  // ParseHeaderInfo of that unit is false, so a caller may skip the second parse.
  bool ParsedParameterSets() const { return parsed_sps_ != nullptr || parsed_pps_ != nullptr; }

  // Rewrites every region of a JSON layout so that its x, y, w and h carry four decimals;
  // writes at most capacity bytes (zero-terminated) and returns the regions rewritten, 0
  // when the text has none or the result does not fit.
  static int ReformatLayoutJson(const char* text, int length, char* output, int capacity);

  int SliceType() const { return slice_temp_.slice_type; }
  // The first reference identifier of the last SEI message of type 99.
  int32_t FirstReferenceId() const { return sei_.first_reference_id; }
  // Moves out the received user data (at most capacity bytes); the bytes copied.
  int TakeUserData(uint8_t* destination, int capacity);
  // The last SEI payload of a type (buffer parsed first when length > 0): its size, -2
  // when there is none, -1 when it does not fit.
  int GetSeiPayload(uint8_t* destination, int capacity, const uint8_t* buffer, int length,
                    int type);

  // Slice QP of the last decodable picture, -1 after one that is not.
  int SliceQp() const { return slice_qp_; }
  // About the last decodable picture, for the caller that orders output.
  int32_t LastPoc() const { return last_poc_; }
  int32_t MaxNumReorderFrames() const { return last_max_num_reorder_frames_; }
  bool LastWasIdrOrMmco5() const { return last_idr_or_mmco5_; }
  bool IntraSeen() const { return intra_seen_; }

  // The parsed records.
  const SliceH264& slice() const { return slice_temp_; }
  const SeiH264& sei() const { return sei_; }
  const SpsH264* sps(int id) const;
  const PpsH264* pps(int id) const;
  // The NAL unit list of the last split.
  size_t nal_count() const { return nal_types_.size(); }
  int nal_type(size_t i) const { return nal_types_[i]; }
  uint32_t nal_offset(size_t i) const { return nal_offsets_[i]; }
  uint32_t nal_size(size_t i) const { return nal_sizes_[i]; }

  // The reference model, for diagnostics and tests.
  struct ReferenceState {
    std::vector<PictureH264> pictures;  // slot order
    int32_t prev_ref_frame_num = -1;
    int32_t last_width = 0;
    int32_t last_height = 0;
    int32_t prev_pic_order_cnt_msb = 0;
    int32_t prev_pic_order_cnt_lsb = 0;
    int32_t prev_frame_num = -1;
    int32_t prev_frame_num_offset = 0;
    bool mmco5 = false;
    bool operator==(const ReferenceState& other) const;
  };
  ReferenceState GetReferenceState() const;
  // Frame identifiers of the pictures in reference list 0 or 1 as last built.
  std::vector<int32_t> ReferenceListIds(int list) const;

 private:
  // Parser state of the reference model that a refused frame must not change.
  struct PocState {
    int32_t last_width = 0;
    int32_t last_height = 0;
    int32_t prev_pic_order_cnt_msb = 0;
    int32_t prev_pic_order_cnt_lsb = 0;
    int32_t prev_frame_num = -1;
    int32_t prev_frame_num_offset = 0;
    int32_t frame_num_offset = 0;
    bool mmco5 = false;  // memory_management_control_operation 5 seen
  };

  // Reads one NAL unit at position and converts its payload into the current NAL unit:
  // slices only as far as their header needs. 0 or -1.
  int ReadAndConvert(const uint8_t* buffer, size_t length, size_t position, NaluSpanH264* span);
  int ParseSlice();
  void StoreSps();
  void StorePps();

  bool ComputePoc();
  int HandleFrameNumGap();
  bool BuildReferenceLists();
  bool CheckReferences();
  // Judges a frame that the model cannot by frame_num: continuous with the last reference
  // picture taken, or after a gap the start of a hold.
  bool FollowFrameNum();
  // A frame was taken: frame_num of the last reference picture for FollowFrameNum.
  void FollowTaken();
  // Marks the current picture after its slice; false when the model has no room for it.
  bool MarkReference();
  void SaveState();
  void RestoreState(bool keep);
  void UpdateQp(bool decodable);
  void StoreSliceQp();
  // Starts a current picture from the pool for the parsed slice.
  void BeginPicture(int32_t frame_id);
  // Gives the current picture back unless it is stored as a reference.
  void EndPicture();

  // Writing helpers; each returns false when capacity would be exceeded.
  bool CopyNalu(uint8_t* output, int* position, const uint8_t* input, size_t* index,
                int capacity) const;
  bool WriteNalu(const NaluH264& nalu, uint8_t* output, int* position, int capacity) const;
  bool WriteSeiNalu(uint8_t* output, int* position, int capacity,
                    const std::vector<uint8_t>& messages) const;
  // The SPS of the unit re-cropped to the target size, or false to copy it as it is.
  bool RewriteSps(NaluH264* nalu) const;
  int PassThrough(uint8_t* output, int capacity, const uint8_t* input, int length);

  // A new parameter-set record bound to this parser's current NAL unit.
  template <typename Record>
  std::shared_ptr<Record> NewRecord() {
    std::shared_ptr<Record> record = std::make_shared<Record>();
    record->BindTo(this, nalu_);
    return record;
  }

  // Current NAL unit (every record reads it) and the conversion scratch of its payload.
  std::shared_ptr<NaluH264> nalu_;
  std::vector<ZeroRunH264> zero_runs_;
  std::vector<uint32_t> removed_;

  std::shared_ptr<SpsH264> sps_table_[kH264MaxSpsCount];
  std::shared_ptr<PpsH264> pps_table_[kH264MaxPpsCount];

  DpbH264 dpb_;
  std::shared_ptr<PictureH264> ref_list_[2][kH264MaxRefListSize];
  int ref_list_size_[2] = {0, 0};
  std::shared_ptr<PictureH264> current_;

  std::shared_ptr<SpsH264> spare_sps_;
  std::shared_ptr<PpsH264> spare_pps_;
  SliceH264 slice_temp_;
  SeiH264 sei_;
  // Parameter sets stored by the last ParseFrame (for the header info).
  std::shared_ptr<SpsH264> parsed_sps_;
  std::shared_ptr<PpsH264> parsed_pps_;

  int32_t target_width_ = 0;
  int32_t target_height_ = 0;

  PocState poc_;
  PocState saved_poc_;
  // HandleFrameNumGap found frames missing before the current one.
  bool frame_num_gap_ = false;
  // Following by frame_num (receive side): frame_num of the last reference picture taken
  // (0 after an IDR picture or memory_management_control_operation 5), or one of these.
  static const int32_t kFollowNoPicture = -2;  // no I picture since the last reset
  static const int32_t kFollowUnknown = -1;    // a frame that could not be read came between
  int32_t follow_frame_num_ = kFollowNoPicture;
  // Since the last IDR picture the stream had slices outside the model's subset: the model
  // is out of step with it, and its frames are followed by frame_num.
  bool outside_subset_ = false;
  bool holding_ = false;
  bool intra_seen_ = false;
  int32_t last_poc_ = 0;
  int32_t last_max_num_reorder_frames_ = 0;
  bool last_idr_or_mmco5_ = false;
  int slice_qp_ = -1;

  AvcHeaderInfo header_info_;

  std::vector<uint8_t> nal_types_;
  std::vector<uint32_t> nal_offsets_;
  std::vector<uint32_t> nal_sizes_;

  // Scratch of the NAL units being written.
  std::vector<uint8_t> sei_messages_;
  NaluH264 rewrite_nalu_;
};

}  // namespace TavroRTC
