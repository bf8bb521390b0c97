// The per-engine owner of everything that belongs to a call.
//
// The engine's start task makes exactly one CallContext on "RtcEngineThread" and registers it in
// the RTC context as task context 2; it lives until the engine is released, and calls and echo
// tests come and go inside it. It holds the call state machine (idle, in call, echo test), builds
// and tears down each call's objects in a fixed order (media-engine bridge, peer manager, call
// manager, which makes the links and reporters), owns the call's parameter set with the observers
// and filters that turn "rtc.*" changes into actions, answers its own keys as the registry's
// default handler, owns the 48 signals of the call and the sync data set, and keeps the ids the
// other call objects read.
//
// Threads: "RtcEngineThread" only, except the server time pair, which the packet encryption reads
// on media threads: serverTimeLock_ guards that pair and nothing else. The engine's start task
// makes the context and the engine's release destroys it, both on "RtcEngineThread", after the
// call's media engine (and with it every media thread that reads the pair) has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_engine/call_context_interface.h"
#include "call_engine/call_services.h"
#include "call_engine/cmd_join_channel.h"
#include "call_engine/vocs_call_context.h"
#include "common/socks5_client.h"
#include "call_engine/call_interfaces.h"
#include "call_engine/call_signals.h"
#include "common/ip.h"
#include "main/call_parameter_collection.h"
#include "main/rtc_parameter.h"
#include "main/task_context.h"

