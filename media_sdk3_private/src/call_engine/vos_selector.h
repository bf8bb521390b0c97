// The media servers (VOS) of a call and the choice of the one a link logs in to next.
//
// The VOS controller feeds every lookup answer to updateVosList, asks select() whenever a link
// needs a server and reports failures; the selector only moves servers between its lists (no
// timers, no sends). A server is in at most one of available, disabled and in use; all four
// lists point into the owning known list. Everything runs on "RtcEngineThread".
//
// The lookup servers are outside parties and one answer may list thousands of addresses, so the
// selector keeps at most kMaxKnownServers: an answer's entries past that many are dropped, and a
// new server evicts the oldest one that no link uses. Both are counted and logged once per burst.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "call_engine/vocs_protocol.h"
#include "call_engine/vos_controller_interfaces.h"
#include "common/drop_counter.h"
#include "common/ip.h"
#include "common/sys_utils.h"

namespace tavro {
namespace commons {
namespace cjson {
class JsonWrapper;
}
}  // namespace commons

namespace rtc {

class VosSelector : public IVosSelector {
 public:
  // Steady-clock ms; tests may pass a clock of their own.
  using Clock = std::function<uint64_t()>;
  explicit VosSelector(Clock clock = &commons::steady_now_ms) : m_clock(std::move(clock)) {}

  // Failure reasons of reportFailure.
  enum FailureReason : int {
    kFailedToJoin = 1,
    kShutDown = 2,
    kBroken = 3,
    kNetworkDown = 4,
  };

  // A lookup answer lists a handful of servers and at most two links use them at once; 64 holds
  // several answers of a long call while bounding the memory, the walk of every select and the
  // lines one answer can log.
  static constexpr size_t kMaxKnownServers = 64;

  struct Server {
    commons::ip::sockaddr_t address;  // family 0 when the lookup text was unusable
    std::string ticket;
    uint64_t selectedAt = 0;  // steady ms of the last selection or time-out mark; 0 never
  };

  // Two servers are the same when their families match and, for IPv4, address and port; for
  // IPv6 the 16 address bytes, the flow word after the port, and the port.
  static bool sameAddress(const commons::ip::sockaddr_t& a, const commons::ip::sockaddr_t& b);
  // The address of a lookup entry: IPv6 when the text has a colon, IPv4 for a dotted quad with
  // exactly three dots other than "0.0.0.0", else an unusable empty address.
  static commons::ip::sockaddr_t parseAddress(const std::string& text, uint16_t port);

  void updateVosList(const protocol::vos_address_list& list) override;
  bool select(commons::ip::sockaddr_t& out, std::string& ticketOut, bool ipv4) override;
  void reportFailure(const commons::ip::sockaddr_t& address, int reason) override;
  void reportSuccess(const commons::ip::sockaddr_t&) override {}
  bool timedout(const commons::ip::sockaddr_t& address, uint64_t now, uint64_t timeoutMs, bool touch) override;
  bool isInuse(const commons::ip::sockaddr_t& address) const override;
  bool getInuseAddresses(commons::cjson::JsonWrapper& out) const override;
  void recycleAll();
  void clearAll() override;

  // For the controller's logs and tests.
  const std::list<Server*>& available() const { return m_available; }
  const std::list<Server*>& disabled() const { return m_disabled; }
  const std::list<Server*>& inuse() const { return m_inuse; }
  size_t knownCount() const { return m_known.size(); }
  // Answer entries dropped and servers evicted by the bound, since construction.
  uint64_t droppedCount() const { return m_dropped.total(); }

 private:
  using ServerList = std::list<Server*>;
  static ServerList::iterator find(ServerList& list, const commons::ip::sockaddr_t& address);
  static ServerList::const_iterator find(const ServerList& list, const commons::ip::sockaddr_t& address);

  // Makes room for one more known server: forgets the one no answer has listed for longest among
  // those not in use (false when every known server is in use).
  bool evictOldest();
  // Marks a known server as listed by the current answer (front of m_listed).
  void touch(Server* s);
  void countDropped(const char* what, const commons::ip::sockaddr_t& address);

  Clock m_clock;
  std::list<std::unique_ptr<Server>> m_known;  // newest first (order of adding; recycleAll keeps it)
  ServerList m_listed;  // every known server, the one an answer listed last first (for evictOldest)
  ServerList m_available;
  ServerList m_disabled;
  ServerList m_inuse;
  commons::drop_counter m_dropped;
};

}  // namespace rtc
}  // namespace tavro
