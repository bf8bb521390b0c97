// Reference tracking of ParserH264: picture order count, frame-number gaps, reference
// marking and reference lists (ITU-T H.264 clauses 8.2.1, 8.2.4, 8.2.5), and the
// receive-side decision built on them.
#include <algorithm>

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

namespace TavroRTC {
namespace {

// The % operator keeps the sign of the dividend, so a negative rest is lifted into 0..modulus-1:
// -13 modulo 16 gives 3. The frame_num arithmetic below needs this whenever a difference crosses
// the wrap.
int64_t PositiveModulo(int64_t value, int64_t modulus) {
  const int64_t rest = value % modulus;
  return rest < 0 ? rest + modulus : rest;
}

}  // namespace

// Pictures are compared in storage order, so the same set held in another order counts as
// different.
bool ParserH264::ReferenceState::operator==(const ReferenceState& other) const {
  return pictures == other.pictures && prev_ref_frame_num == other.prev_ref_frame_num &&
         last_width == other.last_width && last_height == other.last_height &&
         prev_pic_order_cnt_msb == other.prev_pic_order_cnt_msb &&
         prev_pic_order_cnt_lsb == other.prev_pic_order_cnt_lsb &&
         prev_frame_num == other.prev_frame_num &&
         prev_frame_num_offset == other.prev_frame_num_offset && mmco5 == other.mmco5;
}

// Pictures are copied by value, so marking done in dpb_ afterwards does not change a state already
// taken.
ParserH264::ReferenceState ParserH264::GetReferenceState() const {
  ReferenceState state;
  for (int i = 0; i < dpb_.Count(); ++i) state.pictures.push_back(*dpb_.frame(i));
  state.prev_ref_frame_num = dpb_.prev_ref_frame_num;
  state.last_width = poc_.last_width;
  state.last_height = poc_.last_height;
  state.prev_pic_order_cnt_msb = poc_.prev_pic_order_cnt_msb;
  state.prev_pic_order_cnt_lsb = poc_.prev_pic_order_cnt_lsb;
  state.prev_frame_num = poc_.prev_frame_num;
  state.prev_frame_num_offset = poc_.prev_frame_num_offset;
  state.mmco5 = poc_.mmco5;
  return state;
}

// Empty entries are left out, so a position in the result equals the reference index only while
// the list has no holes. A list other than 0 or 1 gives an empty result.
std::vector<int32_t> ParserH264::ReferenceListIds(int list) const {
  std::vector<int32_t> ids;
  if (list < 0 || list > 1) return ids;
  for (int i = 0; i < ref_list_size_[list]; ++i) {
    if (ref_list_[list][i]) ids.push_back(ref_list_[list][i]->frame_id);
  }
  return ids;
}

void ParserH264::Reset() {
  dpb_.Flush();
  follow_frame_num_ = kFollowNoPicture;
  poc_.last_width = 0;
  poc_.last_height = 0;
  poc_.prev_pic_order_cnt_msb = 0;
  poc_.prev_pic_order_cnt_lsb = 0;
  poc_.prev_frame_num = -1;
  poc_.prev_frame_num_offset = 0;
}

// Taken before BeginPicture(), so that a picture which turns out unusable can be tried against the
// model and then undone. Only dpb_ and poc_ are covered; the follow and holding fields are not.
void ParserH264::SaveState() {
  dpb_.SaveState();
  saved_poc_ = poc_;
}

// With keep set, poc_ stays as it is, because ComputePoc() and MarkReference() have already
// changed it in place.
void ParserH264::RestoreState(bool keep) {
  dpb_.RestoreState(keep);
  if (!keep) poc_ = saved_poc_;
}

// Gives back the previous picture and empties both lists before taking a new one, so no list entry
// holds on to an old picture. It has to run before ComputePoc(), which writes to current_. The
// reference flag starts as false so that EndPicture() can tell whether the picture was kept.
void ParserH264::BeginPicture(int32_t frame_id) {
  EndPicture();
  for (int list = 0; list < 2; ++list) {
    for (std::shared_ptr<PictureH264>& entry : ref_list_[list]) entry.reset();
    ref_list_size_[list] = 0;
  }
  current_ = dpb_.PopUnused();
  current_->frame_id = frame_id;
  current_->frame_num = slice_temp_.frame_num;
  current_->frame_num_wrap = slice_temp_.frame_num;
  current_->used_for_reference = false;
}

// A picture that became a reference stays with dpb_ and only our pointer is dropped; any other
// goes back to the pool. Calling it again does nothing, since current_ is then null.
void ParserH264::EndPicture() {
  if (current_ && !current_->used_for_reference) dpb_.PushUnused(current_);
  current_.reset();
}

// Sets current_->poc and moves poc_ on for the next picture, so the caller must have saved the
// state first. False means that no order count can be given; CheckFrame() then refuses the frame
// and RewriteFrame() passes it through unchanged.
bool ParserH264::ComputePoc() {
  const SpsH264& sps = *slice_temp_.active_sps;
  const bool idr = slice_temp_.idr_pic_flag;
  switch (sps.pic_order_cnt_type) {
    case 0: {
      // The field stores the exponent less 4: a value of 0 gives 16 and a value of 4 gives 256.
      const int64_t max_lsb = int64_t{1} << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
      if (idr || poc_.mmco5) {
        poc_.prev_pic_order_cnt_msb = 0;
        poc_.prev_pic_order_cnt_lsb = 0;
      }
      const int64_t lsb = slice_temp_.pic_order_cnt_lsb;
      const int64_t prev_lsb = poc_.prev_pic_order_cnt_lsb;
      int64_t msb = poc_.prev_pic_order_cnt_msb;
      // Only the low part of the count is sent, so a jump of half the range or more is taken as a
      // wrap. With max_lsb 16, going from 14 to 2 adds 16 and gives 18. Going from 2 to 14 with
      // msb 16 is a step back over the wrap and gives 14.
      if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
        msb += max_lsb;
      } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
        msb -= max_lsb;
      }
      slice_temp_.pic_order_cnt_msb = static_cast<int32_t>(msb);
      current_->poc = static_cast<int32_t>(msb + lsb);
      // A non-reference picture must not become the base for the next one, since it may be dropped
      // without the receiver's count changing.
      if (slice_temp_.nal_ref_idc != 0) {
        poc_.prev_pic_order_cnt_lsb = static_cast<int32_t>(lsb);
        poc_.prev_pic_order_cnt_msb = static_cast<int32_t>(msb);
      }
      return true;
    }
    // Type 2 has no count in the slice; output order is decoding order and the value comes from
    // frame_num alone.
    case 2: {
      const int32_t frame_num = slice_temp_.frame_num;
      if (idr) {
        current_->poc = 0;
        poc_.prev_frame_num_offset = poc_.frame_num_offset;
      } else {
        // After operation 5 the previous picture counts as frame_num 0, so both offsets start
        // again from 0.
        if (poc_.mmco5) {
          poc_.prev_frame_num = 0;
          poc_.prev_frame_num_offset = 0;
          poc_.frame_num_offset = 0;
        } else {
          int64_t offset = poc_.prev_frame_num_offset;
          // Unsigned on purpose: prevFrameNum -1 counts as above every frame_num.
          if (static_cast<uint32_t>(poc_.prev_frame_num) > static_cast<uint32_t>(frame_num)) {
            // frame_num has wrapped. With max_frame_num 16, going from 15 to 0 raises the offset
            // from 0 to 16, so the count goes from 30 to 32 instead of falling back to 0.
            offset += sps.max_frame_num;
          }
          poc_.frame_num_offset = static_cast<int32_t>(offset);
        }
        int64_t poc = 2 * (int64_t{poc_.frame_num_offset} + frame_num);
        // Places a non-reference picture just below the reference picture with the same frame_num:
        // offset 16 and frame_num 3 give 38 for a reference and 37 otherwise.
        if (slice_temp_.nal_ref_idc == 0) poc -= 1;
        current_->poc = static_cast<int32_t>(poc);
      }
      // Unlike type 0, non-reference pictures move these values on too.
      poc_.prev_frame_num = frame_num;
      poc_.prev_frame_num_offset = poc_.frame_num_offset;
      return true;
    }
    case 1:
      return false;
    default:
      H264_PARSE_TRACE("Fail to parse: not support POC type. (%d)", 4046);
      return false;
  }
}

