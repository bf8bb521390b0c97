// The logs of a clean recording: two well-behaved talkers recorded end to end by the shipped
// recorder. What a receive-only recorder meets in every call (no encoder, no capture side, no
// loudspeaker, no call reporter) is no error, so the recording's logs hold no ERROR line, and no
// line is written for every packet or frame; the engine's own log is where the recorder asked
// for it. The engine's start-up log, tavrosdk.log, holds no ERROR line either.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace corvane_e2e {
namespace {

constexpr double kCleanTalkSeconds = 5;
// A line written for every frame or packet of two users talking for 5 s comes 75 times or more;
// a periodic line (once per second and user) at most about 15.
constexpr int kCleanMostRepeats = 40;

std::vector<std::string> cleanLogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines at the error level: the engine's trace tags them "ERROR".
std::string cleanErrorLines(const std::string& text) {
  std::string found;
  for (const std::string& line : cleanLogLines(text)) {
    if (line.find("ERROR") != std::string::npos) found += "  " + line + "\n";
  }
  return found;
}

// The place a line comes from with its numbers blanked: the engine's message after its time and
// thread ("...; message"), or the source path and line with the message of a base log line.
std::string cleanLineShape(const std::string& line) {
  std::string shape = line;
  const size_t trace = shape.find(" |");
  const size_t thread = trace == std::string::npos ? std::string::npos : shape.find("; ", trace);
  if (thread != std::string::npos) {
    shape = shape.substr(thread + 2);
  } else if (const size_t pid = shape.find(") "); pid != std::string::npos) {
    shape = shape.substr(pid + 2);
  }
  std::string out;
  for (char c : shape) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += c;
    }
  }
  return out;
}

// The shapes that come more than kCleanMostRepeats times, with their counts.
std::string cleanRepeatedLines(const std::string& text) {
  std::map<std::string, int> counts;
  for (const std::string& line : cleanLogLines(text)) ++counts[cleanLineShape(line)];
  std::string found;
  for (const auto& [shape, n] : counts) {
    if (n > kCleanMostRepeats) found += "  " + std::to_string(n) + "x " + shape + "\n";
  }
  return found;
}

TEST(CleanRecordingLog, TwoTalkersLeaveNoErrorLineAndNoLinePerFrame) {
  ScratchDir scratch("corvane-e2e-clean");
  ASSERT_FALSE(scratch.path().empty());
  const Programs programs = Programs::built();
  std::unique_ptr<ChildProcess> host;
  std::vector<std::unique_ptr<ChildProcess>> talkers;
  std::string folder;
  Standin standin(programs, scratch.path() + "standin.log");
  // The run's files stay for a failure's reader; the recording's logs are shown by the checks.
  struct KeepOnFailure {
    ScratchDir& scratch;
    ~KeepOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      scratch.keep();
      std::fprintf(stderr, "---- the run's files are kept in %s\n", scratch.path().c_str());
    }
  } keep{scratch};

  std::string error;
  ASSERT_TRUE(standin.start(&error)) << error;
  RecorderOptions r;
  r.app_id = kAppId;
  r.channel = "e2e-clean";
  r.lookup = standin.lookup();
  r.root_dir = scratch.path() + "recordings";
  host = startRecorder(programs, r, scratch.path() + "host.log", &error);
  ASSERT_TRUE(host) << error;
  folder = recordingFolder(*host);
  ASSERT_FALSE(folder.empty()) << host->output();
  ASSERT_TRUE(waitForRecorderJoin(folder, r.channel)) << recorderLog(folder);

  for (const auto& [uid, video, tone] :
       {std::make_tuple(1001u, "h264", 440.0), std::make_tuple(1002u, "vp8", 660.0)}) {
    TalkerOptions t;
    t.app_id = kAppId;
    t.channel = r.channel;
    t.lookup = standin.lookup();
    t.uid = uid;
    t.video = video;
    t.tone_hz = tone;
    t.duration_s = kCleanTalkSeconds;
    talkers.push_back(
        startTalker(programs, t, scratch.path() + "talker-" + std::to_string(uid) + ".log", &error));
    ASSERT_TRUE(talkers.back()) << error;
  }
  for (const auto& t : talkers) {
    const int status = t->wait(static_cast<int>(kCleanTalkSeconds * 1000) + kDefaultWaitMs + 10000);
    EXPECT_TRUE(ChildProcess::exitedWithZero(status)) << t->name() << ": " << ChildProcess::statusText(status);
  }
  const int left = host->stop(20000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(left)) << ChildProcess::statusText(left);
  // Both users were recorded: the run was a real recording, not an empty one.
  EXPECT_EQ(filesIn(folder, ".mp4").size(), 1u);
  EXPECT_EQ(filesIn(folder, ".webm").size(), 1u);

  const std::string system_log = recorderLog(folder);
  ASSERT_NE(system_log.find("closing the files of"), std::string::npos) << system_log;
  EXPECT_EQ(cleanErrorLines(system_log), "") << "ERROR lines in recording_sys.log";
  EXPECT_EQ(cleanRepeatedLines(system_log), "") << "lines repeated in recording_sys.log";

  // The engine writes its own log where the recorder set it ("rtc.log_file").
  const std::string engine_log = readFile(folder + "recording_0.log");
  EXPECT_NE(engine_log.find("join channel success"), std::string::npos)
      << "recording_0.log holds no join; the folder has:\n"
      << [&] {
           std::string names;
           for (const std::string& n : filesIn(folder)) names += "  " + n + "\n";
           return names;
         }();
  EXPECT_EQ(cleanErrorLines(engine_log), "") << "ERROR lines in recording_0.log";
  EXPECT_EQ(cleanRepeatedLines(engine_log), "") << "lines repeated in recording_0.log";
  // The engine's start, before the recorder moved its log (a new folder has no caches yet).
  EXPECT_EQ(cleanErrorLines(readFile(folder + "tavrosdk.log")), "") << "ERROR lines in tavrosdk.log";
}

}  // namespace
}  // namespace corvane_e2e
