/*
 * Remembers where the last decoded frame stood in the stream and compares new packets and frames
 * with it. SetState takes the position from a frame, IsOldFrame, IsOldPacket and ContinuousFrame
 * only read it, and UpdateOldPacket and UpdateEmptyFrame move it on without a decode. In the
 * initial state nothing counts as old and only a key frame counts as continuous.
 */
#include "modules/video_coding/main/source/decoding_state.h"

#include "modules/video_coding/main/source/frame_buffer.h"
#include "modules/video_coding/main/source/packet.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

VCMDecodingState::VCMDecodingState() { Reset(); }

void VCMDecodingState::Reset() {
  sequence_num_ = 0;
  time_stamp_ = 0;
  picture_id_ = -1;
  temporal_id_ = -1;
  tl0_pic_id_ = -1;
  full_sync_ = true;
  in_initial_state_ = true;
}

void VCMDecodingState::CopyFrom(const VCMDecodingState& state) { *this = state; }

void VCMDecodingState::SetState(const VCMFrameBuffer* frame) {
  TAVRO_CHECK(frame != nullptr && frame->GetHighSeqNum() >= 0)
      << "frame != __null && frame->GetHighSeqNum() >= 0";
  // Must come before the assignments below: it compares the frame with the picture and layer ids
  // of the previous one.
  UpdateSyncState(frame);
  sequence_num_ = static_cast<uint16_t>(frame->GetHighSeqNum());
  time_stamp_ = frame->TimeStamp();
  picture_id_ = frame->PictureId();
  temporal_id_ = frame->TemporalId();
  tl0_pic_id_ = frame->Tl0PicId();
  in_initial_state_ = false;
}

bool VCMDecodingState::SetStateFromSyncFrame(const VCMFrameBuffer* frame) {
  TAVRO_CHECK(frame != nullptr) << "frame != __null";
  if (frame->TemporalId() != -1 && frame->Tl0PicId() != -1 &&
      frame->FrameTypeOf() != kVideoFrameKey && !frame->LayerSync()) {
    return false;
  }
  // Not initial: UpdateSyncState sets full sync from the frame alone.
  in_initial_state_ = false;
  full_sync_ = true;
  SetState(frame);
  return true;
}

bool VCMDecodingState::IsOldFrame(const VCMFrameBuffer* frame) const {
  TAVRO_CHECK(frame != nullptr) << "frame != __null";
  if (in_initial_state_) return false;
  // The unsigned difference read as signed survives a timestamp wrap: 5 after 4294967291 gives 10,
  // so the frame is new. An equal timestamp gives 0 and counts as old.
  return static_cast<int32_t>(frame->TimeStamp() - time_stamp_) <= 0;
}

bool VCMDecodingState::IsOldPacket(const VCMPacket* packet) const {
  TAVRO_CHECK(packet != nullptr) << "packet != __null";
  if (in_initial_state_) return false;
  return static_cast<int32_t>(packet->timestamp - time_stamp_) <= 0;
}

void VCMDecodingState::UpdateOldPacket(const VCMPacket* packet) {
  TAVRO_CHECK(packet != nullptr) << "packet != __null";
  if (packet->timestamp == time_stamp_) {
    // A late packet of the frame last decoded can still raise the sequence number, so that the
    // next frame's first packet is seen to follow on.
    sequence_num_ = LatestSequenceNumber(packet->seqNum, sequence_num_);
  }
}

bool VCMDecodingState::UpdateEmptyFrame(const VCMFrameBuffer* frame) {
  const bool emptyPacket = frame->GetHighSeqNum() == frame->GetLowSeqNum();
  if (in_initial_state_ && emptyPacket) return true;
  // Sequence number and timestamp advance past the empty packet, so the next media frame still
  // connects. The picture and layer ids stay those of the last decoded frame.
  if (!in_initial_state_ && emptyPacket &&
      ContinuousSeqNum(static_cast<uint16_t>(frame->GetHighSeqNum()))) {
    sequence_num_ = static_cast<uint16_t>(frame->GetHighSeqNum());
    time_stamp_ = frame->TimeStamp();
    return true;
  }
  if (ContinuousFrame(frame)) {
    sequence_num_ = static_cast<uint16_t>(frame->GetHighSeqNum());
    time_stamp_ = frame->TimeStamp();
    return true;
  }
  return false;
}

void VCMDecodingState::UpdateSyncState(const VCMFrameBuffer* frame) {
  if (in_initial_state_) return;
  if (frame->TemporalId() == -1 || frame->Tl0PicId() == -1) {
    full_sync_ = true;
  } else if (frame->FrameTypeOf() == kVideoFrameKey || frame->LayerSync()) {
    full_sync_ = true;
  } else if (full_sync_) {
    // Sync can only be lost here, and once lost it comes back only through one of the two branches
    // above.
    if (frame->PictureId() == -1 || picture_id_ == -1) {
      full_sync_ = ContinuousSeqNum(static_cast<uint16_t>(frame->GetLowSeqNum()));
    } else {
      // A base layer id two or more ahead, say 7 after 5, means a base layer frame was missed.
      full_sync_ = (frame->Tl0PicId() - tl0_pic_id_ < 2) && ContinuousPictureId(frame->PictureId());
    }
  }
}

// The tests run from strongest to weakest: a key frame needs no history, the next base layer frame
// needs only its layer id, and other frames must share the current base layer id and have sync
// before picture ids or sequence numbers are compared.
bool VCMDecodingState::ContinuousFrame(const VCMFrameBuffer* frame) const {
  TAVRO_CHECK(frame != nullptr) << "frame != __null";
  if (frame->FrameTypeOf() == kVideoFrameKey) return true;
  if (in_initial_state_) return false;
  if (ContinuousLayer(frame->TemporalId(), frame->Tl0PicId())) return true;
  if (frame->Tl0PicId() != tl0_pic_id_) return false;
  if (!full_sync_ && !frame->LayerSync()) return false;
  if (frame->PictureId() != -1 && picture_id_ != -1) {
    return ContinuousPictureId(frame->PictureId());
  }
  if (frame->CodecSpecific()->codecType == kVideoCodecH264) return true;
  return ContinuousSeqNum(static_cast<uint16_t>(frame->GetLowSeqNum()));
}

bool VCMDecodingState::ContinuousPictureId(int pictureId) const {
  int nextPictureId = picture_id_ + 1;
  if (pictureId < picture_id_) {
    // A wrap: 15-bit ids above 127, else 7-bit ids.
    if (picture_id_ >= 0x80) {
      // Masking the successor gives the wrapped id: after 32767 it is 0. In the 7-bit case below,
      // 127 is likewise followed by 0.
      nextPictureId &= 0x7FFF;
    } else {
      nextPictureId &= 0x7F;
    }
  }
  return pictureId == nextPictureId;
}

bool VCMDecodingState::ContinuousSeqNum(uint16_t seqNum) const {
  // The sum is computed as int, so without the cast 65535 + 1 would be 65536 and would not match
  // the wrapped number 0.
  return seqNum == static_cast<uint16_t>(sequence_num_ + 1);
}

bool VCMDecodingState::ContinuousLayer(int temporalId, int tl0PicId) const {
  if (temporalId == -1 || tl0PicId == -1) return false;
  // With no layer ids known yet, any base layer frame is accepted as the start. Afterwards the id
  // must be the next one modulo 256, so 0 follows 255.
  if (tl0_pic_id_ == -1 && temporal_id_ == -1) return temporalId == 0;
  return temporalId == 0 && static_cast<uint8_t>(tl0_pic_id_ + 1) == tl0PicId;
}

}  // namespace TavroRTC
