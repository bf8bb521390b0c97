// The controller's object, socket and ICE servers. The peer side (connections, delay, media) is in
// p2p_controller_peers.cpp.
#include "call_engine/p2p_controller.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"

namespace tavro {
namespace rtc {

namespace {
using commons::log;
using commons::log_debug;
using commons::log_error;
using commons::log_info;
using commons::log_p2p;
using commons::log_warning;
using commons::ip::sockaddr_t;

constexpr uint64_t kIceCheckEverySeconds = 5;

std::string addressesText(const std::vector<commons::address_info_v2>& list, const char* sep) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += sep;
    char b[16];
    std::snprintf(b, sizeof(b), ":%u", a.ports.empty() ? 0u : static_cast<unsigned>(a.ports[0]));
    out += a.ip + b;
  }
  return out;
}

// A dotted IPv4 text other than "0.0.0.0", or any text with a ":".
bool usableAddressText(const std::string& text) {
  return commons::ip::is_dotted_ipv4_text(text) || text.find(':') != std::string::npos;
}
}  // namespace

// Before C++17 a static constexpr member needs a definition outside the class once something binds
// a reference to it, as std::min does; leaving these out could then fail at link time.
constexpr int P2PController::kLinkId;
constexpr uint16_t P2PController::kDefaultRttThreshold;
constexpr uint64_t P2PController::kTimerMs;
constexpr uint64_t P2PController::kIceTimeoutMs;
constexpr uint64_t P2PController::kPeerTimeoutMs;
constexpr size_t P2PController::kMaxDelaySamples;
constexpr size_t P2PController::kMaxPeersPerList;

// The static is initialised once, so later arguments are ignored: after a first call with 5000, a
// call with 9000 still returns "peer-5000".
const std::string& P2PController::processPeerId(uint64_t startMs) {
  static const std::string id = [startMs] {
    char b[32];
    std::snprintf(b, sizeof(b), "peer-%llu", static_cast<unsigned long long>(startMs));
    return std::string(b);
  }();
  return id;
}

// Registers a typed handler under P::URI, so onPacket can dispatch on the uri alone. Binding a
// second method for the same packet type would replace the first.
template <typename P>
void P2PController::bind(void (P2PController::*method)(P&, const sockaddr_t&)) {
  auto decoder = std::make_shared<commons::bind_handler<P>>(
      [this, method](P& p, const sockaddr_t* from, bool) { (this->*method)(p, *from); });
  // The decoder is shared because std::function needs a copyable callable; the same decoder serves
  // every datagram of this type. A rise in its drop count across the call is how a damaged
  // datagram is noticed and added to damagedDrops_.
  handlers_[P::URI] = [this, decoder](commons::unpacker& u, const sockaddr_t& from) {
    const uint64_t before = decoder->dropped();
    (*decoder)(u, &from, true);
    if (decoder->dropped() != before) damagedDrops_.count(commons::steady_now_ms());
  };
}

P2PController::P2PController(IP2PCallContext& context, int linkId)
    : context_(context), configuredLinkId_(linkId), linkId_(linkId) {
  // Without a factory, its make_udp_server or an engine, socket_ stays null. The methods that use
  // it test for that, so the controller can still be opened and left, but sends nothing to the ICE
  // servers.
  if (commons::io_engine_factory* factory = context_.ioFactory()) {
    if (factory->make_udp_server && context_.ioEngine()) {
      socket_.reset(factory->make_udp_server(context_.ioEngine(), nullptr));
    }
  }
  if (socket_) {
    std::shared_ptr<commons::port_allocator> allocator = context_.portAllocator();
    socket_->set_port_allocator(allocator);
    socket_->set_proxy_server(context_.proxyServer());
  }
  CallSignalCollection& s = context_.signals();
  s.leaveChannelSignal.connect(this, &P2PController::leave);
  s.vocsEventSignal.connect(this, &P2PController::onVocsEvent);
  s.networkChangeSignal.connect(this, &P2PController::onNetworkChanged);

  // Each packet type handled here needs a bind call, or onPacket counts it as unknown. PVideoData3
  // is absent because onPacket hands it to onVideoData3 before looking in the table.
  bind(&P2PController::onJoinIce);
  bind(&P2PController::onPongIce);
  bind(&P2PController::onStartStun);
  bind(&P2PController::onQuitIce);
  bind(&P2PController::onPingPeer2);
  bind(&P2PController::onPongPeer2);
  bind(&P2PController::onPeerChangeAddr);
  bind(&P2PController::onStreamMessage);
  bind(&P2PController::onVideoData);
  bind(&P2PController::onBroadcastMessage);
  bind(&P2PController::onAudioData);
}

