// The call context and call manager inside a running engine: started through the C exports, with
// doubles in the maker table, every step run on "RtcEngineThread" through runOnWorkerThread.
#include "call_engine/call_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IPacketObserver.h"
#include "call_doubles.h"
#include "call_engine/broadcast_protocol.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_peer_context.h"
#include "call_engine/cmd_sei_layout.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/sync_data_set.h"
#include "call_engine/vos_controller.h"
#include "call_engine/vos_protocol.h"
#include "call_engine/vos_selector.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "log_capture.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_parameters.h"
#include "recording_host.h"
#include "eventually.h"
#include "temp_dir.h"
#include "call_context_test_fixture.h"

namespace tavro {
namespace rtc {
namespace {

const char kChildDataDirEnv[] = "TAVRO_CALL_CHILD_DATA_DIR";

// ---- Call control --------------------------------------------------------------------------------

TEST_F(CallContextTest, StartCallChecksKeyNameAndStateInThatOrder) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(-101, e.join("", ""));
  EXPECT_TRUE(e.host.waitForLine("onError(101,null)"));
  EXPECT_EQ(-102, e.join("key", ""));
  EXPECT_TRUE(e.host.waitForLine("onError(102,null)"));
  EXPECT_EQ(-18, e.leave());
  EXPECT_TRUE(e.host.waitForLine("onError(18,null)"));

  EXPECT_EQ(0, e.join("key", "room", 7));
  EXPECT_EQ(-17, e.join("key", "other"));
  EXPECT_TRUE(e.host.waitForLine("onError(17,null)"));
  EXPECT_TRUE(log_.contains("failed to join channel due to NOT in IDLE"));
  // The first call goes on.
  EXPECT_EQ(CallContext::Config::kInCall, e.runInt([](CallContext& c) { return int(c.callState()); }));
  {
    std::lock_guard<std::mutex> g(e.world.m);
    ASSERT_EQ(1u, e.world.joins.size());  // signal 0 handed the lookup the command
    EXPECT_EQ("room", e.world.joins[0].channelName);
    EXPECT_EQ(7u, e.world.joins[0].uid);
    EXPECT_EQ(1, e.world.reportersMade);
  }
  EXPECT_TRUE(log_.contains("[cm] emit join channel signal, size=1"));
  EXPECT_EQ(0, e.leave());
  EXPECT_EQ(0, e.join());
  EXPECT_EQ(0, e.leave());

  // Each call logs the app ID masked but for 2 + 2 characters and a fresh 32-hex sid.
  std::regex begin("\\*\\*\\*CALL BEGIN: appid:'01\\*{28}ef' cname:'room' info:'' sid:'([0-9A-F]{32})'");
  std::set<std::string> sids;
  for (const auto& line : log_.lines()) {
    std::smatch m;
    if (std::regex_search(line.text, m, begin)) sids.insert(m[1]);
    EXPECT_EQ(std::string::npos, line.text.find(kAppId)) << line.text;
  }
  EXPECT_EQ(2u, sids.size());
}

TEST_F(CallContextTest, EchoTestRaisesSignalsFourAndFiveAndEndsAsEchoTest) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(-5, e.runInt([](CallContext& c) { return c.stopEchoTest(); }));
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return c.startEchoTest(); }));
  EXPECT_EQ(-5, e.runInt([](CallContext& c) { return c.startEchoTest(); }));
  EXPECT_EQ(-18, e.leave());
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return c.stopEchoTest(); }));
  std::lock_guard<std::mutex> g(e.world.m);
  EXPECT_EQ(1, e.world.echoStarts);
  EXPECT_EQ(1, e.world.leaves);
  EXPECT_EQ(0, e.world.reportersMade);  // no reporter for an echo test
  EXPECT_TRUE(log_.contains("***ECHO TEST END"));
  EXPECT_FALSE(log_.contains("***CALL END"));
}

