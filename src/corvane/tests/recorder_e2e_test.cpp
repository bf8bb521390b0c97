// The recording library and the recorder end to end: librec starts the
// recorder program built over the stand-in stack, whose script plays the
// channel; the host sees what a host of the library would see.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "test_support.h"

namespace corvane_test {
namespace {

using namespace tavro::recording;

constexpr int kTimeoutMs = 30000;

// Records the callbacks as text lines, e.g. "joined 1001 <folder>".
class Host : public IRecordingEngineEventHandler {
 public:
  void onError(int error, STAT_CODE_TYPE stat_code) override {
    push("error " + std::to_string(error) + " " + std::to_string(stat_code));
  }
  void onLeaveChannel(LEAVE_PATH_CODE code) override { push("leave " + std::to_string(code)); }
  void onUserJoined(uid_t uid, UserJoinInfos& infos) override {
    push("joined " + std::to_string(uid) + " " +
         (infos.recordingDir != nullptr ? infos.recordingDir : "(null)"));
  }
  void onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE reason) override {
    push("offline " + std::to_string(uid) + " " + std::to_string(reason));
  }

  // The first event that starts with prefix, waiting up to timeout_ms.
  bool waitFor(const std::string& prefix, std::string* event) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(kTimeoutMs), [&] {
      for (const std::string& e : events_) {
        if (e.rfind(prefix, 0) == 0) {
          *event = e;
          return true;
        }
      }
      return false;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }

