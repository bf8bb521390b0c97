// One received RTP video packet as the jitter buffer takes it: a plain value whose payload stays
// the caller's until a frame buffer has copied it.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/codecs/interface/video_codec.h"
#include "modules/video_coding/main/source/jitter_buffer_common.h"

namespace TavroRTC {

class VCMPacket {
 public:
  VCMPacket();
  // Fills the record from the RTP receiver's header, then derives codec, unit completeness
  // and the start-code flag from its video header.
  VCMPacket(const uint8_t* ptr, uint32_t size, const TavroRtcRTPHeader& rtpHeader,
            int32_t streamId = 0);

  void Reset();

  uint8_t payloadType;
  uint32_t timestamp;
  uint16_t seqNum;
  const uint8_t* dataPtr;
  uint32_t sizeBytes;
  bool markerBit;
  FrameType frameType;
  int32_t streamId;
  VideoCodecType codec;
  bool isFirstPacket;
  VCMNaluCompleteness completeNALU;
  bool insertStartCode;
  int32_t width;
  int32_t height;
  RTPVideoHeader codecSpecificHeader;
  int32_t engineFlag;
  int64_t arrivalTimeMs;
  uint8_t videoRotation;
  // Above 9 an H.264 payload follows the RTP H.264 format (RFC 6184), else the older one.
  uint8_t formatVersion;

 private:
  void CopyCodecSpecifics(const RTPVideoHeader& videoHeader);
};

}  // namespace TavroRTC