TEST_F(CallContextTest, JoinEndsTheOldStatisticsBeforeMakingTheNew) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  std::vector<int> live;
  e.run([&live, &e](CallContext& c) {
    protocol::CmdJoinChannel cmd;
    cmd.channelKey = "k";
    cmd.channelName = "again";
    // A second join on the same manager: the old statistics go first.
    rtcObjectMakers().callStat = [&live, &e](CallContext&) {
      {
        std::lock_guard<std::mutex> g(e.world.m);
        live.push_back(e.world.statsLive);
      }
      return new testing::StatDouble(e.world);
    };
    c.callManager()->joinChannel(cmd);
  });
  ASSERT_EQ(1u, live.size());
  EXPECT_EQ(0, live[0]);
  EXPECT_EQ(0, e.leave());
  std::lock_guard<std::mutex> g(e.world.m);
  EXPECT_EQ(0, e.world.statsLive);
}

// A last-mile test switched on during a call (where it may not run) starts when the call ends,
// also when the engine is released in the call: that test goes before the call's parameters do.
TEST_F(CallContextTest, ReleaseInACallEndsTheLastMileTestThatTheCleanupStarted) {
  struct Tests {
    std::mutex m;
    int made = 0;
    int ended = 0;
    int endedWithParameters = 0;
  };
  struct TestDouble : ILastMileTest {
    TestDouble(RtcContext& rtc, Tests& t) : rtc_(rtc), tests_(t) {
      std::lock_guard<std::mutex> g(tests_.m);
      ++tests_.made;
    }
    ~TestDouble() override {
      bool withParameters = rtc_.parameters().findHandler("rtc.lastmile_test") != nullptr;
      std::lock_guard<std::mutex> g(tests_.m);
      ++tests_.ended;
      if (withParameters) ++tests_.endedWithParameters;
    }
    int quality() const override { return 0; }
    int secondValue() const override { return -1; }
    RtcContext& rtc_;
    Tests& tests_;
  };
  Tests tests;
  rtcObjectMakers().lastMileTest = [&tests](CallContext& c) -> ILastMileTest* {
    return new TestDouble(c.rtcContext(), tests);
  };
  {
    CallEngine e(data_.path());
    ASSERT_TRUE(e.started);
    ASSERT_EQ(0, e.join());
    ASSERT_EQ(0, e.set("{\"rtc.lastmile_test\":true}"));
    {
      std::lock_guard<std::mutex> g(tests.m);
      EXPECT_EQ(0, tests.made);  // a broadcaster's call: no test
    }
    e.release();
  }
  rtcObjectMakers().lastMileTest = nullptr;
  std::lock_guard<std::mutex> g(tests.m);
  EXPECT_EQ(1, tests.made);
  EXPECT_EQ(1, tests.ended);
  EXPECT_EQ(1, tests.endedWithParameters);
}

// ---- Departure notice ----------------------------------------------------------------------------

