// A channel of three talkers recorded in mixing mode by the shipped recorder: the example host
// asks for mixing with the audio in the MP4 and sends its layout at the join and another one
// later; the recorder composes the talkers' numbered pictures by it, mixes their tones and encodes
// both through the engine's send side into one MP4 of the channel. One talker is stopped while
// the recording goes on; the host's leave closes the file. The recording checker reads each
// talker's frame numbers back from its layout region and the tones from the AAC track.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "failed_run_dump.h"
#include "recording_check.h"
#include "test_support.h"

namespace corvane_e2e {
namespace {

constexpr uint32_t kMixTalkerA = 1301, kMixTalkerB = 1302, kMixTalkerC = 1303;
constexpr double kMixToneA = 440, kMixToneB = 620, kMixToneC = 830;  // no one a harmonic of another
// Not the engine's default send size (640x360), so that the size the host asked is what is checked;
// a communication channel takes 367 to 1102 kbit/s at this size and rate.
constexpr int kMixW = 960, kMixH = 540, kMixFps = 15, kMixKbps = 800;
// The second layout is sent this long after the join; the talkers start a second or two after it.
constexpr int kSecondLayoutS = 9;
// After the second layout: the stopped talker's last seconds, then the others' alone.
constexpr int kBeforeStopS = 4;
constexpr int kAfterStopS = 5;

// One large region and two small ones, all of the talkers' 16:9 shape; the second layout moves
// every talker.
const char kFirstLayout[] = "1301:0,0,0.666667,0.666667;1302:0.666667,0,0.333333,0.333333;"
                            "1303:0.666667,0.333333,0.333333,0.333333";
const char kSecondLayout[] = "1302:0.333333,0.333333,0.666667,0.666667;1301:0,0,0.333333,0.333333;"
                             "1303:0,0.333333,0.333333,0.333333";

// What the recording shows of mixing settings the media engine did not take: the recorder asks
// for server mode (the composed picture captured, encoded and handed to the file) and for AAC-LC
// as the send codec (the mixed audio handed over at 48 kHz). Empty when neither shows.
std::string missingMixingSettings(const std::string& mp4, const std::string& log, double recorded_s) {
  std::vector<corvane_test::PacketInfo> packets;
  std::vector<corvane_test::StreamInfo> streams;
  if (!corvane_test::readPackets(mp4, &packets, &streams)) return std::string();
  int video = -1, audio = -1;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].width > 0 && video < 0) video = static_cast<int>(i);
    if (streams[i].sample_rate > 0 && audio < 0) audio = static_cast<int>(i);
  }
  std::string missing;
  const char kCaptureOff[] = "Receive Only Mode, capture turned off";
  if (video < 0 && log.find(kCaptureOff) != std::string::npos) {
    missing += "no video track: the engine kept its capture off (its log: \"" + std::string(kCaptureOff) +
               "\") after the recorder set che.video.server_mode true";
  }
  double audio_s = 0;
  for (const corvane_test::PacketInfo& p : packets) {
    if (p.stream == audio) audio_s += 1024.0 / 48000;
  }
  if (audio >= 0 && audio_s < recorded_s / 2) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "%sthe mixed audio covers %.1f s of the %.1f s recorded: the send side hands it over at "
                  "another rate than 48 kHz, its send codec not switched by che.audio.specify.codec \"AACLC\"",
                  missing.empty() ? "" : "; ", audio_s, recorded_s);
    missing += text;
  }
  return missing;
}