namespace tavro {
namespace commons {
class port_allocator;
}  // namespace commons

namespace rtc {

class CallManager;
class RtcContext;
class SeiEncoder;
class SyncDataSet;

namespace protocol {

struct CmdSeiLayout;

// An explicit video profile: width, height, frame rate and bitrate (kbps).
struct CmdSetVideoProfileEx {
  int width = 0;
  int height = 0;
  int frameRate = 0;
  int bitrate = 0;
};

}  // namespace protocol

class CallContext : public TaskContextBase<kCallTaskContextId>,
                    public IRtcParameter,
                    public ParameterHasSlots,
                    public ICallContext,
                    public IVocsCallContext {
 public:
  struct Config {
    enum CallMode : int32_t { kIdle = 0, kInCall = 1, kEchoTest = 2 };
  };
  enum : int { kConnectionLost = 1, kConnectionNormal = 2, kConnectionRefused = 3 };
  enum : int { kRoleBroadcaster = 1, kRoleAudience = 2 };
  enum : int { kProfileCommunication = 0, kProfileLiveBroadcasting = 1, kProfileGame = 2 };
  static constexpr const char kConfigFileName[] = "tavrosdk.json";
  static constexpr unsigned kLogFileLimit = 0x40000;

  CallContext(RtcContext& context, const std::string& configDir);
  ~CallContext() override;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Call control.
  int startCall(protocol::CmdJoinChannel& cmd);
  int stopCall();
  int startEchoTest();
  int stopEchoTest();
  int resetToIdleMode();
  void prepareContext(Config::CallMode mode, const protocol::CmdJoinChannel* cmd);
  void cleanupContext(Config::CallMode mode);
  void clear();

  // Accessors of the call's objects (null when absent).
  ICallManager* getICallManager();
  CallManager* callManager() { return callManager_.get(); }
  IPeerManager* getIPeerManager() { return peerManager_.get(); }
  ICallReporter* getICallReporter();
  ICallStat* getICallStat();
  MediaEngine* mediaEngine() { return mediaEngine_.get(); }
  SyncDataSet& syncDataSet() { return *syncDataSet_; }
  IPolicyService* policyService() { return policyService_.get(); }
  IRecordingService* recordingService() { return recordingService_.get(); }
  // The compositing layout the host set; the SEI encoder is made on first use through the maker
  // table (none when its entry is empty).
  void setSeiInfo(protocol::CmdSeiLayout& cmd);
  SeiEncoder* seiEncoder() { return seiEncoder_.get(); }
  // The SEI bytes for the next encoded video frame: what an extended host's onQuerySeiInfo hands
  // over, else the encoder's payload of the current layout (empty without either). Asked on the
  // video encoder's thread: it reads only the host handler, fixed for the engine's life, and the
  // published encoder, which outlives the media engine that asks.
  std::vector<uint8_t> getSeiInfo();
  int networkType() const;
  // A rating of a call, usually given after it ended: no call context or call is needed. Goes
  // to the call reporter through the engine's report maker; -4 when the engine has none.
  static int sendCallRating(RtcContext& context, const std::string& callId, int rating,
                            const std::string& description);

  RtcContext& rtcContext() { return context_; }
  CallParameterCollection& parameters() { return *parameters_; }
  const CallParameterCollection& parameters() const { return *parameters_; }
  const commons::ip::sockaddr_t* proxyAddress() const { return proxy_ ? &proxy_->relay_address : nullptr; }

  // Identifiers and state the other call objects read and write.
  Config::CallMode callState() const { return callState_; }
  const std::string& callId() const { return callId_; }
  const std::string& joinInfo() const { return joinInfo_; }
  uint32_t cid() const { return cid_; }
  void setCid(uint32_t cid) { cid_ = cid; }
  void setUid(uint32_t uid) { uid_ = uid; }
  uint64_t joinTime() const { return joinTime_; }
  const std::string& vosTicket() const { return vosTicket_; }
  void setVosTicket(const std::string& ticket) override { vosTicket_ = ticket; }
  // The last create-channel answer's server time and the local steady-clock ms it arrived; media
  // threads read the pair (packet encryption), so it is read and written whole under its lock.
  void serverTime(uint64_t* serverMs, uint64_t* localMs) const {
    std::lock_guard<std::mutex> g(serverTimeLock_);
    *serverMs = serverTime_;
    *localMs = localTime_;
  }
  void setServerTime(uint64_t serverMs, uint64_t localMs) {
    std::lock_guard<std::mutex> g(serverTimeLock_);
    serverTime_ = serverMs;
    localTime_ = localMs;
  }
  uint16_t rtt() const { return rtt_; }
  void setRtt(uint16_t rtt) { rtt_ = rtt; }
  bool linkUp() const { return linkUp_; }
  // Whether a path carried the call at any time since it started: a call whose link was lost
  // again before the leave still reached the media server.
  bool linkCameUp() const { return linkCameUp_; }
  void setLinkUp(bool up) {
    linkUp_ = up;
    if (up) linkCameUp_ = true;
  }
  bool communicationMode() const { return communicationMode_; }
  void setCommunicationMode(bool on) { communicationMode_ = on; }
  bool becameBroadcaster() const { return becameBroadcaster_; }
  int channelCreated() const { return channelCreated_; }
  void setChannelCreated(int value) override { channelCreated_ = value; }
  bool realChannel() const { return realChannel_; }
  int clientRole() const { return clientRole_; }
  const std::string& previousUnterminatedSession() const { return prevUnterminatedSid_; }
  const std::string& previousFailedSession() const { return prevFailedSid_; }
  void setPreviousSessions(const std::string& unterminated, const std::string& failed) {
    prevUnterminatedSid_ = unterminated;
    prevFailedSid_ = failed;
  }
  int mediaEngineReferences() const { return mediaEngineRefs_; }
  // The last-mile test's quality and loss.
  int lastmileQuality() const { return lastmileResults_[0]; }
  int lastmileLoss() const { return lastmileResults_[1]; }
  int channelProfile() const { return parameters_->misc.channelProfile.value; }
  // Communication mode set or unified communication forced.
  bool unifiedCommunication() const;

  // ICallContext (what the engine notification reads).
  bool joined() const override { return linkUp_; }
  int connectionState() const override { return connectionState_; }
  const std::string& channelName() const override { return channelName_; }
  uint32_t uid() const override { return uid_; }
  uint32_t joinStartTime() const override { return static_cast<uint32_t>(joinTime_); }
  bool audioQualityIndication() const override;
  bool transportQualityIndication() const override;
  void cacheCallStatError(int code) override;
  SignalCollection& signals() override { return signals_; }

  // IVocsCallContext (what the channel lookup client reads and writes).
  const std::string& appId() const override;
  commons::io_engine_factory* ioFactory() override;
  commons::io_engine_base* ioEngine() override;
  std::unique_ptr<commons::dns_parser> queryDns(void* owner, const std::string& name, DnsCallback&& callback,
                                                bool cached) override;
  bool ipv6Only() const override;
  void updateIpv6Prefix(const std::string& ipv6Text) override;
  uint32_t joinInfoId() const override { return joinInfoId_; }
  void setJoinInfoId(uint32_t id) override { joinInfoId_ = id; }
  void setConnectionState(int state) override { connectionState_ = state; }
  bool mediaLinkUp() const override { return linkUp_; }
  void setRegionFlag(int flag) override { regionFlag_ = flag; }
  int regionFlag() const { return regionFlag_; }
  void setLoginDetail(const std::string& text) override { loginDetail_ = text; }
  const std::string& loginDetail() const { return loginDetail_; }
  void setServerTs(uint64_t serverTs, uint64_t arrivalMs) override { setServerTime(serverTs, arrivalMs); }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return portAllocator_; }
  const commons::socks5_client* proxyServer() const override { return proxy_.get(); }
  std::vector<std::string> vocsList() const override;
  uint16_t vocsPort() const override;
  std::vector<std::string> vosList() const override;
  uint16_t vosPort() const override;
  void setRenewChannelKeyHandler(const void* owner, std::function<void(const std::string&)>&& handler) override;
  void clearRenewChannelKeyHandler(const void* owner) override;

