// The reference model behind CheckFrame: which frames a receiver can decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "h264_builder.h"
#include "modules/video_coding/codecs/avcodec/src/dpb_h264.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using test::Bytes;

bool Check(ParserH264* parser, const Bytes& unit, int32_t frame_id) {
  return parser->CheckFrame(unit.data(), static_cast<int>(unit.size()), frame_id);
}

// A sender's stream: 40 x264 pictures (IDR at 0 and 30) rewritten with identifiers 1..40.
const std::vector<Bytes>& SentStream() {
  static const std::vector<Bytes> stream = [] {
    std::vector<Bytes> raw;
    for (const test::EncodedUnit& unit : test::EncodeClip(test::X264Config(), 40)) {
      raw.push_back(unit.bytes);
    }
    return test::RewriteUnits(raw, 1, 640, 480);
  }();
  return stream;
}

TEST(CheckFrame, EveryFrameOfTheSentStreamIsDecodable) {
  ParserH264 receiver;
  const std::vector<Bytes>& stream = SentStream();
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_TRUE(Check(&receiver, stream[i], static_cast<int32_t>(i + 1))) << "frame " << i;
    if (receiver.SliceType() == kSliceP) {
      // One reference frame: the list holds the frame before, which the SEI names.
      EXPECT_EQ(receiver.ReferenceListIds(0), std::vector<int32_t>{static_cast<int32_t>(i)});
      EXPECT_EQ(receiver.FirstReferenceId(), static_cast<int32_t>(i));
    }
    EXPECT_GE(receiver.SliceQp(), 0);
  }
  EXPECT_TRUE(receiver.IntraSeen());
}

TEST(CheckFrame, ALostFrameStopsDecodingUntilTheNextIdr) {
  ParserH264 receiver;
  const std::vector<Bytes>& stream = SentStream();
  const size_t lost = 5;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (i == lost) continue;
    const ParserH264::ReferenceState before = receiver.GetReferenceState();
    const bool decodable = Check(&receiver, stream[i], static_cast<int32_t>(i + 1));
    EXPECT_EQ(decodable, i < lost || i >= 30) << "frame " << i;
    if (!decodable) {
      EXPECT_EQ(receiver.GetReferenceState(), before) << "frame " << i;
      EXPECT_EQ(receiver.SliceQp(), -1);
    }
  }
}

TEST(CheckFrame, AReferenceTheSenderDidNotNameIsRefused) {
  const std::vector<Bytes>& stream = SentStream();
  ParserH264 receiver;
  ASSERT_TRUE(Check(&receiver, stream[0], 1));
  ASSERT_TRUE(Check(&receiver, stream[1], 2));
  // The next P frame, its SEI now naming frame 9 instead of frame 2.
  ParserH264 editor;
  const Bytes other_id = {9, 0, 0, 0};
  Bytes edited(stream[2].size() + 64);
  const int length = editor.InsertSei(edited.data(), static_cast<int>(edited.size()), stream[2].data(),
                                      static_cast<int>(stream[2].size()), other_id.data(), 4, 99);
  ASSERT_GT(length, 0);
  edited.resize(length);

  const ParserH264::ReferenceState before = receiver.GetReferenceState();
  EXPECT_FALSE(Check(&receiver, edited, 3));
  EXPECT_EQ(receiver.FirstReferenceId(), 9);
  EXPECT_EQ(receiver.GetReferenceState(), before);
  EXPECT_EQ(receiver.GetReferenceState().prev_ref_frame_num, before.prev_ref_frame_num);
  // The frame as sent is still accepted afterwards.
  EXPECT_TRUE(Check(&receiver, stream[2], 3));
}

