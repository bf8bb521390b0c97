// The packet-level view of one frame under assembly: its packets in sequence-number order,
// where each one's payload lies in the frame buffer, the frame's first/last packet bounds and
// whether it is complete or decodable although incomplete. For H.264 the payloads are written
// as a byte stream of units with start codes, aggregation packets expanded.
#pragma once

#include <cstdint>
#include <list>

#include "modules/video_coding/main/source/jitter_buffer_common.h"
#include "modules/video_coding/main/source/packet.h"

namespace TavroRTC {

class VCMSessionInfo {
 public:
  VCMSessionInfo();

  // Bytes written at base (0 for a packet without media), or -1 (too many packets, or an
  // aggregation packet whose units do not fill its payload), -2 (duplicate), -3 (outside the
  // frame's bounds). The caller has made room for PayloadBytesNeeded(packet) more bytes.
  int32_t InsertPacket(const VCMPacket& packet, uint8_t* frameBuffer,
                       VCMDecodeErrorMode decodeErrorMode, const FrameData& frameData);
  // Bytes the packet takes in the frame buffer: its payload with a start code, or for an
  // H.264 aggregation packet the expanded units; -1 when its units overrun or leave a rest of
  // the payload.
  static int64_t PayloadBytesNeeded(const VCMPacket& packet);

  // Drops the units that cannot be decoded (a frame starting in the middle of a unit, units
  // after a loss); the bytes removed.
  int32_t MakeDecodable();
  // Moves the packets' pointers to a new allocation (a grown or copied buffer); a packet of no
  // bytes points nowhere when either allocation is none.
  void UpdateDataPointers(const uint8_t* oldBasePtr, const uint8_t* newBasePtr);
  void Reset();

  bool complete() const { return complete_; }
  bool decodable() const { return decodable_; }
  FrameType FrameTypeOf() const { return frame_type_; }
  int LowSequenceNumber() const;
  int HighSequenceNumber() const;
  int PictureId() const;
  int TemporalId() const;
  bool LayerSync() const;
  int Tl0PicId() const;
  bool NonReference() const;
  bool HaveFirstPacket() const { return !packets_.empty() && first_packet_seq_num_ != -1; }
  bool HaveLastPacket() const { return !packets_.empty() && last_packet_seq_num_ != -1; }
  int NumPackets() const { return static_cast<int>(packets_.size()); }
  int SessionLength() const;

 private:
  typedef std::list<VCMPacket> PacketList;
  typedef PacketList::iterator PacketIterator;

  bool InSequence(const PacketIterator& it, const PacketIterator& prev) const;
  uint32_t InsertBuffer(uint8_t* frameBuffer, PacketIterator packetIt);
  void ShiftSubsequentPackets(PacketIterator it, int64_t stepsToShift);
  PacketIterator FindNaluEnd(PacketIterator packetIt);
  uint32_t DeletePacketData(PacketIterator start, PacketIterator end);
  void UpdateCompleteSession();
  void UpdateDecodableSession(const FrameData& frameData);

  bool complete_;
  bool decodable_;
  FrameType frame_type_;
  PacketList packets_;
  int empty_seq_num_low_;
  int empty_seq_num_high_;
  int first_packet_seq_num_;
  int last_packet_seq_num_;
};

}  // namespace TavroRTC
