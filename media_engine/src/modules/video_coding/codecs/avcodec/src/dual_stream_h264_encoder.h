// H.264 for the send side as two streams: stream 0 at the configured size and stream 1, a
// small low-bitrate copy scaled from the same frames and thinned to its frame rate. Each
// stream has a software encoder (AVEncoder) and room for a hardware one, which this system
// never has: the hardware paths fall back to software and otherwise stay idle.
//
// Threads: the video coding module's encode thread only; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avcodec/src/av_encoder.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_processing/main/interface/frame_decimator.h"

namespace TavroRTC {

class DualStreamH264Encoder : public VideoEncoder {
 public:
  // Software encoders for both streams over the exported functions; parameters are not
  // owned and may be null.
  explicit DualStreamH264Encoder(const H264EncoderParameters* parameters);
  // Given encoders (owned; the hardware ones may be null).
  DualStreamH264Encoder(const H264EncoderParameters* parameters,
                        std::unique_ptr<VideoEncoder> software0,
                        std::unique_ptr<VideoEncoder> hardware0,
                        std::unique_ptr<VideoEncoder> software1,
                        std::unique_ptr<VideoEncoder> hardware1);
  ~DualStreamH264Encoder() override;
  DualStreamH264Encoder(const DualStreamH264Encoder&) = delete;
  DualStreamH264Encoder& operator=(const DualStreamH264Encoder&) = delete;

  // The hardware H.264 encoder's name and probe: never available here.
  static constexpr const char* kHardwareEncoderName = "H264 Hardware Encoder";
  static bool HardwareEncoderAvailable() { return false; }

  int32_t InitEncode(const VideoCodec* codecSettings, int32_t numberOfCores,
                     uint32_t maxPayloadSize) override;
  int32_t SelectEncoderImplementation(bool useHardware, int32_t streamId) override;
  int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo* codecSpecificInfo,
                 const std::vector<VideoFrameType>* frameTypes) override;
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t SetChannelParameters(uint32_t packetLoss, int rtt) override;
  int32_t SetTargetBitrate(uint32_t kbps) override;
  int32_t SetFrameRate(uint32_t fps) override;
  int32_t SetContentType(int32_t type) override;
  int32_t SetSeiPayload(const uint8_t* bytes, int32_t length) override;
  void SetResizeListener(EncoderResizeListener* listener) override;
  int32_t GetEncoderStatistics(VideoEncoderStatistics* statistics) override;
  void SetBcManager(BcManager* manager) override;
  void SetFeedbackInfo(const FeedbackInfo& info) override;

  const VideoCodec& StreamSettings(int stream) const { return settings_[stream]; }

 private:
  enum { kSoftware0 = 0, kHardware0 = 1, kSoftware1 = 2, kHardware1 = 3 };
  int32_t InitStream(int stream);
  void ScaleIntoStreamOne(const I420VideoFrame& frame);

  const H264EncoderParameters* const parameters_;
  std::unique_ptr<VideoEncoder> encoders_[4];
  VideoEncoder* active_[2] = {nullptr, nullptr};
  bool hardware_active_[2] = {false, false};
  VideoCodec settings_[2];
  int32_t cores_ = 1;
  uint32_t max_payload_size_ = 0;
  bool second_stream_wanted_ = false;
  bool second_stream_active_ = false;
  bool stream_zero_off_ = false;
  I420VideoFrame scaled_;
  FrameDecimator decimator_;
  EncodedImageCallback* callback_ = nullptr;
  EncoderResizeListener* resize_listener_ = nullptr;
  BcManager* bc_manager_ = nullptr;
};

}  // namespace TavroRTC
