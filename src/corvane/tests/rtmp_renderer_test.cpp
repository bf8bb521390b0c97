// The mixing renderer in-process: the frame observers, the composition of the
// host's layout, the layout documents and the exporters.
#include <gtest/gtest.h>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "protocol/ipc_protocol.h"
#include "rtmp_renderer_fixture.h"
#include "sei_info_types.h"

namespace corvane_test {
namespace {

namespace protocol = tavro::protocol;

using RtmpRenderer = RendererTest;

// ---- Frame observers ----

TEST_F(RtmpRenderer, MixingKeepsEachUsersLatestPictureUpright) {
  renderer_.mixing = true;
  renderer_.decode_video_mode = 2;  // no raw frames while mixing
  picture(5, 360, 640, 10, 20, 30, 90);
  picture(6, 360, 640, 10, 20, 30, 45);
  const tavro::recording::i420_picture* turned = RendererPeer::picture(renderer_, 5);
  ASSERT_NE(nullptr, turned);
  EXPECT_EQ(640u, turned->width);
  EXPECT_EQ(360u, turned->height);
  EXPECT_EQ(0, turned->rotation);
  const tavro::recording::i420_picture* as_came = RendererPeer::picture(renderer_, 6);
  EXPECT_EQ(360u, as_came->width);
  EXPECT_EQ(45, as_came->rotation);
  EXPECT_TRUE(packets().empty());

  // A later join keeps the picture.
  renderer_.on_user_joined(5);
  EXPECT_TRUE(RendererPeer::picture(renderer_, 5)->drawable());
  EXPECT_EQ(1u, logCount("User 5 joined"));
  // A join before any picture makes an entry without one.
  renderer_.on_user_joined(9);
  ASSERT_NE(nullptr, RendererPeer::picture(renderer_, 9));
  EXPECT_FALSE(RendererPeer::picture(renderer_, 9)->drawable());
  EXPECT_EQ(3u, RendererPeer::user_count(renderer_));

  // The newer picture replaces the older.
  picture(5, 320, 180, 99, 20, 30);
  EXPECT_EQ(320u, RendererPeer::picture(renderer_, 5)->width);
}

// A user who leaves takes its picture along: the memory is given back at once and the
// layout's region for the user shows the background until the user returns.
TEST_F(RtmpRenderer, DepartedUsersPictureIsFreedAndNoLongerDrawn) {
  renderer_.mixing = true;
  renderer_.set_composition_mode(3);
  ASSERT_TRUE(layout(R"({"mid":"5","has":[{"id":"7","x":0.5,"y":0,"w":0.5,"h":1}]})"));
  renderer_.on_user_joined(5);
  picture(5, 320, 180, 200, 60, 70);
  picture(7, 320, 180, 150, 90, 100);
  TestFrame frame(640, 360);
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 320, 360, 200));
  EXPECT_EQ(0, frame.differing(0, 320, 0, 320, 360, 150));

  renderer_.on_user_offline(5);
  EXPECT_EQ(nullptr, RendererPeer::picture(renderer_, 5));
  EXPECT_EQ(1u, RendererPeer::user_count(renderer_));
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 320, 360, 0));  // the black background
  EXPECT_EQ(0, frame.differing(0, 320, 0, 320, 360, 150));
  ASSERT_EQ(1u, RendererPeer::placed(renderer_).size());
  EXPECT_EQ(7u, RendererPeer::placed(renderer_)[0].uid);

  // Offline for a user the renderer never saw changes nothing; a returning user is drawn
  // again from its first new picture.
  renderer_.on_user_offline(77);
  EXPECT_EQ(1u, RendererPeer::user_count(renderer_));
  renderer_.on_user_joined(5);
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 320, 360, 0));
  picture(5, 320, 180, 210, 60, 70);
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 320, 360, 210));
}

