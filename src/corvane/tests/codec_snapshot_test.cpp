// The snapshot stage as the recorder wires it: per-user sources feeding one
// decoder whose output is a JPEG capturer.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "codec_test_nodes.h"
#include "corvane/codec/av_capturer.h"
#include "corvane/codec/av_source.h"

using tavro::Ostrel2::AVCapturer;
using tavro::Ostrel2::AVCapturerHandler;
using tavro::Ostrel2::AVIOHandle;
using tavro::Ostrel2::AVSourceHandle;

namespace corvane_test {
namespace {

// `wall` is the fake wall clock in seconds, read inside the callback, so it tells when the image
// was handed over.
struct SnapshotImage {
  uint32_t uid;
  int width;
  int height;
  uint64_t wall;
};
class SnapshotImages : public AVCapturerHandler {
 public:
  // An empty image is not recorded, so it shows up as a missing entry in the tests' counts.
  void OnCapture(uint32_t uid, const uint8_t*, int length, int width, int height) override {
    if (length > 0) images.push_back({uid, width, height, fakeWallClock()});
  }
  std::vector<SnapshotImage> images;
};

// The recorder's graph for decode_video 3 (handler) or 4 (folder).
struct Stage {
  // The handler decides which kind of capturer is built; `dir` is ignored when there is one.
  Stage(AVCapturerHandler* handler, const char* dir, int interval)
      : capturer(handler != nullptr ? AVIOHandle(handler, "jpg", interval)
                                    : AVIOHandle(dir, "jpg", interval)) {}
  AVIOHandle decoder;
  AVIOHandle capturer;
};

// The decoder must get its output before it starts, as a started node refuses new ones. AddOutput
// also hands the capturer's node to the decoder, so the clock is set on it before that.
std::unique_ptr<Stage> makeStage(AVCapturerHandler* handler, const char* dir, int interval) {
  auto stage = std::make_unique<Stage>(handler, dir, interval);
  static_cast<AVCapturer*>(stage->capturer.node())->SetWallClock(&fakeWallClock);
  EXPECT_EQ(0, stage->decoder.AddOutput(stage->capturer));
  stage->decoder.Start();
  stage->capturer.Start();
  return stage;
}

// `seconds` of 25 fps video of one user, one frame every 40 ms.
void feedH264(AVSourceHandle& source, int width, int height, int seconds) {
  H264Source h264(width, height, 30);
  for (int i = 0; i < seconds * 25; ++i) {
    // The source stamps a frame with the clock at arrival, so the time has to be set before each
    // push.
    setFakeClock(kTick0 + static_cast<uint64_t>(i) * 40);
    const AccessUnit unit = h264.next();
    source.PushVideo(1, unit.bytes.data(), static_cast<int>(unit.bytes.size()),
                     unit.frame_type == 2 ? 1 : 2);
  }
}

TEST(SnapshotStage, TwelveSecondsAtInterval5GiveThreeJpegFiles) {
  TempDir dir;
  CodecLog log;
  const std::string folder = dir.path();
  auto stage = makeStage(nullptr, folder.c_str(), 5);
  AVSourceHandle source(1234, {&stage->decoder}, &fakeClock);
  // The 300 frames arrive from 0 to 11960 ms after kTick0. An H.264 frame takes the next arrival
  // as its pts, so images fall at 40, 5040 and 10040 ms; the next would need 15040.
  feedH264(source, 640, 360, 12);

  // The first picture is taken when the second frame arrives, then one every
  // 5 s of presentation time.
  const std::vector<std::string> expected = {
      snapshotName(1234, kWall0), snapshotName(1234, kWall0 + 5), snapshotName(1234, kWall0 + 10)};
  ASSERT_EQ(expected, listFiles(folder, ".jpg"));
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    auto stream = probeStream(dir.file(name), "v:0", "codec_name,width,height");
    EXPECT_EQ("mjpeg", stream["codec_name"]);
    EXPECT_EQ("640", stream["width"]);
    EXPECT_EQ("360", stream["height"]);
    EXPECT_EQ(1, probeDecodedFrames(dir.file(name), "v:0"));
  }
}

TEST(SnapshotStage, FrameModeHandsImagesOverAtTheSameCadence) {
  SnapshotImages images;
  auto stage = makeStage(&images, nullptr, 5);
  AVSourceHandle source(77, {&stage->decoder}, &fakeClock);
  feedH264(source, 320, 240, 12);
  ASSERT_EQ(3u, images.images.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(77u, images.images[i].uid);
    EXPECT_EQ(320, images.images[i].width);
    EXPECT_EQ(240, images.images[i].height);
    // The wall clock advances with the fake ticks, so the images must be exactly 5 s apart.
    EXPECT_EQ(kWall0 + 5 * i, images.images[i].wall);
  }
}

TEST(SnapshotStage, UsersAreDecodedAndCapturedApart) {
  SnapshotImages images;
  auto stage = makeStage(&images, nullptr, 1);
  AVSourceHandle h264_user(1, {&stage->decoder}, &fakeClock);
  AVSourceHandle vp8_user(2, {&stage->decoder}, &fakeClock);
  H264Source h264(320, 240, 30);
  Vp8Source vp8(176, 144);
  // 3 s of both users, interleaved as two media threads would deliver them.
  for (int i = 0; i < 75; ++i) {
    // Both users' frames arrive at the same tick, so state shared between them would mix up their
    // schedules or picture sizes.
    setFakeClock(kTick0 + static_cast<uint64_t>(i) * 40);
    const AccessUnit a = h264.next();
    h264_user.PushVideo(1, a.bytes.data(), static_cast<int>(a.bytes.size()),
                        a.frame_type == 2 ? 1 : 2);
    const AccessUnit b = vp8.next(i == 0);
    vp8_user.PushVideo(0, b.bytes.data(), static_cast<int>(b.bytes.size()),
                       b.frame_type == 2 ? 1 : 2);
  }
  // Indexed by uid, with slot 0 unused; the assertion in the loop keeps an unexpected uid from
  // writing past the end.
  int per_user[3] = {0, 0, 0};
  for (const SnapshotImage& image : images.images) {
    ASSERT_LT(image.uid, 3u);
    ++per_user[image.uid];
    EXPECT_EQ(image.uid == 1 ? 320 : 176, image.width);
  }
  // H.264 images fall at 40, 1040 and 2040 ms and VP8 ones at 0, 1000 and 2000 ms, because VP8
  // frames keep their own arrival time.
  EXPECT_EQ(3, per_user[1]);
  EXPECT_EQ(3, per_user[2]);
}

TEST(SnapshotStage, BFrameGroupsReachTheCapturerInDisplayOrder) {
  AVIOHandle decoder;
  auto* output = new RecordingNode;
  ASSERT_EQ(0, decoder.node()->AddOutput(output));
  output->Start();
  decoder.Start();
  AVSourceHandle source(5, {&decoder}, &fakeClock);
  // Frames come in coding order with evenly spaced arrivals, so display order can only come from
  // the times the source works out.
  const auto frames = encodeWithBFrames(160, 96, 40);
  for (size_t i = 0; i < frames.size(); ++i) {
    setFakeClock(kTick0 + i * 40);
    source.PushVideo(1, frames[i].bytes.data(), static_cast<int>(frames[i].bytes.size()),
                     frames[i].picture_type);
  }
  const auto seen = output->seen();
  // The tail is missing because the last group still waits in the source and the decoder's delayed
  // pictures are not drained.
  ASSERT_GE(seen.size(), frames.size() - 6);
  // Strictly rising times rule out both swapped pictures and two pictures with the same time.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].pts, seen[i - 1].pts) << i;
}

}  // namespace
}  // namespace corvane_test