TEST_F(CallContextTest, LeaveSendsFourQuitsAndOneCompatibleUnlessQuietOrCrowded) {
  struct Case {
    int clientType;
    int peers;
    size_t quits;
    size_t compat;
  } cases[] = {{1, 3, 4, 1}, {1, 21, 0, 0}, {3, 3, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE("client type " + std::to_string(k.clientType) + " peers " + std::to_string(k.peers));
    CallEngine e(data_.path());
    ASSERT_TRUE(e.started);
    e.setPeers(k.peers);
    EXPECT_EQ(0, e.set("{\"rtc.client_type\":" + std::to_string(k.clientType) + "}"));
    ASSERT_EQ(0, e.join());
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(0, e.leave());
    auto took = std::chrono::steady_clock::now() - before;
    auto sent = e.world.sent();
    auto compat = e.world.sentCompat();
    ASSERT_EQ(k.quits, sent.size());
    EXPECT_EQ(k.compat, compat.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ("06 00 05 00 00 00", hexOfBytes(sent[i].frame));
      EXPECT_TRUE(sent[i].quit);
      if (i > 0) EXPECT_GE(sent[i].at - sent[i - 1].at, std::chrono::milliseconds(75));
    }
    if (k.compat) {
      EXPECT_EQ("06 00 05 00 00 00", hexOfBytes(compat[0].frame));
      EXPECT_GE(compat[0].at - sent.back().at, std::chrono::milliseconds(75));
    }
    if (k.quits == 0) EXPECT_LT(took, std::chrono::milliseconds(300));  // no 4 x 80 ms sleep
    std::lock_guard<std::mutex> g(e.world.m);
    EXPECT_EQ(1, e.world.leaves);  // signal 5 all the same
    // The links read what their sockets hold after the quits and before the engines stop.
    ASSERT_EQ(1u, e.world.pendingReads.size());
    EXPECT_EQ(0, e.world.pendingReads[0].first);
    EXPECT_EQ(k.quits, e.world.pendingReads[0].second);
  }
}

// ---- Mute notices on the compatible path --------------------------------------------------------

// A mute change goes out on the compatible path at once and twice more, 2 s apart; a change that
// replaces it before its repeats are spent ends the older notice.
TEST_F(CallContextTest, MuteNoticeRepeatsTwiceAndAReplacedNoticeSendsNothingMore) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(0, e.set("{\"rtc.client_type\":1}"));
  ASSERT_EQ(0, e.join());
  e.host.clear();
  {
    EngineLoopMarks marks(e);
    e.run([&marks](CallContext& c) {
      RtcParameters& p = c.rtcContext().parameters();
      p.onSetParameters("{\"rtc.audio.mute_me\":true}", false, true);
      p.onSetParameters("{\"rtc.audio.mute_me\":false}", false, true);
      // Past the unmute notice's last repeat (4 s) and its end (6 s).
      marks.arm(c, "mark.after_repeats", 6500);
    });
    ASSERT_TRUE(e.host.waitForLine("onApiCallExecuted(mark.after_repeats,0)"));
  }
  std::vector<std::string> frames;
  for (const SentFrame& f : e.world.sentCompat()) frames.push_back(hexOfBytes(f.frame));
  const std::string mute = "06 00 01 00 00 00";
  const std::string unmute = "06 00 06 00 00 00";
  EXPECT_EQ((std::vector<std::string>{mute, unmute, unmute, unmute}), frames);
  EXPECT_EQ(0, e.leave());
}

// ---- Session cache through real files ------------------------------------------------------------

// Runs only inside the child started by the test below: joins and waits to be killed.
TEST(CallSessionChild, JoinAndWaitToBeKilled) {
  const char* dir = std::getenv(kChildDataDirEnv);
  if (!dir) GTEST_SKIP() << "runs only as the child of SessionOfAKilledProcessIsReportedAtTheNextJoin";
  CallEngine e(dir);
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  std::string marker = std::string(dir) + "/joined";
  FILE* f = std::fopen(marker.c_str(), "w");
  if (f) std::fclose(f);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(CallContextTest, SessionOfAKilledProcessIsReportedAtTheNextJoin) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(kChildDataDirEnv, data_.path().c_str(), 1);
    execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=CallSessionChild.JoinAndWaitToBeKilled",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string marker = data_.file("joined");
  bool joined = eventually([&] { return access(marker.c_str(), F_OK) == 0; }, 60000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(joined);

  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  std::regex line("\\[cm\\] session '[0-9A-F]{32}' was not terminated properly");
  bool found = false;
  for (const auto& l : log_.lines()) found = found || std::regex_search(l.text, line);
  EXPECT_TRUE(found);
  EXPECT_EQ(0, e.leave());
}

TEST_F(CallContextTest, LeaveBeforeTheLinkCameUpWarnsAtTheNextJoin) {
  std::string sid;
  {
    CallEngine e(data_.path());
    ASSERT_TRUE(e.started);
    ASSERT_EQ(0, e.join());
    e.run([&sid](CallContext& c) { sid = c.callId(); });
    EXPECT_EQ(0, e.leave());
    EXPECT_TRUE(log_.contains("leaving channel that was not joined yet"));
  }
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  EXPECT_TRUE(log_.contains("[cm] session '" + sid + "' was not joined successfully"));
  EXPECT_FALSE(log_.contains("was not terminated properly"));
  // A call whose link came up leaves no failed session behind.
  e.run([](CallContext& c) { c.callManager()->onLinkStatusChanged(0, 0); });
  EXPECT_EQ(0, e.leave());
  log_.clear();
  ASSERT_EQ(0, e.join());
  EXPECT_FALSE(log_.contains("was not joined successfully"));
  EXPECT_EQ(0, e.leave());

  // Nor does one whose link came up and was lost again before the leave.
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) {
    c.callManager()->onLinkStatusChanged(0, 0);
    c.callManager()->onLinkStatusChanged(0, 106);
  });
  ASSERT_EQ(0, e.runInt([](CallContext& c) { return int(c.linkUp()); }));
  log_.clear();
  EXPECT_EQ(0, e.leave());
  EXPECT_FALSE(log_.contains("leaving channel that was not joined yet"));
  ASSERT_EQ(0, e.join());
  EXPECT_FALSE(log_.contains("was not joined successfully"));
  EXPECT_EQ(0, e.leave());
}

