#include "main/chat_engine_lib.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"

// Weak: without the media engine in the program they stay null and the wrappers answer so.
#pragma weak createChatEngine
#pragma weak createParameterCollection
#pragma weak createTraceService
#pragma weak findChatEngineProfile
#pragma weak getChatEngineVersionEx
#pragma weak getChatEngineSourceVersion
#pragma weak userManagerPendingView
#pragma weak userManagerBindUserView
#pragma weak userManagerClearUserViews
#pragma weak registerVideoRenderFactory
#pragma weak registerAudioFrameObserver
#pragma weak pushAudioFrame
#pragma weak registerVideoFrameObserver
#pragma weak validateVideoParameters

namespace tavro {
namespace rtc {

namespace {

constexpr int kNotLoaded = -7;

struct ChatEngineLib {
  bool needLoad = true;
  void* lib = nullptr;  // never set: the engine's functions are part of the program
  decltype(&::getChatEngineVersionEx) getChatEngineVersionEx = nullptr;
  decltype(&::getChatEngineSourceVersion) getChatEngineSourceVersion = nullptr;
  decltype(&::createChatEngine) createChatEngine = nullptr;
  decltype(&::createParameterCollection) createParameterCollection = nullptr;
  decltype(&::createTraceService) createTraceService = nullptr;
  decltype(&::findChatEngineProfile) findChatEngineProfile = nullptr;
  decltype(&::userManagerPendingView) userManagerPendingView = nullptr;
  decltype(&::userManagerClearUserViews) userManagerClearUserViews = nullptr;
  decltype(&::userManagerBindUserView) userManagerBindUserView = nullptr;
  decltype(&::registerVideoRenderFactory) registerVideoRenderFactory = nullptr;
  decltype(&::registerAudioFrameObserver) registerAudioFrameObserver = nullptr;
  decltype(&::pushAudioFrame) pushAudioFrame = nullptr;
  decltype(&::registerVideoFrameObserver) registerVideoFrameObserver = nullptr;
  decltype(&::validateVideoParameters) validateVideoParameters = nullptr;
  // The engine's trace service while the log service runs; guarded by g_serviceLock.
  static media::ITraceService* s_traceService;
  // The callback installed in s_traceService by CreateTraceCallback; guarded by g_serviceLock.
  static LogCallback* s_traceCallback;

  ~ChatEngineLib() {
    if (lib) dlclose(lib);
  }
};

media::ITraceService* ChatEngineLib::s_traceService = nullptr;
LogCallback* ChatEngineLib::s_traceCallback = nullptr;
ChatEngineLib g_lib;
std::once_flag g_loadOnce;
// Published after the binding so that a reader on another thread sees every pointer.
std::atomic<bool> g_loaded{false};

// Guards ChatEngineLib::s_traceService for readers: log lines and the setters hold it shared
// while they use the service; start and stop change the pointer under it exclusively. Nothing
// that waits for the trace writer runs under it: the writer hands lines to a host callback,
// and a host that logs from there (any engine call does) takes it shared.
std::shared_mutex g_serviceLock;
// Serialises start, stop and the callback swaps, and guards ChatEngineLib::s_traceCallback.
// Held while the service is started, stopped or given a callback, which waits for the trace
// writer's current lines; the writer's road never takes it. Taken before g_serviceLock.
std::mutex g_controlLock;

void bind() {
  g_lib.needLoad = false;
  commons::log(commons::log_info, "[che] Loading chat engine");
  g_lib.getChatEngineVersionEx = &::getChatEngineVersionEx;
  g_lib.getChatEngineSourceVersion = &::getChatEngineSourceVersion;
  g_lib.createChatEngine = &::createChatEngine;
  g_lib.createParameterCollection = &::createParameterCollection;
  g_lib.createTraceService = &::createTraceService;
  g_lib.findChatEngineProfile = &::findChatEngineProfile;
  g_lib.userManagerPendingView = &::userManagerPendingView;
  g_lib.userManagerClearUserViews = &::userManagerClearUserViews;
  g_lib.userManagerBindUserView = &::userManagerBindUserView;
  g_lib.registerVideoRenderFactory = &::registerVideoRenderFactory;
  g_lib.registerAudioFrameObserver = &::registerAudioFrameObserver;
  g_lib.pushAudioFrame = &::pushAudioFrame;
  g_lib.registerVideoFrameObserver = &::registerVideoFrameObserver;
  g_lib.validateVideoParameters = &::validateVideoParameters;
  int build = 0;
  const char* version =
      g_lib.getChatEngineVersionEx ? g_lib.getChatEngineVersionEx(&build) : nullptr;
  commons::log(commons::log_info, "[che] Chat engine ver %s build %d loaded",
               version ? version : "", build);
  g_loaded.store(true, std::memory_order_release);
}

const ChatEngineLib* lib() {
  return g_loaded.load(std::memory_order_acquire) ? &g_lib : nullptr;
}

template <typename Start>
int startService(Start&& start) {
  {
    std::shared_lock<std::shared_mutex> lock(g_serviceLock);
    if (ChatEngineLib::s_traceService) return 1;
  }
  // Outside the service lock: binding logs, and a log line takes it.
  LoadChatEngine();
  std::lock_guard<std::mutex> control(g_controlLock);
  if (ChatEngineLib::s_traceService) return 1;
  if (!g_lib.createChatEngine || !g_lib.createTraceService) return 0;
  media::ITraceService* service = g_lib.createTraceService();
  if (!service) return 0;
  // Lines logged meanwhile wait for the started service. Starting hands the writer no host
  // callback before it returns, so the writer takes no lock of ours meanwhile.
  std::unique_lock<std::shared_mutex> lock(g_serviceLock);
  ChatEngineLib::s_traceService = service;
  return start(service, commons::log_config::enabled_filters.load(std::memory_order_relaxed));
}

int serviceStart(const char* path, int maxSize) { return StartLogService(path, maxSize); }
void serviceStop() { StopLogService(); }
void serviceFlush() { FlushLogFile(); }
void serviceSetFile(const char* path, int maxSize) { SetLogFileToExternal(path, maxSize); }
void serviceSetFilter(unsigned mask) { SetLogFilterToExternal(mask); }
int serviceWrite(int level, int module, int id, const char* text) {
  return LogToExternal(level, module, id, text);
}

const commons::log_service kLogService = {serviceStart,   serviceStop,      serviceFlush,
                                          serviceSetFile, serviceSetFilter, serviceWrite};

// The commons log writes through the media engine's trace from program start on.
struct InstallLogService {
  InstallLogService() { commons::set_log_service(&kLogService); }
} g_install;

class MediaEngineContextImpl : public IMediaEngineContext {
 public:
  int lockContext(che::chat_engine_context_t&) override { return -4; }
  int unlockContext(che::chat_engine_context_t&) override { return -4; }