// The media engine may hand over a departed user's last picture again (its render path is
// torn down only later): the user stays off the canvas until it joins again.
TEST_F(RtmpRenderer, PictureOfADepartedUserIsNotDrawnUntilItReturns) {
  renderer_.mixing = true;
  renderer_.set_composition_mode(3);
  ASSERT_TRUE(layout(R"({"mid":"5","has":[]})"));
  renderer_.on_user_joined(5);
  picture(5, 320, 180, 200, 60, 70);
  renderer_.on_user_offline(5);
  picture(5, 320, 180, 200, 60, 70);
  EXPECT_EQ(nullptr, RendererPeer::picture(renderer_, 5));
  TestFrame frame(640, 360);
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 640, 360, 0));

  renderer_.on_user_joined(5);
  picture(5, 320, 180, 210, 60, 70);
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 640, 360, 210));
}

// Outside mixing the renderer only notes a user's pictures: one line when the first one comes
// (again after the user left and came back), never a line per picture.
TEST_F(RtmpRenderer, PicturesOutsideMixingAreLoggedOncePerUser) {
  for (int i = 0; i < 50; ++i) picture(1002, 64, 36, 0, 0, 0);
  picture(1003, 64, 36, 0, 0, 0);
  EXPECT_EQ(1u, logCount("rtmp:Received user 1002decode_video:0"));
  EXPECT_EQ(1u, logCount("rtmp:Received user 1003decode_video:0"));
  renderer_.on_user_offline(1002);
  for (int i = 0; i < 50; ++i) picture(1002, 64, 36, 0, 0, 0);
  EXPECT_EQ(2u, logCount("rtmp:Received user 1002decode_video:0"));
  EXPECT_TRUE(packets().empty());
  EXPECT_EQ(0u, RendererPeer::user_count(renderer_));  // nothing is kept for the pictures
}

TEST_F(RtmpRenderer, YuvFramesCarryThePlanesWithoutMixing) {
  renderer_.decode_video_mode = 2;
  struct Case {
    int height;
    size_t y_bytes, u_bytes;
  };
  const Case cases[] = {{360, 230400, 57600}, {361, 231040, 57760}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    TestFrame f(640, c.height, 0, 0, 0);
    for (int p = 0; p < 3; ++p) {
      for (size_t i = 0; i < f.planes[p].size(); ++i) {
        f.planes[p][i] = static_cast<uint8_t>(p * 80 + i % 71);
      }
    }
    auto frame = f.frame(90);
    EXPECT_TRUE(renderer_.deliverRenderFrame(1001, frame));
    std::vector<packet_ptr> sent = packets();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(protocol::YUV_FRAME2_URI, sent[0]->uri);
    const auto& yuv = static_cast<const protocol::yuv_frame2&>(*sent[0]);
    EXPECT_EQ(90, yuv.rotation);  // passed on, the picture is not turned
    EXPECT_EQ(1001u, yuv.uid);
    EXPECT_EQ(640, yuv.width);
    EXPECT_EQ(c.height, yuv.height);
    EXPECT_EQ(640, yuv.ystride);
    EXPECT_EQ(320, yuv.ustride);
    EXPECT_EQ(320, yuv.vstride);
    ASSERT_EQ(c.y_bytes + 2 * c.u_bytes, yuv.data.size());
    EXPECT_EQ(0, std::memcmp(yuv.data.data(), f.planes[0].data(), c.y_bytes));
    EXPECT_EQ(0, std::memcmp(yuv.data.data() + c.y_bytes, f.planes[1].data(), c.u_bytes));
    EXPECT_EQ(0,
              std::memcmp(yuv.data.data() + c.y_bytes + c.u_bytes, f.planes[2].data(), c.u_bytes));
  }

  renderer_.decode_video_mode = 0;
  picture(1001, 64, 36, 0, 0, 0);
  EXPECT_TRUE(packets().empty());
  EXPECT_EQ(1u, logCount("rtmp:Received user 1001decode_video:0"));
}

