// The encoded frame: copies own their bytes, codec specifics taken from packet headers, and
// the frame-type conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "modules/video_coding/main/source/encoded_frame.h"

namespace TavroRTC {
namespace {

// Exercises VCMEncodedFrame on its own, with no decoder or packet buffer around it. The first test
// builds a frame from an EncodedImage, copies that frame, then resets the original and grows the
// copy, so each stage relies on the state left by the one before. The second passes a series of
// RTP video headers to one frame and reads the codec specifics between calls, because values merge
// from call to call. The remaining tests cover the static frame-type conversions, including a
// value that ends the process.
TEST(VCMEncodedFrame, CopiesOwnTheirBytes) {
  std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  EncodedImage image(bytes.data(), static_cast<uint32_t>(bytes.size()), 100);
  image._timeStamp = 9000;
  image._encodedWidth = 640;
  image._encodedHeight = 360;
  image._frameType = kKeyFrame;
  image._completeFrame = true;
  image._rotation = 90;

  VCMEncodedFrame frame(image);
  bytes[4] = 0;  // the image's bytes may go away
  EXPECT_EQ(frame.Length(), 7u);
  // The image claims a capacity of 100 bytes, but the frame allocates only for the 7 in use.
  EXPECT_EQ(frame.Size(), 7u);
  EXPECT_EQ(frame.Buffer()[4], 0x65);
  EXPECT_EQ(frame.TimeStamp(), 9000u);
  EXPECT_EQ(frame.FrameType(), kKeyFrame);
  EXPECT_EQ(frame.Rotation(), 90);
  EXPECT_EQ(frame.RenderTimeMs(), -1);
  EXPECT_EQ(frame.Codec(), kVideoCodecUnknown);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecUnknown);
  EXPECT_EQ(frame.FragmentationHeader()->fragmentationVectorSize, 0);

  frame.SetRenderTime(1234);
  frame.SetH264PictureValues(4, 0, 1);
  VCMEncodedFrame copy(frame);
  // Address and content are checked separately, since a shared pointer would pass the memcmp
  // alone.
  EXPECT_NE(copy.Buffer(), frame.Buffer());
  EXPECT_EQ(memcmp(copy.Buffer(), frame.Buffer(), 7), 0);
  EXPECT_EQ(copy.RenderTimeMs(), 1234);
  EXPECT_EQ(copy.CodecSpecific()->codecType, kVideoCodecH264);
  EXPECT_EQ(copy.CodecSpecific()->codecSpecific.H264.pictureOrderCount, 4);
  EXPECT_EQ(copy.EncodedImage()._encodedWidth, 640u);

  // Reset keeps the allocation; growing keeps the bytes in use.
  frame.Reset();
  EXPECT_EQ(frame.Length(), 0u);
  EXPECT_EQ(frame.Size(), 7u);
  EXPECT_EQ(frame.RenderTimeMs(), -1);
  EXPECT_EQ(frame.FrameType(), kDeltaFrame);
  // Asking for 4 bytes when 7 are allocated succeeds without shrinking; the 30000 below exceeds 7
  // and forces a new size.
  EXPECT_EQ(copy.VerifyAndAllocate(4), 0);
  EXPECT_EQ(copy.Size(), 7u);
  EXPECT_EQ(copy.VerifyAndAllocate(30000), 0);
  EXPECT_EQ(copy.Size(), 30000u);
  EXPECT_EQ(copy.Buffer()[6], 0x84);
}

TEST(VCMEncodedFrame, TakesCodecSpecificsFromThePacketHeader) {
  VCMEncodedFrame frame;
  RTPVideoHeader vp8;
  vp8.codec = kRtpVideoVp8;
  vp8.codecHeader.VP8.InitRTPVideoHeaderVP8();
  vp8.codecHeader.VP8.nonReference = true;
  frame.CopyCodecSpecific(&vp8);
  // Absent values give the defaults of a new VP8 frame.
  const CodecSpecificInfoVP8& info = frame.CodecSpecific()->codecSpecific.VP8;
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecVP8);
  EXPECT_EQ(info.pictureId, -1);
  // An absent temporal index comes out as layer 0, while picture id and key index use -1 for
  // absent.
  EXPECT_EQ(info.temporalIdx, 0);
  EXPECT_EQ(info.keyIdx, -1);
  EXPECT_TRUE(info.nonReference);
  // A later packet of the frame fills in what it carries; absent values keep the earlier.
  vp8.codecHeader.VP8.pictureId = 321;
  vp8.codecHeader.VP8.temporalIdx = 2;
  vp8.codecHeader.VP8.layerSync = true;
  vp8.codecHeader.VP8.nonReference = false;
  frame.CopyCodecSpecific(&vp8);
  // Init marks the fields absent again, so this third call must not wipe the 321, the 2 or the
  // layer sync.
  vp8.codecHeader.VP8.InitRTPVideoHeaderVP8();
  frame.CopyCodecSpecific(&vp8);
  // info is a reference into the frame, so it shows the merged result without being fetched again.
  EXPECT_EQ(info.pictureId, 321);
  EXPECT_EQ(info.temporalIdx, 2);
  EXPECT_TRUE(info.layerSync);

