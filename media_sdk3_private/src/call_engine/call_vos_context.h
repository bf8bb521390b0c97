// The engine's side of a media-server link: IVosCallContext over the CallContext, with the call
// manager's receive inputs and the peer table behind it. The maker of the VOS controller's links
// builds one CallVosLink per link; each carries its own view of the call. "RtcEngineThread" only.
//
// A link lives inside its call manager (the controller is the manager's), so while a link runs
// the manager exists; during the manager's own construction and teardown the call context does
// not point at it, and the receive inputs then drop what arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "call_engine/vos_link_context.h"

namespace tavro {
namespace rtc {

class CallContext;

class CallVosContext : public IVosCallContext, private IVosCallInputs, private IVosPeers {
 public:
  explicit CallVosContext(CallContext& call) : call_(call) {}

  // Engine.
  commons::io_engine_factory* ioFactory() override;
  commons::io_engine_base* ioEngine() override;
  std::shared_ptr<commons::port_allocator> portAllocator() override;
  const commons::socks5_client* proxyServer() const override;
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override;
  bool ipv6Only() const override;
  std::string localAddressText() const override;
  std::string sdkVersion() const override;
  std::string deviceId() const override;
  void onError(int code, const char* message) override;
  void onWarning(int code, const char* message) override;
  int setParameters(const std::string& json, bool cache, bool suppressNotification) override;

  // Call.
  uint32_t cid() const override;
  uint32_t uid() const override;
  const std::string& channelName() const override;
  const std::string& callId() const override;
  const std::string& joinInfo() const override;
  const std::string& loginDetail() const override;
  uint32_t joinStartTime() const override;
  int networkType() const override;
  int callMode() const override;
  int connectionState() const override;
  void setConnectionState(int state) override;
  bool unifiedCommunication() const override;
  bool perUserMediaOnly() const override;
  void onClientRoleChanged(int role) override;
  // Read afresh from the call's parameters at every call.
  const VosLinkConfig& config() const override;

  // Data set.
  uint32_t dataSetVersion() const override;
  uint32_t subscribedStreams() const override;
  std::string generateDataset(uint32_t* flags) const override;

  // Neighbours.
  CallSignalCollection& signals() override;
  IVosCallInputs& callManager() override { return *this; }
  IVosPeers& peers() override { return *this; }

 private:
  // IVosCallInputs: the current call manager, its statistics and reporter, and the media engine.
  int onRecvAudioPacket(audio_packet_t& p) override;
  int onRecvVideoPacket(video_packet_t& p) override;
  void onRecvStreamMessagePacket(data_stream_packet_t& p) override;
  void onRecvStreamMessageRexferredPacket(data_stream_rexferred_packet_t& p) override;
  void onRecvBroadcastPacket(rtc_packet_t& p, bool flag) override;
  void onRecvBroadcastPacket3(broadcast_packet_t& p) override;
  void onRecvVideoRtcpPacket(uint32_t uid, std::string& rtcp, bool fromVos) override;
  void refreshRtt() override;
  void addBroadcastBytesReceived(uint32_t bytes) override;
  void addBroadcastBytesSent(uint32_t bytes) override;
  void setEventCounter(int id, int value) override;
  void requestSwitchVideoStream(uint32_t uid, int streamType) override;
  AudioPacketCache* sentAudioCache() override;
  VideoPacketCache* sentVideoCache() override;
  DataStreamPacketCache* sentDataStreamCache() override;
  void setActualSendBitrate(int a, int b) override;

  // IVosPeers: the call's peer table, or nobody while the call has none.
  bool isPeerOnline(uint32_t uid) const override;
  bool getAudioResendList(const audio_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) override;
  int getPeerExpectedVideoStreamType(uint32_t uid, int& type) const override;
  int getPeerStreamSubscriptions(uint32_t uid, unsigned& bits) const override;
  void syncStreamMessage(const protocol::PStreamMessageSync& sync) override;
  void updateUsersStreamInfo(const protocol::PUsersStreamInfoRes& res, uint64_t serverTs, uint64_t pingTs) override;
  void dropUsersNotListed(const protocol::PUsersStreamInfoRes& res, uint64_t loginMs) override;
  void onVosRttUpdated(int rtt) override;
  int setPeerDelay(uint32_t uid, uint16_t delay) override;

  IVosPeers* peerTable() const;

  CallContext& call_;
  mutable VosLinkConfig config_;
};

}  // namespace rtc
}  // namespace tavro
