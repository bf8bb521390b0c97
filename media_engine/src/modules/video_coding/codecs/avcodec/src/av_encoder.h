// The media engine's H.264 encoder behind the VideoEncoder interface, over the AVC encoder
// functions, which it calls only through the pointers stored at construction.
//
// Around them it chooses profile, rate control and complexity from the codec settings and
// the media engine's parameters, keeps a ladder of picture sizes (asking the capture side
// through the resize listener to move along it), reopens the encoder on a size change, a
// profile change or an encoder failure, and rewrites every access unit with the system's SEI
// through its ParserH264. It always runs the encoder without long-term-reference feedback.
//
// Threads: everything runs on the video coding module's encode thread; the encoded-image
// callback and the resize listener are called from inside Encode. No lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/interface/module_common_types.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"

namespace TavroRTC {

class Clock;

// The nineteen exported encoder functions as AVEncoder calls them.
struct AvcEncoderFunctions {
  AvcEncoderHandle* (*init)(AvcEncoderSettings*);
  int32_t (*encode)(AvcEncoderHandle*, const AvcEncoderPicture*, uint8_t*);
  int32_t (*release)(AvcEncoderHandle*);
  int32_t (*setComplexity)(AvcEncoderHandle*, int32_t);
  int32_t (*setHeaderInfo)(AvcEncoderHandle*, const void*);
  int32_t (*setFeedbackInfo)(AvcEncoderHandle*, const int32_t*, int32_t, int32_t, int32_t);
  int32_t (*setSpsId)(AvcEncoderHandle*, int32_t);
  int32_t (*setResizeInfo)(AvcEncoderHandle*, const float*);
  int32_t (*setUniqueFrameIdx)(AvcEncoderHandle*, int32_t);
  int32_t (*setKeyFrameInterval)(AvcEncoderHandle*, int32_t);
  int32_t (*setRcParameters)(AvcEncoderHandle*, int32_t, int32_t);
  int32_t (*setResizeForce)(AvcEncoderHandle*, int32_t);
  int32_t (*getResizeInfo)(AvcEncoderHandle*, float*);
  int32_t (*getUniqueFrameIdx)(AvcEncoderHandle*);
  int32_t (*getFrameType)(AvcEncoderHandle*);
  int32_t (*getConnectionState)(AvcEncoderHandle*);
  int32_t (*getQp)(AvcEncoderHandle*);
  int32_t (*getQpStatics)(AvcEncoderHandle*);
  int32_t (*getResizeRequest)(AvcEncoderHandle*);
};
// The exported functions themselves.
AvcEncoderFunctions DefaultAvcEncoderFunctions();

// The media engine's parameters that the H.264 encoders read; each read may fail (the
// parameter is unset or there is no collection). Safe to call from the encode thread.
class H264EncoderParameters {
 public:
  virtual ~H264EncoderParameters() {}
  virtual bool H264Profile(int32_t* profile) const = 0;     // "che.video.h264Profile"
  virtual bool RcMethod(int32_t* method) const = 0;         // "che.video.rcMethod"
  virtual bool KeyFrameInterval(int32_t* seconds) const = 0;  // "che.video.keyFrameInterval"
  virtual bool VideoContent(int32_t* content) const = 0;    // "che.video.video_content"
  virtual bool LiveForCommunication() const = 0;            // "che.audio.live_for_comm"
  virtual bool PreferFrameRate() const = 0;                 // "che.video.prefer_frame_rate"
  virtual bool CustomCodecMode() const = 0;  // the video FEC frame mode
  virtual int32_t EngineModeClass() const = 0;
};

class AVEncoder : public VideoEncoder {
 public:
  static const int kLadderLevels = 14;
  // SPS id of the second stream.
  static const int32_t kStreamOneSpsId = 20;

  // parameters (not owned, may be null: every read fails), the exported functions and the
  // system clock.
  AVEncoder(int32_t streamId, const H264EncoderParameters* parameters);
  // Other functions (all must be set) and another clock (null: the system clock).
  AVEncoder(int32_t streamId, const H264EncoderParameters* parameters,
            const AvcEncoderFunctions& functions, Clock* clock);
  ~AVEncoder() override;
  AVEncoder(const AVEncoder&) = delete;
  AVEncoder& operator=(const AVEncoder&) = delete;

