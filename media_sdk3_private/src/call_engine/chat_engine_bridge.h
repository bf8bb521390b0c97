// The call's media engine: the one object through which the call side of the RTC stack (call
// context, call manager, peers) and the media engine (chat engine, audio engine, video engine)
// reach each other. The call context makes it through the maker table (installChatEngineMaker)
// and sees it as MediaEngine; the media engine sees it through its five listener interfaces.
//
// Threads:
// - construction, the slots, start/stop of a call, the settings and destruction run on
//   "RtcEngineThread"; so do the receive filters.
// - the media engine's threads call the listener interfaces: the send operations touch only the
//   atomics below (send times, gaps, sequence counters, the mirrors of the call's state), the
//   shared filter slot and the SEI buffer (the encoder's thread only), and hand everything else
//   to "RtcEngineThread" through rtcQueue/videoRtcQueue.
// - the workers "RtcAudioThread" and "RtcVideoThread" exist only while packet filtering is on
//   (a host packet observer or an encryption secret); they run receive tasks and the video
//   statistics step.
//
// Packet filter: the call manager's filter (the host's packet observer and/or the packet
// encryption) is mirrored into the shared block's slot on "RtcEngineThread" and cleared when the
// call leaves. A media thread or a worker task takes a counted copy from the slot when it runs
// (never when the task is posted) and holds it while it is inside the filter, so the filter
// outlives the call manager that made it for as long as a thread is inside; the last copy
// destroys it. The slot's own lock guards only the slot and is never held while a filter runs.
//
// Ownership of worker tasks: a worker that does not finish its task within 2000 ms of a stop is
// detached and may run on after the bridge is gone. A worker task therefore never holds the
// bridge itself: it holds the shared block (Shared), which the bridge and every queued task own
// jointly. A task takes the block's lock and does its work only while the block says the bridge
// is alive; the bridge clears that under the same lock before its engines go, so its end waits
// for a task still inside the filter or the engine (a packet filter therefore never waits for
// "RtcEngineThread"). The bridge is only ever destroyed on "RtcEngineThread", never from a worker
// task. The send gaps start counting at the first packet after a start: a send time of 0 counts
// no gap (it would otherwise report the time since boot).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "call_engine/call_interfaces.h"
#include "call_engine/che_trace_stats.h"
#include "chat_engine_api.h"
#include "common/sigslot.h"
#include "main/api_commands.h"
#include "main/rtc_context.h"
#include "main/rtc_parameter.h"
#include "main/video_profile.h"