// Signals are disconnected first, so none can call into the object while the timer and socket are
// being taken down. leave() is not used, since it would send quit messages and raise signals.
P2PController::~P2PController() {
  disconnect_all();
  timer_.reset();
  if (socket_) socket_->close();
  socket_.reset();
}

sockaddr_t P2PController::localAddress() const { return socket_ ? socket_->local_address() : sockaddr_t(); }

// pingDrops_ is left out on purpose: it counts pings this side did not send, not datagrams
// received. A new receive-side counter has to be added to this sum.
uint64_t P2PController::droppedDatagrams() const {
  return damagedDrops_.total() + strangerDrops_.total() + mediaDrops_.total() + unknownDrops_.total() +
         peerDrops_.total() + unknownPingDrops_.total() + unknownPongDrops_.total() + mismatchDrops_.total() +
         streamIdDrops_.total() + strangerJoinDrops_.total() + strangerPongDrops_.total();
}

// Counts on every call, but returns true only when the counter says a line is due. Callers put
// their own warning behind that result, so a flood of bad datagrams does not flood the log.
bool P2PController::dropped(commons::drop_counter& counter, const char* what, const sockaddr_t& from, uint16_t uri) {
  if (!counter.count(commons::steady_now_ms())) return false;
  if (commons::debug_log_on()) {
    log(log_debug, "[ch%d] dropped uri %u from %s: %s (%llu since the last line, %llu in all)", linkId_,
        static_cast<unsigned>(uri), commons::ip::to_string(from).c_str(), what,
        static_cast<unsigned long long>(counter.since_last_line()), static_cast<unsigned long long>(counter.total()));
  }
  return true;
}

// ---- Socket input --------------------------------------------------------------------------------

void P2PController::onPacket(const sockaddr_t& from, commons::unpacker& u, uint16_t uri) {
  // Stamped before any check, so even an unknown or damaged datagram refreshes it.
  lastRecvTs_ = commons::steady_now_ms();
  // The bulk of the peer's media: decoded straight into the record, as the media-server link does.
  if (uri == protocol::PVideoData3::URI) {
    onVideoData3(u, from);
    return;
  }
  auto it = handlers_.find(uri);
  if (it == handlers_.end()) {
    if (unknownDrops_.count(lastRecvTs_)) {
      log(log_warning, "unrecognized uri %d from server %s", static_cast<int>(uri), commons::ip::to_string(from).c_str());
    }
    return;
  }
  it->second(u, from);
}

// ---- ICE servers ---------------------------------------------------------------------------------

void P2PController::onVocsEvent(const signal::VocsEventData& event) {
  // Only the first event after construction or leave() is taken, because leave() sets channelId_
  // back to 0. The server list must be filled before join(), which sends the join requests to it.
  if (channelId_ != 0) return;
  channelId_ = event.cid;
  onUpdateIceAddrs();
  join();
}

void P2PController::onUpdateIceAddrs() {
  iceConnections_.clear();
  const std::string key = protocol::iceListKey(channelId_);
  log(log_info, "ice :%s", key.c_str());
  const uint16_t port = protocol::icePort(channelId_);
  std::vector<std::string> pieces = protocol::splitIceList(context_.iceServerText(key));
  if (pieces.empty()) pieces = context_.builtInIceServers();
  // Whoever sets the list decides where this socket sends: a real channel lists a few servers.
  size_t bytes = 0, kept = 0;
  // Each entry is charged its length plus one for a separator, and the first to break a limit ends
  // the list. Six entries of 100 characters cost 101 each: five make 505, the sixth would make
  // 606, over 512, so five are kept. The built-in servers pass through the same limits.
  for (const std::string& piece : pieces) {
    bytes += piece.size() + 1;
    if (kept == kMaxIceServers || bytes > kMaxIceListBytes) break;
    ++kept;
  }
  if (kept < pieces.size()) {
    log(log_warning, "[ch%d] ice list of %zu entries cut to %zu", linkId_, pieces.size(), kept);
    pieces.resize(kept);
  }
  const uint64_t now = commons::steady_now_ms();
  for (const std::string& piece : pieces) {
    IceConnection c;
    c.address = commons::ip::to_address(piece, port);
    // Starting from now gives a new server the full 30 seconds to send its first pong; a zero here
    // would make checkIce report a timeout at its first check.
    c.lastPongTs = now;
    iceConnections_.push_back(std::move(c));
  }
}

