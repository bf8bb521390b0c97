// Two engines in two processes (p2p_test_child) in one communication channel with channel mode 3,
// through the loopback lookup, media-server, ICE and report stand-ins of this process: they find
// each other through the ICE stand-in, connect directly, and A's video and B's data-stream NAKs
// go on the peer path instead of the media server until a third user joins the channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/p2p_protocol.h"
#include "call_engine/vos_protocol.h"
#include "common/packer.h"
#include "e2e_support.h"
#include "ice/ice_standin.h"
#include "report/report_standin.h"
#include "talker.h"
#include "tests/talker_test_config.h"
#include "vocs/tests/standin_pair.h"
#include "vocs/vocs_responder.h"

namespace tavro {
namespace rtc {
namespace {

using corvane_e2e::ChildProcess;
using corvane_e2e::waitUntil;

constexpr int kTwoProcessWaitMs = 40000;
constexpr char kTwoProcessChannel[] = "p2p-two-process";
constexpr char kTwoProcessIceIp[] = "127.0.96.61";
constexpr uint32_t kUidA = 1001;
constexpr uint32_t kUidB = 1002;

std::vector<std::string> outputLines(const ChildProcess& child, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(child.output());
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

size_t outputCount(const ChildProcess& child, const std::string& prefix) { return outputLines(child, prefix).size(); }

// Where text first appears in the child's output; npos when it has not.
size_t outputAt(const ChildProcess& child, const std::string& text) { return child.output().find(text); }

// The sequence number of a "cm: video ... seq=N ..." line.
uint16_t seqOfLine(const std::string& line) {
  const size_t at = line.find(" seq=");
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(line.substr(at + 5)));
}

// The sequence numbers of the video the media server received.
std::vector<uint16_t> vosVideoSeqs(const standin::VosStandin& vos) {
  std::vector<uint16_t> out;
  for (const auto& r : vos.received()) {
    if (r.uri != protocol::PVideoData3::URI) continue;
    commons::unpacker u(r.bytes.data(), static_cast<uint16_t>(r.bytes.size()), 2);
    protocol::PVideoData3 v;
    v.unmarshall(u);
    if (!u.failed()) out.push_back(v.seq);
  }
  return out;
}

// The value after key (up to the next space) in line; empty when absent.
std::string fieldOf(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size();
  return line.substr(from, line.find(' ', from) - from);
}

// The records of uri from the client uid that hold every one of parts, as the report stand-in
// logged them: copies of one record (its join id and sequence number) count once.
size_t reportCount(const std::string& logPath, int uri, uint32_t uid, const std::vector<std::string>& parts = {}) {
  std::ifstream in(logPath);
  std::set<std::string> records;
  const std::string uriText = " uri=" + std::to_string(uri) + " ";
  const std::string uidText = " uid=" + std::to_string(uid) + ",";
  for (std::string line; std::getline(in, line);) {
    if (line.find("[report] ") == std::string::npos || line.find(uriText) == std::string::npos ||
        line.find(uidText) == std::string::npos) {
      continue;
    }
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) records.insert(fieldOf(line, " join=") + "/" + fieldOf(line, "[report] seq="));
  }
  return records.size();
}

class P2PTwoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ReportStandinConfig config;
    config.reportPort = 0;
    config.lbsPort = 0;
    config.uploadPort = 0;
    config.logPath = dir_.path() + "report.log";
    config.uploadDir = dir_.path();
    report_.reset(new standin::ReportStandin(config));
    ASSERT_EQ(0, report_->start());
    ASSERT_EQ(0, ice_.start());
  }
  void TearDown() override {
    if (HasFailure()) {
      dir_.keep();
      std::printf("outputs kept in %s\n", dir_.path().c_str());
    }
  }

