// The record that the media engine passes by value with every encoded video
// frame it hands to a recording sink.
#pragma once

#include <cstdint>

namespace TavroRTC {

struct VideoFileFrameInfo {
  int32_t frame_type;  // H.264 slice-type numbering: 2 key (I), 0 P, 1 B; VP8: 2 key, else 0
  int32_t frame_num;   // H.264 frame number, or the VP8 picture id (16-bit, sign-extended)
  int32_t width;       // encoded size in pixels, 0 when unknown
  int32_t height;
  int32_t extra;       // the engine's own flag
};

}  // namespace TavroRTC
