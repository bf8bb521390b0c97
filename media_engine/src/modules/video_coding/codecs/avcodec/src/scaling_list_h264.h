// scaling_list() of ITU-T H.264 clause 7.3.2.1.1.1, shared by SPS and PPS.
#pragma once

#include <cstdint>

#include "modules/video_coding/codecs/avcodec/src/bitstream_h264.h"

namespace TavroRTC {

// Reads a scaling list of size 16 or 64 and stores it in raster order (through the frame
// zig-zag scan). use_default is set when the list asks for the default matrix.
void ParseScalingList(BitstreamH264* bitstream, int32_t* list, int size, bool* use_default);

}  // namespace TavroRTC
