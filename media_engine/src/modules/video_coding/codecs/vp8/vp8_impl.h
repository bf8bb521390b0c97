// The media engine's VP8 decoder behind the VideoDecoder interface, over libvpx. Beside
// decoding it limits error propagation (after an incomplete frame or missing frames it asks
// for a key frame through -1 once 30 more delta frames have passed), serves the
// reference-feedback mode (reports pictures that updated the golden or alt-ref reference),
// and can copy a running decoder with its references.
//
// Everything runs on the thread of the generic decoder that owns the decoder; no lock.
#pragma once

#include <cstdint>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"

namespace TavroRTC {

class Clock;

class VP8DecoderImpl : public VideoDecoder {
 public:
  // Frames after a loss that are decoded before a key frame is asked for.
  static const int32_t kMaxPropagationFrames = 30;
  // The largest picture a key frame may name: libvpx sizes its frame buffers from the key
  // frame's header before it reads any data, so ten bytes naming 16383x16383 cost hundreds of
  // MB. A larger one is refused (counted, traced once). The engine lets senders use at most
  // 4096x2160 or its portrait form.
  static const int32_t kMaxPictureSide = 4096;

  // customCodecMode is the video engine's frame-transport switch as the creator reads it
  // (on: whole frames from the system's video FEC; the decoder then reports its successes to
  // the feedback manager).
  explicit VP8DecoderImpl(bool customCodecMode = true);
  // Another libvpx interface to open (null: libvpx's VP8 decoder) and another clock for the
  // decode time (null: the system clock).
  VP8DecoderImpl(bool customCodecMode, vpx_codec_iface_t* iface, Clock* clock);
  ~VP8DecoderImpl() override;
  VP8DecoderImpl(const VP8DecoderImpl&) = delete;
  VP8DecoderImpl& operator=(const VP8DecoderImpl&) = delete;

  // -4 for null settings; -3 when libvpx cannot open the decoder (Decode then answers -40
  // until an InitDecode or Reset succeeds).
  int32_t InitDecode(const VideoCodec* codecSettings, int32_t numberOfCores) override;
  int32_t Decode(const EncodedImage& inputImage, bool missingFrames,
                 const RTPFragmentationHeader* fragmentation,
                 const CodecSpecificInfo* codecSpecificInfo, int64_t renderTimeMs) override;
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Reset() override;
  int32_t SetCodecConfigParameters(const uint8_t*, int32_t) override { return -1; }
  // A decoder that continues this one's stream bit for bit (its callback still to be
  // registered), or null when nothing has been decoded yet or libvpx refuses. Only for an
  // initialised decoder: anything else stops the process.
  VideoDecoder* Copy() override;
  int32_t SetUid(uint32_t uid) override;
  // Key frames refused for their size.
  uint32_t RefusedKeyFrames() const { return refused_key_frames_; }
  void SetBcManager(BcManager* manager) override;
  int32_t TakeDecodeTimeMs() override;
  uint8_t StatusFlag() override { return 0; }

 private:
  // The last complete key frame, for Copy.
  struct KeyFrameCopy {
    std::vector<uint8_t> bytes;
    EncodedImage image;  // its fields; _buffer is not kept
  };

  int32_t OpenDecoder();
  void CloseDecoder();
  void ResetPositivePropagation();
  // Copies the references of this decoder into copy's libvpx decoder: true when all went in.
  bool CopyReferencesInto(VP8DecoderImpl* copy);
  int32_t ReturnFrame(const vpx_image_t* image, uint32_t timestamp, bool keyFrame,
                      int32_t rotation);

  const bool custom_codec_mode_;
  vpx_codec_iface_t* const iface_;
  Clock* const clock_;
  I420VideoFrame decoded_image_;
  bool inited_;
  bool init_failed_;  // the last InitDecode could not open libvpx
  bool feedback_mode_;
  DecodedImageCallback* callback_;
  uint32_t uid_;
  BcManager* bc_manager_;
  int32_t decode_time_ms_;
  vpx_codec_ctx_t* decoder_;  // null when closed
  VideoCodec settings_;
  int32_t propagation_count_;  // -1: no error pending
  vpx_img_fmt_t image_format_;
  KeyFrameCopy last_key_frame_;
  vpx_image_t* reference_image_;  // Copy's transfer picture, allocated on first use
  bool post_processing_on_;
  uint32_t refused_key_frames_ = 0;
};

}  // namespace TavroRTC
