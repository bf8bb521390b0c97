// The RTC engine: the one object through which a host drives the RTC stack.
//
// Threads:
// - caller's thread: initialize/initializeEx, release, and the checking half of every
//   operation; several host threads may call in at once (the engine's own locks guard only
//   the data-stream queue's making and the trace callback, below);
// - "RtcEngineThread" (started by initialisation, joined by release): the event loop and every
//   task posted to the API queue, in posting order;
// - "RtcEngineNotificationThread": delivery of events to the host.
// The host must not release the engine while another of its threads is inside an operation,
// nor release it from its own callbacks or from a task on the worker thread.
//
// Start-up, on the caller's thread: log file, banner, RTC context (event engine, parameters,
// notification, caches), media engine context, API queue, worker thread, initialized = true,
// start task posted. The start task, on the worker thread: DNS service, network monitor, plugin
// manager, call context (a placeholder under id 2 until the call context exists), device
// profile, "rtc.api.start_engine".
// Shutdown: initialized = false, stop task posted (call context deleted, services stopped,
// "rtc.api.stop_engine", loop broken), worker joined, queues destroyed, notification thread
// stopped (waiting up to 2000 ms only for release(true)), RTC context destroyed, log closed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "IRtcEngine.h"
#include "common/sigslot.h"
#include "main/rtc_context.h"

namespace tavro {
namespace media {
class MediaEngineImpl;
}  // namespace media

namespace rtc {

class LogCallback;
class CallContext;
class RtcEngineParameterImpl;

class RtcEngine : public IRtcEngineEx, public sigslot::has_slots<sigslot::thread::st> {
 public:
  static constexpr const char kSdkVersion[] = "2.0.0";
  static constexpr int kSdkBuild = 210;
  static constexpr const char kSourceVersion[] = "8da4107";
  static constexpr const char kLogFileName[] = "tavrosdk.log";
  static constexpr unsigned kLogFileLimit = 262144;

  RtcEngine();
  ~RtcEngine() override;
  RtcEngine(const RtcEngine&) = delete;
  RtcEngine& operator=(const RtcEngine&) = delete;

  // IRtcEngine.
  void release(bool sync = false) override;
  int initialize(const RtcEngineContext& context) override;
  int queryInterface(INTERFACE_ID_TYPE iid, void** inter) override;
  const char* getVersion(int* build) override;
  const char* getErrorDescription(int code) override;
  int joinChannel(const char* channelKey, const char* channelName, const char* info,
                  uid_t uid) override;
  int leaveChannel() override;
  int renewChannelKey(const char* channelKey) override;
  int setChannelProfile(CHANNEL_PROFILE_TYPE profile) override;
  int setClientRole(CLIENT_ROLE_TYPE role, const char* permissionKey) override;
  int startEchoTest() override;
  int stopEchoTest() override;
  int enableLastmileTest() override;
  int disableLastmileTest() override;
  int enableVideo() override;
  int disableVideo() override;
  int startPreview() override;
  int stopPreview() override;
  int setVideoProfile(VIDEO_PROFILE_TYPE profile, bool swapWidthAndHeight) override;
  int setupRemoteVideo(const VideoCanvas& canvas) override;
  int setupLocalVideo(const VideoCanvas& canvas) override;
  int enableAudio() override;
  int disableAudio() override;
  int setAudioProfile(AUDIO_PROFILE_TYPE profile, AUDIO_SCENARIO_TYPE scenario) override;
  int getCallId(util::AutoPtr<util::IString>& callId) override;
  int rate(const char* callId, int rating, const char* description) override;
  int complain(const char* callId, const char* description) override;
  int registerPacketObserver(IPacketObserver* observer) override;
  int setEncryptionMode(const char* encryptionMode) override;
  int setEncryptionSecret(const char* secret) override;
  int createDataStream(int* streamId, bool reliable, bool ordered) override;
  int sendStreamMessage(int streamId, const char* data, size_t length) override;
  int setVideoCompositingLayout(const VideoCompositingLayout& layout) override;
  int clearVideoCompositingLayout() override;
  // IRtcEngine2.
  int setVideoProfileEx(int width, int height, int frameRate, int bitrate) override;
  // IRtcEngineEx.
  int initializeEx(const RtcEngineContextEx& context) override;
  int setVideoCanvas(const VideoCanvas& canvas) override;
  int setParameters(const char* parameters) override;
  int getParameters(const char* parameters, commons::cjson::JsonWrapper& result) override;
  int setProfile(const char* profile, bool merge) override;
  int getProfile(commons::cjson::JsonWrapper& result) override;
  int notifyNetworkChange(commons::network::network_info_t&& networkInfo) override;
  int sendReportMessage(const char* data, size_t length, int type) override;
  int getOptionsByVideoProfile(int profile, VideoNetOptions& options) override;
  RtcContext* getRtcContext() override { return rtcContext_.get(); }
  int setLogCallback(bool enabled) override;
  int makeQualityReportUrl(const char* channelName, uid_t listenerUid, uid_t speakerUid,
                           QUALITY_REPORT_FORMAT_TYPE format,
                           util::AutoPtr<util::IString>& url) override;
  const char* getSourceVersion() const override { return kSourceVersion; }
  int reportWebAgentVideoStats(const WebAgentVideoStats& stats) override;
  int printLog(int level, const char* message) override;
  int runOnWorkerThread(std::function<void()>&& f) override;
  int reportWexilCounters(const int* ids, const int* values, int count, uid_t uid) override;
  int setVideoCompositingLayout2(protocol::CmdSeiLayout& layout) override;
  int setApiCallMode(int mode) override;
  int panic(void* reserved) override;

