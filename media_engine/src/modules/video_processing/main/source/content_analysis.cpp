#include "modules/video_processing/main/source/content_analysis.h"

#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace TavroRTC {
namespace {
const int kBorder = 8;
}  // namespace

VPMContentAnalysis::VPMContentAnalysis()
    : width_(0),
      height_(0),
      skip_num_(1),
      border_(kBorder),
      motion_magnitude_(0.0f),
      spatial_pred_err_(0.0f),
      spatial_pred_err_h_(0.0f),
      spatial_pred_err_v_(0.0f),
      first_frame_(true),
      ca_init_(false) {}

VPMContentAnalysis::~VPMContentAnalysis() {}

void VPMContentAnalysis::Release() {
  previous_.clear();
  previous_.shrink_to_fit();
  width_ = 0;
  height_ = 0;
  first_frame_ = true;
  ca_init_ = false;
}

int32_t VPMContentAnalysis::Initialize(int width, int height) {
  width_ = width;
  height_ = height;
  first_frame_ = true;
  // Large pictures skip rows: every 2nd from 704x576, every 4th from 1920x1080.
  skip_num_ = 1;
  if (height >= 576 && width >= 704) skip_num_ = 2;
  if (height >= 1080 && width >= 1920) skip_num_ = 4;
  previous_.clear();
  ca_init_ = false;
  if (width <= 32 || height <= 32) return VPM_PARAMETER_ERROR;
  metrics_ = VideoContentMetrics();
  previous_.assign(static_cast<size_t>(width) * height, 0);
  return VPM_OK;
}

VideoContentMetrics* VPMContentAnalysis::ComputeContentMetrics(const I420VideoFrame& frame) {
  if (frame.IsZeroSize()) return nullptr;
  if (frame.width() != width_ || frame.height() != height_ || previous_.empty()) {
    if (Initialize(frame.width(), frame.height()) != VPM_OK) return nullptr;
  }
  const uint8_t* luma = frame.buffer(kYPlane);
  const int stride = frame.stride(kYPlane);
  ComputeSpatialMetrics(luma, stride);
  if (!first_frame_) ComputeMotionMetrics(luma, stride);
  for (int y = 0; y < height_; ++y) {
    memcpy(&previous_[static_cast<size_t>(y) * width_], luma + static_cast<ptrdiff_t>(y) * stride,
           width_);
  }
  first_frame_ = false;
  ca_init_ = true;
  metrics_.motion_magnitude = motion_magnitude_;
  metrics_.spatial_pred_err = spatial_pred_err_;
  metrics_.spatial_pred_err_h = spatial_pred_err_h_;
  metrics_.spatial_pred_err_v = spatial_pred_err_v_;
  return &metrics_;
}

void VPMContentAnalysis::ComputeSpatialMetrics(const uint8_t* luma, int stride) {
  // Columns: a multiple of 16 inside the border.
  const int width_end = ((width_ - 2 * border_) & -16) + border_;
  uint64_t pixel_sum = 0, err2 = 0, err_h = 0, err_v = 0;
  for (int y = border_; y < height_ - border_; y += skip_num_) {
    const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    const uint8_t* above = row - stride;
    const uint8_t* below = row + stride;
    for (int x = border_; x < width_end; ++x) {
      const int c = row[x];
      const int t = above[x], b = below[x], l = row[x - 1], r = row[x + 1];
      err2 += std::abs(4 * c - (t + b + l + r));
      err_v += std::abs(2 * c - (t + b));
      err_h += std::abs(2 * c - (l + r));
      pixel_sum += c;
    }
  }
  // A black picture predicts perfectly.
  if (pixel_sum == 0) {
    spatial_pred_err_ = spatial_pred_err_h_ = spatial_pred_err_v_ = 0.0f;
    return;
  }
  const float norm = static_cast<float>(pixel_sum);
  spatial_pred_err_ = static_cast<float>(err2 >> 2) / norm;
  spatial_pred_err_h_ = static_cast<float>(err_h >> 1) / norm;
  spatial_pred_err_v_ = static_cast<float>(err_v >> 1) / norm;
}

void VPMContentAnalysis::ComputeMotionMetrics(const uint8_t* luma, int stride) {
  const int width_end = ((width_ - 2 * border_) & -16) + border_;
  uint64_t diff_sum = 0, pixel_sum = 0, pixel_sq_sum = 0, count = 0;
  for (int y = border_; y < height_ - border_; y += skip_num_) {
    const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    const uint8_t* prev = &previous_[static_cast<size_t>(y) * width_];
    for (int x = border_; x < width_end; ++x) {
      const int c = row[x];
      diff_sum += std::abs(c - prev[x]);
      pixel_sum += c;
      pixel_sq_sum += static_cast<uint64_t>(c) * c;
    }
    count += width_end - border_;
  }
  motion_magnitude_ = 0.0f;
  if (diff_sum == 0 || count == 0) return;
  const double n = static_cast<double>(count);
  const double mean = pixel_sum / n;
  const double contrast = pixel_sq_sum / n - mean * mean;
  if (contrast > 0.0) {
    motion_magnitude_ = static_cast<float>((diff_sum / n) / std::sqrt(contrast));
  }
}

}  // namespace TavroRTC
