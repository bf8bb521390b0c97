// Model of the reference pictures an H.264 decoder holds (ITU-T H.264 clause 8.2.5): no
// pixels, only the values that decide which pictures a slice references. Pictures are
// pooled so that the per-frame work allocates nothing once the stream runs.
#pragma once

#include <cstdint>
#include <memory>

namespace TavroRTC {

class ParserH264;

struct PictureH264 {
  bool long_term = false;
  bool references_complete = false;  // decodable with all its references
  int32_t frame_num = -1;
  int32_t frame_num_wrap = -1;
  int32_t poc = -1;
  int32_t long_term_frame_idx = -1;
  int32_t frame_id = -3;  // the sender's unique frame index
  bool used_for_reference = false;

  void Reset() { *this = PictureH264(); }
  bool operator==(const PictureH264& other) const;
};

class DpbH264 {
 public:
  static const int kMaxFrames = 16;  // reference slots
  static const int kPoolSize = 32;

  // The parser owns the model; its current slice's active SPS and frame_num are the ones the
  // model works against.
  explicit DpbH264(const ParserH264* parser);
  ~DpbH264();
  DpbH264(const DpbH264&) = delete;
  DpbH264& operator=(const DpbH264&) = delete;

  // A reset picture: the last one of the pool, or a new one when the pool is empty.
  std::shared_ptr<PictureH264> PopUnused();
  // Back to the pool; released when the pool is full. Null is ignored.
  void PushUnused(std::shared_ptr<PictureH264> picture);

  // Stores a reference picture with room for the active SPS's max_num_ref_frames (at most 16)
  // pictures: the oldest short-term picture makes way when the last usable slot is taken;
  // long-term pictures come first in descending LongTermFrameIdx. False, and nothing changed,
  // when no usable slot is free (every usable slot long-term, or max_num_ref_frames 0).
  bool InsertFrame(const std::shared_ptr<PictureH264>& picture);
  // max_num_ref_frames of the active SPS, at most 16; 0 without one.
  int UsableSlots() const;
  // Takes out the first picture that is long-term with LongTermFrameIdx long_term_idx, or
  // short-term with frame_num (pass -1 for the other); it goes to the pool.
  void RemoveFrame(int32_t long_term_idx, int32_t frame_num);
  // The first stored short-term picture with that FrameNumWrap, or null.
  std::shared_ptr<PictureH264> FindShortTermByWrap(int64_t frame_num_wrap) const;
  // The first stored long-term picture with that LongTermFrameIdx, or null.
  std::shared_ptr<PictureH264> FindLongTerm(int64_t long_term_frame_idx) const;
  // Turns a stored short-term picture into a long-term one with that index, moved to its
  // place among the long-term pictures.
  void MakeLongTerm(const std::shared_ptr<PictureH264>& picture, int32_t long_term_frame_idx);
  // Takes out every long-term picture whose LongTermFrameIdx is min_idx or more.
  void RemoveLongTermFrom(int64_t min_idx);
  // The sliding window: when slot max_num_ref_frames - 1 is taken, the oldest short-term
  // picture goes.
  void SlideWindow();
  // Every stored picture to the pool; PrevRefFrameNum -1.
  void Flush();
  // FrameNumWrap of every stored picture against the current slice's frame_num.
  void UpdateFrameNumWrap();

  // A copy of the stored pictures and PrevRefFrameNum; RestoreState(true) drops it,
  // RestoreState(false) returns to it.
  void SaveState();
  void RestoreState(bool keep);

  // Stored pictures in slot order; the first empty slot ends them.
  int Count() const;
  const std::shared_ptr<PictureH264>& frame(int i) const { return frames_[i]; }
  int unused_num() const { return unused_num_; }

 private:
  void RemoveAt(int slot);
  // Takes a stored picture out of its slot without pooling it; false when it is not stored.
  bool Detach(const PictureH264* picture);
  // Puts a long-term picture in its place in the slot order; needs a free slot.
  void PlaceLongTerm(const std::shared_ptr<PictureH264>& picture);

  const ParserH264* parser_;
  // One slot more than pictures, always empty, so that shifts stay within the array.
  std::shared_ptr<PictureH264> frames_[kMaxFrames + 1];
  std::shared_ptr<PictureH264> unused_frame_[kPoolSize];
  int unused_num_ = 0;
  std::shared_ptr<PictureH264> dpb_frame_cache_[kMaxFrames];
  int cache_num_ = 0;

 public:
  // frame_num of the last picture stored as reference (-1: none).
  int32_t prev_ref_frame_num = -1;

 private:
  int32_t saved_prev_ref_frame_num_ = -1;
};

}  // namespace TavroRTC
