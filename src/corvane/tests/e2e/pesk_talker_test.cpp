// A talker sending its tone as PESK (32 kHz, 18000 bit/s, the media engine's own encoder) through
// the loopback stand-in, recorded end to end by the shipped recorder: the recorder takes the
// payload type from the packets, decodes them and records the tone at its frequency.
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

constexpr uint32_t kPeskTalkerUid = 1201;
constexpr double kPeskToneHz = 523;

TEST(PeskTalkerChannel, ToneSentAsPeskIsRecordedAtItsFrequency) {
  ScratchDir scratch("corvane-e2e-pesk");
  ASSERT_FALSE(scratch.path().empty());
  const Programs programs = Programs::built();
  std::unique_ptr<ChildProcess> host, talker;
  std::string folder;
  Standin standin(programs, scratch.path() + "standin.log");
  const FailedRunDump dump(scratch, standin, {&host, &talker}, folder);

  std::string error;
  ASSERT_TRUE(standin.start(&error)) << error;
  const std::string channel = "e2e-pesk";
  ASSERT_TRUE(startJoinedRecorder(programs, standin, scratch.path(), channel, &host, &folder, &error)) << error;

  TalkerOptions t;
  t.app_id = kAppId;
  t.channel = channel;
  t.lookup = standin.lookup();
  t.uid = kPeskTalkerUid;
  t.video = "none";
  t.tone_hz = kPeskToneHz;
  t.duration_s = 5;
  t.extra_args = {"--audio-codec", "pesk"};
  talker = startTalker(programs, t, scratch.path() + "talker.log", &error);
  ASSERT_TRUE(talker) << error;
  const int talked = talker->wait(kDefaultWaitMs + 10000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(talked)) << ChildProcess::statusText(talked);

  const int left = host->stop(20000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(left)) << ChildProcess::statusText(left);

  tavro::tools::CheckRequest request;
  request.folder = folder;
  request.toneHz[kPeskTalkerUid] = kPeskToneHz;
  // Decoded all along, not concealed: no gap in the tone.
  request.maxToneGapMs[kPeskTalkerUid] = 200;
  std::string report;
  EXPECT_TRUE(tavro::tools::checkRecording(request, &report)) << report;
}

}  // namespace
}  // namespace corvane_e2e
