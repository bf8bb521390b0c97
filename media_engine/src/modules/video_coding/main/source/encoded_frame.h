// An encoded frame on the receive side: the assembled bitstream with its image fields,
// codec-specific information, render time and fragmentation, as handed to the generic
// decoder. The jitter buffer's frame buffers derive from it; a whole frame that arrives
// without the jitter buffer is copied into one.
//
// A frame owns its buffer and its fragmentation arrays. It has no lock: it belongs to the
// jitter buffer (under the jitter buffer's lock) or, once handed out, to the decoding thread.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_coding/codecs/interface/video_image.h"

namespace TavroRTC {

class VCMEncodedFrame : protected EncodedImage {
 public:
  VCMEncodedFrame();
  // Copies the image's fields and its bitstream (length bytes) into an own buffer.
  explicit VCMEncodedFrame(const TavroRTC::EncodedImage& image);
  // Every field, with an own buffer (the source's length) and own fragmentation arrays.
  VCMEncodedFrame(const VCMEncodedFrame& other);
  VCMEncodedFrame& operator=(const VCMEncodedFrame&) = delete;
  virtual ~VCMEncodedFrame();

  // Back to the defaults of a new frame, keeping the allocation.
  void Reset();
  // Reset and release the buffer.
  void Free();
  // Grows the buffer to at least minimumSize bytes, keeping the bytes in use: 0, or -1 when
  // the allocation fails (the frame is then unchanged).
  int32_t VerifyAndAllocate(uint32_t minimumSize);

  // Takes over the codec member of a packet's video header (VP8 or H.264); any other codec
  // leaves the codec-specific information unknown.
  void CopyCodecSpecific(const RTPVideoHeader* header);
  // The three per-picture values the video receiver's H.264 parser gives the frame.
  void SetH264PictureValues(int32_t pictureOrderCount, int32_t maxNumReorderFrames,
                            int32_t idrOrMmco5);

  void SetRenderTime(int64_t renderTimeMs) { _renderTimeMs = renderTimeMs; }
  int64_t RenderTimeMs() const { return _renderTimeMs; }

  // The frame as the decoders take it.
  const TavroRTC::EncodedImage& EncodedImage() const {
    return static_cast<const TavroRTC::EncodedImage&>(*this);
  }
  const uint8_t* Buffer() const { return _buffer; }
  uint32_t Length() const { return _length; }
  uint32_t Size() const { return _size; }
  uint32_t TimeStamp() const { return _timeStamp; }
  uint32_t EncodedWidth() const { return _encodedWidth; }
  uint32_t EncodedHeight() const { return _encodedHeight; }
  int64_t ArrivalTimeMs() const { return _arrivalTimeMs; }
  VideoFrameType FrameType() const { return _frameType; }
  bool Complete() const { return _completeFrame; }
  int32_t Rotation() const { return _rotation; }
  uint8_t PayloadType() const { return _payloadType; }
  int32_t StreamId() const { return _streamId; }
  bool MissingFrame() const { return _missingFrame; }
  const CodecSpecificInfo* CodecSpecific() const { return &_codecSpecificInfo; }
  VideoCodecType Codec() const { return _codec; }
  const RTPFragmentationHeader* FragmentationHeader() const { return &_fragmentation; }

  // FrameType 3..6 to VideoFrameType 0..3; any other value stops the process (only a
  // programming error produces one).
  static VideoFrameType ConvertFrameType(TavroRTC::FrameType frameType);
  // The reverse, to report a frame's type: 0..5 to 3, 4, 5, 6, 0, 7; anything else gives 4.
  static TavroRTC::FrameType ConvertFrameType(VideoFrameType frameType);
  static void ConvertFrameTypes(const std::vector<TavroRTC::FrameType>& frameTypes,
                                std::vector<VideoFrameType>* videoFrameTypes);

 protected:
  int64_t _renderTimeMs;  // -1 until the receiver sets it
  uint8_t _payloadType;
  int32_t _streamId;  // the packets' dual-stream id, 0 or 1
  bool _missingFrame;  // a frame before this one was not decoded
  CodecSpecificInfo _codecSpecificInfo;
  VideoCodecType _codec;
  RTPFragmentationHeader _fragmentation;
};

}  // namespace TavroRTC
