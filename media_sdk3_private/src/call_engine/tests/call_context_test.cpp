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

extern "C" tavro::rtc::IRtcEngine* createTavroRtcEngine();

namespace tavro {
namespace rtc {
namespace {

using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::CallWorld;
using testing::RecordingHost;
using testing::SentFrame;
namespace bc = protocol::broadcast;

using testing::kAppId;
using testing::kStartLine;
const char kChildDataDirEnv[] = "TAVRO_CALL_CHILD_DATA_DIR";

using commons::testing::eventually;

std::string hexOfBytes(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The recording host that can answer the SEI query with bytes of its own.
class CallHost : public RecordingHost {
 public:
  // Empty: the query answers false.
  void setSeiAnswer(const std::string& bytes) {
    std::lock_guard<std::mutex> g(seiLock_);
    sei_ = bytes;
  }
  bool onQuerySeiInfo(const unsigned char** data, int* length) override {
    std::lock_guard<std::mutex> g(seiLock_);
    if (sei_.empty()) return false;
    *data = reinterpret_cast<const unsigned char*>(sei_.data());
    *length = static_cast<int>(sei_.size());
    return true;
  }

 private:
  std::mutex seiLock_;
  std::string sei_;
};

// An engine with the doubles in place and its call context at hand.
class CallEngine {
 public:
  explicit CallEngine(const std::string& dataDir, bool peers = true) {
    testing::installDoubles(world, peers);
    engine_ = static_cast<IRtcEngineEx*>(static_cast<RtcEngine*>(createTavroRtcEngine()));
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host;
    ctx.isExHandler = true;
    ctx.appId = kAppId;
    ctx.configDir = config_.path();
    ctx.dataDir = dataDir;
    ctx.pluginDir = config_.path();
    started = engine_->initializeEx(ctx) == 0 && host.waitForLine(kStartLine);
  }
  ~CallEngine() {
    if (engine_) engine_->release(true);
    testing::clearDoubles();
  }

  // Runs fn with the call context on "RtcEngineThread" and waits for it.
  bool run(std::function<void(CallContext&)> fn) {
    return testing::runOnCallContext(engine_, std::move(fn));
  }
  int runInt(std::function<int(CallContext&)> fn) {
    int r = 0x7fffffff;
    run([&r, fn](CallContext& c) { r = fn(c); });
    return r;
  }
  int set(const std::string& json) {
    return runInt([json](CallContext& c) { return c.rtcContext().parameters().onSetParameters(json.c_str(), false, true); });
  }
  int join(const std::string& key = "key", const std::string& name = "room", uint32_t uid = 7) {
    return runInt([=](CallContext& c) {
      protocol::CmdJoinChannel cmd;
      cmd.joinTs = commons::steady_now_ms();
      cmd.channelKey = key;
      cmd.channelName = name;
      cmd.uid = uid;
      return c.startCall(cmd);
    });
  }
  int leave() {
    return runInt([](CallContext& c) { return c.stopCall(); });
  }
  void setPeers(int n) {
    std::lock_guard<std::mutex> g(world.m);
    world.peerCount = n;
  }
  void release() {
    engine_->release(true);
    engine_ = nullptr;
  }

  CallWorld world;
  CallHost host;
  bool started = false;

 private:
  temp_dir config_;
  IRtcEngineEx* engine_ = nullptr;
};

// One-time marks on the engine's own loop that reach the host as "onApiCallExecuted(<name>,0)".
// The loop runs its timers in deadline order on its own monotonic clock, and notifications reach
// the host in the order they were raised: a mark armed in the same task as an engine timer, due
// a little earlier or later, is seen before or after that timer's notifications, however loaded
// the machine. The marks' timers go on "RtcEngineThread" when the object goes.
class EngineLoopMarks {
 public:
  explicit EngineLoopMarks(CallEngine& e) : engine_(e) {}
  ~EngineLoopMarks() {
    engine_.run([this](CallContext&) { timers_.clear(); });
  }
  // On "RtcEngineThread".
  void arm(CallContext& c, const std::string& name, unsigned long periodMs) {
    RtcContext& rtc = c.rtcContext();
    auto fired = std::make_shared<bool>(false);
    timers_.push_back(rtc.createTimer(
        [&rtc, name, fired] {
          if (*fired) return;
          *fired = true;
          rtc.notification().onApiCallExecuted(name, 0);
        },
        periodMs));
  }

 private:
  CallEngine& engine_;
  std::vector<std::unique_ptr<commons::timer_base>> timers_;
};

class CallContextTest : public ::testing::Test {
 protected:
  temp_dir data_;
  log_capture log_;
};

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

class BroadcastReceiveTest : public CallContextTest {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<CallEngine>(data_.path());
    ASSERT_TRUE(engine_->started);
    ASSERT_EQ(0, engine_->join("key", "room", 7));
    engine_->world.clearCalls();
    log_.clear();
  }
  void TearDown() override { engine_.reset(); }

  std::vector<std::string> receive(const std::string& payload, uint32_t uid = 9) {
    engine_->world.clearCalls();
    engine_->run([payload, uid](CallContext& c) {
      broadcast_packet_t p;
      p.uid = uid;
      p.payload = payload;
      c.callManager()->onRecvBroadcastPacket3(p);
    });
    return engine_->world.callList();
  }

  std::unique_ptr<CallEngine> engine_;
};

std::string frame(const commons::packet& p) { return bc::packFrame(p); }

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

// ---- Parameters and data set ---------------------------------------------------------------------

TEST_F(CallContextTest, TransportAndProfileFilters) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(-2, e.set("{\"rtc.channel_profile\":3}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[5000,5000]}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[0,100]}"));
  EXPECT_EQ(0, e.set("{\"rtc.udp_port_range\":[40000,41000]}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[40000,41000]}"));
  EXPECT_EQ(0, e.set("{\"rtc.encryption.mode\":\"AES-256-XTS\"}"));
  EXPECT_EQ(-2, e.set("{\"rtc.encryption.mode\":\"rot13\"}"));
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"0.0.0.0\",8080]}"));
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"10.0.1\",8080]}"));
  e.run([](CallContext& c) {
    EXPECT_EQ("aes-256-xts", c.parameters().misc.encryptionMode.value);
    EXPECT_NE(nullptr, c.portAllocator());
    EXPECT_EQ(nullptr, c.proxyAddress());
  });
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"127.0.0.1\",8080]}"));
  EXPECT_EQ(-2, e.set("{\"rtc.proxy_server\":[0,\"127.0.0.2\",8080]}"));

  EXPECT_EQ(0, e.set("{\"rtc.encryption.master_key\":\"secret\"}"));
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(-5, e.set("{\"rtc.channel_profile\":1}"));
  EXPECT_EQ(-5, e.set("{\"rtc.encryption.mode\":\"aes-128-xts\"}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[42000,43000]}"));
  EXPECT_EQ(0, e.leave());
  // The master key does not outlive the call.
  e.run([](CallContext& c) { EXPECT_TRUE(c.parameters().misc.encryptionMasterKey.value.empty()); });
  EXPECT_EQ(0, e.set("{\"rtc.channel_profile\":1}"));
}

