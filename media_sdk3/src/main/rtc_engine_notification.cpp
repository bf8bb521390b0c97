/*
 * Turns what the call stack reports into host callbacks, raised on asyncHandler_ after the checks
 * each case needs. Two groups of signals feed it: onTaskContextCreated connects those that last as
 * long as the call context, onStartCall those that last for one call, and the rest arrives as
 * direct calls. The context has to be reported through onTaskContextCreated before a call starts,
 * because the quality, offline and join reports read callContext_ and stay silent without it.
 * joinState_ separates a first join from a rejoin, and apiEventsSuppressed_ mutes the API-call
 * events.
 */
#include "main/rtc_engine_notification.h"

#include <cstdlib>

#include "common/log.h"
#include "common/sys_utils.h"
#include "main/async_rtc_event_handler.h"
#include "main/task_context.h"

namespace tavro {
namespace rtc {

namespace {

// Error codes that also ask the host for a new channel key (key expired, key invalid).
constexpr int kErrorChannelKeyExpired = 109;
constexpr int kErrorChannelKeyInvalid = 110;
// Connection state of a join that the lookup or a media server refused: no new key helps.
constexpr int kConnectionRefused = 3;

// Keeps the low 32 bits of the steady clock, which wrap after about 49.7 days, so a value is only
// good for differences and not for comparing which is later.
uint32_t steadyNowMs32() { return static_cast<uint32_t>(commons::steady_now_ms()); }

}  // namespace

// A null handler leaves asyncHandler_ empty, the state that the reporting methods test before they
// raise anything. Join state and call context are still tracked in that case.
RtcEngineNotification::RtcEngineNotification(RtcContext& context, IRtcEngineEventHandler* handler, bool isEx)
    : context_(&context) {
  if (handler) asyncHandler_.reset(new AsyncRtcEventHandler(handler, isEx));
}

RtcEngineNotification::RtcEngineNotification(IRtcEngineEventHandler* handler, bool isEx) : context_(nullptr) {
  if (handler) asyncHandler_.reset(new AsyncRtcEventHandler(handler, isEx));
}

RtcEngineNotification::~RtcEngineNotification() {
  // The handler goes first, so a slot that still runs before the disconnect finds a null pointer
  // and returns. disconnect_all then drops both signal groups at once, whichever call context they
  // belong to.
  asyncHandler_.reset();
  disconnect_all();
}

IRtcEngineEventHandlerEx* RtcEngineNotification::getEventHandler() const {
  return asyncHandler_ ? asyncHandler_->getExHandler() : nullptr;
}

bool RtcEngineNotification::isExHandler() const { return asyncHandler_ && asyncHandler_->isExHandler(); }

void RtcEngineNotification::stopAsyncHandler(bool wait) {
  // Stopping does not clear asyncHandler_, so later reports still pass their null test and reach
  // the stopped handler object.
  if (asyncHandler_) asyncHandler_->stop(wait);
}

bool RtcEngineNotification::getQueuePerfCounters(commons::perf_counter_data& out) const {
  // Without a handler the second operand is not evaluated and out is left as the caller passed it.
  return asyncHandler_ && asyncHandler_->getQueuePerfCounters(out);
}

// Returning the old value lets requests nest: an outer call sets true and gets false, an inner one
// sets true and gets true, the inner restores true and the outer restores false. Clearing the flag
// outright in the inner request would unmute the outer one too early.
bool RtcEngineNotification::suppressApiEvents(bool suppressed) {
  bool previous = apiEventsSuppressed_;
  apiEventsSuppressed_ = suppressed;
  return previous;
}

// ---- Call context ------------------------------------------------------------------------------

void RtcEngineNotification::onTaskContextCreated(ITaskContext* task) {
  if (!task || task->getTaskContextId() != kCallTaskContextId) return;
  auto* context = dynamic_cast<ICallContext*>(task);
  if (!context || context == callContext_) return;  // connected once: a second report must not deliver twice
  // The old context has to be alive here, since its signals are reached through it. Without this
  // step it would go on delivering next to the new one. Only the four signals connected below are
  // taken off; the per-call ones belong to onStartCall and onEndCall.
  if (callContext_) disconnectTaskSignals(callContext_);
  callContext_ = context;
  CallSignalCollection& s = context->signals();
  s.signalStrengthSignal.connect(this, &RtcEngineNotification::onSignalStrenth);
  s.vocsEventSignal.connect(this, &RtcEngineNotification::onVocsEvent);
  s.vosEventSignal.connect(this, &RtcEngineNotification::onVosEvent);
  s.firstVideoFrameSignal.connect(this, &RtcEngineNotification::onFirstVideoFrame);
}

void RtcEngineNotification::onTaskContextDestroyed(ITaskContext* task) {
  // The table deletes it right after this report: it must not stay behind as the call context.
  auto* context = task ? dynamic_cast<ICallContext*>(task) : nullptr;
  // The cast gives null for a task that is no call context, and a call context other than the kept
  // one is ignored, so removing an unrelated task cannot cut off the current call.
  if (!context || context != callContext_) return;
  disconnectTaskSignals(context);
  callContext_ = nullptr;
}

// Mirrors the connects in onTaskContextCreated: a signal added there needs its line here. This
// group shares no signal with disconnectCallSignals, which is why ending a call leaves these four
// connected.
void RtcEngineNotification::disconnectTaskSignals(ICallContext* context) {
  CallSignalCollection& s = context->signals();
  s.signalStrengthSignal.disconnect(this);
  s.vocsEventSignal.disconnect(this);
  s.vosEventSignal.disconnect(this);
  s.firstVideoFrameSignal.disconnect(this);
}

void RtcEngineNotification::onCallContextDestroyed(ICallContext* context) {
  // Only the pointer value is compared. The context is already in its destructor at this point, so
  // its signals must not be reached through it.
  if (context && context == callContext_) callContext_ = nullptr;
}

// Connects to the context it is given and does not store it. The slots for audio quality,
// transport quality and peer offline look at callContext_ instead, which only onTaskContextCreated
// sets.
void RtcEngineNotification::onStartCall(ICallContext* context) {
  if (!context) return;
  disconnectCallSignals(context);  // a second start without an end must not deliver twice
  CallSignalCollection& s = context->signals();
  // The lambda drops the second argument, which onAudioStat has no use for. It is connected under
  // this object, so disconnect(this) removes it like a member slot.
  s.audioStatSignal.connect(
      this, [this](const protocol::PAudioReport_v4& report, const signal::AudioReportData2&) { onAudioStat(report); });
  s.videoStatSignal.connect(this, &RtcEngineNotification::onVideoStats);
  // Audio and video listener figures have the same shape and share one slot; the leading flag,
  // true here and false for video below, picks the host callback.
  s.audioListenerStatSignal.connect(
      this, [this](uint32_t uid, const protocol::simple_receive_stat_data& stat) { onListenerStat(true, uid, stat); });
  s.videoListenerStatSignal.connect(
      this, [this](uint32_t uid, const protocol::simple_receive_stat_data& stat) { onListenerStat(false, uid, stat); });
  s.peerJoinedSignal.connect(this, &RtcEngineNotification::onPeerJoined);
  s.peerOfflineSignal.connect(this, &RtcEngineNotification::onPeerOffline);
  s.peerMuteAudioSignal.connect(this, &RtcEngineNotification::onPeerMuteAudio);
  s.peerMuteVideoSignal.connect(this, &RtcEngineNotification::onPeerMuteVideo);
  s.peerEnableVideoSignal.connect(this, &RtcEngineNotification::onPeerEnableVideo);
  s.peerEnableLocalVideoSignal.connect(this, &RtcEngineNotification::onPeerEnableLocalVideo);
  s.streamMessageErrorSignal.connect(this, &RtcEngineNotification::onStreamMessageError);
}

void RtcEngineNotification::onEndCall(ICallContext* context) {
  // joinState_ is not touched here. It goes back to kNotJoined in onLeaveChannel or
  // onStopEchoTest.
  if (context) disconnectCallSignals(context);
}

// Has to list the same signals as onStartCall. One left out would survive the end of the call and
// be connected a second time by the next start.
void RtcEngineNotification::disconnectCallSignals(ICallContext* context) {
  CallSignalCollection& s = context->signals();
  s.audioStatSignal.disconnect(this);
  s.videoStatSignal.disconnect(this);
  s.audioListenerStatSignal.disconnect(this);
  s.videoListenerStatSignal.disconnect(this);
  s.peerJoinedSignal.disconnect(this);
  s.peerOfflineSignal.disconnect(this);
  s.peerMuteAudioSignal.disconnect(this);
  s.peerMuteVideoSignal.disconnect(this);
  s.peerEnableVideoSignal.disconnect(this);
  s.peerEnableLocalVideoSignal.disconnect(this);
  s.streamMessageErrorSignal.disconnect(this);
}

// ---- Join state --------------------------------------------------------------------------------

void RtcEngineNotification::onJoinedChannel() {
  // Only two states lead to a report. Join, interruption and join again run through 1, 3 and 2,
  // giving one join and one rejoin callback; a repeated report in kJoined or kRejoined returns
  // without a callback.
  bool rejoin;
  if (joinState_ == kNotJoined) {
    joinState_ = kJoined;
    rejoin = false;
  } else if (joinState_ == kInterrupted) {
    joinState_ = kRejoined;
    rejoin = true;
  } else {
    return;
  }
  // The state has already advanced, so a join that is dropped here is not reported by a later
  // duplicate either.
  if (!asyncHandler_ || !callContext_) return;
  // Unsigned subtraction gives the right span across the 32-bit wrap: a start at 4294967290 and a
  // current value of 4 yield 10 ms.
  int elapsed = static_cast<int>(steadyNowMs32() - callContext_->joinStartTime());
  const std::string& channel = callContext_->channelName();
  uint32_t uid = callContext_->uid();
  if (rejoin) {
    commons::log(commons::log_info, "rejoin channel success: cname '%s' uid %u", channel.c_str(), uid);
    asyncHandler_->onRejoinChannelSuccess(channel.c_str(), uid, elapsed);
  } else {
    commons::log(commons::log_info, "join channel success: cname '%s' uid %u elapsed %d", channel.c_str(), uid,
                 elapsed);
    asyncHandler_->onJoinChannelSuccess(channel.c_str(), uid, elapsed);
  }
}

void RtcEngineNotification::onLeaveChannel(const RtcStats& stats) {
  // Reset before the handler test, so the next join counts as a first one even when nobody is told
  // about the leave.
  joinState_ = kNotJoined;
  if (asyncHandler_) asyncHandler_->onLeaveChannel(stats);
}

void RtcEngineNotification::onConnectionInterrupted() {
  // This is the only place that sets kInterrupted, and so what makes the next onJoinedChannel
  // report a rejoin.
  joinState_ = kInterrupted;
  if (asyncHandler_) asyncHandler_->onConnectionInterrupted();
}

// An echo test may have moved the state to kJoined; without the reset the next real join would be
// taken for a duplicate and dropped. The host gets no callback for it.
void RtcEngineNotification::onStopEchoTest() { joinState_ = kNotJoined; }

// ---- Errors and warnings -----------------------------------------------------------------------

void RtcEngineNotification::onWarning(int code, const char* message) {
  // Warnings are cached for the call statistics whether or not the channel is joined, while
  // onError below caches only once it is.
  if (callContext_) callContext_->cacheCallStatError(code);
  if (asyncHandler_) asyncHandler_->onWarning(code, message);
}

void RtcEngineNotification::onError(int code, const char* message) {
  if (callContext_ && callContext_->joined()) callContext_->cacheCallStatError(code);
  if (!asyncHandler_) return;
  asyncHandler_->onError(code, message);
  // The host hears the error first and the key request second. Code 109 with connection state 3,
  // or with no call context, gives the error alone, and a code such as 101 never asks for a key.
  if ((code == kErrorChannelKeyExpired || code == kErrorChannelKeyInvalid) && callContext_ &&
      callContext_->connectionState() != kConnectionRefused) {
    asyncHandler_->onRequestChannelKey();
  }
}

void RtcEngineNotification::onVocsEvent(const signal::VocsEventData& event) {
  // Lookup results: 0 is success and stays silent, the listed codes are errors, and the others are
  // warnings. So 109 goes on to onError and may bring a key request, while 119 is only a warning
  // here.
  int code = static_cast<int>(event.code);
  switch (code) {
    case 0:
      return;
    case 101:  // invalid app id or key
    case 102:  // invalid channel name
    case kErrorChannelKeyExpired:
    case kErrorChannelKeyInvalid:
      onError(code, nullptr);
      return;
    default:
      onWarning(code, nullptr);
  }
}

void RtcEngineNotification::onVosEvent(const signal::VosEventData& event) {
  // Media server results use their own error list: 119 and 123 are errors here but warnings in
  // onVocsEvent, and 101 and 102 the other way round. The two lists must not be merged.
  int code = static_cast<int>(event.code);
  switch (code) {
    case 0:
      return;
    case kErrorChannelKeyExpired:
    case 119:  // join refused
    case 123:  // banned
      onError(code, nullptr);
      return;
    default:
      onWarning(code, nullptr);
  }
}

void RtcEngineNotification::onApiCallExecuted(const std::string& api, int error) {
  if (apiEventsSuppressed_ || !asyncHandler_) return;
  // The host gets error codes without their sign, so -7 is reported as 7 and 0 stays 0.
  int magnitude = error < 0 ? -error : error;
  // The filter is tested first so that nothing is formatted for a call whose debug line would be
  // discarded.
  if (commons::log_config::enabled_filters & commons::log_debug) {
    commons::log(commons::log_debug, "api call executed: %s err %d", api.c_str(), magnitude);
  }
  asyncHandler_->onApiCallExecuted(api.c_str(), magnitude);
}

// ---- Qualities and statistics ------------------------------------------------------------------

int RtcEngineNotification::audioQualityGrade(uint16_t input) {
  // Bounds are inclusive and each test relies on the ones before it having returned: 10 gives 2,
  // 11 gives 3, 50 gives 4 and 51 gives 5.
  if (input == 0) return 1;
  if (input <= 10) return 2;
  if (input <= 30) return 3;
  if (input <= 50) return 4;
  return 5;
}

void RtcEngineNotification::onAudioStat(const protocol::PAudioReport_v4& report) {
  if (!asyncHandler_ || !callContext_ || !callContext_->audioQualityIndication()) return;
  // The delay handed out is a sum of two report fields, for example 120 and 80 give 200.
  uint16_t delay = static_cast<uint16_t>(report.stat5 + report.stat6);
  // This one figure is used twice: 25 is sent as grade 3 and again unchanged as the last argument.
  uint16_t input = report.stat7;
  asyncHandler_->onAudioQuality(report.peer, audioQualityGrade(input), delay, input);
}

void RtcEngineNotification::onListenerStat(bool audio, uint32_t uid, const protocol::simple_receive_stat_data& stat) {
  if (!asyncHandler_ || !callContext_ || !callContext_->transportQualityIndication()) return;
  unsigned int bitrate = stat.bandwidth;
  // As in onAudioStat the delay is a sum, here of jitter and delay: 40 and 60 give 100. Bandwidth
  // and loss pass through unscaled.
  uint16_t delay = static_cast<uint16_t>(stat.jitter95 + stat.delay);
  uint16_t loss = stat.lost800;
  if (audio) {
    asyncHandler_->onAudioTransportQuality(uid, bitrate, delay, loss);
  } else {
    asyncHandler_->onVideoTransportQuality(uid, bitrate, delay, loss);
  }
}

void RtcEngineNotification::onVideoStats(const protocol::PVideoStats& stats) {
  if (!asyncHandler_) return;
  // The host's two local figures are the sent bitrate and frame rate.
  LocalVideoStats local;
  local.figure1 = static_cast<unsigned int>(stats.local.value4);
  local.figure2 = static_cast<unsigned int>(stats.local.value5);
  asyncHandler_->onLocalVideoStats(local);
  // One callback per remote entry follows the single local one; an empty list leaves just the
  // local callback.
  for (const protocol::PRemoteVideoStat& entry : stats.remotes) {
    RemoteVideoStats remote;
    remote.uid = entry.uid;
    // Source and target numbers do not run in step: figure2 comes from value6 while figure4 comes
    // from value3. Each pair has to be kept as written when fields are added.
    remote.figure1 = static_cast<unsigned int>(entry.value2);
    remote.figure2 = entry.value6;
    remote.figure3 = entry.value7;
    remote.figure4 = static_cast<unsigned int>(entry.value3);
    remote.figure5 = static_cast<unsigned int>(entry.value4);
    remote.figure6 = static_cast<unsigned int>(entry.value27);
    asyncHandler_->onRemoteVideoStats(remote);
  }
}

void RtcEngineNotification::onSignalStrenth(int quality) {
  // Its signal is connected when the call context is registered, so a quality can reach the host
  // outside a call as well.
  if (asyncHandler_) asyncHandler_->onLastmileQuality(quality);
}

void RtcEngineNotification::onRtcStats(const RtcStats& stats) {
  if (asyncHandler_) asyncHandler_->onRtcStats(stats);
}

// ---- Peers -------------------------------------------------------------------------------------

void RtcEngineNotification::onPeerJoined(uint32_t uid, int elapsed) {
  if (asyncHandler_) asyncHandler_->onUserJoined(uid, elapsed);
}

void RtcEngineNotification::onPeerOffline(uint32_t uid, int reason) {
  // Unlike the other peer reports this one needs a joined call, so a peer that drops while the
  // local side is not in the channel is not announced.
  if (!asyncHandler_ || !callContext_ || !callContext_->joined()) return;
  asyncHandler_->onUserOffline(uid, static_cast<USER_OFFLINE_REASON_TYPE>(reason));
}

void RtcEngineNotification::onPeerMuteAudio(uint32_t uid, bool muted) {
  if (asyncHandler_) asyncHandler_->onUserMuteAudio(uid, muted);
}

void RtcEngineNotification::onPeerMuteVideo(uint32_t uid, bool muted) {
  if (asyncHandler_) asyncHandler_->onUserMuteVideo(uid, muted);
}

void RtcEngineNotification::onPeerEnableVideo(uint32_t uid, bool enabled) {
  if (asyncHandler_) asyncHandler_->onUserEnableVideo(uid, enabled);
}

void RtcEngineNotification::onPeerEnableLocalVideo(uint32_t uid, bool enabled) {
  if (asyncHandler_) asyncHandler_->onUserEnableLocalVideo(uid, enabled);
}

void RtcEngineNotification::onStreamMessageError(const signal::DataStreamEventData& event) {
  if (asyncHandler_) {
    asyncHandler_->onStreamMessageError(event.uid, event.streamId, event.code, event.missed, event.cached);
  }
}

// ---- Media engine and the rest -----------------------------------------------------------------

void RtcEngineNotification::onFirstVideoFrame(bool local, uint32_t uid, int width, int height, int elapsed) {
  if (!asyncHandler_) return;
  if (local) {
    // For the local picture the uid appears only in the log; the host callback has no parameter
    // for it.
    commons::log(commons::log_info, "onFirstVideoFrame local %u resolution %d * %d, elapsed %d", uid, width, height,
                 elapsed);
    asyncHandler_->onFirstLocalVideoFrame(width, height, elapsed);
  } else {
    commons::log(commons::log_info, "onFirstVideoFrame remote %u resolution %d * %d, elapsed %d", uid, width, height,
                 elapsed);
    asyncHandler_->onFirstRemoteVideoFrame(uid, width, height, elapsed);
  }
}

void RtcEngineNotification::onFirstFrameDecoded(unsigned int uid, int width, int height, int elapsed) {
  if (!asyncHandler_) return;
  commons::log(commons::log_info, "onRemoteFirstFrameDecoded user %u resolution %d * %d, elapsed %d", uid, width,
               height, elapsed);
  asyncHandler_->onFirstRemoteVideoDecoded(uid, width, height, elapsed);
}

void RtcEngineNotification::onConnectionLost() {
  // joinState_ stays as it is, in contrast to onConnectionInterrupted, so a loss alone does not
  // turn the next join into a rejoin.
  if (asyncHandler_) asyncHandler_->onConnectionLost();
}

void RtcEngineNotification::onConnectionBanned() {
  if (asyncHandler_) asyncHandler_->onConnectionBanned();
}

void RtcEngineNotification::onEvent(RTC_EVENT id, const char* text) {
  (void)text;
  if (!asyncHandler_) return;
  // Only these four events have a host callback. A new RTC_EVENT value is dropped silently until
  // it gets its own case.
  switch (id) {
    case RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS:
      asyncHandler_->onMediaEngineLoadSuccess();
      break;
    case RTC_EVENT_CAMERA_READY:
      asyncHandler_->onCameraReady();
      break;
    case RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS:
      asyncHandler_->onMediaEngineStartCallSuccess();
      break;
    case RTC_EVENT_VIDEO_STOPPED:
      asyncHandler_->onVideoStopped();
      break;
    default:
      break;
  }
}

void RtcEngineNotification::onAudioVolumeIndication(const AudioVolumeInfo* speakers, int count, int totalVolume) {
  if (asyncHandler_) {
    // A negative count becomes 0, since a plain cast would turn -1 into 4294967295 speakers. The
    // callback is still raised, so the total volume arrives even with no speaker listed.
    asyncHandler_->onAudioVolumeIndication(speakers, count > 0 ? static_cast<unsigned int>(count) : 0u, totalVolume);
  }
}

void RtcEngineNotification::onActiveSpeaker(unsigned int uid) {
  if (asyncHandler_) asyncHandler_->onActiveSpeaker(uid);
}

void RtcEngineNotification::onFirstLocalAudioFrame(int elapsed) {
  if (asyncHandler_) asyncHandler_->onFirstLocalAudioFrame(elapsed);
}

void RtcEngineNotification::onFirstRemoteAudioFrame(unsigned int uid, int elapsed) {
  if (asyncHandler_) asyncHandler_->onFirstRemoteAudioFrame(uid, elapsed);
}

void RtcEngineNotification::onVideoSizeChanged(unsigned int uid, int width, int height, int fourth) {
  if (asyncHandler_) asyncHandler_->onVideoSizeChanged(uid, width, height, fourth);
}

void RtcEngineNotification::onAudioDeviceVolumeChanged(MEDIA_DEVICE_TYPE deviceType, int volume, bool muted) {
  // May run on a media-engine thread, so it must keep to asyncHandler_ and stay away from
  // joinState_ and callContext_, which have no lock.
  if (asyncHandler_) asyncHandler_->onAudioDeviceVolumeChanged(deviceType, volume, muted);
}

void RtcEngineNotification::onAudioDeviceStateChange(const char* deviceId, int deviceType, int deviceState) {
  if (asyncHandler_) asyncHandler_->onAudioDeviceStateChanged(deviceId, deviceType, deviceState);
}

void RtcEngineNotification::onVideoDeviceStateChange(const char* deviceId, int deviceType, int deviceState) {
  if (asyncHandler_) asyncHandler_->onVideoDeviceStateChanged(deviceId, deviceType, deviceState);
}

void RtcEngineNotification::onChatEngineEvent(int code) {
  if (asyncHandler_) asyncHandler_->onMediaEngineEvent(code);
}

void RtcEngineNotification::onAudioEffectFinished(int soundId) {
  if (asyncHandler_) asyncHandler_->onAudioEffectFinished(soundId);
}

void RtcEngineNotification::onStreamMessage(unsigned int uid, unsigned short streamId, const char* data,
                                            size_t length) {
  // Widening from unsigned short keeps the stream id between 0 and 65535, never negative.
  if (asyncHandler_) asyncHandler_->onStreamMessage(uid, static_cast<int>(streamId), data, length);
}

void RtcEngineNotification::onRefreshRecordingServiceStatus(int status) {
  if (asyncHandler_) asyncHandler_->onRefreshRecordingServiceStatus(status);
}

void RtcEngineNotification::onClientRoleChanged(CLIENT_ROLE_TYPE oldRole, CLIENT_ROLE_TYPE newRole) {
  if (asyncHandler_) asyncHandler_->onClientRoleChanged(oldRole, newRole);
}

// Log messages are accepted and dropped; none is passed on to the host.
void RtcEngineNotification::onLogging(int level, const char* message) { (void)level, (void)message; }

}  // namespace rtc
}  // namespace tavro