  RTPVideoHeader h264;
  h264.codec = kRtpVideoH264;
  h264.codecHeader.H264.engineValue = 7;
  h264.codecHeader.H264.frameNumber = 1234;
  h264.codecHeader.H264.auxByte = 3;
  h264.codecHeader.H264.wholeUnit = 1;
  // The frame was VP8 until here; a header of another codec switches the type.
  frame.CopyCodecSpecific(&h264);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecH264);
  EXPECT_EQ(frame.CodecSpecific()->codecSpecific.H264.frameNumber, 1234);
  EXPECT_EQ(frame.CodecSpecific()->codecSpecific.H264.engineValue, 7);
  EXPECT_EQ(frame.CodecSpecific()->codecSpecific.H264.auxByte, 3);

  RTPVideoHeader generic;
  generic.codec = kRtpVideoGeneric;
  frame.CopyCodecSpecific(&generic);
  EXPECT_EQ(frame.CodecSpecific()->codecType, kVideoCodecUnknown);
}

TEST(VCMEncodedFrame, ConvertsFrameTypesBothWays) {
  const FrameType frame_types[] = {kVideoFrameKey, kVideoFrameDelta, kVideoFrameGolden,
                                   kVideoFrameAltRef};
  const VideoFrameType video_types[] = {kKeyFrame, kDeltaFrame, kGoldenFrame, kAltRefFrame};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(VCMEncodedFrame::ConvertFrameType(frame_types[i]), video_types[i]);
  }
  std::vector<VideoFrameType> converted;
  // Order and repeats must survive, so the result has one entry per input.
  VCMEncodedFrame::ConvertFrameTypes({kVideoFrameDelta, kVideoFrameKey, kVideoFrameDelta},
                                     &converted);
  EXPECT_EQ(converted, (std::vector<VideoFrameType>{kDeltaFrame, kKeyFrame, kDeltaFrame}));

  // The index is the VideoFrameType value itself, so this order must follow that enum: 0 gives
  // key, 4 gives empty, 5 gives other.
  const FrameType reverse[] = {kVideoFrameKey,    kVideoFrameDelta, kVideoFrameGolden,
                               kVideoFrameAltRef, kFrameEmpty,      kVideoFrameOther};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(VCMEncodedFrame::ConvertFrameType(static_cast<VideoFrameType>(i)), reverse[i]);
  }
  // 6 is one past the values above; in this direction an unknown value falls back to delta.
  EXPECT_EQ(VCMEncodedFrame::ConvertFrameType(static_cast<VideoFrameType>(6)), kVideoFrameDelta);
}

TEST(VCMEncodedFrameDeathTest, AFrameTypeWithoutCounterpartStopsTheProcess) {
  // Unlike the other direction there is no fallback here; the expected text carries the numeric
  // value of kFrameEmpty, 0.
  EXPECT_DEATH(VCMEncodedFrame::ConvertFrameType(kFrameEmpty), "frame type 0");
}

}  // namespace
}  // namespace TavroRTC
