// Head-related impulse responses of the binaural placement: row 2a the left ear, row 2a + 1 the
// right ear, for a source at azimuth a degrees (0 front, 90 left, 270 right). The filter uses
// the first 25 taps of a row. Written by tools/audio_tables/gen_hrir_table.py.
#pragma once

#include <cstdint>

namespace TavroRTC {

constexpr int kHrirRows = 720;
constexpr int kHrirTaps = 47;
constexpr int kHrirFilterTaps = 25;
extern const int16_t kHrirTable[kHrirRows][kHrirTaps];

}  // namespace TavroRTC