// x264 streams (IDR pictures at 0 and 40, frame_num counted modulo 16) that lose frames,
// whose receiver resets its model, or whose FEC decoder skipped frames. Where the model can follow
// the stream, it judges each frame by its references; where it cannot (more than one active
// reference, or no SEI naming the references), every frame from a lost reference on is refused
// until the next IDR picture.
struct HoldCase {
  const char* name;
  int refs;
  bool named;                // rewritten as the system's sender does: SEI naming the references
  size_t reset_before;       // the receiver resets the model before this frame (0: never)
  std::vector<size_t> lost;  // frames never fed
  size_t skipped_before;     // the FEC decoder reports skipped frames before this one (0: never)
  size_t refused_from;       // frames from here ...
  size_t refused_to;         // ... to before here are refused, all others decodable
};

TEST(CheckFrame, AStreamTheModelCannotFollowIsHeldFromALossToTheNextIdr) {
  const HoldCase cases[] = {
      {"three references intact", 3, false, 0, {}, 0, 0, 0},
      {"three references, a frame lost", 3, false, 0, {5}, 0, 6, 40},
      {"two references, a frame lost", 2, false, 0, {5}, 0, 6, 40},
      {"three references, model reset", 3, false, 10, {}, 0, 10, 40},
      {"three references, frames skipped", 3, false, 0, {}, 10, 10, 40},
      {"three references, a frame lost after a hold", 3, false, 0, {5, 41}, 0, 6, 40},
      {"one unnamed reference, a frame lost", 1, false, 0, {5}, 0, 6, 40},
      {"one named reference, a frame lost", 1, true, 0, {5}, 0, 6, 40},
      {"one named reference, frames skipped", 1, true, 0, {}, 10, 0, 0},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::X264Config config;
    config.refs = c.refs;
    config.keyint = 40;
    std::vector<Bytes> units;
    for (const test::EncodedUnit& unit : test::EncodeClip(config, 45)) units.push_back(unit.bytes);
    if (c.named) units = test::RewriteUnits(units, 1, 640, 480);
    ParserH264 receiver;
    for (size_t i = 0; i < units.size(); ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      // As the receiver does when it resets its decoder: the parameter sets stay.
      if (c.reset_before != 0 && i == c.reset_before) receiver.Reset();
      if (i == c.skipped_before) receiver.NoteSkippedFrames();
      bool refused = i >= c.refused_from && i < c.refused_to;
      // The second loss in the table comes after the IDR that ended the first hold.
      if (c.lost.size() > 1 && i > c.lost[1]) refused = true;
      EXPECT_EQ(Check(&receiver, units[i], static_cast<int32_t>(i + 1)), !refused)
          << "frame " << i << ", frame_num " << receiver.slice().frame_num;
      // Waiting for an I picture after a reset is no hold; named references need none.
      EXPECT_EQ(receiver.Holding(), refused && c.reset_before == 0 && !c.named) << "frame " << i;
    }
  }
}

// Hand-made streams: SPS 0 and PPS 0 with the given SPS fields, then slices.
class ReferenceModelTest : public ::testing::Test {
 protected:
  void Begin(const test::SpsFields& sps) {
    sps_ = sps;
    headers_ = test::Concat({test::SpsNal(sps), test::PpsNal(test::PpsFields())});
  }
  test::SliceFields Slice(int slice_type, int frame_num, bool idr = false) const {
    test::SliceFields slice;
    slice.idr = idr;
    slice.slice_type = slice_type;
    slice.frame_num = frame_num;
    slice.log2_max_frame_num = sps_.log2_max_frame_num_minus4 + 4;
    slice.pic_order_cnt_type = sps_.pic_order_cnt_type;
    slice.log2_max_pic_order_cnt_lsb = sps_.log2_max_pic_order_cnt_lsb_minus4 + 4;
    return slice;
  }
  bool Send(const test::SliceFields& slice, int32_t frame_id) {
    const Bytes unit = slice.idr ? test::Concat({headers_, test::SliceNal(slice)})
                                 : test::SliceNal(slice);
    return Check(&parser_, unit, frame_id);
  }

  test::SpsFields sps_;
  Bytes headers_;
  ParserH264 parser_;
};

