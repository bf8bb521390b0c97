// Loopback stand-in of the service's channel lookup servers (VOCS), for tests and demos.
//
// It listens on one loopback address and port number with UDP and TCP alike, speaks the lookup
// packets through the client's own packet classes (one frame per datagram; frames back to back
// on TCP) and answers from the socket the request reached: see VocsResponder for what it
// answers. Tickets are signed with a key that stays in the process (TicketKey); the media-server
// stand-in of the same program checks them with the same key.
//
// Hooks for tests, changeable while running: stay silent (per transport), refuse with a code,
// answer code 0 without media servers, answer UDP requests from a second port.
//
// Threads: start() binds and runs one libevent loop on the thread "vocs_standin"; every socket
// callback runs there and only that thread writes the log. stop() (any other thread) ends the
// loop and joins it. The recorded requests and the hooks are guarded by one mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vocs/vocs_responder.h"
#include "vocs/vocs_ticket.h"

namespace tavro {
namespace standin {

struct VocsStandinHooks {
  bool silentUdp = false;
  bool silentTcp = false;
  uint32_t answerCode = 0;            // non-zero: refuse every request with it
  bool withoutVos = false;            // code 0 without media servers
  bool answerFromSecondPort = false;  // UDP answers leave from secondPort()
};

struct VocsStandinConfig {
  std::string address = "127.0.0.1";  // a loopback address (127.0.0.0/8 or ::1)
  uint16_t port = 0;                   // UDP and TCP; 0 takes a number free for both
  std::string logPath;                 // empty: standard output
  std::vector<VosEndpoint> vos = {{"127.0.0.1", 4001}};  // the media servers of every answer
  TicketKey ticketKey;                 // empty: a fresh random key at start
  bool reportPublicAddress = true;     // detail 1 in create-channel answers
  VocsStandinHooks hooks;
};

class VocsStandin {
 public:
  explicit VocsStandin(VocsStandinConfig config);
  ~VocsStandin();  // stops
  VocsStandin(const VocsStandin&) = delete;
  VocsStandin& operator=(const VocsStandin&) = delete;

  // Opens the log, binds the sockets and starts the loop thread. 0, or a negative code with the
  // reason in error: -1 log file, -2 UDP socket, -3 TCP listener, -4 second UDP socket,
  // -5 event loop, -6 already started, -7 address not loopback, -8 no ticket key.
  int start(std::string* error = nullptr);
  void stop();

  // Valid after a successful start().
  uint16_t port() const;
  uint16_t secondPort() const;
  const TicketKey& ticketKey() const;

  void setHooks(const VocsStandinHooks& hooks);
  VocsStandinHooks hooks() const;

  // Every lookup request that decoded, in arrival order.
  std::vector<VocsRequestRecord> requests() const;
  // Requests of that uri (0: any) over that transport ('u', 't'; 0: both).
  size_t requestCount(uint16_t uri = 0, char transport = 0) const;
  // TCP connections accepted so far.
  size_t tcpConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
}  // namespace tavro
