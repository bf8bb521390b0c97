/*
 * Tests ParserH264 on whole access units, both from x264 and built by hand. The x264 streams show
 * that slice types, picture sizes and the handling of losses agree with a real encoder; the
 * hand-made units reach limits and errors one field at a time. Throughout, 0 means parsed, -1
 * broken data and -2 syntax outside the supported subset. The parser keeps parameter sets and
 * slice state between calls, so the order of the Parse calls inside a test matters.
 * SliceHeaderTest provides a parser that has already seen an SPS, a PPS and an IDR picture.
 */
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "h264_builder.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using test::Bytes;
using test::SyntaxWriter;

int Parse(ParserH264* parser, const Bytes& unit) {
  return parser->ParseFrame(unit.data(), static_cast<int>(unit.size()));
}

int ExpectedSliceType(test::PictureType type) {
  switch (type) {
    case test::PictureType::kIdr:
    case test::PictureType::kI:
      return kSliceI;
    case test::PictureType::kP:
      return kSliceP;
    default:
      return kSliceB;
  }
}

TEST(ParserH264, ParsesX264StreamsOfEverySize) {
  struct Case {
    int width;
    int height;
    const char* profile;
    // Pictures are coded in whole macroblocks of 16 rows: 1080 rows need 68 of them, 1088 rows,
    // and cropping takes the rest away.
    int coded_height;
  };
  const Case cases[] = {
      {640, 480, "high", 480}, {640, 480, "baseline", 480},
      {1280, 720, "high", 720}, {1920, 1080, "high", 1088}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.profile);
    test::X264Config config;
    config.width = c.width;
    config.height = c.height;
    config.profile = c.profile;
    const std::vector<test::EncodedUnit> units = test::EncodeClip(config, 33);
    // One parser for the whole stream, since later units may rely on the parameter sets of earlier
    // ones.
    ParserH264 parser;
    int idr_count = 0;
    for (const test::EncodedUnit& unit : units) {
      ASSERT_EQ(Parse(&parser, unit.bytes), 0) << "picture " << unit.index;
      ASSERT_TRUE(parser.slice().valid);
      EXPECT_EQ(parser.SliceType(), ExpectedSliceType(unit.type)) << "picture " << unit.index;
      EXPECT_EQ(parser.slice().idr_pic_flag, unit.type == test::PictureType::kIdr);
      if (unit.type == test::PictureType::kIdr) ++idr_count;
    }
    // The clip of 33 pictures is long enough to include a second IDR picture, so the parser is
    // also tested past a restart of the sequence.
    EXPECT_EQ(idr_count, 2);
    const SpsH264* sps = parser.sps(0);
    ASSERT_NE(sps, nullptr);
    EXPECT_EQ(sps->width, c.width);
    EXPECT_EQ(sps->height, c.height);
    EXPECT_EQ(16 * (sps->pic_height_in_map_units_minus1 + 1), c.coded_height);
    EXPECT_EQ(sps->num_ref_frames, 1);
    EXPECT_EQ(sps->profile_idc, std::string(c.profile) == "high" ? 100 : 66);
    ASSERT_NE(parser.pps(0), nullptr);
  }
}