TEST_F(ReferenceModelTest, PictureOrderCountType0) {
  test::SpsFields sps;
  sps.pic_order_cnt_type = 0;
  sps.log2_max_pic_order_cnt_lsb_minus4 = 0;  // MaxPicOrderCntLsb 16
  Begin(sps);
  const int lsb[] = {0, 4, 8, 12, 0};
  const int poc[] = {0, 4, 8, 12, 16};
  for (int i = 0; i < 5; ++i) {
    test::SliceFields slice = Slice(i == 0 ? kSliceI : kSliceP, i, i == 0);
    slice.pic_order_cnt_lsb = lsb[i];
    ASSERT_TRUE(Send(slice, i + 1)) << i;
    EXPECT_EQ(parser_.LastPoc(), poc[i]) << i;
  }
}

TEST_F(ReferenceModelTest, PictureOrderCountType2AfterAnIdr) {
  Begin(test::SpsFields());  // POC type 2, MaxFrameNum 16
  ASSERT_TRUE(Send(Slice(kSliceI, 0, true), 1));
  EXPECT_EQ(parser_.LastPoc(), 0);
  EXPECT_TRUE(parser_.LastWasIdrOrMmco5());
  ASSERT_TRUE(Send(Slice(kSliceP, 1), 2));
  // The IDR's reset leaves prevFrameNum at -1, which counts as above every frame_num.
  EXPECT_EQ(parser_.LastPoc(), 2 * (16 + 1));
  ASSERT_TRUE(Send(Slice(kSliceP, 2), 3));
  EXPECT_EQ(parser_.LastPoc(), 2 * (16 + 2));
  EXPECT_FALSE(parser_.LastWasIdrOrMmco5());
}

TEST_F(ReferenceModelTest, FirstFrameMustBeIntraAndFrameNumbersMustAdvance) {
  Begin(test::SpsFields());
  test::SliceFields p = Slice(kSliceP, 0);
  // A P frame first: its SPS size was never taken in.
  ASSERT_EQ(parser_.ParseFrame(headers_.data(), static_cast<int>(headers_.size())), 0);
  EXPECT_FALSE(Send(p, 1));
  EXPECT_FALSE(parser_.IntraSeen());

  ASSERT_TRUE(Send(Slice(kSliceI, 0, true), 2));
  ASSERT_TRUE(Send(Slice(kSliceP, 1), 3));
  EXPECT_FALSE(Send(Slice(kSliceP, 1), 4));  // the same frame_num as the last reference
  ASSERT_TRUE(Send(Slice(kSliceP, 2), 5));
  // Sliding window of one: each reference replaces the one before.
  ASSERT_EQ(parser_.GetReferenceState().pictures.size(), 1u);
  EXPECT_EQ(parser_.GetReferenceState().pictures[0].frame_id, 5);
  EXPECT_EQ(parser_.GetReferenceState().pictures[0].frame_num, 2);

  // A non-reference picture is decodable but not stored.
  test::SliceFields disposable = Slice(kSliceP, 3);
  disposable.nal_ref_idc = 0;
  ASSERT_TRUE(Send(disposable, 6));
  EXPECT_EQ(parser_.GetReferenceState().pictures[0].frame_id, 5);

  // A gap gives non-existing references: not decodable, and nothing changes.
  const ParserH264::ReferenceState before = parser_.GetReferenceState();
  EXPECT_FALSE(Send(Slice(kSliceP, 5), 7));
  EXPECT_EQ(parser_.GetReferenceState(), before);
  // No SEI names the references: a frame whose frame_num follows the last reference may as
  // well be one built on the lost frames (frame_num comes round modulo 16), so nothing is
  // taken until an IDR picture.
  EXPECT_TRUE(parser_.Holding());
  EXPECT_FALSE(Send(Slice(kSliceP, 3), 8));
  EXPECT_FALSE(Send(Slice(kSliceI, 4), 9));
  EXPECT_TRUE(Send(Slice(kSliceI, 0, true), 10));
  EXPECT_FALSE(parser_.Holding());

  parser_.Reset();
  EXPECT_FALSE(Send(Slice(kSliceP, 1), 11));
  EXPECT_FALSE(parser_.Holding());
  EXPECT_TRUE(Send(Slice(kSliceI, 0, true), 12));
}

