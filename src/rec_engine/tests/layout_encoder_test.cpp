/*
 * Checks encodeMixingLayout by encoding layouts and reading the bytes back with Thrift's generated
 * type, so most expectations concern decoded values and whether optional fields are present. The
 * encode helper builds the output, and read_back checks its four-byte header before handing the
 * rest to the compact protocol. One test pins the exact bytes instead, which also catches a change
 * that both encoder and reader would accept. The last test calls the encoder directly, because it
 * needs the failure result and an output vector it has filled beforehand.
 */
#include "rec_engine/layout_encoder.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sei_info_types.h"
#include "syslog_capture.h"

namespace {

using namespace tavro::recording;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::transport::TMemoryBuffer;
using tavro::rtc::sei::VideoCompositingLayout;

// Reads an encoder output back with Thrift's own compact protocol.
VideoCompositingLayout read_back(const std::vector<uint8_t>& out) {
  EXPECT_GE(out.size(), 4u);
  // The first two bytes hold the total size, low byte first, with the header itself counted: a
  // 17-byte output starts with 0x11 0x00.
  EXPECT_EQ(out[0] | (out[1] << 8), static_cast<int>(out.size()));
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], 0);
  // TMemoryBuffer only observes these bytes by default, so out has to outlive the read. The cast
  // is there because its constructor takes a non-const pointer; reading does not modify the data.
  auto buffer = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(out.data()) + 4,
                                                static_cast<uint32_t>(out.size() - 4));
  TCompactProtocol protocol(buffer);
  VideoCompositingLayout layout;
  EXPECT_GT(layout.read(&protocol), 0u);
  return layout;
}

std::vector<uint8_t> encode(const VideoMixingLayout& layout) {
  std::vector<uint8_t> out;
  std::string logdir;
  EXPECT_TRUE(encodeMixingLayout(layout, out, logdir));
  return out;
}

TEST(EncodeMixingLayout, CanvasWithoutColourIsTheKnownPayload) {
  VideoMixingLayout layout;
  layout.canvasWidth = 640;
  layout.canvasHeight = 360;
  std::vector<uint8_t> expected = {0x11, 0x00, 0x01, 0x00, 0x1C, 0x15, 0x80, 0x0A, 0x15,
                                   0xD0, 0x05, 0x00, 0x19, 0x0C, 0x16, 0x00, 0x00};
  EXPECT_EQ(encode(layout), expected);
  VideoCompositingLayout back = read_back(encode(layout));
  std::ostringstream printed;
  back.canvas.printTo(printed);
  // The printed form tells an absent colour from a colour of 0, which comparing the value alone
  // would not.
  EXPECT_EQ(printed.str(), "Canvas(width=640, height=360, bgColor=<null>)");
}

TEST(EncodeMixingLayout, RegionsCanvasAndAppDataReadBackWithThrift) {
  tavro::testing::syslog_capture logs;
  VideoMixingLayout::Region regions[2];
  regions[0].uid = 4294967295u;
  regions[0].x = 0.5;
  regions[0].y = 0.25;
  regions[0].width = 1.0;
  regions[0].height = 0.5;
  regions[0].zOrder = 0;
  regions[0].alpha = 0.0;
  regions[0].renderMode = 1;
  regions[1].uid = 7;
  regions[1].x = 0.0;
  regions[1].y = 0.75;
  regions[1].width = 0.3333;
  regions[1].height = 0.25;
  regions[1].zOrder = 3;
  regions[1].alpha = 0.5;
  regions[1].renderMode = 2;
  VideoMixingLayout layout;
  layout.canvasWidth = 1280;
  layout.canvasHeight = 720;
  layout.backgroundColor = "#000000";
  layout.regionCount = 2;
  layout.regions = regions;
  layout.appData = "hello";
  layout.appDataLength = 999;  // not consulted

  VideoCompositingLayout back = read_back(encode(layout));
  ASSERT_TRUE(back.__isset.canvas);
  EXPECT_EQ(back.canvas.width, 1280);
  EXPECT_EQ(back.canvas.height, 720);
  // Black converts to 0 and must still be present, so presence follows from the text being valid,
  // not from a nonzero value.
  ASSERT_TRUE(back.canvas.__isset.bgColor);
  EXPECT_EQ(back.canvas.bgColor, 0);
  EXPECT_EQ(back.ts, 0);
  ASSERT_TRUE(back.__isset.appData);
  EXPECT_EQ(back.appData, "hello");
  ASSERT_EQ(back.regions.size(), 2u);
  const auto& r0 = back.regions[0];
  // The field is a signed 32-bit integer, so the largest unsigned uid reads back as -1 with the
  // same bits.
  EXPECT_EQ(r0.uid, -1);
  // Coordinates and sizes are scaled by 65536: 0.5 becomes 32768 and 1.0 becomes 65536.
  EXPECT_EQ(r0.x, 32768);
  EXPECT_EQ(r0.y, 16384);
  EXPECT_EQ(r0.width, 65536);
  EXPECT_EQ(r0.height, 32768);
  EXPECT_EQ(r0.renderMode, 1);
  // A zOrder of 0 and an alpha of 0.0 are left out of the payload; the second region shows both
  // fields present when nonzero.
  EXPECT_FALSE(r0.__isset.zOrder);
  EXPECT_FALSE(r0.__isset.alpha);
  const auto& r1 = back.regions[1];
  EXPECT_EQ(r1.uid, 7);
  EXPECT_EQ(r1.width, static_cast<int32_t>(0.3333 * 65536.0));
  EXPECT_EQ(r1.renderMode, 2);
  ASSERT_TRUE(r1.__isset.zOrder);
  EXPECT_EQ(r1.zOrder, 3);
  ASSERT_TRUE(r1.__isset.alpha);
  // 0.5 * 255 is 127.5, and the fraction is dropped.
  EXPECT_EQ(r1.alpha, 127);
  // The log line shows the uid unsigned, unlike the -1 in the payload.
  EXPECT_EQ(logs.count("  user 0: uid 4294967295 x/y/z 0.500000/0.250000/0 width/height "
                       "1.000000/0.500000 alpha 0.000000 render mode 1"),
            1u);
  EXPECT_EQ(logs.count("  user 1: uid 7 "), 1u);
}