void P2PController::allocResourceAndPeerId() {
  peerId_ = processPeerId(context_.callStartMs());
  resource_ = context_.appId() + "-" + context_.channelName();
}

// Binds the socket if needed, starts the timer and sends the first ICE joins. On an error return
// opened_ stays false, so the call can be repeated.
int P2PController::join() {
  if (opened_) return 0;
  allocResourceAndPeerId();
  log(log_p2p, "[p2p] open p2p channel...");
  // openTs_ is cleared only by leave(), so a join() repeated after a failed bind does not raise
  // openP2PSignal again.
  if (openTs_ == 0) {
    context_.signals().openP2PSignal();
    openTs_ = commons::wall_now_ms();
  }
  // Local addresses are gathered only when the socket is bound here. The bind asks for AF_INET, so
  // an IPv6-only network is refused before trying.
  if (socket_ && !socket_->binded()) {
    if (context_.ipv6Only()) return kErrIpv6Only;
    bool ok = socket_->bind(
        [this](commons::udp_server_base*, const sockaddr_t& from, commons::unpacker& u, uint16_t, uint16_t uri) {
          onPacket(from, u, uri);
        },
        AF_INET, std::string(), 0, 1);
    if (!ok) {
      log(log_error, "[ch%d] cannot bind to socket, err=%d", linkId_, errno);
      return kErrBind;
    }
    const sockaddr_t local = socket_->local_address();
    const std::string text = local.address_text();
    if (usableAddressText(text)) {
      localAddresses_.push_back(commons::address_info_v2(local));
    } else {
      std::string monitor = context_.localIpv4Text();
      if (!monitor.empty()) {
        std::string chosen;
        if (commons::ipv4_2::is_valid(monitor)) {
          chosen = monitor;
        } else if (monitor.find(':') != std::string::npos) {
          // Cuts off an IPv6 zone, which has meaning only on this machine: "fe80::1%en0" becomes
          // "fe80::1". Without a "%", find returns npos and the whole text is kept.
          chosen = monitor.substr(0, monitor.find('%'));
        }
        commons::address_info_v2 a;
        a.ip = chosen;
        a.ports.push_back(local.port());
        localAddresses_.push_back(std::move(a));
      }
    }
  }
  lastRecvTs_ = commons::steady_now_ms();
  timer_ = context_.createTimer([this] { onTimer(); }, kTimerMs);
  opened_ = true;
  joinIce();
  return 0;
}

// Also the retry path: checkIce calls it again, and servers that have not accepted yet, or have
// timed out, get another request. Does nothing while the uid is still 0.
void P2PController::joinIce() {
  if (context_.uid() == 0 || !socket_) return;
  for (IceConnection& c : iceConnections_) {
    if (c.joined) continue;
    protocol::p_join_ice3 p;
    p.app_id = context_.appId();
    p.resource = resource_;
    p.peer_id = peerId_;
    p.uid = context_.uid();
    p.addresses = localAddresses_;
    socket_->send_message(c.address, p);
    const std::string server = commons::ip::to_string(c.address);
    log(log_p2p, "[ch%d] join ice %s '%s' '%s' with local addresses %s to %s", linkId_, server.c_str(),
        protocol::maskForLog(resource_).c_str(), peerId_.c_str(), addressesText(localAddresses_, ";").c_str(),
        server.c_str());
  }
}

