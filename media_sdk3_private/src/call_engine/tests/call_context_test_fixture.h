// The call context suites' shared pieces (call_context_test.cpp, call_context_data_test.cpp): a
// running engine with doubles in the maker table and its host, the engine loop's marks, and the
// fixtures. Internal linkage, as in the suites' own files: a unity batch puts them beside other
// suites' helpers.
#pragma once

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

}  // namespace
}  // namespace rtc
}  // namespace tavro
