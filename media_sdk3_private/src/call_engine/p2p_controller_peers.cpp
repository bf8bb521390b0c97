// The peer side of the peer-to-peer controller: brokered attempts, ping and pong between the
// clients, delay, the channel's quality and the media paths.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "call_engine/p2p_controller.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"

namespace tavro {
namespace rtc {

namespace {
using commons::log;
using commons::log_debug;
using commons::log_p2p;
using commons::log_warning;
using commons::ip::sockaddr_t;

// The buffer leaves room for the longest numeric IPv6 text, a colon and five port digits; snprintf
// would cut longer text rather than overrun.
std::string addressPortText(const sockaddr_t& a) {
  char b[80];
  std::snprintf(b, sizeof(b), "%s:%u", a.address_text().c_str(), static_cast<unsigned>(a.port()));
  return b;
}

// An announced record can list several ports, but the first one alone counts, and an empty list
// gives port 0. Both pingPeer and brokered go through here, so the address that is pinged is the
// same one a reply is compared with.
sockaddr_t announcedAddress(const commons::address_info_v2& a) {
  return commons::ip::to_address(a.ip, a.ports.empty() ? 0 : a.ports[0]);
}

// Text for the debug line of checkPeers. The map is unordered, so records may change places from
// one line to the next.
std::string recordsText(const std::unordered_map<uint32_t, P2PController::PeerConnection>& map) {
  std::string out;
  for (const auto& e : map) {
    const P2PController::PeerConnection& r = e.second;
    if (!out.empty()) out += " ";
    out += std::to_string(e.first) + ":id: " + r.id + ", uid: " + std::to_string(r.uid) + ", addresses: [";
    for (const auto& a : r.addresses) out += addressPortText(announcedAddress(a)) + ",";
    out += "], *: " + addressPortText(r.connectedAddress) + ", status: " + std::to_string(r.state) +
           ", lastTick: " + std::to_string(r.lastTick);
  }
  return out;
}
}  // namespace

// The delay is the smallest of the latest kMaxDelaySamples samples, so one slow pong does not push
// the channel over its threshold. Samples 40, 25 and 90 give 25; the value rises again once 25 has
// left the window. The push comes first, so min_element has a sample to look at.
void P2PController::PeerConnection::UpdateDelay(uint16_t sample) {
  delays.push_back(sample);
  while (delays.size() > kMaxDelaySamples) delays.pop_front();
  delay = *std::min_element(delays.begin(), delays.end());
}

// ---- Brokered attempts ---------------------------------------------------------------------------

void P2PController::connectPeers(const std::vector<protocol::peer_id>& peers) {
  // A new list replaces the old candidates, and the time allowed to each starts over. Attempts in
  // connecting_ and peers in connected_ are left alone.
  candidates_.clear();
  const uint64_t now = commons::steady_now_ms();
  for (const protocol::peer_id& peer : peers) connectPeer(peer, now);
}

// Asks the ICE servers that list this peer to broker a connection, then records the peer as a
// candidate. The record is made even if no request could go out, so checkPeers asks again on its
// next round until the candidate expires.
void P2PController::connectPeer(const protocol::peer_id& peer, uint64_t now) {
  for (const IceConnection& c : iceConnections_) {
    // A server that has not joined us, or did not list this peer, is not asked. Without a socket
    // the whole loop sends nothing.
    if (!c.joined || std::find(c.peers.begin(), c.peers.end(), peer) == c.peers.end() || !socket_) continue;
    protocol::p_stun_request3 req;
    req.resource = resource_;
    req.from_peer_id = peerId_;
    req.to_peer_id = peer.id;
    req.from_uid = context_.uid();
    req.to_uid = peer.uid;
    socket_->send_message(c.address, req);
  }
  PeerConnection& r = candidates_[peer.uid];
  r.id = peer.id;
  r.uid = peer.uid;
  r.state = PeerConnection::kConnecting;
  // Set on the first attempt and kept on the repeats from checkPeers; otherwise each repeat would
  // extend the timeout and an unreachable peer would stay a candidate for good.
  if (r.lastTick == 0) r.lastTick = now;
}

// An ICE server's go-ahead for one peer: its addresses are stored in a connecting_ record and
// pinged at once. The record moves on to connected_ when isConnectedPeer accepts a ping or pong
// from one of those addresses.
void P2PController::onStartStun(protocol::p_start_stun3& p, const sockaddr_t& from) {
  // The addresses in this message decide whom isConnectedPeer will later accept, so they are taken
  // from a listed ICE server alone.
  if (!findIce(from)) {
    dropped(strangerDrops_, "no ICE server of the list", from, p.uri);
    return;
  }
  // Done before the addresses are logged or stored: the list sets the length of the log line and
  // the number of pings in every later round for this peer.
  if (p.remote_addresses.size() > kMaxAddressesPerPeer) p.remote_addresses.resize(kMaxAddressesPerPeer);
  std::string remote;
  for (const auto& a : p.remote_addresses) {
    if (!remote.empty()) remote += " ";
    remote += addressPortText(announcedAddress(a));
  }
  log(log_p2p, "[ch%d] start stun '%s' '%s' to peer '%s' %s id length %u rtt %u, elapsed %d", linkId_,
      protocol::maskForLog(p.resource).c_str(), p.peer_id.c_str(), p.remote_peer_id.c_str(), remote.c_str(),
      static_cast<unsigned>(p.stun_id.size()), p.rtt,
      static_cast<int>(commons::steady_now_ms() - context_.callStartMs()));
  if (!checkResource(p.resource, p.peer_id, p.uid)) return;
  // One threshold serves the whole controller, and the latest accepted message sets it.
  // isPeerQualityGood compares it with the halved round trip kept in delay.
  rttThreshold_ = static_cast<uint16_t>(p.rtt);
  const uint64_t now = commons::steady_now_ms();
  auto candidate = candidates_.find(p.remote_uid);
  // A full table turns away a uid that is new to both maps. A candidate we asked for ourselves, or
  // an attempt already under way, still gets through.
  if (candidate == candidates_.end() && connecting_.count(p.remote_uid) == 0 && connecting_.size() >= kMaxPeersPerList) {
    dropped(strangerDrops_, "too many connection attempts", from, p.uri);
    return;
  }
  PeerConnection& r = connecting_[p.remote_uid];
  if (candidate != candidates_.end()) {
    // The copy brings the candidate's lastTick along, so time spent waiting for the ICE server
    // counts towards the attempt's timeout. The candidate itself stays in its map until the peer
    // connects or it expires.
    r = candidate->second;
  } else {
    r.id = p.remote_peer_id;
    r.uid = p.remote_uid;
  }
  r.addresses = p.remote_addresses;
  r.stunId = p.stun_id;
  r.state = PeerConnection::kConnecting;
  if (r.lastTick == 0) r.lastTick = now;
  // The signal goes out for the first attempt alone. The times handed to signals are wall-clock
  // times, while timeouts and ping times use the steady clock.
  if (startStunTs_ == 0) {
    context_.signals().startStunSignal(p.uid, openTs_, joinIceTs_);
    startStunTs_ = commons::wall_now_ms();
  }
  // These two options steer the channel test: pathMode_ decides whether isPeerQualityGood looks at
  // the delay, and p2pOff_ equal to 1 makes isChannelGood refuse.
  protocol::readOption(p.options, protocol::kOptionPathMode, pathMode_);
  protocol::readOption(p.options, protocol::kOptionP2POff, p2pOff_);
  pingPeer(r);
}

// Takes one ping from a budget shared by all peers; true means it is already spent, so call this
// once for each ping about to be sent. Windows are fixed, not sliding: one begun at 5000 ms still
// covers a ping at 5999, and a ping at 6000 opens the next with a full budget.
bool P2PController::takePing() {
  const uint64_t now = commons::steady_now_ms();
  if (pingWindowStart_ == 0 || now - pingWindowStart_ >= 1000) {
    pingWindowStart_ = now;
    pingsInWindow_ = 0;
  }
  if (pingsInWindow_ < kMaxPingsPerSecond) {
    ++pingsInWindow_;
    return true;
  }
  // Each refusal is counted, but a line is written only when the counter asks for one. It then
  // reports the refusals since the last line and the total.
  if (pingDrops_.count(now)) {
    log(log_warning, "[ch%d] pings over %u a second not sent (%llu since the last line, %llu in all)", linkId_,
        static_cast<unsigned>(kMaxPingsPerSecond), static_cast<unsigned long long>(pingDrops_.since_last_line()),
        static_cast<unsigned long long>(pingDrops_.total()));
  }
  return false;
}

// Pings every announced address of the peer, and the connected one if there is one. All of them
// carry the same ts, which the peer echoes in its pong, so whichever pong arrives yields a round
// trip on our own clock.
void P2PController::pingPeer(const PeerConnection& record) {
  if (!socket_) return;
  protocol::p_ping_peer2 ping;
  ping.resource = resource_;
  ping.from_peer_id = peerId_;
  ping.to_peer_id = record.id;
  ping.from_uid = context_.uid();
  ping.to_uid = record.uid;
  ping.ts = commons::steady_now_ms();
  for (const auto& a : record.addresses) {
    const sockaddr_t to = announcedAddress(a);
    // Running out of budget ends the whole call, including the ping to the connected address
    // below.
    if (!takePing()) return;
    socket_->send_message(to, ping);
    log(log_p2p, "[ch%d] pingpeer %llu peer: '%s' '%s' %u => '%s' %u %s", linkId_,
        static_cast<unsigned long long>(ping.ts), protocol::maskForLog(resource_).c_str(), peerId_.c_str(),
        ping.from_uid, record.id.c_str(), record.uid, addressPortText(to).c_str());
  }
  // Family 0 means that no address has connected yet. A connected peer with two announced
  // addresses therefore takes three pings from the budget each time.
  if (record.connectedAddress.family() != 0 && takePing()) socket_->send_message(record.connectedAddress, ping);
}

namespace {
// Whether the ICE server brokered this address for the record's peer.
bool brokered(const P2PController::PeerConnection& r, const sockaddr_t& from) {
  for (const auto& a : r.addresses) {
    if (announcedAddress(a) == from) return true;
  }
  return false;
}
}  // namespace

// Only the brokered peer connects: knowing the resource, the peer ids and the uids is not
// enough, the ping or pong must come from an address the ICE server announced for that uid (or,
// once connected, from the connected address).
bool P2PController::isConnectedPeer(const sockaddr_t& from, uint32_t uid, uint16_t uri) {
  log(log_p2p, "peers size %d, connected peers size %d", static_cast<int>(mergedPeers_.size()),
      static_cast<int>(connected_.size()));
  auto known = connected_.find(uid);
  auto it = connecting_.find(uid);
  // A peer already connected may ping from its connected address or from any other address
  // brokered for that record. Without a new attempt in connecting_, such a ping does not move
  // connectedAddress.
  const bool fromConnected =
      known != connected_.end() && (known->second.connectedAddress == from || brokered(known->second, from));
  // A connected uid that turns up at a new address is accepted only if a fresh attempt in
  // connecting_ has that address brokered.
  if (!fromConnected && known != connected_.end() && (it == connecting_.end() || !brokered(it->second, from))) {
    dropped(peerDrops_, "not the connected peer's address", from, uri);
    return false;
  }
  if (!fromConnected && it != connecting_.end() && !brokered(it->second, from)) {
    dropped(peerDrops_, "no address brokered for the peer", from, uri);
    return false;
  }
  // A connected peer brokered again (another ICE server's join reply, a new start-stun) connects
  // anew, or its attempt would run out as a timed-out one and its candidate keep asking the ICE
  // servers. It is the same peer: its measured delays stay, or the channel would count as not
  // good, and its NAKs leave through the media server, until the next pong.
  if (it != connecting_.end()) {
    // Moved out before the erase, which destroys the entry; the signal, the log line and the new
    // connected_ record below all work from this copy.
    PeerConnection r = std::move(it->second);
    connecting_.erase(it);
    if (known != connected_.end()) {
      r.delays = known->second.delays;
      r.delay = known->second.delay;
    }
    context_.signals().p2pStunStatSignal(kStunConnected, r.stunId, resource_, peerId_, r.id, publicAddressText_,
                                         r.connectedIp);
    r.state = PeerConnection::kConnected;
    r.connectedAddress = from;
    r.connectedIp = from.address_text();
    log(log_p2p, "[ch%d] '%s' '%s' %u connected to peer '%s' %u address %s", linkId_,
        protocol::maskForLog(resource_).c_str(), peerId_.c_str(), context_.uid(), r.id.c_str(), r.uid,
        addressPortText(from).c_str());
    // The insertion may rehash the map, so the iterator in known must not be used after this line.
    // The record still carries the attempt's old lastTick; onPingPeer2 and onPongPeer2 refresh it
    // as soon as this returns true.
    connected_[uid] = std::move(r);
    context_.callManager().onLinkStatusChanged(linkId_, 0);
    context_.callManager().onJoinChannelSuccess(linkId_);
  }
  candidates_.erase(uid);
  if (connected_.count(uid) != 0) return true;
  // A uid that is neither connecting nor connected: its caller says "peer not found".
  return false;
}

// Said once per burst: anyone who knows the resource can send such pings.
bool P2PController::unknownPeer(uint32_t uid, commons::drop_counter& counter) {
  // If the uid is in either map, isConnectedPeer refused the address and has already counted it
  // through dropped; a second line here would report the same datagram twice.
  if (connected_.count(uid) != 0 || connecting_.count(uid) != 0) return false;
  return counter.count(commons::steady_now_ms());
}

// Answers a ping from the brokered peer. The first accepted ping or pong is also what connects the
// peer, through isConnectedPeer.
void P2PController::onPingPeer2(protocol::p_ping_peer2& p, const sockaddr_t& from) {
  if (!checkResource(p.resource, p.to_peer_id, p.to_uid)) return;
  if (!isConnectedPeer(from, p.from_uid, p.uri)) {
    if (unknownPeer(p.from_uid, unknownPingDrops_)) {
      log(log_warning, "[ch%d] ping2 %llu from '%s' %u to '%s' %u, peer not found", linkId_,
          static_cast<unsigned long long>(p.ts), p.from_peer_id.c_str(), p.from_uid, p.to_peer_id.c_str(), p.to_uid);
    }
    return;
  }
  // isConnectedPeer returned true, so the uid is in the map and the brackets do not create an
  // empty record.
  connected_[p.from_uid].lastTick = commons::steady_now_ms();
  protocol::p_pong_peer2 pong;
  pong.resource = p.resource;
  pong.from_peer_id = peerId_;
  pong.to_peer_id = p.from_peer_id;
  pong.from_uid = context_.uid();
  pong.to_uid = p.from_uid;
  // The sender's ts goes back unchanged. The sender measures against its own clock, so the two
  // clients' clocks need not agree.
  pong.ts = p.ts;
  // The reply goes to the address the ping came from, which may be another brokered address than
  // the connected one, so the delay is that of the path pinged.
  if (socket_) socket_->send_message(from, pong);
  if (commons::debug_log_on()) log(log_debug, "onpingpeer from %s", addressPortText(from).c_str());
  // succStunTs_ is shared with onPongPeer2: whichever of the two gets there first sends the
  // signal, and the other stays quiet.
  if (succStunTs_ == 0) {
    context_.signals().succStunSignal(context_.uid(), openTs_, joinIceTs_, startStunTs_, addressPortText(from));
    succStunTs_ = commons::wall_now_ms();
  }
}

void P2PController::onPongPeer2(protocol::p_pong_peer2& p, const sockaddr_t& from) {
  if (!checkResource(p.resource, p.to_peer_id, p.to_uid)) return;
  if (!isConnectedPeer(from, p.from_uid, p.uri)) {
    if (unknownPeer(p.from_uid, unknownPongDrops_)) {
      log(log_warning, "[ch%d] pong %llu from '%s' %u to '%s' %u, peer not found", linkId_,
          static_cast<unsigned long long>(p.ts), p.from_peer_id.c_str(), p.from_uid, p.to_peer_id.c_str(), p.to_uid);
    }
    return;
  }
  const uint64_t now = commons::steady_now_ms();
  PeerConnection& r = connected_[p.from_uid];
  // The peer is alive even if the time in its pong is unusable, so the timeout is pushed back
  // before ts is checked.
  r.lastTick = now;
  // A ts ahead of our clock would make the unsigned subtraction below wrap to a huge value, so
  // such a pong yields no sample.
  if (now < p.ts) {
    log(log_warning, "[ch%d] pong %llu from '%s' %u to '%s' %u, ts error, now %llu", linkId_,
        static_cast<unsigned long long>(p.ts), p.from_peer_id.c_str(), p.from_uid, p.to_peer_id.c_str(), p.to_uid,
        static_cast<unsigned long long>(now));
    return;
  }
  // Half the round trip, plus 1: a pong after 46 ms gives 24, and one within the same millisecond
  // gives 1. Zero is kept for "not measured yet", which isChannelGood treats as not good.
  r.UpdateDelay(static_cast<uint16_t>((now - p.ts) / 2 + 1));
  log(log_p2p, "updated delay %u threshold %u on pong %llu now %llu", static_cast<unsigned>(r.delay),
      static_cast<unsigned>(rttThreshold_), static_cast<unsigned long long>(p.ts), static_cast<unsigned long long>(now));
  if (succStunTs_ == 0) {
    context_.signals().succStunSignal(p.from_uid, openTs_, joinIceTs_, startStunTs_, addressPortText(from));
    succStunTs_ = commons::wall_now_ms();
  }
}

// One round of upkeep: expired records go, the remaining candidates are requested again from the
// ICE servers, and the connected and connecting peers are pinged.
void P2PController::checkPeers(uint64_t now) {
  // With more than two merged peers the round is skipped altogether, so nothing expires either.
  if (mergedPeers_.size() > 2) return;
  // The first comparison guards the unsigned subtraction: with lastTick 5010 and now 5000 the
  // difference would wrap and a fresh record would count as expired.
  auto expired = [now](const PeerConnection& r) { return now > r.lastTick && now - r.lastTick > kPeerTimeoutMs; };
  auto bury = [this](uint32_t uid) {
    // Kept only for the debug line: a long call forgets the oldest set.
    if (dead_.size() >= kMaxPeersPerList) dead_.clear();
    // An empty record is enough, since the uid is the map's key.
    dead_[uid] = PeerConnection();
  };
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    if (expired(it->second)) {
      bury(it->first);
      it = candidates_.erase(it);
    } else {
      ++it;
    }
  }
  // connectPeer writes to candidates_, so the loop runs over a copy of the ids and not over the
  // map itself.
  std::vector<protocol::peer_id> again;
  for (const auto& e : candidates_) again.push_back({e.second.id, e.second.uid});
  for (const auto& peer : again) connectPeer(peer, now);
  // Connected peers first: the second's ping budget goes to them before any attempt.
  for (auto it = connected_.begin(); it != connected_.end();) {
    if (expired(it->second)) {
      bury(it->first);
      it = connected_.erase(it);
    } else {
      pingPeer(it->second);
      ++it;
    }
  }
  for (auto it = connecting_.begin(); it != connecting_.end();) {
    // Our own pings do not touch lastTick, so an attempt that gets no accepted answer runs out
    // here.
    if (expired(it->second)) {
      const PeerConnection& r = it->second;
      // r refers to the map entry, so the signal has to go out before the erase.
      context_.signals().p2pStunStatSignal(kStunTimedOut, r.stunId, resource_, peerId_, r.id, publicAddressText_,
                                           r.connectedIp);
      bury(it->first);
      it = connecting_.erase(it);
    } else {
      pingPeer(it->second);
      ++it;
    }
  }
  if (commons::debug_log_on() && (!candidates_.empty() || !connecting_.empty() || !connected_.empty() || !dead_.empty())) {
    log(log_debug, "[ch%d] candidates '%s' connecting '%s' connected '%s' dead '%s'", linkId_,
        recordsText(candidates_).c_str(), recordsText(connecting_).c_str(), recordsText(connected_).c_str(),
        recordsText(dead_).c_str());
  }
}

// ---- Channel quality -----------------------------------------------------------------------------

bool P2PController::isChannelGood() const {
  // checkChannelStatus sets multiPeerSeen_ and does not clear it, so the channel does not become
  // good again merely because an extra peer has left.
  if (p2pOff_ == 1 || multiPeerSeen_) return false;
  bool anyJoined = false;
  for (const IceConnection& c : iceConnections_) anyJoined = anyJoined || c.joined;
  if (!anyJoined) return false;
  if (mergedPeers_.size() > 2) return false;
  if (context_.peerCount() > 1) return false;
  if (connected_.size() != 1) return false;
  const PeerConnection& r = connected_.begin()->second;
  // No pong has given a sample yet, so there is nothing to judge the path by.
  if (r.delay == 0) return false;
  return isPeerQualityGood(r);
}

// The delay matters in kPathModeDelayLimited alone. The threshold itself still passes: with a
// threshold of 60, a delay of 60 is good and 61 is not.
bool P2PController::isPeerQualityGood(const PeerConnection& record) const {
  return pathMode_ != kPathModeDelayLimited || record.delay <= rttThreshold_;
}

// Zero stands both for a peer not measured yet and for any number of connected peers other than
// one.
uint16_t P2PController::getPeerDelay() const {
  return connected_.size() == 1 ? connected_.begin()->second.delay : 0;
}

// The gate in front of the media sends: 0 means send to the peer, kErrNotGood means do not. It is
// more than a query, as it latches multiPeerSeen_ and sends the signals when the state changes.
int P2PController::checkChannelStatus() {
  if (!multiPeerSeen_ && context_.peerCount() > 1) multiPeerSeen_ = true;
  if (isChannelGood()) {
    if (dataBeginTs_ == 0) {
      context_.signals().sendDataBeginningSignal(connected_.begin()->second.uid, openTs_, joinIceTs_, startStunTs_,
                                                 succStunTs_);
      dataBeginTs_ = commons::wall_now_ms();
    }
    // switchState_ remembers the last signal, so a run of packets in the same state sends none;
    // only a change from 0 to 1 or back does.
    if (switchState_ == 0) {
      context_.signals().p2pSwitchSignal(1);
      switchState_ = 1;
    }
    return 0;
  }
  if (switchState_ == 1) {
    context_.signals().p2pSwitchSignal(0);
    switchState_ = 0;
  }
  return kErrNotGood;
}

// ---- Sending -------------------------------------------------------------------------------------

template <typename P>
void P2PController::sendToConnected(const P& p) {
  if (!socket_) return;
  for (const auto& e : connected_) {
    size_t sent = 0;
    // Bytes are counted only when the socket reports success. The message is taken by const
    // reference, which lets the callers take their payload back afterwards.
    if (socket_->send_message(e.second.connectedAddress, p, sent) == 0) sentBytes_ += static_cast<uint32_t>(sent);
  }
}

// Audio is refused whatever the state of the channel, although onAudioData does accept it from the
// peer.
int P2PController::sendAudioPacket(audio_packet_t&) { return kErrNoAudio; }

int P2PController::sendVideoPacket(video_packet_t& p) {
  int status = checkChannelStatus();
  // Returned before the packet is touched, so the caller still has it whole.
  if (status != 0) return status;
  // Only the high stream goes to the peer; the others go nowhere.
  if (p.streamType != video_packet_t::VIDEO_STREAM_HIGH) return 0;
  // Video goes out in the form in which the peer's last video arrived: onVideoData sets
  // lastVideoHigh_ and onVideoData3 clears it.
  if (lastVideoHigh_) {
    protocol::PVideoDataHigh wire;
    wire.cid = context_.cid();
    wire.uid = context_.uid();
    // The wire has 16 bits for the sequence number and the send time, so the low bits are sent:
    // 70000 goes out as 4464.
    wire.seq = static_cast<uint16_t>(p.seq);
    wire.send_ts = static_cast<uint16_t>(p.sentTs);
    wire.frame_word = p.frameNumber;
    // Frame types other than 0 and 2 set no bit, and neither does a codec other than 1, so this
    // form does not tell those values apart.
    uint8_t flags = 0;
    if (p.codec == 1) flags |= protocol::PVideoDataHigh::kFlagBit3;
    if (p.frameType == 0) flags |= protocol::PVideoDataHigh::kFlagBit7;
    if (p.frameType == 2) flags |= protocol::PVideoDataHigh::kFlagBit4;
    wire.flags = flags;
    // The payload is lent to the message without a copy and moved back after the send, so the
    // caller's packet is complete again on return.
    wire.payload = std::move(p.payload);
    sendToConnected(wire);
    p.payload = std::move(wire.payload);
    return 0;
  }
  protocol::PVideoData3 wire;
  wire.cid = context_.cid();
  wire.uid = context_.uid();
  wire.seq = static_cast<uint16_t>(p.seq);
  wire.send_ts = static_cast<uint16_t>(p.sentTs);
  wire.frame_word = p.frameNumber;
  wire.media_b0 = p.desc1;
  wire.media_b1 = p.desc2;
  // Frame type in the high four bits, stream type in the low four: frame type 3 with stream type 1
  // gives 0x31. A frame type above 15 would lose its upper bits.
  wire.kind = static_cast<uint8_t>((p.frameType << 4) | (p.streamType & 0x0F));
  wire.media_b2 = p.codec;
  wire.media_b3 = p.desc4;
  wire.media_b4 = p.desc5;
  wire.payload = std::move(p.payload);
  sendToConnected(wire);
  p.payload = std::move(wire.payload);
  return 0;
}

int P2PController::sendBroadcastPacket(broadcast_packet_t& p) {
  int status = checkChannelStatus();
  if (status != 0) return status;
  protocol::PBroadcastPacket3 wire;
  wire.cid = context_.cid();
  wire.uid = context_.uid();
  wire.seq = static_cast<uint16_t>(p.seq);
  wire.send_ts = static_cast<uint16_t>(p.sentTs);
  wire.payload = std::move(p.payload);
  sendToConnected(wire);
  p.payload = std::move(wire.payload);
  return 0;
}

int P2PController::sendStreamMessage(data_stream_packet_t& p) {
  int status = checkChannelStatus();
  if (status != 0) return status;
  protocol::PStreamMessage wire;
  wire.cid = context_.cid();
  wire.uid = context_.uid();
  wire.stream = p.streamId;
  wire.seq = p.seq;
  // The send time keeps 32 bits here, against 16 in the video and broadcast messages.
  wire.send_ts = static_cast<uint32_t>(p.sentTs);
  wire.payload = std::move(p.payload);
  sendToConnected(wire);
  p.payload = std::move(wire.payload);
  return 0;
}

int P2PController::sendStreamMessageNak(protocol::PStreamMessageNak& nak) {
  int status = checkChannelStatus();
  if (status != 0) return status;
  // Sent as the caller filled it in; no channel or user id is stamped here, unlike in the other
  // sends.
  sendToConnected(nak);
  return 0;
}

int P2PController::sendStreamMessageSync(data_stream_sync_packet_t& p) {
  int status = checkChannelStatus();
  if (status != 0) return status;
  protocol::PStreamMessageSync wire;
  protocol::fromRecord(context_.cid(), context_.uid(), p, wire);
  sendToConnected(wire);
  return 0;
}

// ---- Receiving -----------------------------------------------------------------------------------

bool P2PController::fromConnectedPeer(const sockaddr_t& from, uint32_t uid, uint16_t uri) {
  // Every datagram of the peer's media comes here. The usual table holds one peer: its entry is
  // compared without hashing the uid.
  if (connected_.size() == 1) {
    const auto& only = *connected_.begin();
    if (only.first == uid && only.second.connectedAddress == from) return true;
  } else {
    auto it = connected_.find(uid);
    if (it != connected_.end() && it->second.connectedAddress == from) return true;
  }
  // Stricter than isConnectedPeer: media must come from connectedAddress itself, and another
  // address brokered for the same peer is not enough.
  dropped(mediaDrops_, "media not from the connected peer", from, uri);
  return false;
}

int64_t P2PController::recvTs() const {
  return static_cast<int64_t>(lastRecvTs_ != 0 ? lastRecvTs_ : commons::steady_now_ms());
}

void P2PController::onAudioData(protocol::PAudioData_p2p& p, const sockaddr_t& from) {
  if (!fromConnectedPeer(from, p.uid, p.uri)) return;
  audio_packet_t r;
  r.uid = p.uid;
  r.seq = p.seq;
  r.sentTs = p.send_ts;
  r.recvTs = recvTs();
  r.linkId = static_cast<uint32_t>(linkId_);
  r.codec = p.codec;
  r.media = p.flags & protocol::PAudioData_p2p::kFlagMedia;
  r.timestamp = p.media_ts;
  r.payload = std::move(p.payload);
  // Taken from the record, because the move above has emptied the message's payload.
  r.payloadLength = static_cast<uint16_t>(r.payload.size());
  context_.callManager().onRecvAudioPacket(r);
}

void P2PController::onVideoData(protocol::PVideoDataHigh& p, const sockaddr_t& from) {
  if (!fromConnectedPeer(from, p.uid, p.uri)) return;
  video_packet_t r;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(linkId_), r);
  // Set after toRecord, so these values hold whatever the conversion wrote.
  r.streamType = video_packet_t::VIDEO_STREAM_HIGH;
  r.flags = 0;
  r.rexferReqTs = 0;
  context_.callManager().onRecvVideoPacket(r);
  lastVideoHigh_ = true;
}

