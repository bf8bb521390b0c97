// The recorder program over the stand-in stack, driven as the library drives
// it: command line, pipes, signals; the stand-in's call file shows what the
// recorder asked of the engine.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ipc_protocol.h"
#include "recorder_harness.h"
#include "test_support.h"

namespace corvane_test {
namespace {

namespace protocol = tavro::protocol;

// An upper limit, not a delay: wait_exit looks every 20 ms and returns once the process has ended.
// A recorder that hangs is killed at the limit and gives -2, which fails the status check.
constexpr int kExitTimeoutMs = 30000;
constexpr int kJoinTimeoutMs = 30000;

// Starts the recorder with pipes in `dir`, waits for its join in the stand-in's
// call file there (so `env` names it), then leaves as the library does; the
// exit status, -3 when no join was seen.
int joinAndLeave(const TempDir& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  // Declared before the recorder, so it is destroyed after it: on an early return the process is
  // killed before the library's ends of the pipes close.
  PipePair pipes;
  RecorderProcess recorder(args, env, &pipes, dir.path());
  if (!waitForLine(dir.file("calls.txt"), "joinChannel(", kJoinTimeoutMs)) return -3;
  // The loop starts after the channel counters; a leave sent earlier waits in the pipe.
  pipes.send(protocol::leave_packet());
  return recorder.wait_exit(kExitTimeoutMs);
}

// The length test comes first, because size() - tail.size() is unsigned and would wrap for a text
// shorter than the tail. For "a.mp4" and ".mp4" the comparison starts at 5 - 4 = 1.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Follows a recording folder through inotify, whose queue keeps the order in
// which the recorder created, wrote and closed its files. When the done marker
// appears it notes the files still open for writing and reads every MP4 and
// WebM file at once, as a consumer that waits for the marker would; then it
// notes every recording file touched after the marker until finish().
class DoneMarkerWatch {
 public:
  // inotify reports just what happens after the watch is added, so construct this before the
  // recorder starts. The folder must end with a slash, since marker_seen appends file names to it.
  // On failure fd_ stays -1, no thread runs and watching() is false.
  explicit DoneMarkerWatch(std::string dir) : dir_(std::move(dir)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread(&DoneMarkerWatch::run, this);
  }
  ~DoneMarkerWatch() {
    finish();
    if (fd_ >= 0) ::close(fd_);
  }
  DoneMarkerWatch(const DoneMarkerWatch&) = delete;
  DoneMarkerWatch& operator=(const DoneMarkerWatch&) = delete;

  bool watching() const { return fd_ >= 0; }
  // False when the marker did not appear within timeout_ms.
  bool wait(int timeout_ms) {
    // done_ is tested under the lock before sleeping, so a marker that appeared before this call
    // is not missed. The watcher fills unfinished and media_packets before it sets done_ and does
    // not touch them again.
    std::unique_lock<std::mutex> guard(lock_);
    return seen_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
  }
  // Call once the recorder has exited: takes in the events still queued.
  void finish() {
    // The thread does not stop at once: it first empties the queue. late is written without the
    // lock, so it may be read only after this join.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Read after wait() returned true.
  // Recording files created or written and not yet closed when the marker appeared.
  std::set<std::string> unfinished;
  // Every MP4 and WebM file then: the packets FFmpeg read from it, -1 when it
  // could not open it.
  std::map<std::string, int> media_packets;
  // Read after finish(): recording files created or written after the marker.
  std::set<std::string> late;

 private:
  static constexpr const char* kMarker = "recording2-done.txt";

  // The recorder's own log, the engine's and the stand-in's files are not
  // part of the recording.
  static bool isRecordingFile(const std::string& name) {
    return !endsWith(name, ".log") && name != "calls.txt" && name != "script.txt" &&
           name != kMarker;
  }

  // Runs on the watcher's thread. open_files holds the names created or written and not closed
  // since, names all recording files seen so far; both stop changing at the marker, after which
  // names go to late.
  void run() {
    std::set<std::string> open_files;
    std::set<std::string> names;
    bool marker = false;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      // Must be read before the poll: the loop then ends only when a look at the queue made after
      // the flag was set finds it empty. Testing the flag after the poll could lose events that
      // came in between.
      const bool stopping = stop_.load();
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms bound how long an idle thread takes to notice stop_. A poll that finds nothing
      // counts as n = 0.
      const ssize_t n = ::poll(&p, 1, stopping ? 0 : 20) > 0 ? ::read(fd_, buffer, sizeof(buffer)) : 0;
      if (n <= 0 && stopping) return;
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in size: the header plus len bytes of name and padding. Advancing before
        // the checks lets every continue below move on to the next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0) continue;
        const std::string name = e->name;
        // Only the creation counts as the marker. Events come in order, so by now open_files
        // reflects the writes and closes made before it. Later events of the marker itself drop
        // out through isRecordingFile.
        if (!marker && name == kMarker && (e->mask & IN_CREATE) != 0) {
          marker = true;
          marker_seen(open_files, names);
          continue;
        }
        if (!isRecordingFile(name)) continue;
        if (marker) {
          late.insert(name);
          continue;
        }
        names.insert(name);
        // Create, write and close leave a name out of the set; one more write puts it back until
        // the next close.
        if ((e->mask & IN_CLOSE_WRITE) != 0) {
          open_files.erase(name);
        } else {
          open_files.insert(name);
        }
      }
    }
  }