  // Posts a task to the API queue: mode < 0 queues and returns the queueing result; mode >= 0
  // waits up to mode ms for the task's promise result (-110 when none came).
  int do_callApi2(std::function<void()>&& task, commons::cjson::JsonWrapper* result, int mode);
  bool isInitialized() const { return initialized_.load(); }

 private:
  int startService(const RtcEngineContextEx& context);
  void stopService(bool sync);
  // What the worker frees when its loop ends after a release from one of its own tasks, which
  // cannot join the thread it runs on. Filled and emptied on the worker thread only.
  struct WorkerLeftovers {
    std::unique_ptr<ApiQueue> apiQueue;
    std::unique_ptr<ApiQueue> dataStreamQueue;
    std::unique_ptr<RtcContext> rtcContext;
  };
  // The worker's body; it uses only its arguments, since the engine may be gone when the loop ends.
  static void run(RtcContext* context, std::shared_ptr<WorkerLeftovers> leftovers);
  void onStartTask(const RtcEngineContextEx& context);
  void onStopTask();
  // The call context of the task table (worker thread), or null.
  CallContext* callContext();
  // onApiCallExecuted through the context's notification (worker thread).
  void reportApi(const char* api, int result);
  // One parameter write through a parameter object of this engine (-7 when not initialised).
  int writeParameter(const std::function<int(RtcEngineParameterImpl&)>& write);
  int postLayout(const protocol::CmdSeiLayout& layout);

  std::atomic<bool> initialized_{false};
  std::unique_ptr<std::thread> workerThread_;
  std::shared_ptr<WorkerLeftovers> workerLeftovers_;
  std::unique_ptr<ApiQueue> apiQueue_;
  std::mutex dataStreamQueueLock_;  // made by the first createDataStream on a host thread
  std::unique_ptr<ApiQueue> dataStreamQueue_;
  std::unique_ptr<RtcContext> rtcContext_;
  // setLogCallback may come from several host threads: traceCallbackLock_ guards
  // traceCallback_ (taken before the trace service's own lock).
  std::mutex traceCallbackLock_;
  LogCallback* traceCallback_ = nullptr;  // owned; ended with DestroyTraceCallback
  std::once_flag mediaEngineOnce_;  // the facade is made by the first queryInterface(4)
  std::unique_ptr<media::MediaEngineImpl> mediaEngine_;
  std::atomic<int> apiCallMode_{-1};
  // This stack makes no call reporter: the host's periodic counters are said to go nowhere once.
  std::atomic<bool> countersUnsentLogged_{false};
};

}  // namespace rtc
}  // namespace tavro
