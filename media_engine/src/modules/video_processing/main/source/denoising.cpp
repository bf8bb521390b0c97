/*
 * Smooths still luma pixels over time, in place; the chroma planes are not touched. Each call
 * first folds a pixel's new value into its running mean and second moment, then tests the value
 * against that updated history and overwrites it only if both tests pass. The history belongs to
 * one picture size, so a size change or a reset starts it again from zero.
 */
#include "modules/video_processing/main/source/denoising.h"

#include <cstddef>

#include "modules/video_processing/main/interface/video_processing_defines.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {
// Weights of the running averages: 179/256 of the old value, 77/256 of the new.
const uint32_t kOldWeight = 179;
const uint32_t kNewWeight = 77;
// Q8 thresholds below which a pixel counts as still.
const int64_t kMaxVariance = 19200;
// A squared Q8 deviation is Q16, hence the extra factor of 256. The root of 4915200 is about 2217,
// so a pixel 8 levels from its mean (2048) passes and one 9 levels away (2304) fails.
const int64_t kMaxDeviationSquared = 19200LL * 256;
}  // namespace

VPMDenoising::VPMDenoising() : id_(0), width_(0), height_(0) {}

VPMDenoising::~VPMDenoising() {}

// Zero sizes match no accepted frame, so the next one allocates fresh history.
void VPMDenoising::Reset() {
  mean_.clear();
  mean_.shrink_to_fit();
  moment2_.clear();
  moment2_.shrink_to_fit();
  width_ = 0;
  height_ = 0;
}

int32_t VPMDenoising::ProcessFrame(I420VideoFrame* frame) {
  if (frame->IsZeroSize()) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, id_, "zero size frame");
    return VPM_GENERAL_ERROR;
  }
  const int width = frame->width();
  const int height = frame->height();
  const size_t pixels = static_cast<size_t>(width) * height;
  if (width != width_ || height != height_) {
    mean_.assign(pixels, 0);
    moment2_.assign(pixels, 0);
    width_ = width;
    height_ = height;
  }
  uint8_t* luma = frame->buffer(kYPlane);
  const int stride = frame->stride(kYPlane);
  int32_t changed = 0;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    uint32_t* mean_row = &mean_[static_cast<size_t>(y) * width];
    uint32_t* moment_row = &moment2_[static_cast<size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      const uint64_t value = row[x];
      const uint32_t mean =
          static_cast<uint32_t>((mean_row[x] * uint64_t{kOldWeight} +
                                 value * kNewWeight * 256) >> 8);
      const uint32_t moment2 =
          static_cast<uint32_t>((moment_row[x] * uint64_t{kOldWeight} +
                                 value * value * kNewWeight * 256) >> 8);
      // The history is fed the incoming value, not the smoothed one written below.
      mean_row[x] = mean;
      moment_row[x] = moment2;
      const int64_t variance =
          static_cast<int64_t>(moment2) - static_cast<int64_t>((uint64_t{mean} * mean) >> 8);
      const int64_t deviation = static_cast<int64_t>(value << 8) - mean;
      if (variance < kMaxVariance && deviation * deviation < kMaxDeviationSquared) {
        row[x] = static_cast<uint8_t>(mean >> 8);
        ++changed;
      }
    }
  }
  return changed;
}

}  // namespace TavroRTC
