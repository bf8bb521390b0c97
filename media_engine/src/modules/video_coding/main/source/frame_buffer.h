// An encoded frame under assembly inside the jitter buffer: the bitstream with its session
// (packet list, completeness) and state. The jitter buffer owns every frame buffer; the decoder
// borrows the encoded-frame view of one until it gives it back.
#pragma once

#include <cstdint>

#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/video_coding/main/source/jitter_buffer_common.h"
#include "modules/video_coding/main/source/packet.h"
#include "modules/video_coding/main/source/session_info.h"

namespace TavroRTC {

class VCMFrameBuffer : public VCMEncodedFrame {
 public:
  VCMFrameBuffer();
  VCMFrameBuffer(const VCMFrameBuffer& rhs);
  VCMFrameBuffer& operator=(const VCMFrameBuffer&) = delete;
  ~VCMFrameBuffer() override;

  virtual void Reset();

  VCMFrameBufferEnum InsertPacket(const VCMPacket& packet, int64_t timeInMs,
                                  VCMDecodeErrorMode decodeErrorMode,
                                  const FrameData& frameData);
  // The bytes InsertPacket would add to the allocation for this packet: 0 when it fits what is
  // allocated, -1 when the packet is refused for its size anyway.
  int64_t AllocationGrowthFor(const VCMPacket& packet) const;
  // Reset, and the buffer given back (the jitter buffer's pool keeps only ordinary sizes).
  void ReleaseBuffer();
  // Drops what cannot be decoded and fixes the frame type, completeness and the missing-frame
  // flag before the decoder gets the frame.
  void PrepareForDecode(bool continuous);

  VCMFrameBufferStateEnum GetState() const { return _state; }
  void SetState(VCMFrameBufferStateEnum state);

  TavroRTC::FrameType FrameTypeOf() const { return _sessionInfo.FrameTypeOf(); }
  int32_t GetLowSeqNum() const { return _sessionInfo.LowSequenceNumber(); }
  int32_t GetHighSeqNum() const { return _sessionInfo.HighSequenceNumber(); }
  int PictureId() const { return _sessionInfo.PictureId(); }
  int TemporalId() const { return _sessionInfo.TemporalId(); }
  bool LayerSync() const { return _sessionInfo.LayerSync(); }
  int Tl0PicId() const { return _sessionInfo.Tl0PicId(); }
  bool NonReference() const { return _sessionInfo.NonReference(); }
  bool IsSessionComplete() const { return _sessionInfo.complete(); }
  bool IsSessionDecodable() const { return _sessionInfo.decodable(); }
  bool HaveFirstPacket() const { return _sessionInfo.HaveFirstPacket(); }
  bool HaveLastPacket() const { return _sessionInfo.HaveLastPacket(); }
  int NumPackets() const { return _sessionInfo.NumPackets(); }

  bool GetCountedFrame() const { return _frameCounted; }
  void SetCountedFrame(bool counted) { _frameCounted = counted; }
  void IncrementNackCount() { ++_nackCount; }
  int16_t GetNackCount() const { return _nackCount; }
  int64_t LatestPacketTimeMs() const { return _latestPacketTimeMs; }

 private:
  // The allocation that holds requiredSize bytes: grown in whole steps, capped at the frame
  // limit (then possibly below requiredSize).
  uint64_t GrownSize(uint64_t requiredSize) const;

  VCMFrameBufferStateEnum _state;
  bool _frameCounted;
  VCMSessionInfo _sessionInfo;
  int16_t _nackCount;
  int64_t _latestPacketTimeMs;
};

}  // namespace TavroRTC
