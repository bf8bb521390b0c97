// The answering logic of the loopback media server, apart from its sockets so that tests and the
// fuzz target drive it with plain datagrams.
//
// Sessions are kept by source address {cid, uid, last receive, sync version, counters} and
// dropped after 10 s of silence. A login is answered always: refused with code 7 when the ticket
// does not verify under the lookup stand-in's key or names another cid or uid, with the hook's
// code when one is set, else accepted with detail 1 = the lookup stand-in's public-address text.
// Pongs echo the ping's ts and the last synced data-set version. Media, broadcast and
// stream-message packets are relayed byte-identical to the other members of the cid, never back
// to the sender. A datagram without a session is dropped; PQuitVos ends the session.
//
// Not thread-safe: its owner calls it from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/ip.h"
#include "vocs/vocs_ticket.h"

namespace tavro {
namespace standin {

struct VosDatagram {
  commons::ip::sockaddr_t to;
  std::string bytes;
};

struct VosSession {
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t lastRxMs = 0;
  uint32_t syncVersion = 0;
  uint16_t role = 1;
  uint64_t joinedMs = 0;
  // What this server counted of and for the client, echoed in pongs.
  uint32_t audioRx = 0, audioTx = 0, videoRx = 0, videoTx = 0;
};

class VosResponder {
 public:
  static constexpr uint64_t kSessionTimeoutMs = 10000;

  explicit VosResponder(TicketKey key) : key_(std::move(key)) {}

  // 0 accepts logins; anything else refuses every login with it.
  void setRefuseCode(uint32_t code) { refuseCode_ = code; }

  // Answers one datagram. Returns a log line (empty for pings and relayed media).
  std::string handle(const commons::ip::sockaddr_t& from, const char* data, size_t length, uint64_t nowMs,
                     std::vector<VosDatagram>& out);
  // Drops sessions silent for more than 10 s; returns how many.
  size_t expire(uint64_t nowMs);
  // A PUserNotificationRes with code to every session, which it ends.
  void notifyAll(uint32_t code, std::vector<VosDatagram>& out);

  const std::map<std::string, VosSession>& sessions() const { return sessions_; }
  commons::ip::sockaddr_t addressOf(const std::string& sessionKey) const { return addresses_.at(sessionKey); }

 private:
  static std::string keyOf(const commons::ip::sockaddr_t& a);
  void relay(const std::string& fromKey, const VosSession& sender, const char* data, size_t length, bool audio,
             bool video, std::vector<VosDatagram>& out);

  TicketKey key_;
  uint32_t refuseCode_ = 0;
  std::map<std::string, VosSession> sessions_;  // by "address:port"
  std::map<std::string, commons::ip::sockaddr_t> addresses_;
};

}  // namespace standin
}  // namespace tavro