void P2PController::pingIce() {
  if (context_.uid() == 0 || !socket_) return;
  for (IceConnection& c : iceConnections_) {
    if (!c.joined) continue;
    // Incremented before sending, so a new server's first ping carries 1; the 16-bit value wraps
    // from 65535 to 0.
    ++c.seq;
    protocol::p_ping_ice2 p;
    p.resource = resource_;
    p.peer_id = peerId_;
    p.uid = context_.uid();
    p.seq = c.seq;
    socket_->send_message(c.address, p);
    if (commons::debug_log_on()) {
      log(log_debug, "[ch%d] ping ice %s '%s' '%s' seq %u", linkId_, commons::ip::to_string(c.address).c_str(),
          protocol::maskForLog(resource_).c_str(), peerId_.c_str(), static_cast<unsigned>(c.seq));
    }
  }
}

// Needs an open socket and the current resource_ and peerId_, so leave() calls it before closing
// or clearing them.
void P2PController::quitIce() {
  if (!socket_) return;
  for (IceConnection& c : iceConnections_) {
    if (!c.joined) continue;
    protocol::p_quit_ice p;
    p.resource = resource_;
    p.peer_id = peerId_;
    p.uid = context_.uid();
    socket_->send_message(c.address, p);
    log(log_info, "[ch%d] quit ice %s '%s' '%s'", linkId_, commons::ip::to_string(c.address).c_str(),
        protocol::maskForLog(resource_).c_str(), peerId_.c_str());
  }
}

void P2PController::onTimer() {
  const uint64_t now = commons::steady_now_ms();
  checkIce(now);
  checkPeers(now);
}

void P2PController::checkIce(uint64_t now) {
  // Acts only in seconds divisible by five: a tick at 15200 ms gives 15 and runs, one at 16200
  // gives 16 and returns. Joins, pings and timeout checks all share this pace.
  if ((now / 1000) % kIceCheckEverySeconds != 0) return;
  joinIce();
  pingIce();
  for (IceConnection& c : iceConnections_) {
    // The first test guards the unsigned subtraction: with a pong stamped later than now, the
    // difference would wrap to a huge value and look like a timeout.
    if (now < c.lastPongTs || now - c.lastPongTs < kIceTimeoutMs) continue;
    // Clearing the flag makes the next check send a join instead of a ping. Pongs do not set it
    // again; only an accepted join reply does.
    c.joined = false;
    context_.callManager().onLinkStatusChanged(linkId_, kStatusIceTimeout);
    if (commons::debug_log_on()) {
      log(log_debug, "[ch%d] %s ice connection timeout %llu now %llu", linkId_, commons::ip::to_string(c.address).c_str(),
          static_cast<unsigned long long>(c.lastPongTs), static_cast<unsigned long long>(now));
    }
  }
}

// The returned pointer goes into iceConnections_ and is invalid once onUpdateIceAddrs rebuilds the
// list. Entries with address family 0 are skipped, so an unset address never counts as a server.
P2PController::IceConnection* P2PController::findIce(const sockaddr_t& from) {
  for (IceConnection& c : iceConnections_) {
    if (c.address.family() != 0 && c.address == from) return &c;
  }
  return nullptr;
}

// Checks that a message is meant for this session: resource, peer id and uid must all match. The
// first mismatch ends the check, so a datagram is counted once.
bool P2PController::checkResource(const std::string& resource, const std::string& peerId, uint32_t uid) {
  // Anyone who knows the port can send a mismatching packet: one warning per burst.
  if (resource != resource_) {
    if (mismatchDrops_.count(commons::steady_now_ms())) {
      log(log_warning, "[ch%d] resource '%s' mismatch '%s'", linkId_, protocol::maskForLog(resource_).c_str(),
          protocol::maskForLog(resource).c_str());
    }
    return false;
  }
  if (peerId != peerId_) {
    if (mismatchDrops_.count(commons::steady_now_ms())) {
      log(log_warning, "[ch%d] peer id '%s' mismatch '%s'", linkId_, peerId_.c_str(), peerId.c_str());
    }
    return false;
  }
  if (uid != context_.uid()) {
    if (mismatchDrops_.count(commons::steady_now_ms())) {
      log(log_warning, "[ch%d] peer uid %u mismatch %u", linkId_, context_.uid(), uid);
    }
    return false;
  }
  return true;
}

