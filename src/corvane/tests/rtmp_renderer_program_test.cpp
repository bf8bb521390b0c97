// The mixing renderer in the recorder program over the stand-in stack: the
// stand-in's capture thread hands the renderer its frames and encodes what it
// paints, the layouts come over the pipe as the library sends them, and the
// uid-0 MP4 is decoded by FFmpeg to see what was drawn and heard.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/ipc_protocol.h"
#include "recorder_harness.h"
#include "rtmp_renderer_fixture.h"
#include "test_support.h"

namespace corvane_test {
namespace {

namespace protocol = tavro::protocol;

constexpr int kRendererTimeoutMs = 60000;
constexpr int kRendererDoneCode = 99;

// Full-range YUV of the colours the stand-in paints.
struct Yuv {
  double y, u, v;
};
const Yuv kRed{76, 84, 255};
const Yuv kGreen{149, 43, 21};
const Yuv kBlue{29, 255, 107};

// Runs the recorder with `extra` options and `script`; every frame it sends
// before the script's last error packet goes to on_frame, which may answer
// over the pipes. Returns the exit status after the leave.
int record(const TempDir& dir, const std::vector<std::string>& extra, const std::string& script,
           const std::function<void(const Frame&, PipePair&)>& on_frame) {
  std::ofstream(dir.file("script.txt")) << script << "error " << kRendererDoneCode << " done\n";
  PipePair pipes;
  RecorderProcess recorder(recorderArgs(dir.path(), extra),
                           {"CORVANE_STANDIN_SCRIPT=" + dir.file("script.txt"),
                            "CORVANE_STANDIN_CALLS=" + dir.file("calls.txt")},
                           &pipes, dir.path());
  on_frame(Frame(), pipes);  // the start: a frame of uri 0
  Frame frame;
  for (;;) {
    if (!pipes.read(&frame, kRendererTimeoutMs)) {
      ADD_FAILURE() << "no end of the media from the recorder";
      break;
    }
    if (frame.uri == protocol::RECORDER_ERROR3_URI &&
        frame.as<protocol::recorder_error3>().error_code == kRendererDoneCode) {
      break;
    }
    on_frame(frame, pipes);
  }
  pipes.send(protocol::leave_packet());
  return recorder.wait_exit(kRendererTimeoutMs);
}

void sendLayout(PipePair& pipes, const std::string& json) {
  protocol::video_mixing_layout_packet packet;
  packet.data = taggedDocument(json);
  pipes.send(packet);
}

// Power of the samples at one frequency (Goertzel).
double power(const std::vector<float>& samples, int rate, double frequency) {
  const double w = 2 * M_PI * frequency / rate;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s = x + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

void expectColour(const DecodedPicture& p, int x, int y, int w, int h, const Yuv& c) {
  EXPECT_NEAR(c.y, p.mean(0, x, y, w, h), 8) << x << "," << y;
  EXPECT_NEAR(c.u, p.mean(1, x / 2, y / 2, w / 2, h / 2), 8) << x << "," << y;
  EXPECT_NEAR(c.v, p.mean(2, x / 2, y / 2, w / 2, h / 2), 8) << x << "," << y;
}

TEST(RtmpRendererProgram, MixedRecordingFollowsTheLayoutsFromThePipe) {
  TempDir dir;
  // User 7 sends a picture that is upright after turning by 90 degrees: red
  // above green, 180 x 320 upright. User 207 sends plain blue.
  const std::string side_by_side =
      R"({"mid":"7","has":[{"id":"207","x":0.5,"y":0,"w":0.5,"h":1}]})";
  const std::string refused = R"({"mid":7,"has":[]})";
  const std::string main_only = R"({"mid":"7","has":[]})";
  const std::string phase = "mix_audio 60 7 207\ncapture 8\nwait_media\n";
  const std::string script =
      "join_success\n"
      "user_joined 7\n"
      "user_joined 207\n"
      "picture 7 3 0xFF0000 40 180 320 90 0x00FF00\n"
      "picture 207 3 0x0000FF 40 320 240\n"
      "wait_media\n"
      "wait_log SEI: " +
      side_by_side + "\n" + phase +
      "error 97 next layout\n"
      "wait_log invalid mid value type: 1\n" +
      phase +
      "error 98 next layout\n"
      "wait_log SEI: " +
      main_only + "\n" + phase;
  const int status = record(dir, {"--mix", "1", "--mixedVideoAudio", "1"}, script,
                            [&](const Frame& f, PipePair& pipes) {
                              if (f.uri == 0) sendLayout(pipes, side_by_side);
                              if (f.uri != protocol::RECORDER_ERROR3_URI) return;
                              const int code = f.as<protocol::recorder_error3>().error_code;
                              if (code == 97) sendLayout(pipes, refused);
                              if (code == 98) sendLayout(pipes, main_only);
                            });
  EXPECT_EQ(0, status);
  const std::string log = dir.file("recording_sys.log");
  EXPECT_EQ(1u, countInFile(log, "invalid mid value type: 1"));

  std::vector<std::string> mp4;
  for (const std::string& name : listFiles(dir.path(), ".mp4")) {
    if (isMediaFileName(name, "0", ".mp4")) mp4.push_back(name);
  }
  ASSERT_EQ(1u, mp4.size());
  const std::string path = dir.file(mp4[0]);
  auto video = probeStream(path, "v:0", "width,height");
  EXPECT_EQ("360", video["width"]);  // the default mixing resolution
  EXPECT_EQ("640", video["height"]);

  std::vector<DecodedPicture> frames;
  ASSERT_TRUE(decodeVideoFrames(path, &frames));
  ASSERT_EQ(24u, frames.size());  // three phases of 8 captured frames
  // Each frame shows one of the two layouts; the refused document in between
  // kept the first one, and once the second arrived it stayed.
  size_t first_main_only = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    const double right_top = frames[i].mean(0, 196, 16, 148, 288);
    const bool main = std::abs(right_top - kRed.y) < 8;
    const bool both = std::abs(right_top - kBlue.y) < 8;
    EXPECT_TRUE(main || both) << "frame " << i << ": " << right_top;
    if (main && first_main_only == frames.size()) first_main_only = i;
    if (both) {
      EXPECT_EQ(frames.size(), first_main_only) << "frame " << i;
    }
  }
  EXPECT_EQ(16u, first_main_only);  // after the first two phases

  // User 7 is upright on the left in both layouts, user 207 on the right in
  // the first one only.
  const DecodedPicture& before = frames[first_main_only - 1];
  expectColour(before, 16, 16, 148, 288, kRed);
  expectColour(before, 16, 336, 148, 288, kGreen);
  expectColour(before, 196, 16, 148, 608, kBlue);
  const DecodedPicture& after = frames.back();
  expectColour(after, 16, 16, 328, 288, kRed);
  expectColour(after, 16, 336, 328, 288, kGreen);

  // The audio track carries both users' tones (447 and 647 Hz).
  std::vector<float> samples;
  int rate = 0;
  ASSERT_TRUE(decodeAudio(path, &samples, &rate));
  ASSERT_EQ(48000, rate);
  ASSERT_GT(samples.size(), 48000u);
  const double noise = power(samples, rate, 1000);
  EXPECT_GT(power(samples, rate, 447), 100 * noise);
  EXPECT_GT(power(samples, rate, 647), 100 * noise);
}

TEST(RtmpRendererProgram, RawFramesGoToTheHostWithoutMixing) {
  TempDir dir;
  std::vector<protocol::yuv_frame2> pictures;
  std::vector<protocol::pcm_frame> audio;
  const int status = record(dir, {"--decode_video", "2", "--decode_audio", "2"},
                            "join_success\n"
                            "user_joined 1001\n"
                            "picture 1001 5 0xFF0000 40 640 360\n"
                            "mix_audio 10 1001\n"
                            "wait_media\n",
                            [&](const Frame& f, PipePair&) {
                              if (f.uri == protocol::YUV_FRAME2_URI) {
                                pictures.push_back(f.as<protocol::yuv_frame2>());
                              }
                              if (f.uri == protocol::PCM_FRAME_URI) {
                                audio.push_back(f.as<protocol::pcm_frame>());
                              }
                            });
  EXPECT_EQ(0, status);
  ASSERT_EQ(5u, pictures.size());
  for (const protocol::yuv_frame2& p : pictures) {
    EXPECT_EQ(1001u, p.uid);
    EXPECT_EQ(640, p.width);
    EXPECT_EQ(360, p.height);
    ASSERT_EQ(345600u, p.data.size());
    EXPECT_EQ(76, static_cast<uint8_t>(p.data[0]));
    EXPECT_EQ(84, static_cast<uint8_t>(p.data[230400]));
    EXPECT_EQ(255, static_cast<uint8_t>(p.data[345599]));
  }
  ASSERT_EQ(10u, audio.size());
  for (const protocol::pcm_frame& a : audio) {
    EXPECT_EQ(1001u, a.uid);
    EXPECT_EQ(48000u, a.sample_rates);
    EXPECT_EQ(1, a.channels);
    EXPECT_EQ(16, a.bits);
    EXPECT_EQ(960u, a.data.size());
  }
  EXPECT_TRUE(listFiles(dir.path(), ".mp4").empty());
}

}  // namespace
}  // namespace corvane_test
