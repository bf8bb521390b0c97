// The sending half's view of one codec encoder (VCMGenericEncoder) and the callback that
// takes every encoded image on to the recording sink and the RTP video sender
// (VCMEncodedFrameCallback).
//
// Threads: the generic encoder is used under the video sender's send lock; Encode runs on
// "VideoEncodeThread". The callback runs inside the encoder's Encode on that thread and
// guards its fields with its own lock (taken after the send lock, never before it); the
// transport and the sink are called with that lock held and must not call back into the
// module. Both objects are destroyed by their owners (codec database, video sender) with no
// encode in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"

namespace TavroRTC {

class BcManager;
class Config;
class CriticalSectionWrapper;
class VCMVideoFileCallback;

namespace media_optimization {
class MediaOptimization;
}

class VCMEncodedFrameCallback : public EncodedImageCallback {
 public:
  VCMEncodedFrameCallback();
  ~VCMEncodedFrameCallback() override;
  VCMEncodedFrameCallback(const VCMEncodedFrameCallback&) = delete;
  VCMEncodedFrameCallback& operator=(const VCMEncodedFrameCallback&) = delete;

  // Stream 0 goes to the sink first; -7 without transport; the transport's negative answer;
  // else 0 (with an internal source: 1 when the next frame is to be dropped).
  int32_t Encoded(EncodedImage& encodedImage, const CodecSpecificInfo* codecSpecificInfo,
                  const RTPFragmentationHeader* fragmentation, uint32_t uniqueFrameIndex,
                  int32_t streamId) override;
  int32_t TakeSeiPayload(uint8_t* buffer, int32_t capacity) override;

  // Not owned; null clears.
  void SetTransport(VCMPacketizationCallback* transport,
                    media_optimization::MediaOptimization* mediaOpt);
  void SetPayloadType(uint8_t payloadType);
  void SetInternalSource(bool internalSource);
  void SetVideoFileSink(VCMVideoFileCallback* sink);
  void SetCodecType(VideoCodecType type);
  uint32_t EncodedBytes() const;

 private:
  VCMPacketizationCallback* transport_;
  media_optimization::MediaOptimization* mediaOpt_;
  uint32_t encodedBytes_;
  uint8_t payloadType_;
  bool internalSource_;
  VideoCodecType codecType_;
  VCMVideoFileCallback* videoFileSink_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
};

class VCMGenericEncoder {
 public:
  // encoder is owned unless external; config is the module's (not owned, may be null).
  VCMGenericEncoder(const Config* config, VideoEncoder* encoder, bool internalSource,
                    bool external);
  ~VCMGenericEncoder();
  VCMGenericEncoder(const VCMGenericEncoder&) = delete;
  VCMGenericEncoder& operator=(const VCMGenericEncoder&) = delete;

  int32_t InitEncode(const VideoCodec* settings, int32_t numberOfCores, uint32_t maxPayloadSize);
  // frameTypes: the module's frame types (3 key, 4 delta, 0 empty) per stream.
  int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo* codecSpecificInfo,
                 const std::vector<FrameType>& frameTypes);
  // The encoder's SetTargetBitrate in rounded kbit/s, then its frame rate; both stored on
  // success.
  int32_t SetRates(uint32_t bitrateBps, uint32_t frameRate);
  // bitrateBps / 1000 as the target kbit/s of the feedback manager and the encoder; the
  // stored bit rate follows on success, the stored frame rate stays.
  int32_t SetTargetBitrate(uint32_t bitrateBps);
  int32_t SetChannelParameters(uint32_t lossRate, int rttMs);
  uint32_t BitRate() const { return bitRateBps_; }
  uint32_t FrameRate() const { return frameRate_; }
  int32_t RegisterEncodeCallback(VCMEncodedFrameCallback* callback);
  int32_t SetPeriodicKeyFrames(bool enable);
  int32_t RequestFrame(const std::vector<FrameType>& frameTypes);
  int32_t Release();
  bool InternalSource() const { return internalSource_; }
  bool External() const { return external_; }
  void SetBcManager(BcManager* manager);
  void SetMediaOpt(media_optimization::MediaOptimization* mediaOpt) { mediaOpt_ = mediaOpt; }
  // Clears the feedback manager's reference mode; -7 without one.
  int32_t ClearReferenceMode();
  VideoEncoder* encoder() { return encoder_; }
  VideoCodecType CodecType() const { return codecType_; }
  // The module's configuration (media engine parameters) this encoder was made under.
  const Config* config() const { return config_; }

 private:
  const Config* const config_;
  VideoEncoder* const encoder_;
  VideoCodecType codecType_;
  VCMEncodedFrameCallback* callback_;
  uint32_t bitRateBps_;
  uint32_t frameRate_;
  const bool internalSource_;
  uint16_t width_;
  uint16_t height_;
  uint32_t targetBitrateKbps_;
  BcManager* bcManager_;
  media_optimization::MediaOptimization* mediaOpt_;
  const bool external_;  // encoder_ is the caller's
};

}  // namespace TavroRTC
