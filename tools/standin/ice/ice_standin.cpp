/*
 * Turns each ICE datagram into the frames that answer it, and carries both over UDP. The socket
 * thread reads a datagram, passes it to the responder under the lock together with the sender's
 * address and the port's index, and sends the returned frames once the lock is free. The responder
 * itself touches no socket: it updates its table of registrants and returns frames that name their
 * own destination and port. Address changes and held quit replies are sent the same way, but from
 * the caller's thread. The sockets must exist before the thread starts and may be closed only
 * after it is joined.
 */
#include "ice/ice_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/packer.h"
#include "common/sys_utils.h"

namespace tavro {
namespace standin {

namespace {
using commons::ip::sockaddr_t;
using namespace rtc::protocol;

// The bytes are copied out of the packer, which ends with this call, so a frame can be kept for
// later, as the held quit replies are.
template <typename P>
IceOut iceOut(const P& p, const sockaddr_t& to, int via) {
  commons::packer k;
  p.pack(k);
  return IceOut{std::string(k.buffer(), k.length()), to, via};
}

// On false the callers return at once, so a malformed body neither registers nor removes a client
// and gets no answer.
template <typename P>
bool iceDecode(const char* frame, size_t size, P& p) {
  commons::unpacker u(frame, static_cast<uint16_t>(size), 2);
  p.unmarshall(u);
  return !u.failed();
}
}  // namespace

// Before C++17 a static constexpr member needs a definition outside the class once it is bound to
// a reference.
constexpr uint64_t IceResponder::kExpiryMs;
constexpr size_t IceResponder::kMaxResources;
constexpr size_t IceResponder::kMaxPerResource;

// No timer drives this: handle() calls it for each datagram with a valid header, so a stale
// registrant stays visible to registrants() and changeAddress() until then. The limit is
// exclusive: a client last seen at 1000 is kept at 31000 and dropped at 31001.
void IceResponder::expire(uint64_t nowMs) {
  for (auto it = resources_.begin(); it != resources_.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [nowMs](const Registrant& r) { return nowMs - r.lastSeenMs > kExpiryMs; }),
               list.end());
    // An emptied resource is removed as well, so it no longer counts towards kMaxResources.
    it = list.empty() ? resources_.erase(it) : std::next(it);
  }
}

