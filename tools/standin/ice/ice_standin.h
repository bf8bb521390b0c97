// Loopback ICE server (test and demo tooling). IceResponder is the logic (one datagram in, the
// datagrams to send out), IceStandin runs it on the four ICE ports (3000 to 3003) of one loopback
// address on a thread of its own.
//
// Registrations are kept per resource as {peer id, uid, source address} and expire after 30 s
// without a join or ping. A join is answered with the identity, the source as seen and the
// registrants; a ping with a pong listing them; a quit with a reply. A stun request (to another
// client than the asker) sends
// p_start_stun3 to both parties, each naming the other's source, with the configured delay limit
// and options. Bounds: at most kMaxResources resources and kMaxPerResource registrants each;
// what would pass them is not registered.
//
// Threads: IceStandin's thread runs the responder; the hooks and the counters are guarded by its
// mutex (lock_), which the thread takes per datagram; stop() joins the thread without holding it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_engine/p2p_protocol.h"
#include "common/ip.h"

namespace tavro {
namespace standin {

struct IceHooks {
  bool silent = false;          // answer nothing
  uint32_t joinReplyCode = 0;   // the code of join replies
  bool holdQuitReplies = false;  // keep quit replies until releaseQuitReplies()
  uint32_t rtt = 200;
  rtc::protocol::option_map options{{1, "0"}};
};

struct IceOut {
  std::string frame;
  commons::ip::sockaddr_t to;
  int via = 0;  // the server port's index (0 to 3) to send from
};

class IceResponder {
 public:
  static constexpr uint64_t kExpiryMs = 30000;
  static constexpr size_t kMaxResources = 1024;
  static constexpr size_t kMaxPerResource = 64;

  struct Registrant {
    rtc::protocol::peer_id id;
    commons::ip::sockaddr_t source;
    uint64_t lastSeenMs = 0;
    int via = 0;  // the server port it talks to
  };

  // frame: one datagram, its length word included.
  // via: the index of the server port it arrived on; answers go out through it.
  std::vector<IceOut> handle(const char* frame, size_t size, const commons::ip::sockaddr_t& from, int via,
                             uint64_t nowMs, const IceHooks& hooks);
  // A p_peer_change_addr for the registrant of uid under resource; false when none.
  bool changeAddress(const std::string& resource, uint32_t uid, IceOut& out) const;
  std::vector<IceOut> takeHeldQuitReplies();
  size_t registrants(const std::string& resource) const;

 private:
  void expire(uint64_t nowMs);
  Registrant* find(const std::string& resource, const rtc::protocol::peer_id& id);
  bool touch(const std::string& resource, const rtc::protocol::peer_id& id, const commons::ip::sockaddr_t& from,
             int via, uint64_t nowMs);
  std::vector<rtc::protocol::peer_id> peersOf(const std::string& resource) const;

  std::map<std::string, std::vector<Registrant>> resources_;
  std::vector<IceOut> heldQuits_;
};

class IceStandin {
 public:
  explicit IceStandin(std::string ip) : ip_(std::move(ip)) {}
  ~IceStandin() { stop(); }
  // 0, or -1 when a port cannot be bound.
  int start();
  void stop();

  void setHooks(const IceHooks& hooks);
  // Sends the server's request to re-open to the registrant; false when it is not registered.
  bool sendChangeAddress(const std::string& resource, uint32_t uid);
  void releaseQuitReplies();
  // Datagrams received, by uri.
  size_t count(uint16_t uri) const;
  size_t registrants(const std::string& resource) const;

 private:
  void run();
  void sendOut(const std::vector<IceOut>& out);

  std::string ip_;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  IceResponder responder_;
  IceHooks hooks_;
  std::map<uint16_t, size_t> counts_;
};

}  // namespace standin
}  // namespace tavro
