// The colour-enhancement table: kColorTable[a][b] is the new value of chroma
// sample a whose companion chroma sample is b. Generated, see the .cpp.
#pragma once

#include <cstdint>

namespace TavroRTC {

extern const uint8_t kColorTable[256][256];

}  // namespace TavroRTC
