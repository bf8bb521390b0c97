// The renderer's layout documents: the tagged JSON route, the SEI route and
// the two exporters of the last composed layout.
//
// The JSON text comes from the host: every value's type is checked before it
// is read and parser exceptions are caught, so a document of the wrong shape
// is refused with a log line and leaves the layout as it was.
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/event_loop.h"
#include "base/log.h"
#include "corvane/json_writer.h"
#include "corvane/rtmp_renderer.h"
#include "sei_layout.h"

namespace tavro {
namespace recording {

using tavro::base::INFO_LOG;

const char rtmp_renderer::layout_tag[16] = {'p', 'e', 'l', 'u', 'a', '9', 'a', '4',
                                            '2', '7', 'd', '1', 'z', 'o', 'r', 'q'};

namespace {

const char kLayoutVersion[] = "20161209";

// A tagged region wider and taller than this (the single-precision 0.99)
// fills the canvas: it is exported as the main user.
const double kFullCanvas = static_cast<double>(0.99f);

// strtoul in base 0 (decimal, 0x hexadecimal, leading-zero octal), low 32 bits.
uint32_t uid_from_text(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

}  // namespace

// The RTC stack's decoder logs the layout (or the refused bytes) itself; the
// renderer keeps what it draws from: the background colour and every region
// the decoder walked, a region without a uid as uid 0, which has no picture.
static_assert(sei_layout::kMaxRegions == tavro::rtc::layout_info::kMaxRegions,
              "the renderer keeps every region the decoder can walk");

bool decode_sei_payload(const unsigned char* data, unsigned length, sei_layout* out) {
  if (out == nullptr) return false;
  tavro::rtc::layout_info info;
  if (!tavro::rtc::decode_sei_layout(data, length, &info)) return false;
  sei_layout decoded;
  decoded.background_color = info.bgnd;
  decoded.region_count =
      std::max(0, std::min(info.region_count, tavro::rtc::layout_info::kMaxRegions));
  for (int i = 0; i < decoded.region_count; ++i) {
    const tavro::rtc::layout_region& from = info.regions[i];
    sei_layout::region& to = decoded.regions[i];
    to.uid = from.uid;
    to.x = from.x;
    to.y = from.y;
    to.width = from.width;
    to.height = from.height;
    to.alpha = from.alpha;
    to.zorder = from.zorder;
  }
  *out = decoded;
  return true;
}

bool rtmp_renderer::update_layout(const unsigned char* data, unsigned length) {
  if (data == nullptr) length = 0;
  // An SEI payload's third byte is its encoding (1); the tag's is a letter.
  if (length >= kTaggedHeaderBytes && std::memcmp(data, layout_tag, sizeof(layout_tag)) == 0) {
    return parse_json_layout(data, length);
  }
  return parse_sei_layout(data, length);
}

bool rtmp_renderer::parse_json_layout(const unsigned char* data, unsigned length) {
  if (data == nullptr || length < kTaggedHeaderBytes) return false;
  // The 16-bit length after the tag is not read: the text runs to the end.
  const std::string text(reinterpret_cast<const char*>(data) + kTaggedHeaderBytes,
                         length - kTaggedHeaderBytes);
  TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG) << "SEI: " << text;

  std::vector<layout_region> regions;
  try {
    Json::Value parsed;
    Json::Reader reader;  // comments allowed
    if (!reader.parse(text.data(), text.data() + text.size(), parsed, false)) {
      TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG) << "invalid SEI " << text;
      return false;
    }
    const Json::Value& root = parsed;
    if (!root.isObject()) {
      TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
          << "invalid SEI root value type: " << static_cast<int>(root.type());
      return false;
    }
    const Json::Value& mid = root["mid"];
    if (!mid.isString()) {
      TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
          << "invalid mid value type: " << static_cast<int>(mid.type());
      return false;
    }
    const uint32_t main_uid = uid_from_text(mid.asString());
    if (main_uid == 0) {
      TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG) << "invalid mid value " << main_uid;
      return false;
    }
    const Json::Value& has = root["has"];
    if (!has.isArray()) {
      TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
          << "invalid has value type: " << static_cast<int>(has.type());
      return false;
    }

