// The codec interfaces of the video coding module: what a decoder implements (H.264 over
// libavcodec, VP8 over libvpx) and how it hands its pictures back, and what an encoder
// implements (H.264 over the AVC encoder functions) and how it hands its units on.
//
// An encoder belongs to the module's encode thread ("VideoEncodeThread"); its callbacks run
// on that thread from inside Encode, and it takes no lock of its own.
//
// Threads: a decoder belongs to the thread of the generic decoder that owns it (one per
// remote user's stream) and calls its DecodedImageCallback on that same thread from inside
// Decode. InitDecode of H.264 decoders is serialised process-wide (see AVDecoder).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/codecs/interface/video_codec.h"
#include "modules/video_coding/codecs/interface/video_image.h"

namespace TavroRTC {

class BcManager;
class I420VideoFrame;

// Results of the codec wrappers.
const int32_t kVideoCodecOk = 0;
const int32_t kVideoCodecNoOutput = 1;         // the unit gave no picture
const int32_t kVideoCodecRequestSli = 2;       // the decoder asks for a slice-loss indication
const int32_t kVideoCodecError = -1;
const int32_t kVideoCodecMemory = -3;          // memory or library failure
const int32_t kVideoCodecErrParameter = -4;
const int32_t kVideoCodecUninitialized = -7;
const int32_t kVideoCodecErrRequestSli = -12;  // the decoder asks for a slice-loss indication
const int32_t kVideoCodecDecoderUninit = -40;  // the decoder library is not open

struct CodecSpecificInfoVP8 {
  int16_t pictureId;  // -1: none
  bool nonReference;
  uint8_t temporalIdx;
  bool layerSync;
  // Non-zero asks the decoder to switch its post-processing on.
  uint32_t postProcessing;
  int8_t keyIdx;  // -1: none
  int16_t tl0PicIdx;  // base-layer picture index of temporal layers; -1: none
  // Receiver feedback handed to a VP8 encoder in feedback mode.
  bool hasReceivedSLI;
  uint8_t pictureIdSLI;
  bool hasReceivedRPSI;
  uint64_t pictureIdRPSI;
};

struct CodecSpecificInfoH264 {
  // Copied from the packet's H.264 member.
  int32_t engineValue;
  int32_t frameNumber;  // the sender's frame identifier, read by the reference check
  uint8_t auxByte;
  uint8_t wholeUnit;
  // Written by the video receiver from its H.264 parser for the picture.
  int32_t pictureOrderCount;
  int32_t maxNumReorderFrames;
  int32_t idrOrMmco5;
};

union CodecSpecificInfoUnion {
  CodecSpecificInfoVP8 VP8;
  CodecSpecificInfoH264 H264;
};

struct CodecSpecificInfo {
  CodecSpecificInfo() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    codecType = kVideoCodecUnknown;
  }

  VideoCodecType codecType;
  CodecSpecificInfoUnion codecSpecific;
};

// Takes the decoders' pictures. Decoded may change the picture's attributes; the picture
// stays the decoder's and is reused after the call.
class DecodedImageCallback {
 public:
  virtual ~DecodedImageCallback() {}

  virtual int32_t Decoded(uint32_t uid, I420VideoFrame& decodedImage) = 0;
  virtual int32_t ReferenceFrameDecoded(uint64_t /*pictureId*/) { return -1; }
  virtual int32_t PictureIdDecoded(uint64_t /*pictureId*/) { return -1; }
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() {}

  virtual int32_t InitDecode(const VideoCodec* codecSettings, int32_t numberOfCores) = 0;
  // 0 decoded; 1 no picture; 2 or -12 a slice-loss indication is wanted; other negative
  // values are errors. The picture, if any, reaches the callback before Decode returns.
  virtual int32_t Decode(const EncodedImage& inputImage, bool missingFrames,
                         const RTPFragmentationHeader* fragmentation,
                         const CodecSpecificInfo* codecSpecificInfo, int64_t renderTimeMs) = 0;
  // Not owned; must outlive the decoder or be replaced first.
  virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t Reset() = 0;
  virtual int32_t SetCodecConfigParameters(const uint8_t* /*buffer*/, int32_t /*size*/) {
    return -1;
  }
  // A new decoder in the same state (the caller owns it), or null when the codec cannot be
  // copied.
  virtual VideoDecoder* Copy() { return nullptr; }
  virtual int32_t SetUid(uint32_t uid) = 0;
  // Not owned; may be null.
  virtual void SetBcManager(BcManager* manager) = 0;
  virtual void SetOption(const int32_t* /*values*/, int32_t /*count*/) {}
  // Milliseconds spent decoding since the last call.
  virtual int32_t TakeDecodeTimeMs() { return 0; }
  // Codec status byte reported to the codec observer.
  virtual uint8_t StatusFlag() { return 0; }
};