TEST_F(RtmpRenderer, PcmFramesCarryEachUsersPlayoutInEveryMode) {
  std::vector<int16_t> samples(480);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 50 - 9000);
  for (bool mixing : {false, true}) {
    SCOPED_TRACE(mixing);
    renderer_.mixing = mixing;
    renderer_.decode_audio_mode = 2;
    tavro::media::IAudioFrameObserver::AudioFrame frame{0, 480, 2, 1, 48000, samples.data(), 0};
    EXPECT_TRUE(renderer_.deliverUserPlaybackFrame(1002, frame));
    std::vector<packet_ptr> sent = packets();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(protocol::PCM_FRAME_URI, sent[0]->uri);
    const auto& pcm = static_cast<const protocol::pcm_frame&>(*sent[0]);
    EXPECT_EQ(1002u, pcm.uid);
    EXPECT_EQ(1, pcm.channels);
    EXPECT_EQ(16, pcm.bits);
    EXPECT_EQ(48000u, pcm.sample_rates);
    ASSERT_EQ(960u, pcm.data.size());
    EXPECT_EQ(0, std::memcmp(pcm.data.data(), samples.data(), 960));
    EXPECT_LE(static_cast<uint32_t>(tavro::base::tick_ms()) - pcm.frame_ms, 60000u);

    renderer_.decode_audio_mode = 0;
    EXPECT_TRUE(renderer_.deliverUserPlaybackFrame(1002, frame));
    EXPECT_TRUE(packets().empty());
  }
}

TEST_F(RtmpRenderer, CapturedAudioBecomesTheMixedPlayoutOfTheSameShape) {
  using AudioFrame = tavro::media::IAudioFrameObserver::AudioFrame;
  std::vector<int16_t> captured(480, 7);
  AudioFrame capture{0, 480, 2, 1, 48000, captured.data(), 0};
  // Before any playout the capture is left alone.
  EXPECT_TRUE(renderer_.deliverRecordedFrame(capture));
  EXPECT_EQ(std::vector<int16_t>(480, 7), captured);

  std::vector<int16_t> mixed(480);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<int16_t>(i * 3);
  AudioFrame playout{0, 480, 2, 1, 48000, mixed.data(), 0};
  EXPECT_TRUE(renderer_.deliverPlaybackFrame(playout));
  EXPECT_TRUE(renderer_.deliverMixedFrame(playout));
  EXPECT_TRUE(renderer_.deliverRecordedFrame(capture));
  EXPECT_EQ(mixed, captured);

  // A capture of another shape is not filled: the stored block would not fit
  // (or not match) it.
  struct Shape {
    int samples, bytes_per_sample, channels;
  };
  for (const Shape& s : {Shape{240, 2, 1}, Shape{480, 2, 2}, Shape{480, 1, 1}}) {
    std::vector<int16_t> other(static_cast<size_t>(s.samples * s.channels), 5);
    AudioFrame frame{0, s.samples, s.bytes_per_sample, s.channels, 48000, other.data(), 0};
    EXPECT_TRUE(renderer_.deliverRecordedFrame(frame));
    EXPECT_EQ(std::vector<int16_t>(other.size(), 5), other);
  }

  // A playout frame of another shape becomes the stored one.
  std::vector<int16_t> stereo(960, 321);
  AudioFrame stereo_playout{0, 480, 2, 2, 48000, stereo.data(), 0};
  renderer_.deliverPlaybackFrame(stereo_playout);
  std::vector<int16_t> stereo_capture(960, 0);
  AudioFrame stereo_frame{0, 480, 2, 2, 48000, stereo_capture.data(), 0};
  renderer_.deliverRecordedFrame(stereo_frame);
  EXPECT_EQ(stereo, stereo_capture);
}

// ---- Composition ----

