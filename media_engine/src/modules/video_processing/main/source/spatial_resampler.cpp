/*
 * Keeps a target size and lets the scaler bring pictures to it with a bilinear filter. Mode 0
 * turns both the size setter and the resampling into successes that do nothing.
 */
#include "modules/video_processing/main/source/spatial_resampler.h"

#include "modules/video_processing/main/interface/video_processing_defines.h"

namespace TavroRTC {
namespace {
const int kNoRescaling = 0;
const int kRescaleToTarget = 1;
}  // namespace

VPMSimpleSpatialResampler::VPMSimpleSpatialResampler()
    : resampling_mode_(kRescaleToTarget), target_width_(0), target_height_(0) {}

VPMSimpleSpatialResampler::~VPMSimpleSpatialResampler() {}

int32_t VPMSimpleSpatialResampler::SetOutputSize(int32_t width, int32_t height) {
  // The size is not stored in mode 0, so after a switch back to mode 1 it has to be set again.
  if (resampling_mode_ == kNoRescaling) return VPM_OK;
  if (width < 1 || height < 1) return VPM_PARAMETER_ERROR;
  target_width_ = width;
  target_height_ = height;
  return VPM_OK;
}

void VPMSimpleSpatialResampler::SetResamplingMode(int mode) {
  resampling_mode_ = mode;
}

void VPMSimpleSpatialResampler::Reset() {
  resampling_mode_ = kRescaleToTarget;
  target_width_ = 0;
  target_height_ = 0;
}

// After Reset the target is 0x0, so a real picture counts as needing resampling until a size is
// set.
bool VPMSimpleSpatialResampler::NeedsResampling(int32_t width, int32_t height) const {
  if (width == target_width_ && height == target_height_) return false;
  return resampling_mode_ != kNoRescaling;
}

int32_t VPMSimpleSpatialResampler::ResampleFrame(const I420VideoFrame& in,
                                                 I420VideoFrame* out) {
  if (resampling_mode_ == kNoRescaling) return VPM_OK;
  // Success here leaves out unwritten; NeedsResampling tells the caller beforehand which frame
  // will hold the picture.
  if (in.width() == target_width_ && in.height() == target_height_) return VPM_OK;
  const int set = scaler_.Set(in.width(), in.height(), target_width_, target_height_, kI420,
                              kI420, kScaleBilinear);
  if (set != 0) return set;
  if (scaler_.Scale(in, out) != 0) return VPM_SCALE_ERROR;
  out->set_timestamp(in.timestamp());
  out->set_render_time_ms(in.render_time_ms());
  return VPM_OK;
}

}  // namespace TavroRTC
