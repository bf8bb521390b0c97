// Reading side of the SEI compositing layout, for the recorder's mixing renderer.
//
// The payload: u16 total length (little-endian, the 4-byte header included) | u8 encoding (1 =
// Thrift compact protocol) | u8 reserved | one tavro::rtc::sei::VideoCompositingLayout in the
// compact protocol. decode_sei_layout flattens it into layout_info. It keeps no state and may be
// called from any thread; the RTC stack library provides it.
#pragma once

#include <cstdint>

namespace tavro {
namespace rtc {

// One region; each member holds its "absent" value until the payload gives another.
struct layout_region {
  uint32_t uid = 0;
  // Fractions of the canvas (the payload's 16.16 fixed point divided by 65536).
  double x = 0.0;
  double y = 0.0;
  double width = 1.0;
  double height = 1.0;
  int32_t alpha = 255;      // 0 (transparent) .. 255 (opaque)
  int32_t render_mode = 0;  // always 0: the payload's render mode is not carried over
  int32_t zorder = 0;
};

struct layout_info {
  static constexpr int kMaxRegions = 9;

  int64_t ts = -1;     // sender's wall clock in ms; -1 when absent
  int32_t width = -1;  // canvas; -1 when absent
  int32_t height = -1;
  int32_t bgnd = 0;  // 0xRRGGBB; 0 when absent
  // Regions walked, in payload order, at most 9. A region without a uid fills its entry with
  // uid 0 and the absent values, which no user's video matches.
  int32_t region_count = 0;
  layout_region regions[kMaxRegions];
};

// True with *out filled (and the layout logged); false, with *out untouched and the payload
// logged as hexadecimal bytes, when the header does not match the length or the encoding, or
// the layout does not decode.
bool decode_sei_layout(const void* data, unsigned len, layout_info* out);

}  // namespace rtc
}  // namespace tavro