// ---- Link status ---------------------------------------------------------------------------------

TEST_F(CallContextTest, LinkUpBroadcastsStateAndLossIsReportedOnce) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(0, e.set("{\"rtc.client_type\":1,\"rtc.connection_lost_period\":300}"));
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) { c.callManager()->onLinkStatusChanged(0, 0); });
  ASSERT_TRUE(eventually([&] { return e.world.sent().size() >= 2; }));
  auto sent = e.world.sent();
  // 12 bytes, key 0x20000; flags: video capture (0x100) on by default; then the network type.
  std::string net = hexOfBytes(std::string(1, static_cast<char>(e.runInt([](CallContext& c) { return c.networkType(); }))));
  EXPECT_EQ("0c 00 00 00 02 00 00 01 00 00 " + net + " 00", hexOfBytes(sent[0].frame));
  auto gap = sent[1].at - sent[0].at;
  EXPECT_GE(gap, std::chrono::milliseconds(2900));
  EXPECT_LT(gap, std::chrono::milliseconds(6000));
  // The flags follow the mute state at once.
  EXPECT_EQ(0, e.set("{\"rtc.audio.mute_me\":true}"));
  sent = e.world.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ("0c 00 00 00 02 00 01 01 00 00 " + net + " 00", hexOfBytes(sent.back().frame));
  EXPECT_EQ(0, e.set("{\"rtc.video.mute_me\":true}"));
  sent = e.world.sent();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ("0c 00 00 00 02 00 03 01 00 00 " + net + " 00", hexOfBytes(sent.back().frame));
  // Enabling video shows in the next periodic announcement (0x10).
  EXPECT_EQ(0, e.set("{\"rtc.video.enabled\":true}"));
  const std::string withVideo = "0c 00 00 00 02 00 13 01 00 00 " + net + " 00";
  EXPECT_TRUE(eventually([&] { return hexOfBytes(e.world.sent().back().frame) == withVideo; }));

  // A failure while the links are not joined: interrupted at once, and lost once, when the period
  // (300 ms; the default is 10000 ms) has passed. Marks of the engine's own loop stand for its
  // clock: one armed with the failure just before the loss timer is due, one three periods on.
  e.host.clear();
  {
    EngineLoopMarks marks(e);
    e.run([&marks](CallContext& c) {
      marks.arm(c, "mark.before_loss", 299);
      c.callManager()->onLinkStatusChanged(0, 106);
    });
    e.run([&marks](CallContext& c) {
      c.callManager()->onLinkStatusChanged(0, 106);
      marks.arm(c, "mark.three_periods", 900);
    });
    ASSERT_TRUE(e.host.waitForLine("onApiCallExecuted(mark.three_periods,0)"));
  }
  std::vector<std::string> seen;
  for (const auto& l : e.host.lines()) {
    if (l == "onConnectionInterrupted()" || l == "onConnectionLost()" || l.rfind("onApiCallExecuted(mark.", 0) == 0) {
      seen.push_back(l);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"onConnectionInterrupted()", "onApiCallExecuted(mark.before_loss,0)",
                                      "onConnectionLost()", "onApiCallExecuted(mark.three_periods,0)"}),
            seen);
  EXPECT_EQ(CallContext::kConnectionLost, e.runInt([](CallContext& c) { return c.connectionState(); }));

  // Status 11 (a peer path left) gives only the loss.
  e.run([](CallContext& c) { c.callManager()->onLinkStatusChanged(0, 0); });
  e.host.clear();
  e.run([](CallContext& c) { c.callManager()->onLinkStatusChanged(1, 11); });
  ASSERT_TRUE(e.host.waitForLine("onConnectionLost()"));
  EXPECT_FALSE(e.host.contains("onConnectionInterrupted()"));
  EXPECT_EQ(0, e.leave());
}

