// What the channel lookup client reads and writes of its call and of the engine around it.
// CallContext implements it (together with ICallContext, whose accessors of the same name and
// meaning it shares); the lookup client reaches the call through nothing else. Every operation
// is called on "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavro {
namespace commons {
class io_engine_base;
class io_engine_factory;
class dns_parser;
class port_allocator;
struct socks5_client;
}  // namespace commons

namespace rtc {

class IVocsCallContext {
 public:
  using DnsCallback = std::function<void(int error, const std::vector<std::string>& addresses)>;

  // ---- The engine context ----
  // The application's app ID (may be empty).
  virtual const std::string& appId() const = 0;
  // Maker of sockets and the engine of "RtcEngineThread"; either may be null, and then the
  // client has no socket and no timer.
  virtual commons::io_engine_factory* ioFactory() = 0;
  virtual commons::io_engine_base* ioEngine() = 0;
  // Resolves name. With cached set, an unexpired cached answer is delivered at once, before
  // this returns, and the result is null; otherwise the answer comes later on the engine thread
  // and the returned query is the caller's: destroying it cancels the query without a callback.
  virtual std::unique_ptr<commons::dns_parser> queryDns(void* owner, const std::string& name, DnsCallback&& callback,
                                                        bool cached) = 0;
  // The network monitor's snapshot says the host should use IPv6 only.
  virtual bool ipv6Only() const = 0;
  // Hands an IPv6 lookup server's address text to the network monitor, which may learn a NAT64
  // prefix from it.
  virtual void updateIpv6Prefix(const std::string& ipv6Text) = 0;

  // ---- The call ----
  virtual const std::string& channelName() const = 0;
  // The local user id; 0 until the join gives one or a lookup server assigns one.
  virtual uint32_t uid() const = 0;
  // Steady clock, ms, cut to 32 bits, when the join (or echo test) started.
  virtual uint32_t joinStartTime() const = 0;
  // The join-info id that the report service sends with the channel id; 0 while unknown.
  virtual uint32_t joinInfoId() const = 0;
  virtual void setJoinInfoId(uint32_t id) = 0;
  // The lookup mode, which the rest of the call calls its connection state: 1 one request in
  // flight, UDP only; 2 up to three requests and the TCP fall-back; 3 refused, no lookup.
  virtual int connectionState() const = 0;
  virtual void setConnectionState(int state) = 0;
  // The call's media link (a VOS link or the peer-to-peer path) is up.
  virtual bool mediaLinkUp() const = 0;
  // 1 when a lookup server placed the client in region "CN"; -1 at start.
  virtual void setRegionFlag(int flag) = 0;
  // The text a lookup answer gave for the media servers; the VOS link sends it with its login.
  virtual void setLoginDetail(const std::string& text) = 0;
  // The server time stamp of the last create-channel answer and the steady ms of its arrival.
  virtual void setServerTs(uint64_t serverTs, uint64_t arrivalMs) = 0;
  // The login ticket of the first media server of the last good create-channel answer.
  virtual void setVosTicket(const std::string& ticket) = 0;
  // 1 once a create-channel answer created (or found) the channel; -1 until then.
  virtual void setChannelCreated(int value) = 0;
  // The "rtc.udp_port_range" allocator (may be empty) and the SOCKS5 proxy (may be null) that
  // new sockets of the call use.
  virtual std::shared_ptr<commons::port_allocator> portAllocator() = 0;
  virtual const commons::socks5_client* proxyServer() const = 0;

  // ---- The call's network parameters ----
  virtual std::vector<std::string> vocsList() const = 0;  // "rtc.vocs_list", default empty
  virtual uint16_t vocsPort() const = 0;                  // "rtc.vocs_port", default 0
  virtual std::vector<std::string> vosList() const = 0;   // "rtc.vos_list", default empty
  virtual uint16_t vosPort() const = 0;                   // "rtc.vos_port", default 4001
  // The one callback of the "rtc.renew_channel_key" trigger: setting it replaces any earlier
  // one; clearing removes it only while it is still the one owner installed.
  virtual void setRenewChannelKeyHandler(const void* owner, std::function<void(const std::string&)>&& handler) = 0;
  virtual void clearRenewChannelKeyHandler(const void* owner) = 0;

 protected:
  ~IVocsCallContext() = default;
};

}  // namespace rtc
}  // namespace tavro
