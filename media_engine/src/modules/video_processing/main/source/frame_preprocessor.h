// The encoder-side pipeline of the video processing module: frame-rate
// decimation, rotation with a crop that keeps the encoder's orientation,
// rescaling, and content analysis on every second frame. The rotation,
// resampling frames and the packing buffer are reused from frame to frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_processing/main/interface/frame_decimator.h"
#include "modules/video_processing/main/interface/video_processing_defines.h"
#include "modules/video_processing/main/source/content_analysis.h"
#include "modules/video_processing/main/source/spatial_resampler.h"

namespace TavroRTC {

class VPMFramePreprocessor {
 public:
  VPMFramePreprocessor();
  ~VPMFramePreprocessor();

  void ChangeUniqueId(int32_t id) { id_ = id; }
  void Reset();
  void EnableTemporalDecimation(bool enable);
  void SetInputFrameResampleMode(int mode);
  int32_t SetMaxFramerate(uint32_t max_frame_rate);
  int32_t SetTargetResolution(uint32_t width, uint32_t height, uint32_t frame_rate);
  uint32_t DecimatedFrameRate();
  uint32_t DecimatedWidth() const;
  uint32_t DecimatedHeight() const;
  // Records an arrival; true when the decimator drops this frame.
  bool ShouldDropFrame();
  int32_t PreprocessFrame(const I420VideoFrame& frame, I420VideoFrame** processed_frame,
                          int rotation, int target_width, int target_height);
  VideoContentMetrics* ContentMetrics() const { return content_metrics_; }
  void EnableContentAnalysis(bool enable);

 private:
  // Turns (and crops) frame into rotation_frame_.
  int32_t RotateAndCrop(const I420VideoFrame& frame, int rotation, int target_width,
                        int target_height);

  int32_t id_;
  VideoContentMetrics* content_metrics_;
  uint32_t max_frame_rate_;
  I420VideoFrame rotation_frame_;
  I420VideoFrame resampled_frame_;
  std::vector<uint8_t> packing_buffer_;
  VPMSimpleSpatialResampler spatial_resampler_;
  std::unique_ptr<VPMContentAnalysis> content_analysis_;
  FrameDecimator decimator_;
  bool enable_ca_;
  uint32_t frame_count_;
};

}  // namespace TavroRTC
