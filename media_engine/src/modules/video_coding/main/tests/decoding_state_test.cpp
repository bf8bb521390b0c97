// Where decoding stands: old packets and frames, continuity by picture id, layer and sequence
// number, and empty frames absorbed.
#include "modules/video_coding/main/source/decoding_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "h264_packets_testing.h"
#include "modules/video_coding/main/source/frame_buffer.h"

namespace TavroRTC {
namespace test {
namespace {

const FrameData kNoLoss = {0, 0.0f};

void Fill(VCMFrameBuffer* frame, const TestPacket& packet) {
  frame->Reset();
  frame->InsertPacket(packet.ToVcmPacket(), 0, kNoErrors, kNoLoss);
}

TestPacket Vp8(uint16_t seq, uint32_t timestamp, FrameType type, int16_t picture_id) {
  TestPacket packet = SingleUnitPacket(seq, timestamp, type, 0, 10);
  packet.header.formatVersion = 0;
  packet.header.type.Video.codec = kRtpVideoVp8;
  packet.header.type.Video.codecHeader.VP8.InitRTPVideoHeaderVP8();
  packet.header.type.Video.codecHeader.VP8.pictureId = picture_id;
  return packet;
}

// A VP8 delta frame of a temporally layered stream.
TestPacket Layered(uint16_t seq, uint32_t timestamp, int16_t picture_id, uint8_t temporal, int16_t tl0,
                   bool sync) {
  TestPacket packet = Vp8(seq, timestamp, kVideoFrameDelta, picture_id);
  packet.header.type.Video.codecHeader.VP8.temporalIdx = temporal;
  packet.header.type.Video.codecHeader.VP8.tl0PicIdx = tl0;
  packet.header.type.Video.codecHeader.VP8.layerSync = sync;
  return packet;
}

TEST(VCMDecodingState, InitialStateCallsNothingOldAndOnlyKeyFramesContinuous) {
  VCMDecodingState state;
  VCMFrameBuffer frame;
  Fill(&frame, SingleUnitPacket(1, 3000, kVideoFrameDelta, 0));
  EXPECT_FALSE(state.IsOldFrame(&frame));
  EXPECT_FALSE(state.ContinuousFrame(&frame));
  Fill(&frame, SingleUnitPacket(1, 3000, kVideoFrameKey, 0));
  EXPECT_TRUE(state.ContinuousFrame(&frame));
}

TEST(VCMDecodingState, OldPacketsAcrossTheTimestampWrap) {
  VCMDecodingState state;
  VCMFrameBuffer frame;
  Fill(&frame, SingleUnitPacket(1, 1000, kVideoFrameKey, 0));
  state.SetState(&frame);
  const VCMPacket same = SingleUnitPacket(2, 1000, kVideoFrameDelta, 0).ToVcmPacket();
  const VCMPacket next = SingleUnitPacket(2, 1001, kVideoFrameDelta, 0).ToVcmPacket();
  EXPECT_TRUE(state.IsOldPacket(&same));
  EXPECT_FALSE(state.IsOldPacket(&next));
  Fill(&frame, SingleUnitPacket(3, 0xFFFFFFFFu - 255, kVideoFrameKey, 0));
  state.SetState(&frame);
  const VCMPacket wrapped = SingleUnitPacket(4, 16, kVideoFrameDelta, 0).ToVcmPacket();
  EXPECT_FALSE(state.IsOldPacket(&wrapped));
}

TEST(VCMDecodingState, PictureIdsWrapAtSevenOrFifteenBits) {
  struct Case {
    int16_t last;
    int16_t next;
    bool continuous;
  };
  for (const Case& c : {Case{127, 0, true}, Case{32767, 0, true}, Case{200, 0, false},
                        Case{5, 6, true}, Case{5, 7, false}}) {
    VCMDecodingState state;
    VCMFrameBuffer frame;
    Fill(&frame, Vp8(1, 3000, kVideoFrameKey, c.last));
    state.SetState(&frame);
    Fill(&frame, Vp8(5, 6000, kVideoFrameDelta, c.next));
    EXPECT_EQ(c.continuous, state.ContinuousFrame(&frame)) << c.last << " -> " << c.next;
  }
}

TEST(VCMDecodingState, H264FramesFollowTheirFrameNumbersNotTheSequenceNumbers) {
  VCMDecodingState state;
  VCMFrameBuffer frame;
  Fill(&frame, SingleUnitPacket(10, 3000, kVideoFrameKey, 7));
  state.SetState(&frame);
  Fill(&frame, SingleUnitPacket(20, 6000, kVideoFrameDelta, 8));
  EXPECT_TRUE(state.ContinuousFrame(&frame)) << "a sequence gap alone does not break it";
  Fill(&frame, SingleUnitPacket(11, 6000, kVideoFrameDelta, 9));
  EXPECT_FALSE(state.ContinuousFrame(&frame)) << "a frame number was skipped";
}

TEST(VCMDecodingState, AnEmptyFrameRightAfterTheDecodedOneIsAbsorbed) {
  VCMDecodingState state;
  VCMFrameBuffer frame;
  Fill(&frame, SingleUnitPacket(10, 3000, kVideoFrameKey, 0));
  state.SetState(&frame);
  VCMFrameBuffer empty;
  Fill(&empty, SingleUnitPacket(11, 6000, kFrameEmpty, 0, 0));
  EXPECT_TRUE(state.UpdateEmptyFrame(&empty));
  EXPECT_EQ(11, state.sequence_num());
  EXPECT_EQ(6000u, state.time_stamp());
  // A gap before an empty frame of a stream without picture ids keeps it.
  TestPacket gap = SingleUnitPacket(13, 9000, kFrameEmpty, 0, 0);
  gap.header.type.Video.codec = kRtpVideoGeneric;
  Fill(&empty, gap);
  EXPECT_FALSE(state.UpdateEmptyFrame(&empty));
}

// A frame that sets the sync by itself (no temporal layers, a key frame, a layer sync) leaves
// the same state whatever came before it, so that state is known without replaying the frames
// before it; a layered frame without a layer sync depends on them and is refused.
TEST(VCMDecodingState, StateFromASyncFrameIsTheStateAWalkReachesThroughIt) {
  struct Case {
    const char* name;
    TestPacket before;
    TestPacket last;
    bool sets_sync;
    std::vector<TestPacket> probes;
  };
  const Case cases[] = {
      {"H.264 delta", SingleUnitPacket(1, 3000, kVideoFrameKey, 7), SingleUnitPacket(2, 6000, kVideoFrameDelta, 8),
       true, {SingleUnitPacket(3, 9000, kVideoFrameDelta, 9), SingleUnitPacket(3, 9000, kVideoFrameDelta, 10)}},
      {"VP8 layer sync", Layered(1, 3000, 4, 0, 1, false), Layered(2, 6000, 5, 1, 1, true), true,
       {Layered(3, 9000, 6, 0, 2, false), Layered(3, 9000, 6, 1, 1, false), Layered(3, 9000, 7, 1, 1, false)}},
      {"VP8 key", Vp8(1, 3000, kVideoFrameDelta, 4), Vp8(2, 6000, kVideoFrameKey, 5), true,
       {Vp8(3, 9000, kVideoFrameDelta, 6), Vp8(3, 9000, kVideoFrameDelta, 7)}},
      {"VP8 layered, no sync", Layered(1, 3000, 4, 0, 1, false), Layered(2, 6000, 5, 1, 1, false), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VCMFrameBuffer before, last, probe;
    Fill(&before, c.before);
    Fill(&last, c.last);
    VCMDecodingState walked;
    walked.SetState(&before);
    walked.SetState(&last);
    VCMDecodingState fast;
    ASSERT_EQ(c.sets_sync, fast.SetStateFromSyncFrame(&last));
    if (!c.sets_sync) {
      EXPECT_TRUE(fast.in_initial_state()) << "refused: unchanged";
      continue;
    }
    EXPECT_FALSE(fast.in_initial_state());
    EXPECT_EQ(walked.sequence_num(), fast.sequence_num());
    EXPECT_EQ(walked.time_stamp(), fast.time_stamp());
    for (size_t i = 0; i < c.probes.size(); ++i) {
      Fill(&probe, c.probes[i]);
      EXPECT_EQ(walked.ContinuousFrame(&probe), fast.ContinuousFrame(&probe)) << "probe " << i;
    }
  }
}

// Temporal layers: the base layer continues with the next TL0 index whatever the picture id;
// otherwise the TL0 index must stay and the picture id follow on; once a picture id was
// skipped (full sync lost) only a layer sync or the base layer goes on.
TEST(VCMDecodingState, LayeredFramesFollowTheBaseLayerOrTheirPictureIds) {
  struct Probe {
    const char* name;
    TestPacket frame;
    bool continuous;
  };
  VCMDecodingState state;
  VCMFrameBuffer frame;
  TestPacket key = Layered(1, 3000, 10, 0, 5, false);
  key.header.frameType = kVideoFrameKey;
  Fill(&frame, key);
  state.SetState(&frame);
  const Probe in_sync[] = {
      {"next base frame, picture id jumped", Layered(9, 6000, 20, 0, 6, false), true},
      {"base frame two TL0 on", Layered(9, 6000, 12, 0, 7, false), false},
      {"upper layer, next picture id", Layered(2, 6000, 11, 1, 5, false), true},
      {"upper layer, picture id skipped", Layered(3, 6000, 12, 1, 5, false), false},
      {"upper layer of the next TL0", Layered(2, 6000, 11, 1, 6, false), false},
  };
  VCMFrameBuffer probe;
  for (const Probe& p : in_sync) {
    Fill(&probe, p.frame);
    EXPECT_EQ(p.continuous, state.ContinuousFrame(&probe)) << p.name;
  }

  // Picture id 11 never came: the sync is lost with 12.
  Fill(&frame, Layered(3, 9000, 12, 1, 5, false));
  state.SetState(&frame);
  const Probe out_of_sync[] = {
      {"upper layer, next picture id", Layered(4, 12000, 13, 2, 5, false), false},
      {"upper layer with layer sync", Layered(4, 12000, 13, 2, 5, true), true},
      {"next base frame", Layered(4, 12000, 13, 0, 6, false), true},
  };
  for (const Probe& p : out_of_sync) {
    Fill(&probe, p.frame);
    EXPECT_EQ(p.continuous, state.ContinuousFrame(&probe)) << p.name;
  }
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