void P2PController::onVideoData3(commons::unpacker& u, const sockaddr_t& from) {
  video_packet_t r;
  // The decoder copies the payload into the storage it finds when that is large enough.
  r.payload.swap(videoPayloadStore_);
  // Decoding comes before the check of the sender because the uid to check is inside the datagram.
  const bool decoded = protocol::decodeVideoRecord(u, recvTs(), static_cast<uint32_t>(linkId_), r);
  if (!decoded) dropped(damagedDrops_, "damaged", from, protocol::PVideoData3::URI);
  // A damaged datagram stops at the first test and is counted once, under damagedDrops_, not again
  // as media from a stranger.
  if (decoded && fromConnectedPeer(from, r.uid, protocol::PVideoData3::URI)) {
    // Not from a media server.
    r.flags = 0;
    context_.callManager().onRecvVideoPacket(r);
    lastVideoHigh_ = false;
  }
  // Whatever the chain left: the storage, or an empty string if a filter took the payload.
  videoPayloadStore_.swap(r.payload);
  // A filter may have grown it past anything the wire carries: not kept.
  if (videoPayloadStore_.capacity() > UINT16_MAX) std::string().swap(videoPayloadStore_);
}

void P2PController::onBroadcastMessage(protocol::PBroadcastPacket3& p, const sockaddr_t& from) {
  // No user has uid 0: dropped and counted like media that comes from nobody connected.
  if (p.uid == 0) {
    dropped(mediaDrops_, "uid 0", from, p.uri);
    return;
  }
  if (!fromConnectedPeer(from, p.uid, p.uri)) return;
  broadcast_packet_t r;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(linkId_), r);
  context_.callManager().onRecvBroadcastPacket3(r);
}

void P2PController::onStreamMessage(protocol::PStreamMessage& p, const sockaddr_t& from) {
  if (p.uid == 0) {
    dropped(mediaDrops_, "uid 0", from, p.uri);
    return;
  }
  if (!fromConnectedPeer(from, p.uid, p.uri)) return;
  // Stream numbers 1 to 5 with the two flag bits, as on the media-server links.
  if (!data_stream_packet_t::isAcceptedStreamId(p.stream)) {
    dropped(streamIdDrops_, "stream id out of range", from, p.uri);
    return;
  }
  data_stream_packet_t r;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(linkId_), r);
  context_.callManager().onRecvStreamMessagePacket(r);
}

}  // namespace rtc
}  // namespace tavro