// Joins the servers' lists into one without repeated uids; the first entry for a uid wins. Lists
// of 7, 8 and 8, 9 give 7, 8, 9. Must run after any change to a connection's peers, as onJoinIce
// compares the merged size.
void P2PController::mergePeers() {
  // Runs for every pong: a set keeps it linear in the listed peers (up to kMaxIceServers x
  // kMaxPeersPerList) rather than quadratic.
  std::vector<protocol::peer_id> merged;
  std::unordered_set<uint32_t> seen;
  for (const IceConnection& c : iceConnections_) {
    for (const protocol::peer_id& p : c.peers) {
      if (seen.insert(p.uid).second) merged.push_back(p);
    }
  }
  mergedPeers_ = std::move(merged);
}

// Maps each server's address to the public address that server reported for this client. Servers
// that have reported none yet have no usable text and are left out.
std::map<commons::address_info_v2, commons::address_info_v2> P2PController::collectExternalAddresses() const {
  std::map<commons::address_info_v2, commons::address_info_v2> out;
  for (const IceConnection& c : iceConnections_) {
    if (!usableAddressText(c.publicAddress.ip)) continue;
    out[commons::address_info_v2(c.address)] = c.publicAddress;
  }
  return out;
}

void P2PController::onJoinIce(protocol::p_join_ice3_reply& p, const sockaddr_t& from) {
  const int elapsed = static_cast<int>(commons::steady_now_ms() - context_.callStartMs());
  char publicText[96];
  std::snprintf(publicText, sizeof(publicText), "%s:%u", p.public_ip.c_str(),
                p.public_ports.empty() ? 0u : static_cast<unsigned>(p.public_ports[0]));
  IceConnection* c = findIce(from);
  if (!c) {
    if (dropped(strangerJoinDrops_, "no ICE server of the list", from, p.uri)) {
      log(log_warning, "[ch%d] join ice3 %s '%s' '%s' reply code %u peers %u public address %s, elapsed %d", linkId_,
          commons::ip::to_string(from).c_str(), protocol::maskForLog(p.resource).c_str(), p.peer_id.c_str(), p.code,
          static_cast<unsigned>(p.peers.size()), publicText, elapsed);
    }
    return;
  }
  log(log_p2p, "[ch%d] join ice3 '%s' '%s' reply code %u peers %u public address %s, elapsed %d", linkId_,
      protocol::maskForLog(p.resource).c_str(), p.peer_id.c_str(), p.code, static_cast<unsigned>(p.peers.size()),
      publicText, elapsed);
  if (p.code != 0) {
    log(log_warning, "[ch%d] joining ice server reply error: %d", linkId_, static_cast<int>(p.code));
    return;
  }
  // Passes the client's own uid, so for join replies only the resource and peer id are really
  // compared.
  if (!checkResource(p.resource, p.peer_id, context_.uid())) return;
  if (p.peers.size() > kMaxPeersPerList) p.peers.resize(kMaxPeersPerList);
  if (!c->joined) {
    // Copied rather than moved, because connectPeers below still reads p.peers. A repeated reply
    // from a joined server leaves the stored list alone; pongs keep it current.
    c->peers = p.peers;
    mergePeers();
    c->joined = true;
  }
  const uint16_t firstPort = p.public_ports.empty() ? 0 : p.public_ports[0];
  publicAddressText_ = commons::ip::set_address_text(commons::ip::to_address(p.public_ip, firstPort));
  c->publicAddress.ip = p.public_ip;
  c->publicAddress.ports = p.public_ports;
  // With three or more distinct uids over all servers, no attempt at a direct path is started
  // here. The public address is stored above first, because collectExternalAddresses reads it for
  // the signal.
  if (mergedPeers_.size() <= 2) {
    if (joinIceTs_ == 0) joinIceTs_ = commons::wall_now_ms();
    context_.signals().joinIceSignal(p.uid, openTs_, collectExternalAddresses(), localAddresses_);
    connectPeers(p.peers);
  }
}

