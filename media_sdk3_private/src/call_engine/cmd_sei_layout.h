// The engine's compositing-layout command: what setVideoCompositingLayout makes of the host's
// layout and posts to the call, where the SEI encoder turns it into the SEI layout payload.
// It is a packet of the RTC wire format (server type 0, uri 20) so that it can be copied and
// carried as bytes; body after server type and uri:
//   i32 canvasWidth | i32 canvasHeight | string backgroundColor | string appData
//   | u16 region count | regions, 52 bytes each:
//     u32 uid | f64 x | f64 y | f64 width | f64 height | i32 zOrder | f64 alpha | i32 renderMode
// (f64: IEEE-754 binary64, little-endian).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/packer.h"

namespace tavro {
namespace rtc {
namespace protocol {

struct PSeiRegion {
  static constexpr size_t kWireSize = 52;

  uint32_t uid = 0;
  // Fractions of the canvas.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  int32_t zOrder = 0;
  double alpha = 0;  // 0.0 .. 1.0
  int32_t renderMode = 0;
};
commons::packer& operator<<(commons::packer& p, const PSeiRegion& r);
commons::unpacker& operator>>(commons::unpacker& u, PSeiRegion& r);

struct CmdSeiLayout : commons::packet {
  enum : uint16_t { SERVER_TYPE = 0, URI = 20 };
  CmdSeiLayout() : commons::packet(SERVER_TYPE, URI) {}

  void unmarshall(commons::unpacker& u) override;
  void marshall(commons::packer& p) const override;

  int32_t canvasWidth = 0;
  int32_t canvasHeight = 0;
  std::string backgroundColor;  // "#" and six hexadecimal digits expected
  std::string appData;          // raw bytes
  std::vector<PSeiRegion> regions;
};

}  // namespace protocol
}  // namespace rtc

namespace commons {
template <>
struct wire_min_size<rtc::protocol::PSeiRegion> {
  static constexpr size_t value = rtc::protocol::PSeiRegion::kWireSize;
};
}  // namespace commons
}  // namespace tavro
