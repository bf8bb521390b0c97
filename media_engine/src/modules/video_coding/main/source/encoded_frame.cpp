/*
 * Holds an encoded frame in a buffer of its own and fills in its codec information packet by
 * packet. VerifyAndAllocate makes room for the bitstream, CopyCodecSpecific merges each packet's
 * video header into the frame, and Reset prepares the object for the next frame while its
 * allocation stays for reuse. The ConvertFrameType functions translate between the transport's
 * frame types and those of encoded images.
 */
#include "modules/video_coding/main/source/encoded_frame.h"

#include <cstring>
#include <new>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

VCMEncodedFrame::VCMEncodedFrame()
    : _renderTimeMs(-1),
      _payloadType(0),
      _streamId(0),
      _missingFrame(false),
      _codec(kVideoCodecUnknown) {}

VCMEncodedFrame::VCMEncodedFrame(const TavroRTC::EncodedImage& image)
    : TavroRTC::EncodedImage(image),
      _renderTimeMs(-1),
      _payloadType(0),
      _streamId(0),
      _missingFrame(false),
      _codec(kVideoCodecUnknown) {
  // Drop whatever pointer the base-class copy left here. Free deletes _buffer, so an array shared
  // with the source image would be released by a frame that does not own it.
  _buffer = nullptr;
  _size = 0;
  _length = 0;
  if (image._buffer != nullptr && image._length > 0) {
    _buffer = new uint8_t[image._length];
    memcpy(_buffer, image._buffer, image._length);
    _size = image._length;
    _length = image._length;
  }
}

VCMEncodedFrame::VCMEncodedFrame(const VCMEncodedFrame& other)
    : TavroRTC::EncodedImage(other),
      _renderTimeMs(other._renderTimeMs),
      _payloadType(other._payloadType),
      _streamId(other._streamId),
      _missingFrame(other._missingFrame),
      _codecSpecificInfo(other._codecSpecificInfo),
      _codec(other._codec) {
  // As above, two frames must not share one array, or both destructors would delete it.
  _buffer = nullptr;
  _size = 0;
  if (other._buffer != nullptr && other._length > 0) {
    _buffer = new uint8_t[other._length];
    memcpy(_buffer, other._buffer, other._length);
    // The capacity is the number of bytes in use, not the source's _size, so a copy may have to
    // grow earlier than its source.
    _size = other._length;
  }
  _fragmentation.CopyFrom(other._fragmentation);
}

VCMEncodedFrame::~VCMEncodedFrame() { Free(); }

void VCMEncodedFrame::Reset() {
  _renderTimeMs = -1;
  _timeStamp = 0;
  _payloadType = 0;
  _frameType = kDeltaFrame;
  _encodedWidth = 0;
  _encodedHeight = 0;
  _completeFrame = false;
  _missingFrame = false;
  _length = 0;
  // Also makes the next VP8 header count as the first of its frame, so CopyCodecSpecific starts
  // again from the defaults.
  _codecSpecificInfo.codecType = kVideoCodecUnknown;
  _codec = kVideoCodecUnknown;
}

void VCMEncodedFrame::Free() {
  Reset();
  delete[] _buffer;
  _buffer = nullptr;
  _size = 0;
}

int32_t VCMEncodedFrame::VerifyAndAllocate(uint32_t minimumSize) {
  // The buffer never shrinks here. With 1000 bytes allocated and 600 in use, a request for 800
  // changes nothing, while one for 1500 allocates anew and copies 600 bytes; _length stays 600
  // either way.
  if (_size >= minimumSize) return 0;
  uint8_t* grown = new (std::nothrow) uint8_t[minimumSize];
  if (grown == nullptr) return -1;
  if (_buffer != nullptr && _length > 0) memcpy(grown, _buffer, _length);
  // The old array goes only after its bytes are copied. Pointers obtained from Buffer() before
  // this call are invalid from here on.
  delete[] _buffer;
  _buffer = grown;
  _size = minimumSize;
  return 0;
}

