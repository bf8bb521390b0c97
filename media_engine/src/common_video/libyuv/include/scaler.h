// Rescales I420 frames through libyuv. Set fixes the source and destination
// sizes and the filter; Scale then reads the source at the size given to Set.
#pragma once

#include "common_video/interface/i420_video_frame.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"

namespace TavroRTC {

// libyuv's filter modes.
enum ScaleMethod {
  kScalePoint = 0,
  kScaleLinear = 1,
  kScaleBilinear = 2,
  kScaleBox = 3,
};

class Scaler {
 public:
  Scaler();
  ~Scaler();

  // -1 (and unset) for a non-positive dimension or unsupported types.
  int Set(int src_width, int src_height, int dst_width, int dst_height,
          VideoType src_video_type, VideoType dst_video_type, ScaleMethod method);
  // -1 for an empty or too small source or a destination that cannot be sized, -2 before a
  // successful Set; else libyuv's result.
  int Scale(const I420VideoFrame& src_frame, I420VideoFrame* dst_frame);
  // Only I420-family to the same type.
  bool SupportedVideoType(VideoType src_video_type, VideoType dst_video_type);

 private:
  ScaleMethod method_;
  int src_width_;
  int src_height_;
  int dst_width_;
  int dst_height_;
  bool set_;
};

}  // namespace TavroRTC