  // The files are read on the watcher's thread at once, while further events gather in the
  // kernel's queue and are sorted into late afterwards. Reading raises none of the watched events,
  // so it does not disturb the result.
  void marker_seen(const std::set<std::string>& open_files, const std::set<std::string>& names) {
    std::map<std::string, int> packets;
    for (const std::string& name : names) {
      if (endsWith(name, ".mp4") || endsWith(name, ".webm")) {
        std::vector<PacketInfo> read;
        packets[name] = readPackets(dir_ + name, &read, nullptr) ? static_cast<int>(read.size()) : -1;
      }
    }
    std::lock_guard<std::mutex> guard(lock_);
    unfinished = open_files;
    media_packets = std::move(packets);
    done_ = true;
    seen_.notify_all();
  }

  std::string dir_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable seen_;
  bool done_ = false;
  std::thread thread_;
};

// Each test gets a fresh dir_, which can serve at once as recording folder, working directory and
// home of the script and call files. The usual order is to start the recorder, wait for a line or
// a frame, end it, and read what it left behind.
class RecorderMain : public ::testing::Test {
 protected:
  std::string callsPath() const { return dir_.file("calls.txt"); }
  std::string logPath() const { return dir_.file("recording_sys.log"); }

  // Also writes the script file, replacing an earlier one, so it must run before the recorder
  // starts. The stream is a temporary, closed at the end of its statement, so the text is in the
  // file when the list is returned.
  std::vector<std::string> env(const std::string& script = "join_success\n") {
    std::ofstream(dir_.file("script.txt")) << script;
    return {"CORVANE_STANDIN_SCRIPT=" + dir_.file("script.txt"),
            "CORVANE_STANDIN_CALLS=" + callsPath()};
  }

  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    return recorderArgs(dir_.path(), extra);
  }

