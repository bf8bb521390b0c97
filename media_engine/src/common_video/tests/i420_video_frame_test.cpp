/*
 * Checks the geometry, copying and ownership rules of I420VideoFrame and TextureVideoFrame. The
 * frame tests build small pictures whose strides, plane sizes and bytes can be worked out by hand,
 * then compare accessors or raw rows. Refused calls are followed by a look at the frame, since a
 * failure must leave its size as it was. The texture test uses a counting handle to follow the
 * reference from construction to destruction.
 */
#include "common_video/interface/i420_video_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common_video/interface/texture_video_frame.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Writes all allocated bytes, padding included. The type * 31 term starts each plane at a
// different value, so that mixed up planes do not compare equal.
void Fill(I420VideoFrame* frame, uint8_t seed) {
  for (PlaneType type : {kYPlane, kUPlane, kVPlane}) {
    for (int i = 0; i < frame->allocated_size(type); ++i) {
      frame->buffer(type)[i] = static_cast<uint8_t>(seed + i * 7 + type * 31);
    }
  }
}

// The last case fails on luma alone: 46352 * 46352 is 2148507904, just above the largest 32-bit
// int, 2147483647. In the case refused for its chroma stride, 300 is less than the 320 samples of
// a row.
TEST(I420VideoFrame, StridesAreRoundedToSixteenOrKept) {
  struct Case {
    int width, height, stride_y, stride_u;
    int result, want_y, want_u;
  } cases[] = {
      {641, 360, 641, 321, 0, 656, 328},  // rounded: chroma becomes half of luma
      {640, 360, 640, 320, 0, 640, 320},  // multiples of 16 are kept
      {640, 360, 640, 300, -1, 0, 0},     // chroma row does not fit
      {0, 360, 640, 320, -1, 0, 0},
      {46352, 46352, 46352, 23176, -1, 0, 0},  // luma bytes do not fit an int
  };
  for (const Case& c : cases) {
    I420VideoFrame frame;
    EXPECT_EQ(c.result, frame.CreateEmptyFrame(c.width, c.height, c.stride_y, c.stride_u,
                                               c.stride_u))
        << c.width << " " << c.stride_u;
    if (c.result != 0) {
      EXPECT_TRUE(frame.IsZeroSize());
      EXPECT_EQ(0, frame.width());
      continue;
    }
    EXPECT_EQ(c.want_y, frame.stride(kYPlane));
    EXPECT_EQ(c.want_u, frame.stride(kUPlane));
    EXPECT_EQ(c.want_u, frame.stride(kVPlane));
    // Allocation is exactly stride times rows: 656 * 360 = 236160 for the first case, and 328 *
    // 180 = 59040 for its U plane.
    EXPECT_EQ(c.want_y * c.height, frame.allocated_size(kYPlane));
    EXPECT_EQ(c.want_u * ((c.height + 1) / 2), frame.allocated_size(kUPlane));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(frame.buffer(kYPlane)) % 64);
  }
}

// A caller's planes laid out at a pitch that is not a multiple of 16 keep their rows when the
// frame rounds its strides up, and planes too short for their rows are refused.
TEST(I420VideoFrame, CreateFrameKeepsRowsOfUnroundedPitches) {
  // The luma pitch of 20 must become 32, so a plain block copy would shift every row after the
  // first.
  const int width = 18, height = 5, pitch_y = 20, pitch_c = 10;
  const int half_height = (height + 1) / 2;
  std::vector<uint8_t> y(pitch_y * height), u(pitch_c * half_height), v(pitch_c * half_height);
  // Y holds 0 to 99, U 100 to 129 and V 200 to 229. No value occurs twice, so a misplaced row or
  // plane shows up.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + i);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(200 + i);
  I420VideoFrame frame;
  ASSERT_EQ(0, frame.CreateFrame(static_cast<int>(y.size()), y.data(), static_cast<int>(u.size()),
                                 u.data(), static_cast<int>(v.size()), v.data(), width, height,
                                 pitch_y, pitch_c, pitch_c));
  ASSERT_EQ(32, frame.stride(kYPlane));
  for (int r = 0; r < height; ++r) {
    EXPECT_EQ(0, memcmp(frame.buffer(kYPlane) + r * frame.stride(kYPlane), &y[r * pitch_y], width))
        << "row " << r;
  }
  for (int r = 0; r < half_height; ++r) {
    // Nine is the chroma width of an 18 pixel row; the tenth byte of the pitch is padding and is
    // not compared.
    EXPECT_EQ(0, memcmp(frame.buffer(kUPlane) + r * frame.stride(kUPlane), &u[r * pitch_c], 9));
    EXPECT_EQ(0, memcmp(frame.buffer(kVPlane) + r * frame.stride(kVPlane), &v[r * pitch_c], 9));
  }
  EXPECT_GE(frame.allocated_size(kYPlane), frame.stride(kYPlane) * height);

  // One byte short of the last row, at either pitch: refused, nothing read.
  I420VideoFrame refused;
  // The last row needs no padding, so 20 * 4 + 18 = 98 bytes would do; 97 are offered.
  EXPECT_EQ(-1, refused.CreateFrame(pitch_y * (height - 1) + width - 1, y.data(),
                                    static_cast<int>(u.size()), u.data(),
                                    static_cast<int>(v.size()), v.data(), width, height, pitch_y,
                                    pitch_c, pitch_c));
  std::vector<uint8_t> y32(32 * height);
  // A pitch of 32 needs no rounding, which tries the check without a change of stride: 145 bytes
  // are offered where 146 are needed. The chroma sizes claim 48 bytes while the vectors hold 30,
  // so the refusal has to come before any copying.
  EXPECT_EQ(-1, refused.CreateFrame(32 * (height - 1) + width - 1, y32.data(), 16 * half_height,
                                    u.data(), 16 * half_height, v.data(), width, height, 32, 16,
                                    16));
  EXPECT_TRUE(refused.IsZeroSize());
}

