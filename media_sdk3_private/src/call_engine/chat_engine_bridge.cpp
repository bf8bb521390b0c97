// The bridge's lifecycle: construction, bringing the chat engine up, starting and stopping a
// call, the worker threads and queues, the "che." parameter handler and the engine mode.
#include "call_engine/chat_engine_bridge.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <utility>

#include "IParameterCollection.h"
#include "IString.h"
#include "call_engine/call_context.h"
#include "call_engine/chat_engine_binding.h"
#include "call_engine/chat_engine_bridge_shared.h"
#include "chat_engine_api.h"
#include "common/async_task.h"
#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/chat_engine_lib.h"
#include "main/network_monitor.h"
#include "main/rtc_engine_notification.h"
#include "main/rtc_object_makers.h"
#include "main/rtc_parameters.h"

// The loader binds the exports; the bridge calls the one that makes the chat engine only after
// the loader found it, so a program without the media engine still links.
#pragma weak createChatEngine

namespace tavro {
namespace rtc {
namespace che {

using commons::log;
using commons::log_debug;
using commons::log_error;
using commons::log_info;
using commons::log_warning;

namespace {

// Codes the host receives through onError(): 1001 from the constructor when initializeEngine()
// fails, 1002 from startCall().
constexpr int kErrorLoadChatEngine = 1001;
constexpr int kErrorStartCall = 1002;

// Must stay above g_binding, which is initialised with its address.
ChatEngineBinding g_unbound;
std::atomic<ChatEngineBinding*> g_binding{&g_unbound};

// The "che." values the registry holds for keys the media engine has not made yet, copied out and
// left where they are.
class PendingCheValues : public IRtcParameter {
 public:
  // The node has to be an object before keys can be added to it. If no value arrives its child
  // stays null, which initializeEngine() reads as nothing to set again.
  PendingCheValues() { values.setObjectType(); }
  int onSetParameter(const std::string& key, cJSON* const& value) override {
    // A deep copy, because the registry still owns value; hanging the original into this object
    // would give one node two owners. If the copy fails for lack of memory, the key is left out.
    cJSON* copy = cJSON_Duplicate(value, 1);
    if (copy) cJSON_AddItemToObject(values.node(), key.c_str(), copy);
    return -1;  // refused: the registry keeps it
  }
  int onGetParameter(const std::string&, const char*, commons::cjson::JsonWrapper&) override { return -1; }

