// The engine thread against the stand-in recorder over real pipes: callbacks,
// confirm reports, host packets, leave from every side and teardown.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async_pipe.h"
#include "base/event_loop.h"
#include "rec_engine/RecordingEngineImpl.h"
#include "test_support.h"

namespace {

using namespace tavro::recording;
using librec_test::read_file;
using librec_test::received_with_uri;
using librec_test::recording_handler;
using librec_test::temp_dir;
using librec_test::wait_until;
using tavro::base::tick_ms;

const std::string kEngineStandinDir = LIBREC_STANDIN_DIR;
// A call that must not wait for anything slow (a tick, the recorder's stop
// timeout of 10 s) returns well within this, even on a loaded machine.
const uint64_t kPromptMs = 5000;

class EngineThread : public ::testing::Test {
 protected:
  ~EngineThread() override {
    if (engine != nullptr) {
      engine->leaveChannel();
      engine->release();
    }
  }

  // Joins "demo" with the stand-in running script; returns the folder.
  std::string join(const std::string& script, VIDEO_FORMAT_TYPE video = VIDEO_FORMAT_YUV_FRAME_TYPE,
                   AUDIO_FORMAT_TYPE audio = AUDIO_FORMAT_DEFAULT_TYPE) {
    setenv("TAVRO_STANDIN_SCRIPT", script.c_str(), 1);
    engine = IRecordingEngine::createTavroRecordingEngine("app", &handler);
    RecordingConfig config;
    root = tmp.path();
    config.recordFileRootDir = const_cast<char*>(root.c_str());
    config.appliteDir = const_cast<char*>(kEngineStandinDir.c_str());
    config.decodeVideo = video;
    config.decodeAudio = audio;
    EXPECT_EQ(engine->joinChannel("k", "demo", 1, config), 0);
    joined_at = tick_ms();
    const char* dir = engine->getProperties()->recordingDir;
    return dir != nullptr ? dir : "";
  }

  pid_t recorder_pid(const std::string& folder) {
    std::string text;
    wait_until([&] { return !(text = read_file(folder + "pid.txt")).empty(); });
    return static_cast<pid_t>(atoi(text.c_str()));
  }

  // setParameters belongs to the implementation class, not the interface.
  RecordingEngineImpl* impl() { return static_cast<RecordingEngineImpl*>(engine); }

  static bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

  temp_dir tmp;
  std::string root;
  recording_handler handler;
  IRecordingEngine* engine = nullptr;
  uint64_t joined_at = 0;
};

TEST_F(EngineThread, YuvFrameReachesTheHostAndCountsAreConfirmed) {
  const std::string folder = join("join:7;yuv2:7:640:360:90");
  ASSERT_TRUE(handler.wait_for("video"));
  auto events = handler.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].name, "joined");
  EXPECT_EQ(events[0].a, 7);
  EXPECT_EQ(events[0].text, folder);
  EXPECT_EQ(events[1].name, "video");
  EXPECT_NE(events[0].thread, std::this_thread::get_id());

  auto videos = handler.videos();
  ASSERT_EQ(videos.size(), 1u);
  const auto& v = videos[0];
  EXPECT_EQ(v.uid, 7u);
  EXPECT_EQ(v.type, VIDEO_FRAME_RAW_YUV);
  EXPECT_EQ(v.rotation, 90);
  EXPECT_EQ(v.frame_ms, 1234u);
  EXPECT_EQ(v.width, 640u);
  EXPECT_EQ(v.height, 360u);
  EXPECT_EQ(v.ystride, 640u);
  EXPECT_EQ(v.ustride, 320u);
  EXPECT_EQ(v.vstride, 320u);
  EXPECT_EQ(v.y_offset, 0);
  EXPECT_EQ(v.u_offset, 230400);
  EXPECT_EQ(v.v_offset, 288000);
  ASSERT_EQ(v.bytes.size(), 345600u);
  EXPECT_EQ(v.bytes[230399], '\x11');
  EXPECT_EQ(v.bytes[230400], '\x22');
  EXPECT_EQ(v.bytes[287999], '\x22');
  EXPECT_EQ(v.bytes[288000], '\x33');

  const std::string received = folder + "received.txt";
  ASSERT_TRUE(wait_until([&] { return !received_with_uri(received, 19).empty(); }));
  // The first report goes out on the fourth 500 ms tick of the engine thread.
  EXPECT_GE(tick_ms() - joined_at, 1800u);
  auto joins = received_with_uri(received, 15);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].find(" 15 7"), std::string::npos);
  auto reports = received_with_uri(received, 19);
  EXPECT_NE(reports[0].find("uids=7 yuv=1 h264=0 jpg=0"), std::string::npos) << reports[0];
  // Only video frames were asked for: no media or audio reports.
  EXPECT_TRUE(received_with_uri(received, 17).empty());
  EXPECT_TRUE(received_with_uri(received, 18).empty());

  // The leave wakes the engine thread at once; the bound only tells a
  // prompt return from waiting out the recorder's stop timeout (10 s).
  const uint64_t start = tick_ms();
  EXPECT_EQ(engine->leaveChannel(), 0);
  EXPECT_LT(tick_ms() - start, kPromptMs);
  ASSERT_TRUE(wait_until([&] { return !received_with_uri(received, 1).empty(); }));
  EXPECT_NE(received_with_uri(received, 1)[0].find(" 1 0"), std::string::npos);
}

