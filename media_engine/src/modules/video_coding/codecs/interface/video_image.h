// An encoded picture as the codec wrappers see it: the bitstream with its size, RTP
// timestamp, frame type and rotation. The image does not own its buffer; whoever fills it
// says how long the bytes live.
#pragma once

#include <cstdint>

namespace TavroRTC {

// Frame type of an encoded image.
enum VideoFrameType {
  kKeyFrame = 0,
  kDeltaFrame = 1,
  kGoldenFrame = 2,
  kAltRefFrame = 3,
  kSkipFrame = 4,   // counterpart of kFrameEmpty
  kOtherFrame = 5,  // counterpart of kVideoFrameOther
};

struct EncodedImage {
  EncodedImage() {}
  EncodedImage(uint8_t* buffer, uint32_t length, uint32_t size)
      : _buffer(buffer), _length(length), _size(size) {}

  uint32_t _encodedWidth = 0;  // 0 when unknown
  uint32_t _encodedHeight = 0;
  uint32_t _timeStamp = 0;  // RTP, 90 kHz
  int64_t _arrivalTimeMs = 0;  // arrival of the first packet
  int64_t _captureTimeMs = 0;  // kept from the source image
  VideoFrameType _frameType = kDeltaFrame;
  uint8_t* _buffer = nullptr;
  uint32_t _length = 0;  // bytes used
  uint32_t _size = 0;    // bytes allocated
  bool _completeFrame = false;  // every packet of the frame is present
  int32_t _rotation = 0;  // degrees
};

}  // namespace TavroRTC
