/*
 * Builds a sample layout message, encodes it to a frame and decodes that frame again through the
 * bound handler. One test pins the byte layout and the other the round trip. Both rely on
 * sample(), whose values are picked to expose lossy encoding, and the round trip also feeds
 * receive() cut and random frames.
 */
#include "call_engine/cmd_sei_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace testing {
namespace {

using protocol::CmdSeiLayout;
using protocol::PSeiRegion;

// True only if the handler ran, which is how a rejected frame shows: decoding that fails never
// reaches the lambda. A null out skips the copy.
bool receive(const std::string& frame, CmdSeiLayout* out) {
  bool called = false;
  commons::bind_handler<CmdSeiLayout> handler(
      [&](CmdSeiLayout& p, const commons::ip::sockaddr_t*, bool) {
        called = true;
        if (out) *out = p;
      });
  decodeExact(frame, [&](const char* data, size_t n) {
    commons::unpacker u(data, static_cast<uint16_t>(n), n >= 2 ? 2 : 0);
    handler(u, nullptr, false);
    return called;
  });
  return called;
}

CmdSeiLayout sample() {
  CmdSeiLayout cmd;
  cmd.canvasWidth = 640;
  cmd.canvasHeight = -1;
  cmd.backgroundColor = "#00FF7f";
  // The explicit length 3 keeps the embedded NUL; building from the literal alone would stop after
  // "a".
  cmd.appData = std::string("a\0b", 3);
  PSeiRegion r;
  r.uid = 0xFFFFFFFE;
  r.x = 0.25;
  r.y = -0.0;
  r.width = 0.5;
  r.height = std::numeric_limits<double>::infinity();
  r.zOrder = -3;
  r.alpha = 0.75;
  r.renderMode = 2;
  cmd.regions = {r, PSeiRegion()};
  return cmd;
}

// A region's 52 bytes are uid 4, four doubles 32, zOrder 4, alpha 8 and renderMode 4. Two regions
// with empty strings give 6 + 14 + 104 = 124 bytes.
TEST(CmdSeiLayout, BodyIsFourteenBytesAndFiftyTwoPerRegion) {
  CmdSeiLayout empty;
  EXPECT_EQ(frameOf(empty).size(), 6u + 14u);
  EXPECT_EQ(hexOf(frameOf(empty)), "14 00 00 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  CmdSeiLayout two = sample();
  two.backgroundColor.clear();
  two.appData.clear();
  EXPECT_EQ(frameOf(two).size(), 6u + 14u + 2 * 52u);
  // x of the first region: binary64 0.25 little-endian at body offset 14 + 4.
  EXPECT_EQ(hexOf(frameOf(two).substr(6 + 18, 8)), "00 00 00 00 00 00 D0 3F");
}

TEST(CmdSeiLayout, MarshallAndUnmarshallAreInverses) {
  CmdSeiLayout sent = sample();
  std::string frame = frameOf(sent);
  CmdSeiLayout got;
  ASSERT_TRUE(receive(frame, &got));
  EXPECT_EQ(got.canvasWidth, 640);
  EXPECT_EQ(got.canvasHeight, -1);
  EXPECT_EQ(got.backgroundColor, "#00FF7f");
  EXPECT_EQ(got.appData, std::string("a\0b", 3));
  ASSERT_EQ(got.regions.size(), 2u);
  EXPECT_EQ(got.regions[0].uid, 0xFFFFFFFEu);
  EXPECT_EQ(got.regions[0].x, 0.25);
  // -0.0 == 0.0 holds, so only the sign bit shows that the sign survived.
  EXPECT_TRUE(std::signbit(got.regions[0].y));
  EXPECT_EQ(got.regions[0].width, 0.5);
  EXPECT_TRUE(std::isinf(got.regions[0].height));
  EXPECT_EQ(got.regions[0].zOrder, -3);
  EXPECT_EQ(got.regions[0].alpha, 0.75);
  EXPECT_EQ(got.regions[0].renderMode, 2);
  EXPECT_EQ(frameOf(got), frame);

  // Each proper prefix, from 0 bytes to one short of the frame, must be refused.
  for (size_t n = 0; n < frame.size(); ++n) EXPECT_FALSE(receive(frame.substr(0, n), nullptr)) << n;
  random_inputs inputs(frame);
  for (int i = 0; i < kRandomBuffers; ++i) receive(inputs.next(), nullptr);
}

}  // namespace
}  // namespace testing
}  // namespace rtc
}  // namespace tavro