TEST_F(CallContextTest, LogFileIsOpenedForTheHostOnlyNeverForARemoteSet) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  std::string remotePath = data_.file("remote.log");
  int r = e.runInt([remotePath](CallContext& c) {
    std::string json = "{\"rtc.log_file\":\"" + remotePath + "\"}";
    return c.rtcContext().parameters().onSetRemoteParameters(json.c_str(), defaultRemoteParameterFilter, false, true);
  });
  EXPECT_NE(0, r);
  EXPECT_NE(remotePath, log_.current_file());
  // The service already runs (the engine started it with its own file): the host's file is where
  // it goes on writing.
  std::string hostPath = data_.file("host.log");
  EXPECT_EQ(0, e.set("{\"rtc.log_file\":\"" + hostPath + "\"}"));
  EXPECT_EQ(hostPath, log_.current_file());
  EXPECT_EQ(static_cast<int>(CallContext::kLogFileLimit), log_.current_file_max_size());
}

// The configuration file is applied whole or not at all. One that exists and is not applied is
// named in the log with the reason (a parse error with its line and column), so the operator
// knows the parameters in it took no effect; an absent one is normal and logs nothing.
TEST_F(CallContextTest, ConfigurationFileThatIsNotAppliedIsNamedWithTheReason) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  struct ConfigFileCase {
    const char* name;
    const char* content;  // null: no file
    bool applied;
    const char* why;      // after "<path>: ", null: nothing logged
  };
  const ConfigFileCase cases[] = {
      {"absent", nullptr, false, nullptr},
      {"parse error on the second line", "{\"rtc.connection_lost_period\": 1000,\n \"x\": }",
       false, "not a JSON text (error at line 2, column 7)"},
      {"an array", "[1]", false, "no JSON object"},
      {"empty", "", false, "empty"},
      {"an object", "{\"rtc.connection_lost_period\": 2345}", true, nullptr},
  };
  for (const ConfigFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    if (c.content != nullptr) ASSERT_FALSE(dir.write("tavrosdk.json", c.content).empty());
    log_.clear();
    const std::string path = dir.path();
    const int applied =
        e.runInt([path](CallContext& ctx) { return ctx.loadConfigFromFile(path) ? 1 : 0; });
    EXPECT_EQ(applied, c.applied ? 1 : 0);
    const std::string named = "configuration file " + dir.file("tavrosdk.json") + " ignored: ";
    if (c.why != nullptr) {
      EXPECT_EQ(log_.count(named + c.why), 1u);
    } else {
      EXPECT_EQ(log_.count("configuration file"), 0u);
    }
  }
  e.run([](CallContext& ctx) {
    EXPECT_EQ(ctx.parameters().network.connectionLostPeriod.value, 2345);
  });
}

