/*
 * Collects the packets of one frame in sequence order and lays their payloads back to back in a
 * buffer supplied by the caller. An insertion checks the packet, finds its place, updates the
 * frame's bounds, writes the bytes and then judges whether the frame is complete or decodable.
 * Each list entry points into that buffer, and offsets are sums of the sizes before it, so sizes,
 * pointers and bytes must change together. Before decoding, units damaged by loss can be cut out;
 * when the buffer moves, the pointers have to be rebased.
 */
#include "modules/video_coding/main/source/session_info.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const uint8_t kStartCode[kH264StartCodeLength] = {0, 0, 0, 1};

bool IsH264Aggregation(const VCMPacket& packet) {
  return packet.formatVersion > 9 && packet.codecSpecificHeader.codec == kRtpVideoH264 &&
         packet.codecSpecificHeader.codecHeader.H264.packetizationKind == kH264StapA;
}

}  // namespace

VCMSessionInfo::VCMSessionInfo() { Reset(); }

// -1 stands for "not known yet", because 0 is a valid sequence number; that is why these fields
// are wider than 16 bits.
void VCMSessionInfo::Reset() {
  complete_ = false;
  decodable_ = false;
  frame_type_ = kVideoFrameDelta;
  packets_.clear();
  empty_seq_num_low_ = -1;
  empty_seq_num_high_ = -1;
  first_packet_seq_num_ = -1;
  last_packet_seq_num_ = -1;
}

// Numbers of empty packets count only while no media packet has arrived.
int VCMSessionInfo::LowSequenceNumber() const {
  if (packets_.empty()) return empty_seq_num_low_;
  return packets_.front().seqNum;
}

// Takes the later of the last media packet and the highest empty one, compared across the 16-bit
// wrap.
int VCMSessionInfo::HighSequenceNumber() const {
  if (packets_.empty()) return empty_seq_num_high_;
  if (empty_seq_num_high_ == -1) return packets_.back().seqNum;
  return LatestSequenceNumber(packets_.back().seqNum,
                              static_cast<uint16_t>(empty_seq_num_high_));
}

// The first packet in the list speaks for the whole frame; -1 is returned when there is none or
// its codec is neither VP8 nor H.264.
int VCMSessionInfo::PictureId() const {
  if (packets_.empty()) return -1;
  const RTPVideoHeader& header = packets_.front().codecSpecificHeader;
  if (header.codec == kRtpVideoVp8) return header.codecHeader.VP8.pictureId;
  if (header.codec == kRtpVideoH264) return header.codecHeader.H264.frameNumber;
  return -1;
}

int VCMSessionInfo::TemporalId() const {
  if (packets_.empty() || packets_.front().codecSpecificHeader.codec != kRtpVideoVp8) return -1;
  return packets_.front().codecSpecificHeader.codecHeader.VP8.temporalIdx;
}

bool VCMSessionInfo::LayerSync() const {
  if (packets_.empty() || packets_.front().codecSpecificHeader.codec != kRtpVideoVp8) return false;
  return packets_.front().codecSpecificHeader.codecHeader.VP8.layerSync;
}

int VCMSessionInfo::Tl0PicId() const {
  if (packets_.empty() || packets_.front().codecSpecificHeader.codec != kRtpVideoVp8) return -1;
  return packets_.front().codecSpecificHeader.codecHeader.VP8.tl0PicIdx;
}

bool VCMSessionInfo::NonReference() const {
  if (packets_.empty() || packets_.front().codecSpecificHeader.codec != kRtpVideoVp8) return false;
  return packets_.front().codecSpecificHeader.codecHeader.VP8.nonReference;
}

int VCMSessionInfo::SessionLength() const {
  int length = 0;
  for (const VCMPacket& packet : packets_) length += packet.sizeBytes;
  return length;
}

bool VCMSessionInfo::InSequence(const PacketIterator& it, const PacketIterator& prev) const {
  // The cast makes 0 follow 65535. Equal iterators pass, so that the first packet needs no
  // predecessor.
  return it == prev || static_cast<uint16_t>(prev->seqNum + 1) == it->seqNum;
}

