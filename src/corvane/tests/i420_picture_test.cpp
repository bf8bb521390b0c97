// i420_picture: ownership, turning upright, and the three drawing operations
// of the mixing renderer, checked against libyuv where the result is
// libyuv's own rounding.
#include "corvane/i420_picture.h"

#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstring>
#include <utility>

#include "mixing_test_frames.h"

namespace corvane_test {
namespace {

using tavro::recording::i420_picture;

TEST(I420Picture, OwnedCopyAlignsStridesAndBorrowedPlanesStayTheCallers) {
  // Rows are 24 bytes apart for 20 samples, so a copy that took the width for the stride would
  // shift the rows.
  TestFrame source(20, 6, 0, 0, 0, 4);
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < source.rows(p); ++r) {
      for (int c = 0; c < source.columns(p); ++c)
        source.set(p, c, r, static_cast<uint8_t>(p * 50 + r * 7 + c));
    }
  }
  i420_picture copy;
  copy.set_planes(90, 20, 6, source.strides[0], source.strides[1], source.strides[2],
                  source.planes[0].data(), source.planes[1].data(), source.planes[2].data(),
                  i420_picture::kOwned);
  EXPECT_EQ(i420_picture::kOwned, copy.ownership);
  // set_planes keeps the angle and turns nothing: the picture stays 20 x 6 until rotate_upright.
  EXPECT_EQ(90, copy.rotation);
  EXPECT_EQ(32, copy.y_stride);  // multiples of 16
  EXPECT_EQ(16, copy.u_stride);
  EXPECT_EQ(16, copy.v_stride);
  EXPECT_NE(source.planes[0].data(), copy.y);
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < source.rows(p); ++r) {
      for (int c = 0; c < source.columns(p); ++c) {
        ASSERT_EQ(source.at(p, c, r), sample(copy, p, c, r)) << p << " " << c << " " << r;
      }
    }
  }

  {
    i420_picture borrowed;
    source.borrow(&borrowed);
    EXPECT_EQ(source.planes[1].data(), borrowed.u);
    EXPECT_EQ(24, borrowed.y_stride);
  }  // never frees the caller's planes (the sanitizer would report it)

  // A moved-from picture loses its planes but keeps its ownership mark; the planes now belong to
  // moved.
  i420_picture moved(std::move(copy));
  EXPECT_FALSE(copy.drawable());
  EXPECT_EQ(i420_picture::kOwned, copy.ownership);
  EXPECT_EQ(20u, moved.width);
  i420_picture other;
  // other starts empty, so the exchange leaves moved undrawable. Swapping with itself must then
  // change nothing, and the V sample 2 * 50 + 7 + 3 = 110 shows that the planes came along.
  other.swap(moved);
  other.swap(other);
  EXPECT_FALSE(moved.drawable());
  EXPECT_EQ(6u, other.height);
  EXPECT_EQ(source.at(2, 3, 1), sample(other, 2, 3, 1));
}

