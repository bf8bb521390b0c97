// Rescales pictures to the encoder's resolution (mode 1), or never (mode 0).
#pragma once

#include <cstdint>

#include "common_video/interface/i420_video_frame.h"
#include "common_video/libyuv/include/scaler.h"

namespace TavroRTC {

class VPMSimpleSpatialResampler {
 public:
  VPMSimpleSpatialResampler();
  virtual ~VPMSimpleSpatialResampler();

  // -3 for a non-positive size (in a rescaling mode).
  virtual int32_t SetOutputSize(int32_t width, int32_t height);
  virtual void SetResamplingMode(int mode);
  // Mode 1, no target.
  virtual void Reset();
  // 0 (out untouched when nothing is to be done), -4 when scaling failed.
  virtual int32_t ResampleFrame(const I420VideoFrame& in, I420VideoFrame* out);
  virtual int32_t TargetWidth() const { return target_width_; }
  virtual int32_t TargetHeight() const { return target_height_; }
  virtual bool NeedsResampling(int32_t width, int32_t height) const;

 private:
  int resampling_mode_;
  int32_t target_width_;
  int32_t target_height_;
  Scaler scaler_;
};

}  // namespace TavroRTC
