/*
 * Serves the peer-to-peer controller by forwarding to one CallContext, in two directions. The
 * getters read the call's settings, identity and I/O objects when asked and keep no copy, so a
 * value changed in the call shows at the next read. The input methods pass received packets and
 * link events on to the call manager. They look the manager up on every call instead of storing a
 * pointer, because it can be absent while the call context exists.
 */
#include "call_engine/call_p2p_context.h"

#include "call_engine/call_context.h"
#include "call_engine/call_interfaces.h"
#include "call_engine/call_manager.h"
#include "common/io_engine.h"
#include "main/network_monitor.h"
#include "main/rtc_config.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

commons::io_engine_factory* CallP2PContext::ioFactory() { return call_.ioFactory(); }
commons::io_engine_base* CallP2PContext::ioEngine() { return call_.ioEngine(); }
std::shared_ptr<commons::port_allocator> CallP2PContext::portAllocator() { return call_.portAllocator(); }
const commons::socks5_client* CallP2PContext::proxyServer() const { return call_.proxyServer(); }

// The cast narrows the period where unsigned long has 32 bits, so there it has to stay below 2^32
// ms.
std::unique_ptr<commons::timer_base> CallP2PContext::createTimer(std::function<void()>&& fn, uint64_t ms) {
  return call_.rtcContext().createTimer(std::move(fn), static_cast<unsigned long>(ms));
}

bool CallP2PContext::ipv6Only() const { return call_.ipv6Only(); }

std::string CallP2PContext::localIpv4Text() const {
  NetworkMonitor* monitor = call_.rtcContext().networkMonitor();
  return monitor ? monitor->networkInfo().ipv4 : std::string();
}

const std::string& CallP2PContext::appId() const { return call_.appId(); }
const std::string& CallP2PContext::channelName() const { return call_.channelName(); }
uint32_t CallP2PContext::cid() const { return call_.cid(); }
uint32_t CallP2PContext::uid() const { return call_.uid(); }
uint64_t CallP2PContext::callStartMs() const { return call_.joinTime(); }

// An absent key gives the empty default. The null test stays because building a std::string from a
// null pointer is undefined.
std::string CallP2PContext::iceServerText(const std::string& key) const {
  const char* v = call_.parameters().network.iceList2.value.getStringValue(key.c_str(), "");
  return v ? std::string(v) : std::string();
}

std::vector<std::string> CallP2PContext::builtInIceServers() const {
  return std::vector<std::string>(std::begin(endpoints::kIceServers), std::end(endpoints::kIceServers));
}

int CallP2PContext::peerCount() const {
  IPeerManager* peers = call_.getIPeerManager();
  return peers ? peers->getPeerCount() : 0;
}

CallSignalCollection& CallP2PContext::signals() { return call_.signals(); }

// Without a manager the packet is dropped and 0 comes back, so a caller can't tell that apart from
// a manager that itself returned 0.
int CallP2PContext::onRecvAudioPacket(audio_packet_t& p) {
  CallManager* m = call_.callManager();
  return m ? m->onRecvAudioPacket(p) : 0;
}

int CallP2PContext::onRecvVideoPacket(video_packet_t& p) {
  CallManager* m = call_.callManager();
  return m ? m->onRecvVideoPacket(p) : 0;
}

void CallP2PContext::onRecvBroadcastPacket3(broadcast_packet_t& p) {
  if (CallManager* m = call_.callManager()) m->onRecvBroadcastPacket3(p);
}

void CallP2PContext::onRecvStreamMessagePacket(data_stream_packet_t& p) {
  if (CallManager* m = call_.callManager()) m->onRecvStreamMessagePacket(p);
}

void CallP2PContext::onLinkStatusChanged(int linkId, int status) {
  if (CallManager* m = call_.callManager()) m->onLinkStatusChanged(linkId, status);
}

void CallP2PContext::onJoinChannelSuccess(int linkId) {
  if (CallManager* m = call_.callManager()) m->onJoinChannelSuccess(linkId);
}

}  // namespace rtc
}  // namespace tavro
