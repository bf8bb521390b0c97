/*
 * Carries the frame_num of the last reference picture and a broken flag from one OnUnit call to
 * the next, in decoding order; an unexpected jump or BreakChain sets the flag, and only an IDR
 * picture or Reset clears it.
 */
#include "modules/video_coding/codecs/avcodec/src/frame_num_tracker_h264.h"

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

namespace TavroRTC {

void FrameNumTrackerH264::Reset() {
  prev_ref_frame_num_ = -1;
  broken_ = false;
}

FrameNumTrackerH264::Verdict FrameNumTrackerH264::OnUnit(const ParserH264& parser,
                                                         int parseResult, bool taken) {
  if (parseResult != kH264Ok) {
    prev_ref_frame_num_ = -1;
    return broken_ ? kDamaged : kUnknown;
  }
  const SliceH264& slice = parser.slice();
  if (!slice.valid || !slice.active_sps) return kNoSlice;
  if (!taken) return kDamaged;  // not in the decoder: a reference it was is missing next

  const SpsH264& sps = *slice.active_sps;
  if (slice.idr_pic_flag) {
    broken_ = false;
    prev_ref_frame_num_ = 0;
    return kIntact;
  }
  // A negative value means the last reference is unknown, so there is nothing to compare with.
  if (prev_ref_frame_num_ >= 0 && !sps.gaps_in_frame_num_value_allowed_flag &&
      sps.max_frame_num > 0) {
    // With max_frame_num 16 and a last reference of 15, next is 0: frame_num 15 or 0 passes, 1
    // breaks the chain.
    const int32_t next = (prev_ref_frame_num_ + 1) % sps.max_frame_num;
    if (slice.frame_num != prev_ref_frame_num_ && slice.frame_num != next) broken_ = true;
  }
  if (slice.nal_ref_idc != 0) {
    bool mmco5 = false;
    for (const MmcoH264& op : slice.mmco) {
      if (op.memory_management_control_operation == 5) mmco5 = true;
    }
    // After memory_management_control_operation 5 the picture counts as frame_num 0.
    prev_ref_frame_num_ = mmco5 ? 0 : slice.frame_num;
  }
  return broken_ ? kDamaged : kIntact;
}

}  // namespace TavroRTC
