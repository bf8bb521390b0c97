// A talker whose audio RTP timestamps go back mid-call, its SSRC unchanged (an encoder that
// restarted), recorded end to end by the shipped recorder: the recorded tone carries on with no
// gap longer than 200 ms instead of falling silent until the timestamps catch up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "failed_run_dump.h"
#include "recording_check.h"

namespace corvane_e2e {
namespace {

constexpr uint32_t kJumpTalkerUid = 1101;
constexpr double kJumpToneHz = 440;

TEST(TimestampJumpChannel, AudioTimestampsGoingBackMidCallLeaveNoGapInTheTone) {
  ScratchDir scratch("corvane-e2e-jump");
  ASSERT_FALSE(scratch.path().empty());
  const Programs programs = Programs::built();
  std::unique_ptr<ChildProcess> host, talker;
  std::string folder;
  Standin standin(programs, scratch.path() + "standin.log");
  const FailedRunDump dump(scratch, standin, {&host, &talker}, folder);

  std::string error;
  ASSERT_TRUE(standin.start(&error)) << error;
  const std::string channel = "e2e-jump";
  ASSERT_TRUE(startJoinedRecorder(programs, standin, scratch.path(), channel, &host, &folder, &error)) << error;

  // Six seconds of tone; after three the timestamps go back 160000 (3.3 s at 48 kHz).
  TalkerOptions t;
  t.app_id = kAppId;
  t.channel = channel;
  t.lookup = standin.lookup();
  t.uid = kJumpTalkerUid;
  t.video = "none";
  t.tone_hz = kJumpToneHz;
  t.duration_s = 6;
  t.extra_args = {"--audio-ts-jump-back", "160000"};
  talker = startTalker(programs, t, scratch.path() + "talker.log", &error);
  ASSERT_TRUE(talker) << error;
  const int talked = talker->wait(kDefaultWaitMs + 10000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(talked)) << ChildProcess::statusText(talked);
  EXPECT_NE(talker->output().find("audio timestamps go back by 160000"), std::string::npos);

  const int left = host->stop(20000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(left)) << ChildProcess::statusText(left);

  tavro::tools::CheckRequest request;
  request.folder = folder;
  request.toneHz[kJumpTalkerUid] = kJumpToneHz;
  request.maxToneGapMs[kJumpTalkerUid] = 200;
  std::string report;
  EXPECT_TRUE(tavro::tools::checkRecording(request, &report)) << report;
}

}  // namespace
}  // namespace corvane_e2e