 private:
  void push(const std::string& e) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(e);
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

bool waitForFile(const std::string& path) {
  for (int waited = 0; waited < kTimeoutMs; waited += 20) {
    if (fileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The pid of the recorder whose command line names the folder; 0 when none.
pid_t recorderWithFolder(const std::string& folder) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    // A process may end between readdir and this read: readFile gives an empty text then
    // (a stream iterator would throw out of here with the directory still open).
    const std::string cmdline = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::vector<std::string> args;
    std::istringstream split(cmdline);
    for (std::string a; std::getline(split, a, '\0');) args.push_back(a);
    if (args.empty() || args[0].find("corvane") == std::string::npos) continue;
    for (const std::string& a : args) {
      if (a == folder) found = pid;
    }
  }
  closedir(proc);
  return found;
}

// Waits until the process has ended (gone, or a zombie not yet reaped).
bool waitForExit(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int waited = 0; waited < kTimeoutMs; waited += 20) {
    const std::string stat = readFile(path);
    const size_t name_end = stat.rfind(')');
    if (stat.empty() || (name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class RecorderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_STANDIN_SCRIPT", dir_.file("script.txt").c_str(), 1);
    setenv("CORVANE_STANDIN_CALLS", dir_.file("calls.txt").c_str(), 1);
    applite_ = CORVANE_STANDIN_DIR;
    root_ = dir_.path() + "recordings";
    config_.appliteDir = &applite_[0];
    config_.recordFileRootDir = &root_[0];
  }
  void TearDown() override {
    if (engine_ != nullptr) engine_->release();
    unsetenv("CORVANE_STANDIN_SCRIPT");
    unsetenv("CORVANE_STANDIN_CALLS");
  }

  void join(const std::string& script, const char* channel = "c1") {
    std::ofstream(dir_.file("script.txt")) << script;
    engine_ = IRecordingEngine::createTavroRecordingEngine(kAppId, &host_);
    ASSERT_NE(nullptr, engine_);
    ASSERT_EQ(0, engine_->joinChannel(nullptr, channel, 0, config_));
    ASSERT_NE(nullptr, engine_->getProperties()->recordingDir);
    folder_ = engine_->getProperties()->recordingDir;
  }

  bool recorderJoined() { return waitForLine(dir_.file("calls.txt"), "joinChannel(", kTimeoutMs); }

  TempDir dir_;
  std::string applite_;
  std::string root_;
  RecordingConfig config_;
  Host host_;
  IRecordingEngine* engine_ = nullptr;
  std::string folder_;
};

TEST_F(RecorderEndToEnd, UserJoinReachesTheHostAndTheHostsLeaveEndsTheRecorder) {
  join("join_success\nuser_joined 1001\n");
  std::string event;
  ASSERT_TRUE(host_.waitFor("joined ", &event));
  EXPECT_EQ("joined 1001 " + folder_, event);

  engine_->leaveChannel();
  ASSERT_TRUE(waitForFile(folder_ + "recording2-done.txt"));
  const std::string log = readFile(folder_ + "recording_sys.log");
  EXPECT_NE(std::string::npos, log.find("leave path code 16"));
  const std::string calls = readFile(dir_.file("calls.txt"));
  EXPECT_NE(std::string::npos, calls.find("\nleaveChannel()\nrelease(0)\n"));
  for (const std::string& e : host_.events()) EXPECT_EQ(std::string::npos, e.find("leave "));
}

TEST_F(RecorderEndToEnd, SignalToTheRecorderIsReportedAsLeave) {
  join("join_success\n");
  ASSERT_TRUE(recorderJoined());
  const pid_t recorder = recorderWithFolder(folder_);
  ASSERT_GT(recorder, 0);
  ASSERT_EQ(0, kill(recorder, SIGTERM));
  std::string event;
  ASSERT_TRUE(host_.waitFor("leave ", &event));
  EXPECT_EQ("leave " + std::to_string(LEAVE_CODE_SIG | LEAVE_CODE_TIMER_CATCH), event);
  EXPECT_TRUE(waitForFile(folder_ + "recording2-done.txt"));
}

// The recorder leaving by itself ends its process: the host hears the leave
// and nothing of the pipes that close after it.
TEST_F(RecorderEndToEnd, IdleChannelIsLeftByTheRecorder) {
  config_.idleLimitSec = 3;
  join("join_success\nstats_every 500 1\n");
  std::string event;
  ASSERT_TRUE(host_.waitFor("leave ", &event));
  EXPECT_EQ("leave " + std::to_string(LEAVE_CODE_NO_USERS | LEAVE_CODE_TIMER_CATCH), event);
  EXPECT_TRUE(waitForFile(folder_ + "recording2-done.txt"));
  // The library logs its verdict on the hang-up that follows the exit.
  EXPECT_TRUE(waitForLine(folder_ + "recording_sys.log",
                          "The recorder has left the channel; its pipes closed", kTimeoutMs));
  EXPECT_EQ(std::vector<std::string>{event}, host_.events());
}

// A host that writes to its standard error while the library logs into the
// recording folder: its text stays on its standard error, none of it goes
// into recording_sys.log.
TEST_F(RecorderEndToEnd, HostStandardErrorStaysWithTheHost) {
  join("join_success\nuser_joined 1001\n");
  std::string event;
  ASSERT_TRUE(host_.waitFor("joined ", &event));
  const std::string err_path = dir_.file("host_stderr.txt");
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(2, dup2(err_fd, 2));
  const int kLines = 1000;
  std::thread host([] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "host stderr line " + std::to_string(i) + "\n";
      if (write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    }
  });
  // Each layout is logged by the library into the recording folder.
  VideoMixingLayout layout;
  layout.canvasWidth = 640;
  layout.canvasHeight = 360;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(0, engine_->setVideoMixingLayout(layout));
  host.join();
  dup2(saved, 2);
  close(saved);
  close(err_fd);
  engine_->leaveChannel();
  ASSERT_TRUE(waitForFile(folder_ + "recording2-done.txt"));

  const std::string log = readFile(folder_ + "recording_sys.log");
  EXPECT_GE(countInFile(folder_ + "recording_sys.log", "write_packet: encodedlayout size"), 300u);
  EXPECT_EQ(std::string::npos, log.find("host stderr line"));
  const std::string host_err = readFile(err_path);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_NE(std::string::npos, host_err.find("host stderr line " + std::to_string(i) + "\n"))
        << i;
  }
  EXPECT_EQ(std::string::npos, host_err.find("encodedlayout"));
}

// A host with the secret variable in its own environment, joining without
// decryption: the recorder turns no encryption on. With decryption asked for,
// the join's own secret is the one set.
TEST_F(RecorderEndToEnd, HostsOwnSecretVariableTurnsNoEncryptionOn) {
  setenv("TAVRO_ENCRYPT_SECRET", "hosts-own-secret", 1);
  join("join_success\n");
  ASSERT_TRUE(recorderJoined());
  engine_->leaveChannel();
  ASSERT_TRUE(waitForFile(folder_ + "recording2-done.txt"));
  const std::string calls = readFile(dir_.file("calls.txt"));
  EXPECT_EQ(std::string::npos, calls.find("setEncryption")) << calls;
  engine_->release();
  engine_ = nullptr;

  std::string mode = "aes-128-xts";
  std::string secret = "join-secret";
  config_.decryptionMode = &mode[0];
  config_.secret = &secret[0];
  ASSERT_EQ(0, unlink(dir_.file("calls.txt").c_str()));
  join("join_success\n", "c2");
  ASSERT_TRUE(recorderJoined());
  engine_->leaveChannel();
  ASSERT_TRUE(waitForFile(folder_ + "recording2-done.txt"));
  const std::vector<std::string> lines = readLines(dir_.file("calls.txt"));
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "setEncryptionMode(aes-128-xts)"));
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "setEncryptionSecret(<11 chars>)"));
  unsetenv("TAVRO_ENCRYPT_SECRET");
}

