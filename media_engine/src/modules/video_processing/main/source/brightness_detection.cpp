/*
 * Classifies a picture from its luma histogram and mean, adding a deviation and percentiles only
 * when the mean lies outside 90 to 170 and the highlights alone do not decide. The verdict feeds a
 * dark and a bright run counter that persist between calls; a frame that does not qualify sets the
 * counter back to zero, while rejected input leaves both as they were. The statistics must belong
 * to the frame passed with them, because the deviation is taken around their mean.
 */
#include "modules/video_processing/main/source/brightness_detection.h"

#include <cmath>
#include <cstddef>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {
// Consecutive frames before a warning.
const uint32_t kWarningFrames = 2;
}  // namespace

// id_ is set here and not in Reset, so clearing the counters keeps the id used in traces.
VPMBrightnessDetection::VPMBrightnessDetection() : id_(0) { Reset(); }

void VPMBrightnessDetection::Reset() {
  frame_cnt_bright_ = 0;
  frame_cnt_dark_ = 0;
}

int32_t VPMBrightnessDetection::ProcessFrame(const I420VideoFrame& frame,
                                             const VideoProcessingModule::FrameStats& stats) {
  if (frame.IsZeroSize()) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, id_, "Null frame pointer");
    return VPM_PARAMETER_ERROR;
  }
  if (!VideoProcessingModule::ValidFrameStats(stats)) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, id_, "Invalid frame stats");
    return VPM_PARAMETER_ERROR;
  }
  const float pixels = static_cast<float>(stats.num_pixels);
  uint32_t low = 0, high = 0;
  for (int i = 0; i < 20; ++i) low += stats.hist[i];
  for (int i = 230; i < 256; ++i) high += stats.hist[i];
  const float prop_low = low / pixels;
  const float prop_high = high / pixels;

  if (prop_high >= 0.4f) {
    ++frame_cnt_bright_;
    frame_cnt_dark_ = 0;
  } else if (stats.mean < 90 || stats.mean > 170) {
    // Deviation over the same subsampled pixels the statistics counted.
    const int width = frame.width();
    const int height = frame.height();
    const int stride = frame.stride(kYPlane);
    const uint8_t* luma = frame.buffer(kYPlane);
    const int step_x = 1 << stats.sub_sampling_width;
    const int step_y = 1 << stats.sub_sampling_height;
    double sum_sq = 0.0;
    double count = 0.0;
    for (int y = 0; y < height; y += step_y) {
      const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; x += step_x) {
        const double d = static_cast<double>(row[x]) - stats.mean;
        sum_sq += d * d;
        count += 1.0;
      }
    }
    const float std_y = static_cast<float>(std::sqrt(sum_sq / count));

    // Percentiles: the last bin whose running sum is still below the share.
    uint32_t perc05 = 0, median = 140, perc95 = 255;
    const float pos05 = pixels * 0.05f, pos_median = pixels * 0.5f, pos95 = pixels * 0.95f;
    uint32_t running = 0;
    // With 10 of 100 pixels at 20 and 90 at 100, perc05 becomes 19, and median and perc95 become
    // 99. A share already reached in bin 0 keeps its starting value: an all-black picture has
    // median 140 and counts as dark through its mean and prop_low.
    for (uint32_t i = 0; i < 256; ++i) {
      running += stats.hist[i];
      if (running < pos05) perc05 = i;
      if (running < pos_median) median = i;
      if (running < pos95) {
        perc95 = i;
      } else {
        break;
      }
    }

    if (std_y < 55 && perc05 < 50 &&
        (median < 60 || stats.mean < 80 || perc95 < 130 || prop_low > 0.20f)) {
      ++frame_cnt_dark_;
    } else {
      frame_cnt_dark_ = 0;
    }
    if (std_y < 52 && perc95 > 200 && median > 160 &&
        (median > 185 || stats.mean > 185 || perc05 > 140 || prop_high > 0.25f)) {
      ++frame_cnt_bright_;
    } else {
      frame_cnt_bright_ = 0;
    }
  } else {
    frame_cnt_dark_ = 0;
    frame_cnt_bright_ = 0;
  }

  // The third qualifying frame takes a counter to 3, above kWarningFrames. Dark is tested first
  // and wins if both have got there.
  if (frame_cnt_dark_ > kWarningFrames) return VideoProcessingModule::kDarkWarning;
  if (frame_cnt_bright_ > kWarningFrames) return VideoProcessingModule::kBrightWarning;
  return VideoProcessingModule::kNoWarning;
}

}  // namespace TavroRTC
