/*
 * Decodes one delta-coded scaling list into raster order, repeating the last scale once the deltas
 * end.
 */
#include "modules/video_coding/codecs/avcodec/src/scaling_list_h264.h"

namespace TavroRTC {
namespace {

// Frame zig-zag scans (H.264 Tables 8-13 and 8-14): scan index to raster index.
const uint8_t kZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigZag8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}  // namespace

void ParseScalingList(BitstreamH264* bitstream, int32_t* list, int size, bool* use_default) {
  const uint8_t* scan = size == 16 ? kZigZag4x4 : kZigZag8x8;
  int64_t last_scale = 8;
  int64_t next_scale = 8;
  for (int j = 0; j < size; ++j) {
    // No delta follows a zero, which also keeps use_default set, as another pass would overwrite
    // it with false.
    if (next_scale != 0) {
      const int64_t delta_scale = VlcH264::ReadSe(bitstream);
      // The second modulo lifts negative remainders: 8 - 300 + 256 = -36 becomes 220. A first
      // delta of -8 gives 0 and selects the default matrix.
      next_scale = ((last_scale + delta_scale + 256) % 256 + 256) % 256;
      *use_default = (j == 0 && next_scale == 0);
    }
    const int64_t value = next_scale == 0 ? last_scale : next_scale;
    list[scan[j]] = static_cast<int32_t>(value);
    last_scale = value;
  }
}

}  // namespace TavroRTC