// Takes the encoders' units. The image's buffer stays the encoder's and is reused after
// the call.
class EncodedImageCallback {
 public:
  virtual ~EncodedImageCallback() {}

  virtual int32_t Encoded(EncodedImage& encodedImage, const CodecSpecificInfo* codecSpecificInfo,
                          const RTPFragmentationHeader* fragmentation, uint32_t uniqueFrameIndex,
                          int32_t streamId) = 0;
  // The pending layout payload for the SEI of the next I frame: bytes written to buffer (at
  // most capacity), 0 when none is pending.
  virtual int32_t TakeSeiPayload(uint8_t* /*buffer*/, int32_t /*capacity*/) { return 0; }
};

// Asks the capture side for pictures of another size; the encoder's result is the
// listener's.
class EncoderResizeListener {
 public:
  virtual ~EncoderResizeListener() {}
  virtual int32_t ResizeFrame(int32_t width, int32_t height) = 0;
};

struct VideoEncoderStatistics {
  uint32_t framesIn = 0;
  uint32_t framesEncoded = 0;
  uint32_t framesSkipped = 0;
  int64_t totalEncodeTimeMs = 0;
  int64_t minEncodeTimeMs = 0;
  int64_t maxEncodeTimeMs = 0;
  int32_t averageQp = 0;  // only written when frames were encoded
  uint32_t averageFrameBytes = 0;  // encoded bytes per frame (VP8), 0 without frames
};

// What the feedback side reports to the encoder.
struct FeedbackInfo {
  int32_t state;  // 4: stream 0 is not wanted
  int32_t targetBitrateKbps;
  int32_t syncIntervalBase;
  int32_t connectionState;
  int32_t referenceMode;
  int32_t streamCount;  // more than 1: stream 1 is wanted
  int32_t ackCount;
  const int32_t* ackIndices;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() {}

  virtual int32_t InitEncode(const VideoCodec* codecSettings, int32_t numberOfCores,
                             uint32_t maxPayloadSize) = 0;
  virtual int32_t SelectEncoderImplementation(bool /*useHardware*/, int32_t /*streamId*/) {
    return 0;
  }
  // frameTypes: the first element asks for a key frame (null or empty: delta).
  virtual int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo* codecSpecificInfo,
                         const std::vector<VideoFrameType>* frameTypes) = 0;
  // Not owned; must outlive the encoder or be replaced first.
  virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t SetChannelParameters(uint32_t packetLoss, int rtt) = 0;
  virtual int32_t SetTargetBitrate(uint32_t kbps) = 0;
  virtual int32_t SetFrameRate(uint32_t fps) = 0;
  virtual int32_t SetContentType(int32_t type) = 0;
  virtual int32_t SetSeiPayload(const uint8_t* bytes, int32_t length) = 0;
  virtual int32_t SetHeaderInfo(const uint8_t* /*bytes*/, int32_t /*length*/) { return -1; }
  // Placeholders that keep the later operations in their fixed slots; no encoder here answers
  // them.
  virtual int32_t Reserved13() { return -1; }
  virtual int32_t Reserved14() { return -1; }
  // Not owned.
  virtual void SetResizeListener(EncoderResizeListener* /*listener*/) {}
  // Raw input from a file of I420 pictures instead of the frames handed in (0, or the
  // encoder's failure); encoders without a file source ignore it.
  virtual int32_t StartFileSource(const char* /*path*/) { return 0; }
  virtual void StopFileSource() {}
  // Placeholders that keep the encoder's slot layout whole; no encoder here overrides them.
  virtual void Reserved18() {}
  virtual void Reserved19() {}
  virtual void Reserved20() {}
  virtual void Reserved21() {}
  virtual int32_t GetEncoderStatistics(VideoEncoderStatistics* /*statistics*/) { return 0; }
  virtual void SetBcManager(BcManager* /*manager*/) {}
  virtual void SetFeedbackInfo(const FeedbackInfo& /*info*/) {}
  virtual uint32_t GetLastUniqueFrameIndex() { return 0; }
  virtual void SetUniqueFrameIndex(uint32_t /*index*/) {}
};

}  // namespace TavroRTC