TEST_F(RtmpRenderer, FramesAreComposedFromTheBackgroundAndTheRegions) {
  renderer_.mixing = true;
  renderer_.set_composition_mode(3);
  TestFrame frame(640, 360);
  // No layout yet: black.
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 640, 360, 0));
  EXPECT_EQ(0, frame.differing(1, 0, 0, 320, 180, 128));
  EXPECT_EQ(0, frame.differing(2, 0, 0, 320, 180, 128));

  // A red background (an SEI layout whose region has no picture).
  sei_layout red;
  red.background_color = 0xFF0000;
  red.region_count = 1;
  red.regions[0].uid = 0;
  ASSERT_TRUE(RendererPeer::install_sei(renderer_, red));
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 640, 360, 76));
  EXPECT_EQ(0, frame.differing(1, 0, 0, 320, 180, 84));
  EXPECT_EQ(0, frame.differing(2, 0, 0, 320, 180, 255));
  EXPECT_TRUE(RendererPeer::placed(renderer_).empty());  // uid 0 has no entry

  // A region at x 0.5 of width 0.6 is cut at the canvas edge; the main user
  // 999 has no entry and is skipped.
  picture(9, 320, 240, 200, 60, 70);
  ASSERT_TRUE(layout(R"({"mid":"999","has":[{"id":"9","x":0.5,"y":0,"w":0.6,"h":1}]})"));
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 320, 0, 320, 360, 200));
  EXPECT_EQ(0, frame.differing(1, 160, 0, 160, 180, 60));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 320, 360, 76));  // the tagged route keeps the background
  std::vector<layout_region> placed = RendererPeer::placed(renderer_);
  ASSERT_EQ(1u, placed.size());
  EXPECT_EQ(9u, placed[0].uid);
  EXPECT_DOUBLE_EQ(0.5, placed[0].width);
  EXPECT_DOUBLE_EQ(1.0, placed[0].height);
  EXPECT_EQ(100, placed[0].zorder);
  EXPECT_NE(std::string::npos,
            renderer_.export_tagged_layout().find(
                R"({"has":[{"h":1.000,"id":"9","w":0.500,"x":0.500,"y":0.000}],"ts":)"));

  // On a 360 x 640 canvas: even pixel rectangles; a region of 1.28 pixels is
  // skipped; a joined user without a picture leaves the background.
  renderer_.on_user_joined(11);
  ASSERT_TRUE(layout(R"({"mid":"999","has":[
      {"id":"9","x":0.1,"y":0.15,"w":0.3,"h":0.3},
      {"id":"9","x":0.5,"y":0.5,"w":0.002,"h":0.5},
      {"id":"11","x":0.5,"y":0.5,"w":0.5,"h":0.5}]})"));
  TestFrame portrait(360, 640);
  ASSERT_TRUE(compose(&portrait));
  EXPECT_EQ(0, portrait.differing(0, 36, 96, 108, 192, 200));
  EXPECT_EQ(108 * 192, 360 * 640 - portrait.differing(0, 0, 0, 360, 640, 200));
  EXPECT_EQ(0, portrait.differing(0, 180, 320, 180, 320, 76));
  placed = RendererPeer::placed(renderer_);
  ASSERT_EQ(2u, placed.size());
  EXPECT_EQ(9u, placed[0].uid);
  EXPECT_NEAR(0.3, placed[0].width, 1e-9);  // 108 of 360
  EXPECT_EQ(11u, placed[1].uid);

  // Frames without a size, and unknown composition modes, are not encoded.
  TestFrame empty(0, 360);
  auto no_width = empty.frame();
  EXPECT_FALSE(renderer_.deliverCapturedFrame(no_width));
  renderer_.set_composition_mode(5);
  EXPECT_FALSE(compose(&frame));
}

