// The talker program as the end-to-end runs start it: options, the channel key from a file, and
// the video and audio records that hold exactly what was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_engine/vos_protocol.h"
#include "media_sources/media_sources.h"
#include "test_support.h"
#include "vocs/vocs_standin.h"
#include "vos/vos_standin.h"

namespace tavro {
namespace talker {
namespace {

using corvane_test::runProgram;

TEST(TalkerProgram, SendsVp8AndOpusAndRecordsThemWithTheKeyFromAFile) {
  standin::TicketKey key = standin::TicketKey::generate();
  standin::VosStandinConfig vosConfig;
  vosConfig.ticketKey = key;
  vosConfig.logPath = "/dev/null";
  standin::VosStandin vos(vosConfig);
  ASSERT_EQ(vos.start(), 0);
  standin::VocsStandinConfig vocsConfig;
  vocsConfig.ticketKey = key;
  vocsConfig.logPath = "/dev/null";
  vocsConfig.vos = {{"127.0.0.1", vos.port()}};
  standin::VocsStandin vocs(vocsConfig);
  ASSERT_EQ(vocs.start(), 0);

  corvane_test::TempDir dir;
  corvane_test::writeFile(dir.file("key"), "secret-channel-key\n");
  const std::string record = dir.file("sent.ivf");
  const std::string audioRecord = dir.file("sent.ogg");
  corvane_test::ProgramResult r =
      runProgram({TALKER_PROGRAM, "--app-id", "0123456789abcdef0123456789abcdef", "--channel", "program-test",
                  "--lookup", "127.0.0.1:" + std::to_string(vocs.port()), "--channel-key-file", dir.file("key"),
                  "--video", "vp8", "--size", "320x180", "--fps", "10", "--duration", "1.5", "--tone", "300",
                  "--record-video", record, "--record-audio", audioRecord, "--quiet"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<standin::VocsRequestRecord> requests = vocs.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].key, "secret-channel-key");
  EXPECT_EQ(requests[0].channelName, "program-test");
  EXPECT_EQ(vos.count(rtc::protocol::PQuitVos::URI), 2u);

  // The record decodes, picture by picture in order, to the frame numbers drawn.
  std::vector<corvane_test::DecodedPicture> pictures;
  ASSERT_TRUE(corvane_test::decodeVideoFrames(record, &pictures));
  ASSERT_GE(pictures.size(), 10u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(media_sources::FrameNumberPicture::Read(pictures[i].planes[0].data(), pictures[i].width,
                                                      pictures[i].width, pictures[i].height),
              static_cast<int64_t>(i));
  }

  // The audio record: one Ogg Opus packet per audio packet the media server got, 20 ms apart,
  // decoding to the tone sent.
  std::vector<corvane_test::PacketInfo> packets;
  std::vector<corvane_test::StreamInfo> streams;
  ASSERT_TRUE(corvane_test::readPackets(audioRecord, &packets, &streams));
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].codec, "opus");
  EXPECT_EQ(streams[0].sample_rate, 48000);
  EXPECT_EQ(streams[0].channels, 1);
  EXPECT_EQ(packets.size(), vos.count(rtc::protocol::PAudioData_v2::URI));
  ASSERT_GE(packets.size(), 70u);
  for (size_t i = 1; i < packets.size(); ++i) {
    EXPECT_NEAR((packets[i].pts - packets[i - 1].pts) * packets[i].time_base, 0.020, 1e-6) << i;
  }
  std::vector<float> samples;
  int rate = 0;
  ASSERT_TRUE(corvane_test::decodeAudio(audioRecord, &samples, &rate));
  EXPECT_NEAR(static_cast<double>(samples.size()) / rate, packets.size() * 0.020, 0.021);
  // The encoder's first 20 ms settle in; the rest is the tone.
  samples.erase(samples.begin(), samples.begin() + rate / 50);
  EXPECT_NEAR(corvane_test::zeroCrossingFrequency(samples, rate), 300.0, 2.0);
  vocs.stop();
  vos.stop();
}

// The talker's output, standard error included (runProgram drops it).
corvane_test::ProgramResult runTalkerShowingErrors(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", TALKER_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

// The key is never taken from the command line, under any spelling getopt would take for the key
// file's option, and what is refused is never shown.
TEST(TalkerProgram, RefusesTheChannelKeyOnTheCommandLineWithoutShowingIt) {
  const std::string secret = "s3cret-Key-value";
  struct Case {
    std::vector<std::string> options;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--channel-key", secret}, "--channel-key is refused"},
      {{"--channel-key=" + secret}, "--channel-key is refused"},
      // Abbreviations of --channel-key-file (and of any option) are refused, not read as the file.
      {{"--channel-key-", secret}, "full names only"},
      {{"--channel-key-fi=" + secret}, "full names only"},
      {{"--chan", secret}, "full names only"},
      {{"--no-such-option=" + secret}, "full names only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.options[0]);
    corvane_test::ProgramResult r = runTalkerShowingErrors(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  }
  // The key file's option by its full name names the file it could not read.
  corvane_test::TempDir dir;
  corvane_test::ProgramResult r = runTalkerShowingErrors(
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--channel-key-file", dir.file("missing")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("cannot read the channel key file " + dir.file("missing")), std::string::npos) << r.out;
}

TEST(TalkerProgram, RefusesBadOptionsBeforeJoining) {
  const std::vector<std::vector<std::string>> cases = {
      {"--app-id", "a", "--channel", "c"},
      {"--app-id", "a", "--channel", "c", "--lookup", "localhost:9"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:0"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--video", "h265"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--web-interop"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--size", "321x180"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--channel-key-file", "/nonexistent/key"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--no-audio", "--record-audio", "a.ogg"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--live", "--unified"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--data-stream", "sometimes"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--data-stream", "reliable",
       "--data-stream-number", "6"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--data-skip", "2,,3"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--audio-ts-jump-back", "0"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--no-audio", "--audio-ts-jump-back",
       "160000"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--audio-codec", "g729"},
      {"--app-id", "a", "--channel", "c", "--lookup", "127.0.0.1:9", "--audio-codec", "pesk", "--record-audio",
       "a.ogg"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> argv = {TALKER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.back());
    EXPECT_EQ(runProgram(argv).status, 2);
  }
}

}  // namespace
}  // namespace talker
}  // namespace tavro
