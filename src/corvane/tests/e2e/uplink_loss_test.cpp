// The shipped recorder joins a live channel as audience while a broadcaster's media server misses
// 2 % of the broadcaster's video uplink. The broadcaster is a real engine in this process over the
// recording media engine, fed the talker's x264 and Opus packets by the scripted sender; the
// loopback lookup and media servers run here too, so the misses can be chosen. The broadcaster
// answers the server's requests from its sent-packet cache, the server relays the answers, and
// the recorder's MP4 holds exactly the elementary stream that was sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "call_engine/vos_protocol.h"
#include "common/log.h"
#include "e2e_support.h"
#include "recording_check.h"
#include "scripted_sender.h"
#include "vocs/tests/standin_pair.h"

namespace corvane_e2e {
namespace {

namespace p = tavro::rtc::protocol;
using tavro::rtc::testing::FakeMediaEngine;
using tavro::rtc::testing::ScriptedEngine;
using tavro::rtc::testing::ScriptedSender;
using tavro::rtc::testing::ScriptedSenderConfig;

constexpr uint32_t kBroadcasterUid = 1001;
constexpr int kSendMs = 8000;
constexpr char kUplinkLossChannel[] = "e2e-uplink-loss";

// The numbers of the broadcaster's video the media server misses: one in fifty.
std::set<uint16_t> twoPercent() {
  std::set<uint16_t> seqs;
  for (uint32_t seq = 25; seq < 20000; seq += 50) seqs.insert(static_cast<uint16_t>(seq));
  return seqs;
}

// The numbers the media server received answers for, each with how often.
std::map<uint16_t, int> answeredSeqs(const tavro::standin::VosStandin& vos) {
  std::map<uint16_t, int> out;
  for (const auto& r : vos.received()) {
    if (r.uri != p::PVideoRexferRes4::URI) continue;
    tavro::commons::unpacker u(r.bytes.data(), static_cast<uint16_t>(r.bytes.size()), 2);
    p::PVideoRexferRes4 a;
    a.unmarshall(u);
    if (!u.failed()) ++out[a.seq];
  }
  return out;
}

TEST(UplinkLoss, TheRecordersMp4HoldsTheBroadcastersStreamWhileTwoPercentOfItsVideoIsMissed) {
  tavro::commons::log_config::set_log_filters(0x0E);
  ScratchDir scratch("corvane-e2e-uplink");
  ASSERT_FALSE(scratch.path().empty());
  const Programs programs = Programs::built();
  tavro::standin::testing::StandIns s;
  tavro::standin::VosStandinHooks hooks;
  const std::set<uint16_t> missed = twoPercent();
  hooks.askVideoSeqs = missed;
  s.vos->setHooks(hooks);
  const std::string lookup = "127.0.0.1:" + std::to_string(s.vocs->port());

  RecorderOptions o;
  o.app_id = tavro::rtc::testing::kAppId;  // the broadcaster's engine is made with it
  o.channel = kUplinkLossChannel;
  o.lookup = lookup;
  o.root_dir = scratch.path() + "recordings";
  o.live = true;
  std::string error;
  std::unique_ptr<ChildProcess> host = startRecorder(programs, o, scratch.path() + "host.log", &error);
  ASSERT_TRUE(host) << error;
  const std::string folder = recordingFolder(*host);
  ASSERT_FALSE(folder.empty()) << host->output();
  auto evidence = [&] {
    scratch.keep();
    return "files kept in " + scratch.path() + "\nhost:\n" + host->output() + "\nrecorder log:\n" + recorderLog(folder);
  };
  ASSERT_TRUE(waitForRecorderJoin(folder, kUplinkLossChannel)) << evidence();

  ScriptedEngine engine;
  ASSERT_TRUE(engine.start(s.vocs->port(), true));
  ASSERT_TRUE(engine.join(kUplinkLossChannel, kBroadcasterUid)) << ::testing::PrintToString(engine.host().lines());
  ASSERT_TRUE(waitUntil([] {
    FakeMediaEngine& f = FakeMediaEngine::instance();
    std::lock_guard<std::mutex> g(f.lock());
    return f.listener != nullptr && f.transport != nullptr;
  }));
  ASSERT_TRUE(host->waitForOutput("onUserJoined: uid " + std::to_string(kBroadcasterUid))) << evidence();

  ScriptedSender sender(FakeMediaEngine::instance(), ScriptedSenderConfig());
  sender.start(kSendMs);
  ASSERT_TRUE(waitUntil([&] { return sender.done(); }, kSendMs + kDefaultWaitMs));
  sender.stop();
  const size_t sent = sender.videoPacketCount();
  std::set<uint16_t> expected;
  for (uint16_t seq : missed) {
    if (seq < sent) expected.insert(seq);
  }
  ASSERT_GE(expected.size(), 3u) << sent << " video packets sent";
  // Every missed number is answered before the broadcaster leaves.
  std::map<uint16_t, int> answered;
  EXPECT_TRUE(waitUntil([&] {
    answered = answeredSeqs(*s.vos);
    for (uint16_t seq : expected) {
      if (answered.count(seq) == 0) return false;
    }
    return true;
  })) << ::testing::PrintToString(answered) << " of " << ::testing::PrintToString(expected);
  EXPECT_TRUE(engine.leave());
  EXPECT_TRUE(host->waitForOutput("onUserOffline: uid " + std::to_string(kBroadcasterUid))) << evidence();
  const int status = host->stop(20000);
  EXPECT_TRUE(ChildProcess::exitedWithZero(status)) << status;

  const std::string sentPath = scratch.path() + "sent-" + std::to_string(kBroadcasterUid) + ".h264";
  const std::string stream = sender.elementaryStream();
  FILE* f = std::fopen(sentPath.c_str(), "wb");
  ASSERT_TRUE(f != nullptr);
  ASSERT_EQ(stream.size(), std::fwrite(stream.data(), 1, stream.size(), f));
  ASSERT_EQ(0, std::fclose(f));
  // The info, h264 and tone verdicts: the MP4's elementary stream equals the bytes sent, and the
  // Opus tone came through too.
  tavro::tools::CheckRequest request;
  request.folder = folder;
  request.h264 = {{kBroadcasterUid, sentPath}};
  request.toneHz = {{kBroadcasterUid, ScriptedSenderConfig().toneHz}};
  std::string report;
  EXPECT_TRUE(tavro::tools::checkRecording(request, &report)) << report;
  EXPECT_NE(report.find("PASS h264"), std::string::npos) << report;
  if (HasFailure()) std::fprintf(stderr, "%s\n", evidence().c_str());
}

}  // namespace
}  // namespace corvane_e2e
