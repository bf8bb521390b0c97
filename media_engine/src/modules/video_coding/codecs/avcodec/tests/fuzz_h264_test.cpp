// Damaged access units from the network: a fixed-seed run of bit flips, truncations,
// NAL type changes and spliced start codes over real units, through every entry point
// that reads outside input. The sanitizers turn any stray access into a failure.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "h264_builder.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using test::Bytes;

Bytes Mutate(const Bytes& unit, std::mt19937* rng) {
  Bytes out = unit;
  auto pick = [rng](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(*rng); };
  switch (pick(5)) {
    case 0: {  // flip a few bits, mostly near the front where the headers are
      const size_t flips = 1 + pick(8);
      for (size_t i = 0; i < flips; ++i) {
        const size_t at = pick(out.size() < 96 || pick(2) == 0 ? out.size() : 96);
        out[at] ^= static_cast<uint8_t>(1u << pick(8));
      }
      break;
    }
    case 1:  // cut short
      out.resize(pick(out.size() + 1));
      break;
    case 2: {  // change the type of a NAL unit
      ParserH264 splitter;
      if (splitter.SplitNalUnits(out.data(), static_cast<int>(out.size())) == 0 &&
          splitter.nal_count() > 0) {
        uint8_t& header = out[splitter.nal_offset(pick(splitter.nal_count()))];
        header = static_cast<uint8_t>((header & 0xE0) | pick(32));
      }
      break;
    }
    case 3: {  // splice in a start code or an emulation prevention pattern
      static const Bytes kPatterns[] = {{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 3}, {0, 0, 2}, {0, 0}};
      const Bytes& pattern = kPatterns[pick(5)];
      out.insert(out.begin() + pick(out.size() + 1), pattern.begin(), pattern.end());
      break;
    }
    default: {  // overwrite a run of header bytes with random ones
      const size_t at = pick(out.size() < 64 ? out.size() : 64);
      const size_t count = 1 + pick(16);
      for (size_t i = at; i < out.size() && i < at + count; ++i) out[i] = static_cast<uint8_t>(pick(256));
      break;
    }
  }
  return out;
}

TEST(ParserH264Fuzz, DamagedUnitsGiveOnlyResultCodes) {
  std::vector<Bytes> raw;
  for (const test::EncodedUnit& unit : test::EncodeClip(test::X264Config(), 40)) {
    raw.push_back(unit.bytes);
  }
  std::vector<Bytes> corpus = test::RewriteUnits(raw, 1, 640, 480);
  corpus.insert(corpus.end(), raw.begin(), raw.end());
  // Hand-made units reach the syntax x264 does not use: POC type 0, marking operations,
  // reordering, long-term references.
  test::SpsFields sps;
  sps.pic_order_cnt_type = 0;
  sps.max_num_ref_frames = 4;
  test::SliceFields idr;
  idr.idr = true;
  idr.slice_type = kSliceI;
  idr.pic_order_cnt_type = 0;
  idr.long_term_reference_flag = true;
  test::SliceFields p;
  p.frame_num = 1;
  p.pic_order_cnt_type = 0;
  p.pic_order_cnt_lsb = 2;
  p.modifications = {{2, 0}};
  p.mmco = {{3, 0, 1}, {4, 2}, {6, 1}, {5}};
  corpus.push_back(test::Concat({test::SpsNal(sps), test::PpsNal(test::PpsFields()),
                                 test::SliceNal(idr)}));
  corpus.push_back(test::SliceNal(p));

  std::mt19937 rng(20240611);
  ParserH264 parser;
  ParserH264 receiver;
  ParserH264 sender;
  sender.SetTargetSize(640, 464);
  int counts[3] = {0, 0, 0};
  const int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    const Bytes& original = corpus[round % corpus.size()];
    // Every fourth unit arrives intact, so the models get deep enough to be damaged.
    const Bytes unit = round % 4 == 0 ? original : Mutate(original, &rng);
    const int length = static_cast<int>(unit.size());
    const int32_t frame_id = round;

    const int result = parser.ParseFrame(unit.data(), length);
    ASSERT_TRUE(result == 0 || result == -1 || result == -2) << "round " << round;
    ++counts[-result];

    receiver.CheckFrame(unit.data(), length, frame_id);

    sender.ParseFrame(unit.data(), length);
    const int capacity = length * 2 + 64;
    Bytes out(capacity + 8, 0xCC);
    const int written = sender.RewriteFrame(out.data(), capacity, unit.data(), length, frame_id);
    ASSERT_TRUE(written == -1 || (written >= 0 && written <= capacity)) << "round " << round;
    ASSERT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xCC)) << "round " << round;

    ParserH264 header_reader;
    header_reader.ParseHeaderInfo(unit.data(), length);
    uint8_t user[64];
    receiver.TakeUserData(user, sizeof(user));
  }
  // The run must have exercised all three outcomes.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[2], 0);
}

}  // namespace
}  // namespace TavroRTC
