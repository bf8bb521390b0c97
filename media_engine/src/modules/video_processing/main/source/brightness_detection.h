// Warns when a run of pictures is too dark or too bright to be useful.
#pragma once

#include <cstdint>

#include "modules/video_processing/main/interface/video_processing.h"

namespace TavroRTC {

class VPMBrightnessDetection {
 public:
  VPMBrightnessDetection();

  void ChangeUniqueId(int32_t id) { id_ = id; }
  void Reset();
  // kNoWarning, kDarkWarning or kBrightWarning after three frames in a row; -3 on bad input.
  int32_t ProcessFrame(const I420VideoFrame& frame,
                       const VideoProcessingModule::FrameStats& stats);

 private:
  int32_t id_;
  uint32_t frame_cnt_bright_;
  uint32_t frame_cnt_dark_;
};

}  // namespace TavroRTC
