// AVSource: arrival stamps, grouping until the next I or P frame, burst and
// B-frame time corrections, and the bound on waiting frames.
#include <gtest/gtest.h>

#include <memory>

#include "codec_test_nodes.h"
#include "corvane/codec/av_source.h"

using tavro::Ostrel2::AVIO;
using tavro::Ostrel2::AVSource;

namespace corvane_test {
namespace {

// The picture type codes PushVideo takes; U marks a frame of undefined type, which does not close
// a group.
constexpr uint8_t I = 1, P = 2, B = 3, U = 0;

struct Arrival {
  int codec;
  uint64_t at_ms;
  uint8_t picture_type;
};
// What reached the output, reduced to its identity and times, for comparison with the arrivals.
struct Pushed {
  int index;  // which arrival (its first payload byte)
  int64_t pts;
  int64_t dts;
};

// The fixture owns the output and a source only points to it, so a test has to replace the output
// before making a source, not while one is using it.
class AVSourceTest : public ::testing::Test {
 protected:
  // A node ignores pushes until it is started.
  AVSourceTest() : output_(new RecordingNode) { output_->Start(); }
  std::unique_ptr<AVSource> make(uint32_t uid = 77) {
    return std::make_unique<AVSource>(uid, std::vector<AVIO*>{output_.get()}, &fakeClock);
  }
  void feed(AVSource& source, const std::vector<Arrival>& arrivals) {
    for (size_t i = 0; i < arrivals.size(); ++i) {
      setFakeClock(arrivals[i].at_ms);
      // The first byte carries the arrival's index. It wraps after 255, so tests with longer runs
      // compare only times and counts.
      const uint8_t bytes[] = {static_cast<uint8_t>(i), 0xAB, 0xCD};
      source.PushVideo(arrivals[i].codec, bytes, sizeof(bytes), arrivals[i].picture_type);
    }
  }
  std::vector<Pushed> pushed() const {
    std::vector<Pushed> out;
    for (const auto& r : output_->seen()) out.push_back({r.bytes.at(0), r.pts, r.dts});
    return out;
  }

  std::unique_ptr<RecordingNode> output_;
};

// For H.264 the raw pts is the next arrival. In the rotation case P, B, B arrive at 1040, 1080 and
// 1120 and the closing P at 1160, giving 1080, 1120 and 1160. The last time then moves to the
// front: P is shown at 1160, after its B frames at 1080 and 1120. The dts stays the arrival time.
TEST_F(AVSourceTest, WorkedExamplesAndCorrections) {
  // Burst arithmetic: the stored gap starts at 66 ms and is averaged with the new one. Arrivals at
  // 1000 and 1010 give (66 + 10) / 2 = 38, so the first frame moves to 962; a 16 ms gap gives 41
  // and 959. Inside a group the frame moves half way to the one before: (1000 + 1040) / 2 = 1020.
  const struct {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Pushed> pushed;
  } cases[] = {
      {"a first frame waits for the second", {{0, 1000, I}}, {}},
      {"vp8 frames go one arrival late with their own time",
       {{0, 1000, P}, {0, 1040, P}, {0, 1080, P}},
       {{0, 1000, 1000}, {1, 1040, 1040}}},
      {"h264 frames take the next arrival, groups rotate into display order",
       {{1, 1000, I}, {1, 1040, P}, {1, 1080, B}, {1, 1120, B}, {1, 1160, P}},
       {{0, 1040, 1000}, {1, 1160, 1040}, {2, 1080, 1080}, {3, 1120, 1120}}},
      {"a burst behind one frame moves it back by the averaged frame gap",
       {{0, 1000, P}, {0, 1010, P}, {0, 1100, P}},
       {{0, 962, 962}, {1, 1010, 1010}}},
      {"16 ms apart is a burst", {{0, 1000, P}, {0, 1016, P}}, {{0, 959, 959}}},
      {"17 ms apart is not", {{0, 1000, P}, {0, 1017, P}}, {{0, 1000, 1000}}},
      {"a burst before any positive arrival uses the stored 66 ms",
       {{0, 0, P}, {0, 10, P}, {0, 100, P}},
       {{0, -66, -66}, {1, 10, 10}}},
      {"a burst inside a group meets its neighbour half way",
       {{1, 1000, I}, {1, 1040, B}, {1, 1050, B}, {1, 1100, P}},
       {{0, 1100, 1000}, {1, 1020, 1020}, {2, 1050, 1050}}},
      {"codecs other than vp8 and h264 change nothing",
       {{0, 1000, P}, {2, 1040, P}, {5, 1050, I}, {0, 1080, P}},
       {{0, 1000, 1000}}},
      {"b frames wait for the next reference frame",
       {{0, 1000, P}, {0, 1040, B}, {0, 1080, B}},
       {}},
      {"undefined frames are never pushed",
       {{1, 1000, U}, {1, 1040, U}, {1, 1080, U}, {1, 1120, U}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source of the previous case is already gone here, so no source still points to the old
    // output.
    output_.reset(new RecordingNode);
    output_->Start();
    auto source = make();
    feed(*source, c.arrivals);
    const auto got = pushed();
    ASSERT_EQ(c.pushed.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.pushed[i].index, got[i].index) << i;
      EXPECT_EQ(c.pushed[i].pts, got[i].pts) << i;
      EXPECT_EQ(c.pushed[i].dts, got[i].dts) << i;
    }
  }
}

TEST_F(AVSourceTest, RecordsCarryACopyOfTheFrameAndItsPictureType) {
  auto* second = new RecordingNode;
  second->Start();
  // The source does not own its outputs. Declared before the source, this owner frees the node
  // after the source is gone, even when an assertion leaves the test early.
  std::unique_ptr<AVIO> keep(second);
  AVSource source(4242, {output_.get(), second}, &fakeClock);
  std::vector<uint8_t> frame = {0, 0, 0, 1, 0x65, 0x88};
  setFakeClock(5000);
  source.PushVideo(1, frame.data(), static_cast<int>(frame.size()), B);
  // The first frame is still queued at this point, so a source that kept the pointer would later
  // deliver 0 instead of 0x88.
  frame[5] = 0;  // the caller's buffer is reused at once
  setFakeClock(5040);
  source.PushVideo(1, frame.data(), static_cast<int>(frame.size()), P);
  // Empty frames carry nothing to decode and change nothing.
  source.PushVideo(1, frame.data(), 0, I);
  source.PushVideo(1, nullptr, 4, I);

  for (RecordingNode* node : {output_.get(), second}) {
    const auto seen = node->seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(1, seen[0].type);
    EXPECT_EQ(4242u, seen[0].uid);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88}), seen[0].bytes);
    // The fifth byte is the picture type passed in with the frame.
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, B, 0, 0, 0}), seen[0].stats);
  }
}