TEST_F(CallContextTest, OwnKeysAnswerCallIdAndCountMediaEngineReferences) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  e.run([](CallContext& c) {
    RtcParameters& r = c.rtcContext().parameters();
    commons::cjson::JsonWrapper out;
    r.onGetParameters("[\"rtc.addref_media_engine\"]", out);
    EXPECT_NE(nullptr, c.mediaEngine());
    commons::cjson::JsonWrapper out2;
    r.onGetParameters("[\"rtc.delref_media_engine\"]", out2);
    EXPECT_EQ(nullptr, c.mediaEngine());
    commons::cjson::JsonWrapper out3;
    r.onGetParameters("[\"rtc.delref_media_engine\"]", out3);
    EXPECT_EQ(0, c.mediaEngineReferences());
  });
  EXPECT_TRUE(log_.contains("delRef of media engine, ref=-1"));
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) {
    commons::cjson::JsonWrapper out;
    c.rtcContext().parameters().onGetParameters("[\"rtc.call_id\"]", out);
    EXPECT_EQ(c.callId(), out.getStringValue("rtc.call_id", ""));
  });
  EXPECT_EQ(0, e.set("{\"rtc.api.leave_channel\":true}"));
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return int(c.callState()); }));
}

TEST_F(CallContextTest, SyncDataSetTextsFlagsAndVersion) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  e.run([](CallContext& c) {
    SyncDataSet& ds = c.syncDataSet();
    int changes = 0;
    sigslot::has_slots<sigslot::thread::st> listener;
    c.signals().dataSetChangedSignal.connect(&listener, [&changes] { ++changes; });
    uint32_t flags = 0;
    EXPECT_EQ("{\"streamType\":1}", ds.generateDataset(&flags));
    EXPECT_EQ(1u, flags);
    uint32_t v = ds.version();
    // Peers' video muted while video is off: the bits do not change, neither does the version.
    c.rtcContext().parameters().onSetParameters("{\"rtc.video.mute_peers\":true}", false, true);
    EXPECT_EQ(v, ds.version());
    c.rtcContext().parameters().onSetParameters("{\"rtc.video.mute_peers\":false,\"rtc.video.enabled\":true}", false,
                                                true);
    EXPECT_EQ("{\"streamType\":5}", ds.generateDataset(&flags));
    EXPECT_EQ(v + 1, ds.version());
    EXPECT_EQ(1, changes);
    c.rtcContext().parameters().onSetParameters("{\"rtc.video.set_remote_default_video_stream_type\":1}", false,
                                                true);
    EXPECT_EQ("{\"streamType\":3}", ds.generateDataset(&flags));
    c.rtcContext().parameters().onSetParameters("{\"rtc.channel_profile\":1}", false, true);
    EXPECT_EQ("{\"streamType\":3,\"clientRole\":2}", ds.generateDataset(&flags));
    EXPECT_EQ(3u, flags);
    ds.clear();
    EXPECT_EQ(1u, ds.version());
  });
}