  // The stand-in's call list without the mirrored log lines.
  std::vector<std::string> engineCalls() const {
    std::vector<std::string> out;
    for (const std::string& line : readLines(callsPath())) {
      if (line.rfind("printLog(", 0) != 0) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
};

// With --qev_debug 1 the recorder runs without pipes, so a signal ends it here. The 10 in the log
// must also be the value of counter 3211; recorder_e2e_test.cpp expects LEAVE_CODE_SIG |
// LEAVE_CODE_TIMER_CATCH for a recorder ended by SIGTERM.
TEST_F(RecorderMain, DebugRunWritesMetadataAndEndsOnSigterm) {
  RecorderProcess recorder(args({"--qev_debug", "1"}), env(), nullptr, dir_.path());
  ASSERT_TRUE(waitForLine(callsPath(), "joinChannel(", kJoinTimeoutMs));
  recorder.signal(SIGTERM);
  EXPECT_EQ(0, recorder.wait_exit(kExitTimeoutMs));
  EXPECT_EQ("<version>2.0</version>\n<tag></tag>\n<channel name>c1</channel name>\n",
            readFile(dir_.file("metadata.txt")));
  EXPECT_TRUE(fileExists(dir_.file("recording2-done.txt")));
  EXPECT_TRUE(waitForLine(logPath(), "leave path code 10", 1000));
  EXPECT_EQ(1u, linesStartingWith(callsPath(), "reportWexilCounters(uid=0, 3211=10)").size());

  // The run's own lines reach the engine's log too, the summary before the leave as a warning.
  const std::vector<std::string> calls = readLines(callsPath());
  // Gives the index of the first line with the prefix, or -1. The comparisons below rely on that:
  // a missing line gives -1, which cannot be greater than an earlier index, so they check presence
  // as well as order.
  auto first = [&calls](const std::string& prefix) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  const int version = first("printLog(1, SDK version: ");
  const int random_ports = first("printLog(1, Using random lowUdpPort & highUdpPort)");
  const int counters =
      first("printLog(1, Channel counters: mix mode:0 , min port:-1 , max port:-1 ");
  const int summary = first("printLog(2, Before cleanup cnt 0, errno ");
  const int leaving = first("printLog(1, Leaving channel and ready to cleanup)");
  const int leave = first("leaveChannel(");
  EXPECT_TRUE(version >= 0 && random_ports > version && first("joinChannel(") > random_ports);
  EXPECT_GT(counters, first("joinChannel("));
  // Fatal rather than an expectation, because summary indexes calls next and -1 would be out of
  // range.
  ASSERT_GT(summary, counters);
  EXPECT_NE(std::string::npos, calls[summary].find("term_sig 1, leave path code 10)"));
  EXPECT_TRUE(leaving > summary && leave > leaving) << leaving << " " << leave;
}

// No folder option is given, so "." + "metadata.txt" becomes ".metadata.txt", and it turns up in
// dir_ because the process runs there. The call file keeps its plain name, as env() gives its full
// path.
TEST_F(RecorderMain, DefaultFolderIsAPlainPrefixOfTheNames) {
  // "." is used as it stands: the files get a leading dot in the working folder.
  RecorderProcess recorder({"--app_id", kAppId, "--channel_id", "c1", "--qev_debug", "1"}, env(),
                           nullptr, dir_.path());
  ASSERT_TRUE(waitForLine(callsPath(), "joinChannel(", kJoinTimeoutMs));
  recorder.signal(SIGINT);
  EXPECT_EQ(0, recorder.wait_exit(kExitTimeoutMs));
  EXPECT_TRUE(fileExists(dir_.file(".metadata.txt")));
  EXPECT_TRUE(fileExists(dir_.file(".recording2-done.txt")));
  EXPECT_TRUE(fileExists(dir_.file(".recording_sys.log")));
  EXPECT_EQ(1u, linesStartingWith(callsPath(), "p2.setString(rtc.log_file, .recording_0.log)").size());
}

// Each bad command line must end the recorder before it makes an engine or writes metadata, with
// the reason in the log. Descriptor 0 is treated like a missing one, even though --write is given.
TEST_F(RecorderMain, RefusesIncompleteCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no pipes", {"--app_id", kAppId, "--channel_id", "c1"}, "No pipe fd designated!"},
      {"descriptor 0",
       {"--app_id", kAppId, "--channel_id", "c1", "--read", "0", "--write", "5"},
       "No pipe fd designated!"},
      {"no app id", {"--channel_id", "c1", "--qev_debug", "1"}, "Usage:"},
      {"no channel", {"--app_id", kAppId, "--qev_debug", "1"}, "Usage:"},
      {"unknown option", {"--app_id", kAppId, "--nonsense", "1", "--channel_id", "c1"}, "Usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The folder option goes first, ahead of whatever the case gets wrong, since the test looks
    // for the message in that folder's log.
    std::vector<std::string> a{"--recording_file_dir", dir.path()};
    a.insert(a.end(), c.args.begin(), c.args.end());
    RecorderProcess recorder(a, {"CORVANE_STANDIN_CALLS=" + dir.file("calls.txt")}, nullptr,
                             dir.path());
    // 255 is what exit(-1) shows, as a status keeps 8 bits. It also differs from 126 and 127, with
    // which the harness's child ends when chdir or execve fails.
    EXPECT_EQ(255, recorder.wait_exit(kExitTimeoutMs));
    EXPECT_NE(std::string::npos, readFile(dir.file("recording_sys.log")).find(c.logged));
    EXPECT_FALSE(fileExists(dir.file("metadata.txt")));
    EXPECT_FALSE(fileExists(dir.file("calls.txt")));  // no engine was made
  }
}

TEST_F(RecorderMain, IllegalMixResolutionIsReportedToTheLibrary) {
  struct Case {
    std::vector<std::string> args;
    const char* logged;
  };
  // The first setting has four numbers and fails the validation with 0x80; the second lacks the
  // fourth number and is logged with 0xffffffff, which is -1 as 32 bits.
  const std::vector<Case> cases = {
      // The bitrate is below the floor of the validation.
      {{"--mix", "1", "--mix_resolution", "360,640,15,100"},
       "video mix mode resolution is illegal:ret=0x80, setting:(360,640,15,100), mode:com"},
      {{"--mix", "1", "--live", "1", "--mix_resolution", "360,640,15"},
       "video mix mode resolution is illegal:ret=0xffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    TempDir dir;
    PipePair pipes;
    RecorderProcess recorder(recorderArgs(dir.path(), c.args),
                             {"CORVANE_STANDIN_CALLS=" + dir.file("calls.txt")}, &pipes,
                             dir.path());
    Frame frame;
    ASSERT_TRUE(pipes.read(&frame, kExitTimeoutMs));
    // as() decodes the bytes by the class it is given and does not look at the uri, so the uri has
    // to be checked first and fatally.
    ASSERT_EQ(protocol::RECORDER_ERROR3_URI, frame.uri);
    const auto error = frame.as<protocol::recorder_error3>();
    // For the first setting, recorder_e2e_test.cpp checks that the host gets ERR_INVALID_ARGUMENT
    // and STAT_ERR_MIXED_INVALID_VIDEO_PARAM, the error and stat codes of this packet.
    EXPECT_EQ(2, error.error_code);
    EXPECT_EQ("video mix mode resolution is illegal", error.reason);
    EXPECT_EQ(4u, error.stat_code);
    EXPECT_EQ(255, recorder.wait_exit(kExitTimeoutMs));
    EXPECT_NE(std::string::npos, readFile(dir.file("recording_sys.log")).find(c.logged));
    EXPECT_TRUE(linesStartingWith(dir.file("calls.txt"), "createTavroRtcEngine").empty());
  }
}

TEST_F(RecorderMain, MixResolutionAndFacilityReachTheEngine) {
  struct Case {
    std::vector<std::string> args;
    // Compared as prefixes: an entry without its closing parenthesis, such as the one ending in
    // 3220=136, leaves the later counters open.
    std::vector<std::string> expected;  // call lines, each must appear
    const char* absent;                 // a call prefix that must not appear
  };
  // Worked numbers: 4232 is 0x1088, and the mask 0x3F8 leaves 0x88, the 136 of counter 3220. 362
  // lies between 360 and 364, so it goes up to 364. A bitrate of 500 is handed to the validation
  // as 500000 and to setVideoProfileEx as 500. With audio only, counters 3221 to 3224 keep 640,
  // 360, 15 and 500 although the option says 720,1280,30,2000.
  const std::vector<Case> cases = {
      {{"--mix", "1"}, {"setVideoProfileEx(360, 640, 15, 500)"}, nullptr},
      {{"--mix", "1", "--live", "1"},
       {"validateVideoParameters(360, 640, 15, 500000, 0) -> 0x0",
        "setVideoProfileEx(360, 640, 15, 500)"},
       nullptr},
      // Validation rounds the width up to a multiple of 4.
      {{"--mix", "1", "--mix_resolution", "362,640,15,500"},
       {"setVideoProfileEx(364, 640, 15, 500)"},
       nullptr},
      // Outside mixing mode the option is not even read.
      {{"--mix_resolution", "720,1280,30,2000"},
       {"setVideoProfileEx(360, 640, 15, 500)"},
       "validateVideoParameters"},
      {{"--mix", "1", "--audio_only", "1", "--mix_resolution", "720,1280,30,2000"},
       {"reportWexilCounters(uid=0, 3212=1, 3213=-1, 3214=-1, 3215=0, 3216=0, 3217=0, 3218=30, "
        "3219=1, 3220=8, 3221=640, 3222=360, 3223=15, 3224=500, 3226=0)"},
       "setVideoProfileEx"},
      // The facility is masked to 0x3F8.
      {{"--syslog_fclt", "4232", "--idle", "7"}, {"reportWexilCounters(uid=0, 3212=0, 3213=-1, "
                                                  "3214=-1, 3215=0, 3216=0, 3217=0, 3218=7, "
                                                  "3219=0, 3220=136"},
       nullptr},
  };
  // The cases share dir_, so each starts by removing the call file: joinAndLeave would otherwise
  // take the previous run's join line for this one's, and the checks would see the earlier calls.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ::unlink(callsPath().c_str());
    ASSERT_EQ(0, joinAndLeave(dir_, args(c.args), env()));
    const std::vector<std::string> calls = engineCalls();
    for (const std::string& e : c.expected) {
      bool found = false;
      for (const std::string& line : calls) found = found || line.rfind(e, 0) == 0;
      EXPECT_TRUE(found) << e;
    }
    if (c.absent != nullptr) {
      EXPECT_TRUE(linesStartingWith(callsPath(), c.absent).empty());
    }
  }
}

// A refused command line ends with 255 and makes no engine. A refused join comes later: the engine
// exists by then, so the recorder has to report the error, write the marker and release the
// engine.
TEST_F(RecorderMain, FailedJoinIsReportedAndTheRecordingEnds) {
  PipePair pipes;
  // The engine refuses a channel name with a slash.
  const std::vector<std::string> a{"--app_id", kAppId, "--channel_id", "a/b",
                                   "--recording_file_dir", dir_.path()};
  RecorderProcess recorder(a, env(), &pipes, dir_.path());
  Frame frame;
  ASSERT_TRUE(pipes.read_uri(protocol::RECORDER_ERROR3_URI, &frame, kExitTimeoutMs));
  const auto error = frame.as<protocol::recorder_error3>();
  EXPECT_EQ(1, error.error_code);
  EXPECT_EQ("Failed to create the channel", error.reason);
  EXPECT_EQ(2u, error.stat_code);
  // A failure, not a recording: the exit status says so; the end marker is
  // written as after every run.
  EXPECT_EQ(1, recorder.wait_exit(kExitTimeoutMs));
  EXPECT_TRUE(fileExists(dir_.file("recording2-done.txt")));
  EXPECT_NE(std::string::npos, readFile(logPath()).find("Failed to create the channel a/b"));
  // Comparing the whole list shows that the engine is released once, neither skipped nor released
  // twice.
  EXPECT_EQ(std::vector<std::string>{"release(0)"}, linesStartingWith(callsPath(), "release("));
}

TEST_F(RecorderMain, LostPipeEndsTheRecordingWithoutLeavePacket) {
  PipePair pipes;
  RecorderProcess recorder(args({}), env(), &pipes, dir_.path());
  ASSERT_TRUE(waitForLine(callsPath(), "joinChannel(", kJoinTimeoutMs));
  // The recorder's loop starts after the counters are logged, so waiting for this line as well
  // puts the loss of the pipes late in the start-up, not just after the join.
  ASSERT_TRUE(waitForLine(logPath(), "Channel counters", kJoinTimeoutMs));
  pipes.close_library_ends();
  EXPECT_EQ(0, recorder.wait_exit(kExitTimeoutMs));
  EXPECT_TRUE(fileExists(dir_.file("recording2-done.txt")));
  // No bit is set: neither the 16 of the library's leave nor the 10 seen after a signal.
  EXPECT_NE(std::string::npos, readFile(logPath()).find("leave path code 0"));
}

// Each read takes the very next frame, so an extra or swapped one fails the uri check that
// follows. The join itself sends no frame: the first one must already be user_joined.
TEST_F(RecorderMain, ChannelEventsReachTheLibraryInOrder) {
  PipePair pipes;
  RecorderProcess recorder(args({"--idle", "1"}),
                           env("join_success\n"
                               "user_joined 1001\n"
                               "error 17 boom\n"
                               "user_offline 1001 1\n"
                               "stats_every 300 1\n"),
                           &pipes, dir_.path());
  Frame frame;
  ASSERT_TRUE(pipes.read(&frame, kJoinTimeoutMs));
  ASSERT_EQ(protocol::USER_JOINED_URI, frame.uri);
  EXPECT_EQ(1001u, frame.as<protocol::user_joined>().uid);
  EXPECT_EQ(dir_.path(), frame.as<protocol::user_joined>().attachment);
  ASSERT_TRUE(pipes.read(&frame, kJoinTimeoutMs));
  ASSERT_EQ(protocol::RECORDER_ERROR3_URI, frame.uri);
  EXPECT_EQ(17, frame.as<protocol::recorder_error3>().error_code);
  ASSERT_TRUE(pipes.read(&frame, kJoinTimeoutMs));
  ASSERT_EQ(protocol::USER_DROPPED_URI, frame.uri);
  // Alone for more than the idle limit: the recorder leaves by itself.
  ASSERT_TRUE(pipes.read(&frame, kJoinTimeoutMs));
  ASSERT_EQ(protocol::LEAVE_URI, frame.uri);
  // Not the 10 of a signal: recorder_e2e_test.cpp expects LEAVE_CODE_NO_USERS |
  // LEAVE_CODE_TIMER_CATCH when the idle limit ends a recording.
  EXPECT_EQ(12u, frame.as<protocol::leave_packet>().reason);
  EXPECT_EQ(0, recorder.wait_exit(kExitTimeoutMs));
  EXPECT_TRUE(fileExists(dir_.file("recording2-done.txt")));
}

// For each command line the list of engine calls is built from head, initializeEx, the settings
// and a common tail, and compared as a whole. An added, missing, repeated or reordered call fails
// the test, so a change in the recorder's set-up has to be entered here in the same place.
TEST(EventHandlerRun, SettingsFollowTheCommandLine) {
  auto initialize = [](const std::string& dir) {
    return "initializeEx(appId=" + std::string(kAppId) +
           ", handler=set, isExHandler=1, engineType=0, context=null, deviceId=, configDir=, "
           "dataDir=" +
           dir + ", pluginDir=) -> 0";
  };
  const std::vector<std::string> head{
      "createTavroRtcEngine()",       "getSourceVersion()",
      "getChatEngineSourceVersion()", "RegisterICMFileObserver(set)",
      "registerAudioFrameObserver(set)", "registerVideoFrameObserver(set)"};
  // 480 samples at 48000 per second are 10 ms of mono sound per call. The capture and render
  // formats differ only in mode.
  const std::string capture_format =
      "p2.setObject(che.audio.set_capture_raw_audio_format, "
      "{\"sampleRate\":48000,\"channelCnt\":1,\"mode\":1,\"samplesPerCall\":480})";
  const std::string render_format =
      "p2.setObject(che.audio.set_render_raw_audio_format, "
      "{\"sampleRate\":48000,\"channelCnt\":1,\"mode\":0,\"samplesPerCall\":480})";
  const std::string mute_audio =
      "p2.setParameters({\"rtc.audio.mute_me\":true,\"che.audio.mute_me\":true})";
  const std::string mute_video =
      "p2.setParameters({\"rtc.video.mute_me\":true,\"che.video.local.send\":false})";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Between initializeEx and the join, with the recording folder as $.
    std::vector<std::string> settings;
    const char* logged = nullptr;
  };
  // What the cases show against the default: ports 40000 to 40010 give an rtc.udp_port_range line,
  // while 40000 to 40000 gives none; stream type 5 is set as 1; audio only drops the video
  // profile, enableVideo and the camera index and mutes the peers' video; decode_video 2 sets
  // che.video.recording to false and 5 leaves that line out; an encryption mode without a secret
  // makes no encryption call.
  const std::vector<Case> cases = {
      {"default",
       {},
       {"setLogCallback(1)", "queryInterface(3) -> p1", "queryInterface(3) -> p2",
        "setParameters({\"rtc.client_type\": 3})", "setChannelProfile(0)",
        "p1.setBool(che.audio.external_device, true)",
        "p1.setInt(che.audio.audioSampleRate, 48000)",
        "p1.setBool(che.audio.per_user_only, true)", "p1.setBool(che.video.recording, true)",
        "p1.setBool(che.audienceMode, true)", capture_format, render_format,
        "p2.setString(rtc.log_file, $recording_0.log)", mute_audio, mute_video,
        "p2.setInt(rtc.video.set_remote_default_video_stream_type, 0)",
        "setVideoProfileEx(360, 640, 15, 500)", "enableVideo()",
        "p1.setInt(che.video.local.camera_index, 1024)"}},
      {"live with a port range and the low stream",
       {"--live", "1", "--min_port", "40000", "--max_port", "40010", "--streamType", "5"},
       {"setLogCallback(1)", "queryInterface(3) -> p1", "queryInterface(3) -> p2",
        "setParameters({\"rtc.client_type\": 3})",
        "setParameters({\"rtc.udp_port_range\":[40000,40010]})", "setChannelProfile(1)",
        "setClientRole(2, null)", "p1.setBool(che.audio.external_device, true)",
        "p1.setInt(che.audio.audioSampleRate, 48000)",
        "p1.setBool(che.audio.per_user_only, true)", "p1.setBool(che.video.recording, true)",
        "p1.setBool(che.audienceMode, true)", capture_format, render_format,
        "p2.setString(rtc.log_file, $recording_0.log)", mute_audio, mute_video,
        "p2.setInt(rtc.video.set_remote_default_video_stream_type, 1)",
        "setVideoProfileEx(360, 640, 15, 500)", "enableVideo()",
        "p1.setInt(che.video.local.camera_index, 1024)"}},
      {"audio only",
       {"--audio_only", "1"},
       {"setLogCallback(1)", "queryInterface(3) -> p1", "queryInterface(3) -> p2",
        "setParameters({\"rtc.client_type\": 3})", "setChannelProfile(0)",
        "p1.setBool(che.audio.external_device, true)",
        "p1.setInt(che.audio.audioSampleRate, 48000)",
        "p1.setBool(che.audio.per_user_only, true)", "p1.setBool(che.video.recording, true)",
        "p1.setBool(che.audienceMode, true)", capture_format, render_format,
        "p2.setString(rtc.log_file, $recording_0.log)", mute_audio, mute_video,
        "p2.setBool(rtc.video.mute_peers, true)",
        "p2.setInt(rtc.video.set_remote_default_video_stream_type, 0)"}},
      {"video only with YUV frames, equal ports, a mode without secret",
       {"--video_only", "1", "--decode_video", "2", "--min_port", "40000", "--max_port", "40000",
        "--encrypt_mode", "aes-128-xts"},
       {"setLogCallback(1)", "queryInterface(3) -> p1", "queryInterface(3) -> p2",
        "setParameters({\"rtc.client_type\": 3})", "setChannelProfile(0)",
        "p1.setBool(che.audio.external_device, true)",
        "p1.setInt(che.audio.audioSampleRate, 48000)",
        "p1.setBool(che.audio.per_user_only, true)", "p1.setBool(che.video.recording, false)",
        "p1.setBool(che.audienceMode, true)", capture_format, render_format,
        "p2.setString(rtc.log_file, $recording_0.log)", mute_audio, mute_video,
        "p2.setBool(rtc.audio.mute_peers, true)",
        "p2.setInt(rtc.video.set_remote_default_video_stream_type, 0)",
        "setVideoProfileEx(360, 640, 15, 500)", "enableVideo()",
        "p1.setInt(che.video.local.camera_index, 1024)"}},
      {"unknown video mode, decryption",
       {"--decode_video", "5", "--encrypt_mode", "aes-128-xts", "--encrypt_secret", "s3cr3t-pw"},
       {"setLogCallback(1)", "queryInterface(3) -> p1", "queryInterface(3) -> p2",
        "setParameters({\"rtc.client_type\": 3})", "setChannelProfile(0)",
        "p1.setBool(che.audio.external_device, true)",
        "p1.setInt(che.audio.audioSampleRate, 48000)",
        "p1.setBool(che.audio.per_user_only, true)", "p1.setBool(che.audienceMode, true)",
        capture_format, render_format, "p2.setString(rtc.log_file, $recording_0.log)",
        mute_audio, mute_video, "p2.setInt(rtc.video.set_remote_default_video_stream_type, 0)",
        "setEncryptionMode(aes-128-xts)", "setEncryptionSecret(<9 chars>)",
        "setVideoProfileEx(360, 640, 15, 500)", "enableVideo()",
        "p1.setInt(che.video.local.camera_index, 1024)"},
       "Encryption mode aes-128-xts, key set (9 characters)"},
      {"JPEG files",
       {"--decode_video", "4", "--video_only", "1", "--capture_interval", "2"},
       {"setLogCallback(1)", "queryInterface(3) -> p1", "queryInterface(3) -> p2",
        "setParameters({\"rtc.client_type\": 3})", "setChannelProfile(0)",
        "p1.setBool(che.audio.external_device, true)",
        "p1.setInt(che.audio.audioSampleRate, 48000)",
        "p1.setBool(che.audio.per_user_only, true)", "p1.setBool(che.video.recording, true)",
        "p1.setBool(che.audienceMode, true)", capture_format, render_format,
        "p2.setString(rtc.log_file, $recording_0.log)", mute_audio, mute_video,
        "p2.setBool(rtc.audio.mute_peers, true)",
        "p2.setInt(rtc.video.set_remote_default_video_stream_type, 0)",
        "setVideoProfileEx(360, 640, 15, 500)", "enableVideo()",
        "p1.setInt(che.video.local.camera_index, 1024)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string calls = dir.file("calls.txt");
    ASSERT_EQ(0, joinAndLeave(dir, recorderArgs(dir.path(), c.args),
                              {"CORVANE_STANDIN_CALLS=" + calls}));

    std::vector<std::string> expected = head;
    expected.push_back(initialize(dir.path()));
    // Copied, not referenced, because the $ is replaced by this case's folder. Only the first $ of
    // an entry is, and no entry has more.
    for (std::string s : c.settings) {
      const size_t at = s.find('$');
      if (at != std::string::npos) s.replace(at, 1, dir.path());
      expected.push_back(s);
    }
    // The same tail for every case: the key has 0 characters because none is given, the sample
    // rate is set again after the join, and the two queried interfaces are released after the
    // engine.
    expected.insert(expected.end(),
                    {"joinChannel(<0-char key>, c1, null, 0) -> 0",
                     "p1.setInt(che.audio.audioSampleRate, 48000)", "leaveChannel()", "release(0)",
                     "p1.release()", "p2.release()"});
    std::vector<std::string> actual;
    for (const std::string& line : readLines(calls)) {
      if (line.rfind("printLog(", 0) != 0 && line.rfind("reportWexilCounters(", 0) != 0) {
        actual.push_back(line);
      }
    }
    EXPECT_EQ(expected, actual);
    // The library's leave: bit 16, and no leave packet of the recorder's own.
    EXPECT_NE(std::string::npos, readFile(dir.file("recording_sys.log")).find("leave path code 16"));
    if (c.logged != nullptr) {
      EXPECT_NE(std::string::npos, readFile(dir.file("recording_sys.log")).find(c.logged));
    }
    // A secret never reaches a log or the engine's log lines.
    EXPECT_EQ(std::string::npos, readFile(dir.file("recording_sys.log")).find("s3cr3t"));
    EXPECT_EQ(std::string::npos, readFile(calls).find("s3cr3t"));
  }
}

// The library hands the channel key and the secret over in the environment,
// so they never show on the recorder's command line.
TEST(EventHandlerRun, SecretsComeFromTheEnvironment) {
  TempDir dir;
  const std::string calls = dir.file("calls.txt");
  // Only the mode is on the command line. key-1234 has 8 characters and s3cr3t-pw has 9, and the
  // call file shows just these lengths.
  ASSERT_EQ(0, joinAndLeave(dir, recorderArgs(dir.path(), {"--encrypt_mode", "aes-128-xts"}),
                            {"CORVANE_STANDIN_CALLS=" + calls, "TAVRO_CHANNEL_KEY=key-1234",
                             "TAVRO_ENCRYPT_SECRET=s3cr3t-pw"}));
  EXPECT_EQ(1u, linesStartingWith(calls, "setEncryptionSecret(<9 chars>)").size());
  EXPECT_EQ(1u, linesStartingWith(calls, "joinChannel(<8-char key>, c1").size());
  EXPECT_EQ(std::string::npos, readFile(dir.file("recording_sys.log")).find("s3cr3t"));
}

// Whoever sees recording2-done.txt reads the files at once: by then every
// file is closed, its index written, and its info file holds its close line.
TEST(RecorderDoneMarker, FollowsTheLastFileOfTheRecording) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string script;
    size_t media_files;  // MP4 and WebM
  };
  // In the first case the H.264 of 1001 and the VP8 of 1002 make two video files, and the PCM of
  // 1001 adds no further MP4 or WebM. In mixing mode picture and sound end up in a single file.
  const std::vector<Case> cases = {
      {"per-user files",
       {},
       "join_success\n"
       "user_joined 1001\n"
       "user_joined 1002\n"
       "h264 1001 20\n"
       "vp8 1002 20\n"
       "pcm 1001 100\n",
       2},
      {"mixing, the uid-0 MP4",
       {"--mix", "1", "--mixedVideoAudio", "1"},
       "join_success\n"
       "user_joined 7\n"
       "picture 7 3 0xFF0000\n"
       "mix_audio 30 7\n"
       "capture 8\n",
       1},
  };
  constexpr int kMediaDoneCode = 99;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Has to exist before the recorder starts, or its first files would be missed. script.txt is
    // written into the watched folder next, but isRecordingFile skips it.
    DoneMarkerWatch watch(dir.path());
    ASSERT_TRUE(watch.watching());
    // Whatever the case, the script ends by waiting for the media and then raising error 99, which
    // reaches the test as a frame: the sign that the leave may be sent.
    std::ofstream(dir.file("script.txt"))
        << c.script << "wait_media\nerror " << kMediaDoneCode << " media done\n";
    PipePair pipes;
    RecorderProcess recorder(recorderArgs(dir.path(), c.args),
                             {"CORVANE_STANDIN_SCRIPT=" + dir.file("script.txt"),
                              "CORVANE_STANDIN_CALLS=" + dir.file("calls.txt")},
                             &pipes, dir.path());
    Frame frame;
    bool media_done = false;
    // read_uri would stop at any recorder error; here the code must match as well. Other frames,
    // such as user_joined, are passed over, and a time-out or a closed pipe ends the loop with
    // media_done false.
    while (!media_done && pipes.read(&frame, kExitTimeoutMs)) {
      media_done = frame.uri == protocol::RECORDER_ERROR3_URI &&
                   frame.as<protocol::recorder_error3>().error_code == kMediaDoneCode;
    }
    ASSERT_TRUE(media_done);
    // The files stay open until the recording ends.
    pipes.send(protocol::leave_packet());
    ASSERT_TRUE(watch.wait(kExitTimeoutMs));
    EXPECT_EQ(0, recorder.wait_exit(kExitTimeoutMs));

    EXPECT_TRUE(watch.unfinished.empty()) << "still open: " << testing::PrintToString(watch.unfinished);
    EXPECT_EQ(c.media_files, watch.media_packets.size());
    // More than 0 rules out both a file that did not open, -1, and one that opened without a
    // packet, 0.
    for (const auto& file : watch.media_packets) EXPECT_GT(file.second, 0) << file.first;
    // Info files are written line by line: their close lines come before the marker too.
    watch.finish();
    EXPECT_TRUE(watch.late.empty()) << "written after the marker: " << testing::PrintToString(watch.late);
  }
}

}  // namespace
}  // namespace corvane_test
