// The call around the talker's lookup client and media-server link: a second client needs no call
// manager, peer table or VOS controller, so this one object serves the link and the lookup client
// what they read of their call (the engine, the call's values, the data set) and takes what they
// hand back (received packets are counted and dropped; the talker only sends).
//
// Threads: everything, the engine loop included, runs on the talker's thread.
#pragma once

#include <set>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/call_signals.h"
#include "call_engine/vocs_call_context.h"
#include "call_engine/vos_link_context.h"
#include "common/event_engine.h"
#include "common/io_engine.h"

namespace tavro {
namespace talker {

class TalkerCall : public rtc::IVocsCallContext,
                   public rtc::IVosCallContext,
                   public rtc::IVosCallInputs,
                   public rtc::IVosPeers,
                   public rtc::IVosLinkOwner {
 public:
  TalkerCall(std::string appId, std::string channelName, uint32_t uid);
  ~TalkerCall();

  commons::libevent::event_engine& engine() { return engine_; }
  void setLookupServers(std::vector<std::string> addresses, uint16_t port) {
    vocs_ = std::move(addresses);
    vocsPort_ = port;
  }
  void setLookupClient(rtc::IVocsClient* client) { lookup_ = client; }
  void setCid(uint32_t cid) { cid_ = cid; }
  void setUid(uint32_t uid) { uid_ = uid; }
  void setMediaLinkUp(bool up) { linkUp_ = up; }
  rtc::VosLinkConfig& linkConfig() { return config_; }
  // A new data set: the link sends it on its next sync.
  void changeDataSet(uint32_t subscribedStreams);
  uint64_t packetsReceived() const { return packetsReceived_; }
  // The video feedback of the receivers (the media engine's feedback messages, as sent).
  using VideoFeedbackHandler = std::function<void(uint32_t from, const std::string& message)>;
  void setVideoFeedbackHandler(VideoFeedbackHandler handler) { videoFeedback_ = std::move(handler); }
  // Keeps track of the UDP sockets the clients make from here on, so that sendRaw can send on
  // them: the media server knows a member by its link's source address. Call it before the
  // clients are made.
  void trackSockets();
  // One datagram, exactly these bytes, from the tracked socket bound to `local` (the link's
  // localAddress()); -1 when no such socket is open.
  int sendRaw(const commons::ip::sockaddr_t& local, const commons::ip::sockaddr_t& to,
              const std::string& bytes);

  // ---- Both contexts ----
  commons::io_engine_factory* ioFactory() override { return &factory_; }
  commons::io_engine_base* ioEngine() override { return &engine_; }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  bool ipv6Only() const override { return false; }
  const std::string& channelName() const override { return channelName_; }
  uint32_t uid() const override { return uid_; }
  uint32_t joinStartTime() const override { return joinStart_; }
  int connectionState() const override { return connectionState_; }
  void setConnectionState(int state) override { connectionState_ = state; }

  // ---- IVocsCallContext ----
  const std::string& appId() const override { return appId_; }
  // The talker is given addresses, never names: a query is never answered.
  std::unique_ptr<commons::dns_parser> queryDns(void* owner, const std::string& name, DnsCallback&& callback,
                                                bool cached) override;
  void updateIpv6Prefix(const std::string&) override {}
  uint32_t joinInfoId() const override { return joinInfoId_; }
  void setJoinInfoId(uint32_t id) override { joinInfoId_ = id; }
  bool mediaLinkUp() const override { return linkUp_; }
  void setRegionFlag(int) override {}
  void setLoginDetail(const std::string& text) override { loginDetail_ = text; }
  void setServerTs(uint64_t, uint64_t) override {}
  void setVosTicket(const std::string&) override {}
  void setChannelCreated(int) override {}
  std::vector<std::string> vocsList() const override { return vocs_; }
  uint16_t vocsPort() const override { return vocsPort_; }
  std::vector<std::string> vosList() const override { return {}; }
  uint16_t vosPort() const override { return 4001; }
  void setRenewChannelKeyHandler(const void*, std::function<void(const std::string&)>&&) override {}
  void clearRenewChannelKeyHandler(const void*) override {}

  // ---- IVosCallContext ----
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override;
  std::string localAddressText() const override { return "127.0.0.1"; }
  std::string sdkVersion() const override { return "talker"; }
  std::string deviceId() const override { return "talker"; }
  void onError(int, const char*) override {}
  void onWarning(int, const char*) override {}
  // Tuning keys the server sends are not applied: the talker has no engine to tune.
  int setParameters(const std::string&, bool, bool) override { return 0; }
  uint32_t cid() const override { return cid_; }
  const std::string& callId() const override { return callId_; }
  const std::string& joinInfo() const override { return joinInfo_; }
  const std::string& loginDetail() const override { return loginDetail_; }
  int networkType() const override { return -1; }
  int callMode() const override { return 1; }
  bool unifiedCommunication() const override { return false; }
  bool perUserMediaOnly() const override { return false; }
  void onClientRoleChanged(int) override {}
  const rtc::VosLinkConfig& config() const override { return config_; }
  uint32_t dataSetVersion() const override { return dataSetVersion_; }
  uint32_t subscribedStreams() const override { return subscribedStreams_; }
  std::string generateDataset(uint32_t* flags) const override;
  rtc::CallSignalCollection& signals() override { return signals_; }
  rtc::IVosCallInputs& callManager() override { return *this; }
  rtc::IVosPeers& peers() override { return *this; }

  // ---- IVosCallInputs: what other members send is counted and dropped ----
  int onRecvAudioPacket(rtc::audio_packet_t&) override { return count(); }
  int onRecvVideoPacket(rtc::video_packet_t&) override { return count(); }
  void onRecvStreamMessagePacket(rtc::data_stream_packet_t&) override { count(); }
  void onRecvStreamMessageRexferredPacket(rtc::data_stream_rexferred_packet_t&) override { count(); }
  // Broadcasts are counted; a video RTCP sub-packet addressed to this member (or to everybody)
  // goes to the video feedback handler with its sender's uid.
  void onRecvBroadcastPacket(rtc::rtc_packet_t& p, bool) override { onBroadcast(p); }
  void onRecvBroadcastPacket3(rtc::broadcast_packet_t& p) override { onBroadcast(p); }
  void onRecvVideoRtcpPacket(uint32_t, std::string&, bool) override { count(); }
  void refreshRtt() override {}
  void addBroadcastBytesReceived(uint32_t) override {}
  void addBroadcastBytesSent(uint32_t) override {}
  void setEventCounter(int, int) override {}
  void requestSwitchVideoStream(uint32_t, int) override {}

  // ---- IVosPeers ----
  // The talker keeps no peer table: every user is unknown to it, so each by-uid query gives the
  // table's own answer for an unknown user (false or 0, value untouched).
  bool isPeerOnline(uint32_t) const override { return false; }
  bool getAudioResendList(const rtc::audio_packet_t&, uint16_t, std::set<uint16_t>&) override { return false; }
  int getPeerExpectedVideoStreamType(uint32_t, int&) const override { return 0; }
  int getPeerStreamSubscriptions(uint32_t, unsigned&) const override { return 0; }
  void syncStreamMessage(const rtc::protocol::PStreamMessageSync&) override {}
  void updateUsersStreamInfo(const rtc::protocol::PUsersStreamInfoRes&, uint64_t, uint64_t) override {}
  void dropUsersNotListed(const rtc::protocol::PUsersStreamInfoRes&, uint64_t) override {}
  void onVosRttUpdated(int) override {}
  // An unknown user's delay is not set (0), as the table answers for one.
  int setPeerDelay(uint32_t, uint16_t) override { return 0; }

  // ---- IVosLinkOwner ----
  void updateWanIp(const std::string& ip, rtc::IVocsClient::WAN_IP_TYPE type) override;
  bool isRefreshNeeded() const override { return false; }
  void onRejoinChannelForMultiIp() override {}

 private:
  int count() {
    ++packetsReceived_;
    return 0;
  }
  class TrackedUdp;
  void onBroadcast(const rtc::rtc_packet_t& p);
  VideoFeedbackHandler videoFeedback_;

  commons::libevent::event_engine engine_;
  commons::io_engine_factory factory_;
  rtc::CallSignalCollection signals_;
  rtc::VosLinkConfig config_;
  rtc::IVocsClient* lookup_ = nullptr;
  std::string appId_;
  std::string channelName_;
  std::string callId_;
  std::string joinInfo_;
  std::string loginDetail_;
  std::vector<std::string> vocs_;
  uint16_t vocsPort_ = 0;
  uint32_t uid_ = 0;
  uint32_t cid_ = 0;
  uint32_t joinStart_ = 0;
  uint32_t joinInfoId_ = 0;
  int connectionState_ = 2;  // up to three login requests
  bool linkUp_ = false;
  uint32_t dataSetVersion_ = 1;
  uint32_t subscribedStreams_ = 1;  // audio only: the talker plays nothing back
  uint64_t packetsReceived_ = 0;
  std::set<TrackedUdp*> sockets_;  // each removes itself when its owner destroys it
};

}  // namespace talker
}  // namespace tavro