TEST_F(CallContextTest, SyncDataSetListsOnlyPeersThatDiffer) {
  CallEngine e(data_.path(), /*peers=*/false);
  ASSERT_TRUE(e.started);
  rtcObjectMakers().peerManager = [&e](CallContext&, IOfflinePeerStateManager*) {
    auto* p = new testing::PeerDouble(e.world);
    p->subscriptions = {{11, 1}, {12, 2}};
    return p;
  };
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) {
    uint32_t flags = 0;
    EXPECT_EQ("{\"streamType\":1,\"peers\":[[12,2]]}", c.syncDataSet().generateDataset(&flags));
    EXPECT_EQ(5u, flags);
  });
  EXPECT_EQ(0, e.leave());
}


// ---- VOS controller and packet encryption in the engine -------------------------------------------

// A link that logs in as soon as it is asked to.
class LoggingInLink : public testing::QuietVosLink {
 public:
  LoggingInLink(CallContext& c, int id) : QuietVosLink(id), call_(c) {}
  const VosClient* eventSource() const override { return reinterpret_cast<const VosClient*>(&token_); }
  bool joined() const override { return joined_; }
  int join(const commons::ip::sockaddr_t& server, const std::string&, int) override {
    server_ = server;
    joined_ = true;
    signal::VosEventData e;
    e.client = const_cast<VosClient*>(eventSource());
    call_.signals().vosEventSignal.emit(e);
    return 0;
  }
  using QuietVosLink::join;

 private:
  CallContext& call_;
  char token_ = 0;
  bool joined_ = false;
};