void P2PController::onPongIce(protocol::p_pong_ice2& p, const sockaddr_t& from) {
  IceConnection* c = findIce(from);
  if (p.peers.size() > kMaxPeersPerList) p.peers.resize(kMaxPeersPerList);
  // The peer list text is built only for a line that is written.
  auto peersText = [&p] {
    std::string peers;
    for (const auto& peer : p.peers) {
      if (!peers.empty()) peers += ",";
      peers += peer.id + " " + std::to_string(peer.uid);
    }
    return peers;
  };
  if (!c) {
    if (dropped(strangerPongDrops_, "no ICE server of the list", from, p.uri)) {
      log(log_warning, "[ch%d] pong ice %s '%s' '%s' seq %u '%s'", linkId_, commons::ip::to_string(from).c_str(),
          protocol::maskForLog(p.resource).c_str(), p.peer_id.c_str(), static_cast<unsigned>(p.seq),
          peersText().c_str());
    }
    return;
  }
  if ((commons::log_config::enabled_filters.load() & log_p2p) != 0) {
    log(log_p2p, "[ch%d] pong ice '%s' '%s' seq %u '%s'", linkId_, protocol::maskForLog(p.resource).c_str(),
        p.peer_id.c_str(), static_cast<unsigned>(p.seq), peersText().c_str());
  }
  // The move empties p.peers, so it has to follow the log line, whose peersText reads the list
  // through a reference.
  c->peers = std::move(p.peers);
  c->lastPongTs = commons::steady_now_ms();
  mergePeers();
}

// Only logs: a reply may answer the quit of an earlier session, and the timer belongs to the
// current one.
void P2PController::onQuitIce(protocol::p_quit_ice_reply& p, const sockaddr_t& from) {
  if (!findIce(from)) {
    dropped(strangerDrops_, "no ICE server of the list", from, p.uri);
    return;
  }
  lastRecvTs_ = commons::steady_now_ms();
  log(log_info, "[ch%d] quit ice '%s' '%s'", linkId_, protocol::maskForLog(p.resource).c_str(), p.peer_id.c_str());
}

void P2PController::onPeerChangeAddr(protocol::p_peer_change_addr& p, const sockaddr_t& from) {
  if (!findIce(from)) {
    dropped(strangerDrops_, "no ICE server of the list", from, p.uri);
    return;
  }
  if (!checkResource(p.resource, p.peer_id, p.uid)) return;
  // The resource starts with the app id, which no log line shows in full.
  log(log_info, "onPeerChangeAddr %s %s %u", protocol::maskForLog(p.resource).c_str(),
      p.peer_id.c_str(), p.uid);
  // A full close and reopen, so the socket is bound again and the local addresses are gathered
  // afresh.
  leave();
  join();
}

void P2PController::onNetworkChanged(bool changed, int previous, int next) {
  // Without the changed flag, moves within types 3 to 5, to 0 or -1, or to the same type are
  // ignored: 3 to 5 does nothing, while 2 to 4 reopens the path. With the flag set, the types are
  // not looked at.
  if (!changed) {
    if (previous >= 3 && previous <= 5 && next >= 3 && next <= 5) return;
    if (next == 0 || next == -1 || previous == next) return;
  }
  leave();
  join();
}

void P2PController::leave() {
  // Must come first: the quit messages need the socket still open and the resource and peer id
  // still set.
  quitIce();
  if (socket_) socket_->close();
  timer_.reset();
  opened_ = false;
  multiPeerSeen_ = false;
  openTs_ = joinIceTs_ = startStunTs_ = succStunTs_ = dataBeginTs_ = 0;
  context_.signals().p2pSwitchSignal(0);
  pathMode_ = 0;
  p2pOff_ = 0;
  channelId_ = 0;
  resource_.clear();
  peerId_.clear();
  localAddresses_.clear();
  // Back to the values of construction: a re-opened path is still charged to its own link.
  rttThreshold_ = kDefaultRttThreshold;
  switchState_ = 0;
  linkId_ = configuredLinkId_;
  publicAddressText_.clear();
  lastRecvTs_ = 0;
  candidates_.clear();
  connecting_.clear();
  connected_.clear();
  dead_.clear();
  mergedPeers_.clear();
  // Reported last, when the state is already reset, and under the configured link index restored
  // above.
  context_.callManager().onLinkStatusChanged(linkId_, kStatusLeft);
}

}  // namespace rtc
}  // namespace tavro