// x264 with two or three reference frames: P slices with more than one active reference lie
// outside the parser's subset, and the reference model cannot follow them. The receiver then
// follows frame_num alone: an intact stream is decodable, and from a lost frame on nothing is
// until the next IDR picture, also where frame_num (counted modulo 16) comes round again to
// the successor of the last frame before the loss.
TEST(ParserH264, MoreThanOneReferenceIsOutsideTheSubset) {
  for (int refs : {2, 3}) {
    SCOPED_TRACE("refs " + std::to_string(refs));
    test::X264Config config;
    config.refs = refs;
    config.keyint = 40;
    // With keyint 40 the 45 pictures contain a second IDR picture at index 40, the point where a
    // receiver can recover.
    const std::vector<test::EncodedUnit> units = test::EncodeClip(config, 45);
    ParserH264 parser;
    ASSERT_EQ(Parse(&parser, units[0].bytes), 0);  // IDR
    ASSERT_EQ(Parse(&parser, units[1].bytes), 0);  // one picture to reference so far
    // From the third picture on, more than one earlier picture can be active, which ParseFrame
    // reports as -2.
    for (size_t i = 2; i < 40; ++i) {
      EXPECT_EQ(Parse(&parser, units[i].bytes), -2) << "picture " << i;
    }

    ParserH264 intact;
    for (size_t i = 0; i < units.size(); ++i) {
      const Bytes& bytes = units[i].bytes;
      // CheckFrame still accepts these pictures although ParseFrame returns -2 for them; the two
      // answer different questions.
      EXPECT_TRUE(intact.CheckFrame(bytes.data(), static_cast<int>(bytes.size()), 1 + i)) << i;
    }
    ParserH264 lossy;
    const size_t lost = 5;
    for (size_t i = 0; i < units.size(); ++i) {
      if (i == lost) continue;
      const Bytes& bytes = units[i].bytes;
      // Pictures 0 to 4 precede the loss and 40 starts afresh. If frame_num advances by one a
      // picture, picture 21 carries 21 mod 16 = 5 again, the value expected after picture 4, and
      // must still be refused.
      EXPECT_EQ(lossy.CheckFrame(bytes.data(), static_cast<int>(bytes.size()), 1 + i),
                i < lost || i >= 40)
          << "picture " << i << ", frame_num " << lossy.slice().frame_num;
    }
  }
}

TEST(ParserH264, SequenceParameterSets) {
  ParserH264 parser;
  const Bytes vga = test::SpsNal(test::SpsFields());  // profile 66, 40 x 30 macroblocks
  ASSERT_EQ(Parse(&parser, vga), 0);
  ASSERT_NE(parser.sps(0), nullptr);
  EXPECT_EQ(parser.sps(0)->width, 640);
  EXPECT_EQ(parser.sps(0)->height, 480);
  // log2_max_frame_num_minus4 is 0, so frame_num has 4 bits and counts modulo 16.
  EXPECT_EQ(parser.sps(0)->max_frame_num, 16);

  test::SpsFields cropped;
  cropped.seq_parameter_set_id = 3;
  cropped.pic_height_in_map_units_minus1 = 67;
  cropped.pic_width_in_mbs_minus1 = 119;
  // 68 rows of macroblocks give 1088 lines; 4 crop units of 2 lines each leave 1080.
  cropped.crop_bottom = 4;
  ASSERT_EQ(Parse(&parser, test::SpsNal(cropped)), 0);
  EXPECT_EQ(parser.sps(3)->width, 1920);
  EXPECT_EQ(parser.sps(3)->height, 1080);

  // A newer set under the same identifier replaces the older one.
  test::SpsFields replacement;
  replacement.pic_width_in_mbs_minus1 = 79;
  replacement.pic_height_in_map_units_minus1 = 44;
  ASSERT_EQ(Parse(&parser, test::SpsNal(replacement)), 0);
  EXPECT_EQ(parser.sps(0)->width, 1280);

  test::SpsFields profile83;
  profile83.profile_idc = 83;
  profile83.seq_parameter_set_id = 5;
  // A refused set must not be stored, so the lookup for its identifier gives null.
  EXPECT_EQ(Parse(&parser, test::SpsNal(profile83)), -1);
  EXPECT_EQ(parser.sps(5), nullptr);

  test::SpsFields gaps;
  gaps.seq_parameter_set_id = 6;
  gaps.gaps_allowed = true;
  // Gaps in frame_num are legal H.264 but outside the subset, hence -2 and not -1. This set is not
  // stored either.
  EXPECT_EQ(Parse(&parser, test::SpsNal(gaps)), -2);
  EXPECT_EQ(parser.sps(6), nullptr);
  EXPECT_EQ(parser.sps(0)->width, 1280);  // the stored sets stay
}

