// The long-term-reference feedback decisions on their model reference list.
#include "modules/video_coding/codecs/avc_encoder/feedback_model.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "system_wrappers/interface/trace.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

class FeedbackRun {
 public:
  explicit FeedbackRun(int32_t usage) : model_(MakeConfig(usage)) {}
  static AvcFeedbackModel::Config MakeConfig(int32_t usage) {
    AvcFeedbackModel::Config c;
    c.usage = usage;
    c.width = 320;
    c.height = 180;
    return c;
  }
  // Decides and codes the next picture (with the type the decision forced, else P).
  AvcFeedbackModel::Decision Next(int32_t unique_jump = 1) {
    AvcFeedbackModel::Picture p;
    unique_ += unique_jump;
    p.unique_index = unique_;
    p.pts = input_ * 33;
    p.input_number = input_++;
    p.intra_requested = input_ == 1;
    p.keyint_max = 1 << 30;
    p.fps = 30;
    AvcFeedbackModel::Decision d = model_.Decide(p);
    model_.Coded(p, d.type == AvcFeedbackModel::kForceIdr ? 1
                    : d.type == AvcFeedbackModel::kForceI ? 2
                                                          : 3);
    return d;
  }
  void Ack(int32_t index, int32_t need_recovery = 0, int32_t sync = 3) {
    model_.SetFeedback({index}, sync, 0, need_recovery, true);
  }
  int32_t unique() const { return unique_; }
  AvcFeedbackModel& model() { return model_; }

 private:
  AvcFeedbackModel model_;
  int32_t unique_ = -1;
  int64_t input_ = 0;
};

TEST(AvcFeedbackModel, IntraDecisionsFollowRecoveryAndAcknowledgements) {
  // Low-delay usage: while recovery is asked for, every picture is intra.
  {
    FeedbackRun run(256);
    EXPECT_EQ(run.Next().type, AvcFeedbackModel::kForceIdr);
    run.Ack(0, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.Next().type, AvcFeedbackModel::kForceI) << i;
    run.Ack(run.unique(), 0);
    EXPECT_EQ(run.Next().type, AvcFeedbackModel::kAuto);
    EXPECT_EQ(run.model().ConnectionState(), 1);
  }
  // Other usages: without acknowledgements P pictures go on (acknowledgements are lost).
  {
    FeedbackRun run(257);
    EXPECT_EQ(run.Next().type, AvcFeedbackModel::kForceIdr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run.Next().type, AvcFeedbackModel::kAuto) << i;
    EXPECT_EQ(run.model().ack_lost(), 1);
    run.Ack(2);
    const AvcFeedbackModel::Decision d = run.Next();
    EXPECT_EQ(d.type, AvcFeedbackModel::kAuto);
    EXPECT_EQ(run.model().ack_lost(), 0);
    EXPECT_EQ(run.model().last_acked_index(), 2);
    // Few acknowledgements so far: every picture is a sync picture, predicted from the
    // acknowledged one.
    EXPECT_TRUE(d.sync);
    EXPECT_EQ(d.invalidate_from_pts, 2 * 33 + 1);
  }
  // A unique index more than 16384 beyond the last acknowledgement: intra.
  {
    FeedbackRun run(257);
    run.Next();
    run.Next();
    run.Ack(1);
    EXPECT_EQ(run.Next().type, AvcFeedbackModel::kAuto);
    EXPECT_EQ(run.Next(AvcFeedbackModel::kMaxAckDistance + 5).type, AvcFeedbackModel::kForceI);
  }
}

TEST(AvcFeedbackModel, AcknowledgementTooOldIsIgnoredAndResetsInsteadOfStopping) {
  TavroRTC::test::TraceLines trace;
  FeedbackRun run(257);
  run.Next();  // IDR
  run.Ack(0);
  EXPECT_EQ(run.Next().type, AvcFeedbackModel::kAuto);
  // The IDR picture, the only acknowledged reference, is now too far back to trust: no good
  // reference is left, which resets the feedback and asks for an IDR picture.
  AvcFeedbackModel::Picture p;
  p.unique_index = run.unique() + 1;
  p.pts = 99999;
  p.input_number = AvcFeedbackModel::kMaxAckDistance + 10;
  p.keyint_max = 1 << 30;
  p.fps = 30;
  run.model().SetFeedback({1}, 3, 0, 0, true);
  const AvcFeedbackModel::Decision d = run.model().Decide(p);
  EXPECT_TRUE(d.reset);
  EXPECT_EQ(d.type, AvcFeedbackModel::kForceIdr);
  EXPECT_EQ(run.model().resets(), 1);
  EXPECT_EQ(trace.Count("Feedback reset: no acknowledged reference"), 1);
  run.model().Coded(p, 1);
  ASSERT_EQ(run.model().references().size(), 1u);
  EXPECT_TRUE(run.model().references()[0].long_term);
}

TEST(AvcFeedbackModel, SlotCountMovesTowardItsTarget) {
  struct Row {
    int32_t sync_interval;
    int32_t slots_after;
  };
  // Low delay: the window restarts at 15 slots with each recovery picture; once one is
  // acknowledged the slot count moves one step toward 8 (sync 1 or 2) or 4.
  const Row rows[] = {{1, 8}, {3, 8}, {6, 8}};
  for (const Row& row : rows) {
    FeedbackRun run(256);
    run.Next();
    EXPECT_EQ(run.model().ltr_slots(), 15);
    run.Ack(0, 0, row.sync_interval);
    // Nothing was acknowledged when the picture began: a recovery picture.
    EXPECT_EQ(run.Next().type, AvcFeedbackModel::kForceI);
    EXPECT_EQ(run.model().ltr_slots(), 15);
    run.Ack(1, 0, row.sync_interval);
    EXPECT_EQ(run.Next().type, AvcFeedbackModel::kAuto);
    EXPECT_EQ(run.model().ltr_slots(), row.slots_after) << row.sync_interval;
  }
}

TEST(AvcFeedbackModel, SlotSearchSkipsHeldSlotsAndEndsWhenAllAreHeld) {
  FeedbackRun run(257);
  AvcFeedbackModel& model = run.model();
  model.SetSlots(4, 0);
  auto add = [&](int32_t idx, int64_t input, int32_t acked) {
    AvcFeedbackModel::ModelPicture p;
    p.unique_index = static_cast<int32_t>(input);
    p.input_number = input;
    p.long_term = true;
    p.long_term_idx = idx;
    p.acked = acked;
    model.AddReference(p);
  };
  add(1, 10, 1);
  add(2, 11, 0);  // held but not acknowledged: free to reuse
  EXPECT_EQ(model.NextSlot(), 2);
  add(3, 12, 1);
  add(0, 13, 1);
  add(2, 14, 1);
  // Every slot holds an acknowledged picture: the oldest one gives way.
  EXPECT_EQ(model.NextSlot(), 1);
}

}  // namespace
}  // namespace TavroRTC
