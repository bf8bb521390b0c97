// The per-engine hub of the RTC stack. Owns the event engine and its factory, the DNS service,
// the cache manager, the parameter registry, the notification object, the network monitor, the
// plugin manager, the report service, the API's call reporter and the log reporter (made on first
// use), the device's engine profile and the task table (the call context is task context 2).
//
// Threads: constructed and destroyed on the host's thread while "RtcEngineThread" is not
// running; startService, stopService, queryDns, applyProfile, createTimer, the task table and
// every owned service are used on "RtcEngineThread" only. onLogging may be called from any
// thread. The packet observer is written on the host's thread and read on the worker thread.
//
// Destruction order: task contexts, log reporter, data streams, plugin manager, network monitor,
// media engine context, profile; then the parameter registry and the notification object (which
// leaves its thread to end without waiting), the API's call reporter, report service, DNS service,
// event engine, factory; the cache manager last, which writes the cache files.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "IRtcEngine.h"
#include "main/cache_manager.h"
#include "main/data_stream_manager.h"
#include "main/rtc_engine_notification.h"
#include "main/rtc_parameters.h"
#include "main/task_context.h"
#include "main/video_profile.h"

namespace tavro {
namespace commons {
class io_engine_factory;
class io_engine_base;
class dns_parser_manager;
class dns_parser;
class timer_base;
template <class Task, class Result>
class async_queue_base;
namespace cjson {
class JsonWrapper;
}  // namespace cjson
}  // namespace commons

namespace rtc {

class IApiCallReporter;
class IMediaEngineContext;
class IReportService;
class ILogReporter;
class NetworkMonitor;
class PluginManager;

using ApiQueue = commons::async_queue_base<std::function<void()>, commons::cjson::JsonWrapper>;

class RtcContext {
 public:
  using DnsCallback = std::function<void(int, const std::vector<std::string>&)>;

  RtcContext(IRtcEngineEx& engine, const RtcEngineContextEx& context);
  ~RtcContext();
  RtcContext(const RtcContext&) = delete;
  RtcContext& operator=(const RtcContext&) = delete;

  // Worker thread: DNS service, network monitor (with a first snapshot), plugin manager.
  void startService(const RtcEngineContextEx& context);
  // Worker thread: plugin manager, loop break, network monitor, report service, DNS service.
  void stopService();

  template <typename T>
  T* getTaskContext() {
    auto it = taskContexts_.find(T::kTaskContextId);
    return it == taskContexts_.end() ? nullptr : static_cast<T*>(it->second);
  }
  ITaskContext* getTaskContext(int id);
  // Registers p under its id: an entry already there is reported to the notification
  // (onTaskContextDestroyed), removed and deleted; then p is inserted and reported
  // (onTaskContextCreated). False for a null p.
  bool resetTaskContext(ITaskContext* p);
  // Removes and deletes the entry of id without a report; false when there is none.
  bool removeTaskContext(int id);

  // A promise queue on the event engine whose consumer hands each task to callback; null
  // without a libevent engine. The caller owns it.
  ApiQueue* createPromiseAsyncQueue(std::function<void(std::function<void()>&)>&& callback);
  // A repeating timer on the event engine, owned by the caller; null without an engine.
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn,
                                                   unsigned long periodMs);
  // Resolves host for owner (see CacheManager::getDnsAddress for useCache); null when the query
  // could not start or has already been answered. Deleting the handle cancels the query.
  std::unique_ptr<commons::dns_parser> queryDns(void* owner, const std::string& host,
                                                DnsCallback&& callback, bool useCache);
  void applyProfile();
  bool getVideoOptionsByProfile(int profile, bool swap, VideoNetOptions& options);
  int setVideoProfileEx(int profile, int width, int height, int frameRate, int bitrate);
  int onLogging(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void panic();
  bool createNetworkEngineFactory(int type);

  // First-use services (null when their maker is empty).
  IReportService* getReportService();
  IApiCallReporter* getApiCallReporter();
  ILogReporter* getLogReporter() { return logReporter_.get(); }

  const std::string& appId() const { return appId_; }
  const std::string& deviceId() const { return deviceId_; }
  void setDeviceId(const std::string& id) { deviceId_ = id; }
  const std::string& dataDir() const { return dataDir_; }
  CacheManager& cacheManager() { return cacheManager_; }
  commons::io_engine_factory* ioEngineFactory() { return factory_.get(); }
  commons::io_engine_base* ioEngine() { return ioEngine_.get(); }
  commons::dns_parser_manager* dnsService() { return dns_.get(); }
  RtcEngineNotification& notification() { return notification_; }
  RtcParameters& parameters() { return parameters_; }
  commons::cjson::JsonWrapper* profile() { return profile_.get(); }
  void setProfile(std::unique_ptr<commons::cjson::JsonWrapper> profile);
  IMediaEngineContext* mediaEngineContext() { return mediaEngineContext_.get(); }
  void setMediaEngineContext(IMediaEngineContext* context);
  NetworkMonitor* networkMonitor() { return networkMonitor_.get(); }
  PluginManager* pluginManager() { return pluginManager_.get(); }
  IRtcEngine* engine() { return engine_; }
  IPacketObserver* packetObserver() const {
    return packetObserver_.load(std::memory_order_acquire);
  }
  void setPacketObserver(IPacketObserver* observer) {
    packetObserver_.store(observer, std::memory_order_release);
  }
  void* hostContext() const { return hostContext_; }
  // The host's data streams; any thread (the manager locks).
  DataStreamManager& dataStreams() { return dataStreams_; }

 private:
  std::string appId_;
  std::string deviceId_;
  std::string dataDir_;
  CacheManager cacheManager_;
  std::unique_ptr<commons::io_engine_factory> factory_;
  std::unique_ptr<commons::io_engine_base> ioEngine_;
  std::unique_ptr<commons::dns_parser_manager> dns_;
  std::unordered_map<int, ITaskContext*> taskContexts_;
  std::unique_ptr<IReportService> reportService_;
  std::unique_ptr<IApiCallReporter> apiCallReporter_;  // uses the report service: goes first
  RtcEngineNotification notification_;
  RtcParameters parameters_;
  std::unique_ptr<commons::cjson::JsonWrapper> profile_;
  std::unique_ptr<IMediaEngineContext> mediaEngineContext_;
  std::unique_ptr<NetworkMonitor> networkMonitor_;
  IRtcEngine* engine_;  // not owned
  std::atomic<IPacketObserver*> packetObserver_{nullptr};
  void* hostContext_;  // not owned, kept unchanged
  std::unique_ptr<PluginManager> pluginManager_;
  DataStreamManager dataStreams_;
  std::unique_ptr<ILogReporter> logReporter_;  // made by the first panic()
};

}  // namespace rtc
}  // namespace tavro
