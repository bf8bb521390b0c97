// The single point through which the RTC stack reports to the host.
//
// Components of a call either call one of its operations directly or raise a signal of the call
// context that it has connected to. For each input it decides whether the host is told, computes
// what the host interface needs (a quality grade, a join or a rejoin, an error or a warning), keeps
// the join state, and raises the callback on its AsyncRtcEventHandler, which packs it into a
// record and delivers it on "RtcEngineNotificationThread". Without a host handler every operation
// is accepted and raises nothing.
//
// Threads: the signal slots and most direct calls arrive on "RtcEngineThread", where the join
// state, the suppression flag and the call context are read and written without a lock. A few
// direct calls (the device-volume events among them) come straight from media-engine threads;
// they only raise callbacks, and the async handler queues those under its own lock.
//
// The call context is reached only through ICallContext: the RTC context's task table reports it
// with onTaskContextCreated when it registers it (task context id 2), and it is kept until the
// table replaces it (onTaskContextDestroyed) or it reports its own end from its destructor
// (onCallContextDestroyed, after it has ended its call; the table removes and deletes it without a
// report when the engine stops). onStartCall and onEndCall bracket each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "IRtcEngine.h"
#include "call_engine/call_context_interface.h"
#include "call_engine/call_signals.h"
#include "common/sigslot.h"
#include "main/rtc_parameter.h"

namespace tavro {
namespace commons {
struct perf_counter_data;
}  // namespace commons

namespace rtc {

class AsyncRtcEventHandler;
class RtcContext;

class RtcEngineNotification : public sigslot::has_slots<sigslot::thread::st> {
 public:
  // Join state.
  enum : int { kNotJoined = 0, kJoined = 1, kRejoined = 2, kInterrupted = 3 };

  // With a handler, starts the async handler and its notification thread. The owning engine
  // context builds it with itself; a notification without one (tests, fuzz targets) has none.
  RtcEngineNotification(RtcContext& context, IRtcEngineEventHandler* handler, bool isEx);
  RtcEngineNotification(IRtcEngineEventHandler* handler, bool isEx);
  // Deletes the async handler (its thread is left to end without waiting), then disconnects.
  ~RtcEngineNotification() override;
  RtcEngineNotification(const RtcEngineNotification&) = delete;
  RtcEngineNotification& operator=(const RtcEngineNotification&) = delete;

  // The host's handler when it is an Ex handler, else null.
  IRtcEngineEventHandlerEx* getEventHandler() const;
  bool isExHandler() const;
  void stopAsyncHandler(bool wait);
  // False without an async handler.
  bool getQueuePerfCounters(commons::perf_counter_data& out) const;

  // The task table registered a task context. Only the call context (id 2) is taken: it is kept
  // from now on and its signals for the last-mile quality, lookup and VOS events and first video
  // frames are connected. Other ids, and an id 2 that is no call context, are ignored.
  void onTaskContextCreated(ITaskContext* context);
  // The task table is about to replace (and delete) a registered one: when it is the kept call
  // context, it is disconnected and forgotten.
  void onTaskContextDestroyed(ITaskContext* context);
  // The call context is ending: forgotten from here on (its signals disconnect themselves).
  void onCallContextDestroyed(ICallContext* context);
  // Around each call (not an echo test): connects and disconnects the call's statistics, peer and
  // data-stream signals. onEndCall leaves the connections of onTaskContextCreated in place.
  void onStartCall(ICallContext* context);
  void onEndCall(ICallContext* context);

  // The owning engine context; null for a notification made without one.
  RtcContext* rtcContext() const { return context_; }
  int joinState() const { return joinState_; }
  bool apiEventsSuppressed() const { return apiEventsSuppressed_; }
  // While suppressed, onApiCallExecuted raises nothing. Returns the previous value, which the
  // caller restores when its request is done.
  bool suppressApiEvents(bool suppressed);

  // Direct operations.
  void onJoinedChannel();
  void onSignalStrenth(int quality);
  void onLeaveChannel(const RtcStats& stats);
  void onRtcStats(const RtcStats& stats);
  void onConnectionLost();
  void onConnectionInterrupted();
  void onConnectionBanned();
  void onStopEchoTest();
  void onWarning(int code, const char* message);
  void onError(int code, const char* message);
  void onApiCallExecuted(const std::string& api, int error);
  void onEvent(RTC_EVENT id, const char* text);
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, int count, int totalVolume);
  void onActiveSpeaker(unsigned int uid);
  void onFirstLocalAudioFrame(int elapsed);
  void onFirstRemoteAudioFrame(unsigned int uid, int elapsed);
  void onFirstFrameDecoded(unsigned int uid, int width, int height, int elapsed);
  void onVideoSizeChanged(unsigned int uid, int width, int height, int fourth);
  void onAudioDeviceVolumeChanged(MEDIA_DEVICE_TYPE deviceType, int volume, bool muted);
  void onAudioDeviceStateChange(const char* deviceId, int deviceType, int deviceState);
  void onVideoDeviceStateChange(const char* deviceId, int deviceType, int deviceState);
  void onChatEngineEvent(int code);
  void onAudioEffectFinished(int soundId);
  void onStreamMessage(unsigned int uid, unsigned short streamId, const char* data, size_t length);
  void onRefreshRecordingServiceStatus(int status);
  void onClientRoleChanged(CLIENT_ROLE_TYPE oldRole, CLIENT_ROLE_TYPE newRole);
  void onLogging(int level, const char* message);

  // Slots of the call context's signals (also callable directly).
  void onVocsEvent(const signal::VocsEventData& event);
  void onVosEvent(const signal::VosEventData& event);
  void onFirstVideoFrame(bool local, uint32_t uid, int width, int height, int elapsed);
  void onAudioStat(const protocol::PAudioReport_v4& report);
  void onVideoStats(const protocol::PVideoStats& stats);
  void onListenerStat(bool audio, uint32_t uid, const protocol::simple_receive_stat_data& stat);
  void onPeerJoined(uint32_t uid, int elapsed);
  void onPeerOffline(uint32_t uid, int reason);
  void onPeerMuteAudio(uint32_t uid, bool muted);
  void onPeerMuteVideo(uint32_t uid, bool muted);
  void onPeerEnableVideo(uint32_t uid, bool enabled);
  void onPeerEnableLocalVideo(uint32_t uid, bool enabled);
  void onStreamMessageError(const signal::DataStreamEventData& event);

  // The quality grade of an audio report's graded input: 1 for 0, 2 up to 10, 3 up to 30, 4 up
  // to 50, 5 above.
  static int audioQualityGrade(uint16_t input);

 private:
  void disconnectCallSignals(ICallContext* context);
  void disconnectTaskSignals(ICallContext* context);

  RtcContext* const context_;  // the owner, not owned
  std::unique_ptr<AsyncRtcEventHandler> asyncHandler_;
  int joinState_ = kNotJoined;
  bool apiEventsSuppressed_ = false;
  ICallContext* callContext_ = nullptr;  // not owned
};

}  // namespace rtc
}  // namespace tavro
