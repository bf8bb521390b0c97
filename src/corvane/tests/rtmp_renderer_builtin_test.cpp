// The renderer's own layouts (composition modes 0 to 2), its default
// textures and the users' activity, on a clock set by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp_renderer_fixture.h"

namespace corvane_test {
namespace {

// Y, U, V of the colour of empty places, 0x1C1F29.
const uint8_t kEmpty[3] = {31, 133, 125};

class RtmpRendererBuiltin : public RendererTest {
 protected:
  void SetUp() override {
    setFakeClock(1000000);
    RendererPeer::set_clock(renderer_, &fakeClock);
    renderer_.mixing = true;
  }

  // A user's solid picture of luma y (chroma 128) at the current fake time.
  void user(uint32_t uid, uint8_t y) { picture(uid, 64, 48, y, 128, 128); }

  // A texture file: a 32 x 32 picture of luma y.
  static void texture(const std::string& path, uint8_t y) {
    std::string header = "YUV4MPEG2 W32 H32 F25:1 Ip A1:1 C420";
    header.resize(41, 'x');
    header += "\nFRAME\n";
    writeFile(path, header + std::string(32 * 32, static_cast<char>(y)) +
                        std::string(2 * 16 * 16, static_cast<char>(128)));
  }
  // The four default textures, the last one left out when `all` is false.
  static void textures(const TempDir& dir, bool all = true) {
    texture(dir.file("host_default_h5.yuv"), 10);
    texture(dir.file("guest_default_h5.yuv"), 20);
    texture(dir.file("room_default_boy_h5.yuv"), 30);
    if (all) texture(dir.file("room_default_girl_h5.yuv"), 40);
  }
};

TEST_F(RtmpRendererBuiltin, SideBySideShowsTheTwoLatestUsers) {
  renderer_.set_composition_mode(0);
  user(1, 50);
  TestFrame frame(640, 360);
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 320, 360, 50));
  for (int p = 0; p < 3; ++p) {
    const int shift = p == 0 ? 0 : 1;
    EXPECT_EQ(0, frame.differing(p, 320 >> shift, 0, 320 >> shift, 360 >> shift, kEmpty[p]));
  }

  advanceFakeClock(1000);
  user(2, 100);
  advanceFakeClock(1000);
  user(3, 150);
  advanceFakeClock(1000);
  user(1, 60);  // now the latest again
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 320, 360, 60));
  EXPECT_EQ(0, frame.differing(0, 320, 0, 320, 360, 150));
}

TEST_F(RtmpRendererBuiltin, MainUserWithThumbnailsAlongTheBottom) {
  renderer_.set_composition_mode(1);
  TestFrame frame(640, 360);
  EXPECT_FALSE(compose(&frame));  // no users
  renderer_.on_user_joined(1);
  EXPECT_FALSE(compose(&frame));  // no user with a picture
  user(1, 50);
  user(2, 100);
  user(3, 150);

  // The seat order names the main user and the thumbnails' order.
  renderer_.set_seat_uids({2, 1, 3});
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 230, 240, 90, 120, 50));
  EXPECT_EQ(0, frame.differing(0, 320, 240, 90, 120, 150));
  EXPECT_EQ(2 * 90 * 120, frame.differing(0, 0, 0, 640, 360, 100));

  // Without a seat order: one main user and the two others as thumbnails.
  renderer_.set_seat_uids({});
  ASSERT_TRUE(compose(&frame));
  const uint8_t main_y = frame.at(0, 0, 0);
  const uint8_t left = frame.at(0, 230, 240);
  const uint8_t right = frame.at(0, 320, 240);
  EXPECT_EQ(0, frame.differing(0, 230, 240, 90, 120, left));
  EXPECT_EQ(0, frame.differing(0, 320, 240, 90, 120, right));
  EXPECT_EQ(50 + 100 + 150, main_y + left + right);
  EXPECT_NE(left, right);

  // A narrow canvas shrinks the thumbnails to fit: s = 90 / (2 x 90), so
  // 45 x 60 from x 0, y 180.
  TestFrame narrow(90, 240);
  ASSERT_TRUE(compose(&narrow));
  EXPECT_EQ(0, narrow.differing(0, 0, 180, 45, 60, left));
  EXPECT_EQ(0, narrow.differing(0, 45, 180, 45, 60, right));
  EXPECT_EQ(0, narrow.differing(0, 0, 0, 90, 180, main_y));
}

