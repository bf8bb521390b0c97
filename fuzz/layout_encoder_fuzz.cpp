// The mixing-layout encoder on whatever a host passes to setVideoMixingLayout: any sizes, colour
// texts, application data and region values (NaN and infinities included). A layout that encodes
// must decode, as the recorder reads it, to exactly the values the host gave after the encoder's
// documented conversions (16.16 fixed point held to i32, opacity 0..255, unset fields absent),
// behind a header whose length is the encoding's; a layout that does not leaves the output alone.
//
// Input: i32 canvas width, i32 canvas height, u8 flags (bit 0: colour text given, bit 1:
// application data given, bit 2: regions pointer null), u8 colour text length + text, u16
// application data length + text, u8 region count, then per region u32 uid, f64 x, y, width,
// height (raw bits), i32 zOrder, f64 alpha, i32 renderMode.
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "fuzz_support.h"
#include "quiet_logs.h"
#include "rec_engine/layout_encoder.h"
#include "sei_info_types.h"

namespace {

using tavro::recording::VideoMixingLayout;

double f64(tavro::fuzz::input_reader& in) {
  uint64_t bits = in.u64();
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

// The encoder's conversion, restated: trunc(v * scale) held to the i32 range, NaN -> 0.
int32_t fixed(double v, double scale) {
  double p = v * scale;
  if (std::isnan(p)) return 0;
  if (p >= 2147483647.0) return INT32_MAX;
  if (p <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(p);
}

bool colour(const std::string& text, int32_t* out) {
  if (text.size() != 7 || text[0] != '#') return false;
  int32_t v = 0;
  for (size_t i = 1; i < 7; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | d;
  }
  *out = v;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::quiet_base_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  VideoMixingLayout layout;
  layout.canvasWidth = static_cast<int>(in.u32());
  layout.canvasHeight = static_cast<int>(in.u32());
  const uint8_t flags = in.u8();
  const bool has_colour = (flags & 1) != 0;
  const bool has_app = (flags & 2) != 0;
  const bool null_regions = (flags & 4) != 0;
  const std::string colour_text = in.text(in.u8());
  layout.backgroundColor = has_colour ? colour_text.c_str() : nullptr;
  const std::string app_text = in.text(in.u16());
  layout.appData = has_app ? app_text.c_str() : nullptr;
  layout.appDataLength = static_cast<int>(app_text.size());
  std::vector<VideoMixingLayout::Region> regions(in.u8());
  for (auto& r : regions) {
    r.uid = in.u32();
    r.x = f64(in);
    r.y = f64(in);
    r.width = f64(in);
    r.height = f64(in);
    r.zOrder = static_cast<int>(in.u32());
    r.alpha = f64(in);
    r.renderMode = static_cast<int>(in.u32());
  }
  layout.regionCount = static_cast<uint32_t>(regions.size());
  layout.regions = null_regions ? nullptr : regions.data();

  std::vector<uint8_t> out = {0xAB};
  std::string logdir;
  if (!tavro::recording::encodeMixingLayout(layout, out, logdir)) {
    FUZZ_CHECK(out.size() == 1 && out[0] == 0xAB, "a failed encode changed the output");
    return 0;
  }
  FUZZ_CHECK(out.size() > 4 && out.size() <= tavro::recording::kMaxEncodedLayoutBytes,
             "encoded %zu bytes", out.size());
  FUZZ_CHECK(static_cast<size_t>(out[0] | out[1] << 8) == out.size(), "length field %u of %zu",
             out[0] | out[1] << 8, out.size());
  FUZZ_CHECK(out[2] == 1 && out[3] == 0, "header type %u %u", out[2], out[3]);

  // Read back as the recorder's layout reader does.
  tavro::rtc::sei::VideoCompositingLayout vcl;
  try {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        out.data() + 4, static_cast<uint32_t>(out.size() - 4));
    apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer> protocol(
        buffer);
    vcl.read(&protocol);
    FUZZ_CHECK(buffer->available_read() == 0, "%u bytes left after the layout",
               buffer->available_read());
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "the encoding does not decode: %s", e.what());
  }

  FUZZ_CHECK(vcl.__isset.canvas, "no canvas");
  FUZZ_CHECK(vcl.canvas.width == (layout.canvasWidth > 0 ? layout.canvasWidth : 0), "width");
  FUZZ_CHECK(vcl.canvas.height == (layout.canvasHeight > 0 ? layout.canvasHeight : 0), "height");
  int32_t bg = 0;
  // The host's text ends at its first zero byte.
  const bool colour_ok = has_colour && colour(std::string(colour_text.c_str()), &bg);
  FUZZ_CHECK(vcl.canvas.__isset.bgColor == colour_ok, "colour set %d for \"%s\"",
             vcl.canvas.__isset.bgColor, colour_text.c_str());
  if (colour_ok) FUZZ_CHECK(vcl.canvas.bgColor == bg, "colour %x, expected %x", vcl.canvas.bgColor, bg);
  FUZZ_CHECK(vcl.__isset.appData == has_app, "appData set %d", vcl.__isset.appData);
  if (has_app) {
    FUZZ_CHECK(vcl.appData == std::string(app_text.c_str()), "appData differs");
  }
  FUZZ_CHECK(vcl.ts == 0, "ts %lld", static_cast<long long>(vcl.ts));

  const size_t expected = null_regions ? 0 : regions.size();
  FUZZ_CHECK(vcl.regions.size() == expected, "%zu regions, expected %zu", vcl.regions.size(),
             expected);
  for (size_t i = 0; i < vcl.regions.size(); ++i) {
    const auto& got = vcl.regions[i];
    const auto& r = regions[i];
    FUZZ_CHECK(static_cast<uint32_t>(got.uid) == r.uid, "uid of region %zu", i);
    FUZZ_CHECK(got.x == fixed(r.x, 65536.0) && got.y == fixed(r.y, 65536.0) &&
                   got.width == fixed(r.width, 65536.0) && got.height == fixed(r.height, 65536.0),
               "geometry of region %zu", i);
    FUZZ_CHECK(got.renderMode == r.renderMode, "render mode of region %zu", i);
    FUZZ_CHECK(got.__isset.zOrder == (r.zOrder != 0) && (r.zOrder == 0 || got.zOrder == r.zOrder),
               "zOrder of region %zu", i);
    const bool alpha_set = r.alpha != 0.0 && !std::isnan(r.alpha);
    FUZZ_CHECK(got.__isset.alpha == alpha_set, "alpha set of region %zu", i);
    if (alpha_set) {
      const int32_t a = fixed(r.alpha, 255.0);
      FUZZ_CHECK(got.alpha == (a < 0 ? 0 : (a > 255 ? 255 : a)), "alpha %d of region %zu",
                 got.alpha, i);
    }
  }
  return 0;
}
