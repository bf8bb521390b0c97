/*
 * Turns a video compositing layout into a compact binary payload for SEI data, and reads such
 * payloads back. setSeiInfo builds a layout from a command and parks it in the atomic slot
 * layout_; encode takes it out, stamps the time, writes it with Thrift's compact protocol behind a
 * short header and puts it back for the next frame. Whoever exchanges a pointer out of the slot
 * owns it, which is what lets setting and encoding work without a lock. In the other direction
 * decode_sei_layout checks the header, parses the body and fills a plain structure, with defaults
 * for absent fields.
 */
#include "call_engine/sei_encoder.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "call_engine/thrift_compact.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

namespace {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::transport::TMemoryBuffer;

// Only a starting size: TMemoryBuffer grows by itself when a layout needs more.
constexpr uint32_t kInitialBufferBytes = 1024;
// Positions and sizes travel as 16.16 fixed point: 0.5 is written as 32768 and 1.0 as 65536.
constexpr double kFixedPointOne = 65536.0;
constexpr int32_t kOpaque = 255;
// "#RRGGBB"
constexpr size_t kColorTextLength = 7;

// trunc(v) held to the i32 range; a value that is not a number gives 0. Fractions beyond
// +-32768 of the canvas have no fixed-point value: they saturate.
int32_t toInt32(double v) {
  // Must come first: both comparisons below are false for NaN, which would then reach the cast,
  // and casting a value that does not fit an int32_t is undefined. As an example of saturation,
  // 40000.0 times 65536 is 2621440000 and becomes INT32_MAX.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// out is written only on success. Six digits fill 24 bits, so the result is never negative:
// "#FF8000" gives 16744448.
bool parseColor(const std::string& text, int32_t& out) {
  if (text.size() != kColorTextLength || text[0] != '#') return false;
  int32_t value = 0;
  for (size_t i = 1; i < kColorTextLength; ++i) {
    int d = hexDigit(text[i]);
    if (d < 0) return false;
    value = (value << 4) | d;
  }
  out = value;
  return true;
}

// Wall clock and not steady clock, because the value leaves the process in the payload and a
// steady time means nothing on another device.
int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only what a log line can show is formatted.
constexpr size_t kMaxDumpBytes = 96;

// Each byte takes three characters, such as "0A ", so the text is at most 288 characters long.
std::string hexDump(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (len > kMaxDumpBytes) len = kMaxDumpBytes;
  std::string out;
  out.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
    out.push_back(' ');
  }
  return out;
}

// format must match T exactly, as snprintf cannot check it here; this is why the time stamp is
// cast to long long and the uid to unsigned by the caller.
template <typename T>
std::string valueOr(bool set, T value, const char* format) {
  if (!set) return "NotSet";
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Writes one line for each region and repeats the canvas part in it, so every line can be read
// alone. An absent region list gives a single line; a list that is present but empty gives none.
void logLayout(const sei::VideoCompositingLayout& layout) {
  std::string head =
      "{ client ms: " + valueOr(layout.__isset.ts, static_cast<long long>(layout.ts), "%lld");
  head += ", canvas: ";
  if (layout.__isset.canvas) {
    const sei::Canvas& c = layout.canvas;
    head += "{ width: " + valueOr(c.__isset.width, c.width, "%d") +
            ", height: " + valueOr(c.__isset.height, c.height, "%d") +
            ", bgnd: " + valueOr(c.__isset.bgColor, c.bgColor, "%d");
  } else {
    head += "NotSet";
  }
  head += " }, Regions: [ ";
  if (!layout.__isset.regions) {
    commons::log(commons::log_info, "Layout: %s", (head + "NotSet]").c_str());
    return;
  }
  for (const sei::Region& r : layout.regions) {
    const auto& set = r.__isset;
    std::string line = head + "{ uid: " + valueOr(set.uid, static_cast<unsigned>(r.uid), "%u") +
                       ", x: " + valueOr(set.x, r.x / kFixedPointOne, "%f") +
                       ", y: " + valueOr(set.y, r.y / kFixedPointOne, "%f") +
                       ", width: " + valueOr(set.width, r.width / kFixedPointOne, "%f") +
                       ", height: " + valueOr(set.height, r.height / kFixedPointOne, "%f") +
                       ", alpha: " + valueOr(set.alpha, r.alpha, "%d") +
                       ", render_mode: " + valueOr(set.renderMode, r.renderMode, "%d") +
                       ", zorder: " + valueOr(set.zOrder, r.zOrder, "%d") + "}]";
    commons::log(commons::log_info, "Layout: %s", line.c_str());
  }
}

}  // namespace

// The slot is a raw pointer, so a parked layout is freed only by an explicit delete.
SeiEncoder::~SeiEncoder() { clear(); }

// The layout is completed privately and published by one exchange, so encode sees either the old
// layout or the whole new one.
void SeiEncoder::setSeiInfo(protocol::CmdSeiLayout& cmd) {
  std::unique_ptr<Layout> layout(new Layout());
  sei::Canvas canvas;
  // Sizes that are not positive and colours that do not parse stay unset; decode_sei_layout then
  // reports -1 for the size and 0 for the background.
  if (cmd.canvasWidth > 0) canvas.__set_width(cmd.canvasWidth);
  if (cmd.canvasHeight > 0) canvas.__set_height(cmd.canvasHeight);
  int32_t color = 0;
  if (parseColor(cmd.backgroundColor, color)) canvas.__set_bgColor(color);
  layout->__set_canvas(canvas);
  if (!cmd.appData.empty()) layout->__set_appData(cmd.appData);

  std::vector<sei::Region> regions;
  regions.reserve(cmd.regions.size());
  for (const protocol::PSeiRegion& r : cmd.regions) {
    sei::Region region;
    // Thrift integers are signed: uid 4294967295 travels as -1, and the cast in decode_sei_layout
    // restores it.
    region.__set_uid(static_cast<int32_t>(r.uid));
    region.__set_x(toInt32(r.x * kFixedPointOne));
    region.__set_y(toInt32(r.y * kFixedPointOne));
    region.__set_width(toInt32(r.width * kFixedPointOne));
    region.__set_height(toInt32(r.height * kFixedPointOne));
    region.__set_renderMode(r.renderMode);
    // Leaving out 0 saves bytes and loses nothing, as the reader takes an absent order as 0.
    if (r.zOrder != 0) region.__set_zOrder(r.zOrder);
    // 0.0 means "not set" (opaque to a reader). An opacity that is not a number has no value
    // to scale; it is written as opaque.
    if (r.alpha != 0.0) {
      // 0.5 gives 127.5, cut to 127; -1.0 is held to 0 and 2.0 to 255. A tiny opacity such as
      // 0.001 is written as 0 and reads back as transparent, unlike 0.0, which is left out.
      int32_t alpha = std::isnan(r.alpha) ? kOpaque : toInt32(r.alpha * 255.0);
      region.__set_alpha(alpha < 0 ? 0 : (alpha > kOpaque ? kOpaque : alpha));
    }
    regions.push_back(region);
  }
  layout->__set_regions(regions);

  swap(layout, layout_);
  // layout now holds the replaced one (or nothing) and deletes it.
}

// The pointer leaves the slot before it is deleted, so a concurrent encode cannot pick it up.
// Deleting null does nothing.
void SeiEncoder::clear() { delete layout_.exchange(nullptr); }

// While encoding, the layout is out of the slot, so setSeiInfo cannot delete it in the middle of
// the write. An empty slot gives false. A layout that fails to encode is offered back as well.
bool SeiEncoder::encode(std::vector<uint8_t>& out) {
  std::unique_ptr<Layout> taken(layout_.exchange(nullptr));
  if (!taken) return false;
  // Stamped on each call, so a layout that serves many frames carries a fresh time in each.
  taken->__set_ts(wallClockMs());
  bool ok = do_encode(*taken, out);
  // Serves the next frame too, unless setSeiInfo installed a newer layout meanwhile.
  compare_and_exchange(taken, layout_, nullptr);
  return ok;
}

bool SeiEncoder::do_encode(Layout& layout, std::vector<uint8_t>& out) {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  // Declared outside the try block because bytes points into its memory, which must last until the
  // copy at the end.
  std::shared_ptr<TMemoryBuffer> buffer;
  try {
    buffer = std::make_shared<TMemoryBuffer>(kInitialBufferBytes);
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    uint32_t written = layout.write(&protocol);
    buffer->getBuffer(&bytes, &size);
    if (written == 0 || bytes == nullptr || size == 0) return false;
  } catch (const std::exception&) {
    return false;
  }
  size_t total = kHeaderBytes + size;
  if (total > kMaxPayloadBytes) {
    commons::log(commons::log_warning, "[sei] layout too large for an SEI payload: %zu bytes",
                 total);
    return false;
  }
  // out is first touched here, so every failure above leaves the caller's bytes unchanged.
  out.resize(total);
  // The length covers header and body, low byte first: 300 is written as 44 and 1, and decode
  // reads 44 + 256. Two bytes are enough only while kMaxPayloadBytes does not exceed 65535.
  out[0] = static_cast<uint8_t>(total & 0xFF);
  out[1] = static_cast<uint8_t>(total >> 8);
  out[2] = kEncodingThriftCompact;
  out[3] = 0;
  std::memcpy(out.data() + kHeaderBytes, bytes, size);
  return true;
}

bool SeiEncoder::decode(const uint8_t* data, size_t len, Layout& layout) {
  // The header bytes may be read only after this check; the log shows -1 for the fields that could
  // not be read.
  if (data == nullptr || len < kHeaderBytes) {
    if (commons::log_config::enabled_filters.load(std::memory_order_relaxed) & commons::log_debug) {
      commons::log(
          commons::log_debug,
          "[sei] invalid SEI data: buffer lenth=%d, expected length in header=%d, encoding type=%d",
          static_cast<int>(len), -1, -1);
    }
    return false;
  }
  size_t total = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  // The length must match exactly, so both cut-off data and trailing bytes are refused. The fourth
  // header byte is not examined.
  if (total != len || data[2] != kEncodingThriftCompact) {
    if (commons::log_config::enabled_filters.load(std::memory_order_relaxed) & commons::log_debug) {
      commons::log(
          commons::log_debug,
          "[sei] invalid SEI data: buffer lenth=%d, expected length in header=%d, encoding type=%d",
          static_cast<int>(len), static_cast<int>(total), static_cast<int>(data[2]));
    }
    return false;
  }
  // The payload comes from outside: no string or list may claim more than the bytes there are.
  return thrift_compact::read(data + kHeaderBytes, len - kHeaderBytes, layout);
}

void SeiEncoder::compare_and_exchange(std::unique_ptr<Layout>& taken, std::atomic<Layout*>& slot,
                                      Layout* expected) {
  Layout* layout = taken.get();
  // The strong form matters: a weak exchange may fail without cause, and the layout would be lost.
  // On success the slot owns it, hence the release; on failure taken still does and deletes it
  // when encode returns.
  if (slot.compare_exchange_strong(expected, layout)) taken.release();
}

void SeiEncoder::swap(std::unique_ptr<Layout>& taken, std::atomic<Layout*>& slot) {
  Layout* previous = slot.exchange(taken.release());
  taken.reset(previous);
}

bool decode_sei_layout(const void* data, unsigned len, layout_info* out) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  sei::VideoCompositingLayout layout;
  // Null data of length 0 passes the middle test and is refused by decode. out is filled from a
  // local copy at the end, so it stays unchanged on failure.
  if (out == nullptr || (bytes == nullptr && len > 0) || !SeiEncoder::decode(bytes, len, layout)) {
    commons::log(commons::log_warning, "Failed to parse the layout data: %s",
                 bytes ? hexDump(bytes, len).c_str() : "");
    return false;
  }
  logLayout(layout);

