// Temporal denoiser: keeps a running mean and second moment per luma pixel
// (Q8) and replaces a pixel by its mean while both its variance and its
// distance from the mean stay small, so still areas settle and moving ones
// are left alone.
#pragma once

#include <cstdint>
#include <vector>

#include "common_video/interface/i420_video_frame.h"

namespace TavroRTC {

class VPMDenoising {
 public:
  VPMDenoising();
  ~VPMDenoising();

  void ChangeUniqueId(int32_t id) { id_ = id; }
  void Reset();
  // Pixels changed, or -1 for an empty frame.
  int32_t ProcessFrame(I420VideoFrame* frame);

 private:
  int32_t id_;
  std::vector<uint32_t> mean_;
  std::vector<uint32_t> moment2_;
  int width_;
  int height_;
};

}  // namespace TavroRTC
