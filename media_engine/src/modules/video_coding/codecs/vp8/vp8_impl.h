// The media engine's VP8 codecs over libvpx.
//
// VP8EncoderImpl (VideoEncoder): temporal layers (DefaultTemporalLayers), reference picture
// selection driven by receiver feedback, a second half-size stream, and a test source that
// reads raw pictures from a file in place of the frames handed in. Runs on the video coding
// module's encode thread; only the file source has a lock of its own (fileLock_), since
// StartFileSource and StopFileSource may come from another thread.
//
// VP8DecoderImpl (VideoDecoder): beside
// decoding it limits error propagation (after an incomplete frame or missing frames it asks
// for a key frame through -1 once 30 more delta frames have passed), serves the
// reference-feedback mode (reports pictures that updated the golden or alt-ref reference),
// and can copy a running decoder with its references.
//
// Everything runs on the thread of the generic decoder that owns the decoder; no lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avc_encoder/frame_rate_limiter.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;

// The temporal layer pattern of 1 to 4 layers: per frame the libvpx flags, and the layer
// information that goes with the frame.
class DefaultTemporalLayers {
 public:
  static const int kMaxTemporalStreams = 4;
  // Update codes of the pattern.
  static int FlagsOfUpdateCode(int code);

  DefaultTemporalLayers(int numberOfLayers, uint8_t initialCounter);
  // Cumulative per-layer rates (kbit/s), decimators and layer ids into cfg.
  void ConfigureBitrates(uint32_t bitrateKbps, vpx_codec_enc_cfg_t* cfg) const;
  // Advances the pattern; the flags of the new position.
  int EncodeFlags(uint32_t timestamp);
  void PopulateCodecSpecific(bool keyFrame, CodecSpecificInfoVP8* info, uint32_t timestamp);
  int CurrentLayerId() const;
  int CurrentUpdateCode() const;
  int NumberOfLayers() const { return layers_; }

 private:
  int layers_;
  std::vector<int> temporalIds_;
  std::vector<int> pattern_;
  uint8_t counter_;
  uint8_t tl0PicIdx_;
  uint32_t lastTimestamp_;
  bool haveTimestamp_;
};

// Which reference the encoder may use and update, from the receiver's RPSI and SLI.
// Times are RTP (90 kHz).
class ReferencePictureSelection {
 public:
  ReferencePictureSelection() { Init(); }
  void Init();
  void ReceivedRPSI(uint64_t pictureId);
  bool ReceivedSLI(uint32_t now);
  int EncodeFlags(int pictureId, bool sendRefresh, uint32_t now);
  void EncodedKeyFrame(int pictureId);
  void SetRtt(int rttMs) { rtt_ = 90 * static_cast<int64_t>(rttMs); }

 private:
  bool updateGoldenNext_;
  bool establishedGolden_;
  bool receivedAck_;
  int lastSentRefPictureId_;
  uint32_t lastSentRefUpdateTime_;
  uint32_t lastRefreshTime_;
  int64_t rtt_;
};

class VP8EncoderImpl : public VideoEncoder {
 public:
  // customCodecMode: the video engine's frame-transport switch as the creator reads it.
  explicit VP8EncoderImpl(bool customCodecMode = true);
  ~VP8EncoderImpl() override;
  VP8EncoderImpl(const VP8EncoderImpl&) = delete;
  VP8EncoderImpl& operator=(const VP8EncoderImpl&) = delete;

