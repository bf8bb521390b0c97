// The channel lookup servers of one lookup client and the choice of the next one to ask.
//
// Every server is either idle (may be chosen; front first) or pending (a request is in flight;
// oldest first). Each IPv4 server gets an IPv6 twin behind the NAT64 prefix and each IPv4-
// embedding IPv6 server an IPv4 twin, so that a host of either kind reaches every server.
// Failing servers are backed off for 4000 ms, doubled up to 30000 ms (4000 again once a server
// has answered well). The selector has no timer and no socket: its lookup client drives it, on
// "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/ip.h"

namespace tavro {
namespace rtc {

class VocsSelector {
 public:
  struct Server {
    commons::ip::sockaddr_t address;  // family 0 for a host that is no address
    bool succeeded = false;           // has answered well since it was made
    uint32_t backoff = 0;             // ms; 0 when none
    // Steady ms. Idle: disabled until then (0: not disabled). Pending: when the request left.
    uint64_t stamp = 0;
  };

  // A server description before it becomes a Server.
  struct Server2 {
    std::string host;
    uint16_t port = 0;
    bool operator<(const Server2& o) const { return host != o.host ? host < o.host : port < o.port; }
    bool operator==(const Server2& o) const { return host == o.host && port == o.port; }
  };

  static constexpr uint16_t kDefaultPorts[3] = {8000, 1080, 25000};
  static constexpr size_t kMaxHosts = 3;
  static constexpr uint32_t kFirstBackoffMs = 4000;
  static constexpr uint32_t kMaxBackoffMs = 30000;

  // The built-in list: documentation addresses (RFC 5737) that reach nothing. Every real set-up
  // configures "rtc.vocs_list".
  static const std::vector<std::string>& builtInList();

  using Clock = std::function<uint64_t()>;
  // The clock gives steady milliseconds (the steady clock when empty). Loads the built-in list.
  explicit VocsSelector(Clock clock = Clock());

  // clear, the built-in list, recycleAll.
  void reinitialize();
  // At most three of the hosts (topped up from the servers held now when fewer than three are
  // addresses), each on the three default ports, replace the servers held.
  void updateServerList(const std::list<std::string>& hosts);
  void updateServerList(const std::vector<std::string>& hosts);
  // Adds the entries not held yet, each with its twin, at the front.
  void updateServerList2(const std::list<Server2>& servers);

  // The first idle server of the family (IPv4, or anything else) that is not backed off becomes
  // pending; false when there is none.
  bool select(commons::ip::sockaddr_t& out, bool ipv4);
  // Whether select would find a server now (and log nothing).
  bool selectable(bool ipv4) const;
  // For the pending server with this address; an address that is not pending is ignored.
  void reportSuccess(const commons::ip::sockaddr_t& address);
  void reportFailure(const commons::ip::sockaddr_t& address, int code);
  // Puts back the pending servers whose request is ms or more old (to the end of the idle list,
  // without back-off), appends their addresses to out and returns their number.
  int checkTimeout(int ms, std::list<commons::ip::sockaddr_t>* out);
  void recycleAll();
  void clear();

  // A request to this address is in flight.
  bool isPending(const commons::ip::sockaddr_t& address) const;
  size_t pendingCount() const { return pending_.size(); }
  size_t idleCount() const { return idle_.size(); }
  size_t serverCount() const { return servers_.size(); }
  const std::list<Server*>& idle() const { return idle_; }
  const std::list<Server*>& pending() const { return pending_; }

  // The hosts updateServerList would keep (without clearing). Exposed for its tests.
  std::list<std::string> filterServerList(const std::list<std::string>& hosts) const;
  static std::list<Server2> generateServer2List(const std::list<std::string>& hosts);

 private:
  static Server makeServer(const std::string& host, uint16_t port);
  std::list<Server*>::iterator find(const commons::ip::sockaddr_t& address);
  std::list<Server*>::const_iterator find(const commons::ip::sockaddr_t& address) const;
  void reportSuccess(Server* server);
  void reportFailure(Server* server, int code);
  uint64_t now() const;

  Clock clock_;
  std::list<std::unique_ptr<Server>> servers_;
  std::list<Server*> idle_;
  std::list<Server*> pending_;
  // A run of passes that find every idle server backing off is said once, until one is chosen.
  bool noneSelectableSaid_ = false;
};

}  // namespace rtc
}  // namespace tavro
