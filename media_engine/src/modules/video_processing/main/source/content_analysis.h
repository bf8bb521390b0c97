// Content measures of a picture for the encoder: how much it moved since the
// previous analysed picture (normalised by its contrast) and how well each
// pixel is predicted from its neighbours (overall, horizontally, vertically).
// The analyser re-initialises whenever the picture size changes.
#pragma once

#include <cstdint>
#include <vector>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_processing/main/interface/video_processing_defines.h"

namespace TavroRTC {

class VPMContentAnalysis {
 public:
  VPMContentAnalysis();
  ~VPMContentAnalysis();

  // The measures of frame, or null for an empty frame or one of 32 pixels or
  // less in either direction. Valid until the next call.
  VideoContentMetrics* ComputeContentMetrics(const I420VideoFrame& frame);
  void Release();

 private:
  // 0, -3 for a picture too small to analyse.
  int32_t Initialize(int width, int height);
  void ComputeSpatialMetrics(const uint8_t* luma, int stride);
  void ComputeMotionMetrics(const uint8_t* luma, int stride);

  std::vector<uint8_t> previous_;  // width x height, packed
  int width_;
  int height_;
  int skip_num_;  // row step
  int border_;
  float motion_magnitude_;
  float spatial_pred_err_;
  float spatial_pred_err_h_;
  float spatial_pred_err_v_;
  bool first_frame_;
  bool ca_init_;
  VideoContentMetrics metrics_;
};

}  // namespace TavroRTC
