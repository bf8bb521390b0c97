// Test support of the HTTP services' suites: an engine whose call context makes the real policy
// service and recording service client (the rest of the call from the doubles), pointed at the
// loopback stand-ins through the endpoints seam.
#pragma once

#include <functional>
#include <string>

#include "IRtcEngine.h"
#include "call_doubles.h"
#include "call_engine/call_context.h"
#include "call_engine/policy_service.h"
#include "call_engine/recording_service.h"
#include "common/sys_utils.h"
#include "eventually.h"
#include "main/rtc_config.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_object_makers.h"
#include "recording_host.h"
#include "temp_dir.h"

// Runs an engine for the length of one test: the constructor sets the process-wide endpoints and
// makers and then initializes the engine, and the destructor undoes this in reverse. Because that
// state is shared, two instances must not overlap. Tests check started first, then reach engine
// state through run and the helpers built on it, which execute their function on the engine
// thread.
extern "C" tavro::rtc::IRtcEngine* createTavroRtcEngine();

namespace tavro {
namespace rtc {
namespace testing {

struct ServiceEngineOptions {
  std::string dataDir;
  std::string configDir;  // empty: a fresh empty folder
  std::string deviceId = "0000000000000000";
  uint16_t policyPort = 0;
  uint16_t recordingPort = 0;
};

class ServiceEngine {
 public:
  static constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";

  explicit ServiceEngine(const ServiceEngineOptions& o) {
    endpoints::ServiceEndpoints& e = endpoints::serviceEndpoints();
    e.policyPort = o.policyPort;
    e.recordingPort = o.recordingPort;
    installDoubles(world);
    RtcObjectMakers& m = rtcObjectMakers();
    // Assigned after installDoubles, so these two makers hold whatever it installed.
    m.policyService = [](CallContext& c, bool local) -> IPolicyService* { return new PolicyService(c, local); };
    m.recordingService = [](CallContext& c) -> IRecordingService* { return new RecordingService(c); };
    // The downcast is unchecked and relies on the factory really creating an RtcEngine.
    engine_ = static_cast<IRtcEngineEx*>(static_cast<RtcEngine*>(createTavroRtcEngine()));
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host;
    ctx.isExHandler = true;
    ctx.appId = kAppId;
    ctx.configDir = o.configDir.empty() ? config_.path() : o.configDir;
    ctx.dataDir = o.dataDir;
    ctx.pluginDir = config_.path();
    ctx.deviceId = o.deviceId;
    // A failed initialize skips the wait; either failure just leaves started false.
    started = engine_->initializeEx(ctx) == 0 && host.waitForLine(kStartLine);
  }
  ~ServiceEngine() {
    // The engine goes first, while the doubles and makers it was built with are still in place;
    // world and host, being members, outlive this whole body.
    release();
    clearDoubles();
    rtcObjectMakers().policyService = nullptr;
    rtcObjectMakers().recordingService = nullptr;
    endpoints::serviceEndpoints() = endpoints::ServiceEndpoints();
  }

  bool run(std::function<void(RtcContext&)> fn) { return runOnEngineThread(engine_, std::move(fn)); }
  // The lambda writes to the local r by reference, so run must not return before fn has finished.
  // T needs a default value, which is the result if fn does not run.
  template <typename T>
  T get(std::function<T(RtcContext&)> fn) {
    T r{};
    run([&r, fn](RtcContext& c) { r = fn(c); });
    return r;
  }
  // The cast result is dereferenced unchecked, so the call context must hold the real
  // PolicyService from the maker above.
  template <typename T>
  T withPolicy(std::function<T(PolicyService&)> fn) {
    return get<T>([fn](RtcContext& c) {
      return fn(*dynamic_cast<PolicyService*>(c.getTaskContext<CallContext>()->policyService()));
    });
  }
  // Applies a JSON object through the registry on the engine thread and returns its result.
  int set(const std::string& json) {
    return get<int>([json](RtcContext& c) { return c.parameters().onSetParameters(json.c_str(), false, false); });
  }
  int join(const std::string& name = "room", uint32_t uid = 7) {
    return get<int>([=](RtcContext& c) {
      protocol::CmdJoinChannel cmd;
      cmd.joinTs = commons::steady_now_ms();
      cmd.channelKey = "key";
      cmd.channelName = name;
      cmd.uid = uid;
      return c.getTaskContext<CallContext>()->startCall(cmd);
    });
  }
  // Clearing the pointer makes a second call harmless, so a test may release early and still let
  // the destructor run.
  void release() {
    if (engine_) engine_->release(true);
    engine_ = nullptr;
  }
  IRtcEngineEx* engine() { return engine_; }

  CallWorld world;
  RecordingHost host;
  bool started = false;

 private:
  commons::testing::temp_dir config_;
  IRtcEngineEx* engine_ = nullptr;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