int ParserH264::HandleFrameNumGap() {
  const SpsH264& sps = *slice_temp_.active_sps;
  if (sps.width != poc_.last_width || sps.height != poc_.last_height) {
    if (slice_temp_.slice_type != kSliceI) {
      H264_PARSE_TRACE("Fail to parse: Wait for I frame to reinit. (%d)", 2716);
      return -1;
    }
    Reset();
  }
  if (slice_temp_.idr_pic_flag) {
    Reset();
    return 0;
  }
  const int32_t frame_num = slice_temp_.frame_num;
  const int64_t max_frame_num = sps.max_frame_num;
  if (frame_num < 0 || frame_num >= max_frame_num) return -1;  // frame_num not read
  const int64_t prev = dpb_.prev_ref_frame_num;
  // A picture with the frame_num of the last reference picture is refused.
  if (frame_num == prev) return -1;
  dpb_.UpdateFrameNumWrap();
  // The modulo covers the wrap: after 15 with max_frame_num 16, the next number is 0.
  if (frame_num == prev + 1 || frame_num == (prev + 1) % max_frame_num) return 0;

  // Frames frame_num skipped: the decoder infers "non-existing" reference pictures for
  // them, which no later picture can be decoded from.
  frame_num_gap_ = true;
  bool have_poc = false;
  int64_t last_poc = 0;
  // Finds the highest non-negative order count in the model, so that the inserted pictures can be
  // placed after it.
  for (int i = 0; i < dpb_.Count(); ++i) {
    const int32_t poc = dpb_.frame(i)->poc;
    if (poc > -1 && (!have_poc || poc > last_poc)) {
      last_poc = poc;
      have_poc = true;
    }
  }
  const int64_t first = (prev + 1) % max_frame_num;
  // With max_frame_num 16, prev 14 and frame_num 2, first is 15 and the gap is -13 modulo 16 = 3:
  // the numbers 15, 0 and 1 are missing.
  const int64_t gap = PositiveModulo(frame_num - first, max_frame_num);
  // Only the last max_num_ref_frames of them can stay in the model: the sliding window
  // pushes every earlier one out again, so they are counted but not inserted.
  const int usable = dpb_.UsableSlots();
  // A gap of 3 with 2 usable slots skips one, so in that example only frame_num 0 and 1 are
  // inserted.
  const int64_t skipped = gap > usable ? gap - usable : 0;
  for (int64_t k = skipped; k < gap; ++k) {
    std::shared_ptr<PictureH264> picture = dpb_.PopUnused();
    picture->frame_num = static_cast<int32_t>((first + k) % max_frame_num);
    picture->frame_num_wrap = picture->frame_num;
    // Counting with k keeps room for the skipped ones: with last_poc 30 and k = 1 the value is 34.
    picture->poc = static_cast<int32_t>(have_poc ? last_poc + 2 * (k + 1) : 2 * k);
    // A picture that dpb_ did not take goes back to the pool here, as nothing else would return
    // it.
    if (!dpb_.InsertFrame(picture)) {
      dpb_.PushUnused(picture);
      return -1;
    }
  }
  // The insertions changed the set of pictures, and BuildReferenceLists() sorts by frame_num_wrap.
  dpb_.UpdateFrameNumWrap();
  return 0;
}