// The SPS fields behind seq_parameter_set_id 0 of profile 66, up to the VUI flag.
SyntaxWriter SpsUpToVui() {
  SyntaxWriter w = test::SpsHead(66, 0);
  // In order: frame_num length, POC type 2, one reference frame, no gaps, 40 x 30 macroblocks,
  // frames only, direct inference, no cropping. The next flag a caller writes is the VUI flag.
  w.Ue(0).Ue(2).Ue(1).Flag(false).Ue(39).Ue(29).Flag(true).Flag(true).Flag(false);
  return w;
}

TEST(ParserH264, CountsAndIdentifiersBeyondTheirTablesAreRefused) {
  struct Case {
    const char* what;
    Bytes unit;
  };
  const Bytes sps = test::SpsNal(test::SpsFields());
  std::vector<Case> cases;
  // The legal identifiers end at 31. As in the cases below, the value under test is written in its
  // proper place behind valid fields.
  cases.push_back({"SPS id 40", test::NalUnit(3, 7, test::SpsHead(66, 40).Ue(0).Ue(2).Rbsp())});
  cases.push_back({"log2_max_frame_num_minus4 40",
                   test::NalUnit(3, 7, test::SpsHead(66, 0).Ue(40).Ue(2).Ue(1).Rbsp())});
  cases.push_back({"log2_max_pic_order_cnt_lsb_minus4 13",
                   test::NalUnit(3, 7, test::SpsHead(66, 0).Ue(0).Ue(0).Ue(13).Ue(1).Rbsp())});
  // A cycle length above 255 has to be refused before the parser reads that many offsets; none are
  // written here.
  cases.push_back({"POC cycle of 300",
                   test::NalUnit(3, 7, test::SpsHead(66, 0).Ue(0).Ue(1).Flag(false).Se(0).Se(0)
                                           .Ue(300).Rbsp())});
  cases.push_back({"max_num_ref_frames 17",
                   test::NalUnit(3, 7, test::SpsHead(66, 0).Ue(0).Ue(2).Ue(17).Flag(false)
                                           .Ue(39).Ue(29).Flag(true).Flag(true).Flag(false)
                                           .Flag(false).Rbsp())});
  cases.push_back({"chroma_format_idc 4",
                   test::NalUnit(3, 7, test::SpsHead(100, 0).Ue(4).Ue(0).Ue(0).Rbsp())});
  // 200000001 macroblocks of 16 pixels make about 3.2 billion, more than a 32-bit int holds, so
  // the width has to be checked before it is used.
  cases.push_back({"width beyond int",
                   test::NalUnit(3, 7, test::SpsHead(66, 0).Ue(0).Ue(2).Ue(1).Flag(false)
                                           .Ue(200000000).Ue(29).Flag(true).Flag(true)
                                           .Flag(false).Flag(false).Rbsp())});
  // Behind the VUI flag come five clear flags and then a set one, which announces the HRD
  // parameters with the count under test.
  cases.push_back({"cpb_cnt_minus1 40",
                   test::NalUnit(3, 7, SpsUpToVui().Flag(true).Flag(false).Flag(false)
                                           .Flag(false).Flag(false).Flag(false).Flag(true)
                                           .Ue(40).U(4, 0).U(4, 0).Rbsp())});
  // A valid SPS comes first in the PPS cases, so the refusal is due to the PPS.
  cases.push_back({"PPS id 300", test::Concat({sps, test::NalUnit(3, 8, SyntaxWriter().Ue(300).Ue(0).Rbsp())})});
  cases.push_back({"PPS names a missing SPS",
                   test::Concat({sps, test::PpsNal(test::PpsFields{0, 7})})});
  cases.push_back({"PPS with 9 slice groups",
                   test::Concat({sps, test::NalUnit(3, 8, SyntaxWriter().Ue(0).Ue(0).Flag(false)
                                                               .Flag(false).Ue(8).Ue(0).Rbsp())})});
  // Map type 6 lists a group for each map unit. The count claims 1000001 entries while the data
  // ends right behind it.
  cases.push_back({"PPS slice group map longer than its data",
                   test::Concat({sps, test::NalUnit(3, 8, SyntaxWriter().Ue(0).Ue(0).Flag(false)
                                                               .Flag(false).Ue(1).Ue(6)
                                                               .Ue(1000000).Rbsp())})});
  for (const Case& c : cases) {
    // A fresh parser for each case, so that no stored set or earlier error affects the result.
    ParserH264 parser;
    EXPECT_EQ(Parse(&parser, c.unit), -1) << c.what;
  }
}

