// The one way the RTC stack reaches the media engine: fourteen of its exported C functions, bound
// once on first use, behind thin wrappers that answer a defined value while a function is missing.
// The exports are weak references, so a program built without the media engine links and every
// wrapper takes its missing-engine answer.
//
// The same unit keeps the media engine's trace service, into which the commons log forwards every
// line: chatEngineLogService() is the commons log's log_service, installed at program start.
//
// Threads: the first binding runs once (std::call_once) on whichever thread comes first, the
// log start on the host's thread or the media-engine bridge on "RtcEngineThread". Log lines come
// from every thread; the trace service pointer is guarded so that a stop never frees it under a
// writer. Stopping the service and swapping its callback wait for the trace writer, which may be
// inside a host's log callback that calls the engine (and logs): they run under a control lock
// that no log line takes, never under the lock log lines take.
#pragma once

#include "IMediaFrameObserver.h"
#include "IRtcEngine.h"
#include "ITraceService.h"
#include "chat_engine_api.h"

namespace tavro {
namespace commons {
struct log_service;
}  // namespace commons

namespace rtc {
namespace che {
struct chat_engine_context_t;
}  // namespace che

// Forwards every trace line of the media engine to an Ex host's onLogPrint, on the trace thread.
class LogCallback : public media::ITraceCallback {
 public:
  explicit LogCallback(IRtcEngineEventHandlerEx* handler) : handler_(handler) {}
  void Print(int level, const char* message, int length) override;

 private:
  IRtcEngineEventHandlerEx* handler_;  // not owned
};

// The chat engine's lock on a host context block. No block is ever lent here.
class IMediaEngineContext {
 public:
  virtual ~IMediaEngineContext() {}
  virtual int lockContext(che::chat_engine_context_t& context) = 0;
  virtual int unlockContext(che::chat_engine_context_t& context) = 0;
  static IMediaEngineContext* create();
};

// Binds the exports once (later calls do nothing).
void LoadChatEngine();
// True once the media engine's createChatEngine is bound.
bool IsChatEngineLoaded();

// Log service.
int StartLogService(const char* file, int maxSize);
int StartLogService(media::ITraceCallback* callback);
void StopLogService();
void SetLogFileToExternal(const char* file, int maxSize);
void SetLogFilterToExternal(unsigned int filter);
void GetLogFileName(char* buffer);
int LogToExternal(int level, int module, int id, const char* text);
void FlushLogFile();
LogCallback* CreateTraceCallback(IRtcEngineEventHandlerEx* handler);
void DestroyTraceCallback(LogCallback* callback);
const commons::log_service& chatEngineLogService();

// Wrappers of the exports.
const char* FindChatEngineProfile(const char* name);
const char* GetChatEngineVersion(int* build);
const char* GetChatEngineSourceVersion();
int RegisterVideoRenderFactory(media::IExternalVideoRenderFactory* factory);
int RegisterAudioFrameObserver(media::IAudioFrameObserver* observer);
int PushAudioFrame(media::MEDIA_SOURCE_TYPE type, media::IAudioFrameObserver::AudioFrame* frame,
                   bool wait);
int RegisterVideoFrameObserver(media::IVideoFrameObserver* observer);
int RalidateVideoParameters(int& width, int& height, int& frameRate, int& bitrate,
                            bool communication);
int pendingUserView(void* priv, void* view, unsigned int uid);
int bindUserView(unsigned int uid, void* view, int renderMode, void* priv);
int clearUserViews(void* priv);
media::MediaEngineParameterCollection* createMediaEngineParameters(
    config::IConfigEngine* configEngine);

}  // namespace rtc
}  // namespace tavro