 private:
  unsigned char block_[64] = {};
};

}  // namespace

void LogCallback::Print(int level, const char* message, int length) {
  if (handler_) handler_->onLogPrint(level, message, length);
}

IMediaEngineContext* IMediaEngineContext::create() { return new MediaEngineContextImpl(); }

void LoadChatEngine() { std::call_once(g_loadOnce, bind); }

bool IsChatEngineLoaded() {
  const ChatEngineLib* l = lib();
  return l && l->createChatEngine;
}

const commons::log_service& chatEngineLogService() { return kLogService; }

int StartLogService(const char* file, int maxSize) {
  return startService([&](media::ITraceService* s, unsigned filter) {
    return s->startService(file, maxSize, filter);
  });
}

int StartLogService(media::ITraceCallback* callback) {
  return startService(
      [&](media::ITraceService* s, unsigned filter) { return s->startService(callback, filter); });
}

void StopLogService() {
  std::lock_guard<std::mutex> control(g_controlLock);
  media::ITraceService* service = nullptr;
  {
    // Once no log line holds the service, none can reach it any more.
    std::unique_lock<std::shared_mutex> lock(g_serviceLock);
    service = ChatEngineLib::s_traceService;
    ChatEngineLib::s_traceService = nullptr;
  }
  if (!service) return;
  ChatEngineLib::s_traceCallback = nullptr;
  // Stopping waits for the trace writer, whose host callback may log (and take the service
  // lock shared): not under that lock.
  service->stopService();
  service->release();
}

void SetLogFileToExternal(const char* file, int maxSize) {
  std::shared_lock<std::shared_mutex> lock(g_serviceLock);
  if (ChatEngineLib::s_traceService) ChatEngineLib::s_traceService->setLogFile(file, maxSize);
}

void SetLogFilterToExternal(unsigned int filter) {
  std::shared_lock<std::shared_mutex> lock(g_serviceLock);
  if (ChatEngineLib::s_traceService) ChatEngineLib::s_traceService->setLogFilter(filter);
}

void GetLogFileName(char* buffer) {
  std::shared_lock<std::shared_mutex> lock(g_serviceLock);
  if (ChatEngineLib::s_traceService) ChatEngineLib::s_traceService->getLogFile(buffer);
}

int LogToExternal(int level, int module, int id, const char* text) {
  std::shared_lock<std::shared_mutex> lock(g_serviceLock);
  if (!ChatEngineLib::s_traceService) return 0;
  ChatEngineLib::s_traceService->log(level, module, id, text);
  return 1;
}

void FlushLogFile() {
  std::shared_lock<std::shared_mutex> lock(g_serviceLock);
  if (ChatEngineLib::s_traceService) ChatEngineLib::s_traceService->flush();
}

LogCallback* CreateTraceCallback(IRtcEngineEventHandlerEx* handler) {
  if (!handler) return nullptr;
  // The swap waits for the writer's current lines: under the control lock only (stop, which
  // frees the service, takes it too).
  std::lock_guard<std::mutex> control(g_controlLock);
  if (!ChatEngineLib::s_traceService) return nullptr;
  auto* cb = new LogCallback(handler);
  ChatEngineLib::s_traceService->setTraceCallback(cb);
  ChatEngineLib::s_traceCallback = cb;
  return cb;
}

void DestroyTraceCallback(LogCallback* callback) {
  if (!callback) return;
  {
    // Only this callback leaves the service: one that another engine installed since stays.
    std::lock_guard<std::mutex> control(g_controlLock);
    if (ChatEngineLib::s_traceService && ChatEngineLib::s_traceCallback == callback) {
      ChatEngineLib::s_traceService->setTraceCallback(nullptr);
      ChatEngineLib::s_traceCallback = nullptr;
    }
  }
  delete callback;
}

const char* FindChatEngineProfile(const char* name) {
  const ChatEngineLib* l = lib();
  return l && l->findChatEngineProfile ? l->findChatEngineProfile(name) : nullptr;
}

const char* GetChatEngineVersion(int* build) {
  const ChatEngineLib* l = lib();
  return l && l->getChatEngineVersionEx ? l->getChatEngineVersionEx(build) : "";
}

const char* GetChatEngineSourceVersion() {
  const ChatEngineLib* l = lib();
  return l && l->getChatEngineSourceVersion ? l->getChatEngineSourceVersion() : "unknown";
}

int RegisterVideoRenderFactory(media::IExternalVideoRenderFactory* factory) {
  const ChatEngineLib* l = lib();
  return l && l->registerVideoRenderFactory ? l->registerVideoRenderFactory(factory) : kNotLoaded;
}

int RegisterAudioFrameObserver(media::IAudioFrameObserver* observer) {
  const ChatEngineLib* l = lib();
  return l && l->registerAudioFrameObserver ? l->registerAudioFrameObserver(observer) : kNotLoaded;
}

int PushAudioFrame(media::MEDIA_SOURCE_TYPE type, media::IAudioFrameObserver::AudioFrame* frame,
                   bool wait) {
  const ChatEngineLib* l = lib();
  return l && l->pushAudioFrame ? l->pushAudioFrame(type, frame, wait) : kNotLoaded;
}

int RegisterVideoFrameObserver(media::IVideoFrameObserver* observer) {
  const ChatEngineLib* l = lib();
  return l && l->registerVideoFrameObserver ? l->registerVideoFrameObserver(observer) : kNotLoaded;
}

int RalidateVideoParameters(int& width, int& height, int& frameRate, int& bitrate,
                            bool communication) {
  const ChatEngineLib* l = lib();
  return l && l->validateVideoParameters
             ? l->validateVideoParameters(width, height, frameRate, bitrate, communication)
             : kNotLoaded;
}

int pendingUserView(void* priv, void* view, unsigned int uid) {
  const ChatEngineLib* l = lib();
  if (!l || !l->userManagerPendingView) return kNotLoaded;
  l->userManagerPendingView(priv, static_cast<int64_t>(reinterpret_cast<intptr_t>(view)), uid);
  return 0;
}

int bindUserView(unsigned int uid, void* view, int renderMode, void* priv) {
  const ChatEngineLib* l = lib();
  if (!l || !l->userManagerBindUserView) return kNotLoaded;
  l->userManagerBindUserView(uid, static_cast<int64_t>(reinterpret_cast<intptr_t>(view)),
                             renderMode, priv);
  return 0;
}

int clearUserViews(void* priv) {
  const ChatEngineLib* l = lib();
  if (!l || !l->userManagerClearUserViews) return kNotLoaded;
  l->userManagerClearUserViews(priv);
  return 0;
}

media::MediaEngineParameterCollection* createMediaEngineParameters(
    config::IConfigEngine* configEngine) {
  const ChatEngineLib* l = lib();
  return l && l->createParameterCollection ? l->createParameterCollection(configEngine) : nullptr;
}

}  // namespace rtc
}  // namespace tavro
