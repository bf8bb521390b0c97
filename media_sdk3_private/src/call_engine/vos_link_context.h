// What a media-server link (VosClient) and its quality meter (VosQos) use of the call around
// them. The call context implements IVosCallContext and hands out the call manager's receive
// inputs, the peer table's queries and the link's owner (the VOS controller) through it; a link
// reaches its call through nothing else. Every operation runs on "RtcEngineThread".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "call_engine/call_signals.h"
#include "call_engine/rtc_packet.h"
#include "call_engine/vocs_client_interface.h"
#include "call_engine/vos_protocol.h"

namespace tavro {
namespace commons {
class io_engine_base;
class io_engine_factory;
class port_allocator;
class timer_base;
struct socks5_client;
}  // namespace commons

namespace rtc {

class AudioPacketCache;
class VideoPacketCache;
class DataStreamPacketCache;

// The call manager's receive inputs and the helpers of the call it reaches for a link.
class IVosCallInputs {
 public:
  virtual int onRecvAudioPacket(audio_packet_t& p) = 0;
  virtual int onRecvVideoPacket(video_packet_t& p) = 0;
  virtual void onRecvStreamMessagePacket(data_stream_packet_t& p) = 0;
  virtual void onRecvStreamMessageRexferredPacket(data_stream_rexferred_packet_t& p) = 0;
  virtual void onRecvBroadcastPacket(rtc_packet_t& p, bool flag) = 0;
  virtual void onRecvBroadcastPacket3(broadcast_packet_t& p) = 0;
  virtual void onRecvVideoRtcpPacket(uint32_t uid, std::string& rtcp, bool fromVos) = 0;
  // Recomputes the call's round-trip time from its links.
  virtual void refreshRtt() = 0;
  // The call statistics' broadcast byte counters; nothing while the call has no statistics.
  virtual void addBroadcastBytesReceived(uint32_t bytes) = 0;
  virtual void addBroadcastBytesSent(uint32_t bytes) = 0;
  // The call reporter's event counter (id 77: the subscribed streams on a resynchronisation).
  virtual void setEventCounter(int id, int value) = 0;
  // The media engine bridge, when the call has one: a remote user asks for a stream of ours.
  virtual void requestSwitchVideoStream(uint32_t uid, int streamType) = 0;

  // The link's retransmission service: the call manager's sent-packet caches it answers from
  // (null while the call has none), and the media engine bridge's setActualSendBitrate (nothing
  // while the call has no bridge).
  virtual AudioPacketCache* sentAudioCache() { return nullptr; }
  virtual VideoPacketCache* sentVideoCache() { return nullptr; }
  virtual DataStreamPacketCache* sentDataStreamCache() { return nullptr; }
  virtual void setActualSendBitrate(int, int) {}

 protected:
  ~IVosCallInputs() = default;
};

// The peer table's side of a link.
class IVosPeers {
 public:
  virtual bool isPeerOnline(uint32_t uid) const = 0;
  // Sequence numbers to ask again after this packet; true when out was filled.
  virtual bool getAudioResendList(const audio_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) = 0;
  // 1 with the value when the user is online, else 0.
  virtual int getPeerExpectedVideoStreamType(uint32_t uid, int& type) const = 0;
  virtual int getPeerStreamSubscriptions(uint32_t uid, unsigned& bits) const = 0;
  virtual void syncStreamMessage(const protocol::PStreamMessageSync& sync) = 0;
  virtual void updateUsersStreamInfo(const protocol::PUsersStreamInfoRes& res, uint64_t serverTs,
                                     uint64_t pingTs) = 0;
  // The first users list after a link logged in again (monotonic ms of that login): users the
  // list does not name and nobody has heard since then left while the link was away.
  virtual void dropUsersNotListed(const protocol::PUsersStreamInfoRes& res, uint64_t loginMs) = 0;
  virtual void onVosRttUpdated(int rtt) = 0;
  // 1 when the user is online, else 0.
  virtual int setPeerDelay(uint32_t uid, uint16_t delay) = 0;

