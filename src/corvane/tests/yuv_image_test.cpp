// yuv_image: texture files written by the test, read back, and the log lines
// of every refusal.
#include "corvane/yuv_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mixing_test_frames.h"
#include "test_support.h"

namespace corvane_test {
namespace {

using tavro::recording::yuv_image;

// 41 header bytes: the given fields, an A and a C field, the last one
// filling the rest; then the 7 bytes that are not read.
std::string header(const std::string& fields) {
  // The padding goes into the last field and holds no blank, so it leaves the field count alone.
  // With "YUV4MPEG2 W4 H2 F25:1 Ip" in front, the text splits into the seven fields read_header()
  // insists on, and the samples start at byte 48 (41 + 7).
  std::string text = fields + " A1:1 C420";
  text.resize(41, 'x');
  return text + "\nFRAME\n";
}

// Y samples 1, 2, 3, ..., then U from 101 and V from 201.
std::string planes(int w, int h) {
  // In a small picture each value tells its plane and position, so a misplaced row or plane shows
  // up as a wrong number. 4x2 gives Y 1 to 8, U 101 and 102, V 201 and 202; in larger planes the
  // values wrap at 256.
  std::string bytes;
  for (int i = 0; i < w * h; ++i) bytes += static_cast<char>(1 + i);
  for (int i = 0; i < w * h / 4; ++i) bytes += static_cast<char>(101 + i);
  for (int i = 0; i < w * h / 4; ++i) bytes += static_cast<char>(201 + i);
  return bytes;
}

TEST(YuvImage, LoadsThePlanesWithAlignedStrides) {
  TempDir dir;
  // A single-frame YUV4MPEG2 file: a 42-byte stream header line (W, H, F, I,
  // A, C) and its 6-byte frame header.
  const std::string y4m_header = "YUV4MPEG2 W4 H2 F250:1 Ip A10:11 C420jpeg\nFRAME\n";
  // 41 characters, the newline and the 6-byte frame line make 48; the 4x2 picture adds 8 + 2 + 2
  // bytes, which gives the 60 checked below.
  ASSERT_EQ(48u, y4m_header.size());
  writeFile(dir.file("t.yuv"), y4m_header + planes(4, 2));
  ASSERT_EQ(60u, readFile(dir.file("t.yuv")).size());

  yuv_image image(dir.path());
  ASSERT_TRUE(image.load(dir.file("t.yuv")));
  EXPECT_EQ(1u, countInFile(dir.file("recording_sys.log"),
                            "log yuv file " + dir.file("t.yuv") + " success."));
  const tavro::recording::i420_picture& p = image.picture();
  EXPECT_EQ(4u, image.width);
  EXPECT_EQ(2u, image.height);
  EXPECT_EQ(4u, p.width);
  EXPECT_EQ(2u, p.height);
  // Rows of 4 luma and 2 chroma bytes are both padded to 16 in memory, while the file has no
  // padding. The loader therefore has to place each row separately.
  EXPECT_EQ(16, p.y_stride);
  EXPECT_EQ(16, p.u_stride);
  EXPECT_EQ(16, p.v_stride);
  EXPECT_EQ(1, sample(p, 0, 0, 0));
  // Column 3 of row 1 is 1 + 4 + 3 = 8, a value found there only if the second row starts a full
  // stride after the first.
  EXPECT_EQ(8, sample(p, 0, 3, 1));
  EXPECT_EQ(102, sample(p, 1, 1, 0));
  EXPECT_EQ(202, sample(p, 2, 1, 0));

  // Widths in base 0: 0x280 is 640.
  writeFile(dir.file("hex.yuv"), header("YUV4MPEG2 W0x280 H2 F25:1 Ip") + planes(640, 2));
  yuv_image wide(dir.path());
  ASSERT_TRUE(wide.load(dir.file("hex.yuv")));
  EXPECT_EQ(640u, wide.picture().width);
  // Column 10 of the first V row: 201 + 10 = 211.
  EXPECT_EQ(211, sample(wide.picture(), 2, 10, 0));
}

TEST(YuvImage, RefusesDamagedFilesWithTheirMessages) {
  // Y fills bytes 48 to 63, U 64 to 67 and V 68 to 71, which places the cuts below. A short read
  // is noticed only before the next row, so a cut at 62, inside the last Y row, is reported as
  // scalar u, and one at 67, inside the last U row, names no plane.
  const std::string ok4x4 = header("YUV4MPEG2 W4 H4 F25:1 Ip") + planes(4, 4);  // 72 bytes
  // Texts in logged must occur exactly once and those in not_logged not at all, which pins down
  // the step that refused the file as well as the refusal.
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const std::string frame_failed = "fail to read yuv frame";
  const std::string header_failed = "fail to read yuv header";
  const Case cases[] = {
      {"one byte after the V plane",
       header("YUV4MPEG2 W4 H2 F25:1 Ip") + planes(4, 2) + "z",
       {"yuv file is not complete", frame_failed},
       {"eof when reading"}},
      {"ends inside the first Y row",
       ok4x4.substr(0, 50),
       {"eof when reading yuv file", "fail to read scalar y from yuv", frame_failed},
       {"scalar u"}},
      {"ends inside the last Y row",
       ok4x4.substr(0, 62),
       {"eof when reading yuv file", "fail to read scalar u from yuv", frame_failed},
       {"scalar y"}},
      {"ends inside the last U row",
       ok4x4.substr(0, 67),
       {"eof when reading yuv file", frame_failed},
       {"scalar y", "scalar u"}},
      {"ends inside the last V row", ok4x4.substr(0, 71), {"eof when reading yuv file"}, {}},
      {"odd width",
       header("YUV4MPEG2 W641 H2 F25:1 Ip"),
       {"invalid width 641 from yuv header", header_failed},
       {frame_failed}},
      {"zero width", header("YUV4MPEG2 W0 H2 F25:1 Ip"), {"invalid width 0 from yuv header"}, {}},
      {"not a number",
       header("YUV4MPEG2 Wabc H2 F25:1 Ip"),
       {"invalid width 0 from yuv header"},
       {}},
      {"odd height", header("YUV4MPEG2 W4 H3 F25:1 Ip"), {"invalid height 3 from yuv header"}, {}},
      {"six fields",
       header("YUV4MPEG2 W4 H2 F25:1") + planes(4, 2),
       {"fail to parse header info YUV4MPEG2 W4 H2 F25:1 A1:1 C420", header_failed},
       {}},
      {"empty width field", header("YUV4MPEG2  H2 F25:1 Ip"), {"fail to parse header info"}, {}},
      {"shorter than the header",
       "YUV4MPEG2 W4 H2",
       {"fail to parse header info", header_failed},
       {}},
      {"no file", "", {"fail to find yuv file"}, {header_failed, frame_failed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case gives it an empty log, so the counts below cover one load() only.
    TempDir dir;
    if (!c.bytes.empty()) writeFile(dir.file("t.yuv"), c.bytes);
    yuv_image image(dir.path());
    EXPECT_FALSE(image.load(dir.file("t.yuv")));
    // Nothing was loaded before, and read_frame() swaps its picture in only after the last check,
    // so no partly read planes may show here.
    EXPECT_FALSE(image.picture().drawable());
    const std::string log = dir.file("recording_sys.log");
    for (const std::string& text : c.logged) EXPECT_EQ(1u, countInFile(log, text)) << text;
    for (const std::string& text : c.not_logged) EXPECT_EQ(0u, countInFile(log, text)) << text;
    EXPECT_EQ(0u, countInFile(log, "success"));
  }
}

TEST(YuvImage, FailedLoadKeepsThePreviousPicture) {
  TempDir dir;
  writeFile(dir.file("good.yuv"), header("YUV4MPEG2 W4 H2 F25:1 Ip") + planes(4, 2));
  // The extra byte passes the header and all row reads and fails only at the final length check,
  // the latest point at which a load can still be refused.
  writeFile(dir.file("bad.yuv"), header("YUV4MPEG2 W4 H2 F25:1 Ip") + planes(4, 2) + "z");
  yuv_image image(dir.path());
  ASSERT_TRUE(image.load(dir.file("good.yuv")));
  EXPECT_FALSE(image.load(dir.file("bad.yuv")));
  EXPECT_TRUE(image.picture().drawable());
  // Column 2 of row 1 in the good file: 1 + 4 + 2 = 7.
  EXPECT_EQ(7, sample(image.picture(), 0, 2, 1));
}

}  // namespace
}  // namespace corvane_test