// memory_management_control_operation 5 drops every reference picture; the picture that
// carries it counts as frame_num 0 and picture order count 0 from then on.
TEST_F(ReferenceModelTest, Operation5EmptiesTheModel) {
  test::SpsFields sps;
  sps.max_num_ref_frames = 2;
  sps.pic_order_cnt_type = 0;
  Begin(sps);
  auto slice = [this](int slice_type, int frame_num, int lsb, bool idr = false) {
    test::SliceFields s = Slice(slice_type, frame_num, idr);
    s.pic_order_cnt_lsb = lsb;
    return s;
  };
  ASSERT_TRUE(Send(slice(kSliceI, 0, 0, true), 1));
  ASSERT_TRUE(Send(slice(kSliceP, 1, 2), 2));
  test::SliceFields reset = slice(kSliceP, 2, 4);
  reset.mmco = {{5}};
  ASSERT_TRUE(Send(reset, 3));
  EXPECT_TRUE(parser_.LastWasIdrOrMmco5());
  EXPECT_EQ(parser_.LastPoc(), 0);
  const ParserH264::ReferenceState state = parser_.GetReferenceState();
  ASSERT_EQ(state.pictures.size(), 1u);
  EXPECT_EQ(state.pictures[0].frame_id, 3);
  EXPECT_EQ(state.pictures[0].frame_num, 0);
  EXPECT_EQ(state.prev_ref_frame_num, 0);

  ASSERT_TRUE(Send(slice(kSliceP, 1, 2), 4));
  EXPECT_EQ(parser_.ReferenceListIds(0), std::vector<int32_t>{3});
  EXPECT_EQ(parser_.LastPoc(), 2);
  EXPECT_FALSE(parser_.LastWasIdrOrMmco5());
  ASSERT_TRUE(Send(slice(kSliceP, 2, 4), 5));
  EXPECT_EQ(parser_.ReferenceListIds(0), (std::vector<int32_t>{4, 3}));
  EXPECT_FALSE(parser_.Holding());
}

TEST_F(ReferenceModelTest, AllSlotsLongTermRefusesTheFrame) {
  test::SpsFields sps;
  sps.max_num_ref_frames = 2;
  Begin(sps);
  test::SliceFields idr = Slice(kSliceI, 0, true);
  idr.long_term_reference_flag = true;  // long-term index 0
  ASSERT_TRUE(Send(idr, 1));
  test::SliceFields p1 = Slice(kSliceP, 1);
  p1.mmco = {{6, 1}};  // the current picture becomes long-term index 1
  ASSERT_TRUE(Send(p1, 2));
  const ParserH264::ReferenceState full = parser_.GetReferenceState();
  ASSERT_EQ(full.pictures.size(), 2u);
  EXPECT_TRUE(full.pictures[0].long_term);
  EXPECT_EQ(full.pictures[0].long_term_frame_idx, 1);  // descending index
  EXPECT_TRUE(full.pictures[1].long_term);

  // Sliding window with no short-term picture to drop: no room for the next reference.
  EXPECT_FALSE(Send(Slice(kSliceP, 2), 3));
  EXPECT_EQ(parser_.GetReferenceState(), full);
  // Freeing a long-term slot in the same picture makes room.
  test::SliceFields p2 = Slice(kSliceP, 2);
  p2.mmco = {{2, 1}};  // long-term index 1 is no longer used
  EXPECT_TRUE(Send(p2, 5));
  ASSERT_EQ(parser_.GetReferenceState().pictures.size(), 2u);
  EXPECT_FALSE(parser_.GetReferenceState().pictures[1].long_term);

  // A gap to fill with every slot long-term: refused the same way (and, as nothing names the
  // references, the stream is held).
  parser_.Reset();
  ASSERT_TRUE(Send(idr, 6));
  ASSERT_TRUE(Send(p1, 7));
  const ParserH264::ReferenceState full_again = parser_.GetReferenceState();
  EXPECT_FALSE(Send(Slice(kSliceP, 6), 8));
  EXPECT_EQ(parser_.GetReferenceState(), full_again);
  EXPECT_TRUE(parser_.Holding());
}