 protected:
  ~IVosPeers() = default;
};

// The link's owner, the VOS controller.
class IVosLinkOwner {
 public:
  virtual void updateWanIp(const std::string& ip, IVocsClient::WAN_IP_TYPE type) = 0;
  virtual bool isRefreshNeeded() const = 0;
  virtual void onRejoinChannelForMultiIp() = 0;

 protected:
  ~IVosLinkOwner() = default;
};

// The call's values a link reads when it logs in and sends.
struct VosLinkConfig {
  int channelProfile = 0;  // "rtc.channel_profile": 0 communication, 1 live, 2 game
  int clientRole = 1;      // "rtc.client_role": 1 broadcaster, 2 audience
  std::string clientRoleText;
  bool dualStreamMode = false;           // "rtc.dual_stream_mode"
  bool forceUnifiedCommunication = false;  // "rtc.force_unified_communication_mode"
  int videoBitrateLimit = 0;             // "rtc.video.bitrate_limit"
  bool audioEnabled = true;              // "rtc.audio.enabled"
  bool audioPaused = false;              // "rtc.audio.paused"
  bool audioMuteMe = false;              // "rtc.audio.mute_me"
  bool videoEnabled = true;              // "rtc.video.enabled"
  bool videoMuteMe = false;              // "rtc.video.mute_me"
  bool vosListEmpty = true;              // "rtc.vos_list" is empty
};

class IVosCallContext {
 public:
  // ---- Engine ----
  virtual commons::io_engine_factory* ioFactory() = 0;
  virtual commons::io_engine_base* ioEngine() = 0;
  virtual std::shared_ptr<commons::port_allocator> portAllocator() = 0;
  virtual const commons::socks5_client* proxyServer() const = 0;
  // A repeating timer on "RtcEngineThread"; it may be deleted from inside its own callback.
  virtual std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) = 0;
  virtual bool ipv6Only() const = 0;
  // The network monitor's local address text (IPv6 when IPv6-only), may be empty.
  virtual std::string localAddressText() const = 0;
  virtual std::string sdkVersion() const = 0;
  virtual std::string deviceId() const = 0;
  virtual void onError(int code, const char* message) = 0;
  virtual void onWarning(int code, const char* message) = 0;
  // Applies a JSON parameter text as the engine's RtcParameters::onSetParameters does.
  virtual int setParameters(const std::string& json, bool cache, bool suppressNotification) = 0;

  // ---- Call ----
  virtual uint32_t cid() const = 0;
  virtual uint32_t uid() const = 0;
  virtual const std::string& channelName() const = 0;
  virtual const std::string& callId() const = 0;
  virtual const std::string& joinInfo() const = 0;
  virtual const std::string& loginDetail() const = 0;  // the lookup answer's detail 4
  virtual uint32_t joinStartTime() const = 0;          // steady ms, low 32 bits
  virtual int networkType() const = 0;                 // -1 unknown
  virtual int callMode() const = 0;                    // 1 an ordinary call
  // The lookup mode: 1 one login, 2 up to three, 3 none.
  virtual int connectionState() const = 0;
  virtual void setConnectionState(int state) = 0;
  virtual bool unifiedCommunication() const = 0;
  virtual void onClientRoleChanged(int role) = 0;
  virtual const VosLinkConfig& config() const = 0;
  // The host uses only each user's own media ("che.audio.per_user_only"): nothing composes the
  // users' frames by their render time.
  virtual bool perUserMediaOnly() const = 0;

  // ---- Data set (SyncDataSet) ----
  virtual uint32_t dataSetVersion() const = 0;
  virtual uint32_t subscribedStreams() const = 0;  // bits: 1 audio, 2 low video, 4 high video
  virtual std::string generateDataset(uint32_t* flags) const = 0;

  // ---- Neighbours ----
  virtual CallSignalCollection& signals() = 0;
  virtual IVosCallInputs& callManager() = 0;
  virtual IVosPeers& peers() = 0;

 protected:
  ~IVosCallContext() = default;
};

}  // namespace rtc
}  // namespace tavro
