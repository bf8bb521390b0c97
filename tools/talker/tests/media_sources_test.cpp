#include "media_sources/media_sources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace tavro {
namespace media_sources {
namespace {

TEST(FrameNumberPicture, NumbersReadBackFromThePictureAndAfterX264AndFfmpeg) {
  FrameNumberPicture picture(320, 180);
  for (uint32_t n : {0u, 1u, 77u, 0xABCDEu, 0xFFFFFu}) {
    picture.Draw(n);
    EXPECT_EQ(FrameNumberPicture::Read(picture.y(), picture.y_stride(), 320, 180), static_cast<int64_t>(n));
  }
  // Frame numbers wrap at 2^20.
  picture.Draw(0x100005u);
  EXPECT_EQ(FrameNumberPicture::Read(picture.y(), picture.y_stride(), 320, 180), 5);

  // A flat picture and one with a damaged check do not read as numbers.
  std::vector<uint8_t> flat(320 * 180, 128);
  EXPECT_EQ(FrameNumberPicture::Read(flat.data(), 320, 320, 180), -1);
  std::vector<uint8_t> black(320 * 180, 16);
  EXPECT_EQ(FrameNumberPicture::Read(black.data(), 320, 320, 180), -1);
  picture.Draw(12345);
  std::vector<uint8_t> damaged(picture.y(), picture.y() + 320 * 180);
  for (int row = 0; row < 45; ++row) {
    for (int col = 0; col < 40; ++col) damaged[static_cast<size_t>(row) * 320 + col] ^= 0xFF;
  }
  EXPECT_EQ(FrameNumberPicture::Read(damaged.data(), 320, 320, 180), -1);
  EXPECT_EQ(FrameNumberPicture::Read(nullptr, 320, 320, 180), -1);
  EXPECT_THROW(FrameNumberPicture(63, 32), std::invalid_argument);

  // Through x264 at a low rate and FFmpeg's decoder, every picture keeps its number.
  corvane_test::TempDir dir;
  const std::string path = dir.file("numbers.h264");
  H264SourceConfig config;
  config.width = 320;
  config.height = 180;
  config.bitrate_kbps = 150;
  config.fps = 15;
  H264Source source(config);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    picture.Draw(static_cast<uint32_t>(i));
    AccessUnit unit = source.encode(picture.y(), picture.y_stride(), picture.u(), picture.uv_stride(), picture.v(),
                                    picture.uv_stride());
    ASSERT_FALSE(unit.bytes.empty());
    EXPECT_EQ(unit.frame_type == 2, i % 30 == 0) << i;
    ASSERT_EQ(std::fwrite(unit.bytes.data(), 1, unit.bytes.size(), file), unit.bytes.size());
  }
  std::fclose(file);
  std::vector<corvane_test::DecodedPicture> decoded;
  ASSERT_TRUE(corvane_test::decodeVideoFrames(path, &decoded));
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(FrameNumberPicture::Read(decoded[i].planes[0].data(), decoded[i].width, decoded[i].width,
                                       decoded[i].height),
              i);
  }
}

TEST(SineSource, ContinuesAcrossBlocksAtItsRate) {
  SineSource tone(1000.0, 10000.0, 16000);
  std::vector<int16_t> a = tone.next(8);
  std::vector<int16_t> b = tone.next(8);
  // 16 samples at 16 kHz of 1 kHz: exactly one period, 0 at the start, peak at a quarter.
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[4], 10000);
  EXPECT_EQ(b[4], -10000);
  EXPECT_EQ(b[0], 0);
}

}  // namespace
}  // namespace media_sources
}  // namespace tavro
