/*
 * Turns a received RTP header and payload pointer into the packet record, working out the codec,
 * how much of a unit the packet holds and whether a start code must precede it. The constructor
 * copies the plain fields first, because CopyCodecSpecifics then reads the first-packet flag,
 * marker bit and format version from the members.
 */
#include "modules/video_coding/main/source/packet.h"

namespace TavroRTC {

VCMPacket::VCMPacket() { Reset(); }

VCMPacket::VCMPacket(const uint8_t* ptr, uint32_t size, const TavroRtcRTPHeader& rtpHeader,
                     int32_t stream)
    : payloadType(rtpHeader.header.payloadType),
      timestamp(rtpHeader.header.timestamp),
      seqNum(rtpHeader.header.sequenceNumber),
      dataPtr(ptr),
      sizeBytes(size),
      markerBit(rtpHeader.header.markerBit),
      frameType(rtpHeader.frameType),
      streamId(stream),
      codec(kVideoCodecUnknown),
      isFirstPacket(rtpHeader.type.Video.isFirstPacket),
      completeNALU(kNaluComplete),
      insertStartCode(false),
      width(rtpHeader.type.Video.width),
      height(rtpHeader.type.Video.height),
      codecSpecificHeader(rtpHeader.type.Video),
      engineFlag(rtpHeader.engineFlag),
      arrivalTimeMs(rtpHeader.arrivalTimeMs),
      videoRotation(rtpHeader.header.extension.videoRotation),
      formatVersion(rtpHeader.formatVersion) {
  CopyCodecSpecifics(rtpHeader.type.Video);
}

// The default constructor relies on this for its initial values, so a new field must be set here
// too or it starts out indeterminate.
void VCMPacket::Reset() {
  payloadType = 0;
  timestamp = 0;
  seqNum = 0;
  dataPtr = nullptr;
  sizeBytes = 0;
  markerBit = false;
  frameType = kFrameEmpty;
  streamId = 0;
  codec = kVideoCodecUnknown;
  isFirstPacket = false;
  completeNALU = kNaluComplete;
  insertStartCode = false;
  width = 0;
  height = 0;
  codecSpecificHeader = RTPVideoHeader();
  engineFlag = 0;
  arrivalTimeMs = 0;
  videoRotation = 0;
  formatVersion = 0;
}

void VCMPacket::CopyCodecSpecifics(const RTPVideoHeader& videoHeader) {
  switch (videoHeader.codec) {
    case kRtpVideoVp8:
      codec = kVideoCodecVP8;
      // The first-packet flag and the marker bit bound the unit: both make it complete, first
      // alone starts it, marker alone ends it, and neither means a middle piece.
      if (isFirstPacket) {
        completeNALU = markerBit ? kNaluComplete : kNaluStart;
      } else {
        completeNALU = markerBit ? kNaluEnd : kNaluIncomplete;
      }
      break;
    case kRtpVideoNone:
    case kRtpVideoGeneric:
      // completeNALU keeps the constructor's kNaluComplete, so each such packet counts as a whole
      // unit.
      codec = kVideoCodecUnknown;
      break;
    case kRtpVideoH264:
      codec = kVideoCodecH264;
      isFirstPacket = videoHeader.isFirstPacket;
      if (formatVersion > 9) {
        // Each unit begins with its own first packet; a start code goes ahead of it.
        if (isFirstPacket) {
          // Only the flag is set; sizeBytes does not include the start code, so whoever copies the
          // payload must allow for the extra bytes.
          insertStartCode = true;
          completeNALU = markerBit ? kNaluComplete : kNaluStart;
        } else {
          completeNALU = markerBit ? kNaluEnd : kNaluIncomplete;
        }
      } else {
        if (isFirstPacket) insertStartCode = false;
        // Here wholeUnit outranks the other flags. Without it a first packet is kNaluStart even
        // when the marker bit is set, whereas above version 9 that pair gives kNaluComplete.
        if (videoHeader.codecHeader.H264.wholeUnit) {
          completeNALU = kNaluComplete;
        } else if (isFirstPacket) {
          completeNALU = kNaluStart;
        } else {
          completeNALU = markerBit ? kNaluEnd : kNaluIncomplete;
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace TavroRTC