  // -4 for null settings or a zero width, height or maximum frame rate; -3 when the buffers
  // cannot be allocated.
  int32_t InitEncode(const VideoCodec* codecSettings, int32_t numberOfCores,
                     uint32_t maxPayloadSize) override;
  // 0 (also for a dropped frame), -1, -4 (empty frame) or -7 (not inited or no callback).
  int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo* codecSpecificInfo,
                 const std::vector<VideoFrameType>* frameTypes) override;
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t SetChannelParameters(uint32_t packetLoss, int rtt) override;
  int32_t SetTargetBitrate(uint32_t kbps) override;
  int32_t SetFrameRate(uint32_t fps) override;
  int32_t SetContentType(int32_t type) override;
  int32_t SetSeiPayload(const uint8_t* bytes, int32_t length) override;
  int32_t SetHeaderInfo(const uint8_t* bytes, int32_t length) override;
  void SetResizeListener(EncoderResizeListener* listener) override;
  int32_t GetEncoderStatistics(VideoEncoderStatistics* statistics) override;
  void SetBcManager(BcManager* manager) override;
  void SetFeedbackInfo(const FeedbackInfo& info) override;
  uint32_t GetLastUniqueFrameIndex() override;
  void SetUniqueFrameIndex(uint32_t index) override;

  // Moves one level along the ladder (1 smaller, 2 larger) when the current size is the
  // level's; the listener's result, 0 when nothing moved, -1 for a bad direction or no
  // listener.
  int32_t notifyVideoFrameResize(int32_t direction);

  // For tests and diagnostics.
  int LadderCount() const { return ladder_count_; }
  int LadderWidth(int level) const { return ladder_width_[level]; }
  int LadderHeight(int level) const { return ladder_height_[level]; }
  int32_t LowBitrate(int level) const { return low_bitrate_[level]; }
  int32_t HighBitrate(int level) const { return high_bitrate_[level]; }
  int CurrentLevel() const { return ladder_base_ + ladder_step_; }
  int LadderBase() const { return ladder_base_; }
  int LadderStep() const { return ladder_step_; }
  const AvcEncoderSettings& settings() const { return settings_; }
  bool EncoderOpen() const { return handle_ != nullptr; }

 private:
  void BuildLadder(int width, int height);
  void configEncoderProfile();
  int32_t OpenEncoder();
  // 0 go on, 1 frame dropped, -1 a size off the ladder.
  int32_t CheckSize(const I420VideoFrame& frame);
  int32_t ReadProfile() const;
  bool EnsureImageCapacity(size_t bytes);

  // The owner's context: the stream, the media engine's parameters and the clock.
  const int32_t stream_id_;
  const H264EncoderParameters* const parameters_;
  Clock* const clock_;

  bool inited_ = false;
  EncodedImageCallback* encode_complete_callback_ = nullptr;
  EncoderResizeListener* resize_listener_ = nullptr;
  EncodedImage encoded_image_;
  std::vector<uint8_t> image_buffer_;  // encoded_image_'s bytes: the rewritten access unit
  std::vector<uint8_t> raw_buffer_;    // the encoder's own output
  AvcEncoderHandle* handle_ = nullptr;
  const AvcEncoderFunctions functions_;
  AvcEncoderSettings settings_;
  AvcEncoderPicture picture_;
  VideoCodec codec_;
  RTPFragmentationHeader fragmentation_;

  bool ladder_built_ = false;
  int ladder_count_ = 0;
  int ladder_width_[kLadderLevels] = {};
  int ladder_height_[kLadderLevels] = {};
  int32_t ladder_sps_id_[kLadderLevels] = {};
  int32_t low_bitrate_[kLadderLevels] = {};
  int32_t high_bitrate_[kLadderLevels] = {};
  int ladder_base_ = 0;
  int ladder_step_ = 0;

  uint32_t last_unique_index_ = 0;
  uint32_t target_bitrate_kbps_ = 0;
  uint32_t frame_rate_ = 0;
  int32_t last_qp_ = 0;
  int32_t prefer_frame_rate_ = 0;

  // Statistics since the last GetEncoderStatistics.
  uint32_t frames_in_ = 0;
  uint32_t frames_encoded_ = 0;
  uint32_t frames_skipped_ = 0;
  uint32_t frames_skipped_resize_ = 0;
  int64_t qp_sum_ = 0;
  int64_t encode_time_total_ = 0;
  int64_t encode_time_min_ = 0;
  int64_t encode_time_max_ = 0;

  // Parses and rewrites every access unit.
  ParserH264 parser_;
  // Bytes of user data handed to the writer and not yet sent with an I frame.
  size_t pending_user_data_ = 0;
};

}  // namespace TavroRTC