class SliceHeaderTest : public ::testing::Test {
 protected:
  // SPS 0 (max_num_ref_frames as given), PPS 0, and an IDR picture.
  void Start(int max_num_ref_frames) {
    // A failed ASSERT in here leaves only Start, not the test that called it.
    test::SpsFields sps;
    sps.max_num_ref_frames = max_num_ref_frames;
    test::SliceFields idr;
    idr.idr = true;
    idr.slice_type = kSliceI;
    ASSERT_EQ(Parse(&parser_, test::Concat({test::SpsNal(sps), test::PpsNal(test::PpsFields()),
                                            test::SliceNal(idr)})),
              0);
  }
  ParserH264 parser_;
};

TEST_F(SliceHeaderTest, TwoActiveReferencesAreSupportedOnlyWithOneAllowed) {
  Start(4);
  test::SliceFields p;
  p.frame_num = 1;
  p.override_count = 2;
  // The SPS allows four frames, so two active references are legal but unsupported, giving -2. One
  // active reference under the same SPS parses.
  EXPECT_EQ(Parse(&parser_, test::SliceNal(p)), -2);
  p.override_count = 1;
  EXPECT_EQ(Parse(&parser_, test::SliceNal(p)), 0);

  // With max_num_ref_frames at 1 the same count of two is accepted, so support depends on the SPS
  // and not on the slice alone.
  ParserH264 single;
  test::SpsFields sps;  // max_num_ref_frames 1
  test::SliceFields two = p;
  two.override_count = 2;
  EXPECT_EQ(Parse(&single, test::Concat({test::SpsNal(sps), test::PpsNal(test::PpsFields()),
                                         test::SliceNal(two)})),
            0);
  EXPECT_EQ(single.slice().num_ref_idx_active[0], 2);
  two.override_count = 17;  // more than a reference list holds
  // Broken data, -1, even under the SPS that allowed two active references.
  EXPECT_EQ(Parse(&single, test::SliceNal(two)), -1);
}

TEST_F(SliceHeaderTest, AMissingPictureParameterSet) {
  test::SliceFields p;
  p.frame_num = 1;
  p.pic_parameter_set_id = 9;
  ParserH264 fresh;
  // With no PPS activated before, there is nothing to read the slice header with, and the slice
  // stays invalid.
  EXPECT_EQ(Parse(&fresh, test::Concat({test::SpsNal(test::SpsFields()), test::SliceNal(p)})), -1);
  EXPECT_FALSE(fresh.slice().valid);

  Start(1);  // PPS 0 activated by the IDR slice
  // Once a PPS is active, a slice naming a missing one is parsed with the active PPS instead, so
  // the result is 0 and active_pps remains set 0.
  EXPECT_EQ(Parse(&parser_, test::SliceNal(p)), 0);
  EXPECT_EQ(parser_.slice().active_pps->pic_parameter_set_id, 0);
}

