#include "main/rtc_engine_impl.h"

#include <cstring>

#include "call_engine/call_context.h"
#include "common/async_queue.h"
#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/chat_engine_lib.h"
#include "main/error_description.h"
#include "main/media_engine_impl.h"
#include "main/network_monitor.h"
#include "main/rtc_engine_parameter.h"
#include "plugin_manager/plugin_manager.h"

namespace tavro {
namespace rtc {

namespace {

using commons::log;
using commons::log_error;
using commons::log_info;

// Build stamp of this version, as the banner has always shown it.
constexpr const char kBuildDate[] = "Dec  5 2017";
constexpr const char kBuildTime[] = "09:18:17";

// Adds the waiting and taken counts; raises the average and longest waits to the larger.
void foldPerfCounters(commons::perf_counter_data& into, const commons::perf_counter_data& read) {
  into.queue_size += read.queue_size;
  into.count += read.count;
  if (read.average_wait_ms > into.average_wait_ms) into.average_wait_ms = read.average_wait_ms;
  if (read.max_wait_ms > into.max_wait_ms) into.max_wait_ms = read.max_wait_ms;
}

std::string logFilePath(const std::string& dataDir) {
  if (dataDir.empty()) return RtcEngine::kLogFileName;
  char last = dataDir.back();
  if (last == '/' || last == '\\') return dataDir + RtcEngine::kLogFileName;
  return dataDir + "/" + RtcEngine::kLogFileName;
}

}  // namespace

RtcEngine::RtcEngine() = default;

RtcEngine::~RtcEngine() {
  stopService(false);
  commons::close_log();
  mediaEngine_.reset();
  DestroyTraceCallback(traceCallback_);
  traceCallback_ = nullptr;
  rtcContext_.reset();
  dataStreamQueue_.reset();
  apiQueue_.reset();
  workerThread_.reset();
  disconnect_all();
}

void RtcEngine::release(bool sync) {
  stopService(sync);
  delete this;
}

int RtcEngine::initialize(const RtcEngineContext& context) {
  RtcEngineContextEx ex;
  ex.eventHandler = context.eventHandler;
  ex.appId = context.appId;
  return initializeEx(ex);
}

int RtcEngine::initializeEx(const RtcEngineContextEx& context) {
  if (!context.appId || std::strlen(context.appId) != 32) return -101;
  if (!context.eventHandler) return -2;
  if (!context.configDir.empty() && !context.dataDir.empty() && !context.pluginDir.empty()) {
    return startService(context);
  }
  RtcEngineContextEx copy = context;
  if (copy.configDir.empty()) copy.configDir = commons::get_config_dir();
  if (copy.dataDir.empty()) copy.dataDir = commons::get_data_dir();
  if (copy.pluginDir.empty()) copy.pluginDir = PluginManager::getDefaultPluginDir();
  return startService(copy);
}

int RtcEngine::startService(const RtcEngineContextEx& context) {
  if (initialized_.load()) return 0;
  commons::open_log(logFilePath(context.dataDir).c_str(), kLogFileLimit);
  log(log_info, "Tavro Rtc Engine SDK ver %s build %d, built on %s %s", kSdkVersion, kSdkBuild,
      kBuildDate, kBuildTime);

  rtcContext_.reset();
  rtcContext_ = std::make_unique<RtcContext>(*this, context);
  commons::io_engine_base* engine = rtcContext_->ioEngine();
  if (!engine || !engine->is_valid()) {
    rtcContext_.reset();
    return -21;
  }
  if (!context.deviceId.empty()) rtcContext_->setDeviceId(context.deviceId);
  rtcContext_->setMediaEngineContext(IMediaEngineContext::create());

  apiQueue_.reset(rtcContext_->createPromiseAsyncQueue([](std::function<void()>& task) {
    if (task) task();
  }));
  if (!apiQueue_) {
    rtcContext_.reset();
    return -21;
  }
  apiQueue_->set_priority(0);

  workerLeftovers_ = std::make_shared<WorkerLeftovers>();
  workerThread_ =
      std::make_unique<std::thread>(&RtcEngine::run, rtcContext_.get(), workerLeftovers_);
  initialized_.store(true);

  RtcEngineContextEx startContext = context;
  return do_callApi2([this, startContext] { onStartTask(startContext); }, nullptr,
                     apiCallMode_.load());
}

void RtcEngine::run(RtcContext* context, std::shared_ptr<WorkerLeftovers> leftovers) {
  log(log_info, "Tavro Rtc Engine started");
  commons::set_thread_name("RtcEngineThread");
  context->ioEngine()->run();
  log(log_info, "Tavro Rtc Engine stopped");
  // In the order stopService frees them; empty unless released from a task of this thread.
  leftovers->apiQueue.reset();
  leftovers->dataStreamQueue.reset();
  leftovers->rtcContext.reset();
}

void RtcEngine::onStartTask(const RtcEngineContextEx& context) {
  rtcContext_->startService(context);
  // Any call context left under its id ends before the new one is made (each takes the parameter
  // registry's default handler, and an old one's destructor would clear the new one's). The task
  // table then reports the new one to the notification, which connects to it; the engine too.
  if (rtcContext_->getTaskContext(kCallTaskContextId))
    rtcContext_->removeTaskContext(kCallTaskContextId);
  auto* call = new CallContext(*rtcContext_, context.configDir);
  rtcContext_->resetTaskContext(call);
  CallSignalCollection& s = call->signals();
  s.collectInboundPerfCountersSignal.connect(this, [this](commons::perf_counter_data& data) {
    commons::perf_counter_data read;
    if (apiQueue_ && apiQueue_->get_perf_counter_data(read)) foldPerfCounters(data, read);
  });
  s.collectOutboundPerfCountersSignal.connect(this, [this](commons::perf_counter_data& data) {
    commons::perf_counter_data read;
    if (rtcContext_->notification().getQueuePerfCounters(read)) foldPerfCounters(data, read);
  });
  const char* profile = FindChatEngineProfile(rtcContext_->deviceId().c_str());
  if (profile) {
    auto parsed = std::make_unique<commons::cjson::JsonWrapper>(profile);
    if (parsed->isValid()) {
      rtcContext_->setProfile(std::move(parsed));
      rtcContext_->applyProfile();
    }
  }
  rtcContext_->notification().onApiCallExecuted("rtc.api.start_engine", 0);
}

void RtcEngine::onStopTask() {
  // Ending the call context ends any call; the engine's connections to its signals go with it.
  rtcContext_->removeTaskContext(kCallTaskContextId);
  rtcContext_->stopService();
  rtcContext_->notification().onApiCallExecuted("rtc.api.stop_engine", 0);
}

void RtcEngine::stopService(bool sync) {
  if (!initialized_.exchange(false)) return;
  if (workerThread_ && workerThread_->joinable() &&
      workerThread_->get_id() == std::this_thread::get_id()) {
    // Released from one of its own tasks: the stop work runs here, on the worker, because a
    // queued stop (or any task still queued) would run after release() freed the engine.
    // Joining itself would never return: the worker is detached and frees what it uses once its
    // loop ends.
    if (apiQueue_) apiQueue_->clear();
    {
      std::lock_guard<std::mutex> lock(dataStreamQueueLock_);
      if (dataStreamQueue_) dataStreamQueue_->clear();
    }
    onStopTask();
    log(commons::log_warning,
        "!!DEAD LOCKED detected in async task! Don't release RTC engine within its callbacks. "
        "Call release(false) instead, or call release(true) in a separate thread.");
    workerThread_->detach();
    workerThread_.reset();
    workerLeftovers_->apiQueue = std::move(apiQueue_);
    {
      std::lock_guard<std::mutex> lock(dataStreamQueueLock_);
      workerLeftovers_->dataStreamQueue = std::move(dataStreamQueue_);
    }
    workerLeftovers_->rtcContext = std::move(rtcContext_);
    workerLeftovers_.reset();
    return;
  }
  do_callApi2([this] { onStopTask(); }, nullptr, apiCallMode_.load());
  if (workerThread_ && workerThread_->joinable()) workerThread_->join();
  workerThread_.reset();
  workerLeftovers_.reset();
  apiQueue_.reset();
  dataStreamQueue_.reset();
  if (sync && rtcContext_) rtcContext_->notification().stopAsyncHandler(true);
  rtcContext_.reset();
}

int RtcEngine::do_callApi2(std::function<void()>&& task, commons::cjson::JsonWrapper* result,
                           int mode) {
  if (!task) return -2;
  if (!apiQueue_) return -7;
  if (mode < 0) return apiQueue_->async_call(std::move(task), commons::steady_now_ms());
  commons::cjson::JsonWrapper local;
  std::function<void()> wrapper = [inner = std::move(task)] { inner(); };
  int r = apiQueue_->await_async_call(std::move(wrapper), local, mode);
  if (result) *result = local;
  return r;
}

int RtcEngine::runOnWorkerThread(std::function<void()>&& f) {
  if (!initialized_.load()) return -7;
  return do_callApi2(std::move(f), nullptr, apiCallMode_.load());
}

int RtcEngine::setApiCallMode(int mode) {
  apiCallMode_.store(mode);
  return 0;
}

int RtcEngine::queryInterface(INTERFACE_ID_TYPE iid, void** inter) {
  if (!initialized_.load()) return -7;
  if (!inter) return -2;
  switch (iid) {
    case INTERFACE_ID_MEDIA_ENGINE:
      // Host threads may ask at the same time: one facade, made once, for all of them.
      std::call_once(mediaEngineOnce_,
                     [this] { mediaEngine_ = std::make_unique<media::MediaEngineImpl>(); });
      *inter = static_cast<media::IMediaEngine*>(mediaEngine_.get());
      return 0;
    case INTERFACE_ID_RTC_ENGINE:
      *inter = static_cast<IRtcEngineEx*>(this);
      return 0;
    case INTERFACE_ID_RTC_ENGINE_PARAMETER:
      *inter = static_cast<IRtcEngineParameter*>(new RtcEngineParameterImpl(this));
      return 0;
    default:
      return -2;
  }
}

const char* RtcEngine::getVersion(int* build) { return getSdkVersion(build); }

const char* RtcEngine::getErrorDescription(int code) { return getErrorDescriptionText(code); }

int RtcEngine::notifyNetworkChange(commons::network::network_info_t&& networkInfo) {
  if (!initialized_.load()) return -7;
  commons::network::network_info_t info = std::move(networkInfo);
  return do_callApi2(
      [this, info]() mutable {
        NetworkMonitor* monitor = rtcContext_->networkMonitor();
        if (monitor) monitor->onNetworkChange(std::move(info));
      },
      nullptr, apiCallMode_.load());
}

int RtcEngine::getOptionsByVideoProfile(int profile, VideoNetOptions& options) {
  if (!initialized_.load() || !rtcContext_) return -7;
  return rtcContext_->getVideoOptionsByProfile(profile, false, options) ? 0 : -2;
}

int RtcEngine::setLogCallback(bool enabled) {
  if (!initialized_.load() || !rtcContext_) return -7;
  if (enabled && !rtcContext_->notification().isExHandler()) return -2;
  std::lock_guard<std::mutex> guard(traceCallbackLock_);
  if (enabled) {
    // The new callback takes over before the old one goes, so no trace line falls between them
    // (destroying the old one leaves a newer installed callback in place).
    LogCallback* previous = traceCallback_;
    traceCallback_ = CreateTraceCallback(rtcContext_->notification().getEventHandler());
    DestroyTraceCallback(previous);
    return 0;
  }
  DestroyTraceCallback(traceCallback_);
  traceCallback_ = nullptr;
  return 0;
}

int RtcEngine::printLog(int level, const char* message) {
  if (!message) return -2;
  switch (level) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 2048:
    case 32768:
      break;
    default:
      return -2;
  }
  if (static_cast<unsigned>(level) & commons::log_config::enabled_filters.load()) {
    commons::print_log(static_cast<unsigned>(level), message);
  }
  return 0;
}

int RtcEngine::panic(void*) {
  if (!initialized_.load() || !rtcContext_) return -7;
  // The collection and the upload use the event engine, which belongs to the worker thread; the
  // caller does not wait for them.
  RtcContext* context = rtcContext_.get();
  do_callApi2([context] { context->panic(); }, nullptr, -1);
  return 0;
}

int RtcEngine::registerPacketObserver(IPacketObserver* observer) {
  if (!initialized_.load() || !rtcContext_) return -7;
  rtcContext_->setPacketObserver(observer);
  return 0;
}

const char* IRtcEngineEx::getSdkVersion(int* build) {
  if (build) *build = RtcEngine::kSdkBuild;
  return RtcEngine::kSdkVersion;
}

}  // namespace rtc
}  // namespace tavro

extern "C" {

tavro::rtc::IRtcEngine* createTavroRtcEngine() {
  return static_cast<tavro::rtc::IRtcEngineEx*>(new tavro::rtc::RtcEngine());
}

const char* getTavroRtcEngineVersion(int* build) {
  return tavro::rtc::IRtcEngineEx::getSdkVersion(build);
}

const char* getTavroRtcEngineErrorDescription(int code) {
  return tavro::rtc::getErrorDescriptionText(code);
}

tavro::config::IConfigEngine* createTavroConfigEngine() { return tavro::rtc::createConfigEngine(); }

int setTavroRtcEngineExternalSymbolLoader(void* (*loader)(const char* name)) {
  tavro::rtc::PluginManager::setExternalSymbolLoader(loader);
  return 0;
}

}  // extern "C"