namespace tavro {
namespace commons {
class async_task;
class timer_base;
struct perf_counter_data;
}  // namespace commons

namespace rtc {

class CallContext;
namespace protocol {
struct PSpeakerReport;
}  // namespace protocol

namespace che {

class ChatEngineBinding;

class ChatEngine : private media::IAudioTransport,
                   private media::IVideoListener,
                   private media::IJitterStatistics,
                   private media::IChatEngineObserver,
                   private media::IAudioVolumeChangeNotify,
                   public MediaEngine,
                   public IRtcParameter,
                   public sigslot::has_slots<sigslot::thread::st>,
                   public ParameterHasSlots,
                   // The engine's setVideoCanvas starts a view's render through it.
                   public IVideoRendererControl {
 public:
  // Engine modes (che.engine_mode) and the codec memo's "none".
  static constexpr int kNoCodecMemo = 99;
  static constexpr int kTimerMs = 2000;
  static constexpr size_t kQueueCapacity = 1000;

  explicit ChatEngine(CallContext& context);
  ~ChatEngine() override;
  ChatEngine(const ChatEngine&) = delete;
  ChatEngine& operator=(const ChatEngine&) = delete;

  // Lifecycle.
  int initializeEngine();
  int startCall();
  int stopCall();
  int destroyEngine();
  int initAudio();
  int initVideo();

  // MediaEngine (receive filters and settings), on "RtcEngineThread".
  int onFilterAudioPacket(audio_packet_t& p) override;
  int onFilterVideoPacket(video_packet_t& p) override;
  void onRecvVideoRtcpPacket(unsigned uid, std::string& data, bool flag) override;
  int setAudioNetOptions(const AudioNetOptions& options) override;
  int setVideoNetOptions(const VideoNetOptions& options) override;
  void onApplicationModeChanged(bool force) override { applyApplicationMode(force); }
  int applyVideoProfile() override;
  void notifyPeerNetworkType(unsigned uid, int type) override;
  bool isVideoCapturing() const override;
  int setVideoMinimumPlayout(unsigned uid, int ms) override;
  int startVideoRenderer(unsigned uid) override;
  int onRequestPeerKeyFrame(unsigned uid) override;
  int getSendTargetBitrate(unsigned& out) const override;
  int requestSwitchVideoStream(unsigned uid, video_packet_t::VIDEO_STREAM_TYPE type) override;
  int setActualSendBitrate(int a, int b) override;

  // The same operations with their results.
  int applyApplicationMode(bool force);
  int recvVideoRtcp(unsigned uid, std::string& data, bool flag);

  // IRtcParameter: the "che." prefix handler.
  int onSetParameter(const std::string& key, cJSON* const& value) override;
  int onGetParameter(const std::string& key, const char* args, commons::cjson::JsonWrapper& out) override;

  // Media control.
  int enableVideo();
  int disableVideo();
  int startVideo();
  int startLocalVideo();
  int startRemoteVideo(unsigned uid);
  int stopRemoteVideo(unsigned uid);
  int setVideoCodec(const char* name);
  int setAudioCodec(const char* name);
  int setupAudioOptions();
  // The engine's event record; -7 while no chat engine is made.
  int getEngineEvents(media::ChatEngineEventData& out) override;

  // Slots (public so that tests and the call can drive them like the signals do).
  void onJoinedChannel();
  void onLeaveChannel();
  void onPeerJoined(unsigned uid, int elapsed);
  void onPeerOffline(unsigned uid, int reason);
  void onSwitchCommunicationMode(bool on);
  void onEnableVideo(bool on);
  void onEnableLocalVideo(bool on);
  void onNetworkChanged(bool changed, int previous, int type);
  void onAudioVideoSync(unsigned uid, int a, int b, int c);
  void onAudioUplinkStat(int link, const protocol::PSpeakerReport& report);
  void onCollectInboundPerfCounters(commons::perf_counter_data& d);
  void onCollectOutboundPerfCounters(commons::perf_counter_data& d);
  void onTimer();

  int determineMediaEngineMode() const;
  bool isSoloBroadcasterMode() const;
  bool determinBroadcasterMode() const;
  void checkBroadcasterMode();

  // The media engine's faces of this object (what the fake engine and the tests call through).
  media::IAudioTransport* audioTransport() { return this; }
  media::IVideoListener* videoListener() { return this; }
  media::IJitterStatistics* jitterStatistics() { return this; }
  media::IChatEngineObserver* chatEngineObserver() { return this; }
  media::IAudioVolumeChangeNotify* volumeChangeNotify() { return this; }

  // Read-outs for tests (on "RtcEngineThread").
  int engineMode() const { return engineMode_; }
  int videoCodecMemo() const { return videoCodecMemo_; }
  uint16_t lowStreamSeq() const { return lowStreamSeq_.load(std::memory_order_relaxed); }
  uint16_t highStreamSeq() const { return highStreamSeq_.load(std::memory_order_relaxed); }
  bool hasAudioWorker() const { return audioTask_ != nullptr; }
  bool hasVideoWorker() const { return videoTask_ != nullptr; }
  bool hasStatsTimer() const { return statsTimer_ != nullptr; }
  bool hasChatEngine() const { return chatEngine_ != nullptr; }
  uint64_t lastAudioSendMs() const { return lastAudioSendMs_.load(std::memory_order_relaxed); }
  void setLastAudioSendMs(uint64_t ms) { lastAudioSendMs_.store(ms, std::memory_order_relaxed); }

 private:
  struct Shared;

  // IAudioTransport, on the audio engine's encoding thread.
  int sendAudioPacket(const uint8_t* data, uint16_t length, int codec, int media, uint32_t timestamp,
                      uint16_t seq) override;
  // IVideoListener, on the video engine's threads.
  int sendVideoPacket(const PacketInfo& info) override;
  int sendVideoRtcpPacket(unsigned uid, const void* data, unsigned short length, bool flag) override;
  void onRemoteFirstFrameDrawed(int elapsed, unsigned uid, int width, int height) override;
  void onLocalFirstFrameDrawed(int width, int height) override;
  void onRemoteFirstFrameDecoded(unsigned uid, int width, int height) override;
  void onRemoteVideoInterrupted(unsigned uid, unsigned elapsed) override;
  void onVideoStat(const LocalVideoStat& local, RemoteVideoStat* remote, int count) override;
  void switchVideoStream(unsigned uid, media::VideoStreamType type) override;
  void onBandWidthLevelChanged(int) override {}
  void onVideoViewSizeChanged(int uid, int width, int height) override;
  int onEncodeVideoSEI(char** data, int* length) override;
  void onVideoSizeChanged(unsigned uid, int width, int height, int rotation) override;
  // IJitterStatistics, on the audio engine's threads.
  int GetJitterStatistics(int uid, JitterStatistics* s) override;
  int GetRecapStatistics(unsigned char* buffer, int size) override;
  int GetJitterStatisticsByPkt(int, long*, unsigned short*) override { return 0; }
  int GetSpeakersReport(SpeakerInfo* list, int count, int total) override;
  int GetActiveSpeakerUid(unsigned uid) override;
  // IChatEngineObserver, on the media engine's threads.
  void OnChatEngineEvent(int code) override;
  void OnChatEngineError(int code) override;
  void OnChatEngineWarning(int code) override;
  void OnChatEngineStatus(int) override {}
  void OnAudioDeviceStateChange(const char* id, int type, int state) override;
  void OnAudioCurrentDeviceChange(const char* a, const char* b, int type) override;
  void OnVideoDeviceStateChange(const char* id, int type, int state) override;
  void OnAudioEffectFinished(int id) override;
  void onVideoDeviceDataReport(const std::vector<_tagCameraInfo>& cameras) override;
  // IAudioVolumeChangeNotify.
  int onRecordingDeviceVolumeChanged(int volume, bool muted) override;
  int onPlayoutDeviceVolumeChanged(int volume, bool muted) override;
  int onApplicationVolumeChanged(int volume, bool muted) override;

  void connectSlots();
  void reportChatEngineError(int code, bool isError);
  void startAudioThread();
  void startVideoThread();
  void stopAudioThread();
  void stopVideoThread();
  void stopAllRemoteRenders();
  int setCheParameters(commons::cjson::JsonWrapper& object);
  bool isInCall();
  // Refreshes what the media threads read of the call (on "RtcEngineThread").
  void refreshCallMirrors();
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  void postRtc(std::function<void()>&& task);
  // The handler of both RTC queues: runs one posted task on "RtcEngineThread".
  void runTask(std::function<void()>& task);
  void postVideoRtc(std::function<void()>&& task, uint64_t ts);
  void resetLocalVideoState();
  ICallManager* callManager();
  ChatEngineBinding& binding() const { return *binding_; }
  // Puts the call manager's current packet filter into the shared slot (on "RtcEngineThread").
  void refreshFilter();
  // Receive work of a worker task, under the shared lock while the bridge lives.
  void deliverAudio(audio_packet_t& copy, IPacketObserverFilter* filter);
  void deliverVideo(video_packet_t& copy, IPacketObserverFilter* filter);

  CallContext& callContext_;
  // Taken at construction: the binding does not change while an engine runs.
  ChatEngineBinding* binding_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ApiQueue> rtcQueue_;
  std::unique_ptr<ApiQueue> videoRtcQueue_;
  std::unique_ptr<commons::timer_base> statsTimer_;
  std::unique_ptr<commons::async_task> audioTask_;
  std::unique_ptr<commons::async_task> videoTask_;
  media::MediaEngineParameterCollection* parameterCollection_ = nullptr;
  media::IChatEngine* chatEngine_ = nullptr;
  media::AudioEngineWrapper* audioEngine_ = nullptr;
  media::VideoEngine* videoEngine_ = nullptr;
  // Touched on the media engine's threads without a lock.
  std::atomic<uint64_t> lastAudioSendMs_{0};
  std::atomic<uint64_t> maxAudioSendGap_{0};
  std::atomic<uint64_t> lastVideoSendMs_{0};
  std::atomic<uint64_t> maxVideoSendGap_{0};
  std::atomic<uint16_t> highStreamSeq_{0};
  std::atomic<uint16_t> lowStreamSeq_{0};
  // Mirrors of the call's state for the media threads, refreshed on "RtcEngineThread".
  // connected_ is published last (release) and cleared first, so a media thread that sees the
  // call up also sees its filter.
  std::atomic<bool> connected_{false};
  std::atomic<bool> videoMuted_{false};
  std::atomic<bool> hasVideoRtcQueue_{false};
  std::atomic<bool> hasRtcQueue_{false};
  uint64_t localVideoStartMs_ = 0;
  int videoCodecMemo_ = kNoCodecMemo;
  bool soloBroadcaster_ = true;
  bool firstLocalAudioSent_ = false;
  int engineMode_ = -1;
  std::vector<char> seiBuffer_;
};

// The bridge seen as the call's media engine.
MediaEngine* createMediaEngine(CallContext& context);
// Puts createMediaEngine into the engine's maker table.
void installChatEngineMaker();

}  // namespace che
}  // namespace rtc
}  // namespace tavro
