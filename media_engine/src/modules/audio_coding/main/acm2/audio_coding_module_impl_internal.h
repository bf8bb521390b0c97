// What the audio coding module's files (audio_coding_module_impl*.cpp) share: the payload-name
// match of the codec table and the size of the packet's fragmentation.
#pragma once

#include <strings.h>

namespace TavroRTC {
namespace acm2_module_internal {

// Fragments of one packet: a RED pair, or the dual stream's primary, secondary and buffered one.
const int kMaxNumFragmentationVectors = 3;

inline bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace acm2_module_internal
}  // namespace TavroRTC