TEST_F(CallContextTest, StateAnnouncementsFollowTheClientRole) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(0, e.set("{\"rtc.client_type\":1,\"rtc.channel_profile\":1}"));
  EXPECT_EQ(0, e.set("{\"rtc.client_role\":[1,\"\"]}"));
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) { c.callManager()->onLinkStatusChanged(0, 0); });
  ASSERT_TRUE(eventually([&] { return !e.world.sent().empty(); }));
  std::string net = hexOfBytes(std::string(1, static_cast<char>(e.runInt([](CallContext& c) { return c.networkType(); }))));
  SentFrame first = e.world.sent()[0];
  EXPECT_EQ("0c 00 00 00 02 00 00 01 00 00 " + net + " 00", hexOfBytes(first.frame)) << "a broadcaster: no 0x80";
  EXPECT_FALSE(first.quit);

  // A broadcaster that became audience still announces itself for a while, now as audience (0x80,
  // muted by the role: 0x3), and the announcement counts as its departure.
  EXPECT_EQ(0, e.set("{\"rtc.client_role\":[2,\"\"]}"));
  const std::string audience = "0c 00 00 00 02 00 83 01 00 00 " + net + " 00";
  SentFrame last;
  EXPECT_TRUE(eventually([&] {
    last = e.world.sent().back();
    return hexOfBytes(last.frame) == audience;
  }));
  EXPECT_TRUE(last.quit);
  EXPECT_EQ(0, e.leave());
}

// ---- Compositing layout --------------------------------------------------------------------------