TEST(I420Picture, RotateUprightTurnsOwnedPicturesClockwise) {
  struct Case {
    int rotation;
    uint32_t width, height;  // after the call
  };
  // A quarter turn swaps width and height, a half turn keeps them. 45 is no right angle, so the
  // picture and its angle stay untouched; 0 has nothing to turn.
  const Case cases[] = {
      {90, 640, 360}, {180, 360, 640}, {270, 640, 360}, {45, 360, 640}, {0, 360, 640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    TestFrame frame(360, 640);
    i420_picture picture;
    picture.set_planes(c.rotation, 360, 640, frame.strides[0], frame.strides[1], frame.strides[2],
                       frame.planes[0].data(), frame.planes[1].data(), frame.planes[2].data(),
                       i420_picture::kOwned);
    picture.rotate_upright();
    EXPECT_EQ(c.width, picture.width);
    EXPECT_EQ(c.height, picture.height);
    EXPECT_EQ(c.rotation == 45 ? 45 : 0, picture.rotation);
    EXPECT_EQ(0, picture.y_stride % 16);
    EXPECT_TRUE(picture.drawable());
  }

  // Sample positions: a 4 x 2 picture turned by 90 is 2 x 4 and its top row
  // holds the old left column read from the bottom up.
  TestFrame small(4, 2);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) small.set(0, c, r, static_cast<uint8_t>(10 * r + c));
  }
  // U is 2 x 1 here and becomes 1 x 2: the left sample 1 ends up on top, 2 below it.
  small.set(1, 0, 0, 1);
  small.set(1, 1, 0, 2);
  i420_picture turned;
  turned.set_planes(90, 4, 2, small.strides[0], small.strides[1], small.strides[2],
                    small.planes[0].data(), small.planes[1].data(), small.planes[2].data(),
                    i420_picture::kOwned);
  turned.rotate_upright();
  ASSERT_EQ(2u, turned.width);
  ASSERT_EQ(4u, turned.height);
  const uint8_t expected[4][2] = {{10, 0}, {11, 1}, {12, 2}, {13, 3}};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 2; ++c) EXPECT_EQ(expected[r][c], sample(turned, 0, c, r)) << c << " " << r;
  }
  EXPECT_EQ(1, sample(turned, 1, 0, 0));
  EXPECT_EQ(2, sample(turned, 1, 0, 1));

  // A borrowed picture is never turned: its planes are not its own.
  i420_picture borrowed;
  small.borrow(&borrowed, 90);
  borrowed.rotate_upright();
  EXPECT_EQ(4u, borrowed.width);
  EXPECT_EQ(small.planes[0].data(), borrowed.y);
}