// Builds the default lists from the model, applies the slice's modification commands and then
// checks the active entries. False means that a picture the slice names or uses is missing or was
// not decodable itself. It needs current_->poc and up-to-date frame_num_wrap values, so it runs
// after ComputePoc() and HandleFrameNumGap().
bool ParserH264::BuildReferenceLists() {
  const SpsH264& sps = *slice_temp_.active_sps;
  const int slice_type = slice_temp_.slice_type;
  const int count = dpb_.Count();
  for (int list = 0; list < 2; ++list) {
    for (std::shared_ptr<PictureH264>& entry : ref_list_[list]) entry.reset();
    ref_list_size_[list] = 0;
  }

  std::shared_ptr<PictureH264> short_term[DpbH264::kMaxFrames];
  std::shared_ptr<PictureH264> long_term[DpbH264::kMaxFrames];
  int short_count = 0;
  int long_count = 0;
  for (int i = 0; i < count; ++i) {
    if (dpb_.frame(i)->long_term) {
      long_term[long_count++] = dpb_.frame(i);
    } else {
      short_term[short_count++] = dpb_.frame(i);
    }
  }
  std::stable_sort(long_term, long_term + long_count,
                   [](const std::shared_ptr<PictureH264>& a, const std::shared_ptr<PictureH264>& b) {
                     return a->long_term_frame_idx < b->long_term_frame_idx;
                   });
  auto append = [this](int list, const std::shared_ptr<PictureH264>& picture) {
    ref_list_[list][ref_list_size_[list]++] = picture;
  };

  if (slice_type == kSliceP) {
    // Sorting uses the wrapped number because the plain one misleads after a wrap: with
    // max_frame_num 16 and current frame_num 1, a stored 15 counts as -1 and correctly lands
    // behind 0.
    std::stable_sort(short_term, short_term + short_count,
                     [](const std::shared_ptr<PictureH264>& a,
                        const std::shared_ptr<PictureH264>& b) {
                       return a->frame_num_wrap > b->frame_num_wrap;
                     });
    for (int i = 0; i < short_count; ++i) append(0, short_term[i]);
    for (int i = 0; i < long_count; ++i) append(0, long_term[i]);
  } else if (slice_type == kSliceB) {
    // With a current count of 4 and stored counts 0, 2, 6 and 8, list 0 becomes 2, 0, 6, 8 and
    // list 1 becomes 6, 8, 2, 0. A short-term picture with the same count as the current one
    // enters neither list.
    std::stable_sort(short_term, short_term + short_count,
                     [](const std::shared_ptr<PictureH264>& a,
                        const std::shared_ptr<PictureH264>& b) { return a->poc < b->poc; });
    const int32_t current_poc = current_->poc;
    // list 0: below the current picture in descending POC, then above it in ascending POC;
    // list 1 the other way round; long-term pictures last in both.
    for (int i = short_count - 1; i >= 0; --i) {
      if (short_term[i]->poc < current_poc) append(0, short_term[i]);
    }
    for (int i = 0; i < short_count; ++i) {
      if (short_term[i]->poc > current_poc) append(0, short_term[i]);
    }
    for (int i = 0; i < short_count; ++i) {
      if (short_term[i]->poc > current_poc) append(1, short_term[i]);
    }
    for (int i = short_count - 1; i >= 0; --i) {
      if (short_term[i]->poc < current_poc) append(1, short_term[i]);
    }
    for (int i = 0; i < long_count; ++i) {
      append(0, long_term[i]);
      append(1, long_term[i]);
    }
  }

  // Modification: each entry puts the picture it names at the entry's index.
  const int lists = slice_type == kSliceB ? 2 : 1;
  for (int list = 0; list < lists; ++list) {
    if (!slice_temp_.ref_pic_list_modification_flag[list]) continue;
    // The prediction starts at the current picture for each list and is carried from one command
    // to the next, so the commands must be applied in order.
    int64_t prediction = current_->frame_num_wrap;
    for (int entry = 0; entry < slice_temp_.num_modifications[list]; ++entry) {
      const RefPicModificationH264& modification = slice_temp_.modifications[list][entry];
      std::shared_ptr<PictureH264> picture;
      const int32_t idc = modification.modification_of_pic_nums_idc;
      if (idc == 0 || idc == 1) {
        const int64_t difference = int64_t{modification.abs_diff_pic_num_minus1} + 1;
        // From frame_num 2 with max_frame_num 16, idc 0 and a coded difference of 3, the result is
        // 2 - 4 = -2, which becomes 14. As it stays in 0..max_frame_num-1, it is compared with
        // frame_num and not with frame_num_wrap.
        prediction = PositiveModulo(idc == 0 ? prediction - difference : prediction + difference,
                                    sps.max_frame_num);
        for (int i = 0; i < count && !picture; ++i) {
          if (!dpb_.frame(i)->long_term && dpb_.frame(i)->frame_num == prediction) {
            picture = dpb_.frame(i);
          }
        }
      } else if (idc == 2) {
        picture = dpb_.FindLongTerm(modification.long_term_pic_num);
      }
      // Either the named picture was lost or idc is not 0, 1 or 2; in both cases the list cannot
      // be rebuilt.
      if (!picture) return false;
      // Insert at the entry's index and drop the same picture further back.
      std::shared_ptr<PictureH264> shifted[kH264MaxRefListSize + 1];
      for (int i = 0; i < kH264MaxRefListSize; ++i) shifted[i] = ref_list_[list][i];
      // Moves from the back so that no entry is overwritten before it is copied. With A, B, C and
      // C named for index 0, this gives C, A, B, C, and the loop below drops the second C. The
      // extra slot holds the entry pushed off the end until then.
      for (int i = kH264MaxRefListSize; i > entry; --i) shifted[i] = shifted[i - 1];
      shifted[entry] = picture;
      int kept = entry + 1;
      for (int i = entry + 1; i <= kH264MaxRefListSize; ++i) {
        if (shifted[i] != picture) shifted[kept++] = shifted[i];
      }
      for (int i = 0; i < kH264MaxRefListSize; ++i) ref_list_[list][i] = shifted[i];
      int size = kH264MaxRefListSize;
      while (size > 0 && !ref_list_[list][size - 1]) --size;
      // The size is counted again, because the insertion may have lengthened the list.
      ref_list_size_[list] = size;
    }
  }

  // Every reference the slice uses must be there and decodable itself.
  for (int list = 0; list < 2; ++list) {
    // Entries behind the active count may be missing or incomplete, since the slice does not use
    // them.
    for (int i = 0; i < slice_temp_.num_ref_idx_active[list] && i < kH264MaxRefListSize; ++i) {
      if (!ref_list_[list][i] || !ref_list_[list][i]->references_complete) return false;
    }
  }
  return true;
}

