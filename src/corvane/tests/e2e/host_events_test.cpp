// What the host hears of the shipped recorder's troubles: a recorder killed under the recording
// library (the library in this test program, the real recorder its child), a media server that
// goes and comes back within seconds (through the example host, which prints every callback),
// and host input that cannot work, refused by joinChannel at once with its reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "e2e_support.h"

namespace corvane_e2e {
namespace {

using namespace tavro::recording;

// One callback as the host saw it.
struct HostCallback {
  std::string name;  // "error", "leave", "in_channel", "user_joined", "user_offline"
  long long a = 0;   // error code, leave code, uid
  long long b = 0;   // stat code
};

// Records the callbacks the recording library makes on its engine thread.
class CallbackLog : public IRecordingEngineEventHandler {
 public:
  void onError(int error, STAT_CODE_TYPE stat_code) override { add({"error", error, stat_code}); }
  void onJoinChannelSuccess(const char*, uid_t uid) override { add({"in_channel", uid, 0}); }
  void onLeaveChannel(LEAVE_PATH_CODE code) override { add({"leave", code, 0}); }
  void onUserJoined(uid_t uid, UserJoinInfos&) override { add({"user_joined", uid, 0}); }
  void onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE) override {
    add({"user_offline", uid, 0});
  }

  std::vector<HostCallback> all() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  bool waitFor(const std::string& name, int timeout_ms = kDefaultWaitMs) const {
    std::unique_lock<std::mutex> g(lock_);
    return grew_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      for (const HostCallback& c : calls_) {
        if (c.name == name) return true;
      }
      return false;
    });
  }
  std::string describe() const {
    std::string text;
    for (const HostCallback& c : all()) {
      text += c.name + "(" + std::to_string(c.a) + ", " + std::to_string(c.b) + ") ";
    }
    return text;
  }

 private:
  void add(HostCallback c) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(std::move(c));
    grew_.notify_all();
  }

  mutable std::mutex lock_;
  mutable std::condition_variable grew_;
  std::vector<HostCallback> calls_;
};

class HostEvents : public ::testing::Test {
 protected:
  HostEvents() : scratch_("corvane-host-events"), programs_(Programs::built()) {}

  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  void TearDown() override {
    if (HasFailure()) {
      scratch_.keep();
      std::fprintf(stderr, "---- the run's files are kept in %s\n", scratch_.path().c_str());
      if (host_) std::fprintf(stderr, "---- host ----\n%s\n", host_->output().c_str());
      for (const std::string& folder : folders_) {
        std::fprintf(stderr, "---- recorder log of %s ----\n%s\n", folder.c_str(),
                     recorderLog(folder).c_str());
      }
    }
  }

  void startStandin() {
    standin_.reset(new Standin(programs_, scratch_.path() + "standin.log"));
    std::string error;
    ASSERT_TRUE(standin_->start(&error)) << error;
  }

  ScratchDir scratch_;
  Programs programs_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<ChildProcess> host_;
  std::vector<std::string> folders_;
};

// The library in this program joins through the stand-in: the recorder it starts inherits the
// working directory, where its client stack finds the lookup server in "tavrosdk.json" (as the
// example host arranges it). The working directory is restored when the object goes.
class LibraryHost {
 public:
  LibraryHost(const std::string& dir, const std::string& lookup) {
    const size_t colon = lookup.rfind(':');
    std::FILE* f = std::fopen((dir + "tavrosdk.json").c_str(), "w");
    if (f != nullptr) {
      std::fprintf(f, "{\"rtc.vocs_list\":[\"%s\"],\"rtc.vocs_port\":%s}\n",
                   lookup.substr(0, colon).c_str(), lookup.substr(colon + 1).c_str());
      std::fclose(f);
    }
    char previous[4096];
    if (getcwd(previous, sizeof(previous)) != nullptr) previous_ = previous;
    entered_ = chdir(dir.c_str()) == 0;
  }
  ~LibraryHost() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) std::perror("chdir");
  }
  bool entered() const { return entered_; }

 private:
  std::string previous_;
  bool entered_ = false;
};

