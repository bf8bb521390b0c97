/*
 * Checks the SPS parser and the NAL unit helpers against results worked out by hand. For most SPS
 * tests buildSps writes field values into an escaped NAL, and parse_sps must return the matching
 * size, or -1 for a malformed set. The NAL tests use literal bytes: next_nal_unit walks them, each
 * search starting where the last unit ended, and to_length_prefixed converts them into a buffer
 * sized by max_length_prefixed_size.
 */
#include "corvane/h264_bitstream.h"

#include <gtest/gtest.h>

#include <vector>

#include "h264_sps_builder.h"

namespace h264 = tavro::recording::h264;

namespace {

using corvane_test::buildSps;
using corvane_test::SpsFields;

struct SizeCase {
  const char* name;
  SpsFields fields;
  int width;
  int height;
};

// Both counts are stored minus one in units of 16 samples, so 79 and 44 mean 80 * 16 = 1280 by 45
// * 16 = 720. A height unit doubles to 32 rows once frame_mbs_only is cleared.
SpsFields fields(uint32_t profile, uint32_t w_mbs, uint32_t h_units) {
  SpsFields f;
  f.profile = profile;
  f.width_mbs_minus1 = w_mbs;
  f.height_units_minus1 = h_units;
  return f;
}

// Two crop offsets of 4095 in a row put 24 zero bits together: the NAL needs
// emulation-prevention bytes.
SpsFields escapedFields() {
  // 768 * 16 = 12288 samples each way, less 4095 offsets of 2 samples, leaves 4098. With these
  // field widths the zeros fill two whole bytes and the next byte is 01, so unescaped they would
  // read as a start code.
  SpsFields f = fields(66, 767, 767);
  f.crop[1] = 4095;
  f.crop[2] = 4095;
  return f;
}

TEST(H264Sps, ParsesPictureSizes) {
  std::vector<SizeCase> cases;
  cases.push_back({"baseline 720p, 80x45 macroblocks", fields(66, 79, 44), 1280, 720});
  {
    SpsFields f = fields(100, 119, 67);
    f.crop[3] = 4;
    cases.push_back({"high 1080p, bottom offset 4", f, 1920, 1080});
  }
  {
    SpsFields f = fields(100, 39, 22);
    // The lists and the poc type 1 offsets come before the size fields, so skipping one bit too
    // few or too many would spoil the width and height.
    f.scaling = true;
    f.poc_type = 1;
    f.crop[3] = 4;
    cases.push_back({"scaling lists and poc type 1", f, 640, 360});
  }
  {
    SpsFields f = fields(100, 119, 33);
    // 34 units of 32 rows give 1088; the vertical crop step is now 4, so offset 2 removes 8 lines.
    f.frame_mbs_only = false;
    f.crop[3] = 2;
    cases.push_back({"interlaced 1080, crop unit 4", f, 1920, 1080});
  }
  {
    SpsFields f = fields(244, 6, 6);
    f.chroma = 3;
    f.scaling = true;
    f.crop[1] = 12;
    f.crop[3] = 2;
    cases.push_back({"4:4:4 with twelve lists, crop unit 1", f, 100, 110});
  }
  cases.push_back({"zero runs escaped in the NAL", escapedFields(), 4098, 4098});
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> nal = buildSps(c.fields);
    h264::sps_info info;
    ASSERT_EQ(0, h264::parse_sps(nal.data(), nal.size(), &info));
    EXPECT_EQ(c.width, info.width);
    EXPECT_EQ(c.height, info.height);
    EXPECT_EQ(static_cast<int>(c.fields.profile), info.profile_idc);
    EXPECT_EQ(static_cast<int>(c.fields.level), info.level_idc);
  }
}

TEST(H264Sps, FixtureReallyCarriesEmulationPrevention) {
  const std::vector<uint8_t> nal = buildSps(escapedFields());
  bool escaped = false;
  // Starts at 2 to look back at two zeros, and stops before the last byte so that the 3 found has
  // a byte after it.
  for (size_t i = 2; i + 1 < nal.size(); ++i) {
    if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3) escaped = true;
  }
  EXPECT_TRUE(escaped);
}

TEST(H264Sps, TruncatedSetsFailOrKeepTheirSize) {
  const std::vector<uint8_t> good = buildSps(fields(100, 79, 44));
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    // Exactly `len` bytes on the heap, so ASan reports any read past them.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(len));
    h264::sps_info info;
    const int r = h264::parse_sps(cut.empty() ? nullptr : cut.data(), cut.size(), &info);
    // The whole set is 11 bytes. Seven bytes end one bit into the width code, so no size can be
    // known yet.
    if (len < 8) {
      EXPECT_EQ(-1, r);
    }
    if (r == 0) {
      EXPECT_EQ(1280, info.width);
      EXPECT_EQ(720, info.height);
    }
  }
}