bool ParserH264::CheckReferences() {
  if (slice_temp_.slice_type == kSliceI) {
    intra_seen_ = true;
    return true;
  }
  return BuildReferenceLists();
}

// Applies the marking of the current picture to the model. It runs after the lists are built,
// because they must show the references as they were before this picture.
bool ParserH264::MarkReference() {
  const SpsH264& sps = *slice_temp_.active_sps;
  // Stored before the early return, so that non-reference pictures keep the size up to date as
  // well.
  poc_.last_width = sps.width;
  poc_.last_height = sps.height;
  if (slice_temp_.nal_ref_idc == 0) return true;
  // The operation-5 flag tells of the previous reference picture, which this one becomes.
  poc_.mmco5 = false;
  if (sps.num_ref_frames == 0) return true;

  // HandleFrameNumGap() has already emptied the model for an IDR picture, so it only has to be
  // inserted.
  if (slice_temp_.idr_pic_flag) {
    if (slice_temp_.long_term_reference_flag) {
      current_->long_term = true;
      current_->long_term_frame_idx = 0;
    }
    return dpb_.InsertFrame(current_);
  }

  if (slice_temp_.adaptive_ref_pic_marking_mode_flag) {
    // Read once before the loop, because operation 5 sets frame_num_wrap to 0 while later
    // operations still count from the original number.
    const int64_t current_pic_num = current_->frame_num_wrap;
    for (const MmcoH264& op : slice_temp_.mmco) {
      const int32_t operation = op.memory_management_control_operation;
      if (operation == 0) break;
      // Can be negative: current number 1 and a coded difference of 2 give -2, which is the
      // wrapped number of frame_num 14 when max_frame_num is 16.
      const int64_t pic_num = current_pic_num - (int64_t{op.difference_of_pic_nums_minus1} + 1);
      switch (operation) {
        case 1: {
          std::shared_ptr<PictureH264> picture = dpb_.FindShortTermByWrap(pic_num);
          // The first argument names a long-term picture and the second a short-term one; -1
          // stands for the one not meant. A picture that is already gone is no error.
          if (picture) dpb_.RemoveFrame(-1, picture->frame_num);
          break;
        }
        case 2:
          dpb_.RemoveFrame(op.long_term_pic_num, -1);
          break;
        case 3: {
          std::shared_ptr<PictureH264> picture = dpb_.FindShortTermByWrap(pic_num);
          if (picture) dpb_.MakeLongTerm(picture, op.long_term_frame_idx);
          break;
        }
        case 4:
          // The value is the highest allowed index plus one: 2 leaves indices 0 and 1, and 0
          // leaves no long-term picture.
          dpb_.RemoveLongTermFrom(op.max_long_term_frame_idx_plus1);
          break;
        case 5:
          // Every reference picture goes; the current one counts as frame_num 0 with picture
          // order count 0 from here on (ITU-T H.264 clauses 8.2.1 and 8.2.5.4.5).
          dpb_.Flush();
          current_->frame_num = 0;
          current_->frame_num_wrap = 0;
          current_->poc = 0;
          // Read by ComputePoc() for the pictures that follow, until the next reference picture
          // clears it.
          poc_.mmco5 = true;
          break;
        case 6:
          // Frees the index first, so that two pictures do not hold the same one.
          dpb_.RemoveFrame(op.long_term_frame_idx, -1);
          current_->long_term = true;
          current_->long_term_frame_idx = op.long_term_frame_idx;
          break;
        default:
          break;
      }
    }
    return dpb_.InsertFrame(current_);
  }

  // Without explicit operations, room is made before the insertion.
  dpb_.SlideWindow();
  return dpb_.InsertFrame(current_);
}