TEST(I420Picture, FillRectPaintsFullRangeColoursInsideTheRectangle) {
  struct Case {
    int32_t colour;
    uint8_t y, u, v;
  };
  // The expected values follow the full-range BT.601 weights with the fraction cut off, not
  // rounded. Blue 0x0000FF has Y = 0.114 * 255 = 29.07, so 29, U = 128 + 127.5 = 255.5, so 255,
  // and V = 128 - 0.0813 * 255 = 107.3, so 107.
  const Case cases[] = {{0x000000, 0, 128, 128},   {0xFFFFFF, 255, 128, 128},
                        {0x808080, 127, 128, 128},  // the sum is just below 128
                        {0xFF0000, 76, 84, 255},   {0x0000FF, 29, 255, 107},
                        {0x1C1F29, 31, 133, 125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    // The background 1, 2, 3 matches none of the expected colours, so differing() can count
    // painted samples against it.
    TestFrame frame(64, 36, 1, 2, 3);
    i420_picture canvas;
    frame.borrow(&canvas);
    // Position and size are in luma samples; the chroma planes get half of each: 4, 2, 10 and 5.
    canvas.fill_rect(8, 4, 20, 10, c.colour);
    EXPECT_EQ(0, frame.differing(0, 8, 4, 20, 10, c.y));
    EXPECT_EQ(0, frame.differing(1, 4, 2, 10, 5, c.u));
    EXPECT_EQ(0, frame.differing(2, 4, 2, 10, 5, c.v));
    // Outside the rectangle nothing changed.
    EXPECT_EQ(200, frame.differing(0, 0, 0, 64, 36, 1));
    EXPECT_EQ(50, frame.differing(1, 0, 0, 32, 18, 2));
  }
}

TEST(I420Picture, DrawScaledCropsTheSourceToCoverTheRectangle) {
  // The samples the crop must use are 235 (chroma 200), all others 16 (50):
  // a band one sample off would bring a 16 into the box filter's average.
  struct Case {
    const char* name;
    int sw, sh, dw, dh;
    int x0, x1, y0, y1;      // luma band used, inclusive
    int cx0, cx1, cy0, cy1;  // chroma band
  };
  // The crop takes the target's shape and is centred. For 180 x 320 out of 360 rows, 360 * 180 /
  // 320 = 202.5 is cut to 202 columns, from (640 - 202) / 2 = 219 to 420; chroma uses 101 columns
  // from 109. For 320 x 180, 640 * 180 / 320 = 360 rows are used from row 60.
  const Case cases[] = {
      {"640x360 into 180x320", 640, 360, 180, 320, 219, 420, 0, 359, 109, 209, 0, 179},
      {"640x480 into 320x180", 640, 480, 320, 180, 0, 639, 60, 419, 0, 319, 30, 209},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFrame source(c.sw, c.sh, 16, 50, 50);
    source.fill(0, c.x0, c.y0, c.x1 - c.x0 + 1, c.y1 - c.y0 + 1, 235);
    source.fill(1, c.cx0, c.cy0, c.cx1 - c.cx0 + 1, c.cy1 - c.cy0 + 1, 200);
    i420_picture picture;
    source.borrow(&picture);
    TestFrame target(c.dw + 8, c.dh + 4, 0, 128, 128);
    i420_picture canvas;
    target.borrow(&canvas);
    canvas.draw_scaled(picture, 4, 2, static_cast<uint32_t>(c.dw), static_cast<uint32_t>(c.dh), 1);
    EXPECT_EQ(0, target.differing(0, 4, 2, c.dw, c.dh, 235));
    EXPECT_EQ(0, target.differing(1, 2, 1, c.dw / 2, c.dh / 2, 200));
    // The rectangle's surroundings are left alone.
    EXPECT_EQ(0, target.differing(0, 0, 0, c.dw + 8, 2, 0));
    EXPECT_EQ(0, target.differing(0, 0, 0, 4, c.dh + 4, 0));
  }
}

TEST(I420Picture, OpacityScalesStraightOrBlendsWithLibyuvWeights) {
  TestFrame source(64, 36);
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < source.rows(p); ++r) {
      for (int c = 0; c < source.columns(p); ++c) {
        // The largest luma value, 63 * 3 + 35 * 2 = 259, wraps to 3 in the cast; both results come
        // from the same samples, so they still compare.
        source.set(p, c, r, static_cast<uint8_t>(p * 40 + c * 3 + r * 2));
      }
    }
  }
  i420_picture picture;
  source.borrow(&picture);
  // The source scaled to the rectangle by libyuv alone.
  TestFrame scaled(32, 18);
  // 64 x 36 and 32 x 18 have the same shape, so draw_scaled crops nothing and scaling the whole
  // source is the right reference.
  libyuv::I420Scale(source.planes[0].data(), source.strides[0], source.planes[1].data(),
                    source.strides[1], source.planes[2].data(), source.strides[2], 64, 36,
                    scaled.planes[0].data(), scaled.strides[0], scaled.planes[1].data(),
                    scaled.strides[1], scaled.planes[2].data(), scaled.strides[2], 32, 18,
                    libyuv::kFilterBox);

  struct Case {
    double alpha;
    int weight;  // 255: opaque, 0: nothing drawn
  };
  // The weights fit alpha * 256 cut to a whole number and held at 255: 0.996 gives 254.98, so 254,
  // the largest weight that still blends, while 0.998 gives 255.5, so 255, and is drawn opaque.
  // Rounding alpha * 255 would turn 0.998 into 254.
  const Case cases[] = {{1.0, 255}, {0.999, 255}, {0.998, 255}, {0.996, 254},
                        {0.5, 128}, {0.2, 51},    {0.0, 0}};
  const uint8_t bg[3] = {200, 90, 160};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    TestFrame target(64, 36, bg[0], bg[1], bg[2]);
    i420_picture canvas;
    target.borrow(&canvas);
    canvas.draw_scaled(picture, 8, 4, 32, 18, c.alpha);

    TestFrame expected(64, 36, bg[0], bg[1], bg[2]);
    // Weight 0 takes neither branch, so expected stays plain background.
    if (c.weight == 255) {
      for (int p = 0; p < 3; ++p) {
        const int shift = p == 0 ? 0 : 1;
        for (int r = 0; r < scaled.rows(p); ++r) {
          for (int col = 0; col < scaled.columns(p); ++col) {
            expected.set(p, (8 >> shift) + col, (4 >> shift) + r, scaled.at(p, col, r));
          }
        }
      }
    } else if (c.weight > 0) {
      TestFrame below(32, 18, bg[0], bg[1], bg[2]);
      // I420Blend takes its second input from below, a plain background of the rectangle's size,
      // and writes into expected. Stride 0 makes it read this one row of weights again for each
      // line.
      std::vector<uint8_t> row(64, static_cast<uint8_t>(c.weight));
      libyuv::I420Blend(
          scaled.planes[0].data(), scaled.strides[0], scaled.planes[1].data(), scaled.strides[1],
          scaled.planes[2].data(), scaled.strides[2], below.planes[0].data(), below.strides[0],
          below.planes[1].data(), below.strides[1], below.planes[2].data(), below.strides[2],
          row.data(), 0, expected.planes[0].data() + 4 * expected.strides[0] + 8,
          expected.strides[0], expected.planes[1].data() + 2 * expected.strides[1] + 4,
          expected.strides[1], expected.planes[2].data() + 2 * expected.strides[2] + 4,
          expected.strides[2], 32, 18);
    }
    for (int p = 0; p < 3; ++p) EXPECT_EQ(expected.planes[p], target.planes[p]) << "plane " << p;
  }
}