// A dead recorder breaks both pipes: the reader sees the hang-up and the next
// write fails with EPIPE. The host hears of it once, with the hang-up bit:
// a failed write waits for the reader's verdict. (The test once slept 2.6 s
// hoping a confirm report would meet the broken pipe and then required the
// hang-up bit. On a loaded machine it failed there: a kill that landed
// between a tick's poll and its report made the report's EPIPE, code 16384,
// the one error.)
TEST_F(EngineThread, KilledRecorderGivesOneError) {
  const std::string folder = join("join:7");
  ASSERT_TRUE(handler.wait_for("joined"));
  pid_t pid = recorder_pid(folder);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(handler.wait_for("error"));
  // A write into the broken pipe for sure: the host's next packet, unless a
  // confirm report met it first. Then both pipe ends have been reported and
  // the engine has decided on each.
  EXPECT_EQ(impl()->setParameters("{}"), 0);
  const std::string log = folder + "recording_sys.log";
  auto logged = [&](const std::string& text) {
    return read_file(log).find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] {
    return logged("Broken reading pipe!") &&
           logged("Broken writing pipe! event:" + std::to_string(tavro::base::kPipeNoReader)) &&
           (logged("The recorder's pipes are already reported broken") ||
            logged("waiting for its last packets"));
  })) << read_file(log);
  auto events = handler.events();
  size_t errors = 0;
  for (const auto& e : events) {
    if (e.name != "error") continue;
    ++errors;
    EXPECT_EQ(e.a, ERR_INTERNAL_FAILED);
    EXPECT_TRUE(e.b & STAT_POLL_HANG_UP) << e.b;
  }
  EXPECT_EQ(errors, 1u);
  // Then the host hears that nothing records any more: a leave without cause bits.
  ASSERT_TRUE(handler.wait_for("leave"));
  events = handler.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "error");
  EXPECT_EQ(events[2].name, "leave");
  EXPECT_EQ(events[2].a, LEAVE_CODE_INIT);
}

// The recorder leaving by itself (idle channel here) ends its process at
// once: the host gets the leave and no error for the broken pipes, though
// the engine's confirm of the user may meet the closed pipe before the leave
// is read.
TEST_F(EngineThread, RecorderLeavingByItselfGivesLeaveAndNoError) {
  const std::string folder = join("join:7;leave:12;exit");
  ASSERT_TRUE(handler.wait_for("leave"));
  const std::string log = folder + "recording_sys.log";
  // The reader's hang-up comes after the leave it carried: the last verdict.
  ASSERT_TRUE(wait_until([&] {
    return read_file(log).find("The recorder has left the channel; its pipes closed, events: " +
                               std::to_string(POLLIN | POLLHUP)) != std::string::npos ||
           read_file(log).find("The recorder has left the channel; its pipes closed, events: " +
                               std::to_string(POLLHUP)) != std::string::npos;
  })) << read_file(log);
  EXPECT_EQ(handler.count("leave"), 1u);
  EXPECT_EQ(handler.events()[1].a, 12);
  EXPECT_EQ(handler.count("error"), 0u);
  // Nor do later ticks bring it up: the first confirm report (fourth tick)
  // comes after the grace of a failed write.
  ASSERT_TRUE(wait_until([&] {
    return read_file(log).find("usr id: 7 yuv frame Count") != std::string::npos;
  }));
  EXPECT_EQ(handler.count("error"), 0u);
}