// An initial offset of -2 and a slice delta of 5 give 29.
void ParserH264::StoreSliceQp() {
  slice_qp_ = static_cast<int32_t>(26 + int64_t{slice_temp_.active_pps->pic_init_qp_minus26} +
                                   slice_temp_.slice_qp_delta);
}

// -1 marks that the last frame judged gave no usable QP, so the value of an earlier frame does not
// linger.
void ParserH264::UpdateQp(bool decodable) {
  if (decodable) {
    StoreSliceQp();
  } else {
    slice_qp_ = -1;
  }
}

// Within the subset, lost frames show up in the model itself; outside it, frames are held back
// until the next IDR picture.
void ParserH264::NoteSkippedFrames() {
  if (outside_subset_) holding_ = true;
}

// Remembers the number the next picture has to follow. Non-reference pictures leave it alone, and
// an IDR picture or operation 5 makes counting go on from 0.
void ParserH264::FollowTaken() {
  if (slice_temp_.nal_ref_idc == 0) return;
  bool mmco5 = false;
  for (const MmcoH264& op : slice_temp_.mmco) {
    if (op.memory_management_control_operation == 0) break;
    if (op.memory_management_control_operation == 5) mmco5 = true;
  }
  follow_frame_num_ = slice_temp_.idr_pic_flag || mmco5 ? 0 : slice_temp_.frame_num;
}

