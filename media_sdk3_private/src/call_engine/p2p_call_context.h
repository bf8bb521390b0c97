// What the peer-to-peer controller uses of the call around it. The engine's adapter
// (CallP2PContext, call_p2p_context.h) reads the call context; tests give a thin call of their
// own. Every operation runs on "RtcEngineThread".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/call_signals.h"
#include "call_engine/rtc_packet.h"

namespace tavro {
namespace commons {
class io_engine_base;
class io_engine_factory;
class port_allocator;
class timer_base;
struct socks5_client;
}  // namespace commons

namespace rtc {

// The call manager's side: receive inputs and the link events of the peer path.
class IP2PCallInputs {
 public:
  virtual int onRecvAudioPacket(audio_packet_t& p) = 0;
  virtual int onRecvVideoPacket(video_packet_t& p) = 0;
  virtual void onRecvBroadcastPacket3(broadcast_packet_t& p) = 0;
  virtual void onRecvStreamMessagePacket(data_stream_packet_t& p) = 0;
  virtual void onLinkStatusChanged(int linkId, int status) = 0;
  virtual void onJoinChannelSuccess(int linkId) = 0;

 protected:
  ~IP2PCallInputs() = default;
};

class IP2PCallContext {
 public:
  // ---- Engine ----
  virtual commons::io_engine_factory* ioFactory() = 0;
  virtual commons::io_engine_base* ioEngine() = 0;
  virtual std::shared_ptr<commons::port_allocator> portAllocator() = 0;
  virtual const commons::socks5_client* proxyServer() const = 0;
  // A repeating timer on "RtcEngineThread"; it may be deleted from inside its own callback.
  virtual std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) = 0;
  virtual bool ipv6Only() const = 0;
  // The network monitor's current local IPv4 address text, may be empty.
  virtual std::string localIpv4Text() const = 0;

  // ---- Call ----
  virtual const std::string& appId() const = 0;
  virtual const std::string& channelName() const = 0;
  virtual uint32_t cid() const = 0;
  virtual uint32_t uid() const = 0;
  // Monotonic ms at the start of the call.
  virtual uint64_t callStartMs() const = 0;
  // The text of key in "rtc.ice_list2"; empty when absent.
  virtual std::string iceServerText(const std::string& key) const = 0;
  // Used when iceServerText gives nothing: the deployment's four ICE server addresses.
  virtual std::vector<std::string> builtInIceServers() const = 0;
  // The number of remote users the call's peer table knows.
  virtual int peerCount() const = 0;

  // ---- Neighbours ----
  virtual CallSignalCollection& signals() = 0;
  virtual IP2PCallInputs& callManager() = 0;

 protected:
  ~IP2PCallContext() = default;
};

}  // namespace rtc
}  // namespace tavro