void VCMEncodedFrame::CopyCodecSpecific(const RTPVideoHeader* header) {
  if (header == nullptr) return;
  switch (header->codec) {
    case kRtpVideoVp8: {
      CodecSpecificInfoVP8& vp8 = _codecSpecificInfo.codecSpecific.VP8;
      const RTPVideoHeaderVP8& in = header->codecHeader.VP8;
      if (_codecSpecificInfo.codecType != kVideoCodecVP8) {
        // The first packet of a VP8 frame: nothing known yet.
        vp8.pictureId = -1;
        vp8.temporalIdx = 0;
        vp8.postProcessing = 0;
        vp8.layerSync = false;
        vp8.keyIdx = -1;
        _codecSpecificInfo.codecType = kVideoCodecVP8;
      }
      vp8.nonReference = in.nonReference;
      // A packet without the field must not erase what an earlier one supplied: picture id 17 from
      // the first packet survives a second that carries kNoPictureId. The temporal and key indexes
      // below follow the same rule.
      if (in.pictureId != kNoPictureId) vp8.pictureId = in.pictureId;
      if (in.temporalIdx != kNoTemporalIdx) {
        vp8.temporalIdx = in.temporalIdx;
        vp8.layerSync = in.layerSync;
      }
      if (in.keyIdx != kNoKeyIdx) vp8.keyIdx = static_cast<int8_t>(in.keyIdx);
      break;
    }
    case kRtpVideoH264: {
      CodecSpecificInfoH264& h264 = _codecSpecificInfo.codecSpecific.H264;
      const RTPVideoHeaderH264& in = header->codecHeader.H264;
      // These four values are overwritten by each packet, so the last one wins. The values written
      // by SetH264PictureValues are not touched, so for an H.264 frame the two calls may come in
      // either order.
      h264.engineValue = in.engineValue;
      h264.frameNumber = in.frameNumber;
      h264.auxByte = in.auxByte;
      h264.wholeUnit = in.wholeUnit;
      _codecSpecificInfo.codecType = kVideoCodecH264;
      break;
    }
    default:
      // Marking the codec unknown also means that a later VP8 header starts from the defaults
      // again.
      _codecSpecificInfo.codecType = kVideoCodecUnknown;
      break;
  }
}

void VCMEncodedFrame::SetH264PictureValues(int32_t pictureOrderCount,
                                           int32_t maxNumReorderFrames, int32_t idrOrMmco5) {
  _codecSpecificInfo.codecType = kVideoCodecH264;
  CodecSpecificInfoH264& h264 = _codecSpecificInfo.codecSpecific.H264;
  h264.pictureOrderCount = pictureOrderCount;
  h264.maxNumReorderFrames = maxNumReorderFrames;
  h264.idrOrMmco5 = idrOrMmco5;
}

VideoFrameType VCMEncodedFrame::ConvertFrameType(TavroRTC::FrameType frameType) {
  switch (frameType) {
    case kVideoFrameKey:
      return kKeyFrame;
    case kVideoFrameDelta:
      return kDeltaFrame;
    case kVideoFrameGolden:
      return kGoldenFrame;
    case kVideoFrameAltRef:
      return kAltRefFrame;
    default:
      TAVRO_CHECK(false) << "frame type " << static_cast<int>(frameType)
                         << " has no encoded-image frame type";
      return kDeltaFrame;
  }
}

TavroRTC::FrameType VCMEncodedFrame::ConvertFrameType(VideoFrameType frameType) {
  // Indexed by the numeric value of VideoFrameType, so the order here must match that enum; index
  // 4, for example, gives kFrameEmpty.
  static const TavroRTC::FrameType kTable[] = {kVideoFrameKey,    kVideoFrameDelta, kVideoFrameGolden,
                                     kVideoFrameAltRef, kFrameEmpty,      kVideoFrameOther};
  const int index = static_cast<int>(frameType);
  // Guards the table against values cast from outside the enum, which are reported as delta
  // frames.
  if (index < 0 || index >= static_cast<int>(sizeof(kTable) / sizeof(kTable[0]))) {
    return kVideoFrameDelta;
  }
  return kTable[index];
}

void VCMEncodedFrame::ConvertFrameTypes(const std::vector<TavroRTC::FrameType>& frameTypes,
                                        std::vector<VideoFrameType>* videoFrameTypes) {
  videoFrameTypes->clear();
  videoFrameTypes->reserve(frameTypes.size());
  // Each element goes through the checked conversion, so a list containing kFrameEmpty, for
  // instance, stops the process.
  for (TavroRTC::FrameType type : frameTypes) videoFrameTypes->push_back(ConvertFrameType(type));
}

}  // namespace TavroRTC
