/*
 * Keeps the reference pictures in frames_ without gaps: long-term ones first by descending
 * long_term_frame_idx, then short-term ones in the order they were stored, so the first short-term
 * picture found is the oldest. Pictures that are removed go through PushUnused to a pool that
 * PopUnused draws on. The parser's current slice supplies the active SPS and frame_num, so it has
 * to be in place before InsertFrame, SlideWindow or UpdateFrameNumWrap runs. SaveState and
 * RestoreState bracket changes that may have to be undone.
 */
#include "modules/video_coding/codecs/avcodec/src/dpb_h264.h"

#include <utility>

#include "modules/video_coding/codecs/avcodec/src/bitstream_h264.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

// Compares values, not identity; a field added to PictureH264 has to be added here too.
bool PictureH264::operator==(const PictureH264& other) const {
  return long_term == other.long_term && references_complete == other.references_complete &&
         frame_num == other.frame_num && frame_num_wrap == other.frame_num_wrap &&
         poc == other.poc && long_term_frame_idx == other.long_term_frame_idx &&
         frame_id == other.frame_id && used_for_reference == other.used_for_reference;
}

DpbH264::DpbH264(const ParserH264* parser) : parser_(parser) {}
DpbH264::~DpbH264() = default;

std::shared_ptr<PictureH264> DpbH264::PopUnused() {
  if (unused_num_ == 0) return std::make_shared<PictureH264>();
  // Moving out leaves the pool slot null, which PushUnused checks before it fills that slot again.
  std::shared_ptr<PictureH264> picture = std::move(unused_frame_[--unused_num_]);
  TAVRO_CHECK(!unused_frame_[unused_num_]) << "!unused_frame[unused_num]";
  picture->Reset();
  return picture;
}

// The pool does not track other holders: a pointer kept after the push sees its picture reset once
// PopUnused hands it out again.
void DpbH264::PushUnused(std::shared_ptr<PictureH264> picture) {
  if (!picture) return;
  // A picture pooled twice would later be handed out twice.
  for (int i = 0; i < unused_num_; ++i) {
    if (unused_frame_[i] == picture) return;
  }
  if (unused_num_ == kPoolSize) return;  // released with the last reference
  std::shared_ptr<PictureH264>& frame = unused_frame_[unused_num_];
  TAVRO_CHECK(!frame) << "!frame";
  frame = std::move(picture);
  ++unused_num_;
}

int DpbH264::Count() const {
  int count = 0;
  while (count < kMaxFrames && frames_[count]) ++count;
  return count;
}

void DpbH264::RemoveAt(int slot) {
  std::shared_ptr<PictureH264> picture = std::move(frames_[slot]);
  // With 16 pictures stored, the last step moves from the always empty frames_[16], which clears
  // slot 15.
  for (int i = slot; i < kMaxFrames; ++i) frames_[i] = std::move(frames_[i + 1]);
  PushUnused(std::move(picture));
}

// Matches by address, so an equal copy, such as one made by SaveState, does not count as stored.
bool DpbH264::Detach(const PictureH264* picture) {
  for (int i = 0; i < kMaxFrames && frames_[i]; ++i) {
    if (frames_[i].get() != picture) continue;
    for (int k = i; k < kMaxFrames; ++k) frames_[k] = std::move(frames_[k + 1]);
    return true;
  }
  return false;
}

void DpbH264::PlaceLongTerm(const std::shared_ptr<PictureH264>& picture) {
  TAVRO_CHECK(Count() < kMaxFrames);
  // With indices 5 and 2 stored and 3 coming in, the loop stops at slot 1 and the order becomes 5,
  // 3, 2. An equal index or a short-term picture stops it too, so the newcomer goes in front of
  // that one.
  int slot = 0;
  while (frames_[slot] && frames_[slot]->long_term &&
         frames_[slot]->long_term_frame_idx > picture->long_term_frame_idx) {
    ++slot;
  }
  for (int i = kMaxFrames; i > slot; --i) frames_[i] = std::move(frames_[i - 1]);
  frames_[slot] = picture;
}

int DpbH264::UsableSlots() const {
  const SpsH264* sps = parser_ ? parser_->slice().active_sps.get() : nullptr;
  if (!sps || sps->num_ref_frames <= 0) return 0;
  return sps->num_ref_frames < kMaxFrames ? sps->num_ref_frames : kMaxFrames;
}

bool DpbH264::InsertFrame(const std::shared_ptr<PictureH264>& picture) {
  const int usable = UsableSlots();
  if (usable <= 0) return false;  // max_num_ref_frames 0 stores nothing
  const int count = Count();
  int oldest_short_term = -1;
  for (int i = 0; i < count; ++i) {
    if (!frames_[i]->long_term) {
      oldest_short_term = i;
      break;
    }
  }
  // The sliding window makes room only when the last usable slot is taken; refuse before
  // touching anything when that still leaves no free usable slot.
  const bool make_room = frames_[usable - 1] != nullptr && oldest_short_term >= 0;
  // With 4 usable slots and 4 pictures, one of them short-term, 4 - 1 = 3 passes; 5 pictures give
  // 4 and are refused, since only one picture makes way.
  if (count - (make_room ? 1 : 0) >= usable) {
    // The stream asks for more references than it declared (every usable slot long-term, or
    // fewer slots than pictures held): the picture is refused instead of overrunning them.
    H264_PARSE_TRACE("Fail to parse: no free reference slot of %d. (%d)", usable, count);
    return false;
  }
  if (make_room) RemoveAt(oldest_short_term);

  if (picture->long_term) {
    PlaceLongTerm(picture);
  } else {
    frames_[Count()] = picture;
  }
  prev_ref_frame_num = picture->frame_num;
  picture->used_for_reference = true;
  return true;
}

