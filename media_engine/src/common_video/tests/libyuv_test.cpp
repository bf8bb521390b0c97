/*
 * Checks the picture helpers for buffer sizes, strides, extraction, format conversion, scaling and
 * mirroring. Results are held against fixed numbers, against libswscale output by PSNR, or against
 * a second path through the same helpers. Refusals, such as -1 for a sample that is too short, are
 * tested beside the working calls. Frame rows may be padded beyond the width, so whole frames are
 * compared through packed bytes or PSNR and not as raw planes.
 */
#include "common_video/libyuv/include/tavrortc_libyuv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "common_video/libyuv/include/scaler.h"
#include "real_picture.h"

namespace TavroRTC {
namespace {

// Compares visible pixels only. ExtractBuffer packs the rows without padding, so frames with
// different strides or padding bytes still count as equal when sizes and pixels agree.
bool SamePicture(const I420VideoFrame& a, const I420VideoFrame& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  std::vector<uint8_t> x(CalcBufferSize(kI420, a.width(), a.height()));
  std::vector<uint8_t> y(x.size());
  ExtractBuffer(a, static_cast<int>(x.size()), x.data());
  ExtractBuffer(b, static_cast<int>(y.size()), y.data());
  return x == y;
}

// The documented values of the helpers, in one table.
TEST(TavroRtcLibyuv, DocumentedValues) {
  I420VideoFrame odd, small, scene;
  // 641 rounds up to a luma stride of 656 (41 * 16). The chroma stride goes from 321 to 328, half
  // of 656, and not to 336, the next multiple of 16.
  ASSERT_EQ(0, odd.CreateEmptyFrame(641, 360, 641, 321, 321));
  // Both sides are odd, so each chroma plane is 3x2 and the packed size is 15 + 6 + 6 = 27 bytes.
  // The ExtractBuffer rows below ask for 26 and 27, on either side of that limit.
  ASSERT_EQ(0, small.CreateEmptyFrame(5, 3, 5, 3, 3));
  test::DrawScene(64, 48, 0, &scene);
  std::vector<uint8_t> buffer(64 * 48 * 2);
  // A double result lets byte counts, PSNR values and enum constants share one table. Some lambdas
  // capture the frames by reference, so they must run while those locals are alive.
  struct Vector {
    const char* what;
    std::function<double()> run;
    double expected;
  } vectors[] = {
      {"stride_y of a 641-wide frame", [&] { return odd.stride(kYPlane); }, 656},
      {"stride_u of a 641-wide frame", [&] { return odd.stride(kUPlane); }, 328},
      {"CalcBufferSize(I420, 5, 3)", [] { return CalcBufferSize(kI420, 5, 3); }, 27},
      {"CalcBufferSize(RGB24, 4, 2)", [] { return CalcBufferSize(kRGB24, 4, 2); }, 24},
      {"CalcBufferSize(ARGB, 3, 3)", [] { return CalcBufferSize(kARGB, 3, 3); }, 36},
      {"CalcBufferSize(YUY2, 3, 3)", [] { return CalcBufferSize(kYUY2, 3, 3); }, 18},
      {"ExtractBuffer one byte short",
       [&] { return ExtractBuffer(small, 26, buffer.data()); }, -1},
      {"ExtractBuffer exact", [&] { return ExtractBuffer(small, 27, buffer.data()); }, 27},
      {"ExtractBuffer of an empty frame",
       [&] { return ExtractBuffer(I420VideoFrame(), 100, buffer.data()); }, -1},
      {"I420PSNR(f, f)", [&] { return I420PSNR(&scene, &scene); }, 48},
      {"I420PSNR with a null frame", [&] { return I420PSNR(&scene, nullptr); }, -1},
      {"I420PSNR of differing sizes", [&] { return I420PSNR(&scene, &small); }, -1},
      {"I420SSIM(f, f)", [&] { return I420SSIM(&scene, &scene); }, 1},
      {"Scale before Set",
       [&] {
         // A Scaler that was never Set answers -2, which keeps this case apart from the -1 for bad
         // arguments.
         Scaler scaler;
         I420VideoFrame out;
         return scaler.Scale(scene, &out);
       },
       -2},
      {"Set with differing types",
       [] { return Scaler().Set(64, 48, 32, 24, kI420, kYV12, kScaleBilinear); }, -1},
      {"Set with a zero size",
       [] { return Scaler().Set(64, 0, 32, 24, kI420, kI420, kScaleBilinear); }, -1},
      {"AlignInt(17, 16)", [] { return AlignInt(17, 16); }, 32},
      {"AlignInt(32, 16)", [] { return AlignInt(32, 16); }, 32},
      {"Calc16ByteAlignedStride(100) chroma",
       [] {
         // Packs both outputs into one number: luma 100 rounds up to 112, chroma rounds 50 up to
         // 64, giving 112064. Halving the luma stride would give 56 instead.
         int y = 0, uv = 0;
         Calc16ByteAlignedStride(100, &y, &uv);
         return y * 1000 + uv;
       },
       112 * 1000 + 64},
      {"ConvertVideoType(I420)", [] { return ConvertVideoType(kI420); }, 0x30323449},
      {"ConvertVideoType(IYUV) is YV12", [] { return ConvertVideoType(kIYUV); }, 0x32315659},
      {"ConvertVideoType(unknown)", [] { return ConvertVideoType(kUnknown); }, -1},
      {"raw NV21 is common NV21",
       [] { return RawVideoTypeToCommonVideoVideoType(kVideoNV21); }, kNV21},
  };
  for (const Vector& v : vectors) EXPECT_DOUBLE_EQ(v.expected, v.run()) << v.what;
}

// Fills the padding with 0xEE and the pixels with known values, so a padding byte that leaks into
// the output shows as a wrong value.
TEST(TavroRtcLibyuv, ExtractAndPrintWriteRowsWithoutPadding) {
  I420VideoFrame frame;
  ASSERT_EQ(0, frame.CreateEmptyFrame(5, 3, 5, 3, 3));  // strides become 16 and 8
  for (PlaneType t : {kYPlane, kUPlane, kVPlane}) {
    memset(frame.buffer(t), 0xEE, frame.allocated_size(t));  // padding
    const int w = t == kYPlane ? 5 : 3, h = t == kYPlane ? 3 : 2;
    for (int y = 0; y < h; ++y) {
      // The position uses the stride (16 or 8) but the value uses the width, so each plane is an
      // unbroken run when packed: luma 0..14, U 10..15, V 20..25.
      for (int x = 0; x < w; ++x) frame.buffer(t)[y * frame.stride(t) + x] = 10 * t + y * w + x;
    }
  }
  std::vector<uint8_t> expected;
  for (int t = 0; t < 3; ++t) {
    const int n = t == 0 ? 15 : 6;
    for (int i = 0; i < n; ++i) expected.push_back(static_cast<uint8_t>(10 * t + i));
  }
  std::vector<uint8_t> out(27);
  ASSERT_EQ(27, ExtractBuffer(frame, 27, out.data()));
  EXPECT_EQ(expected, out);

  FILE* file = tmpfile();
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(0, PrintI420VideoFrame(frame, file));
  rewind(file);
  // 64 bytes leave room for more than the 27 expected, so surplus output would be read as well and
  // fail the comparison.
  std::vector<uint8_t> printed(64);
  printed.resize(fread(printed.data(), 1, printed.size(), file));
  fclose(file);
  EXPECT_EQ(expected, printed);
  EXPECT_EQ(-1, PrintI420VideoFrame(frame, nullptr));
}

TEST(TavroRtcLibyuvDeathTest, ProgrammingErrorsStop) {
  // 12 is not a power of two: (12 - 1) & 12 is 8 and not 0, so the check ends the process.
  // EXPECT_DEATH runs the call in a child process and matches its error output.
  EXPECT_DEATH(AlignInt(20, 12), "Check failed: !\\(\\(alignment - 1\\) & alignment\\)");
  EXPECT_DEATH(CalcBufferSize(kMJPG, 4, 4), "false");
}

// libyuv's conversion against libswscale's, on a picture with smooth and sharp parts.
TEST(ConvertToI420, ArgbMatchesSwscaleBt601) {
  const int w = 1280, h = 720;
  const std::vector<uint8_t> argb = test::ArgbScene(w, h);
  I420VideoFrame ours, reference;
  ASSERT_EQ(0, ours.CreateEmptyFrame(w, h, w, w / 2, w / 2));
  ASSERT_EQ(0, ConvertToI420(kARGB, argb.data(), 0, 0, w, h, argb.size(), kRotateNone, &ours));
  ASSERT_TRUE(test::SwsArgbToI420(argb.data(), w, h, &reference));
  // Two libraries may round differently, so closeness is asked for and not equal bytes. If the
  // sizes differed, I420PSNR would return -1 and the bound would fail too.
  const double psnr = I420PSNR(&reference, &ours);
  EXPECT_GE(psnr, 40.0);
  RecordProperty("psnr_db", std::to_string(psnr));
}

// The converted window has the size of dst and starts at the crop offset. It must lie inside the
// 64x32 sample, whose 64 * 32 * 4 = 8192 bytes must all be present.
TEST(ConvertToI420, RefusesShortSampleAndWindowOutsideIt) {
  const std::vector<uint8_t> argb = test::ArgbScene(64, 32);
  I420VideoFrame dst;
  ASSERT_EQ(0, dst.CreateEmptyFrame(32, 32, 32, 16, 16));
  EXPECT_EQ(-1, ConvertToI420(kARGB, argb.data(), 0, 0, 64, 32, argb.size() - 1, kRotateNone,
                              &dst));
  EXPECT_EQ(-1, ConvertToI420(kARGB, argb.data(), 40, 0, 64, 32, argb.size(), kRotateNone,
                              &dst));  // 40 + 32 > 64
  // 32 + 32 = 64 ends exactly at the right edge, so this is the largest offset that fits.
  EXPECT_EQ(0, ConvertToI420(kARGB, argb.data(), 32, 0, 64, 32, argb.size(), kRotateNone,
                             &dst));
  I420VideoFrame unsized;
  EXPECT_EQ(-1, ConvertToI420(kARGB, argb.data(), 0, 0, 64, 32, argb.size(), kRotateNone,
                              &unsized));
  // 65536 x 16385 ARGB pixels are 4 GiB + 256 KiB: a 32-bit count wraps to 256 KiB, which this
  // sample has, and rows one 256 KiB stride apart would be read past it.
  const std::vector<uint8_t> wrapped(256 * 1024);
  // The 32x32 window at offset 0 lies well inside these dimensions, so the byte count is what has
  // to refuse the call.
  EXPECT_EQ(-1, ConvertToI420(kARGB, wrapped.data(), 0, 0, 65536, 16385, wrapped.size(),
                              kRotateNone, &dst));
  // A crop offset that wraps with the window's width lies outside the sample too.
  EXPECT_EQ(-1, ConvertToI420(kARGB, argb.data(), INT_MAX - 8, 0, 64, 32, argb.size(),
                              kRotateNone, &dst));
}

TEST(Scaler, DownscaleMatchesSwscaleBilinearOnDecodedPicture) {
  I420VideoFrame decoded, ours, reference;
  ASSERT_TRUE(test::DecodedPicture(1280, 720, &decoded));
  Scaler scaler;
  ASSERT_EQ(0, scaler.Set(1280, 720, 640, 360, kI420, kI420, kScaleBilinear));
  // ours has no size yet; Scale gives it the one passed to Set, which the next two checks confirm.
  ASSERT_EQ(0, scaler.Scale(decoded, &ours));
  EXPECT_EQ(640, ours.width());
  EXPECT_EQ(360, ours.height());
  ASSERT_TRUE(test::SwsScaleI420(decoded, 640, 360, SWS_BILINEAR, &reference));
  const double psnr = I420PSNR(&reference, &ours);
  EXPECT_GE(psnr, 35.0);
  RecordProperty("psnr_db", std::to_string(psnr));

  // A source smaller than the size given to Set would be read past its end.
  I420VideoFrame small;
  ASSERT_EQ(0, small.CreateEmptyFrame(640, 360, 640, 320, 320));
  EXPECT_EQ(-1, scaler.Scale(small, &ours));

  // A destination whose luma bytes do not fit an int is refused, not written past its planes.
  Scaler huge;
  // 46352 * 46352 is 2148507904, just above INT_MAX (2147483647). Set accepts the size, so the
  // refusal has to come from Scale. small matches the 640x360 source, which rules out the source
  // size as the reason.
  ASSERT_EQ(0, huge.Set(640, 360, 46352, 46352, kI420, kI420, kScaleBilinear));
  I420VideoFrame unsized;
  EXPECT_EQ(-1, huge.Scale(small, &unsized));
  EXPECT_TRUE(unsized.IsZeroSize());
  EXPECT_EQ(0, unsized.width());
}

// Mirroring twice must restore the picture, also for 97x55, where the chroma planes are 49x28.
// Checking that the first pass changed something keeps a plain copy from passing.
TEST(Mirror, TwiceGivesOriginal) {
  I420VideoFrame original, once, twice;
  test::DrawScene(97, 55, 3, &original);  // odd sizes
  for (auto mirror : {&MirrorI420UpDown, &MirrorI420LeftRight}) {
    ASSERT_EQ(0, once.CreateEmptyFrame(97, 55, 97, 49, 49));
    ASSERT_EQ(0, twice.CreateEmptyFrame(97, 55, 97, 49, 49));
    ASSERT_EQ(0, mirror(original, &once));
    EXPECT_FALSE(SamePicture(original, once));
    ASSERT_EQ(0, mirror(once, &twice));
    EXPECT_TRUE(SamePicture(original, twice));
  }
  // Up-down: the first row is the original's last.
  ASSERT_EQ(0, MirrorI420UpDown(original, &once));
  // Row 54 is the last of 55, and only the 97 visible bytes are compared, which leaves the padding
  // out.
  EXPECT_EQ(0, memcmp(once.buffer(kYPlane), original.buffer(kYPlane) + 54 * original.stride(kYPlane), 97));
  I420VideoFrame other_size;
  ASSERT_EQ(0, other_size.CreateEmptyFrame(96, 55, 96, 48, 48));
  EXPECT_EQ(-1, MirrorI420UpDown(original, &other_size));
}

// The packed-format helpers take strides in bytes: 3 per RGB24 pixel, 4 per
// ARGB pixel, 2 per RGB565 pixel, and a full row for interleaved NV12 chroma.
TEST(ConvertPacked, Rgb24ToArgbKeepsEveryPixel) {
  const int w = 7, h = 3;
  std::vector<uint8_t> rgb24(w * h * 3);
  // The 63 bytes all differ, so a swapped channel or a wrong row stride shows. Pixel 7, the first
  // of row 1, moves from bytes 21..23 to bytes 28..30.
  for (size_t i = 0; i < rgb24.size(); ++i) rgb24[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> argb(w * h * 4, 0);
  ASSERT_EQ(0, ConvertRGB24ToARGB(rgb24.data(), argb.data(), w, h, 0));
  for (int p = 0; p < w * h; ++p) {
    EXPECT_EQ(rgb24[p * 3 + 0], argb[p * 4 + 0]) << p;
    EXPECT_EQ(rgb24[p * 3 + 1], argb[p * 4 + 1]) << p;
    EXPECT_EQ(rgb24[p * 3 + 2], argb[p * 4 + 2]) << p;
    // argb started as zeros, so 255 shows that alpha was really written.
    EXPECT_EQ(255, argb[p * 4 + 3]) << p;
  }
}

TEST(ConvertPacked, Nv12ToRgb565MatchesRgb565OfSameColours) {
  // Four horizontal bands of distinct colours: any row or chroma stride error
  // mixes them up.
  const int w = 32, h = 16;
  std::vector<uint8_t> nv12(w * h + w * h / 2);
  const uint8_t band_y[4] = {40, 100, 160, 220};
  const uint8_t band_u[4] = {90, 160, 128, 60};
  const uint8_t band_v[4] = {200, 80, 128, 170};
  // A band is 4 luma rows but 2 chroma rows high: luma rows 4..7 and chroma rows 2..3 both belong
  // to band 1.
  for (int y = 0; y < h; ++y) memset(&nv12[y * w], band_y[y / 4], w);
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      // Chroma follows the 512 luma bytes as U, V pairs. Its 16 pairs take 32 bytes, so a chroma
      // row is w bytes long, just like a luma row.
      nv12[w * h + y * w + 2 * x] = band_u[y / 2];
      nv12[w * h + y * w + 2 * x + 1] = band_v[y / 2];
    }
  }
  std::vector<uint8_t> rgb565(w * h * 2, 0);
  ASSERT_EQ(0, ConvertNV12ToRGB565(nv12.data(), rgb565.data(), w, h));
  // The same picture as I420 through ConvertFromI420 to RGB565.
  I420VideoFrame i420;
  ASSERT_EQ(0, i420.CreateEmptyFrame(w, h, w, w / 2, w / 2));
  // Rows are addressed by width here, which relies on the frame keeping strides of 32 and 16
  // without rounding them up.
  for (int y = 0; y < h; ++y) memset(i420.buffer(kYPlane) + y * w, band_y[y / 4], w);
  for (int y = 0; y < h / 2; ++y) {
    memset(i420.buffer(kUPlane) + y * w / 2, band_u[y / 2], w / 2);
    memset(i420.buffer(kVPlane) + y * w / 2, band_v[y / 2], w / 2);
  }
  // Filled with 1 while rgb565 starts at 0, so a byte that neither conversion writes makes the
  // comparison fail.
  std::vector<uint8_t> expected(w * h * 2, 1);
  ASSERT_EQ(0, ConvertFromI420(i420, kRGB565, 0, expected.data()));
  EXPECT_EQ(expected, rgb565);
}

}  // namespace
}  // namespace TavroRTC