// The pointer leads into the resource's vector and holds only until that list is changed.
IceResponder::Registrant* IceResponder::find(const std::string& resource, const peer_id& id) {
  auto it = resources_.find(resource);
  if (it == resources_.end()) return nullptr;
  for (Registrant& r : it->second) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// A known client is renewed before the limits are looked at, so a full table still serves those
// already in it. Its source and port are overwritten, so later packets follow a client that has
// moved.
bool IceResponder::touch(const std::string& resource, const peer_id& id, const sockaddr_t& from, int via,
                         uint64_t nowMs) {
  if (Registrant* r = find(resource, id)) {
    r->source = from;
    r->lastSeenMs = nowMs;
    r->via = via;
    return true;
  }
  // This must come before the lookup with [] below, which would create the entry. With 1024
  // resources in the table a new name is refused, while a new client of an existing resource can
  // still get in.
  if (resources_.count(resource) == 0 && resources_.size() >= kMaxResources) return false;
  auto& list = resources_[resource];
  if (list.size() >= kMaxPerResource) return false;
  list.push_back(Registrant{id, from, nowMs, via});
  return true;
}

std::vector<peer_id> IceResponder::peersOf(const std::string& resource) const {
  std::vector<peer_id> out;
  auto it = resources_.find(resource);
  if (it != resources_.end()) {
    for (const Registrant& r : it->second) out.push_back(r.id);
  }
  return out;
}

size_t IceResponder::registrants(const std::string& resource) const {
  auto it = resources_.find(resource);
  return it == resources_.end() ? 0 : it->second.size();
}

std::vector<IceOut> IceResponder::handle(const char* frame, size_t size, const sockaddr_t& from, int via,
                                         uint64_t nowMs, const IceHooks& hooks) {
  std::vector<IceOut> out;
  // The header is read only after the size shows that it is there.
  if (size < commons::frame_header::kSize || size > commons::packer::kMaxFrame) return out;
  const commons::frame_header head = commons::frame_header::read(frame);
  // The length in the header must equal the datagram's size, so a cut or padded frame is dropped
  // without an answer.
  if (head.length != size || head.server_type != kIceServiceType) return out;
  // Done before the request is served, so no reply lists or brokers an expired client.
  expire(nowMs);
  switch (head.uri) {
    case p_join_ice3::URI: {
      p_join_ice3 join;
      if (!iceDecode(frame, size, join)) return out;
      const peer_id id{join.peer_id, join.uid};
      // A configured reply code skips touch(), so the joining client is not registered. Silence
      // does not: a silent server still registers.
      const bool registered = hooks.joinReplyCode == 0 && touch(join.resource, id, from, via, nowMs);
      p_join_ice3_reply reply;
      // With a configured code of 5 the reply says 5; with none, a join that the limits refuse
      // gets 1.
      reply.code = registered ? 0 : (hooks.joinReplyCode != 0 ? hooks.joinReplyCode : 1);
      reply.resource = join.resource;
      reply.peer_id = join.peer_id;
      reply.uid = join.uid;
      reply.public_ip = from.address_text();
      reply.public_ports = {from.port()};
      // Read after touch(), so a client that was registered finds itself in the list.
      reply.peers = peersOf(join.resource);
      if (!hooks.silent) out.push_back(iceOut(reply, from, via));
      return out;
    }
    case p_ping_ice2::URI: {
      p_ping_ice2 ping;
      if (!iceDecode(frame, size, ping)) return out;
      // A ping also registers an unknown client, so one that expired is back with its next ping.
      // If the limits refuse it, no pong is sent.
      if (!touch(ping.resource, {ping.peer_id, ping.uid}, from, via, nowMs)) return out;
      p_pong_ice2 pong;
      pong.resource = ping.resource;
      pong.peer_id = ping.peer_id;
      pong.uid = ping.uid;
      pong.seq = ping.seq;
      pong.peers = peersOf(ping.resource);
      if (!hooks.silent) out.push_back(iceOut(pong, from, via));
      return out;
    }
    case p_quit_ice::URI: {
      p_quit_ice quit;
      if (!iceDecode(frame, size, quit)) return out;
      auto it = resources_.find(quit.resource);
      // Quitting is idempotent: an unknown client or resource changes nothing and is still
      // answered.
      if (it != resources_.end()) {
        auto& list = it->second;
        const peer_id id{quit.peer_id, quit.uid};
        list.erase(std::remove_if(list.begin(), list.end(), [&id](const Registrant& r) { return r.id == id; }),
                   list.end());
        if (list.empty()) resources_.erase(it);
      }
      p_quit_ice_reply reply;
      reply.resource = quit.resource;
      reply.peer_id = quit.peer_id;
      reply.uid = quit.uid;
      // Holding comes before silence, so a held reply is kept even when the server is silent.
      if (hooks.holdQuitReplies) {
        heldQuits_.push_back(iceOut(reply, from, via));
      } else if (!hooks.silent) {
        out.push_back(iceOut(reply, from, via));
      }
      return out;
    }
    case p_stun_request3::URI: {
      p_stun_request3 req;
      if (!iceDecode(frame, size, req)) return out;
      // A client is never brokered to itself.
      if (req.from_peer_id == req.to_peer_id && req.from_uid == req.to_uid) return out;
      Registrant* a = find(req.resource, {req.from_peer_id, req.from_uid});
      if (!a) return out;
      const Registrant fromSide = *a;
      Registrant* b = find(req.resource, {req.to_peer_id, req.to_uid});
      // Both sides get a packet or neither does: if the other client is not registered, the asker
      // hears nothing.
      if (!b || hooks.silent) return out;
      const Registrant toSide = *b;
      // Both packets carry the same id, built from the asker's side: peer-a with uid 1 asking for
      // uid 2 gives "peer-a/1-2".
      const std::string stunId = req.from_peer_id + "/" + std::to_string(req.from_uid) + "-" + std::to_string(req.to_uid);
      // Each packet goes to the registered source through the port that client last used, not to
      // where the request came from.
      auto startFor = [&](const Registrant& self, const Registrant& other) {
        p_start_stun3 s;
        s.resource = req.resource;
        s.peer_id = self.id.id;
        s.stun_id = stunId;
        s.remote_peer_id = other.id.id;
        s.remote_addresses = {commons::address_info_v2(other.source)};
        s.uid = self.id.uid;
        s.remote_uid = other.id.uid;
        s.rtt = hooks.rtt;
        s.options = hooks.options;
        return iceOut(s, self.source, self.via);
      };
      out.push_back(startFor(fromSide, toSide));
      out.push_back(startFor(toSide, fromSide));
      return out;
    }
    default:
      return out;
  }
}

// Only the uid is compared, so among several peers with the same uid the earliest registered one
// is taken.
bool IceResponder::changeAddress(const std::string& resource, uint32_t uid, IceOut& out) const {
  auto it = resources_.find(resource);
  if (it == resources_.end()) return false;
  for (const Registrant& r : it->second) {
    if (r.id.uid != uid) continue;
    p_peer_change_addr p;
    p.resource = resource;
    p.peer_id = r.id.id;
    p.uid = uid;
    out = iceOut(p, r.source, r.via);
    return true;
  }
  return false;
}

std::vector<IceOut> IceResponder::takeHeldQuitReplies() {
  std::vector<IceOut> out;
  out.swap(heldQuits_);
  return out;
}

// ---- The program's sockets ------------------------------------------------------------------------

int IceStandin::start() {
  // The order matters: a socket's place in fds_ is the via index, so 3002 is always index 2.
  for (uint16_t port = 3000; port <= 3003; ++port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_t a = commons::ip::to_address(ip_, port);
    if (fd < 0 || a.family() == 0 || ::bind(fd, &a.sa, a.length()) != 0) {
      if (fd >= 0) ::close(fd);
      // Closes the ports bound so far, so a failed start leaves none open.
      stop();
      return -1;
    }
    fds_.push_back(fd);
  }
  // stop() leaves the flag set, so it is cleared before the new thread can read it.
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return 0;
}

// The thread is joined first because it still polls and sends on these sockets. A second call
// finds nothing to join or close, so the destructor may follow an explicit stop.
void IceStandin::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

void IceStandin::sendOut(const std::vector<IceOut>& out) {
  for (const IceOut& o : out) {
    if (o.via < 0 || static_cast<size_t>(o.via) >= fds_.size()) continue;
    ::sendto(fds_[static_cast<size_t>(o.via)], o.frame.data(), o.frame.size(), 0, &o.to.sa, o.to.length());
  }
}

void IceStandin::run() {
  std::vector<pollfd> polls;
  for (int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
  char buf[65536];
  while (!stop_) {
    // The timeout bounds how long stop() waits for the thread to notice the flag, about 50 ms when
    // idle.
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      const pollfd& p = polls[i];
      if (!(p.revents & POLLIN)) continue;
      // Drains the socket until it would block, which needs the non-blocking mode set in start().
      for (;;) {
        sockaddr_t from;
        // Set anew for each call, as recvfrom overwrites it with the length of the address it
        // stored.
        socklen_t len = sizeof(from.sin6);
        ssize_t n = ::recvfrom(p.fd, buf, sizeof(buf), 0, &from.sa, &len);
        if (n <= 0) break;
        std::vector<IceOut> out;
        {
          std::lock_guard<std::mutex> g(lock_);
          // Counted before the responder checks the frame, so datagrams it drops are included.
          if (n >= static_cast<ssize_t>(commons::frame_header::kSize)) ++counts_[commons::frame_header::read(buf).uri];
          out = responder_.handle(buf, static_cast<size_t>(n), from, static_cast<int>(i), commons::steady_now_ms(), hooks_);
        }
        sendOut(out);
      }
    }
  }
}

void IceStandin::setHooks(const IceHooks& hooks) {
  std::lock_guard<std::mutex> g(lock_);
  hooks_ = hooks;
}

bool IceStandin::sendChangeAddress(const std::string& resource, uint32_t uid) {
  IceOut out;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!responder_.changeAddress(resource, uid, out)) return false;
  }
  sendOut({out});
  return true;
}

void IceStandin::releaseQuitReplies() {
  std::vector<IceOut> out;
  {
    std::lock_guard<std::mutex> g(lock_);
    out = responder_.takeHeldQuitReplies();
  }
  sendOut(out);
}

size_t IceStandin::count(uint16_t uri) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = counts_.find(uri);
  return it == counts_.end() ? 0 : it->second;
}

size_t IceStandin::registrants(const std::string& resource) const {
  std::lock_guard<std::mutex> g(lock_);
  return responder_.registrants(resource);
}

}  // namespace standin
}  // namespace tavro