TEST(H264Sps, RejectsMalformedSets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> nal;
  };
  std::vector<Case> cases;
  cases.push_back({"three bytes", {0x67, 0x42, 0xC0}});
  cases.push_back({"not an SPS", std::vector<uint8_t>{0x68, 0x42, 0xC0, 0x1F, 0xFF}});
  // Without the two escape bytes six zero bytes remain, and an Exp-Golomb code never finds its
  // leading 1 bit.
  cases.push_back({"all zero bits", std::vector<uint8_t>{0x67, 0x42, 0xC0, 0x1F, 0, 0, 3, 0, 0, 3, 0, 0}});
  {
    SpsFields f = fields(66, 79, 44);
    f.sps_id = 40;
    cases.push_back({"sps id above 31", buildSps(f)});
  }
  cases.push_back({"width beyond the limit", buildSps(fields(66, 5000, 44))});
  {
    SpsFields f = fields(66, 0, 0);
    // Offset 8 times 2 samples takes away all 16 columns of the single macroblock.
    f.crop[0] = 8;
    cases.push_back({"cropped to nothing", buildSps(f)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.nal.size()));
    h264::sps_info info;
    // A copy of exactly the given size, so ASan sees any over-read.
    std::vector<uint8_t> exact(c.nal);
    EXPECT_EQ(-1, h264::parse_sps(exact.empty() ? nullptr : exact.data(), exact.size(), &info));
  }
}

TEST(H264Nal, FindsUnitsBehindThreeAndFourByteStartCodes) {
  const std::vector<uint8_t> au = {0xAA,                          // garbage before the first code
                                   0, 0, 0, 1, 0x67, 1, 2, 0,     // SPS with a trailing zero
                                   0, 0, 1, 0x68, 3,              // PPS
                                   0, 0, 0, 1, 0x65, 9, 0, 0, 1, 7};  // IDR slice runs to the end
  h264::nal_unit sps, pps, slice, none;
  ASSERT_TRUE(h264::next_nal_unit(au.data(), au.size(), 0, &sps));
  EXPECT_EQ(7, sps.type);
  EXPECT_EQ(5u, sps.offset);
  EXPECT_EQ(3u, sps.size);
  ASSERT_TRUE(h264::next_nal_unit(au.data(), au.size(), sps.offset + sps.size, &pps));
  EXPECT_EQ(8, pps.type);
  EXPECT_EQ(2u, pps.size);
  ASSERT_TRUE(h264::next_nal_unit(au.data(), au.size(), pps.offset + pps.size, &slice));
  EXPECT_EQ(5, slice.type);
  // The 0, 0, 1 inside the IDR slice does not end it: bytes 18 to 23 all belong to this unit.
  EXPECT_EQ(au.size() - slice.offset, slice.size);
  const std::vector<uint8_t> no_code = {0, 0, 2, 0x65, 0, 1};
  EXPECT_FALSE(h264::next_nal_unit(no_code.data(), no_code.size(), 0, &none));
  EXPECT_FALSE(h264::next_nal_unit(nullptr, 0, 0, &none));
}

TEST(H264Nal, RewritesStartCodesAsFourByteLengths) {
  // Here the first IDR slice does end at the next start code, unlike in next_nal_unit. The three
  // three-byte codes grow by one each, taking 23 bytes to 26.
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3,
                                   0, 0, 1, 0x65, 9, 8, 0, 0, 1, 0x65, 4};
  std::vector<uint8_t> out(h264::max_length_prefixed_size(au.size()));
  const size_t n = h264::to_length_prefixed(au.data(), au.size(), out.data());
  const std::vector<uint8_t> expected = {0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3,
                                         0, 0, 0, 3, 0x65, 9, 8, 0, 0, 0, 2, 0x65, 4};
  ASSERT_EQ(expected.size(), n);
  EXPECT_EQ(expected, std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)));

  // Worst case growth: nothing but three-byte codes and one-byte units.
  std::vector<uint8_t> dense;
  for (int i = 0; i < 100; ++i) dense.insert(dense.end(), {0, 0, 1, 0x09});
  std::vector<uint8_t> dense_out(h264::max_length_prefixed_size(dense.size()));
  EXPECT_EQ(500u, h264::to_length_prefixed(dense.data(), dense.size(), dense_out.data()));

  const std::vector<uint8_t> none = {1, 2, 3, 4};
  EXPECT_EQ(0u, h264::to_length_prefixed(none.data(), none.size(), out.data()));
}

}  // namespace