// Returns the size the payload will have in the frame buffer, or -1 if an aggregation packet is
// malformed. A 10-byte payload holding units of 3 and 2 bytes (1 + 2 + 3 + 2 + 2) needs 5 bytes,
// or 13 with a 4-byte start code for each unit.
int64_t VCMSessionInfo::PayloadBytesNeeded(const VCMPacket& packet) {
  const int64_t startCode = packet.insertStartCode ? kH264StartCodeLength : 0;
  if (!IsH264Aggregation(packet)) return static_cast<int64_t>(packet.sizeBytes) + startCode;
  // One aggregation header byte, then units of a 16-bit length and that many bytes that must
  // fill the payload exactly: the payload comes from the network.
  if (packet.dataPtr == nullptr || packet.sizeBytes < 1) return -1;
  const uint8_t* data = packet.dataPtr;
  const uint32_t size = packet.sizeBytes;
  uint32_t position = 1;
  int64_t needed = 0;
  while (position < size) {
    // A single leftover byte cannot hold a unit length.
    if (size - position < 2) return -1;
    const uint32_t unitLength = (static_cast<uint32_t>(data[position]) << 8) | data[position + 1];
    position += 2;
    // Compared with what remains rather than by adding to position, so the sum cannot overflow.
    if (unitLength > size - position) return -1;
    position += unitLength;
    needed += unitLength + startCode;
  }
  // An aggregation packet without a unit carries nothing to decode.
  return needed > 0 ? needed : -1;
}

// Moves everything after the given packet by a signed number of bytes: positive to open a gap,
// negative to close one. The buffer must already have room for the larger content.
void VCMSessionInfo::ShiftSubsequentPackets(PacketIterator it, int64_t stepsToShift) {
  // The bytes of the following packets lie back to back from the first one that has data.
  uint8_t* firstPacketPtr = nullptr;
  int64_t shiftLength = 0;
  for (++it; it != packets_.end(); ++it) {
    if (it->dataPtr == nullptr) continue;
    if (firstPacketPtr == nullptr) firstPacketPtr = const_cast<uint8_t*>(it->dataPtr);
    shiftLength += it->sizeBytes;
    it->dataPtr += stepsToShift;
  }
  if (firstPacketPtr != nullptr && shiftLength > 0) {
    // Source and target usually overlap, which memmove allows. The start was noted before the
    // pointers were moved, so it is still the old position.
    memmove(firstPacketPtr + stepsToShift, firstPacketPtr, static_cast<size_t>(shiftLength));
  }
}

// Expects the packet to be in the list already with dataPtr still at the received payload.
// Afterwards dataPtr points into the frame buffer and sizeBytes holds the bytes written, start
// codes included.
uint32_t VCMSessionInfo::InsertBuffer(uint8_t* frameBuffer, PacketIterator packetIt) {
  VCMPacket& packet = *packetIt;
  uint32_t offset = 0;
  for (PacketIterator it = packets_.begin(); it != packetIt; ++it) offset += it->sizeBytes;
  const uint8_t* source = packet.dataPtr;
  packet.dataPtr = frameBuffer + offset;

  if (IsH264Aggregation(packet)) {
    VCMPacket original = packet;
    // The entry already points at its target place, so parsing needs a copy that still refers to
    // the received bytes.
    original.dataPtr = source;
    const int64_t required = PayloadBytesNeeded(original);
    TAVRO_CHECK_GE(required, 0);
    // The gap has to be opened before anything is written, or the bytes of later packets already
    // in place would be overwritten.
    ShiftSubsequentPackets(packetIt, required);
    uint8_t* out = frameBuffer + offset;
    uint32_t position = 1;
    // The lengths need no checks here, because PayloadBytesNeeded has walked the same bytes with
    // the same steps.
    while (position < original.sizeBytes) {
      const uint32_t unitLength = (static_cast<uint32_t>(source[position]) << 8) | source[position + 1];
      position += 2;
      if (packet.insertStartCode) {
        memcpy(out, kStartCode, kH264StartCodeLength);
        out += kH264StartCodeLength;
      }
      memcpy(out, source + position, unitLength);
      out += unitLength;
      position += unitLength;
    }
    // Later offsets and SessionLength add up this field, so it must be the expanded size and not
    // the received one.
    packet.sizeBytes = static_cast<uint32_t>(required);
    return packet.sizeBytes;
  }

  const uint32_t startCode = packet.insertStartCode ? kH264StartCodeLength : 0;
  const uint32_t total = packet.sizeBytes + startCode;
  ShiftSubsequentPackets(packetIt, total);
  uint8_t* out = frameBuffer + offset;
  if (startCode) memcpy(out, kStartCode, kH264StartCodeLength);
  // A payload without bytes still gets its start code if one is asked for.
  if (packet.sizeBytes > 0 && source != nullptr) memcpy(out + startCode, source, packet.sizeBytes);
  packet.sizeBytes = total;
  return total;
}

void VCMSessionInfo::UpdateCompleteSession() {
  // Judged again with every packet: an H.264 packet may move the first bound back past a gap,
  // and a complete frame is then complete no more.
  if (first_packet_seq_num_ == -1 || last_packet_seq_num_ == -1) return;
  bool complete = true;
  PacketIterator prev = packets_.begin();
  for (PacketIterator it = packets_.begin(); it != packets_.end(); ++it) {
    // One missing number between neighbours is enough to make the frame incomplete.
    if (!InSequence(it, prev)) {
      complete = false;
      break;
    }
    prev = it;
  }
  complete_ = complete && !packets_.empty() && packets_.front().engineFlag != 0;
}

