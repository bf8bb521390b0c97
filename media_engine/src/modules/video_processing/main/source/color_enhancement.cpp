/*
 * Remaps both chroma planes in place through one shared lookup table and leaves luma alone. Each
 * output depends on both old samples at its position, so U and V are walked together, each with
 * its own stride.
 */
#include <cstddef>

#include "modules/video_processing/main/interface/video_processing.h"
#include "modules/video_processing/main/source/color_enhancement_table.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace VideoProcessing {

int32_t ColorEnhancement(I420VideoFrame* frame) {
  if (frame->IsZeroSize()) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, -1, "Null frame pointer");
    return VPM_GENERAL_ERROR;
  }
  if (frame->width() == 0 || frame->height() == 0) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, -1, "Invalid frame size");
    return VPM_GENERAL_ERROR;
  }
  // Row by row with the strides: padded frames keep their padding, and their
  // rows are not shifted against each other.
  const int half_width = (frame->width() + 1) / 2;
  // Rounded up so that the last chroma row of an odd height is covered: 5 luma rows have 3 chroma
  // rows.
  const int half_height = (frame->height() + 1) / 2;
  uint8_t* u_plane = frame->buffer(kUPlane);
  uint8_t* v_plane = frame->buffer(kVPlane);
  const int stride_u = frame->stride(kUPlane);
  const int stride_v = frame->stride(kVPlane);
  for (int y = 0; y < half_height; ++y) {
    uint8_t* u_row = u_plane + static_cast<ptrdiff_t>(y) * stride_u;
    uint8_t* v_row = v_plane + static_cast<ptrdiff_t>(y) * stride_v;
    for (int x = 0; x < half_width; ++x) {
      // Both old values are read before either is written, as the second lookup still needs the
      // old u.
      const uint8_t u = u_row[x];
      const uint8_t v = v_row[x];
      u_row[x] = kColorTable[u][v];
      v_row[x] = kColorTable[v][u];
    }
  }
  return VPM_OK;
}

}  // namespace VideoProcessing
}  // namespace TavroRTC