TEST(I420VideoFrame, FailedResizeLeavesFrameAlone) {
  I420VideoFrame frame;
  ASSERT_EQ(0, frame.CreateEmptyFrame(32, 16, 32, 16, 16));
  EXPECT_EQ(-1, frame.set_width(33));  // wider than the luma stride
  EXPECT_EQ(-1, frame.set_height(0));
  // A narrower picture still fits the stride of 32, so this succeeds and is the only change the
  // checks below may see.
  EXPECT_EQ(0, frame.set_width(31));
  EXPECT_EQ(31, frame.width());
  EXPECT_EQ(16, frame.height());
}

// Readers walk height rows at the frame's strides: a size the planes do not hold would
// send them past the buffers.
TEST(I420VideoFrame, SizeMustFitThePlanes) {
  I420VideoFrame frame;
  ASSERT_EQ(0, frame.CreateEmptyFrame(32, 16, 32, 16, 16));
  // The luma plane holds 32 * 16 = 512 bytes, and a 17th row would end at 544.
  EXPECT_EQ(-1, frame.set_height(17));
  EXPECT_EQ(-1, frame.set_height(1000));
  EXPECT_EQ(16, frame.height());
  EXPECT_EQ(0, frame.set_height(15));
  // Going back to 16 works because the shorter height did not give up any memory.
  EXPECT_EQ(0, frame.set_height(16));

  // Rows laid out at a wider pitch than the picture: the last row ends at width.
  const int stride = 48, width = 40, height = 4;
  // Luma has 48 * 3 + 40 = 184 bytes and each chroma plane 24 + 20 = 44, so each plane stops at
  // its last picture sample.
  std::vector<uint8_t> y(stride * (height - 1) + width, 1), u(24 + 20, 2), v(24 + 20, 3);
  I420VideoFrame tight;
  ASSERT_EQ(0, tight.CreateFrame(static_cast<int>(y.size()), y.data(), static_cast<int>(u.size()),
                                 u.data(), static_cast<int>(v.size()), v.data(), width, height,
                                 stride, 24, 24));
  // 48 fits the stride, but the last row would then end at byte 192 of 184.
  EXPECT_EQ(-1, tight.set_width(48));
  EXPECT_EQ(width, tight.width());
  EXPECT_EQ(0, tight.set_width(width));

  // The packed picture takes 160 + 2 * 40 = 240 bytes, and extracting it reads the source up to
  // its very last byte.
  std::vector<uint8_t> out(CalcBufferSize(kI420, tight.width(), tight.height()));
  EXPECT_EQ(static_cast<int>(out.size()),
            ExtractBuffer(tight, static_cast<int>(out.size()), out.data()));
}

TEST(I420VideoFrame, CopyKeepsStreamIndexSwapExchangesIt) {
  I420VideoFrame a, b;
  ASSERT_EQ(0, a.CreateEmptyFrame(48, 20, 48, 24, 24));
  Fill(&a, 3);
  a.set_timestamp(90000);
  a.set_render_time_ms(1234);
  a.set_local_time_ms(99);
  a.set_rotation(270);
  a.set_frame_kind(6);
  a.set_stream_index(1);
  a.set_aux1(5);
  a.set_aux2(7);
  // A value beyond 32 bits shows that the field is not narrowed on the way through the copy.
  a.set_aux3(1LL << 40);
  a.matrix()[3] = 2.5f;
  // Differs from the index 1 in a, so the check after CopyFrame can tell a kept index from a
  // copied one.
  b.set_stream_index(4);

  ASSERT_EQ(0, b.CopyFrame(a));
  EXPECT_EQ(4, b.stream_index());
  EXPECT_EQ(90000u, b.timestamp());
  EXPECT_EQ(1234, b.render_time_ms());
  EXPECT_EQ(99, b.local_time_ms());
  EXPECT_EQ(270, b.rotation());
  EXPECT_EQ(6, b.frame_kind());
  EXPECT_EQ(5, b.aux1());
  EXPECT_EQ(7, b.aux2());
  EXPECT_EQ(1LL << 40, b.aux3());
  EXPECT_EQ(2.5f, b.matrix()[3]);
  EXPECT_EQ(0, memcmp(a.buffer(kVPlane), b.buffer(kVPlane), a.allocated_size(kVPlane)));
  // Different addresses prove a deep copy: later writes to one frame do not reach the other.
  EXPECT_NE(a.buffer(kYPlane), b.buffer(kYPlane));

  I420VideoFrame c;
  const uint8_t* a_pixels = a.buffer(kYPlane);
  c.SwapFrame(&a);
  EXPECT_EQ(a_pixels, c.buffer(kYPlane));  // buffers move, pixels are not copied
  EXPECT_EQ(1, c.stream_index());
  // From here on a holds what the fresh c held, so -1, 11 and the 1.0f in the matrix are the
  // values of a newly constructed frame.
  EXPECT_EQ(-1, a.stream_index());
  EXPECT_EQ(48, c.width());
  EXPECT_TRUE(a.IsZeroSize());
  EXPECT_EQ(11, a.aux2());
  EXPECT_EQ(1.0f, a.matrix()[15]);

  c.ResetSize();
  EXPECT_TRUE(c.IsZeroSize());
  EXPECT_EQ(a_pixels, c.buffer(kYPlane));  // buffers are kept for reuse
}

