// The trace id of one part of a video coding module.
#pragma once

#include <cstdint>

namespace TavroRTC {

// The module id in the upper 16 bits, the part's own id (a receiver's, a timing's) added below.
// Computed unsigned, so that no module id can overflow the shift.
inline int32_t VcmTraceId(int32_t module_id, int32_t part_id) {
  return static_cast<int32_t>((static_cast<uint32_t>(module_id) << 16) +
                              static_cast<uint32_t>(part_id));
}

}  // namespace TavroRTC