  layout_info info;
  info.ts = layout.__isset.ts ? layout.ts : -1;
  bool canvas = layout.__isset.canvas;
  info.width = canvas && layout.canvas.__isset.width ? layout.canvas.width : -1;
  info.height = canvas && layout.canvas.__isset.height ? layout.canvas.height : -1;
  info.bgnd = canvas && layout.canvas.__isset.bgColor ? layout.canvas.bgColor : 0;
  int walked = 0;
  for (const sei::Region& r : layout.regions) {
    // Regions beyond the fixed array are ignored. A region without a uid has already taken its
    // entry by then, so it counts in region_count and later regions keep their positions.
    if (walked == layout_info::kMaxRegions) break;
    layout_region& entry = info.regions[walked++];
    if (!r.__isset.uid) continue;  // keeps uid 0 and the absent values
    const auto& set = r.__isset;
    entry.uid = static_cast<uint32_t>(r.uid);
    entry.x = set.x ? r.x / kFixedPointOne : 0.0;
    entry.y = set.y ? r.y / kFixedPointOne : 0.0;
    // An absent size means the full canvas, 1.0, while an absent position means 0.0.
    entry.width = set.width ? r.width / kFixedPointOne : 1.0;
    entry.height = set.height ? r.height / kFixedPointOne : 1.0;
    // Only the low 16 bits count, so a negative value reads as opaque: -1 becomes 65535 and is
    // held to 255.
    int32_t alpha = static_cast<uint16_t>(r.alpha);
    entry.alpha = set.alpha ? (alpha > kOpaque ? kOpaque : alpha) : kOpaque;
    entry.render_mode = 0;
    entry.zorder = set.zOrder ? r.zOrder : 0;
  }
  info.region_count = walked;
  *out = info;
  return true;
}

}  // namespace rtc
}  // namespace tavro
