/*
 * Checks the records that accompany RTP packets: what an unfilled header reads as, which values
 * mark absent VP8 fields, and how RTPFragmentationHeader manages its four parallel arrays. Those
 * arrays are held through raw pointers, so the tests compare addresses and nulls as well as
 * contents. The two ways of sizing them differ: VerifyAndAllocateFragmentationHeader grows but
 * does not shrink, while CopyFrom takes on the source's size in both directions.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {
namespace {

TEST(TavroRtcRTPHeader, UnfilledRecordReadsAsEmpty) {
  TavroRtcRTPHeader h;
  EXPECT_EQ(h.frameType, kFrameEmpty);
  EXPECT_EQ(h.header.payloadType, 0);
  EXPECT_EQ(h.header.headerLength, 0);
  EXPECT_FALSE(h.header.extension.hasTransmissionTimeOffset);
  EXPECT_EQ(h.type.Video.codec, kRtpVideoNone);
  EXPECT_EQ(h.type.Video.width, 0);
  EXPECT_EQ(h.type.Video.height, 0);
  EXPECT_EQ(h.type.Video.codecHeader.H264.nalUnitType, 0);
  EXPECT_EQ(h.type.Video.codecHeader.H264.frameNumber, 0);
  EXPECT_EQ(h.type.Video.codecHeader.H264.wholeUnit, 0);
  // An unfilled VP8 part reads as 0, not as the absent marker -1, which appears only after
  // InitRTPVideoHeaderVP8 has run.
  EXPECT_EQ(h.type.Video.codecHeader.VP8.keyIdx, 0);
  EXPECT_EQ(h.type.Video.codecHeader.VP8.partitionId, 0);
  EXPECT_EQ(h.type.Audio.channel, 0);
  EXPECT_EQ(h.formatVersion, 0);
  EXPECT_EQ(h.engineFlag, 0);
  EXPECT_EQ(h.arrivalTimeMs, 0);

  // Copies are whole.
  h.type.Video.codec = kRtpVideoH264;
  h.type.Video.codecHeader.H264.frameNumber = 77;
  // RTP allows at most 15 contributing sources, so index 14 is the last usable entry.
  h.header.arrOfCSRCs[14] = 5;
  const TavroRtcRTPHeader copy = h;
  EXPECT_EQ(copy.type.Video.codecHeader.H264.frameNumber, 77);
  EXPECT_EQ(copy.header.arrOfCSRCs[14], 5u);
}

TEST(RTPVideoHeaderVP8, InitSetsTheAbsentValues) {
  RTPVideoHeaderVP8 vp8;
  vp8.InitRTPVideoHeaderVP8();
  EXPECT_EQ(vp8.pictureId, -1);
  EXPECT_EQ(vp8.tl0PicIdx, -1);
  // Absence is 255 here but -1 in the picture id and index fields, so a reader has to test each
  // field against its own marker.
  EXPECT_EQ(vp8.temporalIdx, 255);
  EXPECT_FALSE(vp8.layerSync);
  EXPECT_EQ(vp8.keyIdx, -1);
}

// Three fragments as the audio coding module fills them.
void FillThree(RTPFragmentationHeader* h) {
  // The arrays must exist before the loop writes to them. Each then gets its own number series, so
  // entries copied into the wrong array are noticed.
  h->VerifyAndAllocateFragmentationHeader(3);
  for (int i = 0; i < 3; ++i) {
    h->fragmentationOffset[i] = 7680u * i;
    h->fragmentationLength[i] = 10u + i;
    h->fragmentationTimeDiff[i] = static_cast<uint16_t>(160 * i);
    h->fragmentationPlType[i] = static_cast<uint8_t>(100 + i);
  }
}

TEST(RTPFragmentationHeader, CopyTakesTheSourceSizeAndEntries) {
  RTPFragmentationHeader src;
  FillThree(&src);
  ASSERT_EQ(src.fragmentationVectorSize, 3);

  RTPFragmentationHeader copy;
  copy.CopyFrom(src);
  ASSERT_EQ(copy.fragmentationVectorSize, 3);
  EXPECT_NE(copy.fragmentationOffset, src.fragmentationOffset) << "own arrays";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(copy.fragmentationOffset[i], 7680u * i);
    EXPECT_EQ(copy.fragmentationLength[i], 10u + i);
    EXPECT_EQ(copy.fragmentationTimeDiff[i], 160 * i);
    EXPECT_EQ(copy.fragmentationPlType[i], 100 + i);
  }

  // A smaller source re-allocates to its size; the same size keeps the arrays.
  src.fragmentationVectorSize = 2;
  // The source's arrays still have three entries; only its count went down. Changing 11 to 55
  // tells a fresh copy from a stale one.
  src.fragmentationLength[1] = 55;
  copy.CopyFrom(src);
  EXPECT_EQ(copy.fragmentationVectorSize, 2);
  EXPECT_EQ(copy.fragmentationLength[1], 55u);
  // An equal size must reuse this array, yet the 66 set next must still arrive in it.
  const uint32_t* kept = copy.fragmentationLength;
  src.fragmentationLength[0] = 66;
  copy.CopyFrom(src);
  EXPECT_EQ(copy.fragmentationLength, kept);
  EXPECT_EQ(copy.fragmentationLength[0], 66u);

  copy.CopyFrom(copy);  // onto itself
  EXPECT_EQ(copy.fragmentationLength[0], 66u);
}

TEST(RTPFragmentationHeader, AbsentArraysStayAbsentInACopy) {
  // The H.264 encoder fills only offsets and lengths.
  RTPFragmentationHeader src;
  // Size and pointers are set by hand because the other two arrays have to stay null.
  src.fragmentationVectorSize = 2;
  uint32_t offsets[2] = {4, 30};
  uint32_t lengths[2] = {20, 40};
  src.fragmentationOffset = offsets;
  src.fragmentationLength = lengths;

  RTPFragmentationHeader copy;
  // Starting with four filled arrays shows that copying a null array drops the old one instead of
  // leaving it behind.
  FillThree(&copy);  // arrays of three to be replaced
  copy.CopyFrom(src);
  EXPECT_EQ(copy.fragmentationVectorSize, 2);
  EXPECT_EQ(copy.fragmentationOffset[1], 30u);
  EXPECT_EQ(copy.fragmentationLength[1], 40u);
  EXPECT_EQ(copy.fragmentationTimeDiff, nullptr);
  EXPECT_EQ(copy.fragmentationPlType, nullptr);

  // This has to happen before src goes out of scope, as its arrays live on the stack. The checks
  // above are EXPECTs, which carry on after a failure, so this point is still reached.
  src.fragmentationOffset = nullptr;  // not ours to free
  src.fragmentationLength = nullptr;
}

TEST(RTPFragmentationHeader, VerifyAndAllocateGrowsKeepingEntries) {
  RTPFragmentationHeader h;
  FillThree(&h);
  h.VerifyAndAllocateFragmentationHeader(5);
  ASSERT_EQ(h.fragmentationVectorSize, 5);
  EXPECT_EQ(h.fragmentationLength[2], 12u);
  // The two added entries start at zero, while entry 2 keeps its 10 + 2 = 12.
  EXPECT_EQ(h.fragmentationLength[4], 0u);
  h.VerifyAndAllocateFragmentationHeader(2);
  EXPECT_EQ(h.fragmentationVectorSize, 5) << "never shrinks";
}

}  // namespace
}  // namespace TavroRTC