TEST(I420Picture, BlendAtClipsToTheDestinationAndRefusesOutsidePositions) {
  TestFrame overlay_frame(16, 16, 240, 20, 30);
  i420_picture overlay;
  overlay_frame.borrow(&overlay);
  for (double alpha : {1.0, 0.5}) {
    SCOPED_TRACE(alpha);
    TestFrame target(64, 36, 10, 128, 128);
    i420_picture canvas;
    target.borrow(&canvas);
    EXPECT_TRUE(canvas.blend_at(56, 30, overlay, alpha));
    // Columns run from 0 to 63 and rows from 0 to 35, so 64 and 36 are the first positions
    // outside.
    EXPECT_FALSE(canvas.blend_at(64, 0, overlay, alpha));
    EXPECT_FALSE(canvas.blend_at(0, 36, overlay, alpha));
    const uint8_t y = target.at(0, 56, 30);
    if (alpha == 1.0) {
      EXPECT_EQ(240, y);
    } else {
      // 10 + (240 - 10) * 128 / 255 = 125.5; the tolerance leaves room for the blend's rounding.
      EXPECT_NEAR(125, y, 2);  // weight 128 of 255
    }
    EXPECT_EQ(0, target.differing(0, 56, 30, 8, 6, y));
    // Only the clipped 8 x 6 corner changed.
    EXPECT_EQ(48, target.differing(0, 0, 0, 64, 36, 10));
    EXPECT_EQ(12, target.differing(1, 0, 0, 32, 18, 128));
  }
}

TEST(I420Picture, OddSizesStayInsideThePlanes) {
  // Odd sources, rectangles and positions, opaque and blended: the sanitizer
  // checks every read and write.
  TestFrame source(33, 17, 100, 100, 100);
  i420_picture from_frame;
  source.borrow(&from_frame);
  i420_picture copy;
  copy.set_planes(90, 33, 17, source.strides[0], source.strides[1], source.strides[2],
                  source.planes[0].data(), source.planes[1].data(), source.planes[2].data(),
                  i420_picture::kOwned);
  // The turned copy is 17 x 33, so the same odd rectangles now also need a crop from a tall
  // source.
  copy.rotate_upright();
  const i420_picture* pictures[2] = {&from_frame, &copy};
  for (const i420_picture* picture : pictures) {
    for (double alpha : {1.0, 0.5}) {
      TestFrame target(45, 31);
      i420_picture canvas;
      target.borrow(&canvas);
      canvas.draw_scaled(*picture, 3, 5, 41, 25, alpha);
      canvas.draw_scaled(*picture, 0, 0, 45, 31, alpha);
      // Sticks out of the 45 x 31 target, leaving 5 x 4 samples, and does not reach the sample
      // checked below.
      canvas.blend_at(40, 27, *picture, alpha);
      if (alpha == 1.0) {
        EXPECT_EQ(100, target.at(0, 20, 15));
      } else {
        // 100 at weight 128 gives about 50 over 0, and the second draw goes halfway from 50 to
        // 100.
        EXPECT_EQ(75, target.at(0, 20, 15));  // two half-weight draws over 0
      }
    }
  }
  i420_picture made;
  ASSERT_TRUE(made.create(21, 13));
  EXPECT_TRUE(made.scale_from(copy));
  // Both are the last sample of their plane: 21 x 13 luma has 11 x 7 chroma, since odd sizes round
  // up.
  EXPECT_EQ(100, sample(made, 0, 20, 12));
  EXPECT_EQ(100, sample(made, 2, 10, 6));
}

}  // namespace
}  // namespace corvane_test
