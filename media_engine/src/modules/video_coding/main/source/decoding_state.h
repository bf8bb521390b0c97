// Where decoding stands: the highest sequence number, timestamp and layer values of the last
// frame handed to the decoder. Tells the jitter buffer whether a packet or frame is old,
// whether a frame continues the decoded sequence, and whether an empty frame can be skipped.
#pragma once

#include <cstdint>

namespace TavroRTC {

class VCMFrameBuffer;
class VCMPacket;

class VCMDecodingState {
 public:
  VCMDecodingState();

  void Reset();
  void CopyFrom(const VCMDecodingState& state);
  void SetState(const VCMFrameBuffer* frame);
  // The state SetState(frame) leaves after any non-initial state, when that does not depend on
  // the state before: the frame sets the sync on its own (no temporal layers, a key frame or a
  // layer sync). False, and nothing changed, when it does not.
  bool SetStateFromSyncFrame(const VCMFrameBuffer* frame);
  bool IsOldFrame(const VCMFrameBuffer* frame) const;
  bool IsOldPacket(const VCMPacket* packet) const;
  void UpdateOldPacket(const VCMPacket* packet);
  bool ContinuousFrame(const VCMFrameBuffer* frame) const;
  // Absorbs a frame without media that continues the sequence: true when it may be dropped.
  bool UpdateEmptyFrame(const VCMFrameBuffer* frame);

  bool in_initial_state() const { return in_initial_state_; }
  uint16_t sequence_num() const { return sequence_num_; }
  uint32_t time_stamp() const { return time_stamp_; }

 private:
  void UpdateSyncState(const VCMFrameBuffer* frame);
  bool ContinuousPictureId(int pictureId) const;
  bool ContinuousSeqNum(uint16_t seqNum) const;
  bool ContinuousLayer(int temporalId, int tl0PicId) const;

  uint16_t sequence_num_;
  uint32_t time_stamp_;
  int picture_id_;
  int temporal_id_;
  int tl0_pic_id_;
  bool full_sync_;
  bool in_initial_state_;
};

}  // namespace TavroRTC