// A recorder killed with SIGKILL: the host hears the broken pipe once and then that nothing
// records any more; leaveChannel returns, and a new join records again.
TEST_F(HostEvents, KilledRecorderEndsTheRecordingAndANewJoinRecords) {
  ASSERT_NO_FATAL_FAILURE(startStandin());
  LibraryHost in_dir(scratch_.path(), standin_->lookup());
  ASSERT_TRUE(in_dir.entered());
  const std::string root = scratch_.path() + "recordings";
  const std::string channel = "killed";

  RecordingConfig config;
  config.appliteDir = const_cast<char*>(programs_.corvane_dir.c_str());
  config.recordFileRootDir = const_cast<char*>(root.c_str());
  config.idleLimitSec = 60;

  CallbackLog first;
  IRecordingEngine* engine = IRecordingEngine::createTavroRecordingEngine(kAppId, &first);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->joinChannel("", channel.c_str(), 0, config), 0);
  const std::string folder = engine->getProperties()->recordingDir;
  folders_.push_back(folder);
  ASSERT_TRUE(waitForRecorderJoin(folder, channel)) << "the recorder never joined";
  const pid_t pid = recorderPid(folder);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  ASSERT_TRUE(first.waitFor("leave")) << first.describe();
  const std::vector<HostCallback> calls = first.all();
  ASSERT_EQ(calls.size(), 2u) << first.describe();
  EXPECT_EQ(calls[0].name, "error");
  EXPECT_EQ(calls[0].a, ERR_INTERNAL_FAILED);
  EXPECT_TRUE(calls[0].b & STAT_POLL_HANG_UP) << calls[0].b;
  EXPECT_EQ(calls[1].name, "leave");
  EXPECT_EQ(calls[1].a, LEAVE_CODE_INIT);
  EXPECT_NE(recorderLog(folder).find("The recorder ended without leaving the channel"),
            std::string::npos);

  EXPECT_EQ(engine->leaveChannel(), 0);
  // One engine serves one join; the refusal comes at once.
  EXPECT_EQ(engine->joinChannel("", channel.c_str(), 0, config), -1);
  EXPECT_EQ(engine->release(), 0);
  EXPECT_EQ(first.all().size(), 2u) << first.describe();

  // Within the same second the same channel would be given the same folder: another root keeps
  // the two recorders' logs apart.
  const std::string root_again = scratch_.path() + "recordings-again";
  config.recordFileRootDir = const_cast<char*>(root_again.c_str());
  CallbackLog second;
  engine = IRecordingEngine::createTavroRecordingEngine(kAppId, &second);
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->joinChannel("", channel.c_str(), 0, config), 0);
  const std::string again = engine->getProperties()->recordingDir;
  folders_.push_back(again);
  ASSERT_TRUE(waitForRecorderJoin(again, channel)) << "the new recorder never joined";
  EXPECT_EQ(engine->leaveChannel(), 0);
  EXPECT_EQ(engine->release(), 0);
  // The new recorder left and finished its recording.
  struct stat done;
  EXPECT_EQ(stat((again + "recording2-done.txt").c_str(), &done), 0);
  // (The killed recorder may still be listed by the media server: a user to the new one.)
  for (const HostCallback& c : second.all()) {
    EXPECT_TRUE(c.name != "error" && c.name != "leave") << second.describe();
  }
}

// The media server killed and back on its ports within seconds, sooner than the engine's
// lost-connection period (10 s): the host hears the loss when the recorder's link is lost, and
// the return when the recorder is in the channel again, in that order.
TEST_F(HostEvents, MediaServerLostAndBackWithinSecondsIsHeard) {
  ASSERT_NO_FATAL_FAILURE(startStandin());
  RecorderOptions o;
  o.app_id = kAppId;
  o.channel = "blink";
  o.lookup = standin_->lookup();
  o.root_dir = scratch_.path() + "recordings";
  o.idle_s = 60;
  std::string error;
  host_ = startRecorder(programs_, o, scratch_.path() + "host.log", &error);
  ASSERT_TRUE(host_) << error;
  const std::string folder = recordingFolder(*host_);
  ASSERT_FALSE(folder.empty()) << host_->output();
  folders_.push_back(folder);
  ASSERT_TRUE(waitForRecorderJoin(folder, o.channel));

  // Killed and started again at once: back well within 5 s.
  ASSERT_TRUE(standin_->restart(&error)) << error;
  ASSERT_TRUE(host_->waitForOutput("(connection lost)", 30000)) << "the loss was not heard";
  ASSERT_TRUE(host_->waitForOutput("onJoinChannelSuccess: channel blink", 30000))
      << "the return was not heard";
  const std::string out = host_->output();
  EXPECT_LT(out.find("(connection lost)"), out.find("onJoinChannelSuccess"));
  EXPECT_NE(recorderLog(folder).find(" rejoin to channel: blink"), std::string::npos);
  // Heard once each.
  EXPECT_EQ(out.find("(connection lost)"), out.rfind("(connection lost)"));
  EXPECT_EQ(out.find("onJoinChannelSuccess"), out.rfind("onJoinChannelSuccess"));

  const int status = host_->stop(20000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(status)) << status;
}

// Host input that cannot work: joinChannel answers at once, the host's output shows why, and no
// folder is made.
TEST_F(HostEvents, BadHostInputIsRefusedAtOnceWithItsReason) {
  const std::string empty_dir = scratch_.path() + "no-recorder";
  ASSERT_EQ(mkdir(empty_dir.c_str(), 0700), 0);
  const std::string plain = scratch_.path() + "plain";
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct row {
    const char* name;
    std::vector<std::string> args;  // after the fixed ones
    std::string root;
    std::string result;
    std::string reason;
  };
  const std::string root = scratch_.path() + "recordings";
  const std::vector<row> rows = {
      {"no recorder program", {"--appliteDir", empty_dir}, root, "-2",
       "The recorder program " + empty_dir + "/corvane can't be run: No such file or directory"},
      {"line feed in the channel", {"--channel", "bad\nname"}, root, "-2",
       "The channel id holds a character the service refuses (byte 3: 0x0a)"},
      {"parameters that are no JSON", {"--parameters", "{\"rtc.vocs_port\":}"}, root, "-1",
       "/tavrosdk.json is not a JSON object: Line 1, Column 18"},
      {"root that cannot be made", {}, plain + "/recordings", "-1",
       "Failed to create the recording folder " + plain + "/recordings/"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> argv = {programs_.record_channel, "--appId", kAppId, "--channel",
                                     "fine", "--appliteDir", programs_.corvane_dir,
                                     "--recordFileRootDir", r.root};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::string error;
    std::unique_ptr<ChildProcess> host =
        ChildProcess::start(argv, scratch_.path() + "bad-input.log", {}, &error);
    ASSERT_TRUE(host) << error;
    const int status = host->wait();
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string out = host->output();
    EXPECT_NE(out.find("joinChannel refused (" + r.result + "): "), std::string::npos) << out;
    EXPECT_NE(out.find(r.reason), std::string::npos) << out;
    EXPECT_NE(out.find("joinChannel: " + r.result), std::string::npos) << out;
    EXPECT_TRUE(filesIn(root).empty()) << "a folder was made below " << root;
  }
}

}  // namespace
}  // namespace corvane_e2e