TEST_F(RtmpRenderer, RegionsAreDrawnInListOrderWithTheirOpacity) {
  renderer_.mixing = true;
  renderer_.set_composition_mode(3);
  picture(1, 64, 36, 40, 128, 128);
  picture(2, 64, 36, 120, 128, 128);
  picture(3, 64, 36, 200, 128, 128);
  // z-orders 3, 1, 2 are stored and drawn as 1, 2, 3: the user of z-order 3
  // ends on top.
  sei_layout layout;
  layout.background_color = 0x00FF00;
  layout.region_count = 3;
  const uint32_t uids[3] = {3, 1, 2};
  const int32_t zorders[3] = {3, 1, 2};
  for (int i = 0; i < 3; ++i) {
    layout.regions[i].uid = uids[i];
    layout.regions[i].zorder = zorders[i];
  }
  ASSERT_TRUE(RendererPeer::install_sei(renderer_, layout));
  std::vector<layout_region> stored = RendererPeer::layout(renderer_);
  ASSERT_EQ(3u, stored.size());
  EXPECT_EQ(1u, stored[0].uid);
  EXPECT_EQ(2u, stored[1].uid);
  EXPECT_EQ(3u, stored[2].uid);
  TestFrame frame(64, 36);
  ASSERT_TRUE(compose(&frame));
  EXPECT_EQ(0, frame.differing(0, 0, 0, 64, 36, 200));

  // Alpha 255 is opaque, 128 blends with weight 128, 0 draws nothing; no
  // background colour in the document gives black.
  sei_layout translucent;
  translucent.region_count = 1;
  translucent.regions[0].uid = 3;
  const struct {
    int32_t alpha;
    double stored;
    uint8_t y;
  } cases[] = {{255, 1.0, 200}, {128, static_cast<double>(128.0f / 255.0f), 100}, {0, 0.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
    translucent.regions[0].alpha = c.alpha;
    ASSERT_TRUE(RendererPeer::install_sei(renderer_, translucent));
    EXPECT_EQ(0, RendererPeer::background(renderer_));
    EXPECT_EQ(c.stored, RendererPeer::layout(renderer_)[0].alpha);
    ASSERT_TRUE(compose(&frame));
    EXPECT_EQ(0, frame.differing(0, 0, 0, 64, 36, c.y));
  }

  // A layout without regions changes nothing, not even the background.
  sei_layout none;
  none.background_color = 0xFFFFFF;
  EXPECT_FALSE(RendererPeer::install_sei(renderer_, none));
  EXPECT_EQ(0, RendererPeer::background(renderer_));
  EXPECT_EQ(1u, RendererPeer::layout(renderer_).size());
}

TEST_F(RtmpRenderer, BackgroundShowsWhereverNoOpaquePictureLies) {
  // Opaque regions with a gap, a translucent one over the background and
  // over a picture, one whose user has no picture yet, one cut at the edge:
  // the frame (noise before) must equal the background painted everywhere
  // and the regions drawn over it one by one.
  renderer_.mixing = true;
  renderer_.set_composition_mode(3);
  picture(1, 64, 36, 200, 90, 100);
  picture(2, 36, 64, 100, 150, 60);
  picture(3, 64, 36, 40, 30, 220);
  renderer_.on_user_joined(4);
  sei_layout layout;
  layout.background_color = 0xFF0000;
  struct Placed {
    uint32_t uid;
    double x, y, w, h;
    int32_t alpha;
  };
  const Placed regions[] = {{1, 0, 0, 0.25, 0.5, 255},
                            {2, 0.5, 0.25, 0.25, 0.5, 255},
                            {3, 0.125, 0.5, 0.5, 0.25, 128},
                            {4, 0.75, 0, 0.25, 1, 255},
                            {1, 0.9, 0.9, 0.5, 0.5, 255}};
  layout.region_count = 5;
  for (int i = 0; i < 5; ++i) {
    sei_layout::region& r = layout.regions[i];
    r.uid = regions[i].uid;
    r.x = regions[i].x;
    r.y = regions[i].y;
    r.width = regions[i].w;
    r.height = regions[i].h;
    r.alpha = regions[i].alpha;
    r.zorder = i;
  }
  ASSERT_TRUE(RendererPeer::install_sei(renderer_, layout));
  TestFrame frame(640, 360);
  ASSERT_TRUE(compose(&frame));

  TestFrame expected(640, 360);
  tavro::recording::i420_picture canvas;
  expected.borrow(&canvas);
  canvas.fill_rect(0, 0, 640, 360, 0xFF0000);
  const uint32_t rects[5][4] = {{0, 0, 160, 180},
                                {320, 90, 160, 180},
                                {80, 180, 320, 90},
                                {480, 0, 160, 360},
                                {576, 324, 64, 36}};
  for (int i = 0; i < 5; ++i) {
    const tavro::recording::i420_picture* p = RendererPeer::picture(renderer_, regions[i].uid);
    if (p->drawable()) {
      canvas.draw_scaled(*p, rects[i][0], rects[i][1], rects[i][2], rects[i][3],
                         static_cast<float>(regions[i].alpha) / 255.0f);
    }
  }
  for (int p = 0; p < 3; ++p) EXPECT_EQ(expected.planes[p], frame.planes[p]) << "plane " << p;
  EXPECT_EQ(76, frame.at(0, 300, 10));  // the gap between the pictures
}

// ---- Layout documents ----

TEST_F(RtmpRenderer, TaggedDocumentsBuildTheMainRegionAndTheOthersInOrder) {
  ASSERT_TRUE(layout(R"({"mid":"7","has":[]})"));
  std::vector<layout_region> regions = RendererPeer::layout(renderer_);
  ASSERT_EQ(1u, regions.size());
  EXPECT_EQ(7u, regions[0].uid);
  EXPECT_EQ(0, regions[0].zorder);
  EXPECT_EQ(1.0, regions[0].alpha);
  EXPECT_EQ(0.0, regions[0].x);
  EXPECT_EQ(1.0, regions[0].width);
  EXPECT_EQ(1u, logCount(R"(SEI: {"mid":"7","has":[]})"));

  ASSERT_TRUE(layout(R"(/* a comment */ {"mid":"0x10","has":[
      {"id":9,"x":1.5,"y":0,"w":-0.2,"h":0.25},
      {"id":"010","x":0.25},
      {"y":0.5}]})"));
  regions = RendererPeer::layout(renderer_);
  ASSERT_EQ(4u, regions.size());
  EXPECT_EQ(16u, regions[0].uid);
  EXPECT_EQ(9u, regions[1].uid);  // a number is read as its text
  EXPECT_EQ(1.0, regions[1].x);
  EXPECT_EQ(0.0, regions[1].width);
  EXPECT_EQ(static_cast<double>(0.25f), regions[1].height);
  EXPECT_EQ(100, regions[1].zorder);
  EXPECT_EQ(8u, regions[2].uid);      // octal
  EXPECT_EQ(0.0, regions[2].height);  // missing numbers read 0
  EXPECT_EQ(0u, regions[3].uid);      // no id
  EXPECT_EQ(1u, logCount("SEI: 9 1.5 0 -0.2 0.25"));
  EXPECT_EQ(1u, logCount("SEI: 8 0.25 0 0 0"));

  // Booleans are numbers to the reader: true is 1, false 0.
  ASSERT_TRUE(layout(R"({"mid":"5","has":[{"id":"6","x":false,"w":true,"h":true}]})"));
  regions = RendererPeer::layout(renderer_);
  ASSERT_EQ(2u, regions.size());
  EXPECT_EQ(6u, regions[1].uid);
  EXPECT_EQ(0.0, regions[1].x);
  EXPECT_EQ(1.0, regions[1].width);
  EXPECT_EQ(1.0, regions[1].height);
}

