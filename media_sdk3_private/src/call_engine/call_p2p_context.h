// The engine's side of the peer-to-peer controller: IP2PCallContext over the CallContext, with the
// call manager's inputs behind it. "RtcEngineThread" only. The controller lives inside the call
// manager, whose construction and teardown leave the call context without a manager: the inputs
// then drop what arrives.
#pragma once

#include <string>
#include <vector>

#include "call_engine/p2p_call_context.h"

namespace tavro {
namespace rtc {

class CallContext;

class CallP2PContext : public IP2PCallContext, private IP2PCallInputs {
 public:
  explicit CallP2PContext(CallContext& call) : call_(call) {}

  commons::io_engine_factory* ioFactory() override;
  commons::io_engine_base* ioEngine() override;
  std::shared_ptr<commons::port_allocator> portAllocator() override;
  const commons::socks5_client* proxyServer() const override;
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override;
  bool ipv6Only() const override;
  std::string localIpv4Text() const override;
  const std::string& appId() const override;
  const std::string& channelName() const override;
  uint32_t cid() const override;
  uint32_t uid() const override;
  uint64_t callStartMs() const override;
  std::string iceServerText(const std::string& key) const override;
  std::vector<std::string> builtInIceServers() const override;
  int peerCount() const override;
  CallSignalCollection& signals() override;
  IP2PCallInputs& callManager() override { return *this; }

 private:
  int onRecvAudioPacket(audio_packet_t& p) override;
  int onRecvVideoPacket(video_packet_t& p) override;
  void onRecvBroadcastPacket3(broadcast_packet_t& p) override;
  void onRecvStreamMessagePacket(data_stream_packet_t& p) override;
  void onLinkStatusChanged(int linkId, int status) override;
  void onJoinChannelSuccess(int linkId) override;

  CallContext& call_;
};

}  // namespace rtc
}  // namespace tavro