  int32_t InitEncode(const VideoCodec* codecSettings, int32_t numberOfCores,
                     uint32_t maxPayloadSize) override;
  int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo* codecSpecificInfo,
                 const std::vector<VideoFrameType>* frameTypes) override;
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t SetChannelParameters(uint32_t packetLoss, int rtt) override;
  // -7 before InitEncode, -1 when libvpx refuses the rate, else the target now configured
  // (kbit/s, at most the maximum bitrate).
  int32_t SetTargetBitrate(uint32_t kbps) override;
  int32_t SetFrameRate(uint32_t) override { return 0; }
  int32_t SetContentType(int32_t) override { return 0; }
  int32_t SetSeiPayload(const uint8_t*, int32_t) override { return 0; }
  void SetResizeListener(EncoderResizeListener* listener) override { resizeListener_ = listener; }
  // Reads I420 pictures of the size in the file name (..._WxH.ext); -1 when it cannot be
  // opened or the name gives no size.
  int32_t StartFileSource(const char* path) override;
  void StopFileSource() override;
  int32_t GetEncoderStatistics(VideoEncoderStatistics* statistics) override;
  void SetBcManager(BcManager* manager) override { bcManager_ = manager; }
  void SetFeedbackInfo(const FeedbackInfo& info) override;

  // For tests.
  int32_t MaxIntraTarget() const { return maxIntraTarget_; }
  const vpx_codec_enc_cfg_t& Config(int stream) const { return configs_[stream]; }
  int LastEncodeFlags() const { return lastFlags_; }
  // Frames the custom codec mode's input limiter did not encode.
  uint32_t LimiterDrops() const { return limiterDrops_; }
  float AdaptationFrameRate() const { return adaptation_.frameRate; }
  // The file source's picture size from a path; false when the name gives none.
  static bool FileSourceSize(const char* path, int* width, int* height);

 private:
  int32_t ConfigureStream(int stream, uint16_t width, uint16_t height, uint32_t bitrateKbps,
                          int32_t numberOfCores);
  // The next file picture into sourceFrame_; 0, or -1 when the file cannot serve the frame.
  int32_t ReadFilePicture(const I420VideoFrame& frame);
  int32_t EncodeStream(int stream, const I420VideoFrame& frame, int flags, bool keyRequested);
  bool EnsureImageCapacity(size_t bytes);

  // The custom codec mode's adaptation state: its start values (the adaptation itself, which
  // only this mode would use, is not run) and the input limiter at the settings' frame rate.
  struct Adaptation {
    float targetFrameRate = 0;
    float frameRateLevels[3] = {};
    float frameRateFloors[3] = {};
    int widths[3] = {};
    int heights[3] = {};
    bool off = false;
    float frameRate = 0;
  };
  void StartAdaptation();

  const bool customCodecMode_;
  Adaptation adaptation_;
  AvcFrameRateLimiter limiter_;
  uint32_t limiterDrops_ = 0;
  std::mt19937 random_;
  bool inited_;
  bool feedbackMode_;
  vpx_codec_ctx_t encoders_[2];
  bool open_[2];
  vpx_codec_enc_cfg_t configs_[2];
  std::unique_ptr<DefaultTemporalLayers> temporalLayers_;
  ReferencePictureSelection rps_;
  uint16_t pictureId_;
  VideoCodec codec_;
  int cpuSpeed_;
  int tokenPartitions_;
  int32_t maxIntraTarget_;
  EncodedImage encodedImage_;
  std::vector<uint8_t> imageBuffer_;  // encodedImage_'s bytes
  RTPFragmentationHeader fragmentation_;
  I420VideoFrame halfFrame_;
  I420VideoFrame sourceFrame_;
  bool secondStreamWanted_;
  uint32_t targetBitrateKbps_;
  EncodedImageCallback* callback_;
  EncoderResizeListener* resizeListener_;
  BcManager* bcManager_;
  // The next frame number of each stream: it goes with the frame to the transport (the video
  // FEC packets carry it, and receivers release frames in its order) and to the feedback
  // manager. Counts the frames that came out, across re-initialisations.
  uint32_t frameNumbers_[2];
  int lastFlags_;
  // Statistics since the last GetEncoderStatistics.
  uint32_t frames_;
  int64_t encodeTimeTotalMs_;
  int64_t encodeTimeMaxMs_;
  uint64_t sizeSum_;
  // File source.
  std::unique_ptr<CriticalSectionWrapper> fileLock_;
  FILE* file_;
  int fileWidth_;
  int fileHeight_;
};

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
  // Frames that did not decode (libvpx refused them, or the decoder is not open); read on the
  // decoding thread.
  uint64_t FailedFrames() const { return failed_frames_.Total(); }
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
  // A sender's undecodable frames come one after another: counted, one line per burst.
  DropCounter failed_frames_;
  DropCounter discarded_pictures_;  // pictures of a decode that stood in for missing frames
};

}  // namespace TavroRTC