TEST_F(RecorderEndToEnd, IllegalMixResolutionIsReportedAsError) {
  std::string resolution = "360,640,15,100";
  config_.isMixingEnabled = true;
  config_.mixResolution = &resolution[0];
  join("join_success\n");
  std::string event;
  ASSERT_TRUE(host_.waitFor("error ", &event));
  EXPECT_EQ("error " + std::to_string(ERR_INVALID_ARGUMENT) + " " +
                std::to_string(STAT_ERR_MIXED_INVALID_VIDEO_PARAM),
            event);
  // The recorder gave up before making an engine.
  EXPECT_EQ(std::string::npos, readFile(dir_.file("calls.txt")).find("createTavroRtcEngine"));
  EXPECT_FALSE(fileExists(folder_ + "recording2-done.txt"));
}

// Full-range YUV of the colours the stand-in paints, and of black and white.
struct Yuv {
  double y, u, v;
};
const Yuv kRed{76, 84, 255};
const Yuv kGreen{149, 43, 21};
const Yuv kBlue{29, 255, 107};
const Yuv kBlack{0, 128, 128};
const Yuv kWhite{255, 128, 128};

void expectColour(const DecodedPicture& p, int x, int y, int w, int h, const Yuv& c) {
  EXPECT_NEAR(c.y, p.mean(0, x, y, w, h), 8) << x << "," << y;
  EXPECT_NEAR(c.u, p.mean(1, x / 2, y / 2, w / 2, h / 2), 8) << x << "," << y;
  EXPECT_NEAR(c.v, p.mean(2, x / 2, y / 2, w / 2, h / 2), 8) << x << "," << y;
}

