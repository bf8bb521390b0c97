// A talker whose periodic key frames are 30 s apart loses one reference frame for good at the
// media server, recorded end to end by the shipped recorder: the recorder asks the talker for a
// key frame (the media server relays the request and logs it), the talker answers with one, and
// the recorded file has pictures again well before the next periodic key frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "failed_run_dump.h"
#include "recording_check.h"
#include "test_support.h"

namespace corvane_e2e {
namespace {

constexpr uint32_t kTalkerUid = 1201;
constexpr double kLossTalkSeconds = 10;

// The sample times (seconds) of the file's video stream in presentation order.
std::vector<double> videoSampleTimes(const std::string& path) {
  std::vector<corvane_test::PacketInfo> packets;
  std::vector<corvane_test::StreamInfo> streams;
  std::vector<double> times;
  if (!corvane_test::readPackets(path, &packets, &streams)) return times;
  for (const auto& p : packets) {
    const auto& s = streams.at(static_cast<size_t>(p.stream));
    if (s.width > 0) times.push_back(static_cast<double>(p.pts) * p.time_base);
  }
  std::sort(times.begin(), times.end());
  return times;
}

struct Road {
  const char* video;      // the talker's codec
  const char* extension;  // the recorded file
};

// Names the case by its codec (not its pointer bytes, which change from build to build).
void PrintTo(const Road& road, std::ostream* out) { *out << road.video; }

class LostReferenceFrame : public ::testing::TestWithParam<Road> {};

TEST_P(LostReferenceFrame, AKeyFrameIsAskedForAndTheRecordingGoesOnSoonAfter) {
  const Road road = GetParam();
  ScratchDir scratch("corvane-e2e-lost-ref");
  ASSERT_FALSE(scratch.path().empty());
  const Programs programs = Programs::built();
  std::unique_ptr<ChildProcess> host, talker;
  std::string folder;
  // The frame that starts 5 s into the talker's video is dropped, all its packets, for good.
  Standin standin(programs, scratch.path() + "standin.log", {"--vos-drop-video-frame-at-ms", "5000"});
  const FailedRunDump dump(scratch, standin, {&host, &talker}, folder);

  std::string error;
  ASSERT_TRUE(standin.start(&error)) << error;
  const std::string channel = std::string("e2e-lost-ref-") + road.video;
  ASSERT_TRUE(startJoinedRecorder(programs, standin, scratch.path(), channel, &host, &folder, &error)) << error;
  const uint32_t recorder = recorderUid(folder, channel);
  ASSERT_NE(recorder, 0u);

  TalkerOptions t;
  t.app_id = kAppId;
  t.channel = channel;
  t.lookup = standin.lookup();
  t.uid = kTalkerUid;
  t.video = road.video;
  t.duration_s = kLossTalkSeconds;
  t.extra_args = {"--keyint", "30"};
  talker = startTalker(programs, t, scratch.path() + "talker.log", &error);
  ASSERT_TRUE(talker) << error;

  // The media server's own lines go to a file beside its log.
  const std::string relayLog = scratch.path() + "standin.log.servers";
  auto relayed = [&](const std::string& text) {
    return waitUntil([&] { return readFile(relayLog).find(text) != std::string::npos; },
                     kDefaultWaitMs + 10000);
  };
  EXPECT_TRUE(relayed("dropped video frame"));
  EXPECT_TRUE(relayed("video feedback from uid " + std::to_string(recorder) + " to uid " +
                      std::to_string(kTalkerUid) + ": key-frame request"))
      << "the recorder asked for no key frame";
  EXPECT_TRUE(talker->waitForOutput("key-frame request from uid " + std::to_string(recorder)));

  const int talked = talker->wait(static_cast<int>(kLossTalkSeconds * 1000) + kDefaultWaitMs + 10000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(talked)) << ChildProcess::statusText(talked);
  const int left = host->stop(20000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(left)) << ChildProcess::statusText(left);

  // One file (the picture size never changes); its longest pause between two pictures is the
  // loss, answered by the talker's key frame. Without the request the next key frame would come
  // after the talker's end (its period is 30 s), a pause of 5 s; the bound leaves a loaded machine
  // its delays in answering.
  const std::vector<std::string> files = tavro::tools::recording_check::userFiles(folder, kTalkerUid, road.extension);
  ASSERT_EQ(files.size(), 1u);
  const std::vector<double> times = videoSampleTimes(files[0]);
  ASSERT_GE(times.size(), 2u);
  double longestGap = 0;
  double gapStart = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] > longestGap) {
      longestGap = times[i] - times[i - 1];
      gapStart = times[i - 1];
    }
  }
  EXPECT_LE(longestGap, 2.5) << "no picture for " << longestGap << " s from " << gapStart << " s";
  // The pictures go on to the talker's end, not only up to the loss.
  EXPECT_GT(times.back() - times.front(), kLossTalkSeconds - 2);
}

INSTANTIATE_TEST_SUITE_P(StandardRoad, LostReferenceFrame,
                         ::testing::Values(Road{"h264", ".mp4"}, Road{"vp8", ".webm"}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return std::string(info.param.video);
                         });

}  // namespace
}  // namespace corvane_e2e
