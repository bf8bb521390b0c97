// A thin call for the lookup client's tests: real libevent engine and socket makers, the call's
// values and network parameters as plain fields, and a DNS that records its queries and answers
// when the test says so.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/vocs_call_context.h"
#include "common/event_dns_parser.h"
#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/port_allocator.h"

namespace tavro {
namespace rtc {
namespace testing {

// Gives a lookup client real sockets on a libevent engine while the test keeps control of name
// lookup and of the call's values. The client's setters write plain fields that its getters read
// back or the test inspects. A DNS query is only noted and its callback kept; nothing comes back
// until the test calls answerDns. The client must be gone before this object, because it works
// with the engine and factory held here.
class FakeVocsCallContext : public IVocsCallContext {
 public:
  FakeVocsCallContext() : engine(false), factory(commons::io_engine_factory::ENGINE_EVENT) {}

  // ---- IVocsCallContext ----
  const std::string& appId() const override { return app; }
  // With the switch off the client gets null, which lets a test drive its path for a call that has
  // no factory; ioEngine() works the same way.
  commons::io_engine_factory* ioFactory() override { return withFactory ? &factory : nullptr; }
  commons::io_engine_base* ioEngine() override { return withEngine ? &engine : nullptr; }
  std::unique_ptr<commons::dns_parser> queryDns(void* owner, const std::string& name, DnsCallback&& callback,
                                                bool) override {
    dnsQueries.push_back(name);
    // One slot: a second query replaces the first one's callback, though both names stay in
    // dnsQueries.
    dnsCallback = std::move(callback);
    // A handle without manager: destroying it cancels nothing, the test simply stops answering.
    return std::unique_ptr<commons::dns_parser>(new commons::dns_parser(nullptr, owner));
  }
  bool ipv6Only() const override { return v6Only; }
  void updateIpv6Prefix(const std::string& text) override { ipv6Prefixes.push_back(text); }
  const std::string& channelName() const override { return channel; }
  uint32_t uid() const override { return uidValue; }
  uint32_t joinStartTime() const override { return joinStart; }
  uint32_t joinInfoId() const override { return joinInfo; }
  void setJoinInfoId(uint32_t id) override { joinInfo = id; }
  int connectionState() const override { return state; }
  void setConnectionState(int s) override { state = s; }
  bool mediaLinkUp() const override { return linkUp; }
  void setRegionFlag(int flag) override { region = flag; }
  void setLoginDetail(const std::string& text) override { loginDetail = text; }
  void setServerTs(uint64_t ts, uint64_t arrival) override {
    serverTs = ts;
    serverTsArrival = arrival;
  }
  void setVosTicket(const std::string& ticket) override { vosTicket = ticket; }
  void setChannelCreated(int value) override { channelCreated = value; }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return allocator; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  std::vector<std::string> vocsList() const override { return vocs; }
  uint16_t vocsPort() const override { return vocsPortValue; }
  std::vector<std::string> vosList() const override { return vos; }
  uint16_t vosPort() const override { return vosPortValue; }
  void setRenewChannelKeyHandler(const void* owner, std::function<void(const std::string&)>&& handler) override {
    // Also a single slot, where the latest owner wins.
    renewOwner = owner;
    renewHandler = std::move(handler);
  }
  void clearRenewChannelKeyHandler(const void* owner) override {
    // A client that clears late must not remove its successor's handler: if A sets, B sets and A
    // then clears, B's handler stays.
    if (owner != renewOwner) return;
    renewOwner = nullptr;
    renewHandler = nullptr;
  }

  // Answers the last DNS query.
  void answerDns(int error, const std::vector<std::string>& addresses) {
    // Without a query this does nothing. The callback is kept after the call, so a second answer
    // reaches it again; do not answer once the client that asked is destroyed.
    if (dnsCallback) dnsCallback(error, addresses);
  }
  // "rtc.udp_port_range" set: the client then never opens a TCP link.
  void usePortAllocator() { allocator = std::make_shared<commons::port_allocator>(40000, 60000); }

  // Declared first and so destroyed last, after the factory, the allocator and the stored
  // callbacks below.
  commons::libevent::event_engine engine;
  commons::io_engine_factory factory;
  bool withFactory = true;
  bool withEngine = true;
  bool v6Only = false;

  std::string app = "0123456789abcdef0123456789abcdef";
  std::string channel = "lookup-test";
  uint32_t uidValue = 0;
  uint32_t joinStart = 0;
  uint32_t joinInfo = 0;
  int state = 2;
  bool linkUp = false;
  // Starts at -1 so that a flag of 0 set by the client can be told from no flag at all;
  // channelCreated does the same.
  int region = -1;
  std::string loginDetail;
  uint64_t serverTs = 0;
  uint64_t serverTsArrival = 0;
  std::string vosTicket;
  int channelCreated = -1;
  // Null until usePortAllocator() is called.
  std::shared_ptr<commons::port_allocator> allocator;

  std::vector<std::string> vocs;
  uint16_t vocsPortValue = 0;
  std::vector<std::string> vos;
  uint16_t vosPortValue = 4001;

  const void* renewOwner = nullptr;
  std::function<void(const std::string&)> renewHandler;
  std::vector<std::string> dnsQueries;
  DnsCallback dnsCallback;
  std::vector<std::string> ipv6Prefixes;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
