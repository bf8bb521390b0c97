/*
 * Declares the module behind the VideoProcessingModule interface: three picture filters and the
 * preprocessor, held by value and guarded by one lock. Settings and pictures pass through the same
 * lock, so a setting never changes in the middle of a frame. The filters keep state between
 * frames, so each video stream needs its own module, and Reset goes before unrelated pictures.
 */
#pragma once

#include <memory>

#include "modules/video_processing/main/interface/video_processing.h"
#include "modules/video_processing/main/source/brightness_detection.h"
#include "modules/video_processing/main/source/deflickering.h"
#include "modules/video_processing/main/source/denoising.h"
#include "modules/video_processing/main/source/frame_preprocessor.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class VideoProcessingModuleImpl : public VideoProcessingModule {
 public:
  explicit VideoProcessingModuleImpl(int32_t id);
  ~VideoProcessingModuleImpl() override;

  int32_t SetModuleId(int32_t id) override;
  void Reset() override;
  int32_t Deflickering(I420VideoFrame* frame, FrameStats* stats) override;
  int32_t Denoising(I420VideoFrame* frame) override;
  int32_t BrightnessDetection(const I420VideoFrame& frame, const FrameStats& stats) override;
  void EnableTemporalDecimation(bool enable) override;
  int32_t SetTargetResolution(uint32_t width, uint32_t height, uint32_t frame_rate) override;
  int32_t SetMaxFrameRate(uint32_t max_frame_rate) override;
  uint32_t OutputFrameRate() override;
  uint32_t OutputWidth() override;
  uint32_t OutputHeight() override;
  void SetResamplingMode(int mode) override;
  int32_t PreprocessFrame(const I420VideoFrame& frame, I420VideoFrame** processed_frame,
                          int rotation, int target_width, int target_height) override;
  bool ShouldDropFrame() override;
  VideoContentMetrics* CurrentContentMeasures() override;
  void EnableContentAnalysis(bool enable) override;

 private:
  int32_t id_;
  // Declared ahead of the filters, so it is built before them and destroyed after them. Public
  // methods take it themselves, so callers need no lock of their own.
  std::unique_ptr<CriticalSectionWrapper> lock_;
  VPMDeflickering deflickering_;
  VPMDenoising denoising_;
  VPMBrightnessDetection brightness_detection_;
  VPMFramePreprocessor frame_preprocessor_;
};

}  // namespace TavroRTC