// The host's layouts reach the mixing renderer as SEI payloads over the pipe
// and recompose the frames captured after them: regions are drawn by z-order
// whatever their order in the layout, and a layout without a background
// colour paints black.
TEST_F(RecorderEndToEnd, MixingLayoutsFromTheHostRecomposeTheMixedVideo) {
  config_.isMixingEnabled = true;
  config_.mixedVideoAudio = true;
  const std::string phase = "mix_audio 60 1 2\ncapture 8\nwait_media\n";
  join(
      "join_success\n"
      "user_joined 1\n"
      "user_joined 2\n"
      "user_joined 3\n"
      "picture 1 3 0xFF0000\n"
      "picture 2 3 0x00FF00\n"
      "picture 3 3 0x0000FF\n"
      "wait_media\n"
      "wait_log set mixing video layout count: 1\n" +
      phase +
      "error 97 next layout\n"
      "wait_log set mixing video layout count: 2\n" +
      phase + "error 99 done\n");
  std::string event;
  ASSERT_TRUE(host_.waitFor("joined 3 ", &event));
  const pid_t recorder = recorderWithFolder(folder_);
  ASSERT_GT(recorder, 0);

  // First: user 1 over the top half of a white canvas.
  VideoMixingLayout::Region top;
  top.uid = 1;
  top.height = 0.5;
  VideoMixingLayout first;
  first.backgroundColor = "#FFFFFF";
  first.regionCount = 1;
  first.regions = &top;
  ASSERT_EQ(0, engine_->setVideoMixingLayout(first));
  ASSERT_TRUE(host_.waitFor("error 97 ", &event));

  // Then, listed with z-orders 3, 1, 2 and no background colour: user 1 over
  // the top half, user 2 in the middle above it, user 3 in the top-left
  // quarter above both.
  VideoMixingLayout::Region regions[3];
  regions[0].uid = 3;
  regions[0].zOrder = 3;
  regions[0].width = 0.5;
  regions[0].height = 0.5;
  regions[1].uid = 1;
  regions[1].zOrder = 1;
  regions[1].height = 0.5;
  regions[2].uid = 2;
  regions[2].zOrder = 2;
  regions[2].x = 0.25;
  regions[2].y = 0.25;
  regions[2].width = 0.5;
  regions[2].height = 0.5;
  VideoMixingLayout second;
  second.canvasWidth = 1280;  // the mixing resolution stays the recorder's
  second.canvasHeight = 720;
  second.regionCount = 3;
  second.regions = regions;
  ASSERT_EQ(0, engine_->setVideoMixingLayout(second));
  ASSERT_TRUE(host_.waitFor("error 99 ", &event));
  engine_->leaveChannel();
  // The recorder closes its media files after writing the done marker, as it
  // destroys its streams: only its end says the MP4 is complete.
  ASSERT_TRUE(waitForExit(recorder));
  EXPECT_EQ(0u, countInFile(folder_ + "recording_sys.log", "decode_sei_layout failed"));

  std::vector<std::string> mp4;
  for (const std::string& name : listFiles(folder_, ".mp4")) {
    if (isMediaFileName(name, "0", ".mp4")) mp4.push_back(name);
  }
  ASSERT_EQ(1u, mp4.size());
  std::vector<DecodedPicture> frames;
  ASSERT_TRUE(decodeVideoFrames(folder_ + mp4[0], &frames));
  ASSERT_EQ(16u, frames.size());    // two phases of 8 captured frames
  ASSERT_EQ(360, frames[0].width);  // the default mixing resolution
  ASSERT_EQ(640, frames[0].height);

  const DecodedPicture& before = frames[7];
  expectColour(before, 16, 16, 328, 288, kRed);
  expectColour(before, 16, 336, 328, 288, kWhite);

  const DecodedPicture& after = frames.back();
  expectColour(after, 8, 8, 164, 144, kBlue);      // user 3 alone over user 1
  expectColour(after, 98, 168, 74, 144, kBlue);    // user 3 over user 2
  expectColour(after, 188, 168, 74, 144, kGreen);  // user 2 over user 1
  expectColour(after, 98, 328, 164, 144, kGreen);  // user 2 alone
  expectColour(after, 188, 8, 164, 144, kRed);     // user 1 alone
  expectColour(after, 8, 488, 344, 144, kBlack);   // no region, no colour
  expectColour(after, 8, 328, 74, 144, kBlack);
}

}  // namespace
}  // namespace corvane_test
