// The per-user streams of the recorder program over the stand-in stack: the
// stand-in's media threads ask getFile for each user's sink and feed it real
// x264 / libvpx frames and PCM in real time; the files and the pipe are read
// back as the library would read them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "protocol/ipc_protocol.h"
#include "recorder_harness.h"
#include "test_support.h"

namespace corvane_test {
namespace {

namespace protocol = tavro::protocol;

constexpr int kTimeoutMs = 60000;
// The script's last line: its error packet tells the test that the media
// threads have finished.
constexpr int kMediaDoneCode = 99;

class PeerStreamProgram : public ::testing::Test {
 protected:
  // Runs the recorder with `extra` options and `script`, hands every frame it
  // sends before the end of the media to `on_frame`, then leaves; returns the
  // exit status.
  template <typename OnFrame>
  int record(const std::vector<std::string>& extra, const std::string& script, OnFrame on_frame) {
    std::ofstream(dir_.file("script.txt"))
        << script << "wait_media\nerror " << kMediaDoneCode << " media done\n";
    PipePair pipes;
    RecorderProcess recorder(recorderArgs(dir_.path(), extra),
                             {"CORVANE_STANDIN_SCRIPT=" + dir_.file("script.txt"),
                              "CORVANE_STANDIN_CALLS=" + dir_.file("calls.txt")},
                             &pipes, dir_.path());
    Frame frame;
    for (;;) {
      if (!pipes.read(&frame, kTimeoutMs)) {
        ADD_FAILURE() << "no end of the media from the recorder";
        break;
      }
      if (frame.uri == protocol::RECORDER_ERROR3_URI &&
          frame.as<protocol::recorder_error3>().error_code == kMediaDoneCode) {
        break;
      }
      on_frame(frame);
    }
    pipes.send(protocol::leave_packet());
    return recorder.wait_exit(kTimeoutMs);
  }

  TempDir dir_;
};

TEST_F(PeerStreamProgram, Mode0WritesEachUsersFiles) {
  const int status = record({},
                            "join_success\n"
                            "user_joined 1001\n"
                            "user_joined 1002\n"
                            "user_joined 1003\n"
                            "h264 1001 40\n"
                            "h264 1002 30 40 176 144\n"
                            "vp8 1003 30\n"
                            "pcm 1001 200\n",
                            [](const Frame&) {});
  EXPECT_EQ(0, status);

  struct Expected {
    std::string uid;
    const char* extension;
    const char* codec;
    int frames;
    const char* width;
  };
  const Expected expected[] = {{"1001", ".mp4", "h264", 40, "320"},
                               {"1002", ".mp4", "h264", 30, "176"},
                               {"1003", ".webm", "vp8", 30, "320"}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.uid);
    std::vector<std::string> files;
    for (const std::string& name : listFiles(dir_.path(), e.extension)) {
      if (name.rfind(e.uid + "_", 0) == 0) files.push_back(name);
    }
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(isMediaFileName(files[0], e.uid, e.extension)) << files[0];
    auto stream = probeStream(dir_.file(files[0]), "v:0", "codec_name,width");
    EXPECT_EQ(e.codec, stream["codec_name"]);
    EXPECT_EQ(e.width, stream["width"]);
    EXPECT_EQ(e.frames, probeDecodedFrames(dir_.file(files[0]), "v:0"));
  }
  const std::vector<std::string> aac = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(1u, aac.size());
  EXPECT_TRUE(isMediaFileName(aac[0], "1001", ".aac")) << aac[0];
  EXPECT_EQ(2u, listFiles(dir_.path(), ".mp4").size());
}

TEST_F(PeerStreamProgram, Mode1SendsTheH264FramesOfH264UsersOnly) {
  std::vector<protocol::h264_frame2> frames;
  const int status = record({"--decode_video", "1"},
                            "join_success\n"
                            "user_joined 1001\n"
                            "user_joined 1002\n"
                            "h264 1001 30\n"
                            "vp8 1002 30\n",
                            [&frames](const Frame& f) {
                              if (f.uri == protocol::H264_FRAME2_URI) {
                                frames.push_back(f.as<protocol::h264_frame2>());
                              }
                            });
  EXPECT_EQ(0, status);

  ASSERT_EQ(30u, frames.size());
  std::string stream;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1001u, frames[i].uid);  // the VP8 user sends nothing
    EXPECT_EQ(i + 1, frames[i].frame_num);
    EXPECT_EQ(std::string("\0\0\0\1", 4), frames[i].data.substr(0, 4));
    if (i > 0) {
      // At least 10 ms apart; the stand-in sends one every 40 ms.
      EXPECT_GE(frames[i].frame_ms - frames[i - 1].frame_ms, 10u);
      EXPECT_LT(frames[i].frame_ms - frames[i - 1].frame_ms, 5000u);
    }
    stream += frames[i].data;
  }
  writeFile(dir_.file("received.h264"), stream);
  EXPECT_EQ(30, probeDecodedFrames(dir_.file("received.h264"), "v:0"));
  auto info = probeStream(dir_.file("received.h264"), "v:0", "width,height");
  EXPECT_EQ("320", info["width"]);
  EXPECT_EQ("240", info["height"]);
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty());
  EXPECT_TRUE(listFiles(dir_.path(), ".webm").empty());
}

}  // namespace
}  // namespace corvane_test