TEST(MixingChannel, ThreeTalkersComposedByTheHostsLayoutsIntoOneMp4) {
  ScratchDir scratch("corvane-e2e-mix");
  ASSERT_FALSE(scratch.path().empty());
  const Programs programs = Programs::built();
  std::unique_ptr<ChildProcess> host, a, b, c;
  std::string folder;
  Standin standin(programs, scratch.path() + "standin.log");
  const FailedRunDump dump(scratch, standin, {&host, &a, &b, &c}, folder);

  std::string error;
  ASSERT_TRUE(standin.start(&error)) << error;
  RecorderOptions r;
  r.app_id = kAppId;
  r.channel = "e2e-mix";
  r.lookup = standin.lookup();
  r.root_dir = scratch.path() + "recordings";
  r.extra_args = {"--isMixingEnabled", "1",
                  "--mixResolution", std::to_string(kMixW) + "," + std::to_string(kMixH) + "," +
                                         std::to_string(kMixFps) + "," + std::to_string(kMixKbps),
                  "--mixedVideoAudio", "1",
                  "--layout", kFirstLayout,
                  "--layout", std::to_string(kSecondLayoutS) + "@" + kSecondLayout};
  host = startRecorder(programs, r, scratch.path() + "host.log", &error);
  ASSERT_TRUE(host) << error;
  folder = recordingFolder(*host);
  ASSERT_FALSE(folder.empty()) << host->output();
  ASSERT_TRUE(waitForRecorderJoin(folder, r.channel)) << "the recorder never joined";

  auto talk = [&](uint32_t uid, double hz, std::unique_ptr<ChildProcess>* talker) {
    TalkerOptions t;
    t.app_id = kAppId;
    t.channel = r.channel;
    t.lookup = standin.lookup();
    t.uid = uid;
    t.tone_hz = hz;
    t.duration_s = 60;  // stopped by the test: the host leaves while they talk
    *talker = startTalker(programs, t, scratch.path() + "talker-" + std::to_string(uid) + ".log", &error);
    ASSERT_TRUE(*talker) << error;
  };
  const auto talking = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(talk(kMixTalkerA, kMixToneA, &a));
  ASSERT_NO_FATAL_FAILURE(talk(kMixTalkerB, kMixToneB, &b));
  ASSERT_NO_FATAL_FAILURE(talk(kMixTalkerC, kMixToneC, &c));

  // The schedule of the run, from the host's second layout on: these are the scenario's own
  // durations, not waits for an outcome.
  ASSERT_TRUE(host->waitForOutput("setVideoMixingLayout: layout 2", (kSecondLayoutS + 30) * 1000)) << host->output();
  std::this_thread::sleep_for(std::chrono::seconds(kBeforeStopS));
  const int stopped = c->stop();
  EXPECT_TRUE(ChildProcess::exitedWithZero(stopped)) << ChildProcess::statusText(stopped);
  std::this_thread::sleep_for(std::chrono::seconds(kAfterStopS));

  const int left = host->stop(30000);
  const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - talking).count();
  EXPECT_TRUE(ChildProcess::exitedWithZero(left)) << ChildProcess::statusText(left);
  a->stop();
  b->stop();

  // Frames are composed by their render time, 200 ms after they arrive: the link never holds them
  // in a window as long as that.
  long granted = 0;
  int window_ms = 0;
  ASSERT_TRUE(recorderReadWindow(folder, &granted, &window_ms));
  EXPECT_LE(window_ms, 100) << granted;

  const std::vector<std::string> mp4 = filesIn(folder, ".mp4");
  ASSERT_EQ(mp4.size(), 1u) << "one MP4 of the channel";
  const std::string missing = missingMixingSettings(folder + mp4[0], recorderLog(folder), recorded_s);
  // Said plainly when the engine did not take the mixing settings, before the checks below fail
  // on their consequences.
  EXPECT_TRUE(missing.empty()) << "the media engine did not answer the recorder's mixing settings (server "
                                  "mode, send codec AACLC): "
                               << missing;

  tavro::tools::CheckRequest request;
  request.folder = folder;
  request.mixed = true;
  tavro::tools::MixedRequest& mix = request.mix;
  mix.uid = 0;
  mix.layouts.resize(2);
  ASSERT_TRUE(tavro::tools::recording_check::parseMixLayout(kFirstLayout, &mix.layouts[0]));
  ASSERT_TRUE(tavro::tools::recording_check::parseMixLayout(kSecondLayout, &mix.layouts[1]));
  mix.width = kMixW;
  mix.height = kMixH;
  mix.fps = kMixFps;
  mix.toneHz = {{kMixTalkerA, kMixToneA}, {kMixTalkerB, kMixToneB}, {kMixTalkerC, kMixToneC}};
  mix.leaving = {kMixTalkerC};
  std::string report;
  EXPECT_TRUE(tavro::tools::checkRecording(request, &report)) << report;
  std::printf("%s", report.c_str());
}

}  // namespace
}  // namespace corvane_e2e
