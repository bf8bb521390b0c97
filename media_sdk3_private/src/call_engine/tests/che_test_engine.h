// A running RTC engine whose call context makes the real media-engine bridge, with the doubles of
// call_doubles.h for the other call objects. Every step runs on "RtcEngineThread".
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "call_doubles.h"
#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/chat_engine_bridge.h"
#include "common/sys_utils.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_parameters.h"
#include "recording_host.h"
#include "temp_dir.h"

extern "C" tavro::rtc::IRtcEngine* createTavroRtcEngine();

namespace tavro {
namespace rtc {
namespace testing {

class CheEngine {
 public:
  explicit CheEngine(IPacketObserver* observer = nullptr) {
    installDoubles(world, true);
    che::installChatEngineMaker();
    engine_ = static_cast<IRtcEngineEx*>(static_cast<RtcEngine*>(createTavroRtcEngine()));
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host;
    ctx.isExHandler = true;
    ctx.appId = "0123456789abcdef0123456789abcdef";
    ctx.configDir = config_.path();
    ctx.dataDir = data_.path();
    ctx.pluginDir = config_.path();
    started = engine_->initializeEx(ctx) == 0 && host.waitForLine("onApiCallExecuted(rtc.api.start_engine,0)");
    if (observer) engine_->getRtcContext()->setPacketObserver(observer);
  }
  ~CheEngine() {
    if (engine_) engine_->release(true);
    clearDoubles();
  }

  bool run(std::function<void(CallContext&)> fn) {
    return runOnCallContext(engine_, std::move(fn));
  }
  int runInt(std::function<int(CallContext&)> fn) {
    int r = 0x7fffffff;
    run([&r, fn](CallContext& c) { r = fn(c); });
    return r;
  }
  // Runs fn with the bridge; false when the call has none.
  bool withBridge(std::function<void(che::ChatEngine&, CallContext&)> fn) {
    bool found = false;
    run([&](CallContext& c) {
      if (auto* b = dynamic_cast<che::ChatEngine*>(c.mediaEngine())) {
        found = true;
        fn(*b, c);
      }
    });
    return found;
  }
  int set(const std::string& json) {
    return runInt([json](CallContext& c) {
      return c.rtcContext().parameters().onSetParameters(json.c_str(), false, true);
    });
  }
  // Starts the call (the bridge is made here) and, when connect, brings the media link up the
  // way the call manager does: link up, then the join success.
  int join(bool connect = true) {
    int r = runInt([](CallContext& c) {
      protocol::CmdJoinChannel cmd;
      cmd.joinTs = commons::steady_now_ms();
      cmd.channelKey = "key";
      cmd.channelName = "room";
      cmd.uid = 7;
      return c.startCall(cmd);
    });
    if (r == 0 && connect) {
      run([](CallContext& c) {
        c.setLinkUp(true);
        c.callManager()->onJoinChannelSuccess(0);
      });
    }
    return r;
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
  RecordingHost host;
  bool started = false;

 private:
  commons::testing::temp_dir config_;
  commons::testing::temp_dir data_;
  IRtcEngineEx* engine_ = nullptr;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