TEST_F(AVSourceTest, DestroyingTheSourcePushesNothingOfItsQueue) {
  auto source = make();
  feed(*source, {{1, 1000, I}, {1, 1040, B}, {1, 1080, B}});
  source.reset();
  EXPECT_TRUE(output_->seen().empty());
}

TEST_F(AVSourceTest, FramesWaitingForAReferenceFrameAreBounded) {
  const struct {
    const char* name;
    // 200 frames at 40 ms span 8000 ms, while 1000 frames at 5 ms span only 5000 ms but are many
    // more.
    uint64_t spacing_ms;
    size_t frames;
  } cases[] = {
      {"by time", 40, 200},  // 8 s of B frames
      {"by count", 5, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodecLog log;
    output_.reset(new RecordingNode);
    output_->Start();
    auto source = make(31);
    std::vector<Arrival> arrivals = {{0, 1000, I}};
    for (size_t i = 1; i <= c.frames; ++i) arrivals.push_back({0, 1000 + i * c.spacing_ms, B});
    // The P frame closes whatever group is left after the drops, so the output shows how much was
    // allowed to wait.
    arrivals.push_back({0, 1000 + (c.frames + 1) * c.spacing_ms, P});
    feed(*source, arrivals);
    EXPECT_GE(log.count("uid 31: "), 1);
    EXPECT_GE(log.count("video frames waited"), 1);
    const auto got = pushed();
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), AVSource::kMaxWaitingFrames);
    EXPECT_LE(got.back().dts - got.front().dts, AVSource::kMaxWaitingMs);
  }
}

TEST_F(AVSourceTest, AGroupThatNeverClosesIsCountedAndLoggedOncePerRun) {
  CodecLog log;
  auto source = make(31);
  // 20 s of undefined frames at 40 ms: the bound drops the queue again and again.
  std::vector<Arrival> arrivals = {{1, 1000, I}};
  for (uint64_t i = 1; i <= 500; ++i) arrivals.push_back({1, 1000 + i * 40, U});
  feed(*source, arrivals);
  EXPECT_EQ(1, log.count("video frames waited"));
  const uint64_t first_run = source->dropped_frames();
  EXPECT_GE(first_run, 450u);
  EXPECT_LE(first_run, 501u);

  // A P frame ends the run with its total; the next run is logged again.
  arrivals.clear();
  arrivals.push_back({1, 30000, P});
  for (uint64_t i = 1; i <= 100; ++i) arrivals.push_back({1, 30000 + i * 40, U});
  feed(*source, arrivals);
  EXPECT_EQ(1, log.count("video frames dropped while waiting for this I or P frame"));
  EXPECT_EQ(2, log.count("video frames waited"));
  // The counter runs on over the source's life; only the logging starts afresh with a new run.
  EXPECT_GT(source->dropped_frames(), first_run);
}

}  // namespace
}  // namespace corvane_test