TEST_F(EngineThread, RecorderLeaveIsReportedAndHostPacketsStillFlow) {
  const std::string folder = join("join:7;leave:10;error:1:2");
  ASSERT_TRUE(handler.wait_for("error"));
  auto events = handler.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].name, "leave");
  EXPECT_EQ(events[1].a, 10);
  EXPECT_EQ(events[2].a, 1);
  EXPECT_EQ(events[2].b, STAT_ERR_QEV_JOIN_CHANNEL);

  // The engine keeps running after the recorder's leave; host packets go
  // through the engine thread to the recorder in the order given.
  EXPECT_EQ(impl()->setParameters("{\"che.audio.mute\":true}"), 0);
  VideoMixingLayout layout;
  layout.canvasWidth = 640;
  layout.canvasHeight = 360;
  EXPECT_EQ(engine->setVideoMixingLayout(layout), 0);
  std::string big(70000, 'a');
  layout.appData = big.c_str();
  EXPECT_EQ(engine->setVideoMixingLayout(layout), -2);
  EXPECT_EQ(impl()->setParameters(""), 0);

  const std::string received = folder + "received.txt";
  ASSERT_TRUE(wait_until([&] { return received_with_uri(received, 13).size() == 2; }));
  EXPECT_NE(received_with_uri(received, 13)[0].find(" 13 {\"che.audio.mute\":true}"),
            std::string::npos);
  auto layouts = received_with_uri(received, 14);
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_NE(layouts[0].find(" 14 17"), std::string::npos) << layouts[0];
}

TEST_F(EngineThread, LeaveInsideACallbackReturnsAtOnce) {
  // Joining the engine thread from inside its own callback would hang for
  // good; the callback must get control back and the leave must still go out.
  std::atomic<bool> returned{false};
  std::atomic<int> result{-1};
  handler.on_joined_hook = [&] {
    result = engine->leaveChannel();
    returned = true;
  };
  const std::string folder = join("join:7");
  ASSERT_TRUE(handler.wait_for("joined"));
  ASSERT_TRUE(wait_until([&] { return returned.load(); }, 30000));
  EXPECT_EQ(result.load(), 0);
  const std::string received = folder + "received.txt";
  ASSERT_TRUE(wait_until([&] { return !received_with_uri(received, 1).empty(); }));
  // A second leave from the host joins the finished thread.
  EXPECT_EQ(engine->leaveChannel(), 0);
}

TEST_F(EngineThread, ReleaseInsideACallbackDeletesTheEngineAfterIt) {
  std::atomic<bool> released{false};
  handler.on_joined_hook = [&] {
    EXPECT_EQ(engine->release(), 0);
    released = true;
  };
  const std::string folder = join("join:7;join:8;yuv2:8:64:32:0");
  ASSERT_TRUE(handler.wait_for("joined"));
  pid_t pid = recorder_pid(folder);
  ASSERT_TRUE(wait_until([&] { return released.load(); }));
  engine = nullptr;  // gone with its thread
  // The deferred teardown stops the recorder and reaps it.
  EXPECT_TRUE(wait_until([&] { return reaped(pid); }, 20000));
  // Nothing reaches the host after its release.
  EXPECT_EQ(handler.events().size(), 1u);
}

TEST_F(EngineThread, ReleaseWithoutLeaveStopsTheThreadFirst) {
  const std::string folder = join("join:7", VIDEO_FORMAT_DEFAULT_TYPE, AUDIO_FORMAT_PCM_FRAME_TYPE);
  ASSERT_TRUE(handler.wait_for("joined"));
  pid_t pid = recorder_pid(folder);
  EXPECT_EQ(engine->release(), 0);
  engine = nullptr;
  EXPECT_TRUE(reaped(pid));
}

}  // namespace