TEST_F(ReferenceModelTest, ModificationAndMarkingOperations) {
  test::SpsFields sps;
  sps.max_num_ref_frames = 1;
  Begin(sps);
  ASSERT_TRUE(Send(Slice(kSliceI, 0, true), 1));
  // Reordering to the only picture there is: frame_num 1 - 1 = 0.
  test::SliceFields p = Slice(kSliceP, 1);
  p.modifications = {{0, 0}};
  ASSERT_TRUE(Send(p, 2));
  EXPECT_EQ(parser_.ReferenceListIds(0), std::vector<int32_t>{1});
  // Naming a picture that is not there.
  test::SliceFields missing = Slice(kSliceP, 2);
  missing.modifications = {{0, 4}};
  EXPECT_FALSE(Send(missing, 3));
  // Operation 1 drops the previous picture, so nothing is left for the next one.
  test::SliceFields dropping = Slice(kSliceP, 2);
  dropping.mmco = {{1, 0}};
  ASSERT_TRUE(Send(dropping, 4));
  EXPECT_EQ(parser_.GetReferenceState().pictures.size(), 1u);
  EXPECT_EQ(parser_.GetReferenceState().pictures[0].frame_id, 4);
}

TEST(DpbH264, PoolKeepsAtMost32Pictures) {
  DpbH264 dpb(nullptr);
  std::vector<std::shared_ptr<PictureH264>> pictures;
  for (int i = 0; i < 33; ++i) pictures.push_back(std::make_shared<PictureH264>());
  for (const auto& picture : pictures) dpb.PushUnused(picture);
  EXPECT_EQ(dpb.unused_num(), 32);
  EXPECT_EQ(pictures[32].use_count(), 1);  // released, not kept
  EXPECT_EQ(pictures[0].use_count(), 2);
  dpb.PushUnused(pictures[31]);  // already pooled: not twice
  EXPECT_EQ(pictures[31].use_count(), 2);
  const std::shared_ptr<PictureH264> popped = dpb.PopUnused();
  EXPECT_EQ(popped, pictures[31]);
  EXPECT_EQ(popped->frame_id, -3);  // reset
  EXPECT_EQ(dpb.unused_num(), 31);
}

// The usable slots come from the active SPS of the parser that owns the model: at most 16,
// and none before a slice has named one.
TEST_F(ReferenceModelTest, SixteenReferencesSlideWithinTheirSlots) {
  test::SpsFields sps;
  sps.max_num_ref_frames = 16;
  sps.log2_max_frame_num_minus4 = 2;  // MaxFrameNum 64
  Begin(sps);
  ASSERT_TRUE(Send(Slice(kSliceI, 0, true), 1));
  for (int i = 1; i < 40; ++i) ASSERT_TRUE(Send(Slice(kSliceP, i), i + 1)) << i;
  const ParserH264::ReferenceState state = parser_.GetReferenceState();
  ASSERT_EQ(state.pictures.size(), 16u);
  EXPECT_EQ(state.pictures.front().frame_num, 24);
  EXPECT_EQ(state.pictures.back().frame_num, 39);
  EXPECT_EQ(state.prev_ref_frame_num, 39);

  DpbH264 unowned(nullptr);
  EXPECT_FALSE(unowned.InsertFrame(unowned.PopUnused()));
  EXPECT_EQ(unowned.Count(), 0);
}

}  // namespace
}  // namespace TavroRTC