TEST_F(SliceHeaderTest, EndlessListsEndTheParse) {
  Start(1);
  // The header of a non-IDR P slice up to its reference list modification flag.
  auto p_head = [] {
    SyntaxWriter w;
    // First macroblock 0, slice type 5 (P), PPS 0, frame_num 1 in four bits, and no override of
    // the reference count.
    w.Ue(0).Ue(5).Ue(0).U(4, 1).Flag(false);
    return w;
  };
  struct Case {
    const char* what;
    Bytes unit;
  };
  std::vector<Case> cases;
  {
    // Entries run to the end of the data: the stop bit reads as a value, then nothing.
    SyntaxWriter w = p_head();
    // Two full entries, (0, 0) and (1, 0), then an idc 0 whose value is missing. The stop bit
    // stands in for it, and only zero padding follows.
    w.Flag(true).Ue(0).Ue(0).Ue(1).Ue(0).Ue(0);
    cases.push_back({"modification list without idc 3", test::NalUnit(2, 1, w.Rbsp())});
  }
  {
    SyntaxWriter w = p_head();
    w.Flag(true);
    // The entries are valid and the end marker and the rest of the header follow, so the number of
    // entries is the sole reason for the refusal.
    for (int i = 0; i < 17; ++i) w.Ue(0).Ue(0);
    w.Ue(3).Flag(true).Ue(0).Se(0);
    cases.push_back({"17 modification entries", test::NalUnit(2, 1, w.Rbsp())});
  }
  {
    SyntaxWriter w = p_head();
    w.Flag(true).Ue(4).Ue(0).Ue(3).Flag(true).Ue(0).Se(0);
    cases.push_back({"modification idc 4", test::NalUnit(2, 1, w.Rbsp())});
  }
  {
    SyntaxWriter w = p_head();
    // No modifications, then adaptive marking: operation 1 with operand 0, and a second operation
    // 1 that takes the stop bit as its operand. No operation 0 ends the list.
    w.Flag(false).Flag(true).Ue(1).Ue(0).Ue(1);
    cases.push_back({"marking list without operation 0", test::NalUnit(2, 1, w.Rbsp())});
  }
  {
    test::SliceFields p;
    p.frame_num = 1;
    // SliceNal appends operation 0, so this list does end; it is refused for its length.
    for (int i = 0; i < 70; ++i) p.mmco.push_back({1, 0});
    cases.push_back({"70 marking operations", test::SliceNal(p)});
  }
  {
    SyntaxWriter w = p_head();
    w.Flag(false).Flag(true).Ue(7).Ue(0).Se(0);
    cases.push_back({"marking operation 7", test::NalUnit(2, 1, w.Rbsp())});
  }
  // One parser takes all the cases in turn, and the slice below must still parse on it: a refused
  // header does not spoil what was stored before.
  for (const Case& c : cases) EXPECT_EQ(Parse(&parser_, c.unit), -1) << c.what;

  test::SliceFields within;
  within.frame_num = 1;
  for (int i = 0; i < 65; ++i) within.mmco.push_back({1, 0});
  EXPECT_EQ(Parse(&parser_, test::SliceNal(within)), 0);  // 65 and the final 0
  // The final operation 0 is stored as a record too, so the 65 operations make 66.
  EXPECT_EQ(parser_.slice().mmco.size(), 66u);
}

TEST_F(SliceHeaderTest, MarkingOperationsAreLinkedInStreamOrder) {
  Start(1);
  test::SliceFields p;
  p.frame_num = 1;
  // Operation 1 takes the 4 as its picture number difference. Operation 3 takes two values, of
  // which 7 is the long-term frame index.
  p.mmco = {{1, 4}, {3, 2, 7}, {4, 3}};
  ASSERT_EQ(Parse(&parser_, test::SliceNal(p)), 0);
  const MmcoListH264& list = parser_.slice().mmco;
  const std::vector<int> expected = {1, 3, 4, 0};
  std::vector<int> walked;
  // Each record owns the next one, so the walk borrows raw pointers and leaves the ownership with
  // the list.
  for (const MmcoH264* op = list.head().get(); op != nullptr; op = op->next.get()) {
    walked.push_back(op->memory_management_control_operation);
  }
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(list.head()->difference_of_pic_nums_minus1, 4);
  EXPECT_EQ(list.head()->next->long_term_frame_idx, 7);

  // A copy owns its records: appending to it leaves the slice's list as it was.
  MmcoListH264 copy = list;
  copy.push_back(MmcoH264());
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(list.size(), 4u);
  // Walking the list must give the same count as size(), with the shared-looking copy gone its own
  // way.
  EXPECT_EQ(std::distance(list.begin(), list.end()), 4);

  // The next reference slice releases the list before reading its own.
  p.frame_num = 2;
  p.mmco.clear();
  ASSERT_EQ(Parse(&parser_, test::SliceNal(p)), 0);
  EXPECT_TRUE(parser_.slice().mmco.empty());
}

