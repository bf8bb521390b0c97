// What NetEqImpl's files (neteq_impl*.cpp) share: the comfort-noise modes and the AAC payload
// types' frame lengths.
#pragma once

#include <cstdint>

#include "modules/audio_coding/neteq/defines.h"

namespace TavroRTC {
namespace neteq_impl_internal {

inline int AacFrameLength(uint8_t pt) {
  switch (pt) {
    case 74: return 1920;
    case 75: return 960;
    case 77: return 960;
    case 78: return 3840;
    case 79: return 1920;
    default: return 0;
  }
}

inline bool IsCngMode(Modes m) { return m == kModeRfc3389Cng || m == kModeCodecInternalCng; }

}  // namespace neteq_impl_internal
}  // namespace TavroRTC
