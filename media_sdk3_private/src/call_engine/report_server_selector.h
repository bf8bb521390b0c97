// The report load balancers the load balancer client may ask, and which one to ask next.
//
// Keeps at most three distinct addresses from its last update, each with its twin in the other
// address family where there is one, tries them in a fixed order, puts a balancer that answered
// well in front, and disables one that answered badly for a back-off that doubles from 4 s up to
// 30 s (4 s again once it has answered well). Balancers that did not answer in time go back
// without penalty. Every server is in exactly one of available_ and inUse_ after each operation.
//
// Threads: "RtcEngineThread" only, through the load balancer client. Owns no socket or timer.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/ip.h"

namespace tavro {
namespace rtc {

class ReportServerSelector {
 public:
  static constexpr uint32_t kFirstBackoffMs = 4000;
  static constexpr uint32_t kMaxBackoffMs = 30000;
  static constexpr size_t kMaxServers = 3;

  struct Server {
    Server(const std::string& text, uint16_t port);
    explicit Server(const commons::ip::sockaddr_t& address);

    commons::ip::sockaddr_t addr;
    bool succeeded = false;
    uint32_t backoffMs = 0;
    // In use: when selected; disabled: when the back-off ends; 0 otherwise (steady ms).
    uint64_t stampMs = 0;
  };
  struct Server2 {
    std::string text;
    uint16_t port;
  };
  using ServerList = std::list<Server*>;

  ReportServerSelector();
  ReportServerSelector(const ReportServerSelector&) = delete;
  ReportServerSelector& operator=(const ReportServerSelector&) = delete;

  // Back to the built-in load balancer (and its twin).
  void reinitialize();
  void updateServerList(const std::vector<std::string>& servers);
  void updateServerList(const std::list<std::string>& servers);
  // Chooses the addresses to keep from in into out and clears the selector.
  void filterServerList(const std::list<std::string>& in, std::list<std::string>& out);
  static void generateServer2List(const std::list<std::string>& texts, std::list<Server2>& out);
  void updateServerList2(const std::list<Server2>& servers);

  // The first available server of the wanted family whose back-off has ended; it moves to the
  // back of inUse_. False (logged) when there is none.
  bool select(commons::ip::sockaddr_t& out, bool ipv4);
  void reportFailure(Server* server, int code);
  void reportSuccess(Server* server);
  // Address forms: act only when the address is in use.
  void reportFailure(const commons::ip::sockaddr_t& address, int code);
  void reportSuccess(const commons::ip::sockaddr_t& address);
  static ServerList::iterator find(ServerList& list, const commons::ip::sockaddr_t& address);
  // Servers in use for at least timeoutMs go back without penalty; returns how many.
  int checkTimeout(int timeoutMs, std::list<commons::ip::sockaddr_t>* expired);
  void recycleAll();
  void clear();

  // Read access for the client and for tests.
  const std::list<std::unique_ptr<Server>>& servers() const { return servers_; }
  const ServerList& available() const { return available_; }
  const ServerList& inUse() const { return inUse_; }

  // Address text of a server as an update tops up from it: IPv4 dotted, an IPv6 address that
  // embeds IPv4 as that IPv4, other IPv6 in standard form, nothing as the empty text.
  static std::string serverText(const commons::ip::sockaddr_t& address);
  // Dotted quad other than "0.0.0.0", or any text with a colon.
  static bool usable(const std::string& text);

 private:
  void addServer(const commons::ip::sockaddr_t& address);

  std::list<std::unique_ptr<Server>> servers_;
  ServerList available_;
  ServerList inUse_;
};

}  // namespace rtc
}  // namespace tavro
