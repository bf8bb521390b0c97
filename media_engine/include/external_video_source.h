// An external video source of the host (registerVideoSource / registerVideoSourceEx). The
// layout is part of the export interface: the engine writes pushFrame and context when the
// source is registered and never touches the first member.
#pragma once

#include <cstdint>

namespace tavro {
namespace media {

// Pushes one frame: crop values are pixels left out at each edge, rotation in degrees, the
// time stamp in ms on the source's clock, format one of the engine's pixel-format codes.
typedef void (*ExternalVideoPushFunction)(void* context, const uint8_t* buffer, int width,
                                          int height, int cropLeft, int cropTop, int cropRight,
                                          int cropBottom, int rotation, int64_t timestampMs,
                                          int format);
// The codec-size copy of a pushed frame (extended registration only); uStride is also the
// V stride.
typedef void (*ExternalVideoScaledFrameFunction)(const uint8_t* y, const uint8_t* u,
                                                 const uint8_t* v, int yStride, int uStride,
                                                 int width, int height, int rotation,
                                                 int64_t timestampMs);

struct ExternalVideoSource {
  void* reserved;
  ExternalVideoPushFunction pushFrame;
  void* context;
  ExternalVideoScaledFrameFunction onScaledFrame;
};

}  // namespace media
}  // namespace tavro
