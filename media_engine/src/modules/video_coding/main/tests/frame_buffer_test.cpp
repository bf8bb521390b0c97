// Frame buffers: what the first packet sets, timestamp and size refusals, growth, and the
// encoded-frame view after preparing for decode.
#include "modules/video_coding/main/source/frame_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "h264_packets_testing.h"

namespace TavroRTC {
namespace test {
namespace {

// Feeds single-unit H.264 packets into VCMFrameBuffer and checks the returned status together with
// what the frame then holds. Insert is the common way in; tests that alter the raw VCMPacket call
// InsertPacket themselves. Frames are not shared between tests, but within one the order of
// inserts matters, because the first packet fixes the timestamp and later ones add to the stored
// bytes.
const FrameData kFrameNoLoss = {0, 0.0f};

VCMFrameBufferEnum Insert(VCMFrameBuffer* frame, const TestPacket& packet) {
  return frame->InsertPacket(packet.ToVcmPacket(), 1234, kNoErrors, kFrameNoLoss);
}

TEST(VCMFrameBuffer, FirstPacketSetsTimestampRotationAndState) {
  VCMFrameBuffer frame;
  TestPacket empty = SingleUnitPacket(5, 3000, kFrameEmpty, 0, 0);
  // The empty packet sets the timestamp but brings no media, so the state stays kStateEmpty
  // although the call returns kIncomplete.
  EXPECT_EQ(kIncomplete, Insert(&frame, empty));
  EXPECT_EQ(kStateEmpty, frame.GetState());
  EXPECT_EQ(3000u, frame.TimeStamp());

  VCMFrameBuffer media;
  TestPacket packet = SingleUnitPacket(6, 6000, kVideoFrameKey, 0, 50, true, false);
  // The header holds a rotation code, not degrees: 1 is read back as 90.
  packet.header.header.extension.videoRotation = 1;
  packet.header.type.Video.width = 640;
  packet.header.type.Video.height = 480;
  EXPECT_EQ(kIncomplete, Insert(&media, packet));
  EXPECT_EQ(kStateIncomplete, media.GetState());
  EXPECT_EQ(90, media.Rotation());
  EXPECT_EQ(640u, media.EncodedWidth());
  EXPECT_EQ(kVideoCodecH264, media.Codec());
}

TEST(VCMFrameBuffer, StreamIdIsTakenOnlyWhenZeroOrOne) {
  for (int id : {0, 1, 2}) {
    VCMFrameBuffer frame;
    TestPacket packet = SingleUnitPacket(1, 3000, kVideoFrameKey, 0);
    VCMPacket vcm = packet.ToVcmPacket();
    vcm.streamId = 1;
    frame.InsertPacket(vcm, 0, kNoErrors, kFrameNoLoss);
    vcm.seqNum = 2;
    // The first packet set stream 1; 0 and 1 replace it, while 2 leaves the 1 in place.
    vcm.streamId = id;
    frame.InsertPacket(vcm, 0, kNoErrors, kFrameNoLoss);
    EXPECT_EQ(id == 2 ? 1 : id, frame.StreamId()) << id;
  }
}

TEST(VCMFrameBuffer, RefusesAnotherTimestampAndLeavesTheFrame) {
  VCMFrameBuffer frame;
  ASSERT_EQ(kIncomplete, Insert(&frame, SingleUnitPacket(1, 3000, kVideoFrameKey, 0, 50, true, false)));
  EXPECT_EQ(kTimeStampError, Insert(&frame, SingleUnitPacket(2, 6000, kVideoFrameKey, 0, 50, false, true)));
  // 50 payload bytes plus a 4-byte start code; the refused packet added neither bytes nor a
  // packet.
  EXPECT_EQ(54u, frame.Length());
  EXPECT_EQ(1, frame.NumPackets());
}

TEST(VCMFrameBuffer, GrowsInStepsAndStopsAtTheFrameLimit) {
  VCMFrameBuffer frame;
  // 29995 + start code = 29999 bytes, then 1 more: required 30000 reaches the size 30000.
  ASSERT_EQ(kIncomplete, Insert(&frame, SingleUnitPacket(1, 3000, kVideoFrameKey, 0, 29995, true, false)));
  EXPECT_EQ(30000u, frame.Size());
  ASSERT_EQ(kIncomplete, Insert(&frame, SingleUnitPacket(2, 3000, kVideoFrameKey, 0, 1, false, false)));
  // Growth starts when the need equals the capacity, not only when it exceeds it, so a full 30000
  // moves on to 60000.
  EXPECT_EQ(60000u, frame.Size());
  EXPECT_EQ(30000u, frame.Length());

  // A frame may use all of its 4,000,000 bytes, not a byte more.
  VCMFrameBuffer big;
  // 3999997 + 4 start code bytes = 4000001, one over the limit. The refusal leaves the frame
  // empty, so the same sequence number can be used again below.
  EXPECT_EQ(kSizeError, Insert(&big, SingleUnitPacket(1, 3000, kVideoFrameKey, 0, 3999997)));
  EXPECT_EQ(kStateEmpty, big.GetState());
  EXPECT_EQ(kCompleteSession, Insert(&big, SingleUnitPacket(1, 3000, kVideoFrameKey, 0, 3999996)));
  EXPECT_EQ(4000000u, big.Length());
  VCMFrameBuffer two;
  ASSERT_EQ(kIncomplete, Insert(&two, SingleUnitPacket(1, 3000, kVideoFrameKey, 0, 2000000, true, false)));
  // Only the first packet gets a start code: 2000004 + 1999997 = 4000001 is refused, and one byte
  // less fits exactly.
  EXPECT_EQ(kSizeError, Insert(&two, SingleUnitPacket(2, 3000, kVideoFrameKey, 0, 1999997, false, true)));
  EXPECT_EQ(kCompleteSession, Insert(&two, SingleUnitPacket(2, 3000, kVideoFrameKey, 0, 1999996, false, true)));
}

TEST(VCMFrameBuffer, PacketWithoutDataButWithASizeIsRefused) {
  VCMFrameBuffer frame;
  TestPacket packet = SingleUnitPacket(1, 3000, kVideoFrameKey, 0);
  VCMPacket vcm = packet.ToVcmPacket();
  // Only the pointer is cleared; the size still announces payload bytes that are not there.
  vcm.dataPtr = nullptr;
  EXPECT_EQ(kSizeError, frame.InsertPacket(vcm, 0, kNoErrors, kFrameNoLoss));
}

TEST(VCMFrameBuffer, CopyGetsItsOwnBytesAndPacketPointers) {
  VCMFrameBuffer frame;
  ASSERT_EQ(kIncomplete, Insert(&frame, SingleUnitPacket(1, 3000, kVideoFrameKey, 0, 20, true, false)));
  VCMFrameBuffer copy(frame);
  ASSERT_EQ(kCompleteSession, Insert(&copy, SingleUnitPacket(2, 3000, kVideoFrameKey, 0, 20, false, true)));
  // The copy was taken halfway and completed alone; resetting the original first shows that the
  // copy does not depend on its session.
  frame.Reset();
  copy.PrepareForDecode(true);
  // 20 + 4 start code bytes from the packet copied over, plus 20 from the one inserted afterwards.
  EXPECT_EQ(44u, copy.Length());
  EXPECT_TRUE(copy.Complete());
  EXPECT_EQ(kKeyFrame, copy.FrameType());
  EXPECT_EQ(0x65, copy.Buffer()[4]);
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