std::shared_ptr<PictureH264> DpbH264::FindShortTermByWrap(int64_t frame_num_wrap) const {
  for (int i = 0; i < kMaxFrames && frames_[i]; ++i) {
    if (!frames_[i]->long_term && frames_[i]->frame_num_wrap == frame_num_wrap) return frames_[i];
  }
  return nullptr;
}

std::shared_ptr<PictureH264> DpbH264::FindLongTerm(int64_t long_term_frame_idx) const {
  for (int i = 0; i < kMaxFrames && frames_[i]; ++i) {
    if (frames_[i]->long_term && frames_[i]->long_term_frame_idx == long_term_frame_idx) {
      return frames_[i];
    }
  }
  return nullptr;
}

void DpbH264::MakeLongTerm(const std::shared_ptr<PictureH264>& picture,
                           int32_t long_term_frame_idx) {
  // The argument has to be the caller's own pointer, such as the one FindShortTermByWrap returns;
  // a reference to a slot would change when Detach shifts the slots.
  if (!Detach(picture.get())) return;
  picture->long_term = true;
  picture->long_term_frame_idx = long_term_frame_idx;
  PlaceLongTerm(picture);
}

void DpbH264::RemoveLongTermFrom(int64_t min_idx) {
  int i = 0;
  while (i < kMaxFrames && frames_[i]) {
    if (frames_[i]->long_term && frames_[i]->long_term_frame_idx >= min_idx) {
      // The index stays, because RemoveAt has shifted the next picture into this slot.
      RemoveAt(i);
    } else {
      ++i;
    }
  }
}

void DpbH264::SlideWindow() {
  const int usable = UsableSlots();
  // When exactly the usable number of pictures is held, one removal empties this slot, so an
  // InsertFrame that follows removes nothing more.
  if (usable <= 0 || !frames_[usable - 1]) return;
  for (int i = 0; i < kMaxFrames && frames_[i]; ++i) {
    if (!frames_[i]->long_term) {
      RemoveAt(i);
      return;
    }
  }
}

void DpbH264::RemoveFrame(int32_t long_term_idx, int32_t frame_num) {
  for (int i = 0; i < kMaxFrames && frames_[i]; ++i) {
    const PictureH264& picture = *frames_[i];
    const bool match = picture.long_term
                           ? (long_term_idx >= 0 && picture.long_term_frame_idx == long_term_idx)
                           : (frame_num >= 0 && picture.frame_num == frame_num);
    if (match) {
      RemoveAt(i);
      return;
    }
  }
}

void DpbH264::Flush() {
  prev_ref_frame_num = -1;
  for (int i = 0; i < kMaxFrames; ++i) PushUnused(std::move(frames_[i]));
}

void DpbH264::UpdateFrameNumWrap() {
  if (!parser_ || !parser_->slice().active_sps) return;
  const int32_t current_frame_num = parser_->slice().frame_num;
  const int32_t max_frame_num = parser_->slice().active_sps->max_frame_num;
  for (int i = 0; i < kMaxFrames && frames_[i]; ++i) {
    PictureH264& picture = *frames_[i];
    // With max_frame_num 16 and a current frame_num of 2, a stored 14 becomes -2 and so ranks
    // before a stored 1. FindShortTermByWrap searches these values.
    picture.frame_num_wrap =
        picture.frame_num > current_frame_num ? picture.frame_num - max_frame_num : picture.frame_num;
  }
}

void DpbH264::SaveState() {
  for (int i = 0; i < cache_num_; ++i) PushUnused(std::move(dpb_frame_cache_[i]));
  cache_num_ = 0;
  saved_prev_ref_frame_num_ = prev_ref_frame_num;
  for (int i = 0; i < kMaxFrames && frames_[i]; ++i) {
    // The saved picture is a separate object, so MakeLongTerm or UpdateFrameNumWrap on the stored
    // one leaves it alone.
    std::shared_ptr<PictureH264> copy = PopUnused();
    *copy = *frames_[i];
    dpb_frame_cache_[cache_num_++] = std::move(copy);
  }
}

void DpbH264::RestoreState(bool keep) {
  if (keep) {
    for (int i = 0; i < cache_num_; ++i) PushUnused(std::move(dpb_frame_cache_[i]));
  } else {
    // Flush sets prev_ref_frame_num to -1, so the saved value goes back after it. The slots then
    // hold the copies, and pointers taken earlier no longer name stored pictures.
    Flush();
    prev_ref_frame_num = saved_prev_ref_frame_num_;
    for (int i = 0; i < cache_num_; ++i) frames_[i] = std::move(dpb_frame_cache_[i]);
  }
  cache_num_ = 0;
  for (int i = 0; i < kMaxFrames; ++i) TAVRO_CHECK(!dpb_frame_cache_[i]) << "!dpb_frame_cache[i]";
}

}  // namespace TavroRTC
