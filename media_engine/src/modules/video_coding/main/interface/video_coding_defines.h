// Callback interfaces through which the video coding module reaches the video engine.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/codecs/interface/video_codec.h"

namespace TavroRTC {

class I420VideoFrame;

// The video engine's frame sink of one remote user's decode module. Called on the thread
// that decodes for the stream, without any lock of the video coding module held.
class VCMReceiveCallback {
 public:
  // A decoded picture with its RTP timestamp and render time; negative is an error that is
  // only traced.
  virtual int32_t RenderFrame(uint32_t uid, I420VideoFrame& picture) = 0;
  virtual int32_t ReferenceFrameDecoded(uint64_t /*pictureId*/) { return -1; }
  // A new receive codec took over.
  virtual void IncomingCodecChanged(const VideoCodec& /*codec*/) {}
  // Declared last: the three operations above keep the first slots of the table.
  virtual ~VCMReceiveCallback() {}
};

}  // namespace TavroRTC

namespace TavroRTC {

// Key-frame and slice-loss requests of a receiving module, implemented by the video engine.
// Called with the module's process lock held; must not call back into the module.
class VCMFrameTypeCallback {
 public:
  virtual ~VCMFrameTypeCallback() {}
  // Not used by the receiver: its key-frame requests go to the feedback manager.
  virtual int32_t RequestKeyFrame() { return -1; }
  // Negative on failure.
  virtual int32_t SliceLossIndicationRequest(uint64_t pictureId) = 0;
};

// Every second from the process thread, with the module's process lock held.
class VCMReceiveStatisticsCallback {
 public:
  virtual ~VCMReceiveStatisticsCallback() {}
  virtual int32_t OnReceiveStatisticsUpdate(uint32_t bitRate, uint32_t frameRate) = 0;
};

// Every second from the process thread, with the module's process lock held.
class VCMDecoderTimingCallback {
 public:
  virtual ~VCMDecoderTimingCallback() {}
  virtual void OnDecoderTiming(int32_t decodeMs, int32_t maxDecodeMs, int32_t currentDelayMs,
                               int32_t targetDelayMs, int32_t jitterBufferMs,
                               int32_t minPlayoutDelayMs, int32_t renderDelayMs) = 0;
};

// The NACK list, every 10 ms from the process thread while NACK is on.
class VCMPacketRequestCallback {
 public:
  virtual ~VCMPacketRequestCallback() {}
  virtual int32_t ResendPackets(const uint16_t* sequenceNumbers, uint16_t length) = 0;
};

// Every second from the process thread.
class VCMRenderBufferSizeCallback {
 public:
  virtual ~VCMRenderBufferSizeCallback() {}
  virtual void RenderBufferSizeMs(int bufferSizeMs) = 0;
};

// What a receiving module tells the video engine about each frame it decodes (uid = the
// module id). Called on the decoding thread, with the module's receive lock held: an
// implementation must not call back into the module. The sending half reports through
// further operations of its own.
class VCMCodecObserver {
 public:
  virtual ~VCMCodecObserver() {}
  // An H.264 frame's references are missing; the frame is dropped (value 1).
  virtual void OnReferenceMissing(uint32_t /*uid*/, int32_t /*value*/) {}
  // After every decode attempt: decodedOk, the decoder's decode time, the slice QP the
  // H.264 parser stored (-1 after a refused frame) and the decoder's status byte.
  virtual void OnDecodeResult(uint32_t /*uid*/, bool /*decodedOk*/, int32_t /*decodeTimeMs*/,
                              int32_t /*parserValue*/, uint8_t /*statusFlag*/) {}
  // Before a frame is decoded: (1, 0) on the frame road, (dropped complete frames + 1,
  // dropped complete frames) on the feedback road.
  virtual void OnFrameToDecode(uint32_t /*uid*/, int32_t /*a*/, int32_t /*b*/) {}
};

// Codec type of the codec-specific information that names a generic stream.
const VideoCodecType kVideoCodecGenericStream = static_cast<VideoCodecType>(5);

// The RTP video sender's side of the encoded-image road.
class VCMPacketizationCallback {
 public:
  virtual ~VCMPacketizationCallback() {}
  // One encoded image: negative on failure. rtpVideoHeader is null when the codec gives none.
  virtual int32_t SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                           int64_t captureTimeMs, const uint8_t* payloadData, uint32_t payloadSize,
                           const RTPFragmentationHeader* fragmentation,
                           const RTPVideoHeader* rtpVideoHeader, uint32_t value,
                           int32_t streamIndex) = 0;
  // The encoder's pending layout payload for the next I frame (bytes written, 0 for none).
  virtual int32_t TakeSeiPayload(uint8_t* /*buffer*/, int32_t /*capacity*/) { return 0; }
};

// Sent-side statistics of the encoder (bit/s and frames per second).
class VCMSendStatisticsCallback {
 public:
  virtual ~VCMSendStatisticsCallback() {}
  virtual int32_t SendStatistics(uint32_t bitRate, uint32_t frameRate) = 0;
};

// Where the encoder's quality mode asks for a new source frame rate and size.
class VCMQMSettingsCallback {
 public:
  virtual ~VCMQMSettingsCallback() {}
  virtual int32_t SetVideoQMSettings(uint32_t frameRate, uint32_t width, uint32_t height) = 0;
};

struct FecProtectionParams;

// FEC and NACK parameters for the RTP side; stored by the protection selector. The answer
// carries the rates the RTP side sent (bit/s).
class VCMProtectionCallback {
 public:
  virtual ~VCMProtectionCallback() {}
  virtual int ProtectionRequest(const FecProtectionParams* deltaParams,
                                const FecProtectionParams* keyParams, uint32_t* sentVideoRateBps,
                                uint32_t* sentNackRateBps, uint32_t* sentFecRateBps) = 0;
};

// The record PassEncoderRequest fills: the encoder's statistics since the last request and
// the sender's count of encoder calls that did not answer 0.
struct VCMEncoderRequest {
  uint32_t framesIn = 0;
  uint32_t framesEncoded = 0;
  uint32_t framesSkipped = 0;
  int32_t totalEncodeTimeMs = 0;
  int32_t maxEncodeTimeMs = 0;
  int32_t averageQp = 0;
  int32_t nonZeroEncodeResults = 0;
};

// The video engine's process-wide frame-transport switch. On (the default, the custom codec
// mode): whole frames come from the video FEC and each IncomingPacket is decoded at once.
// Off (the standard codec mode): RTP packets go through the jitter buffer. Read by the video
// receiver for every IncomingPacket and by the codec database when it makes codecs.
bool VideoFecFrameMode();
void SetVideoFecFrameMode(bool on);

}  // namespace TavroRTC