TEST_F(CallContextTest, SeiBytesComeFromTheHostFirstElseFromTheEncoderTheMakerMade) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  protocol::CmdSeiLayout layout;
  layout.canvasWidth = 640;
  layout.canvasHeight = 360;
  layout.backgroundColor = "#000000";
  protocol::PSeiRegion region;
  region.uid = 7;
  region.width = region.height = region.alpha = 1.0;
  layout.regions.push_back(region);
  CallContext* call = nullptr;

  // An empty entry: no encoder, no bytes.
  e.run([&](CallContext& c) {
    rtcObjectMakers().seiEncoder = nullptr;
    c.setSeiInfo(layout);
    call = &c;
  });
  ASSERT_NE(nullptr, call);
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return c.seiEncoder() ? 1 : 0; }));
  EXPECT_TRUE(call->getSeiInfo().empty());

  // The maker's encoder is made once and is the one that encodes.
  int made = 0;
  SeiEncoder* madeEncoder = nullptr;
  SeiEncoder* used = nullptr;
  e.run([&](CallContext& c) {
    rtcObjectMakers().seiEncoder = [&made, &madeEncoder](CallContext&) {
      ++made;
      return madeEncoder = new SeiEncoder();
    };
    c.setSeiInfo(layout);
    c.setSeiInfo(layout);
    used = c.seiEncoder();
  });
  EXPECT_EQ(1, made);
  ASSERT_NE(nullptr, madeEncoder);
  EXPECT_EQ(madeEncoder, used);

  // Asked from another thread, as the video encoder's thread asks.
  auto fromEncoder = [call] {
    std::vector<uint8_t> bytes;
    std::thread([&bytes, call] { bytes = call->getSeiInfo(); }).join();
    return bytes;
  };
  std::vector<uint8_t> bytes = fromEncoder();
  SeiEncoder::Layout decoded;
  ASSERT_TRUE(SeiEncoder::decode(bytes.data(), bytes.size(), decoded));
  EXPECT_EQ(640, decoded.canvas.width);
  ASSERT_EQ(1u, decoded.regions.size());
  EXPECT_EQ(7, static_cast<int>(decoded.regions[0].uid));

  // The host's own bytes win while it answers.
  e.host.setSeiAnswer("host layout");
  bytes = fromEncoder();
  EXPECT_EQ("host layout", std::string(bytes.begin(), bytes.end()));
  e.host.setSeiAnswer("");
  bytes = fromEncoder();
  ASSERT_TRUE(SeiEncoder::decode(bytes.data(), bytes.size(), decoded));
  EXPECT_EQ(640, decoded.canvas.width);
}

// ---- Broadcast receive ---------------------------------------------------------------------------

TEST_F(BroadcastReceiveTest, FrameLengthChecks) {
  EXPECT_TRUE(receive(std::string("\x06\x00\x01\x00\x00", 5)).empty());
  EXPECT_TRUE(log_.contains("incomplete packet: length=5"));
  EXPECT_TRUE(receive(std::string("\x09\x00\x01\x00\x00\x00\x00", 7)).empty());
  EXPECT_TRUE(log_.contains("packet length is too small: expected=9 actual=7"));
}

TEST_F(BroadcastReceiveTest, FloodsOfBadFramesGiveOneLineForEachCheck) {
  bc::PPeerState state;
  std::string cutBody = frame(state);
  cutBody.resize(cutBody.size() - 1);
  cutBody[0] = static_cast<char>(cutBody.size());  // the frame says what it holds; the body is short
  const struct {
    std::string payload;
    const char* line;
  } floods[] = {
      {std::string("\x09\x00\x01\x00\x00\x00\x00", 7), "packet length is too small: expected=9 actual=7"},
      // Shorter than a frame header, and a sub-packet whose body is short: one kind of drop.
      {std::string("\x06\x00\x01\x00\x00", 5), "incomplete packet: length="},
      {cutBody, "incomplete packet: length="},
  };
  const int flood = 200;
  const auto start = std::chrono::steady_clock::now();
  engine_->run([&](CallContext& c) {
    for (int i = 0; i < flood; ++i) {
      for (const auto& f : floods) {
        broadcast_packet_t p;
        p.uid = 9;
        p.payload = f.payload;
        c.callManager()->onRecvBroadcastPacket3(p);
      }
    }
  });
  // One line for each check, and one more for each full period a loaded machine took.
  const size_t allowed =
      1 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()) /
              commons::drop_counter::kLineMs;
  const struct {
    const char* line;
    const char* first;
  } checks[] = {
      {"packet length is too small",
       "packet length is too small: expected=9 actual=7; 1 dropped since the last line, 1 in all"},
      {"incomplete packet", "incomplete packet: length=5; 1 dropped since the last line, 1 in all"},
  };
  for (const auto& check : checks) {
    SCOPED_TRACE(check.line);
    EXPECT_GE(log_.count(check.line), 1u);
    EXPECT_LE(log_.count(check.line), allowed);
    EXPECT_TRUE(log_.contains(check.first));
  }
  EXPECT_TRUE(engine_->world.callList().empty());
}