TEST(I420VideoFrame, CopyOfEmptyFrameFails) {
  I420VideoFrame empty, dst;
  EXPECT_EQ(-1, dst.CopyFrame(empty));
  EXPECT_TRUE(dst.IsZeroSize());
}

TEST(I420VideoFrame, ExtendRowsToStrideRepeatsLastPictureSample) {
  // 5 wide: luma stride 16, chroma holds 3 picture samples of 8.
  I420VideoFrame frame;
  ASSERT_EQ(0, frame.CreateEmptyFrame(5, 3, 5, 3, 3));
  Fill(&frame, 1);
  // Saved beforehand, because padding that started too early would overwrite picture samples and
  // still look evenly filled afterwards.
  uint8_t u_before[2][3];
  for (int row = 0; row < 2; ++row) {
    memcpy(u_before[row], frame.buffer(kUPlane) + row * frame.stride(kUPlane), 3);
  }
  frame.ExtendRowsToStride();
  for (int row = 0; row < 3; ++row) {
    const uint8_t* line = frame.buffer(kYPlane) + row * frame.stride(kYPlane);
    for (int x = 5; x < frame.stride(kYPlane); ++x) ASSERT_EQ(line[4], line[x]);
  }
  for (int row = 0; row < 2; ++row) {  // the odd last chroma row too
    const uint8_t* line = frame.buffer(kUPlane) + row * frame.stride(kUPlane);
    EXPECT_EQ(0, memcmp(u_before[row], line, 3)) << "picture sample overwritten";
    for (int x = 3; x < frame.stride(kUPlane); ++x) ASSERT_EQ(line[2], line[x]);
  }
}

TEST(I420VideoFrameDeathTest, UnknownPlaneTypeStops) {
  I420VideoFrame frame;
  // The statement runs in a child process, which must die with "false" in its error output; the
  // test process itself goes on.
  EXPECT_DEATH(frame.buffer(static_cast<PlaneType>(3)), "false");
}

// Counts references without deleting itself at zero, so it can live on the stack and be inspected
// after the frame is gone.
class CountingHandle : public NativeHandle {
 public:
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override { return --refs; }
  void* GetHandle() override { return this; }
  int refs = 0;
};

TEST(TextureVideoFrame, HoldsHandleAndRefusesPixelWork) {
  CountingHandle handle;
  {
    // Lives in an inner scope so that its destructor has run before the count is checked to be 0
    // again.
    TextureVideoFrame frame(&handle, 320, 180, 3000, 77);
    EXPECT_EQ(1, handle.refs);
    EXPECT_EQ(&handle, frame.native_handle());
    EXPECT_EQ(320, frame.width());
    EXPECT_EQ(180, frame.height());
    EXPECT_EQ(3000u, frame.timestamp());
    EXPECT_EQ(77, frame.render_time_ms());
    EXPECT_EQ(-1, frame.CreateEmptyFrame(16, 16, 16, 8, 8));
    EXPECT_EQ(nullptr, frame.buffer(kYPlane));
    EXPECT_EQ(-1, frame.stride(kUPlane));
    I420VideoFrame plain;
    ASSERT_EQ(0, plain.CreateEmptyFrame(16, 16, 16, 8, 8));
    // The source is a valid frame, so the refusal comes from the texture frame as destination.
    EXPECT_EQ(-1, frame.CopyFrame(plain));
  }
  EXPECT_EQ(0, handle.refs);
  // A null handle must pass through construction and destruction without being dereferenced.
  TextureVideoFrame no_handle(nullptr, 2, 2, 0, 0);
  EXPECT_EQ(nullptr, no_handle.native_handle());
}

}  // namespace
}  // namespace TavroRTC