    regions.reserve(has.size() + 1);
    layout_region main_region;
    main_region.uid = main_uid;
    regions.push_back(main_region);
    for (Json::ArrayIndex i = 0; i < has.size(); ++i) {
      const Json::Value& element = has[i];
      if (!element.isObject()) {
        TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
            << "invalid has element type: " << static_cast<int>(element.type());
        return false;
      }
      const Json::Value& id = element["id"];
      if (id.isArray() || id.isObject()) {
        TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
            << "invalid has id value type: " << static_cast<int>(id.type());
        return false;
      }
      // A missing number reads 0 and a boolean 0 or 1, as jsoncpp reads
      // them; a string, array or object is refused.
      float geometry[4] = {0, 0, 0, 0};
      static const char* const kKeys[4] = {"x", "y", "w", "h"};
      for (int k = 0; k < 4; ++k) {
        const Json::Value& value = element[kKeys[k]];
        if (value.isNull()) continue;
        if (!value.isNumeric() && !value.isBool()) {
          TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
              << "invalid has " << kKeys[k] << " value type: " << static_cast<int>(value.type());
          return false;
        }
        geometry[k] = value.asFloat();
      }
      layout_region region;
      region.uid = uid_from_text(id.isNull() ? std::string() : id.asString());
      region.zorder = 100;
      region.alpha = 1;
      TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
          << "SEI: " << region.uid << " " << geometry[0] << " " << geometry[1] << " " << geometry[2]
          << " " << geometry[3];
      region.set_geometry(geometry[0], geometry[1], geometry[2], geometry[3]);
      regions.push_back(region);
    }
  } catch (const std::exception& e) {
    TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG)
        << "invalid SEI " << text << " (" << e.what() << ")";
    return false;
  }

  {
    std::lock_guard<std::mutex> guard(layout_mutex);
    layout_regions.swap(regions);
  }
  return true;  // the previous list goes with `regions`, outside the lock
}

bool rtmp_renderer::parse_sei_layout(const unsigned char* data, unsigned length) {
  sei_layout decoded;
  if (data == nullptr || !decode_sei_payload(data, length, &decoded)) {
    TAVRO_SAFE_LOG(log_folder.c_str(), INFO_LOG) << "decode_sei_layout failed";
    return false;
  }
  return install_sei_layout(decoded);
}

bool rtmp_renderer::install_sei_layout(const sei_layout& decoded) {
  const int count = std::min(decoded.region_count, sei_layout::kMaxRegions);
  if (count <= 0) return false;  // not even the background changes
  std::vector<layout_region> regions;
  regions.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const sei_layout::region& r = decoded.regions[i];
    layout_region region;
    region.uid = r.uid;
    region.zorder = r.zorder;
    const int32_t alpha = std::max(0, std::min(255, r.alpha));
    region.alpha = static_cast<double>(static_cast<float>(alpha) / 255.0f);
    region.set_geometry(r.x, r.y, r.width, r.height);
    regions.push_back(region);
  }
  std::sort(regions.begin(), regions.end(),
            [](const layout_region& a, const layout_region& b) { return a.zorder < b.zorder; });
  {
    std::lock_guard<std::mutex> guard(layout_mutex);
    background_color = decoded.background_color;
    layout_regions.swap(regions);
  }
  return true;
}

std::string rtmp_renderer::export_tagged_layout() {
  std::lock_guard<std::mutex> guard(placed_mutex);
  Json::Value root(Json::objectValue);
  Json::Value has(Json::arrayValue);
  char id[16];
  for (const layout_region& r : placed_regions) {
    snprintf(id, sizeof(id), "%u", r.uid);
    if (r.width > kFullCanvas && r.height > kFullCanvas) {
      root["mid"] = id;  // a later full-canvas region replaces an earlier one
      continue;
    }
    Json::Value element(Json::objectValue);
    element["id"] = id;
    element["x"] = r.x;
    element["y"] = r.y;
    element["w"] = r.width;
    element["h"] = r.height;
    has.append(element);
  }
  root["has"] = has;
  root["ver"] = kLayoutVersion;
  root["ts"] = static_cast<Json::Int64>(tavro::base::now_ms()) + layout_ts_offset;
  json_writer writer;
  const std::string text = writer.write(root);
  std::string out(layout_tag, sizeof(layout_tag));
  out += static_cast<char>((text.size() >> 8) & 0xFF);
  out += static_cast<char>(text.size() & 0xFF);
  out += text;
  return out;
}

std::string rtmp_renderer::export_layout_json() {
  Json::Value root(Json::objectValue);
  {
    std::lock_guard<std::mutex> guard(layout_mutex);
    Json::Value canvas(Json::objectValue);
    canvas["w"] = static_cast<Json::UInt>(mix_canvas_width);
    canvas["h"] = static_cast<Json::UInt>(mix_canvas_height);
    char colour[8];
    snprintf(colour, sizeof(colour), "#%02x%02x%02x", (background_color >> 16) & 0xFF,
             (background_color >> 8) & 0xFF, background_color & 0xFF);
    canvas["bgnd"] = colour;
    root["canvas"] = canvas;
  }
  std::lock_guard<std::mutex> guard(placed_mutex);
  Json::Value regions(Json::arrayValue);
  for (const layout_region& r : placed_regions) {
    Json::Value element(Json::objectValue);
    element["uid"] = static_cast<Json::UInt>(r.uid);
    element["alpha"] = static_cast<Json::Int>(255 * r.alpha);
    element["zorder"] = static_cast<Json::Int>(r.zorder);
    element["x"] = r.x;
    element["y"] = r.y;
    element["w"] = r.width;
    element["h"] = r.height;
    regions.append(element);
  }
  root["regions"] = regions;
  root["ver"] = kLayoutVersion;
  root["ts"] = static_cast<Json::Int64>(tavro::base::now_ms()) + layout_ts_offset;
  json_writer writer;
  return writer.write(root);
}

}  // namespace recording
}  // namespace tavro