TEST_F(CallContextTest, TheControllerLogsInThroughTheMakersAndTheJoinSucceeds) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  RtcObjectMakers& m = rtcObjectMakers();
  m.vosController = [](CallContext& c) { return new VosController(c); };
  m.vosSelector = [](CallContext&) { return new VosSelector(); };
  m.vosLink = [](CallContext& c, IVosLinkOwner&, int id) { return new LoggingInLink(c, id); };
  ASSERT_EQ(0, e.join("key", "room", 0));
  e.run([](CallContext& c) {
    signal::VocsEventData answer;
    answer.cid = 900;
    answer.uid = 7;
    answer.vos_list.push_back({0, "127.0.0.1", 4001, "ticket"});
    c.signals().vocsEventSignal.emit(answer);
  });
  EXPECT_TRUE(eventually([&e] {
    for (const auto& l : e.host.lines()) {
      if (l.rfind("onJoinChannelSuccess(room,7,", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(900, e.runInt([](CallContext& c) { return int(c.cid()); }));
  EXPECT_EQ(1, e.runInt([](CallContext& c) { return int(c.joined()); }));
  std::string active;
  e.run([&active](CallContext& c) { active = c.parameters().network.activeVosList.value; });
  EXPECT_EQ("[\"127.0.0.1:4001\"]", active);
  EXPECT_EQ(0, e.leave());
}

class PlainObserver : public IPacketObserver {
 public:
  bool onSendAudioPacket(Packet& p) override { return keep(p); }
  bool onSendVideoPacket(Packet& p) override { return keep(p); }
  bool onReceiveAudioPacket(Packet& p) override { return keep(p); }
  bool onReceiveVideoPacket(Packet& p) override { return keep(p); }
  std::vector<std::string> seen;  // touched by one test thread at a time

 private:
  bool keep(Packet& p) {
    seen.emplace_back(reinterpret_cast<const char*>(p.buffer), p.size);
    return true;
  }
};

TEST_F(CallContextTest, WithAnObserverAndAMasterKeyTheObserverSeesPlaintextAndTheWireCiphertext) {
  PlainObserver observer;
  for (bool withObserver : {true, false}) {
    SCOPED_TRACE(withObserver ? "observer and key" : "key only");
    observer.seen.clear();
    CallEngine e(data_.path());
    ASSERT_TRUE(e.started);
    EXPECT_EQ(0, e.set("{\"rtc.encryption.master_key\":\"secret\"}"));
    if (withObserver) e.run([&observer](CallContext& c) { c.rtcContext().setPacketObserver(&observer); });
    ASSERT_EQ(0, e.join());
    EXPECT_EQ(1, e.runInt([](CallContext& c) { return int(c.isEncryptionEnabled()); }));
    audio_packet_t p;
    p.media = 1;
    p.seq = 1;
    p.setPayload("plain words");
    // The filter runs on a media thread, here the test's own.
    std::shared_ptr<IPacketObserverFilter> filter;
    e.run([&filter](CallContext& c) { filter = c.callManager()->getPacketObserverFilter(); });
    ASSERT_NE(nullptr, filter);
    auto& audio = *static_cast<AudioPacketFilter*>(filter.get());
    ASSERT_EQ(0, audio.onFilterAudioPacket(p));
    EXPECT_EQ(26u, p.payload.size());
    EXPECT_EQ(std::string::npos, p.payload.find("plain"));
    EXPECT_EQ(withObserver ? std::vector<std::string>{"plain words"} : std::vector<std::string>{}, observer.seen);
    // A packet that cannot be decrypted is dropped and reported to the host.
    audio_packet_t bad;
    bad.uid = 42;
    bad.media = 1;
    bad.recvTs = 100000;
    bad.setPayload(std::string(10, 'x'));
    EXPECT_EQ(1, audio.onFilterAudioPacket(bad));
    EXPECT_TRUE(e.host.waitForLine("onError(120,null)"));
    // A media thread lets go of the filter before its engine goes; so does this one.
    filter.reset();
    EXPECT_EQ(0, e.leave());
    e.release();
  }
}

// The lookup writes the server time and its local arrival time on "RtcEngineThread" while media
// threads encrypt with them: each packet's header time comes from one pair, never from halves of
// two. Both pairs below put the server 1000 s ahead of the local clock.
TEST_F(CallContextTest, ServerTimeSetWhileAMediaThreadEncryptsIsReadAsOnePair) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(0, e.set("{\"rtc.encryption.master_key\":\"secret\"}"));
  ASSERT_EQ(0, e.join());
  std::shared_ptr<IPacketObserverFilter> filter;
  e.run([&filter](CallContext& c) {
    c.setServerTime(1000000, 0);
    filter = c.callManager()->getPacketObserverFilter();
  });
  ASSERT_NE(nullptr, filter);
  const uint64_t sentTs = 7000000;
  const uint32_t expected = static_cast<uint32_t>((sentTs + 1000000) / 1000);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread media([&] {
    while (!done) {
      audio_packet_t p;
      p.media = 1;
      p.seq = 1;
      p.sentTs = sentTs;
      p.setPayload("words");
      if (static_cast<AudioPacketFilter&>(*filter).onFilterAudioPacket(p) != 0 || p.payload.size() < 4) {
        ++torn;
        continue;
      }
      const auto* b = reinterpret_cast<const uint8_t*>(p.payload.data());
      const uint32_t headerTime = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      if (headerTime != expected) ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) {
    e.run([i](CallContext& c) {
      if (i % 2 != 0) {
        c.setServerTime(1000000, 0);
      } else {
        c.setServerTime(0xF000000000ull + 1000000, 0xF000000000ull);
      }
    });
  }
  done = true;
  media.join();
  EXPECT_EQ(0, torn.load());
  filter.reset();
  EXPECT_EQ(0, e.leave());
}

// ---- Data streams, NAKs, retransmission requests, network observation ----------------------------

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

void clearRequests(CallWorld& w) {
  std::lock_guard<std::mutex> g(w.m);
  w.requests.clear();
}

TEST_F(CallContextTest, DataStreamTimerSyncsReliableStreamsAndStreamsEndWithTheCall) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  uint16_t reliable = 0;
  uint16_t plain = 0;
  e.run([&](CallContext& c) {
    DataStreamManager& ds = c.rtcContext().dataStreams();
    reliable = ds.allocate(true, true);
    plain = ds.allocate(false, false);
    uint32_t seq = 0;
    for (int i = 0; i < 3; ++i) ds.accept(reliable, 10, static_cast<int64_t>(commons::steady_now_ms()), seq);
    ds.accept(plain, 10, static_cast<int64_t>(commons::steady_now_ms()), seq);
    c.callManager()->onLinkStatusChanged(0, 0);
    c.callManager()->sendStreamMessage(plain, seq, "hello");  // the first message starts the timer
  });
  ASSERT_EQ(0xC001, reliable);
  ASSERT_EQ(2, plain);
  // Every second the reliable stream, and only it, sends a sync: counter 1, 2 ... with its last
  // message's sequence number.
  ASSERT_TRUE(eventually([&] { return countPrefix(e.world.requestList(), "vos sync") >= 2; }));
  auto requests = e.world.requestList();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ("vos message 2 1 5", requests[0]);
  EXPECT_EQ("vos sync 49153 1 3", requests[1]);
  EXPECT_EQ("vos sync 49153 2 3", requests[2]);
  EXPECT_EQ(0u, countPrefix(requests, "vos sync 2 "));

  // The link goes down: the timer stops with it.
  EXPECT_EQ(1, e.runInt([](CallContext& c) { return c.callManager()->dataStreamTimerRunning() ? 1 : 0; }));
  EXPECT_EQ(0, e.runInt([](CallContext& c) {
    c.callManager()->onLinkStatusChanged(0, 106);
    return c.callManager()->dataStreamTimerRunning() ? 1 : 0;
  }));

  // The end of every stream: an empty message numbered one past the last; the counts stay, so a
  // second end sends the same numbers.
  for (int round = 0; round < 2; ++round) {
    clearRequests(e.world);
    e.run([](CallContext& c) { c.callManager()->sendDataStreamsEnd(); });
    std::multiset<std::string> ends;
    for (const auto& r : e.world.requestList()) {
      if (r.compare(0, 11, "vos message") == 0) ends.insert(r);
    }
    EXPECT_EQ((std::multiset<std::string>{"vos message 2 2 0", "vos message 49153 4 0"}), ends);
  }

  // The streams go with the call: the next call's first stream is number 1 again.
  EXPECT_EQ(0, e.leave());
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return static_cast<int>(c.rtcContext().dataStreams().size()); }));
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(1, e.runInt([](CallContext& c) { return c.rtcContext().dataStreams().allocate(false, false); }));
  EXPECT_EQ(0, e.leave());
}

// A peer-to-peer path that takes NAKs when told to and declines everything else.
class P2PDouble : public IP2PController {
 public:
  explicit P2PDouble(CallWorld& w, const bool& takesNaks) : w_(w), takesNaks_(takesNaks) {}
  int sendAudioPacket(audio_packet_t&) override { return -1; }
  int sendVideoPacket(video_packet_t&) override { return -1; }
  int sendBroadcastPacket(broadcast_packet_t&) override { return -1; }
  int sendStreamMessage(data_stream_packet_t&) override { return -1; }
  int sendStreamMessageSync(data_stream_sync_packet_t&) override { return -1; }
  int sendStreamMessageNak(protocol::PStreamMessageNak&) override {
    w_.addRequest("p2p nak");
    std::lock_guard<std::mutex> g(w_.m);
    return takesNaks_ ? 0 : -1;
  }
  bool isChannelGood() const override { return false; }
  int getPeerDelay() const override { return 0; }
  uint32_t sentDataSize() const override { return 0; }
  uint16_t rtt() const override { return 0; }

 private:
  CallWorld& w_;
  const bool& takesNaks_;
};

TEST_F(CallContextTest, NaksTryThePeerPathFirstAndRetransmissionRequestsReachTheLinks) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  bool takesNaks = true;  // guarded by e.world.m
  rtcObjectMakers().p2pController = [&](CallContext&) { return new P2PDouble(e.world, takesNaks); };
  // The peer path exists only with channel mode 3.
  struct Case {
    int channelMode;
    bool takes;
    std::vector<std::string> requests;
  } cases[] = {
      {3, true, {"p2p nak"}},
      {3, false, {"p2p nak", "vos nak"}},
      {0, true, {"vos nak"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.channelMode << " takes " << k.takes);
    ASSERT_EQ(0, e.set("{\"rtc.channel_mode\":" + std::to_string(k.channelMode) + "}"));
    {
      std::lock_guard<std::mutex> g(e.world.m);
      takesNaks = k.takes;
    }
    ASSERT_EQ(0, e.join());
    clearRequests(e.world);
    // As the peer table sends them.
    e.run([](CallContext& c) {
      CallPeerContext peers(c);
      protocol::PStreamMessageNak nak;
      nak.seqs = {4, 5};
      EXPECT_EQ(0, peers.sendStreamMessageNak(nak));
    });
    EXPECT_EQ(k.requests, e.world.requestList());
    EXPECT_EQ(0, e.leave());
  }

  ASSERT_EQ(0, e.join());
  clearRequests(e.world);
  e.run([](CallContext& c) {
    CallPeerContext peers(c);
    const uint16_t video[] = {17, 18};
    const uint16_t audio[] = {33};
    peers.sendVideoRexferRequest4(9, 1000, 2, video, 1);
    peers.sendAudioRexferReq3(9, 1000, 1, audio);
  });
  EXPECT_EQ((std::vector<std::string>{"vos video rexfer 9 2 17 1", "vos audio rexfer 9 1 33"}),
            e.world.requestList());
  EXPECT_EQ(0, e.leave());
  e.release();
}

// Records what the network observer sees; its send filters can be told to stop packets.
class NetObserverDouble : public netob::INetObserver {
 public:
  explicit NetObserverDouble(CallWorld& w) : w_(w) {}
  int onFilterAudioPacket(audio_packet_t& p) override {
    w_.add("netob audio " + std::to_string(p.uid));
    return 0;
  }
  int onFilterVideoPacket(video_packet_t& p) override {
    w_.add("netob video " + std::to_string(p.uid));
    return 0;
  }
  void onNetObMessage(unsigned uid, const std::string& text) override {
    w_.add("netob text " + std::to_string(uid) + " " + text);
  }
  void onPeerNetworkType(unsigned uid, int type) override {
    w_.add("netob type " + std::to_string(uid) + " " + std::to_string(type));
  }
  void onPeriodic() override { w_.add("netob periodic"); }

 private:
  CallWorld& w_;
};

TEST_F(BroadcastReceiveTest, NetworkObserverStandsAtTheEdgesOfTheChainsAndHearsPeers) {
  CallEngine& e = *engine_;
  e.run([&e](CallContext& c) { c.callManager()->setNetworkObserver(std::make_unique<NetObserverDouble>(e.world)); });
  bc::PNetOb netob;
  netob.text = "probe";
  EXPECT_EQ((std::vector<std::string>{"peer broadcast 9", "netob text 9 probe", "heartbeat 9"}),
            receive(frame(netob)));
  bc::PPeerState state;
  state.flags = 0x11;
  state.networkType = 2;
  EXPECT_EQ((std::vector<std::string>{"peer broadcast 9", "state 9 17", "network 9 2", "netob type 9 2", "heartbeat 9"}),
            receive(frame(state)));

  auto media = [&e](bool send, bool video) {
    e.world.clearCalls();
    e.run([send, video](CallContext& c) {
      CallManager& m = *c.callManager();
      if (video) {
        video_packet_t p;
        p.uid = 9;
        p.setPayload("v");
        send ? m.onSendVideoPacket(p) : static_cast<void>(m.onRecvVideoPacket(p));
      } else {
        audio_packet_t p;
        p.uid = 9;
        p.media = 1;
        p.setPayload("a");
        send ? m.onSendAudioPacket(p) : static_cast<void>(m.onRecvAudioPacket(p));
      }
    });
    return e.world.callList();
  };
  // Last on receive, after the peer table and the media engine; on send it sees the outgoing packet.
  EXPECT_EQ((std::vector<std::string>{"peer audio 9", "media audio 9 media=1 codec=0 bytes=a", "netob audio 9"}),
            media(false, false));
  EXPECT_EQ((std::vector<std::string>{"peer video 9", "netob video 9"}), media(false, true));
  EXPECT_EQ(std::vector<std::string>{"netob audio 0"}, media(true, false));
  EXPECT_EQ(std::vector<std::string>{"netob video 0"}, media(true, true));

  // An emptied slot leaves the chains and hears nothing more.
  e.run([](CallContext& c) { c.callManager()->setNetworkObserver(nullptr); });
  EXPECT_EQ((std::vector<std::string>{"peer broadcast 9", "heartbeat 9"}), receive(frame(netob)));
  EXPECT_EQ((std::vector<std::string>{"peer video 9"}), media(false, true));
}

TEST_F(CallContextTest, NetObMessagesAreBroadcastButNotByAnAudienceMember) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return c.callManager()->sendNetObMessage("rtt=20"); }));
  bc::PNetOb expected;
  expected.text = "rtt=20";
  auto sent = e.world.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(hexOfBytes(frame(expected)), hexOfBytes(sent.back().frame));
  EXPECT_FALSE(sent.back().quit);
  EXPECT_EQ(0, e.leave());

  // Live broadcasting: the audience (the initial role) is refused, a broadcaster is not.
  ASSERT_EQ(0, e.set("{\"rtc.channel_profile\":1}"));
  ASSERT_EQ(0, e.join());
  size_t before = e.world.sent().size();
  EXPECT_EQ(-5, e.runInt([](CallContext& c) { return c.callManager()->sendNetObMessage("x"); }));
  EXPECT_EQ(before, e.world.sent().size());
  ASSERT_EQ(0, e.set("{\"rtc.client_role\":[1,\"\"]}"));
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return c.callManager()->sendNetObMessage("x"); }));
  EXPECT_EQ(0, e.leave());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