// Judges a frame by its frame_num alone, for streams the model cannot track. After kFollowUnknown,
// a number within range is accepted as the new start.
bool ParserH264::FollowFrameNum() {
  const int32_t frame_num = slice_temp_.frame_num;
  const int64_t max_frame_num = slice_temp_.active_sps->max_frame_num;
  if (frame_num < 0 || frame_num >= max_frame_num) return false;  // frame_num not read
  const bool intra = slice_temp_.slice_type == kSliceI;
  if (follow_frame_num_ == kFollowNoPicture) {
    // As for the model: the stream starts with an I picture.
    if (!intra) return false;
  } else if (follow_frame_num_ != kFollowUnknown) {
    if (frame_num == follow_frame_num_) return false;
    // With max_frame_num 16, only 0 may follow 15. A larger step means a lost reference, so frames
    // are held until an IDR picture arrives.
    if (frame_num != (int64_t{follow_frame_num_} + 1) % max_frame_num) {
      holding_ = true;
      return false;
    }
  }
  if (intra) intra_seen_ = true;
  FollowTaken();
  return true;
}

// Decides whether a received frame can be decoded and moves the model on only if it can. With a
// length of 0 or less it judges the slice that an earlier parse left in slice_temp_.
bool ParserH264::CheckFrame(const uint8_t* buffer, int length, int32_t frame_id) {
  int result = kH264Ok;
  if (length > 0) {
    result = ParseFrame(buffer, length);
    if (result == kH264Broken) return false;
  } else if (slice_temp_.read_outside_subset) {
    result = kH264Unsupported;
  }
  const bool idr = slice_temp_.idr_pic_flag;
  if (result == kH264Unsupported && !slice_temp_.read_outside_subset) {
    // Outside the subset before its references could be read: the decoder judges it, and
    // frame_num cannot be followed over it.
    if (holding_ && !idr) return false;
    holding_ = false;
    outside_subset_ = true;
    follow_frame_num_ = kFollowUnknown;
    return true;
  }
  if (result == kH264Ok && !slice_temp_.valid) {
    Trace::Add(kTraceError, kTraceVideo, 0, "Fail to parse: Slice null. (%d)", 3353);
    return false;
  }
  // An IDR picture refers to nothing before it, so it alone ends the waiting.
  if (holding_) {
    if (!idr) {
      UpdateQp(false);
      return false;
    }
    holding_ = false;
  }
  if (result == kH264Unsupported || (outside_subset_ && !idr)) {
    // The model is out of step with this stream until its next IDR picture.
    outside_subset_ = true;
    const bool decodable = FollowFrameNum();
    UpdateQp(decodable);
    return decodable;
  }

  // The order is fixed: save, begin the picture, compute its count, handle gaps, check references,
  // mark, then keep or undo. A refused frame thus leaves dpb_ and poc_ as the last accepted one
  // left them.
  SaveState();
  BeginPicture(frame_id);
  // HandleFrameNumGap() only ever sets this flag, so it is cleared for each frame.
  frame_num_gap_ = false;
  bool decodable = false;
  if (ComputePoc() && HandleFrameNumGap() == 0) {
    decodable = CheckReferences();
    if (decodable && slice_temp_.slice_type != kSliceI) {
      // The sender named the references it used; ours must be the same frames.
      if (sei_.has_first_reference_id &&
          (!ref_list_[0][0] || ref_list_[0][0]->frame_id != sei_.first_reference_id)) {
        decodable = false;
      }
      if (sei_.has_second_reference_id &&
          (!ref_list_[1][0] || ref_list_[1][0]->frame_id != sei_.second_reference_id)) {
        decodable = false;
      }
    }
    // Set before marking, because later pictures that refer to this one read it in
    // BuildReferenceLists().
    current_->references_complete = decodable;
    if (!MarkReference()) decodable = false;
    RestoreState(decodable);
  } else {
    RestoreState(false);
  }

  UpdateQp(decodable);
  if (decodable) {
    // current_ is still needed after the restore, which is why EndPicture() comes last.
    last_poc_ = current_->poc;
    last_max_num_reorder_frames_ = slice_temp_.active_sps->vui.max_num_reorder_frames;
    last_idr_or_mmco5_ = slice_temp_.idr_pic_flag || poc_.mmco5;
    if (idr) outside_subset_ = false;
    // Kept up to date while the model is in use too, so that FollowFrameNum() has a starting point
    // if the stream leaves the subset.
    FollowTaken();
  } else if (frame_num_gap_ && !sei_.has_first_reference_id) {
    // Nothing names the references: a later frame whose frame_num follows the last reference
    // may be built on the lost ones.
    holding_ = true;
  }
  EndPicture();
  return decodable;
}

}  // namespace TavroRTC
