/*
 * Checks the layout payload carried in SEI from both ends: what SeiEncoder writes for a layout or
 * a host command, and what SeiEncoder::decode and decode_sei_layout make of good, damaged and
 * random bytes. A payload is a four-byte header, with the total length low byte first and then the
 * encoding type, followed by a Thrift compact-protocol struct. Helpers build payloads from hex
 * text, from a hand-written body or through the encoder. Replaced global allocation functions
 * measure the largest request during a decode, and captured log lines are compared as text.
 */
#include "call_engine/sei_encoder.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "rec_engine/layout_encoder.h"
#include "wire_test_util.h"

// The largest single allocation made through operator new while tracking is on: a count read
// from a payload must never turn into a large allocation.
namespace {
// Tracking is switched on only around the call being measured, so allocations made by the test
// framework do not count.
std::atomic<bool> g_trackAllocations{false};
std::atomic<size_t> g_largestAllocation{0};

void* allocate(size_t n) {
  if (g_trackAllocations.load(std::memory_order_relaxed)) {
    size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this thread has stored n or another has stored something at least as large.
    while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would be mistaken for exhausted memory, so at least one byte
  // is requested.
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Out of line, so that the compiler does not pair an inlined free() with operator new.
__attribute__((noinline)) void release(void* p) noexcept { std::free(p); }
}  // namespace

// These replace the allocation functions for the whole test program. Each form of new uses malloc
// and each form of delete uses free, so the set has to be changed together.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace tavro {
namespace rtc {
namespace testing {
namespace {

using protocol::CmdSeiLayout;
using protocol::PSeiRegion;
using Layout = sei::VideoCompositingLayout;

std::vector<uint8_t> payloadOf(const std::string& hexBytes) {
  std::string b = bytes(hexBytes);
  return std::vector<uint8_t>(b.begin(), b.end());
}

// A payload around compact-protocol bytes written by hand, its header length right.
std::vector<uint8_t> wrap(const std::string& body) {
  // The two length bytes start as zero and are filled in once the full size is known: a 13-byte
  // body gives 17 bytes in all, so the header begins 11 00.
  std::vector<uint8_t> p = payloadOf("00 00 01 00 " + body);
  p[0] = static_cast<uint8_t>(p.size());
  p[1] = static_cast<uint8_t>(p.size() >> 8);
  return p;
}

// A failed decode is reported but does not stop the caller, which then goes on with whatever the
// layout holds.
Layout decoded(const std::vector<uint8_t>& payload) {
  Layout layout;
  EXPECT_TRUE(SeiEncoder::decode(payload.data(), payload.size(), layout));
  return layout;
}

// The fixed 0.25 and 0.5 are exact in the payload's 1/65536 units, so they can be compared without
// rounding: 0.25 becomes 16384.
PSeiRegion region(uint32_t uid, double x = 0, double alpha = 1.0) {
  PSeiRegion r;
  r.uid = uid;
  r.x = x;
  r.y = 0.25;
  r.width = 0.5;
  r.height = 0.5;
  r.alpha = alpha;
  return r;
}

TEST(SeiEncoder, CanvasWithoutColourOrRegionsIsTheKnownPayload) {
  SeiEncoder encoder;
  Layout layout;
  sei::Canvas canvas;
  canvas.__set_width(640);
  canvas.__set_height(360);
  layout.__set_canvas(canvas);
  std::vector<uint8_t> out;
  ASSERT_TRUE(encoder.do_encode(layout, out));
  // After the header, 1C opens field 1, the canvas. 15 80 0A is the width, 1280 in zigzag form and
  // so 640, and 15 D0 05 is the height, 720 and so 360. Then 19 0C is an empty region list and 16
  // 00 a zero ts: both are written although the test set neither.
  EXPECT_EQ(hexOf(out.data(), out.size()), "11 00 01 00 1C 15 80 0A 15 D0 05 00 19 0C 16 00 00");

  // The printed form shows that the missing colour stays missing after decoding and does not turn
  // into black.
  std::ostringstream printed;
  decoded(out).canvas.printTo(printed);
  EXPECT_EQ(printed.str(), "Canvas(width=640, height=360, bgColor=<null>)");
}

TEST(SeiEncoder, EncodeWithoutALayoutLeavesTheVector) {
  SeiEncoder encoder;
  std::vector<uint8_t> out = {1, 2, 3};
  // There are two ways to have no layout, a new encoder and one that was cleared. Both must return
  // false and leave the caller's bytes alone.
  EXPECT_FALSE(encoder.encode(out));
  CmdSeiLayout cmd;
  encoder.setSeiInfo(cmd);
  encoder.clear();
  EXPECT_FALSE(encoder.encode(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(SeiEncoder, SetSeiInfoBuildsTheLayoutFromTheCommand) {
  CmdSeiLayout cmd;
  // A negative width and a zero height both come out as 0. The alphas below cover a normal value,
  // one above the range, one below it, exactly zero and NaN.
  cmd.canvasWidth = -5;
  cmd.canvasHeight = 0;
  cmd.backgroundColor = "#00FF7f";
  cmd.appData = "app";
  cmd.regions = {region(1, 0.5, 0.5), region(2, 0.0, 1.5), region(3, 0.0, -0.2),
                 region(0xFFFFFFFF, 0.0, 0.0), region(5, 0.0, std::nan(""))};
  cmd.regions[1].zOrder = 4;
  cmd.regions[2].renderMode = 7;
  SeiEncoder encoder;
  encoder.setSeiInfo(cmd);
  std::vector<uint8_t> out;
  ASSERT_TRUE(encoder.encode(out));
  Layout layout = decoded(out);

  ASSERT_TRUE(layout.__isset.canvas);
  EXPECT_TRUE(layout.canvas.__isset.width);  // written as 0 all the same
  EXPECT_EQ(layout.canvas.width, 0);
  EXPECT_EQ(layout.canvas.height, 0);
  ASSERT_TRUE(layout.canvas.__isset.bgColor);
  EXPECT_EQ(layout.canvas.bgColor, 0x00FF7F);
  EXPECT_EQ(layout.appData, "app");
  // The stamp is wall-clock time in milliseconds, so it can only be checked against a lower bound.
  EXPECT_GT(layout.ts, 1600000000000);
  ASSERT_EQ(layout.regions.size(), 5u);
  // Positions are scaled by 65536, so 0.5 gives 32768.
  EXPECT_EQ(layout.regions[0].x, 32768);
  EXPECT_EQ(layout.regions[0].y, 16384);
  // 0.5 * 255 is 127.5 and the fraction is dropped.
  EXPECT_EQ(layout.regions[0].alpha, 127);
  EXPECT_FALSE(layout.regions[0].__isset.zOrder);
  // 1.5 is clamped to full opacity, while -0.2 in the next region is clamped to 0 and still
  // written.
  EXPECT_EQ(layout.regions[1].alpha, 255);
  EXPECT_EQ(layout.regions[1].zOrder, 4);
  EXPECT_TRUE(layout.regions[2].__isset.alpha);
  EXPECT_EQ(layout.regions[2].alpha, 0);
  EXPECT_EQ(layout.regions[2].renderMode, 7);
  EXPECT_FALSE(layout.regions[3].__isset.alpha);  // 0.0: not set, opaque to a reader
  // The field is a signed 32-bit integer, so uid 0xFFFFFFFF travels as -1. The record decoded
  // below turns it back into the unsigned value.
  EXPECT_EQ(layout.regions[3].uid, -1);
  EXPECT_EQ(layout.regions[4].alpha, 255);  // not a number: opaque

  // The same bytes go through the receiving side, where the scaled numbers become fractions again
  // and the alpha that was left out reads as 255.
  layout_info info;
  ASSERT_TRUE(decode_sei_layout(out.data(), static_cast<unsigned>(out.size()), &info));
  EXPECT_EQ(info.regions[0].x, 0.5);
  EXPECT_EQ(info.regions[3].uid, 0xFFFFFFFFu);
  EXPECT_EQ(info.regions[3].alpha, 255);
}

// A colour needs a leading # and exactly six hex digits of either case. Any other text leaves
// bgColor unset, and the layout is still encoded.
TEST(SeiEncoder, OnlySevenCharacterHexColoursAreTaken) {
  struct Case {
    const char* text;
    bool set;
    int32_t value;
  } cases[] = {{"#00FF7f", true, 0x00FF7F},
               {"#abcdef", true, 0xABCDEF},
               {"#12345", false, 0},
               {"123456#", false, 0},
               {"#12G456", false, 0},
               {"#1234567", false, 0},
               {"", false, 0}};
  for (const auto& c : cases) {
    CmdSeiLayout cmd;
    cmd.backgroundColor = c.text;
    SeiEncoder encoder;
    encoder.setSeiInfo(cmd);
    std::vector<uint8_t> out;
    ASSERT_TRUE(encoder.encode(out));
    Layout layout = decoded(out);
    EXPECT_EQ(layout.canvas.__isset.bgColor, c.set) << c.text;
    if (c.set) {
      EXPECT_EQ(layout.canvas.bgColor, c.value) << c.text;
    }
    // The command's appData was never filled in, and an empty one is left out of the payload.
    EXPECT_FALSE(layout.__isset.appData);
  }
}

TEST(SeiEncoder, EveryFrameGetsTheLayoutAgainWithAFreshStamp) {
  CmdSeiLayout cmd;
  cmd.canvasWidth = 320;
  cmd.regions = {region(9)};
  SeiEncoder encoder;
  encoder.setSeiInfo(cmd);
  std::vector<uint8_t> first;
  ASSERT_TRUE(encoder.encode(first));
  Layout a = decoded(first);
  // The stamp has millisecond steps: encode again until the clock has moved.
  Layout b;
  // The deadline keeps a clock that does not advance from hanging the test; the comparison after
  // the loop then fails instead.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint8_t> next;
    ASSERT_TRUE(encoder.encode(next));
    b = decoded(next);
  } while (b.ts == a.ts && std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(b.ts, a.ts);
  // With the stamps made equal, the comparison covers everything else in the two layouts.
  b.ts = a.ts;
  EXPECT_TRUE(a == b);
}

// Plays the interleaving step by step on one thread, using the same slot operations, so the
// outcome does not depend on timing. The slot holds a raw owning pointer, and swap() trades it for
// the one passed in.
TEST(SeiEncoder, ALayoutSetWhileEncodeHoldsTheOldOneWins) {
  std::atomic<Layout*> slot{nullptr};
  std::unique_ptr<Layout> installed(new Layout());
  installed->__set_ts(1);
  SeiEncoder::swap(installed, slot);
  EXPECT_EQ(installed, nullptr);

  // encode takes the layout out ...
  std::unique_ptr<Layout> taken(slot.exchange(nullptr));
  // ... setSeiInfo installs a newer one meanwhile ...
  std::unique_ptr<Layout> newer(new Layout());
  newer->__set_ts(2);
  SeiEncoder::swap(newer, slot);
  EXPECT_EQ(newer, nullptr);  // the slot was empty
  // ... and encode's put-back leaves the newer one in place.
  SeiEncoder::compare_and_exchange(taken, slot, nullptr);
  // The exchange expected an empty slot and found the newer layout, so the old one stays with its
  // unique_ptr and is freed there.
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->ts, 1);
  EXPECT_EQ(slot.load()->ts, 2);

  // Swapping in null empties the slot and hands back the last layout. Without this it would leak,
  // as the atomic pointer frees nothing.
  std::unique_ptr<Layout> back;
  SeiEncoder::swap(back, slot);
  EXPECT_EQ(back->ts, 2);
  EXPECT_EQ(slot.load(), nullptr);
}

TEST(SeiEncoder, EncodeRacesSetSeiInfoAndClear) {
  SeiEncoder encoder;
  std::atomic<bool> stop{false};
  std::atomic<int> encoded{0};
  std::thread video([&] {
    std::vector<uint8_t> out;
    while (!stop.load()) {
      // Finding no layout is normal here, because clear() runs in between. Only payloads that
      // decode with both regions are counted.
      if (encoder.encode(out)) {
        Layout layout;
        if (SeiEncoder::decode(out.data(), out.size(), layout) && layout.regions.size() == 2)
          ++encoded;
      }
    }
  });
  CmdSeiLayout cmd;
  cmd.regions = {region(1), region(2)};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Runs at least 20000 rounds, then goes on until 100 good encodes are seen or 30 seconds have
  // passed, which gives a slow video thread time to start.
  for (int i = 0;
       i < 20000 || (encoded.load() < 100 && std::chrono::steady_clock::now() < deadline); ++i) {
    encoder.setSeiInfo(cmd);
    // Rounds 0, 3, 6 and so on empty the slot, so encode() meets both a present and a missing
    // layout.
    if (i % 3 == 0) encoder.clear();
  }
  stop = true;
  video.join();
  EXPECT_GT(encoded.load(), 0);
}

TEST(SeiEncoderDecode, WrongHeadersAreRefused) {
  std::vector<uint8_t> good = payloadOf("11 00 01 00 1C 15 80 0A 15 D0 05 00 19 0C 16 00 00");
  Layout layout;
  ASSERT_TRUE(SeiEncoder::decode(good.data(), good.size(), layout));

  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"length one more", good}, {"length one less", good},
      {"encoding 2", good},      {"header only half", payloadOf("02 00")},
      {"nothing", {}},
  };
  // The true length is 17, or 0x11. The header has to match it exactly, so both 18 and 16 are
  // refused.
  cases[0].payload[0] = 0x12;
  cases[1].payload[0] = 0x10;
  cases[2].payload[2] = 2;
  for (const auto& c : cases)
    EXPECT_FALSE(SeiEncoder::decode(c.payload.data(), c.payload.size(), layout)) << c.what;

  // A body cut short anywhere, with the header made to match.
  for (size_t n = 4; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    // One byte is enough, since n stays below 17 and the high length byte is already zero.
    cut[0] = static_cast<uint8_t>(n);
    Layout l;
    EXPECT_FALSE(testing::decodeExact(std::string(cut.begin(), cut.end()), [&](const char* d,
                                                                               size_t k) {
      return SeiEncoder::decode(reinterpret_cast<const uint8_t*>(d), k, l);
    })) << n;
  }
}

TEST(SeiEncoderDecode, UnknownFieldsAreSkippedAndTrailingBytesIgnored) {
  // Fields 9 (an i32) and 10 (a string), then the canvas (id given in full); after the stop two
  // stray bytes.
  Layout layout = decoded(wrap("95 14 18 02 68 69 0C 02 15 02 00 00 AA BB"));
  // The short field form can only step the id forward by 1 to 15. Going back from field 10 to
  // field 1 needs the long form, 0C 02, where 02 is zigzag for 1. The stray bytes are counted in
  // the header's length, so the length check passes.
  EXPECT_TRUE(layout.__isset.canvas);
  EXPECT_EQ(layout.canvas.width, 1);
  EXPECT_FALSE(layout.__isset.regions);
}

TEST(SeiEncoderDecode, HugeCountsAreRefusedWithoutALargeAllocation) {
  // In the first two bodies and the last, 29 FC opens field 2 as a list of structs whose size
  // follows as a varint. 80 80 04, for example, is 4 << 14, or 65,536.
  const char* bodies[] = {
      "29 FC FF FF FF FF 07 00",  // 2^31 - 1 regions
      "29 FC 80 80 80 80 08 00",  // 2^31 regions: a negative count
      "48 FF FF FF FF 07 00",     // appData of 2^31 - 1 bytes
      "29 FC 80 80 04 1C 00",     // 65,536 regions in a payload of a few bytes
  };
  for (const char* body : bodies) {
    std::vector<uint8_t> payload = wrap(body);
    g_largestAllocation = 0;
    g_trackAllocations = true;
    Layout layout;
    bool ok = SeiEncoder::decode(payload.data(), payload.size(), layout);
    g_trackAllocations = false;
    EXPECT_FALSE(ok) << body;
    // Even one byte per region would make 65,536 regions reach this limit, so reserving room for
    // the claimed count before reading the elements would be caught.
    EXPECT_LT(g_largestAllocation.load(), 64u * 1024u) << body;
  }
}

// Gives each region values that follow from its index: x is i * 4096, which reads back as i / 16.
// Only odd regions carry zOrder and alpha, so a single payload covers both present and absent
// fields.
std::vector<uint8_t> layoutPayload(int regions, bool canvas = true) {
  Layout layout;
  if (canvas) {
    sei::Canvas c;
    c.__set_width(1280);
    c.__set_height(720);
    c.__set_bgColor(0x102030);
    layout.__set_canvas(c);
  }
  std::vector<sei::Region> list;
  for (int i = 0; i < regions; ++i) {
    sei::Region r;
    r.__set_uid(100 + i);
    r.__set_x(i * 4096);
    r.__set_y(8192);
    r.__set_width(16384);
    r.__set_height(32768);
    r.__set_renderMode(1);
    if (i % 2) {
      r.__set_zOrder(i);
      r.__set_alpha(i * 30);
    }
    list.push_back(r);
  }
  layout.__set_regions(list);
  layout.__set_ts(1234);
  std::vector<uint8_t> out;
  SeiEncoder encoder;
  EXPECT_TRUE(encoder.do_encode(layout, out));
  return out;
}

TEST(DecodeSeiLayout, TwelveRegionsGiveTheFirstNine) {
  log_lines logs;
  std::vector<uint8_t> payload = layoutPayload(12);
  layout_info info;
  ASSERT_TRUE(decode_sei_layout(payload.data(), static_cast<unsigned>(payload.size()), &info));
  EXPECT_EQ(info.ts, 1234);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  EXPECT_EQ(info.bgnd, 0x102030);
  ASSERT_EQ(info.region_count, 9);
  // The nine kept regions are the first nine in payload order. Region 3, for example, has uid 103,
  // x 0.1875, zorder 3 and alpha 90, while region 4 falls back to zorder 0 and alpha 255.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const layout_region& r = info.regions[i];
    EXPECT_EQ(r.uid, 100u + i);
    EXPECT_DOUBLE_EQ(r.x, i / 16.0);
    EXPECT_DOUBLE_EQ(r.y, 0.125);
    EXPECT_DOUBLE_EQ(r.width, 0.25);
    EXPECT_DOUBLE_EQ(r.height, 0.5);
    // The payload has renderMode 1 in every region, but the record reads 0.
    EXPECT_EQ(r.render_mode, 0);
    EXPECT_EQ(r.zorder, i % 2 ? i : 0);
    EXPECT_EQ(r.alpha, i % 2 ? i * 30 : 255);
  }
  // One line per region of the payload.
  EXPECT_EQ(logs.with("Layout: { client ms: 1234, canvas: { width: 1280, height: 720, bgnd: "
                      "1056816 }, Regions: [ ")
                .size(),
            12u);
}

TEST(DecodeSeiLayout, AbsentPartsTakeTheirAbsentValues) {
  log_lines logs;
  // No canvas, no ts, one region with only a uid, one with nothing, one with alpha 0x1_0040.
  std::vector<sei::Region> regions(3);
  regions[0].__set_uid(7);
  regions[2].__set_uid(8);
  regions[2].__set_alpha(0x10040);
  apache::thrift::protocol::TCompactProtocolFactoryT<apache::thrift::transport::TMemoryBuffer>
      factory;
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  auto proto = factory.getProtocol(buffer);
  // Written by hand so that ts (a default field) is left out as an older sender might.
  proto->writeStructBegin("VideoCompositingLayout");
  proto->writeFieldBegin("regions", apache::thrift::protocol::T_LIST, 2);
  proto->writeListBegin(apache::thrift::protocol::T_STRUCT, 3);
  for (auto& r : regions) {
    proto->writeStructBegin("Region");
    if (r.uid != 0) {  // the setter of a default field leaves its flag alone
      proto->writeFieldBegin("uid", apache::thrift::protocol::T_I32, 1);
      proto->writeI32(r.uid);
      proto->writeFieldEnd();
    }
    if (r.__isset.alpha) {
      proto->writeFieldBegin("alpha", apache::thrift::protocol::T_I32, 8);
      proto->writeI32(r.alpha);
      proto->writeFieldEnd();
    }
    proto->writeFieldStop();
    proto->writeStructEnd();
  }
  proto->writeListEnd();
  proto->writeFieldEnd();
  proto->writeFieldStop();
  proto->writeStructEnd();
  std::string body = buffer->getBufferAsString();
  // wrap() takes hex text, so the raw Thrift bytes are turned into hex first.
  std::vector<uint8_t> payload = wrap(hexOf(body));

  layout_info info;
  info.regions[1].uid = 55;  // overwritten: a region without uid gets uid 0 and the absent values
  info.regions[1].x = 0.75;
  ASSERT_TRUE(decode_sei_layout(payload.data(), static_cast<unsigned>(payload.size()), &info));
  // Absent numbers do not share one default: ts and the canvas size become -1, the background 0, a
  // region's width and height 1.0 and its alpha 255.
  EXPECT_EQ(info.ts, -1);
  EXPECT_EQ(info.width, -1);
  EXPECT_EQ(info.height, -1);
  EXPECT_EQ(info.bgnd, 0);
  ASSERT_EQ(info.region_count, 3);
  EXPECT_EQ(info.regions[0].uid, 7u);
  EXPECT_EQ(info.regions[0].x, 0.0);
  EXPECT_EQ(info.regions[0].width, 1.0);
  EXPECT_EQ(info.regions[0].height, 1.0);
  EXPECT_EQ(info.regions[0].alpha, 255);
  EXPECT_EQ(info.regions[0].zorder, 0);
  EXPECT_EQ(info.regions[1].uid, 0u);
  EXPECT_EQ(info.regions[1].x, 0.0);
  EXPECT_EQ(info.regions[1].alpha, 255);
  // 0x10040 keeps only 0x40, which is 64.
  EXPECT_EQ(info.regions[2].alpha, 64);  // low 16 bits
  EXPECT_EQ(
      logs.with("Layout: { client ms: NotSet, canvas: NotSet }, Regions: [ { uid: 7, x: NotSet")
          .size(),
      1u);

  // A payload with an empty region list: true, nothing counted, nothing logged per region.
  Layout empty;
  empty.__set_regions({});
  std::vector<uint8_t> out;
  SeiEncoder encoder;
  ASSERT_TRUE(encoder.do_encode(empty, out));
  // The three-region decode above also logged, so its lines are dropped before checking that none
  // are added.
  logs.clear();
  ASSERT_TRUE(decode_sei_layout(out.data(), static_cast<unsigned>(out.size()), &info));
  // info still held a count of 3 from the earlier decode, so the 0 shows that it was overwritten.
  EXPECT_EQ(info.region_count, 0);
  EXPECT_TRUE(logs.with("Layout:").empty());
}

TEST(DecodeSeiLayout, AnInvalidPayloadIsLoggedAsHexAndLeavesTheRecord) {
  log_lines logs;
  // Debug output is enabled because the test also looks for the line that gives the two lengths.
  commons::log_config::set_log_filters(0x0F | commons::log_debug);
  std::vector<uint8_t> payload =
      payloadOf("12 00 01 00 1C 15 80 0A 15 D0 05 00 19 0C 16 00 00");  // one too long
  layout_info info;
  // An arbitrary marker: finding 42 afterwards shows that a refused payload does not touch the
  // caller's record.
  info.region_count = 42;
  EXPECT_FALSE(decode_sei_layout(payload.data(), static_cast<unsigned>(payload.size()), &info));
  EXPECT_EQ(info.region_count, 42);
  auto warnings = logs.with("Failed to parse the layout data: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, commons::log_warning);
  EXPECT_EQ(warnings[0].text,
            "Failed to parse the layout data: 12 00 01 00 1C 15 80 0A 15 D0 05 00 19 0C 16 00 00 ");
  EXPECT_EQ(logs.with("[sei] invalid SEI data: buffer lenth=17, expected length in header=18, "
                      "encoding type=1")
                .size(),
            1u);

  // A null pointer with length 0 is refused in the same way, and its hex dump is empty, so the
  // logged text ends after the prefix.
  EXPECT_FALSE(decode_sei_layout(nullptr, 0, &info));
  EXPECT_EQ(logs.with("Failed to parse the layout data: ").back().text,
            "Failed to parse the layout data: ");
}

TEST(DecodeSeiLayout, RandomPayloadsReadNothingPastTheirEnd) {
  std::vector<uint8_t> valid = layoutPayload(3);
  // The generator is given a valid payload to work from.
  random_inputs inputs(std::string(valid.begin(), valid.end()));
  int decodedCount = 0;
  for (int i = 0; i < kRandomBuffers; ++i) {
    std::string in = inputs.next();
    // Half the time the header is made to match, so the Thrift reader gets the rest.
    if (in.size() >= 4 && (i & 1)) {
      in[0] = static_cast<char>(in.size() & 0xFF);
      in[1] = static_cast<char>(in.size() >> 8);
      in[2] = 1;
    }
    layout_info info;
    decodedCount += decodeExact(in, [&](const char* d, size_t n) {
      // Empty input is passed as a null pointer, which covers that case as well.
      return decode_sei_layout(n ? d : nullptr, static_cast<unsigned>(n), &info);
    });
    // Holds for failed decodes too, since each round starts with a new record.
    ASSERT_LE(info.region_count, 9);
  }
  // Guards against a run in which every input was refused at the header and the field reader was
  // never exercised.
  EXPECT_GT(decodedCount, 0);
}

TEST(DecodeSeiLayout, APayloadOfTheLibraryDecodesToTheHostsRegions) {
  // The host layout stores a pointer to this array, so the array has to stay alive until the
  // encode call returns.
  recording::VideoMixingLayout::Region regions[3];
  for (int i = 0; i < 3; ++i) {
    regions[i].uid = 1000u + i;
    // Multiples of 0.25 are whole numbers of 1/65536 steps, so they survive the round trip without
    // loss.
    regions[i].x = 0.25 * i;
    regions[i].y = 0.5;
    regions[i].width = 0.25;
    regions[i].height = 0.5;
    regions[i].zOrder = i;
    regions[i].alpha = i == 1 ? 0.5 : 1.0;
  }
  recording::VideoMixingLayout host;
  host.canvasWidth = 640;
  host.canvasHeight = 480;
  host.backgroundColor = "#FF0000";
  host.regionCount = 3;
  host.regions = regions;
  std::vector<uint8_t> payload;
  std::string logdir;
  ASSERT_TRUE(recording::encodeMixingLayout(host, payload, logdir));

  layout_info info;
  ASSERT_TRUE(decode_sei_layout(payload.data(), static_cast<unsigned>(payload.size()), &info));
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 480);
  EXPECT_EQ(info.bgnd, 0xFF0000);
  ASSERT_EQ(info.region_count, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(info.regions[i].uid, 1000u + i);
    EXPECT_DOUBLE_EQ(info.regions[i].x, 0.25 * i);
    EXPECT_DOUBLE_EQ(info.regions[i].y, 0.5);
    EXPECT_DOUBLE_EQ(info.regions[i].width, 0.25);
    EXPECT_DOUBLE_EQ(info.regions[i].height, 0.5);
    EXPECT_EQ(info.regions[i].zorder, i);
    // Alpha is the one lossy value here: 0.5 becomes 127 in the 0 to 255 range.
    EXPECT_EQ(info.regions[i].alpha, i == 1 ? 127 : 255);
  }
}

}  // namespace
}  // namespace testing
}  // namespace rtc
}  // namespace tavro