  commons::cjson::JsonWrapper values;
};

}  // namespace

// The acquire load pairs with the release store below: a thread that sees a new binding also sees
// everything written while it was built.
ChatEngineBinding& chatEngineBinding() { return *g_binding.load(std::memory_order_acquire); }

// Takes no ownership: a binding that is replaced is not deleted, and one that is installed must
// outlive its use. Mapping null to g_unbound keeps the dereference in chatEngineBinding() valid.
void setChatEngineBinding(ChatEngineBinding* binding) {
  g_binding.store(binding ? binding : &g_unbound, std::memory_order_release);
}

ChatEngine::ChatEngine(CallContext& context)
    : callContext_(context), binding_(&chatEngineBinding()), shared_(std::make_shared<Shared>(this)) {
  // The registry now holds a bare pointer to this object, which the destructor must take back.
  callContext_.rtcContext().parameters().registerHandler2("che.", this);
  connectSlots();
  // A failure does not undo the construction. The object stays registered and connected, and the
  // host is told through onError().
  if (initializeEngine() != 0) {
    callContext_.rtcContext().notification().onError(kErrorLoadChatEngine, "load chat engine error");
  } else {
    callContext_.rtcContext().notification().onEvent(RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS, "load chat engine success");
  }
}

// Leaves the registry first, so that no parameter call reaches an object that is half taken down.
// The engine goes next, and only then the parameter collection it was created with.
ChatEngine::~ChatEngine() {
  callContext_.rtcContext().parameters().unregisterHandler2("che.");
  // This already stops the call, the timer and the audio thread, but returns at once when no
  // engine was made. The stops below therefore may run a second time, which is harmless: they find
  // nothing left to stop.
  destroyEngine();
  // Made here when the call had none; the chat engine that read it is gone.
  media::releaseParameterCollection(parameterCollection_);
  parameterCollection_ = nullptr;
  shared_->retire();
  seiBuffer_.clear();
  stopVideoThread();
  stopAudioThread();
  statsTimer_.reset();
  // Queued tasks and the runTask() wrapper hold a bare this, so both queues must be gone before
  // the object is.
  videoRtcQueue_.reset();
  rtcQueue_.reset();
  // The call's signals and the network monitor can outlive this object, and the connected lambdas
  // capture this. Without the disconnect the next signal would call into freed memory.
  disconnect_all();
}

// Runs before the engine is made, so a handler may find chatEngine_ null and has to allow for it,
// as startCall() and onSwitchCommunicationMode() do.
void ChatEngine::connectSlots() {
  auto& s = callContext_.signals();
  s.joinSuccessSignal.connect(this, [this](int) { onJoinedChannel(); });
  s.leaveChannelSignal.connect(this, [this] { onLeaveChannel(); });
  s.peerJoinedSignal.connect(this, [this](uint32_t uid, int elapsed) { onPeerJoined(uid, elapsed); });
  s.peerOfflineSignal.connect(this, [this](uint32_t uid, int reason) { onPeerOffline(uid, reason); });
  s.communicationModeSignal.connect(this, [this](bool on) { onSwitchCommunicationMode(on); });
  s.enableVideoSignal.connect(this, [this](bool on) { onEnableVideo(on); });
  s.audioVideoSyncSignal.connect(this, [this](uint32_t uid, int a, int b, int c) { onAudioVideoSync(uid, a, b, c); });
  s.collectInboundPerfCountersSignal.connect(this,
                                             [this](commons::perf_counter_data& d) { onCollectInboundPerfCounters(d); });
  s.collectOutboundPerfCountersSignal.connect(
      this, [this](commons::perf_counter_data& d) { onCollectOutboundPerfCounters(d); });
  // Without a monitor, later changes of network type do not arrive here, and the type initVideo()
  // passes on is not refreshed by this path.
  if (NetworkMonitor* monitor = callContext_.rtcContext().networkMonitor()) {
    monitor->networkChanged.connect(this, [this](bool changed, int previous, int type) {
      onNetworkChanged(changed, previous, type);
    });
  }
  callContext_.parameters().video.capture.connect(this, [this](const bool& on) { onEnableLocalVideo(on); });
  s.speakerReportSignal.connect(this,
                                [this](int link, const protocol::PSpeakerReport& r) { onAudioUplinkStat(link, r); });
  // The link state changes inside the VOS events; the mirror is refreshed once the event is done.
  s.vosEventSignal.connect(this, [this](const signal::VosEventData&) {
    postRtc([this] { refreshCallMirrors(); });
  });
}

ICallManager* ChatEngine::callManager() { return callContext_.getICallManager(); }

// Copies call state that belongs to "RtcEngineThread" into atomics, so that media threads can read
// it without touching the CallContext.
void ChatEngine::refreshCallMirrors() {
  // The filter first: a media thread that sees the call connected must also see its filter,
  // or an encrypted call's first packets could leave in clear.
  refreshFilter();
  videoMuted_.store(callContext_.parameters().video.muteMe.value, std::memory_order_relaxed);
  // The release store publishes what was written above it: a thread that reads true with acquire
  // order also sees the filter and the mute flag. Anything that must be visible together with the
  // connection has to be stored before this line.
  connected_.store(callContext_.linkUp(), std::memory_order_release);
  shared_->channelProfile.store(callContext_.channelProfile(), std::memory_order_relaxed);
}

// A task posted before the queue exists is dropped, not run on the spot.
void ChatEngine::postRtc(std::function<void()>&& task) {
  // Media threads post here too: the flag, published after the queue is made, is what they may
  // read; the pointer itself is written on "RtcEngineThread" without a lock.
  if (hasRtcQueue_.load(std::memory_order_acquire)) rtcQueue_->async_call(std::move(task), 0);
}

void ChatEngine::runTask(std::function<void()>& task) {
  // A task reads the call through the mirrors: bring them up to date first.
  refreshCallMirrors();
  // Calling an empty std::function would throw. A task that merely does nothing is still useful,
  // since the refresh above has happened by then.
  if (task) task();
}

void ChatEngine::postVideoRtc(std::function<void()>&& task, uint64_t ts) {
  // The task is dropped while video has no queue. ts goes along to async_call(), where postRtc()
  // passes 0.
  if (videoRtcQueue_) videoRtcQueue_->async_call(std::move(task), ts);
}

// Can be called again after a failure. The collection, the engine and the queue are each made only
// while their pointer is null, so a second call goes on from where the first one stopped.
int ChatEngine::initializeEngine() {
  LoadChatEngine();
  // The address of a weak symbol is null when nothing defines it, and calling it then would crash.
  // Both tests must pass before createChatEngine is used.
  if (!IsChatEngineLoaded() || !&::createChatEngine) {
    log(log_error, "[che] cannot load chat engine!");
    return kNotLoaded;
  }
  RtcContext& rtc = callContext_.rtcContext();
  if (!chatEngine_) {
    chat_engine_context_t* lent = nullptr;
    // Lending a host context block always fails here, so the chat engine gets none.
    log(log_info, "[che] create chat engine, ctx:%p", static_cast<void*>(lent));
    if (!parameterCollection_) {
      // A key's registration takes the value the host set before the engine existed, and the
      // collection then gives the key its starting value: the host's values are set again once
      // every key exists, so that they hold (the recorder's external device and sample rate).
      PendingCheValues pending;
      rtc.parameters().queryParameters("che.", &pending, false);
      parameterCollection_ = createMediaEngineParameters(&rtc.parameters());
      if (parameterCollection_ && pending.values.node()->child) {
        rtc.parameters().onSetParameters(pending.values, false, true, false);
      }
    }
    chatEngine_ = ::createChatEngine(parameterCollection_, 0, lent);
    if (!chatEngine_) return kNotLoaded;
    applyApplicationMode(false);
    rtc.parameters().queryParameters("che.", this, false);
  }
  int result = chatEngine_->initialize(chatEngineObserver());
  // The engine's own code is folded into -1. chatEngine_ stays set, so the next attempt calls
  // initialize() on the same engine and does not make another.
  if (result != 0) return -1;
  if (!rtcQueue_) {
    rtcQueue_.reset(rtc.createPromiseAsyncQueue([this](std::function<void()>& task) { runTask(task); }));
    if (rtcQueue_) {
      rtcQueue_->set_priority(1);
      rtcQueue_->set_capacity(kQueueCapacity);
    }
    // Stored after priority and capacity are set, so a media thread that sees the flag finds a
    // queue that is ready for use.
    hasRtcQueue_.store(rtcQueue_ != nullptr, std::memory_order_release);
  }
  // The results of the audio and video steps do not change the outcome, which stays initialize()'s
  // 0. initVideo() sends its own warning when it fails.
  initAudio();
  if (callContext_.parameters().video.enabled.value) initVideo();
  rtc.parameters().queryParameters("che.", this, false);
  log(log_info, "[che] chat engine initialized");
  return result;
}

int ChatEngine::initAudio() {
  if (!chatEngine_) return kNotLoaded;
  if (audioEngine_) return 0;
  media::AudioEngineWrapper* audio = chatEngine_->getAudioEngine();
  if (!audio) return -1;
  {
    // Workers reach the engine through shared_ under this lock, and destroyEngine() clears the
    // pointer under the same lock. audioEngine_ is the bridge's own copy.
    std::lock_guard<std::mutex> g(shared_->lock);
    audioEngine_ = audio;
    shared_->audio = audio;
  }
  // The engine may call back once these are registered, so they come after the pointer has been
  // published.
  binding().setAudioTransport(audio, audioTransport());
  binding().registerJitterStatistics(audio, jitterStatistics());
  return 0;
}

// Does nothing when the video engine is already there. Each failure warns the host with
// kWarningVideo; the result is kNotLoaded without a chat engine and -1 when the video engine
// cannot be brought up.
int ChatEngine::initVideo() {
  RtcEngineNotification& n = callContext_.rtcContext().notification();
  if (!chatEngine_) {
    n.onWarning(kWarningVideo, nullptr);
    return kNotLoaded;
  }
  if (videoEngine_) return 0;
  if (chatEngine_->initVideo() != 0) {
    log(log_error, "failed to initialize chat engine video engine");
    n.onWarning(kWarningVideo, nullptr);
    return -1;
  }
  media::VideoEngine* video = chatEngine_->getVideoEngine();
  if (!video) {
    n.onWarning(kWarningVideo, nullptr);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    videoEngine_ = video;
    shared_->video = video;
  }
  // The uid 0 carries this device's own network type, as in onNetworkChanged().
  notifyPeerNetworkType(0, callContext_.networkType());
  binding().setVideoListener(video, videoListener());
  // Both streams number from 0 again with a new video engine. The early return above keeps a
  // running one from being reset.
  highStreamSeq_.store(0, std::memory_order_relaxed);
  lowStreamSeq_.store(0, std::memory_order_relaxed);
  applyVideoProfile();
  // A queue apart from rtcQueue_ lets stopVideoThread() clear video tasks without losing the
  // others.
  if (!videoRtcQueue_) {
    videoRtcQueue_.reset(
        callContext_.rtcContext().createPromiseAsyncQueue([this](std::function<void()>& task) { runTask(task); }));
    if (videoRtcQueue_) {
      videoRtcQueue_->set_priority(2);
      videoRtcQueue_->set_capacity(kQueueCapacity);
    }
    hasVideoRtcQueue_.store(videoRtcQueue_ != nullptr, std::memory_order_release);
  }
  callContext_.rtcContext().parameters().queryParameters("che.", this, false);
  return 0;
}

int ChatEngine::startCall() {
  if (!chatEngine_) return kNotLoaded;
  uint64_t begin = commons::steady_now_ms();
  firstLocalAudioSent_ = false;
  log(log_info, "[che] start call begins");
  RtcEngineNotification& n = callContext_.rtcContext().notification();
  int result = chatEngine_->startCall();
  // Kept apart from result, which startVideo() may overwrite. If the engine returns 0 and
  // startVideo() returns -1, the method returns -1, yet the call is up and the send times and
  // timer below are still set.
  const bool started = result == 0;
  if (!started) {
    n.onError(kErrorStartCall, "start call error");
  } else {
    startAudioThread();
    n.onEvent(RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS, "start call success");
    if (videoEngine_ && callContext_.parameters().video.enabled.value) result = startVideo();
  }
  // After a failed start these stay 0. After a good one the last-send times move to now, since a
  // gap reckoned from 0 would span the steady clock's whole reading.
  lastAudioSendMs_.store(0, std::memory_order_relaxed);
  maxAudioSendGap_.store(0, std::memory_order_relaxed);
  lastVideoSendMs_.store(0, std::memory_order_relaxed);
  maxVideoSendGap_.store(0, std::memory_order_relaxed);
  if (started) {
    uint64_t now = commons::steady_now_ms();
    lastAudioSendMs_.store(now, std::memory_order_relaxed);
    lastVideoSendMs_.store(now, std::memory_order_relaxed);
    // The old timer is dropped before the new one is made, so two never tick side by side.
    statsTimer_.reset();
    statsTimer_ = callContext_.rtcContext().createTimer([this] { onTimer(); }, kTimerMs);
    if (statsTimer_) statsTimer_->make_lax();  // statistics: may run a read window late
  }
  refreshCallMirrors();
  log(log_info, "[che] start call returns %d, elapsed %d", result,
      static_cast<int>(commons::steady_now_ms() - begin));
  return result;
}

int ChatEngine::stopCall() {
  if (!chatEngine_) return kNotLoaded;
  uint64_t begin = commons::steady_now_ms();
  lastAudioSendMs_.store(0, std::memory_order_relaxed);
  maxAudioSendGap_.store(0, std::memory_order_relaxed);
  lastVideoSendMs_.store(0, std::memory_order_relaxed);
  maxVideoSendGap_.store(0, std::memory_order_relaxed);
  // The timer goes before the engine is stopped, so that no statistics step falls into the
  // shutdown.
  statsTimer_.reset();
  log(log_info, "[che] stopCall begins");
  int result = chatEngine_->stopCall();
  stopAudioThread();
  firstLocalAudioSent_ = false;
  log(log_info, "[che] stop call returns %d, elapsed %d", result,
      static_cast<int>(commons::steady_now_ms() - begin));
  return result;
}

// Asks the engine each time and keeps no flag here, so the answer cannot drift from the engine's
// own state.
bool ChatEngine::isInCall() {
  bool calling = chatEngine_ && chatEngine_->isCalling();
  if (commons::log_config::enabled_filters & log_debug) {
    log(log_debug, "[che] isCalling res:%s****", calling ? "true" : "false");
  }
  return calling;
}

void ChatEngine::onJoinedChannel() {
  refreshCallMirrors();
  postRtc([] {});  // the link state settles within this event; the queue refreshes the mirrors after it
  // A join signal during a running call, as after a rejoin, must not start the call a second time.
  if (isInCall()) return;
  // The mode depends on the channel's profile and role, so it is settled before the engine starts
  // the call.
  applyApplicationMode(false);
  if (startCall() != 0) {
    log(log_error, "[che] error calling startCall()");
  } else {
    setupAudioOptions();
  }
}

void ChatEngine::onLeaveChannel() {
  // With preview on, the local picture has to survive the leave, so only the remote renders and
  // the video thread stop. Otherwise video is disabled altogether.
  if (callContext_.parameters().video.preview.value) {
    stopAllRemoteRenders();
    stopVideoThread();
  } else {
    disableVideo();
  }
  stopCall();
  // Set by hand because stopCall() clears rtcQueue_, and a mirror refresh waiting there may have
  // gone with it.
  connected_.store(false, std::memory_order_relaxed);
  // The call manager lets go of its filter when it ends; a thread inside it holds its own copy.
  shared_->setFilter(nullptr);
}

int ChatEngine::destroyEngine() {
  if (!chatEngine_) return 0;
  log(log_info, "[che] chat engine destroying");
  // Must run while chatEngine_ is still set: stopCall() returns at once without it, and the engine
  // would be terminated in the middle of a call.
  onLeaveChannel();
  media::IChatEngine* engine = chatEngine_;
  {
    // A worker task still running (detached after a stop) sees the engines gone before they go.
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->audio = nullptr;
    shared_->video = nullptr;
    shared_->alive = false;
  }
  // The members are cleared before terminate(), so code that runs into the bridge during the
  // shutdown finds no engine. The local pointer keeps hold of it for the delete.
  audioEngine_ = nullptr;
  chatEngine_ = nullptr;
  videoEngine_ = nullptr;
  engine->terminate();
  delete engine;
  log(log_info, "[che] chat engine destroyed");
  return 0;
}

// Only encrypted calls get this worker; for others audioTask_ stays null. A worker that already
// exists is kept.
void ChatEngine::startAudioThread() {
  if (!callContext_.isEncryptionEnabled()) return;
  if (commons::log_config::enabled_filters & log_debug) log(log_debug, "packet encryption is ON");
  if (!audioTask_) audioTask_ = commons::make_unique<commons::async_task>("RtcAudioThread");
}

// The video counterpart of startAudioThread(), under the same conditions.
void ChatEngine::startVideoThread() {
  if (!callContext_.isEncryptionEnabled()) return;
  if (commons::log_config::enabled_filters & log_debug) log(log_debug, "packet encryption is ON");
  if (!videoTask_) videoTask_ = commons::make_unique<commons::async_task>("RtcVideoThread");
}

void ChatEngine::stopAudioThread() {
  // Clears the queue even when the call has no worker. All waiting tasks go, mirror refreshes
  // among them.
  if (rtcQueue_) rtcQueue_->clear();
  // Moving the task out first leaves audioTask_ null while stop() runs, so a later
  // startAudioThread() makes a fresh worker.
  std::unique_ptr<commons::async_task> task = std::move(audioTask_);
  if (task) task->stop(true);
}

void ChatEngine::stopVideoThread() {
  if (videoRtcQueue_) videoRtcQueue_->clear();
  std::unique_ptr<commons::async_task> task = std::move(videoTask_);
  if (task) task->stop(true);
}

// Refuses every key, with the same -1 by which PendingCheValues leaves a value with the registry.
int ChatEngine::onSetParameter(const std::string&, cJSON* const&) { return -1; }

int ChatEngine::onGetParameter(const std::string& key, const char* args, commons::cjson::JsonWrapper& out) {
  if (!chatEngine_) return kNotLoaded;
  util::IString* answer = nullptr;
  int r = chatEngine_->getParameter(key.c_str(), args, &answer);
  if (r != 0) {
    // The engine may have handed out an answer even with an error, and it has to be released on
    // this path too.
    if (answer) answer->release();
    return r;
  }
  if (!answer) return -1;
  // The text belongs to answer, so it is parsed before the release. An answer that is not valid
  // JSON ends as -1.
  out.parse(answer->c_str());
  answer->release();
  return out.isValid() ? 0 : -1;
}

// ---- Engine mode ---------------------------------------------------------------------------------

int ChatEngine::determineMediaEngineMode() const {
  int profile = callContext_.channelProfile();
  int role = callContext_.clientRole();
  // Comes before the plain profile tests, which would otherwise win: a communication channel gives
  // 5 with unified communication and 0 without, a game channel 5 or 4. Live broadcasting ignores
  // the setting and goes by role.
  if ((profile == CallContext::kProfileCommunication || profile == CallContext::kProfileGame) &&
      callContext_.unifiedCommunication()) {
    return 5;
  }
  if (profile == CallContext::kProfileCommunication) return 0;
  if (profile == CallContext::kProfileGame) return 4;
  if (profile == CallContext::kProfileLiveBroadcasting) {
    if (role == CallContext::kRoleBroadcaster) return isSoloBroadcasterMode() ? 2 : 1;
    if (role == CallContext::kRoleAudience) return 3;
  }
  // Reached by an unknown profile, and also by live broadcasting with a role that is neither
  // broadcaster nor audience.
  log(log_error, "[che] unknown channel profile: %d", profile);
  return -1;
}

// Also true when there is no peer manager or the user is not a live broadcaster, so true alone
// does not prove that someone is broadcasting. checkBroadcasterMode() tests profile and role for
// itself.
bool ChatEngine::isSoloBroadcasterMode() const {
  IPeerManager* peers = const_cast<CallContext&>(callContext_).getIPeerManager();
  if (!peers || callContext_.channelProfile() != CallContext::kProfileLiveBroadcasting ||
      callContext_.clientRole() != CallContext::kRoleBroadcaster) {
    return true;
  }
  return peers->getPeerCount() == 0;
}

// The role counts only in live broadcasting; under other profiles everyone is taken as a
// broadcaster.
bool ChatEngine::determinBroadcasterMode() const {
  if (callContext_.channelProfile() == CallContext::kProfileLiveBroadcasting) {
    return callContext_.clientRole() == CallContext::kRoleBroadcaster;
  }
  return true;
}

int ChatEngine::applyApplicationMode(bool force) {
  int mode = determineMediaEngineMode();
  // Compares the mode alone. Turning video on in mode 0 leaves it at 0, so the new videoEnabled
  // value is sent only with force.
  if (!force && mode == engineMode_) return 0;
  if (mode > 5) return -5;
  // These are the communication and game modes; the live modes 1 to 3 leave the profile alone.
  if (mode == 0 || mode == 4 || mode == 5) callContext_.rtcContext().applyProfile();
  commons::cjson::JsonWrapper inner;
  inner.setObjectType();
  inner.setBooleanValue("videoEnabled", callContext_.parameters().video.enabled.value);
  inner.setIntValue("mode", mode);
  commons::cjson::JsonWrapper object;
  object.setObjectType();
  object.setObjectValue("che.engine_mode", inner);
  // The registry receives, for a broadcaster with peers and video on,
  // {"che.engine_mode":{"videoEnabled":true,"mode":1}}.
  int r = callContext_.rtcContext().parameters().onSetParameters(object, false, true, false);
  if (r == 0) {
    // Recorded only on success, so a refused mode is tried again at the next call.
    engineMode_ = mode;
    soloBroadcaster_ = isSoloBroadcasterMode();
  }
  return r;
}

void ChatEngine::checkBroadcasterMode() {
  IPeerManager* peers = callContext_.getIPeerManager();
  if (!peers) return;
  int count = peers->getPeerCount();
  // Acts only when the broadcaster stops or starts being alone. The first peer makes count 1 while
  // soloBroadcaster_ is true, and the mode goes from 2 to 1; a second peer changes nothing; when
  // the last one leaves, count is 0 and the mode returns to 2.
  if (callContext_.channelProfile() == CallContext::kProfileLiveBroadcasting &&
      callContext_.clientRole() == CallContext::kRoleBroadcaster && (count == 0) != soloBroadcaster_) {
    applyApplicationMode(false);
  }
  // The engine gets the count in every profile and role, whether or not the mode changed.
  if (chatEngine_) chatEngine_->notifyPeerCount(count);
}

void ChatEngine::onSwitchCommunicationMode(bool on) {
  if (chatEngine_) chatEngine_->notifyWebPeerJoined(on);
}

// The changed flag and the previous type are ignored: the current type is passed on at each
// signal.
void ChatEngine::onNetworkChanged(bool, int, int type) { notifyPeerNetworkType(0, type); }

int ChatEngine::setCheParameters(commons::cjson::JsonWrapper& object) {
  return callContext_.rtcContext().parameters().onSetParameters(object, false, true, false);
}

// The caller owns the new object. It is returned even when the engine failed to load, so a
// non-null result does not mean that media works.
MediaEngine* createMediaEngine(CallContext& context) { return new ChatEngine(context); }

// Call this before a call needs its media engine, since the maker table is how this class is
// reached from there.
void installChatEngineMaker() {
  rtcObjectMakers().mediaEngine = [](CallContext& context) { return createMediaEngine(context); };
}

}  // namespace che
}  // namespace rtc
}  // namespace tavro
