// Host mixing layout -> the byte form the recorder decodes: a 4-byte header
// (u16 little-endian total length, encoding type 1, 0) followed by the
// tavro::rtc::sei::VideoCompositingLayout in the Thrift compact protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ITavroRecordingEngine.h"

namespace tavro {
namespace recording {

// Largest output the 16-bit length field can describe.
const size_t kMaxEncodedLayoutBytes = 0xFFFF;

// True with out holding exactly the header and the encoding; false (out left
// as it was) when nothing could be encoded or the result would not fit the
// length field. logdir is the directory argument of the log lines.
bool encodeMixingLayout(const VideoMixingLayout& layout, std::vector<uint8_t>& out,
                        std::string& logdir);

}  // namespace recording
}  // namespace tavro