TEST_F(BroadcastReceiveTest, DispatchTable) {
  bc::PPeerState audience;
  audience.flags = bc::PPeerState::kAudience;
  bc::PPeerState state;
  state.flags = 0x11;
  state.networkType = 2;
  bc::PVideoRtcp rtcpForMe;
  rtcpForMe.targetUid = 7;
  rtcpForMe.rtcp = "rr";
  bc::PVideoRtcp rtcpForOther;
  rtcpForOther.targetUid = 8;
  rtcpForOther.rtcp = "xx";
  protocol::PAudioData_v2 audio;
  audio.uid = 8;  // another participant's uid in the body: the audio stays the sender's (9)
  audio.seq = 3;
  audio.codec = 120;
  audio.payload = "abc";
  audio.size = 10;
  bc::PUnsupportedAudioCodec opus;
  opus.codecs = {120};
  bc::PUnsupportedAudioCodec none;
  commons::packet unknown(9, 0);

  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> calls;
  } cases[] = {
      {"quit", frame(bc::PQuit()), {"setPeerQuit 9 0"}},
      {"audience state", frame(audience), {"setPeerQuit 9 2"}},  // no chain
      {"state", frame(state), {"peer broadcast 9", "state 9 17", "network 9 2", "heartbeat 9"}},
      {"mute audio", frame(bc::PMuteAudio()), {"peer broadcast 9", "muteAudio 9 1", "heartbeat 9"}},
      {"unmute audio", frame(bc::PUnmuteAudio()), {"peer broadcast 9", "muteAudio 9 0", "heartbeat 9"}},
      {"mute video", frame(bc::PMuteVideo()), {"peer broadcast 9", "muteVideo 9 1", "heartbeat 9"}},
      {"unmute video", frame(bc::PUnmuteVideo()), {"peer broadcast 9", "muteVideo 9 0", "heartbeat 9"}},
      {"rtcp for me", frame(rtcpForMe), {"peer broadcast 9", "rtcp 9 rr", "heartbeat 9"}},
      {"rtcp for another", frame(rtcpForOther), {"peer broadcast 9", "heartbeat 9"}},
      {"audio", frame(audio),
       {"peer broadcast 9", "peer audio 9", "media audio 9 media=0 codec=120 bytes=abc", "heartbeat 9"}},
      {"opus notice", frame(opus), {"peer broadcast 9", "audio codec OPUS", "heartbeat 9"}},
      {"empty codec notice", frame(none), {"peer broadcast 9", "heartbeat 9"}},
      {"unknown key", frame(unknown), {"peer broadcast 9"}},  // no heartbeat
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.calls, receive(k.payload));
  }
}

TEST_F(BroadcastReceiveTest, RtcpInTheOldEnvelopeForAnotherUserStillMovesOwnRtcpToThatPath) {
  bc::PVideoRtcp forOther;
  forOther.targetUid = 8;
  forOther.rtcp = "xx";
  engine_->run([&forOther](CallContext& c) {
    rtc_packet_t p;
    p.uid = 9;
    p.payload = frame(forOther);
    c.callManager()->onRecvBroadcastPacket(p, false);
    c.callManager()->onSendVideoRtcpPacket(std::string("rr"), false);
  });
  EXPECT_TRUE(engine_->world.sent().empty());
  EXPECT_EQ(1u, engine_->world.sentCompat().size());
}

TEST_F(BroadcastReceiveTest, AStoppedPacketReachesNoHandler) {
  {
    std::lock_guard<std::mutex> g(engine_->world.m);
    engine_->world.peerStopsBroadcasts = true;
  }
  EXPECT_EQ(std::vector<std::string>{"peer broadcast 9"}, receive(frame(bc::PMuteAudio())));
}