// Marks a frame decodable despite losses by its packet count against the average. With an average
// of 10, a frame of 5 packets is left waiting, while 1 or 9 packets are accepted. Once set, the
// mark stays until Reset().
void VCMSessionInfo::UpdateDecodableSession(const FrameData& frameData) {
  if (complete_ || decodable_) return;
  if (frameData.rtt_ms < 100 || frame_type_ == kVideoFrameKey || packets_.empty() ||
      !HaveFirstPacket()) {
    return;
  }
  const float average = frameData.rolling_average_packets_per_frame;
  const float n = static_cast<float>(packets_.size());
  if (n > 0.2f * average && n <= 0.8f * average) return;
  decodable_ = true;
}

// Returns the bytes written, 0 for an empty packet, -1 for a full list or malformed payload, -2
// for a duplicate and -3 for a packet outside the frame's bounds. The refusals come before the
// list or the buffer is touched.
int32_t VCMSessionInfo::InsertPacket(const VCMPacket& packet, uint8_t* frameBuffer,
                                     VCMDecodeErrorMode decodeErrorMode,
                                     const FrameData& frameData) {
  // Empty packets only widen the range of known sequence numbers; they enter neither the list nor
  // the buffer.
  if (packet.frameType == kFrameEmpty) {
    if (empty_seq_num_high_ == -1) {
      empty_seq_num_high_ = packet.seqNum;
    } else {
      empty_seq_num_high_ =
          LatestSequenceNumber(packet.seqNum, static_cast<uint16_t>(empty_seq_num_high_));
    }
    if (empty_seq_num_low_ == -1 ||
        IsNewerSequenceNumber(static_cast<uint16_t>(empty_seq_num_low_), packet.seqNum)) {
      empty_seq_num_low_ = packet.seqNum;
    }
    return 0;
  }
  if (packets_.size() >= static_cast<size_t>(kMaxPacketsInSession)) return -1;
  if (PayloadBytesNeeded(packet) < 0) return -1;

  // In-order packets land at the end at once.
  PacketList::reverse_iterator rit = packets_.rbegin();
  // Searches from the back and stops at the first entry that the new packet follows, comparing
  // across the sequence wrap.
  for (; rit != packets_.rend(); ++rit) {
    if (rit->seqNum == packet.seqNum) {
      // An entry without bytes does not turn away a packet with its number; the new one goes in
      // directly behind it.
      if (rit->sizeBytes > 0) return -2;
      break;
    }
    if (IsNewerSequenceNumber(packet.seqNum, rit->seqNum)) break;
  }

  if (packet.codec == kVideoCodecH264 && packet.formatVersion > 9) {
    frame_type_ = packet.frameType;
    // Several packets may carry the first flag here, and the oldest wins: after 12, a flagged 10
    // moves the bound to 10. The last bound moves the other way, to the newest marker.
    if (packet.isFirstPacket &&
        (first_packet_seq_num_ == -1 ||
         IsNewerSequenceNumber(static_cast<uint16_t>(first_packet_seq_num_), packet.seqNum))) {
      first_packet_seq_num_ = packet.seqNum;
    }
    if (packet.markerBit &&
        (last_packet_seq_num_ == -1 ||
         IsNewerSequenceNumber(packet.seqNum, static_cast<uint16_t>(last_packet_seq_num_)))) {
      last_packet_seq_num_ = packet.seqNum;
    }
  } else {
    // Both bounds are judged before either is taken: a refused packet leaves the frame's
    // bounds as they were (a first packet beyond the known last one would otherwise shut
    // every later packet of the frame out).
    const bool setsFirst = packet.isFirstPacket && first_packet_seq_num_ == -1;
    // With a first packet of 100, packet 99 is refused as belonging before the frame.
    if (!setsFirst && first_packet_seq_num_ != -1 &&
        IsNewerSequenceNumber(static_cast<uint16_t>(first_packet_seq_num_), packet.seqNum)) {
      return -3;
    }
    const bool setsLast = packet.markerBit && last_packet_seq_num_ == -1;
    if (!setsLast && last_packet_seq_num_ != -1 &&
        IsNewerSequenceNumber(packet.seqNum, static_cast<uint16_t>(last_packet_seq_num_))) {
      return -3;
    }
    if (setsFirst) {
      frame_type_ = packet.frameType;
      first_packet_seq_num_ = packet.seqNum;
    }
    if (setsLast) last_packet_seq_num_ = packet.seqNum;
  }

  // base() refers to the entry after the one where the search stopped, so the packet lands right
  // behind its predecessor, or at the front if it has none.
  PacketIterator packetIt = packets_.insert(rit.base(), packet);
  const uint32_t written = InsertBuffer(frameBuffer, packetIt);
  // Completeness is judged first because UpdateDecodableSession leaves a complete frame alone.
  UpdateCompleteSession();
  if (decodeErrorMode == kWithErrors) {
    decodable_ = true;
  } else if (decodeErrorMode == kSelectiveErrors) {
    UpdateDecodableSession(frameData);
  }
  return static_cast<int32_t>(written);
}

