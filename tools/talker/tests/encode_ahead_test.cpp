#include "media_sources/encode_ahead.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_sources/media_sources.h"

namespace tavro {
namespace media_sources {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;

std::unique_ptr<H264Source> h264() {
  H264SourceConfig c;
  c.width = kWidth;
  c.height = kHeight;
  c.keyint = 10;
  c.bitrate_kbps = 300;
  return std::unique_ptr<H264Source>(new H264Source(c));
}

std::unique_ptr<Vp8Source> vp8() {
  Vp8SourceConfig c;
  c.width = kWidth;
  c.height = kHeight;
  c.keyint = 10;
  return std::unique_ptr<Vp8Source>(new Vp8Source(c));
}

// What encoding each picture when it is due gives: the talker's stream before it encoded ahead.
std::vector<AccessUnit> encodedInline(bool use_vp8, uint32_t count) {
  FrameNumberPicture picture(kWidth, kHeight);
  std::unique_ptr<H264Source> h = use_vp8 ? nullptr : h264();
  std::unique_ptr<Vp8Source> v = use_vp8 ? vp8() : nullptr;
  std::vector<AccessUnit> units;
  for (uint32_t i = 0; i < count; ++i) {
    picture.Draw(i);
    units.push_back(h ? h->encode(picture.y(), picture.y_stride(), picture.u(), picture.uv_stride(), picture.v(),
                                  picture.uv_stride())
                      : v->encode(picture.y(), picture.y_stride(), picture.u(), picture.uv_stride(), picture.v(),
                                  picture.uv_stride(), i == 0));
  }
  return units;
}

// Taken one by one (waiting) and as they happen to be ready (not waiting), the frames come in
// order and are byte for byte the stream encoded inline; a key frame leads.
TEST(EncodeAhead, FramesComeInOrderAndEqualTheStreamEncodedWhenDue) {
  constexpr uint32_t kFrames = 25;
  for (bool use_vp8 : {false, true}) {
    for (bool wait : {true, false}) {
      SCOPED_TRACE(std::string(use_vp8 ? "vp8" : "h264") + (wait ? ", waiting" : ", polling"));
      const std::vector<AccessUnit> expected = encodedInline(use_vp8, kFrames);
      EncodeAhead ahead(kWidth, kHeight, use_vp8 ? nullptr : h264(), use_vp8 ? vp8() : nullptr, 2);
      for (uint32_t i = 0; i < kFrames; ++i) {
        EncodeAhead::Frame frame;
        if (!wait) {
          // Not ready yet is fine; the frame that comes is still the next one.
          while (!ahead.next(&frame, false)) std::this_thread::yield();
        } else {
          ASSERT_TRUE(ahead.next(&frame, true));
        }
        ASSERT_EQ(i, frame.index);
        ASSERT_TRUE(frame.error.empty()) << frame.error;
        EXPECT_EQ(expected[i].bytes, frame.unit.bytes) << "frame " << i;
        EXPECT_EQ(expected[i].frame_type, frame.unit.frame_type) << "frame " << i;
      }
      EXPECT_EQ(2, expected[0].frame_type);
    }
  }
}

// The owner may go at any moment: while the worker waits for room, and while it encodes.
TEST(EncodeAhead, DestroyedWhileEncodingOrFullEndsItsThread) {
  for (int taken : {0, 1, 3}) {
    SCOPED_TRACE(taken);
    EncodeAhead ahead(kWidth, kHeight, h264(), nullptr, 3);
    for (int i = 0; i < taken; ++i) {
      EncodeAhead::Frame frame;
      ASSERT_TRUE(ahead.next(&frame, true));
    }
  }
  // Full: three frames wait and nobody takes them.
  std::unique_ptr<EncodeAhead> full(new EncodeAhead(kWidth, kHeight, nullptr, vp8(), 3));
  EncodeAhead::Frame frame;
  ASSERT_TRUE(full->next(&frame, true));
  full.reset();
}

}  // namespace
}  // namespace media_sources
}  // namespace tavro