// An SEI layout payload as senders write it: the length (little-endian), the
// encoding 1 (Thrift compact), a zero byte, the layout.
std::vector<unsigned char> seiPayload(const tavro::rtc::sei::VideoCompositingLayout& layout) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TCompactProtocolFactoryT<apache::thrift::transport::TMemoryBuffer>
      factory;
  layout.write(factory.getProtocol(buffer).get());
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  buffer->getBuffer(&bytes, &size);
  const size_t total = size + 4u;
  std::vector<unsigned char> out{static_cast<unsigned char>(total & 0xFF),
                                 static_cast<unsigned char>(total >> 8), 1, 0};
  out.insert(out.end(), bytes, bytes + size);
  return out;
}

tavro::rtc::sei::Region seiRegion(int32_t uid, int32_t zorder) {
  tavro::rtc::sei::Region r;
  r.__set_uid(uid);
  r.__set_x(0);
  r.__set_y(0);
  r.__set_width(65536);
  r.__set_height(65536);
  if (zorder != 0) r.__set_zOrder(zorder);
  return r;
}

TEST_F(RtmpRenderer, SeiPayloadsReplaceTheLayoutAndTheBackground) {
  renderer_.set_canvas_size(640, 360);
  tavro::rtc::sei::VideoCompositingLayout sei;
  tavro::rtc::sei::Canvas canvas;
  canvas.__set_width(1280);
  canvas.__set_height(720);
  canvas.__set_bgColor(0xFF0000);
  sei.__set_canvas(canvas);
  // z-orders 3, 1, 2; alphas 300 (capped), 128 and absent; geometry beyond
  // the canvas clamped; a uid with the top bit set stays unsigned.
  std::vector<tavro::rtc::sei::Region> regions{seiRegion(3, 3), seiRegion(1, 1), seiRegion(-2, 2)};
  regions[0].__set_alpha(300);
  regions[1].__set_alpha(128);
  regions[1].__set_x(32768);
  regions[1].__set_width(65536 * 3 / 2);
  regions[1].__set_height(-65536 / 5);
  sei.__set_regions(regions);
  ASSERT_TRUE(renderer_.update_layout(seiPayload(sei)));
  std::vector<layout_region> stored = RendererPeer::layout(renderer_);
  ASSERT_EQ(3u, stored.size());
  EXPECT_EQ(1u, stored[0].uid);
  EXPECT_EQ(0xFFFFFFFEu, stored[1].uid);
  EXPECT_EQ(3u, stored[2].uid);
  EXPECT_EQ(3, stored[2].zorder);
  EXPECT_EQ(1.0, stored[2].alpha);
  EXPECT_EQ(static_cast<double>(128.0f / 255.0f), stored[0].alpha);
  EXPECT_EQ(1.0, stored[1].alpha);
  EXPECT_EQ(0.5, stored[0].x);
  EXPECT_EQ(1.0, stored[0].width);
  EXPECT_EQ(0.0, stored[0].height);
  EXPECT_EQ(0xFF0000, RendererPeer::background(renderer_));
  // The payload's canvas size is not the mixing resolution.
  EXPECT_EQ(
      0u, renderer_.export_layout_json().find(R"({"canvas":{"bgnd":"#ff0000","h":360,"w":640},)"));

  // No background colour: black. More than nine regions: the first nine.
  sei.canvas.__isset.bgColor = false;
  regions.clear();
  for (int i = 0; i < 12; ++i) regions.push_back(seiRegion(100 + i, i));
  sei.__set_regions(regions);
  ASSERT_TRUE(renderer_.update_layout(seiPayload(sei)));
  stored = RendererPeer::layout(renderer_);
  ASSERT_EQ(9u, stored.size());
  EXPECT_EQ(108u, stored.back().uid);
  EXPECT_EQ(0, RendererPeer::background(renderer_));

  // A layout without regions changes nothing, not even the background, and
  // is no decoding failure.
  sei.canvas.__set_bgColor(0xFFFFFF);
  sei.__set_regions({});
  EXPECT_FALSE(renderer_.update_layout(seiPayload(sei)));
  EXPECT_EQ(9u, RendererPeer::layout(renderer_).size());
  EXPECT_EQ(0, RendererPeer::background(renderer_));
  EXPECT_EQ(0u, logCount("decode_sei_layout failed"));
}

TEST(RtmpRendererLayout, RefusedDocumentsKeepTheLayoutAndAreLogged) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string logged;
  };
  std::string deep = R"({"mid":"5","has":)";
  for (int i = 0; i < 5000; ++i) deep += "[";
  std::vector<unsigned char> seventeen(rtmp_renderer::layout_tag, rtmp_renderer::layout_tag + 16);
  seventeen.push_back('{');
  const Case cases[] = {
      {"mid a number", taggedDocument(R"({"mid":7,"has":[]})"), "invalid mid value type: 1"},
      {"mid not a uid", taggedDocument(R"({"mid":"abc","has":[]})"), "invalid mid value 0"},
      {"no mid", taggedDocument(R"({"has":[]})"), "invalid mid value type: 0"},
      {"no has", taggedDocument(R"({"mid":"7"})"), "invalid has value type: 0"},
      {"has an object", taggedDocument(R"({"mid":"7","has":{}})"), "invalid has value type: 7"},
      {"has element a string", taggedDocument(R"({"mid":"7","has":["8"]})"),
       "invalid has element type: 4"},
      {"x a string", taggedDocument(R"({"mid":"7","has":[{"id":"8","x":"0.5"}]})"),
       "invalid has x value type: 4"},
      {"h an array", taggedDocument(R"({"mid":"7","has":[{"id":"8","h":[1]}]})"),
       "invalid has h value type: 6"},
      {"id an object", taggedDocument(R"({"mid":"7","has":[{"id":{}}]})"),
       "invalid has id value type: 7"},
      {"root an array", taggedDocument(R"([{"mid":"7","has":[]}])"),
       "invalid SEI root value type: 6"},
      {"not JSON", taggedDocument(R"({"mid":)"), R"(invalid SEI {"mid":)"},
      {"empty text", taggedDocument(""), "invalid SEI "},
      {"nested too deep", taggedDocument(deep), "invalid SEI {\"mid\""},
      {"17 bytes with the tag", seventeen, "decode_sei_layout failed"},
      {"SEI length not the buffer's", std::vector<unsigned char>{9, 0, 1, 0, 0x19, 0x1c, 0, 0},
       "decode_sei_layout failed"},
      {"SEI encoding 2", std::vector<unsigned char>{8, 0, 2, 0, 0x19, 0x1c, 0, 0},
       "decode_sei_layout failed"},
      {"SEI layout cut short", std::vector<unsigned char>{7, 0, 1, 0, 0x19, 0x1c, 0x15},
       "decode_sei_layout failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    tavro::base::event_loop loop;
    NullConsumer consumer;
    rtmp_renderer::packet_queue_t queue(&loop, &consumer, 16);
    rtmp_renderer renderer(&queue, dir.path());
    ASSERT_TRUE(renderer.update_layout(taggedDocument(R"({"mid":"3","has":[]})")));
    EXPECT_FALSE(renderer.update_layout(c.bytes));
    std::vector<layout_region> regions = RendererPeer::layout(renderer);
    ASSERT_EQ(1u, regions.size());
    EXPECT_EQ(3u, regions[0].uid);
    EXPECT_EQ(1u, countInFile(dir.file("recording_sys.log"), c.logged)) << c.logged;
  }
}

TEST_F(RtmpRenderer, ExportsDescribeTheLastComposedFrame) {
  renderer_.mixing = true;
  renderer_.set_composition_mode(3);
  renderer_.set_canvas_size(640, 360);
  picture(1234, 64, 36, 1, 2, 3);
  picture(55, 64, 36, 1, 2, 3);
  sei_layout layout;
  layout.background_color = 0xFF0A01;
  layout.region_count = 1;
  layout.regions[0].uid = 1234;
  ASSERT_TRUE(RendererPeer::install_sei(renderer_, layout));
  TestFrame frame(640, 360);
  ASSERT_TRUE(compose(&frame));

  const int64_t now = static_cast<int64_t>(tavro::base::now_ms());
  auto ts_of = [](const std::string& text) {
    const size_t at = text.find("\"ts\":");
    return at == std::string::npos ? int64_t{0} : std::atoll(text.c_str() + at + 5);
  };
  const std::string plain = renderer_.export_layout_json();
  const std::string plain_head =
      R"({"canvas":{"bgnd":"#ff0a01","h":360,"w":640},"regions":[{"alpha":255,"h":1.000,)"
      R"("uid":1234,"w":1.000,"x":0.000,"y":0.000,"zorder":0}],"ts":)";
  EXPECT_EQ(plain_head, plain.substr(0, plain_head.size()));
  EXPECT_EQ(R"(,"ver":"20161209"})", plain.substr(plain.find(',', plain_head.size())));
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(ts_of(plain)), 60000.0);

  std::string tagged = renderer_.export_tagged_layout();
  ASSERT_GT(tagged.size(), 18u);
  EXPECT_EQ(std::string(rtmp_renderer::layout_tag, 16), tagged.substr(0, 16));
  const std::string text = tagged.substr(18);
  EXPECT_EQ(text.size(),
            (static_cast<unsigned char>(tagged[16]) << 8) | static_cast<unsigned char>(tagged[17]));
  EXPECT_EQ(0u, text.find(R"({"has":[],"mid":"1234","ts":)"));
  EXPECT_NE(std::string::npos, text.find(R"(,"ver":"20161209"})"));

  // Two full-canvas regions: the later is the main user; none: no "mid".
  layout.region_count = 2;
  layout.regions[1].uid = 55;
  layout.regions[1].zorder = 1;
  ASSERT_TRUE(RendererPeer::install_sei(renderer_, layout));
  ASSERT_TRUE(compose(&frame));
  EXPECT_NE(std::string::npos, renderer_.export_tagged_layout().find(R"("mid":"55")"));
  layout.region_count = 1;
  layout.regions[0].width = 0.5;
  ASSERT_TRUE(RendererPeer::install_sei(renderer_, layout));
  ASSERT_TRUE(compose(&frame));
  tagged = renderer_.export_tagged_layout();
  EXPECT_EQ(std::string::npos, tagged.find("\"mid\""));
  EXPECT_NE(std::string::npos,
            tagged.find(R"({"has":[{"h":1.000,"id":"1234","w":0.500,"x":0.000,"y":0.000}])"));
}

}  // namespace
}  // namespace corvane_test
