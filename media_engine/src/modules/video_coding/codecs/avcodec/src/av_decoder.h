// The media engine's H.264 decoder behind the VideoDecoder interface, over the exported
// functions initAvcDecoder, decodeOneAvcFrame and releaseAvcDecoder, which it calls through
// pointers stored at construction. Only intact pictures reach the decode-complete callback;
// every picture is copied into one reused I420VideoFrame.
//
// InitDecode of every AVDecoder in the process runs under one lock, so no two H.264
// decoders are opened at once. Everything else runs on the thread of the generic decoder
// that owns the decoder; AVDecoder takes no lock of its own.
//
// A decoder whose libavcodec decoder could not be opened (InitDecode gave -3, or Reset failed
// to reopen it) stays initialised without a handle and answers Decode with -40 until an
// InitDecode or Reset succeeds.
#pragma once

#include <cstdint>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avcodec/src/avc_decoder.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"

namespace TavroRTC {

class Clock;

// The exported decoder functions as AVDecoder calls them.
struct AvcDecoderFunctions {
  AvcDecoderHandle* (*initFn)(void);
  int32_t (*decodeFn)(AvcDecoderHandle*, const uint8_t*, int32_t, AvcDecodedPicture*, uint32_t);
  int32_t (*releaseFn)(AvcDecoderHandle*);
};

class AVDecoder : public VideoDecoder {
 public:
  // initAvcDecoder, decodeOneAvcFrame, releaseAvcDecoder and the system clock.
  AVDecoder();
  // Other functions (all three must be set) and another clock for the decode time (null:
  // the system clock).
  AVDecoder(const AvcDecoderFunctions& functions, Clock* clock);
  ~AVDecoder() override;
  AVDecoder(const AVDecoder&) = delete;
  AVDecoder& operator=(const AVDecoder&) = delete;

  // -4 for null settings; -3 when libavcodec cannot open a decoder.
  int32_t InitDecode(const VideoCodec* codecSettings, int32_t numberOfCores) override;
  int32_t Decode(const EncodedImage& inputImage, bool missingFrames,
                 const RTPFragmentationHeader* fragmentation,
                 const CodecSpecificInfo* codecSpecificInfo, int64_t renderTimeMs) override;
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int32_t Release() override;
  // Reopens with the settings of the last InitDecode (all reference pictures are dropped):
  // -7 before any InitDecode, else 0 whether or not the reopening worked.
  int32_t Reset() override;
  int32_t SetCodecConfigParameters(const uint8_t* buffer, int32_t size) override;
  VideoDecoder* Copy() override { return nullptr; }  // libavcodec's state cannot be copied
  int32_t SetUid(uint32_t uid) override;
  void SetBcManager(BcManager* manager) override;
  int32_t TakeDecodeTimeMs() override;
  uint8_t StatusFlag() override { return 0; }

 private:
  void ReportResult(bool keyFrame, int32_t status, const CodecSpecificInfo* codecSpecificInfo);

  I420VideoFrame decoded_image_;
  bool inited_;
  DecodedImageCallback* callback_;
  AvcDecoderHandle* handle_;
  const AvcDecoderFunctions functions_;
  Clock* const clock_;
  AvcDecodedPicture picture_;
  uint32_t uid_;
  BcManager* bc_manager_;
  int32_t decode_time_ms_;
  VideoCodec settings_;
};

}  // namespace TavroRTC