TEST(ParserH264, SeiMessages) {
  ParserH264 parser;
  // Two 32-bit values with the low byte first: 1, and 02 01 00 00, which is 0x102.
  const Bytes ids = {1, 0, 0, 0, 0x02, 0x01, 0, 0};
  const Bytes user(20, 0x5A);
  // Six messages of five types, deliberately out of order. Type 300 and size 260 both need an
  // extension byte, and the 0x40 of type 6 starts with the bits 010.
  const Bytes unit = test::SeiNal({{5, {1, 2, 3}}, {5, {4, 5}}, {99, ids}, {100, user}, {6, {0x40}},
                                   {300, Bytes(260, 0x11)}});
  ASSERT_EQ(Parse(&parser, unit), 0);
  const SeiH264& sei = parser.sei();
  ASSERT_NE(sei.Find(5), nullptr);
  EXPECT_EQ(sei.Find(5)->payload, (Bytes{4, 5}));  // the second of the same type
  EXPECT_TRUE(sei.has_first_reference_id);
  EXPECT_EQ(parser.FirstReferenceId(), 1);
  EXPECT_TRUE(sei.has_second_reference_id);
  EXPECT_EQ(sei.second_reference_id, 0x102);
  EXPECT_EQ(sei.recovery_frame_cnt, 1);  // ue "010"
  ASSERT_NE(sei.Find(300), nullptr);
  EXPECT_EQ(sei.Find(300)->payload.size(), 260u);
  // Ascending payload types.
  ASSERT_EQ(sei.message_count(), 5u);
  EXPECT_EQ(sei.message(0).type, 5);
  EXPECT_EQ(sei.message(4).type, 300);

  uint8_t small[4];
  uint8_t big[512];
  // The result is the payload size on success, -1 when the buffer is too small, and -2 when the
  // unit had no message of that type.
  EXPECT_EQ(parser.GetSeiPayload(big, sizeof(big), nullptr, 0, 300), 260);
  EXPECT_EQ(parser.GetSeiPayload(small, sizeof(small), nullptr, 0, 300), -1);
  EXPECT_EQ(parser.GetSeiPayload(big, sizeof(big), nullptr, 0, 7), -2);

  uint8_t taken[32];
  EXPECT_EQ(parser.TakeUserData(taken, sizeof(taken)), 20);
  EXPECT_EQ(Bytes(taken, taken + 20), user);
  // Taking the user data removes it, so a second call returns 0 bytes.
  EXPECT_EQ(parser.TakeUserData(taken, sizeof(taken)), 0);

  // A message that claims more bytes than the payload has ends the reading.
  Bytes truncated = {0, 0, 0, 1, 6, 5, 2, 7, 7, 99, 40, 1, 2, 0x80};
  // Type 5 with two bytes is complete. Type 99 claims 40 bytes where three are left, so it is
  // dropped, yet the unit as a whole still parses.
  ASSERT_EQ(Parse(&parser, truncated), 0);
  EXPECT_NE(parser.sei().Find(5), nullptr);
  EXPECT_EQ(parser.sei().Find(99), nullptr);
  // The identifier read from the previous unit must not survive: SEI contents describe the latest
  // SEI unit parsed.
  EXPECT_FALSE(parser.sei().has_first_reference_id);
}

}  // namespace
}  // namespace TavroRTC