  std::unique_ptr<ChildProcess> startClient(const char* name, uint32_t uid, std::vector<std::string> extra) {
    std::vector<std::string> argv{P2P_TEST_CHILD,
                                  "--lookup-port", std::to_string(standIns_.vocs->port()),
                                  "--report-port", std::to_string(report_->reportPort()),
                                  "--lbs-port", std::to_string(report_->lbsPort()),
                                  "--ice-key", protocol::iceListKey(standin::cidFor(kTwoProcessChannel)),
                                  "--ice-ip", kTwoProcessIceIp,
                                  "--channel", kTwoProcessChannel,
                                  "--uid", std::to_string(uid),
                                  "--dir", dir_.path() + name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(argv, dir_.path() + name + ".out", {}, &error);
    EXPECT_TRUE(child) << error;
    return child;
  }

  std::string reportLog() const { return dir_.path() + "report.log"; }

  corvane_e2e::ScratchDir dir_{"p2p-two-process"};
  standin::testing::StandIns standIns_;
  std::unique_ptr<standin::ReportStandin> report_;
  standin::IceStandin ice_{kTwoProcessIceIp};
};

TEST_F(P2PTwoProcess, VideoAndNaksTakeThePeerPathUntilAThirdUserJoins) {
  std::unique_ptr<ChildProcess> a = startClient("a", kUidA, {"--send-video", "--send-stream", "--hold-stream", "3"});
  std::unique_ptr<ChildProcess> b = startClient("b", kUidB, {});
  ASSERT_TRUE(a && b);

  // Both connect directly and tell their call managers on link 9, before any pong made the
  // channel good.
  for (ChildProcess* c : {a.get(), b.get()}) {
    SCOPED_TRACE(c == a.get() ? "A" : "B");
    ASSERT_FALSE(c->waitForLine("connected to peer", kTwoProcessWaitMs).empty()) << c->output();
    EXPECT_EQ(0u, c->waitForLine("connected to peer").find("log: [ch9] ")) << c->waitForLine("connected to peer");
    EXPECT_TRUE(c->waitForOutput("cm: onLinkStatusChanged(9,0) good=0\n", kTwoProcessWaitMs));
    EXPECT_TRUE(c->waitForOutput("cm: onJoinChannelSuccess(9) good=0\n", kTwoProcessWaitMs));
    EXPECT_EQ(1u, outputCount(*c, "cm: onJoinChannelSuccess("));
  }

  // Good only after the first pong of the peer.
  ASSERT_TRUE(a->waitForOutput("p2p: good=1", kTwoProcessWaitMs)) << a->output();
  ASSERT_NE(std::string::npos, outputAt(*a, " on pong "));
  EXPECT_LT(outputAt(*a, " on pong "), outputAt(*a, "p2p: good=1"));
  EXPECT_LT(outputAt(*a, "connected to peer"), outputAt(*a, "p2p: good=1"));

  // A's video reaches B's call manager under link 9 without the media-server bit, and none of it
  // goes through the media server meanwhile.
  const std::string fromA = "cm: video link=9 uid=" + std::to_string(kUidA) + " vos=0 ";
  ASSERT_TRUE(waitUntil([&] { return outputCount(*b, fromA) >= 30; }, kTwoProcessWaitMs)) << b->output();
  std::vector<std::string> direct = outputLines(*b, "cm: video ");
  for (const std::string& line : direct) EXPECT_EQ(0u, line.find(fromA)) << line;
  const uint16_t first = seqOfLine(direct.front());
  const uint16_t last = seqOfLine(direct.back());
  std::set<uint16_t> directSeqs;
  for (const std::string& line : direct) directSeqs.insert(seqOfLine(line));
  for (uint16_t seq : vosVideoSeqs(*standIns_.vos)) {
    EXPECT_GT(static_cast<uint16_t>(seq - first), static_cast<uint16_t>(last - first))
        << "seq " << seq << " went through the media server while the peer path carried " << first << " to " << last;
    EXPECT_EQ(0u, directSeqs.count(seq)) << seq;
  }

  // A stream message lost on the peer path: B asks for it on the peer path too.
  ASSERT_TRUE(a->waitForOutput("p2p: held stream seq=", kTwoProcessWaitMs)) << a->output();
  ASSERT_TRUE(b->waitForOutput("p2p: nak peer=" + std::to_string(kUidA) + " rc=0", kTwoProcessWaitMs)) << b->output();
  EXPECT_TRUE(a->waitForOutput("unrecognized uri " + std::to_string(protocol::PStreamMessageNak::URI) + " from server",
                               kTwoProcessWaitMs));
  EXPECT_EQ(0u, standIns_.vos->count(protocol::PStreamMessageNak::URI));

  // The reports of the peer path, one of each.
  const std::string log = reportLog();
  const std::vector<std::pair<int, std::vector<std::string>>> reports = {
      {1016, {}}, {1014, {}}, {1012, {}}, {1015, {}}, {1013, {}}, {1018, {"status=1,"}}, {1019, {"code=20,"}}};
  for (uint32_t uid : {kUidA, kUidB}) {
    for (const auto& r : reports) {
      EXPECT_TRUE(waitUntil([&] { return reportCount(log, r.first, uid, r.second) >= 1; }, kTwoProcessWaitMs))
          << "uid " << uid << " uri " << r.first;
    }
  }

  // A third user: the peer path is no longer good, and A's video returns to the media server.
  const size_t vosVideoBefore = standIns_.vos->count(protocol::PVideoData3::URI);
  talker::TalkerConfig config = talker::testing::LoopbackTalkerConfig(standIns_, kTwoProcessChannel);
  config.video = talker::TalkerVideo::kNone;
  config.durationMs = 60000;
  talker::Talker third(config);
  std::thread thirdThread([&third] { third.run(); });
  EXPECT_TRUE(a->waitForOutput("p2p: good=0", kTwoProcessWaitMs));
  EXPECT_TRUE(waitUntil([&] { return reportCount(log, 1018, kUidA, {"status=0,"}) >= 1; }, kTwoProcessWaitMs));
  EXPECT_TRUE(waitUntil([&] { return standIns_.vos->count(protocol::PVideoData3::URI) >= vosVideoBefore + 25; },
                        kTwoProcessWaitMs));

  EXPECT_EQ(1u, reportCount(log, 1018, kUidA, {"status=0,"}));

  // Leaving ends both cleanly; each report of the peer path came once.
  for (ChildProcess* c : {a.get(), b.get()}) {
    EXPECT_TRUE(ChildProcess::exitedWithZero(c->stop())) << c->output();
    EXPECT_NE(std::string::npos, c->output().find("\nleft\n"));
  }
  third.stop();
  thirdThread.join();
  for (uint32_t uid : {kUidA, kUidB}) {
    for (const auto& r : reports) EXPECT_EQ(1u, reportCount(log, r.first, uid, r.second)) << "uid " << uid << " uri " << r.first;
  }
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