TEST_F(RtmpRendererBuiltin, SeatsShowPicturesOrTheDefaultTextures) {
  // Without textures every empty seat is painted; W 640, H 360: l 216, m 320.
  renderer_.set_composition_mode(2);
  EXPECT_EQ(1u, logCount("abort loading textures"));
  EXPECT_EQ(1u, logCount("release 0 textures"));
  TestFrame frame(640, 360);
  ASSERT_TRUE(compose(&frame));
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(0, frame.differing(p, 0, 0, frame.columns(p), frame.rows(p), kEmpty[p]));
  }

  textures(dir_);
  renderer_.set_texture_dir(dir_.path());
  renderer_.set_composition_mode(2);
  ASSERT_EQ(4u, RendererPeer::texture_count(renderer_));
  user(7, 200);
  user(8, 220);
  advanceFakeClock(rtmp_renderer::kStaleMs + 1);
  user(7, 200);  // 8's picture is now stale
  renderer_.set_seat_uids({7, 0, 8});
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 640, 216, 200));     // seat 0: the user
  EXPECT_EQ(0, frame.differing(0, 0, 216, 320, 144, 20));    // seat 1: nobody, guest texture
  EXPECT_EQ(0, frame.differing(0, 320, 216, 320, 144, 40));  // seat 2 stale: room girl

  // One file missing: no textures at all.
  TempDir other;
  textures(other, false);
  renderer_.set_texture_dir(other.path());
  renderer_.set_composition_mode(2);
  EXPECT_EQ(0u, RendererPeer::texture_count(renderer_));
  EXPECT_EQ(2u, logCount("abort loading textures"));
  EXPECT_EQ(1u, logCount("release 3 textures"));
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 216, 320, 144, kEmpty[0]));
}

TEST_F(RtmpRendererBuiltin, UserActivityAndLayoutQueries) {
  renderer_.set_canvas_size(640, 360);
  renderer_.on_user_joined(1);
  user(2, 50);
  advanceFakeClock(50000);
  user(3, 50);
  renderer_.touch_user(2, 3);  // state above 2: counts as activity
  renderer_.touch_user(1, 2);  // not
  advanceFakeClock(45000);
  renderer_.report_bandwidth(1, 10);  // below 11 kbps: no activity
  renderer_.on_user_joined(4);
  renderer_.report_bandwidth(4, 20);  // logged into the folder of a joined user
  renderer_.remove_expired_users();
  EXPECT_EQ(1u, logCount("Remove expired user: 1"));
  EXPECT_EQ(0u, logCount("Remove expired user: 2"));
  EXPECT_EQ(3u, RendererPeer::user_count(renderer_));
  EXPECT_EQ(1u, logCount("Video bandwidth: 10 kbps"));
  EXPECT_EQ(1u, logCount("Video bandwidth: 20 kbps"));
  advanceFakeClock(rtmp_renderer::kExpireMs + 1);
  renderer_.report_bandwidth(3, 11);  // keeps user 3
  renderer_.remove_expired_users();
  EXPECT_EQ(1u, RendererPeer::user_count(renderer_));
  renderer_.on_user_joined(4);

  uint32_t uid = 99;
  EXPECT_TRUE(renderer_.is_single_full_canvas_layout(&uid));  // no layout
  EXPECT_EQ(0u, uid);
  EXPECT_FALSE(renderer_.has_visible_layout_users());
  ASSERT_TRUE(layout(R"({"mid":"3","has":[]})"));
  EXPECT_TRUE(renderer_.is_single_full_canvas_layout(&uid));
  EXPECT_EQ(3u, uid);
  // One visible region counts only while enabled.
  EXPECT_FALSE(renderer_.has_visible_layout_users());
  renderer_.set_enabled(true);
  EXPECT_TRUE(renderer_.has_visible_layout_users());
  renderer_.set_enabled(false);
  ASSERT_TRUE(layout(R"({"mid":"3","has":[{"id":"4","x":0.5,"w":0.5,"h":0.5},
                                         {"id":"5","w":0.5,"h":0.5}]})"));
  EXPECT_FALSE(renderer_.is_single_full_canvas_layout(&uid));
  EXPECT_TRUE(renderer_.has_visible_layout_users());  // 3 and 4; 5 has no entry
}

}  // namespace
}  // namespace corvane_test
