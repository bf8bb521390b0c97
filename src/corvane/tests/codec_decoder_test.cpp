// AVDecoder: real H.264 and VP8 decoded with FFmpeg, pass-through of decoded
// records, codec changes and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "codec_test_nodes.h"
#include "corvane/codec/av_decoder.h"

using tavro::Ostrel2::AVData;
using tavro::Ostrel2::AVDecoder;

namespace corvane_test {
namespace {

class AVDecoderTest : public ::testing::Test {
 protected:
  AVDecoderTest() : output_(new RecordingNode) {
    EXPECT_EQ(0, decoder_.AddOutput(output_));
    output_->Start();
    decoder_.Start();
  }
  void push(int type, uint32_t uid, const std::vector<uint8_t>& bytes, int64_t pts) {
    AVData d;
    fillEncoded(d, type, uid, bytes, pts);
    decoder_.Push(&d);
  }
  size_t outputs() const { return output_->seen().size(); }

  CodecLog log_;
  AVDecoder decoder_;
  RecordingNode* output_;  // owned by decoder_
};

TEST_F(AVDecoderTest, DecodesEachUsersH264AndVp8WithThePacketTimes) {
  H264Source h264(320, 240);
  Vp8Source vp8(176, 144);
  for (int i = 0; i < 10; ++i) {
    push(1, 11, h264.next().bytes, 1000 + i * 40);
    push(0, 12, vp8.next(i == 0).bytes, 5000 + i * 33);
  }
  const auto seen = output_->seen();
  ASSERT_EQ(20u, seen.size());
  int h264_frames = 0;
  for (const auto& r : seen) {
    EXPECT_EQ(99, r.type);
    if (r.uid == 11) {
      EXPECT_EQ(320, r.width);
      EXPECT_EQ(240, r.height);
      EXPECT_EQ(1000 + h264_frames++ * 40, r.pts);
    } else {
      EXPECT_EQ(12u, r.uid);
      EXPECT_EQ(176, r.width);
      EXPECT_EQ(144, r.height);
    }
  }
  EXPECT_EQ(10, h264_frames);
  EXPECT_EQ(0, log_.count("codec changed"));
}

TEST_F(AVDecoderTest, DecodedRecordsPassThroughSharingTheirBuffers) {
  AVData picture;
  fillGrey(picture, 3, 64, 48, 777);
  decoder_.Push(&picture);
  AVData audio;
  audio.type = 102;
  audio.uid = 4;
  decoder_.Push(&audio);

  const auto seen = output_->seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(99, seen[0].type);
  EXPECT_EQ(3u, seen[0].uid);
  EXPECT_EQ(777, seen[0].pts);
  EXPECT_EQ(picture.frame->data[0], seen[0].plane0);
  EXPECT_EQ(102, seen[1].type);
  EXPECT_EQ(4u, seen[1].uid);
}

TEST_F(AVDecoderTest, ACodecChangeIsLoggedAndTheStreamReopened) {
  H264Source h264(320, 240, 5);
  Vp8Source vp8(176, 144);
  for (int i = 0; i < 3; ++i) push(1, 9, h264.next().bytes, i);
  push(0, 9, vp8.next(true).bytes, 3);
  push(0, 9, vp8.next().bytes, 4);
  EXPECT_EQ(1, log_.count("sid: 9 video codec changed, reset decoder..."));

  // A type outside the table frees the context and yields nothing; the next
  // H.264 key frame opens a new one.
  push(3, 9, vp8.next().bytes, 5);
  EXPECT_EQ(2, log_.count("sid: 9 video codec changed, reset decoder..."));
  push(3, 9, vp8.next().bytes, 6);
  EXPECT_EQ(5u, outputs());
  AccessUnit key;
  do key = h264.next();
  while (key.frame_type != 2);
  push(1, 9, key.bytes, 7);
  EXPECT_EQ(2, log_.count("codec changed"));

  const auto seen = output_->seen();
  ASSERT_EQ(6u, seen.size());
  const int64_t pts[] = {0, 1, 2, 3, 4, 7};
  const int width[] = {320, 320, 320, 176, 176, 320};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(pts[i], seen[i].pts) << i;
    EXPECT_EQ(width[i], seen[i].width) << i;
  }
}

TEST_F(AVDecoderTest, BadPacketsYieldNothingAndKeepTheContext) {
  H264Source h264(320, 240, 250);
  push(1, 2, h264.next().bytes, 0);
  // An empty packet would start draining the codec; garbage completes no
  // picture.
  AVData empty;
  empty.type = 1;
  empty.uid = 2;
  decoder_.Push(&empty);
  push(1, 2, {}, 1);
  push(1, 2, {0x12, 0x34, 0x56}, 2);
  EXPECT_EQ(1u, outputs());
  // The stream goes on with P frames only: they decode only if the context
  // (and its reference picture) was kept.
  for (int i = 0; i < 5; ++i) push(1, 2, h264.next().bytes, 10 + i);
  EXPECT_EQ(6u, outputs());
  EXPECT_EQ(14, output_->seen().back().pts);
}

TEST_F(AVDecoderTest, ReorderedPicturesCarryTheTimeOfTheirOwnPacket) {
  const auto frames = encodeWithBFrames(160, 96, 30);
  bool reordered = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    reordered = reordered || frames[i].display_index != static_cast<int64_t>(i);
    push(1, 8, frames[i].bytes, frames[i].display_index * 40);
  }
  ASSERT_TRUE(reordered);
  const auto seen = output_->seen();
  // Delayed pictures are never drained, so a few are missing at the end.
  ASSERT_GE(seen.size(), frames.size() - 3);
  ASSERT_LT(seen.size(), frames.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(static_cast<int64_t>(i) * 40, seen[i].pts);
}

}  // namespace
}  // namespace corvane_test
