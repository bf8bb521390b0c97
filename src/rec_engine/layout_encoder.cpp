/*
 * Copies a host mixing layout into Thrift objects, serializes them into memory and puts the bytes
 * behind a four-byte header. Region geometry becomes fixed point with 16 fraction bits, and
 * opacity becomes a number from 0 to 255. Canvas sizes that are not positive and colours that
 * don't parse are left unset instead of being written as some default. The output vector is first
 * touched once the encoding exists and its size has passed the limit.
 */
#include "rec_engine/layout_encoder.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "base/log.h"
#include "sei_info_types.h"

namespace tavro {
namespace recording {

namespace {

using apache::thrift::protocol::TCompactProtocolFactoryT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

const uint8_t kEncodingThriftCompact = 1;
const uint32_t kInitialBufferBytes = 1024;

// trunc(v * scale) held to the i32 range; a value that is not a number gives 0.
int32_t to_int32(double v, double scale) {
  // With a scale of 65536 a position of 0.5 becomes 32768, and with 255 an opacity of 0.5 becomes
  // 127.
  double p = v * scale;
  if (std::isnan(p)) return 0;
  // Converting a double outside the int32 range is undefined in C++, so both ends are cut off
  // before the cast. Infinities end up here as well.
  if (p >= 2147483647.0) return INT32_MAX;
  if (p <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(p);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "#RRGGBB" -> 0xRRGGBB; anything else is no colour.
bool parse_color(const char* text, int32_t* out) {
  if (text == nullptr || std::strlen(text) != 7 || text[0] != '#') return false;
  int32_t value = 0;
  for (int i = 1; i < 7; ++i) {
    char c = text[i];
    if (!is_hex_digit(c)) return false;
    // Setting bit 0x20 turns an upper case letter into lower case: 'B' becomes 'b', and 'b' - 'a'
    // + 10 is 11. Digits sort before letters in ASCII, so one comparison tells them apart.
    int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // The first digit ends up highest. Six digits fill 24 bits, so the value never turns negative;
    // "#FF8000" gives 0xFF8000.
    value = (value << 4) | digit;
  }
  *out = value;
  return true;
}

}  // namespace

bool encodeMixingLayout(const VideoMixingLayout& layout, std::vector<uint8_t>& out,
                        std::string& logdir) {
  rtc::sei::Canvas canvas;
  rtc::sei::VideoCompositingLayout vcl;
  if (layout.canvasWidth > 0) canvas.__set_width(layout.canvasWidth);
  if (layout.canvasHeight > 0) canvas.__set_height(layout.canvasHeight);
  int32_t color = 0;
  if (parse_color(layout.backgroundColor, &color)) canvas.__set_bgColor(color);
  vcl.__set_canvas(canvas);
  // A null pointer leaves the field unset, while an empty string is still written as a set field.
  if (layout.appData != nullptr) vcl.__set_appData(std::string(layout.appData));

  std::vector<rtc::sei::Region> regions;
  // Without an array the count is ignored. The region list is set below either way, so it is then
  // present and empty.
  if (layout.regions != nullptr) {
    regions.reserve(layout.regionCount);
    for (uint32_t i = 0; i < layout.regionCount; ++i) {
      const VideoMixingLayout::Region& r = layout.regions[i];
      rtc::sei::Region region;
      // The field is signed: a uid above 2147483647 travels as a negative number with the same 32
      // bits, 4294967295 as -1.
      region.__set_uid(static_cast<int32_t>(r.uid));
      region.__set_x(to_int32(r.x, 65536.0));
      region.__set_y(to_int32(r.y, 65536.0));
      region.__set_width(to_int32(r.width, 65536.0));
      region.__set_height(to_int32(r.height, 65536.0));
      region.__set_renderMode(r.renderMode);
      if (r.zOrder != 0) region.__set_zOrder(r.zOrder);
      // An opacity that is not a number is left out: the reader takes opaque.
      if (r.alpha != 0.0 && !std::isnan(r.alpha)) {
        int32_t alpha = to_int32(r.alpha, 255.0);
        region.__set_alpha(alpha < 0 ? 0 : (alpha > 255 ? 255 : alpha));
      }
      regions.push_back(region);
      TAVRO_LOG_DIR(logdir.c_str(), base::INFO_LOG,
                    "  user %d: uid %u x/y/z %f/%f/%d width/height %f/%f alpha %f render mode %d",
                    static_cast<int>(i), r.uid, r.x, r.y, r.zOrder, r.width, r.height, r.alpha,
                    r.renderMode);
    }
  }
  vcl.__set_regions(regions);

  // The buffer owns the encoding until it is copied behind the header.
  std::shared_ptr<TMemoryBuffer> buffer;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  // Thrift reports failures by throwing, and a failed allocation arrives as an exception too; both
  // become a plain false for the caller.
  try {
    buffer = std::make_shared<TMemoryBuffer>(kInitialBufferBytes);
    TCompactProtocolFactoryT<TMemoryBuffer> factory;
    std::shared_ptr<TProtocol> protocol = factory.getProtocol(buffer);
    uint32_t written = vcl.write(protocol.get());
    buffer->flush();
    buffer->getBuffer(&bytes, &size);
    if (written == 0 || bytes == nullptr || size == 0) return false;
  } catch (const std::exception&) {
    return false;
  }

  // The length counts the header itself. An encoding of 300 bytes gives 304, or 0x0130, written as
  // 0x30 and then 0x01. The largest encoding that fits is 65531 bytes.
  size_t total = static_cast<size_t>(size) + 4;
  if (total > kMaxEncodedLayoutBytes) {
    // The length field would carry only the low 16 bits and the recorder
    // would refuse or misread the payload.
    TAVRO_LOG_DIR(logdir.c_str(), base::ERROR_LOG,
                  "The mixing layout is too large to encode: %zu bytes, at most %zu", total,
                  kMaxEncodedLayoutBytes);
    return false;
  }
  out.resize(total);
  out[0] = static_cast<uint8_t>(total & 0xFF);
  out[1] = static_cast<uint8_t>((total >> 8) & 0xFF);
  out[2] = kEncodingThriftCompact;
  out[3] = 0;
  std::memcpy(out.data() + 4, bytes, size);
  return true;
}

}  // namespace recording
}  // namespace tavro