// Finds the last packet of the unit that packetIt belongs to. If a new unit begins before an end
// is seen, the packet in front of it is the end; failing that, the last packet of the frame is.
// Gaps in sequence numbers are not looked at.
VCMSessionInfo::PacketIterator VCMSessionInfo::FindNaluEnd(PacketIterator packetIt) {
  if (packetIt->completeNALU == kNaluEnd || packetIt->completeNALU == kNaluComplete) {
    return packetIt;
  }
  for (PacketIterator it = std::next(packetIt); it != packets_.end(); ++it) {
    if ((it->completeNALU == kNaluComplete && it->sizeBytes > 0) ||
        it->completeNALU == kNaluStart) {
      return std::prev(it);
    }
    if (it->completeNALU == kNaluEnd) return it;
  }
  return std::prev(packets_.end());
}

// Empties the packets from start to end inclusive, then closes the hole in the buffer. The entries
// stay in the list with no bytes, so their sequence numbers still serve the gap tests.
uint32_t VCMSessionInfo::DeletePacketData(PacketIterator start, PacketIterator end) {
  uint32_t bytesToDelete = 0;
  PacketIterator packetAfterEnd = std::next(end);
  for (PacketIterator it = start; it != packetAfterEnd; ++it) {
    bytesToDelete += it->sizeBytes;
    it->sizeBytes = 0;
    it->dataPtr = nullptr;
  }
  if (bytesToDelete > 0) ShiftSubsequentPackets(end, -static_cast<int64_t>(bytesToDelete));
  return bytesToDelete;
}

// Removes pieces of units that cannot be decoded and returns the number of bytes cut, by which the
// frame has become shorter.
int32_t VCMSessionInfo::MakeDecodable() {
  if (packets_.empty()) return 0;
  uint32_t returnLength = 0;
  PacketIterator it = packets_.begin();
  // The frame opens in the middle of a unit, so its start was lost and the rest of that unit goes.
  if (it->completeNALU == kNaluIncomplete || it->completeNALU == kNaluEnd) {
    PacketIterator naluEnd = FindNaluEnd(it);
    returnLength += DeletePacketData(it, naluEnd);
    it = std::next(naluEnd);
  }
  PacketIterator prev = it == packets_.begin() ? it : std::prev(it);
  for (; it != packets_.end(); ++it) {
    const bool startOfNalu =
        it->completeNALU == kNaluStart || it->completeNALU == kNaluComplete;
    // With a start at 10 followed by 12 and an end at 13, the gap before 12 removes 12 and 13,
    // while packet 10 keeps its bytes. A packet that starts a unit survives a gap before it.
    if (!startOfNalu && !InSequence(it, prev)) {
      PacketIterator naluEnd = FindNaluEnd(it);
      returnLength += DeletePacketData(it, naluEnd);
      // Skips to the end of the removed unit, which then becomes the predecessor for the next
      // packet.
      it = naluEnd;
    }
    prev = it;
  }
  return static_cast<int32_t>(returnLength);
}

// Keeps each packet's offset while the base changes: one 120 bytes into the old buffer ends up 120
// bytes into the new. The old base must be the one the pointers currently refer to; the bytes
// themselves are not copied here.
void VCMSessionInfo::UpdateDataPointers(const uint8_t* oldBasePtr, const uint8_t* newBasePtr) {
  for (VCMPacket& packet : packets_) {
    if (packet.dataPtr == nullptr) continue;
    // A packet of no bytes (a payload of a header alone) holds nothing to move; a copy of a frame
    // that holds no bytes has no buffer at all.
    if (packet.sizeBytes == 0 && (oldBasePtr == nullptr || newBasePtr == nullptr)) {
      packet.dataPtr = nullptr;
      continue;
    }
    TAVRO_CHECK(oldBasePtr != nullptr && newBasePtr != nullptr)
        << "old_base_ptr != __null && new_base_ptr != __null";
    packet.dataPtr = newBasePtr + (packet.dataPtr - oldBasePtr);
  }
}

}  // namespace TavroRTC