TEST_F(BroadcastReceiveTest, EveryTruncationOfEverySubPacketReachesNoHandler) {
  bc::PPeerState state;
  bc::PVideoRtcp rtcp;
  rtcp.rtcp = "0123456789";
  bc::PNetOb netob;
  netob.text = "hello";
  bc::PUnsupportedAudioCodec audioCodecs;
  audioCodecs.codecs = {85, 120};
  bc::PUnsupportedVideoCodec videoCodecs;
  videoCodecs.codecs = {100};
  protocol::PAudioData_v2 audio;
  audio.payload = "abcdef";
  std::vector<std::string> frames = {frame(bc::PQuit()), frame(bc::PMuteAudio()), frame(state), frame(rtcp),
                                     frame(netob), frame(audioCodecs), frame(videoCodecs), frame(audio)};
  for (const std::string& whole : frames) {
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(hexOfBytes(whole) + " cut to " + std::to_string(n));
      // Cut bytes, declared length kept: the frame check drops it.
      std::string cut(whole.data(), n);
      std::vector<char> exact(cut.begin(), cut.end());  // exactly sized for ASan
      EXPECT_TRUE(receive(std::string(exact.begin(), exact.end())).empty());
      // Declared length cut too: a body that runs short is dropped before any handler.
      if (n >= 6) {
        cut[0] = static_cast<char>(n & 0xff);
        cut[1] = static_cast<char>(n >> 8);
        EXPECT_TRUE(receive(cut).empty());
      }
    }
  }
  // Logged once per burst: the first cut (to nothing) gives the line.
  EXPECT_TRUE(log_.contains("incomplete packet: length=0; 1 dropped since the last line, 1 in all"));
}

// ---- Packet observer -----------------------------------------------------------------------------

class ReplacingObserver : public IPacketObserver {
 public:
  bool onSendAudioPacket(Packet& p) override { return replace(p, 0); }
  bool onSendVideoPacket(Packet& p) override { return replace(p, 1); }
  bool onReceiveAudioPacket(Packet& p) override { return replace(p, 2); }
  bool onReceiveVideoPacket(Packet&) override {
    slots.push_back(3);
    return false;
  }
  std::vector<int> slots;

 private:
  bool replace(Packet& p, int slot) {
    slots.push_back(slot);
    p.buffer = reinterpret_cast<const unsigned char*>(kBytes);
    p.size = 2;
    return true;
  }
  static constexpr const char kBytes[] = "ok";
};

TEST(CallManagerPacketObserverFilter, SlotsByDirectionAndMediaReplacementAndDrop) {
  ReplacingObserver observer;
  CallManager::PacketObserverFilter filter(&observer);
  audio_packet_t silent;
  silent.payload = "quiet";
  EXPECT_EQ(0, static_cast<AudioPacketFilter&>(filter).onFilterAudioPacket(silent));
  EXPECT_EQ("quiet", silent.payload);  // no media flag: untouched, observer not asked
  audio_packet_t out;
  out.media = 1;
  out.setPayload("outgoing");
  EXPECT_EQ(0, static_cast<AudioPacketFilter&>(filter).onFilterAudioPacket(out));
  EXPECT_EQ("ok", out.payload);
  EXPECT_EQ(2, out.payloadLength);
  audio_packet_t in;
  in.uid = 5;
  in.media = 1;
  in.payload = "incoming";
  EXPECT_EQ(0, static_cast<AudioPacketFilter&>(filter).onFilterAudioPacket(in));
  video_packet_t vout;
  vout.payload = "v";
  EXPECT_EQ(0, static_cast<VideoPacketFilter&>(filter).onFilterVideoPacket(vout));
  video_packet_t vin;
  vin.uid = 5;
  vin.payload = "v";
  EXPECT_EQ(1, static_cast<VideoPacketFilter&>(filter).onFilterVideoPacket(vin));
  EXPECT_EQ((std::vector<int>{0, 2, 1, 3}), observer.slots);
  EXPECT_EQ(1u, filter.dropped[1][1].load());
  EXPECT_EQ(1u, filter.passed[0][0].load());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