TEST(EncodeMixingLayout, UnsetAndEmptyFields) {
  VideoMixingLayout layout;
  // A negative canvas size is written as 0.
  layout.canvasWidth = -5;
  layout.canvasHeight = 0;
  layout.appData = "";
  VideoCompositingLayout back = read_back(encode(layout));
  ASSERT_TRUE(back.__isset.canvas);
  EXPECT_EQ(back.canvas.width, 0);
  EXPECT_EQ(back.canvas.height, 0);
  EXPECT_FALSE(back.canvas.__isset.bgColor);
  EXPECT_TRUE(back.regions.empty());
  EXPECT_TRUE(back.__isset.appData);
  EXPECT_EQ(back.appData, "");

  // A null pointer omits the field, while the empty string above is sent as a present, empty
  // value.
  layout.appData = nullptr;
  EXPECT_FALSE(read_back(encode(layout)).__isset.appData);
}

TEST(EncodeMixingLayout, BackgroundColourOnlyFromSevenCharacterHexText) {
  struct row {
    const char* text;
    bool set;
    int32_t value;
  };
  // The rejected rows each break one condition: six or eight characters, seven without the leading
  // '#', a non-hex digit, empty text and null.
  const row rows[] = {
      {"#A1b2C3", true, 0xA1B2C3}, {"#a1B2c3", true, 0xA1B2C3}, {"#FFFFFF", true, 0xFFFFFF},
      {"#12345", false, 0},        {"#1234567", false, 0},      {"1234567", false, 0},
      {"#12345g", false, 0},       {"", false, 0},              {nullptr, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text != nullptr ? r.text : "<null>");
    VideoMixingLayout layout;
    layout.backgroundColor = r.text;
    VideoCompositingLayout back = read_back(encode(layout));
    EXPECT_EQ(back.canvas.__isset.bgColor, r.set);
    if (r.set) {
      EXPECT_EQ(back.canvas.bgColor, r.value);
    }
  }
}

TEST(EncodeMixingLayout, AlphaAndCoordinateConversions) {
  struct row {
    double value;   // used as alpha and as x
    bool alpha_set;
    int32_t alpha;
    int32_t x;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Alpha is limited to 0..255, whereas x may go outside 0..1 and stops only at the int32_t
  // limits. Fractions are cut toward zero: -0.2 * 65536 is -13107.2 and gives -13107. Whether
  // alpha is sent depends on the input before limiting, so -0.2 is present as 0 while 0.0 is
  // absent. NaN leaves alpha out and makes x 0.
  const row rows[] = {
      {1.0, true, 255, 65536},
      {1.5, true, 255, 98304},
      {-0.2, true, 0, -13107},
      {0.5, true, 127, 32768},
      {0.0, false, 0, 0},
      {1e12, true, 255, INT32_MAX},
      {-inf, true, 0, INT32_MIN},
      {nan, false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    VideoMixingLayout::Region region;
    region.alpha = r.value;
    region.x = r.value;
    VideoMixingLayout layout;
    layout.regionCount = 1;
    layout.regions = &region;
    VideoCompositingLayout back = read_back(encode(layout));
    ASSERT_EQ(back.regions.size(), 1u);
    EXPECT_EQ(back.regions[0].__isset.alpha, r.alpha_set);
    if (r.alpha_set) {
      EXPECT_EQ(back.regions[0].alpha, r.alpha);
    }
    EXPECT_EQ(back.regions[0].x, r.x);
  }
}

// The length field has 16 bits: 65535 bytes is the largest payload.
TEST(EncodeMixingLayout, RefusesAnEncodingLongerThanTheLengthField) {
  std::string logdir;
  VideoMixingLayout layout;
  std::string app(60000, 'a');
  layout.appData = app.c_str();
  std::vector<uint8_t> out;
  ASSERT_TRUE(encodeMixingLayout(layout, out, logdir));
  // The first encoding measures the overhead, and the text then grows by exactly the bytes left.
  // This works because the compact protocol's length prefix takes three bytes both at 60000 and at
  // the final size, so the overhead stays constant.
  app.append(65535 - out.size(), 'a');
  // Appending may reallocate the string, so the pointer is fetched again after each change.
  layout.appData = app.c_str();
  // out still holds the previous encoding; the exact size below shows that it is replaced, not
  // appended to.
  ASSERT_TRUE(encodeMixingLayout(layout, out, logdir));
  EXPECT_EQ(out.size(), 65535u);
  EXPECT_EQ(read_back(out).appData.size(), app.size());

  app.push_back('a');
  layout.appData = app.c_str();
  // One more character would make 65536 bytes. The marker bytes show that a refused encoding
  // leaves the caller's vector untouched.
  std::vector<uint8_t> kept = {9, 9};
  EXPECT_FALSE(encodeMixingLayout(layout, kept, logdir));
  EXPECT_EQ(kept, (std::vector<uint8_t>{9, 9}));
}

}  // namespace
