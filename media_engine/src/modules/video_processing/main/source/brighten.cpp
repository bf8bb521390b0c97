/*
 * Shifts the luma plane through a 256-entry lookup table, so the clamp is worked out once per
 * possible value and not once per pixel. Samples change in place and chroma is left as it is.
 */
#include <cstddef>

#include "modules/video_processing/main/interface/video_processing.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace VideoProcessing {

int32_t Brighten(I420VideoFrame* frame, int delta) {
  if (frame->IsZeroSize()) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, -1, "zero size frame");
    return VPM_PARAMETER_ERROR;
  }
  if (frame->width() <= 0 || frame->height() <= 0) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, -1, "Invalid frame size");
    return VPM_PARAMETER_ERROR;
  }
  uint8_t map[256];
  for (int i = 0; i < 256; ++i) {
    const int value = i + delta;
    // With delta 40, 230 gives 270 and is stored as 255; with delta -40, 30 gives -10 and is
    // stored as 0.
    map[i] = static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
  }
  uint8_t* luma = frame->buffer(kYPlane);
  const int stride = frame->stride(kYPlane);
  for (int y = 0; y < frame->height(); ++y) {
    uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < frame->width(); ++x) row[x] = map[row[x]];
  }
  return VPM_OK;
}

}  // namespace VideoProcessing
}  // namespace TavroRTC
