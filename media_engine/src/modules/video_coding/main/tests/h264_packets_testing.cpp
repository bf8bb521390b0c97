/*
 * Cuts H.264 access units into test packets and builds the byte stream expected back from them.
 * PacketizeH264 walks the units that FindNalUnits reports and at each position tries aggregation
 * first, then a packet for the unit alone, then fragments, with MakePacket filling the header
 * fields common to the three. The caller owns the sequence counter, which advances once per
 * packet, so successive calls form one continuous stream. SingleUnitPacket skips the cutting and
 * fabricates one payload of the requested size.
 */
#include "h264_packets_testing.h"

#include <algorithm>

#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace test {
namespace {

const uint8_t kStapA = 24;

// The low five bits of the header byte are the unit type: 0x67 is type 7 and gives a key frame,
// 0x41 is type 1 and gives a delta frame.
FrameType TypeOfUnit(uint8_t header) {
  switch (header & 0x1F) {
    case 5:  // IDR slice
    case 6:  // SEI
    case 7:  // SPS
    case 8:  // PPS
      return kVideoFrameKey;
    default:
      return kVideoFrameDelta;
  }
}

// Leaves the frame type, first-packet flag and packetization kind to the caller, since they depend
// on how the unit was cut.
TestPacket MakePacket(uint16_t seq, uint32_t timestamp, int32_t frame_number,
                      const PacketizerConfig& config) {
  TestPacket packet;
  packet.header.header.sequenceNumber = seq;
  packet.header.header.timestamp = timestamp;
  packet.header.header.payloadType = config.payload_type;
  packet.header.formatVersion = 10;
  packet.header.type.Video.codec = kRtpVideoH264;
  packet.header.type.Video.codecHeader.H264.frameNumber = frame_number;
  return packet;
}

}  // namespace

std::vector<TestPacket> PacketizeH264(const std::vector<uint8_t>& access_unit, uint32_t timestamp,
                                      int32_t frame_number, uint16_t* seq,
                                      const PacketizerConfig& config) {
  std::vector<TestPacket> packets;
  const std::vector<NalUnitSpan> units = FindNalUnits(access_unit.data(), access_unit.size());
  size_t i = 0;
  while (i < units.size()) {
    const uint8_t* unit = access_unit.data() + units[i].offset;
    const size_t length = units[i].length;
    // Aggregate small neighbours while they fit together.
    size_t aggregate_end = i;
    // Starts at 1 for the STAP-A header byte; each unit then costs its length plus a 2-byte size
    // field. With a limit of 1200, units of 700 and 495 bytes just fit: 1 + 702 + 497 = 1200.
    size_t aggregate_size = 1;
    while (aggregate_end < units.size() &&
           aggregate_size + 2 + units[aggregate_end].length <= config.max_payload) {
      aggregate_size += 2 + units[aggregate_end].length;
      ++aggregate_end;
    }
    // A lone unit gains nothing from aggregation and falls through to the cases below.
    if (aggregate_end - i >= 2) {
      TestPacket packet = MakePacket((*seq)++, timestamp, frame_number, config);
      packet.payload.push_back(static_cast<uint8_t>((unit[0] & 0x60) | kStapA));
      FrameType type = kVideoFrameDelta;
      for (size_t u = i; u < aggregate_end; ++u) {
        const uint8_t* bytes = access_unit.data() + units[u].offset;
        // The size field is big-endian: 300 is written as 0x01, 0x2C.
        packet.payload.push_back(static_cast<uint8_t>(units[u].length >> 8));
        packet.payload.push_back(static_cast<uint8_t>(units[u].length));
        packet.payload.insert(packet.payload.end(), bytes, bytes + units[u].length);
      }
      type = TypeOfUnit(unit[0]);
      packet.header.frameType = type;
      packet.header.type.Video.isFirstPacket = true;
      packet.header.type.Video.codecHeader.H264.packetizationKind = kH264StapA;
      packet.header.type.Video.codecHeader.H264.nalUnitType = unit[0] & 0x1F;
      packets.push_back(packet);
      i = aggregate_end;
      continue;
    }
    if (length <= config.max_payload) {
      TestPacket packet = MakePacket((*seq)++, timestamp, frame_number, config);
      packet.payload.assign(unit, unit + length);
      packet.header.frameType = TypeOfUnit(unit[0]);
      packet.header.type.Video.isFirstPacket = true;
      packet.header.type.Video.codecHeader.H264.packetizationKind = kH264SingleNalu;
      packet.header.type.Video.codecHeader.H264.nalUnitType = unit[0] & 0x1F;
      packets.push_back(packet);
      ++i;
      continue;
    }
    // FU-A: the first fragment keeps the unit header, the rest only fragment bytes.
    const size_t fragment_room = config.max_payload - 2;
    // Skips the unit header, which the first fragment adds back. A 3000-byte unit at a limit of
    // 1200 yields fragments of 1198, 1198 and 603 bytes.
    size_t offset = 1;
    bool first = true;
    while (offset < length) {
      const size_t take = std::min(fragment_room, length - offset);
      TestPacket packet = MakePacket((*seq)++, timestamp, frame_number, config);
      if (first) packet.payload.push_back(unit[0]);
      packet.payload.insert(packet.payload.end(), unit + offset, unit + offset + take);
      packet.header.frameType = TypeOfUnit(unit[0]);
      packet.header.type.Video.isFirstPacket = first;
      packet.header.type.Video.codecHeader.H264.packetizationKind = kH264FuA;
      packet.header.type.Video.codecHeader.H264.nalUnitType = unit[0] & 0x1F;
      packets.push_back(packet);
      offset += take;
      first = false;
    }
    ++i;
  }
  // An access unit without units yields no packets and leaves *seq untouched. With a single
  // packet, front and back are the same one and it gets both marks.
  if (!packets.empty()) {
    packets.front().header.engineFlag = 1;
    packets.back().header.header.markerBit = true;
  }
  return packets;
}

std::vector<uint8_t> WithFourByteStartCodes(const std::vector<uint8_t>& access_unit) {
  std::vector<uint8_t> out;
  for (const NalUnitSpan& unit : FindNalUnits(access_unit.data(), access_unit.size())) {
    const uint8_t start_code[4] = {0, 0, 0, 1};
    out.insert(out.end(), start_code, start_code + 4);
    out.insert(out.end(), access_unit.begin() + unit.offset,
               access_unit.begin() + unit.offset + unit.length);
  }
  return out;
}

TestPacket SingleUnitPacket(uint16_t seq, uint32_t timestamp, FrameType type,
                            int32_t frame_number, size_t size, bool first, bool marker) {
  PacketizerConfig config;
  TestPacket packet = MakePacket(seq, timestamp, frame_number, config);
  packet.payload.assign(size, 0x11);
  // 0x65 is an IDR slice header, 0x41 a non-IDR one; an empty payload has no byte to set.
  if (size > 0) packet.payload[0] = type == kVideoFrameKey ? 0x65 : 0x41;
  packet.header.frameType = type;
  packet.header.type.Video.isFirstPacket = first;
  packet.header.header.markerBit = marker;
  packet.header.engineFlag = first ? 1 : 0;
  // A packet that is not first poses as a later fragment, so the jitter buffer puts no start code
  // before its bytes.
  packet.header.type.Video.codecHeader.H264.packetizationKind =
      first ? kH264SingleNalu : kH264FuA;
  return packet;
}

}  // namespace test
}  // namespace TavroRTC
