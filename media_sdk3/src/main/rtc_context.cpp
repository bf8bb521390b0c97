/*
 * Builds and tears down the objects one engine instance shares and hands them to the rest of the
 * stack. The constructor sets up the caches and the event engine; startService adds the DNS
 * service, network monitor and plugin manager on top, and stopService takes these away and breaks
 * the loop. Timers and promise queues run on that one event engine and come back null without it.
 * Task contexts live in a table by id, which owns them. The reporters are made on first request
 * through process-wide makers.
 */
#include "main/rtc_context.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>

#include "common/async_queue.h"
#include "common/event_dns_parser.h"
#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/api_commands.h"
#include "main/chat_engine_lib.h"
#include "main/network_monitor.h"
#include "main/rtc_object_makers.h"
#include "plugin_manager/plugin_manager.h"

namespace tavro {
namespace rtc {

namespace {

// Four event priorities, 0 served first: the API queue runs at 0, the data-stream queue at 3.
constexpr int kLoopPriorities = 4;
// vsnprintf counts the terminator in this size, so a logged message keeps at most 254 characters.
constexpr size_t kLogBuffer = 255;

using PromiseQueue =
    commons::libevent::promise_async_queue2<std::function<void()>, commons::cjson::JsonWrapper>;

}  // namespace

// One set of makers for the whole process, built on the first call. Contexts read it at the moment
// they need a reporter, so a maker has to be in place by then.
RtcObjectMakers& rtcObjectMakers() {
  static RtcObjectMakers makers;
  return makers;
}

RtcContext::RtcContext(IRtcEngineEx& engine, const RtcEngineContextEx& context)
    : appId_(context.appId ? context.appId : ""),
      deviceId_(commons::device_id()),
      cacheManager_(*this),
      notification_(*this, context.eventHandler, context.isExHandler),
      parameters_(this),
      engine_(&engine),
      hostContext_(context.context) {
  taskContexts_.reserve(10);
  // The cache manager was constructed with a reference to this context before dataDir_ had a
  // value, so the directory is filled in before initialize() runs.
  dataDir_ = context.dataDir;
  cacheManager_.initialize();
  createNetworkEngineFactory(context.engineType);
  if (ioEngine_) ioEngine_->set_priorities(kLoopPriorities);
}

RtcContext::~RtcContext() {
  // Task contexts go first, while the services and the event engine they may use still exist.
  for (auto& entry : taskContexts_) delete entry.second;
  taskContexts_.clear();
  logReporter_.reset();
  dataStreams_.reset();
  pluginManager_.reset();
  networkMonitor_.reset();
  mediaEngineContext_.reset();
  profile_.reset();
  // The rest goes in member order: the parameter registry, the notification (its thread is
  // stopped without waiting), the call reporter and report service, the DNS service, the event
  // engine, its factory, and last the cache manager, which writes its caches.
}

bool RtcContext::createNetworkEngineFactory(int type) {
  commons::log(commons::log_info, "use %s engine", type != 0 ? "uv" : "event");
  // The old engine is dropped before its factory is replaced, so an engine does not outlive the
  // factory that made it.
  auto make = [this](commons::io_engine_factory::EngineType t) {
    ioEngine_.reset();
    factory_ = std::make_unique<commons::io_engine_factory>(t);
    if (factory_->make_engine) ioEngine_.reset(factory_->make_engine());
  };
  make(type == 0 ? commons::io_engine_factory::ENGINE_EVENT
                 : commons::io_engine_factory::ENGINE_UV);
  // Type 0 has a fallback: if it yields no valid engine, UV is tried. Any other value starts with
  // UV, and a failure there is final.
  if ((!ioEngine_ || !ioEngine_->is_valid()) && type == 0) {
    commons::log(commons::log_warning, "switch to UV engine");
    make(commons::io_engine_factory::ENGINE_UV);
  }
  return ioEngine_ && ioEngine_->is_valid();
}

void RtcContext::startService(const RtcEngineContextEx& context) {
  dns_ = std::make_unique<commons::dns_parser_manager>();
  if (factory_) dns_->set_parser_maker(factory_->make_dns_parser);
  networkMonitor_ = std::make_unique<NetworkMonitor>(*this);
  networkMonitor_->updateNetworkInfo();
  // Resetting first means the old manager is gone before the new one is built; plain assignment
  // would have both alive for a moment.
  pluginManager_.reset();
  pluginManager_ = std::make_unique<PluginManager>(engine_, context.pluginDir);
}

// The call reporter goes before the report service it uses. The members end up null, so a second
// call has nothing to delete, but a later getReportService or getApiCallReporter would make a new
// object.
void RtcContext::stopService() {
  pluginManager_.reset();
  if (ioEngine_) ioEngine_->break_loop();
  networkMonitor_.reset();
  apiCallReporter_.reset();
  reportService_.reset();
  dns_.reset();
}

ITaskContext* RtcContext::getTaskContext(int id) {
  auto it = taskContexts_.find(id);
  return it == taskContexts_.end() ? nullptr : it->second;
}

bool RtcContext::resetTaskContext(ITaskContext* p) {
  if (!p) return false;
  const int id = p->getTaskContextId();
  auto it = taskContexts_.find(id);
  // Registering the entry that is already there replaces nothing (deleting it would leave p
  // dangling in the table).
  if (it != taskContexts_.end() && it->second == p) return true;
  if (it != taskContexts_.end()) {
    ITaskContext* old = it->second;
    // The old context is reported while it is still alive and in the table. It is erased before
    // the delete, so a lookup made from its destructor finds nothing under this id.
    notification_.onTaskContextDestroyed(old);
    taskContexts_.erase(it);
    delete old;
  }
  taskContexts_[id] = p;
  notification_.onTaskContextCreated(p);
  return true;
}

bool RtcContext::removeTaskContext(int id) {
  auto it = taskContexts_.find(id);
  if (it == taskContexts_.end()) return false;
  ITaskContext* old = it->second;
  taskContexts_.erase(it);
  delete old;
  return true;
}

ApiQueue* RtcContext::createPromiseAsyncQueue(
    std::function<void(std::function<void()>&)>&& callback) {
  // The cast below is valid for the libevent engine only, so after a fallback to UV the answer is
  // null.
  if (!factory_ || !ioEngine_ || factory_->type() != commons::io_engine_factory::ENGINE_EVENT)
    return nullptr;
  auto* engine = static_cast<commons::libevent::event_engine*>(ioEngine_.get());
  return new PromiseQueue(engine->base(), std::move(callback));
}

std::unique_ptr<commons::timer_base> RtcContext::createTimer(std::function<void()>&& fn,
                                                             unsigned long periodMs) {
  if (!ioEngine_) return nullptr;
  return std::unique_ptr<commons::timer_base>(
      ioEngine_->create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, periodMs, true));
}

std::unique_ptr<commons::dns_parser> RtcContext::queryDns(void* owner, const std::string& host,
                                                          DnsCallback&& callback, bool useCache) {
  if (useCache) return cacheManager_.getDnsAddress(owner, host, std::move(callback));
  if (!dns_) return nullptr;
  const commons::network::network_info_t* info =
      networkMonitor_ ? &networkMonitor_->networkInfo() : nullptr;
  // Without a monitor the query asks for IPv4 addresses and passes no server list.
  int family = info && info->ipv6_only() ? AF_INET6 : AF_INET;
  // The callback may run before create_parser returns. The flag records that, and it is shared
  // because the wrapper outlives this call when the answer comes later.
  auto answered = std::make_shared<bool>(false);
  auto wrapper = [answered, cb = std::move(callback)](int error,
                                                      const std::vector<std::string>& addresses) {
    *answered = true;
    cb(error, addresses);
  };
  bool created =
      dns_->create_parser(owner, std::move(wrapper), ioEngine_.get(), host,
                          info ? &info->dns_servers : nullptr, family, SOCK_STREAM, IPPROTO_TCP, 0);
  // An answered query has nothing left to cancel, so it gets no handle.
  if (!created || *answered) return nullptr;
  return std::make_unique<commons::dns_parser>(dns_.get(), owner);
}

// Turns each named member of the profile's "audioEngine" object into a parameter: a member "x" is
// set as "che.audio.x". Without that object an empty set is still passed on.
void RtcContext::applyProfile() {
  if (!profile_) return;
  commons::cjson::JsonWrapper audio = profile_->getObject("audioEngine");
  commons::cjson::JsonWrapper params;
  params.setObjectType();
  if (audio.isValid()) {
    for (commons::cjson::JsonWrapper member = audio.getChild(); member.isValid();
         member = member.getNext()) {
      const char* name = member.getName();
      if (!name || !*name) continue;
      std::string key = std::string("che.audio.") + name;
      // A duplicate is added because the member itself stays linked into the stored profile.
      params.addItemToObject(key.c_str(), member.duplicate());
    }
  }
  if (params.isValid()) parameters_.onSetParameters(params, false, true, true);
}

void RtcContext::setProfile(std::unique_ptr<commons::cjson::JsonWrapper> profile) {
  profile_ = std::move(profile);
}

void RtcContext::setMediaEngineContext(IMediaEngineContext* context) {
  mediaEngineContext_.reset(context);
}

bool RtcContext::getVideoOptionsByProfile(int profile, bool swap, VideoNetOptions& options) {
  return VideoProfile::getVideoOptionsByProfile(profile, swap, options);
}

int RtcContext::setVideoProfileEx(int profile, int width, int height, int frameRate, int bitrate) {
  return VideoProfile::setVideoProfile(profile, width, height, frameRate, bitrate);
}

int RtcContext::onLogging(int level, const char* format, ...) {
  char text[kLogBuffer];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // vsnprintf returns the untruncated length: a 300-character message gives n = 300 while the host
  // receives the first 254. A negative n means formatting failed, so text is not passed on.
  if (n >= 0) notification_.onLogging(level, text);
  return n;
}

IReportService* RtcContext::getReportService() {
  if (!reportService_ && rtcObjectMakers().reportService)
    reportService_.reset(rtcObjectMakers().reportService(*this));
  return reportService_.get();
}

IApiCallReporter* RtcContext::getApiCallReporter() {
  // When the maker is empty nothing is stored, so the next call tries again.
  if (!apiCallReporter_ && rtcObjectMakers().apiCallReporter) {
    apiCallReporter_.reset(rtcObjectMakers().apiCallReporter(*this));
  }
  return apiCallReporter_.get();
}

void RtcContext::panic() {
  if (!logReporter_ && rtcObjectMakers().logReporter)
    logReporter_.reset(rtcObjectMakers().logReporter(*this));
  if (logReporter_) logReporter_->CollectLog();
}

}  // namespace rtc
}  // namespace tavro