  // Parameters and media switches.
  bool isEncryptionEnabled() const;
  bool getVideoProfileOptions(VideoNetOptions& options);
  void switchVideoStream(uint32_t uid, int streamType);
  void muteLocalAudioStream(bool mute);
  void muteLocalVideoStream(bool mute);
  bool loadConfigFromFile(const std::string& dir);
  int doLastmileTest(bool on);
  void setupCommunicationMode();
  void setupChannelProfile(int profile);
  bool initializeChannelProfileAndClientRoleSettings(int profile, int role);
  bool getDefaultMinPlayoutDelay(int& audio, int& video) const;
  void initializeMinPlayoutDelay(int delay);
  void onClientRoleChanged(int role);
  int onRequestChangeClientRole(int role, std::string& permissionKey);
  void onMediaEngineModeChanged(bool mode);
  void onAudioStatusChanged();
  bool isVideoProfileAcceptable(protocol::CmdSetVideoProfileEx& cmd);
  int setVideoProfileEx(protocol::CmdSetVideoProfileEx& cmd);
  void revalidateVideoParameters();

  // IRtcParameter: the registry's default handler.
  int onSetParameter(const std::string& key, cJSON* const& value) override;
  int onGetParameter(const std::string& key, const char* args, commons::cjson::JsonWrapper& out) override;

 private:
  void connectParameterSlots();
  void addMediaEngineRef();
  void delMediaEngineRef();
  void applyMediaEngineParameter(const char* key, bool value);
  void applyMinPlayoutDelay();
  void onEnableAudio(bool on);
  void onPauseAudio(bool paused);
  void onEnableVideo(bool on);
  void onVideoPreview(bool start);
  void onMuteAllPeersAudio(bool mute);
  void onMuteAllPeersVideo(bool mute);
  int onSetRemoteDefaultVideoStreamType(int type);
  void onLastmileTest(bool on);
  int onVideoProfileChanged(int profile, bool swap);
  int onEncryptionModeFilter(std::string& mode);
  int onChannelProfileFilter(int profile);
  int onPortRangeFilter(int low, int high);
  int onProxyFilter(int type, const std::string& address, int port);
  void onLocalViewSettingChanged(bool mirrored);

  RtcContext& context_;
  SignalCollection signals_;
  std::unique_ptr<CallParameterCollection> parameters_;
  std::unique_ptr<CallManager> callManager_;
  std::unique_ptr<IPeerManager> peerManager_;
  std::unique_ptr<IOfflinePeerStateManager> offlinePeerStates_;
  std::unique_ptr<SyncDataSet> syncDataSet_;
  int mediaEngineRefs_ = 0;
  std::unique_ptr<MediaEngine> mediaEngine_;
  std::unique_ptr<ILastMileTest> lastMileTest_;
  // The HTTP services, made when the factory can make web-request clients (null otherwise).
  std::unique_ptr<IPolicyService> policyService_;
  std::unique_ptr<IRecordingService> recordingService_;
  std::unique_ptr<SeiEncoder> seiEncoder_;
  // seiEncoder_ as the video encoder's thread reads it.
  std::atomic<SeiEncoder*> seiEncoderView_{nullptr};
  std::shared_ptr<commons::port_allocator> portAllocator_;
  std::unique_ptr<commons::socks5_client> proxy_;
  std::string channelName_;
  std::string joinInfo_;
  std::string callId_;
  std::string prevUnterminatedSid_;
  std::string prevFailedSid_;
  std::string vosTicket_;
  uint32_t cid_ = 0;
  uint32_t uid_ = 0;
  uint64_t joinTime_ = 0;
  // Guards serverTime_ and localTime_ only; held for a copy, never while calling out.
  mutable std::mutex serverTimeLock_;
  uint64_t serverTime_ = 0;
  uint64_t localTime_ = 0;
  uint16_t rtt_ = 0;
  bool linkUp_ = false;
  bool linkCameUp_ = false;
  bool communicationMode_ = false;
  bool becameBroadcaster_ = false;
  int channelCreated_ = -1;
  int connectionState_ = kConnectionNormal;
  Config::CallMode callState_ = Config::kIdle;
  bool realChannel_ = true;
  int lastmileResults_[2] = {0, 0};
  int clientRole_ = kRoleAudience;
  uint32_t joinInfoId_ = 0;
  int regionFlag_ = -1;
  std::string loginDetail_;
  const void* renewKeyOwner_ = nullptr;
};

}  // namespace rtc
}  // namespace tavro
