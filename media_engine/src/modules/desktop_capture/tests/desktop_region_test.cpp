/*
 * Checks the region's row structure on worked examples, then against a plain set of pixels over a
 * long run of random operations. The remaining tests drive the cursor composer with stub capturers
 * and callbacks: first with the platform factories that yield no frames, then with a grey frame
 * and a small cursor whose blended bytes are known. The stubs call back from inside Capture, so
 * the tests inspect the result as soon as it returns.
 */
#include "modules/desktop_capture/interface/desktop_region.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "modules/desktop_capture/interface/desktop_capturer.h"
#include "modules/desktop_capture/interface/mouse_cursor.h"

namespace TavroRTC {
namespace {

struct ExpectedRow {
  int top;
  int bottom;
  std::vector<std::pair<int, int>> spans;
};

// Rows come out of the map by ascending bottom, so the expected list must run from top to bottom.
// The size assertion returns early on a mismatch, which keeps the indexing of rows in range.
void ExpectRows(const DesktopRegion& region, const std::vector<ExpectedRow>& rows) {
  ASSERT_EQ(rows.size(), region.rows().size());
  size_t i = 0;
  for (const auto& entry : region.rows()) {
    const ExpectedRow& want = rows[i++];
    EXPECT_EQ(want.bottom, entry.first);
    EXPECT_EQ(want.top, entry.second->top);
    EXPECT_EQ(want.bottom, entry.second->bottom);
    std::vector<std::pair<int, int>> spans;
    for (const auto& span : entry.second->spans) spans.emplace_back(span.left, span.right);
    EXPECT_EQ(want.spans, spans) << "row " << want.top << ".." << want.bottom;
  }
}

std::vector<std::vector<int>> Rects(const DesktopRegion& region) {
  std::vector<std::vector<int>> out;
  for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance()) {
    out.push_back({it.rect().left(), it.rect().top(), it.rect().right(), it.rect().bottom()});
  }
  return out;
}

TEST(DesktopRegion, AddSubtractTranslateVectors) {
  DesktopRegion r;
  r.AddRect(DesktopRect::MakeLTRB(0, 0, 10, 10));
  r.AddRect(DesktopRect::MakeLTRB(10, 0, 20, 10));
  // The rectangles share the edge x = 10, and touching spans must become one.
  ExpectRows(r, {{0, 10, {{0, 20}}}});

  r.Clear();
  r.AddRect(DesktopRect::MakeLTRB(0, 0, 10, 10));
  r.AddRect(DesktopRect::MakeLTRB(0, 10, 10, 20));
  // Both rows would hold the span 0..10 and touch at y = 10, so they must be joined into one row.
  ExpectRows(r, {{0, 20, {{0, 10}}}});

  r.Clear();
  r.AddRect(DesktopRect::MakeLTRB(0, 0, 10, 10));
  r.AddRect(DesktopRect::MakeLTRB(5, 5, 15, 15));
  // The overlap cuts the rows at y = 5 and y = 10; in the middle row 0..10 and 5..15 unite to
  // 0..15.
  ExpectRows(r, {{0, 5, {{0, 10}}}, {5, 10, {{0, 15}}}, {10, 15, {{5, 15}}}});
  EXPECT_EQ((std::vector<std::vector<int>>{{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}),
            Rects(r));

  // An empty rectangle changes nothing.
  DesktopRegion before(r);
  // Left equals right here, so the width is 0 although the height is 6.
  r.AddRect(DesktopRect::MakeLTRB(3, 3, 3, 9));
  EXPECT_TRUE(r.Equals(before));

  r.SetRect(DesktopRect::MakeLTRB(0, 0, 10, 10));
  r.Subtract(DesktopRect::MakeLTRB(2, 2, 8, 8));
  // The hole splits only the middle row into two spans; the rows above and below stay whole.
  ExpectRows(r, {{0, 2, {{0, 10}}}, {2, 8, {{0, 2}, {8, 10}}}, {8, 10, {{0, 10}}}});

  r.Translate(5, -5);
  // Rows are keyed by bottom, so a vertical move must change the keys as well as the edges: the
  // row 0..2 is now found under -3.
  ExpectRows(r, {{-5, -3, {{5, 15}}}, {-3, 3, {{5, 7}, {13, 15}}}, {3, 5, {{5, 15}}}});
}

// The pixel set a region stands for.
typedef std::set<std::pair<int, int>> Pixels;

Pixels PixelsOf(const DesktopRegion& region) {
  Pixels out;
  for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance()) {
    for (int y = it.rect().top(); y < it.rect().bottom(); ++y)
      for (int x = it.rect().left(); x < it.rect().right(); ++x) {
        // Iteration rectangles must not overlap.
        EXPECT_TRUE(out.insert({x, y}).second) << x << "," << y;
      }
  }
  return out;
}

Pixels PixelsOf(const DesktopRect& rect) {
  Pixels out;
  for (int y = rect.top(); y < rect.bottom(); ++y)
    for (int x = rect.left(); x < rect.right(); ++x) out.insert({x, y});
  return out;
}

// The assertions return from this helper only; a caller carries on after a failure.
void CheckInvariants(const DesktopRegion& region) {
  const DesktopRegion::Row* previous = nullptr;
  for (const auto& entry : region.rows()) {
    const DesktopRegion::Row& row = *entry.second;
    ASSERT_EQ(entry.first, row.bottom);
    ASSERT_LT(row.top, row.bottom);
    ASSERT_FALSE(row.spans.empty());
    for (size_t i = 0; i < row.spans.size(); ++i) {
      ASSERT_LT(row.spans[i].left, row.spans[i].right);
      // Strictly less: spans that merely touch should have been merged.
      if (i > 0) ASSERT_LT(row.spans[i - 1].right, row.spans[i].left);
    }
    if (previous != nullptr) {
      // Equality is allowed because rows may touch, but then their spans must differ.
      ASSERT_LE(previous->bottom, row.top);
      if (previous->bottom == row.top) ASSERT_FALSE(previous->spans == row.spans);
    }
    previous = &row;
  }
}

TEST(DesktopRegion, RandomStepsMatchPixelModel) {
  // The fixed seed repeats the same sequence on each run, so a failing step can be reached again.
  std::mt19937 rng(1234);
  auto coord = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto randomRect = [&] {
    const int l = coord(-2, 14), t = coord(-2, 14);
    // Sizes start at 0, so empty rectangles occur too; edges stay within -2..21, which makes
    // overlaps and shared edges frequent.
    return DesktopRect::MakeLTRB(l, t, l + coord(0, 7), t + coord(0, 7));
  };
  DesktopRegion region;
  Pixels model;
  for (int step = 0; step < 1000; ++step) {
    // Out of ten values, 0-3 add, 4-5 subtract, 6 uses a two-rectangle region, 7-8 intersect and 9
    // translates.
    const int op = coord(0, 9);
    const DesktopRect rect = randomRect();
    const Pixels rectPixels = PixelsOf(rect);
    if (op < 4) {
      region.AddRect(rect);
      model.insert(rectPixels.begin(), rectPixels.end());
    } else if (op < 6) {
      region.Subtract(rect);
      for (const auto& p : rectPixels) model.erase(p);
    } else if (op < 7) {
      // A region of two rectangles, both operations at once.
      DesktopRegion other(rect);
      const DesktopRect second = randomRect();
      other.AddRect(second);
      // Read back through the iterator, so this branch tests region against region and relies on
      // AddRect for the operand.
      Pixels otherPixels = PixelsOf(other);
      if (coord(0, 1) == 0) {
        region.Subtract(other);
        for (const auto& p : otherPixels) model.erase(p);
      } else {
        region.AddRegion(other);
        model.insert(otherPixels.begin(), otherPixels.end());
      }
    } else if (op < 9) {
      region.IntersectWith(rect);
      Pixels kept;
      for (const auto& p : model)
        if (rectPixels.count(p)) kept.insert(p);
      model.swap(kept);
    } else {
      const int dx = coord(-3, 3), dy = coord(-3, 3);
      region.Translate(dx, dy);
      Pixels moved;
      for (const auto& p : model) moved.insert({p.first + dx, p.second + dy});
      model.swap(moved);
      // Keep the coordinates near the rectangles that are still to come.
      if (!model.empty() && (model.begin()->first < -20 || model.rbegin()->first > 30)) {
        // Pairs sort by x first, so begin and rbegin held the smallest and largest x. Region and
        // model must be cleared together to stay comparable.
        region.Clear();
        model.clear();
      }
    }
    CheckInvariants(region);
    ASSERT_EQ(model, PixelsOf(region)) << "step " << step << " op " << op;
    // Pixel equality alone would not notice a leftover row without spans.
    if (model.empty()) ASSERT_TRUE(region.is_empty());
  }
  // Copies compare equal and rebuild the same rows.
  DesktopRegion copy(region);
  EXPECT_TRUE(copy.Equals(region));
}

// Counts deliveries and real frames separately, so that a null frame still shows up as a call. It
// owns each delivered frame and deletes it.
class NullFrameCallback : public DesktopCapturer::Callback {
 public:
  SharedMemory* CreateSharedMemory(size_t) override { return nullptr; }
  void OnDesktopFrame(DesktopFrame* frame) override {
    ++calls;
    if (frame != nullptr) ++frames;
    delete frame;
  }
  int calls = 0;
  int frames = 0;
};

TEST(DesktopCapture, PlatformCapturersDeliverNothing) {
  EXPECT_EQ(nullptr, ScreenCapturer::Create(DesktopCaptureOptions::CreateDefault()));
  EXPECT_EQ(nullptr, MouseCursorMonitor::CreateForScreen(DesktopCaptureOptions::CreateDefault()));
  NullFrameCallback callback;
  DesktopAndCursorComposer composer(WindowCapturer::Create(DesktopCaptureOptions::CreateDefault()),
                                    nullptr);
  composer.Start(&callback);
  composer.Capture(DesktopRegion());
  // The null frame passes through the composer: the callback is called once, with nothing in it.
  EXPECT_EQ(1, callback.calls);
  EXPECT_EQ(0, callback.frames);
  EXPECT_EQ(0, composer.GetSourceWidth());
}

// A capturer that answers with one grey frame, and a monitor with a half-transparent cursor.
class GreyCapturer : public DesktopCapturer {
 public:
  void Start(Callback* callback) override { callback_ = callback; }
  void Capture(const DesktopRegion&) override {
    DesktopFrame* frame = new BasicDesktopFrame(DesktopSize(8, 8));
    for (int i = 0; i < 8 * 8 * 4; ++i) frame->data()[i] = 200;
    // Delivers before Capture returns and hands the frame over to the callback.
    callback_->OnDesktopFrame(frame);
  }
  int32_t GetSourceWidth() override { return 8; }
  int32_t GetSourceHeight() override { return 8; }
  Callback* callback_ = nullptr;
};

class OneCursorMonitor : public MouseCursorMonitor {
 public:
  void Init(Callback* callback, Mode) override { callback_ = callback; }
  void Capture() override {
    DesktopFrame* image = new BasicDesktopFrame(DesktopSize(2, 2));
    for (int p = 0; p < 4; ++p) {
      uint8_t* px = image->data() + 4 * p;
      px[0] = px[1] = px[2] = 10;
      // Alpha by pixel: opaque, transparent, then 51 of 255 (one fifth) for both pixels of the
      // second row.
      px[3] = p == 0 ? 255 : (p == 1 ? 0 : 51);
    }
    callback_->OnMouseCursor(new MouseCursor(image, DesktopVector(1, 1)));
    callback_->OnMouseCursorPosition(INSIDE, DesktopVector(8, 8));
  }
  Callback* callback_ = nullptr;
};

class KeepFrameCallback : public NullFrameCallback {
 public:
  // Keeps just the latest frame; a pointer into the previous one dies with the next delivery.
  void OnDesktopFrame(DesktopFrame* frame) override { kept.reset(frame); }
  std::unique_ptr<DesktopFrame> kept;
};

TEST(DesktopCapture, ComposerBlendsCursorAtRegionOffsetAndClips) {
  KeepFrameCallback callback;
  DesktopAndCursorComposer composer(new GreyCapturer, new OneCursorMonitor);
  composer.Start(&callback);
  // The cursor at (8, 8) with hotspot (1, 1) inside a region starting at (2, 2): its top-left
  // pixel lands on (5, 5) of the frame.
  composer.Capture(DesktopRegion(DesktopRect::MakeLTRB(2, 2, 10, 10)));
  ASSERT_NE(nullptr, callback.kept);
  const uint8_t* opaque = callback.kept->GetFrameDataAtPos(DesktopVector(5, 5));
  EXPECT_EQ(10, opaque[0]);
  EXPECT_EQ(200, callback.kept->GetFrameDataAtPos(DesktopVector(6, 5))[0]);  // alpha 0
  // The cursor colour is added unscaled and the frame is weighted by 255 - 51 = 204: 200 * 204 /
  // 255 + 10 = 170.
  EXPECT_EQ(200 * 204 / 255 + 10, callback.kept->GetFrameDataAtPos(DesktopVector(5, 6))[0]);
  EXPECT_EQ(200, callback.kept->GetFrameDataAtPos(DesktopVector(4, 4))[0]);
  // Near the edge only the part inside the frame is drawn.
  composer.Capture(DesktopRegion());
  // With an empty region there is no offset, so 8 - 1 = 7 puts the opaque pixel on the frame's
  // last one; the other three fall outside.
  EXPECT_EQ(10, callback.kept->GetFrameDataAtPos(DesktopVector(7, 7))[0]);
}

}  // namespace
}  // namespace TavroRTC
