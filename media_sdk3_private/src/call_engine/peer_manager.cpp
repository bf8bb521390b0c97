/*
 * Keeps one call's remote users, turning packets and server messages into online and offline
 * events and per-user state. A packet of an unknown user passes from its receive filter to admit,
 * which builds the Peer and restores the choices kept in the offline store, and then on to that
 * Peer. Leaving runs the other way: doSetPeerOffline writes the state back to the store and raises
 * the event, and its caller then erases the entry. Local mute and stream choices go to the Peer
 * or, for a user not online, to the store. Periodic work begins only with the join success.
 */
#include "call_engine/peer_manager.h"

#include <string>
#include <unordered_set>

#include "call_engine/vos_protocol.h"
#include "common/io_engine.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;
using commons::log_info;
using commons::log_warning;

namespace {
}  // namespace

PeerManager::PeerManager(IPeerCallContext& context, OfflinePeerStateManager& offlinePeers)
    : context_(context), offlinePeers_(offlinePeers), housekeepingMs_(context.nowMs()) {
  // Packets are taken as soon as the table exists, but timed work waits for joinSuccessSignal. The
  // slots capture this, so they have to be disconnected before the table goes.
  CallSignalCollection& s = context_.signals();
  s.joinSuccessSignal.connect(this, [this](int) { startTimers(); });
  s.switchPeerVideoStreamSignal.connect(this, [this](uint32_t uid, int type) { onSwitchVideoStream(uid, type); });
  s.clientRoleChangedSignal.connect(this, [this](int oldRole, int newRole) { onClientRoleChanged(oldRole, newRole); });
  // The flag is ignored: muting and unmuting everyone both reset the video streams.
  s.muteAllPeersVideoSignal.connect(this, [this](bool) { onMuteAllPeersVideo(); });
}

PeerManager::~PeerManager() {
  // The peers' timers go with them, before the table's own.
  cachedPeer_ = nullptr;
  peers_.clear();
  // The ticker lives as long as the context, so a client left registered would be called after its
  // destruction.
  context_.rexferTicker().remove(this);
  timer_.reset();
  disconnect_all();
}

// ---- Lookup --------------------------------------------------------------------------------------

Peer* PeerManager::findPeer(uint32_t uid) const {
  // The pair 0 and null means an empty cache, so a lookup of uid 0 then answers null at once. Uid
  // 0 is turned away before admit by its callers and has no entry of its own.
  if (uid == cachedUid_) return cachedPeer_;
  auto it = peers_.find(uid);
  if (it == peers_.end()) return nullptr;
  // Only hits are cached; a miss leaves the previous entry in place and is searched for again next
  // time. The cache members are mutable because the const queries share this lookup.
  cachedUid_ = uid;
  cachedPeer_ = const_cast<Peer*>(&it->second);
  return cachedPeer_;
}

Peer* PeerManager::findTable(uint32_t uid) {
  // Searches the map without touching the cache, so packets from many users in turn do not
  // displace the entry the by-uid calls are using.
  auto it = peers_.find(uid);
  return it == peers_.end() ? nullptr : &it->second;
}

// ---- Online and offline ------------------------------------------------------------------------

Peer* PeerManager::admit(uint32_t uid) {
  // Callers have already looked the uid up and missed, so a full table can be refused before
  // anything is built. With 256 users present the next one gets null, whether it came by packet or
  // by the server's list.
  if (peers_.size() >= kMaxPeers) {
    if (refused_.count(context_.nowMs())) {
      log(log_warning,
          "[pm] peer table full (%u users): user %u not admitted; %llu refused since the last line, %llu in all",
          static_cast<unsigned>(peers_.size()), uid, static_cast<unsigned long long>(refused_.since_last_line()),
          static_cast<unsigned long long>(refused_.total()));
    }
    return nullptr;
  }
  // Builds the Peer inside its map node from the context and uid, without a temporary to copy or
  // move.
  auto r = peers_.emplace(std::piecewise_construct, std::forward_as_tuple(uid), std::forward_as_tuple(context_, uid));
  Peer& peer = r.first->second;
  // On false the entry has already been erased, so the peer reference is dead and must not be used
  // here.
  if (!doSetPeerOnline(uid, peer)) return nullptr;
  return &peer;
}

bool PeerManager::doSetPeerOnline(uint32_t uid, Peer& peer) {
  // Looks without creating: a user with no stored state skips both the guard and the restore.
  if (PeerState* stored = offlinePeers_.getPeer(uid, false)) {
    uint64_t now = context_.nowMs();
    // The stored heartbeat is the time the user went offline; 0 skips the guard. Gone at 10000, a
    // packet at 10999 is refused and one at 11000 is accepted. This keeps packets still in flight
    // after a quit from bringing the user straight back. A refusal leaves the stored time alone,
    // so repeated packets do not lengthen the wait.
    if (stored->heartbeatMs != 0 && now < stored->heartbeatMs + kRejoinGuardMs) {
      log(log_warning, "[pm] recv packet from peer %u too quickly, drop it", uid);
      peers_.erase(uid);
      return false;
    }
    peer.state().expectedStreamType = stored->expectedStreamType;
    peer.state().flags = stored->flags;
    // The stored time marks a departure, not a packet heard, so it is not carried over. While the
    // heartbeat is 0, onListenerStat does not time the peer out.
    peer.state().heartbeatMs = 0;
    // The stored pointer is dead after this; everything needed from it has been copied above.
    offlinePeers_.erasePeer(uid);
  }
  // Above 50 users getAllPeerStreamSubscriptions lists only the online ones, so a stored user
  // coming online adds an entry to that list and the data set has to show a new version.
  if (peers_.size() + offlinePeers_.size() > kMaxListedUsers) context_.incDataSetVersion();
  cachedUid_ = uid;
  cachedPeer_ = &peer;
  log(log_info, "[pm] peer %u is online", uid);
  // Both times are the low 32 bits of the steady clock, and the unsigned subtraction stays right
  // across a wrap: a join at 0xFFFFFF00 and an arrival at 0x00000100 give 0x200, or 512 ms.
  int elapsed = static_cast<int>(static_cast<uint32_t>(context_.nowMs()) - context_.joinStartTime());
  context_.signals().peerJoinedSignal.emit(uid, elapsed);
  return true;
}

void PeerManager::doSetPeerOffline(uint32_t uid, Peer& peer, int reason) {
  PeerState* stored = offlinePeers_.getPeer(uid, true);
  // Cleared before the flags are stored, so a user who returns starts with this bit off while the
  // mute and video bits survive the absence.
  peer.state().flags.reset(PeerState::FirstAudioFrame);
  stored->expectedStreamType = peer.state().expectedStreamType;
  stored->heartbeatMs = peer.state().heartbeatMs;
  stored->flags = peer.state().flags;
  // From here the stored heartbeat means the moment of leaving. The guards in doSetPeerOnline and
  // updateUsersStreamInfo measure from it.
  stored->heartbeatMs = context_.nowMs();
  switch (reason) {
    case kReasonQuit:
      log(log_info, "[pm] peer %u is offline: %s", uid, "quit");
      break;
    case kReasonDropped:
      log(log_info, "[pm] peer %u is offline: %s", uid, "dropped");
      break;
    case kReasonAudience:
      log(log_info, "[pm] peer %u is offline: %s", uid, "become audience");
      break;
    default:
      log(log_info, "[pm] peer %u is offline: reason %d", uid, reason);
      break;
  }
  // The callers erase the node after this returns, and a cached pointer to it would dangle.
  if (cachedUid_ == uid) {
    cachedUid_ = 0;
    cachedPeer_ = nullptr;
  }
  context_.signals().peerOfflineSignal.emit(uid, reason);
}

void PeerManager::setPeerQuit(unsigned uid, int reason) {
  auto it = peers_.find(uid);
  if (it == peers_.end()) return;
  doSetPeerOffline(uid, it->second, reason);
  peers_.erase(uid);
}

// ---- Receive filters ---------------------------------------------------------------------------

int PeerManager::onFilterAudioPacket(audio_packet_t& p) {
  // A result of 1 drops the packet; it is given for uid 0 and for a user who cannot be admitted.
  if (p.uid == 0) return 1;
  Peer* peer = findTable(p.uid);
  if (!peer && !(peer = admit(p.uid))) return 1;
  return peer->onFilterAudioPacket(p);
}

int PeerManager::onFilterVideoPacket(video_packet_t& p) {
  if (p.uid == 0) return 1;
  Peer* peer = findTable(p.uid);
  if (!peer && !(peer = admit(p.uid))) return 1;
  // Video arriving is itself proof that the user sends it, so the event is raised without waiting
  // for a state message. If updatePeerState later clears the bit, the next video packet sets it
  // and raises the event again.
  if (!peer->state().flags.test(PeerState::EnableVideo)) {
    peer->state().flags.set(PeerState::EnableVideo);
    onPeerEnableVideo(p.uid, true);
  }
  int r = peer->onFilterVideoPacket(p);
  // Read after the peer's filter has run, so the tick reflects that peer's heartbeat as this
  // packet left it.
  lastVideoTick_ = peer->state().heartbeatMs;
  return r;
}

int PeerManager::onFilterBroadcastPacket(broadcast_packet_t& p) {
  // Uid 0 and packets with sendFlag set are dropped before the lookup. The spare field matters
  // only for an unknown user; a known peer gets the packet either way.
  if (p.uid == 0 || p.sendFlag) return 1;
  Peer* peer = findTable(p.uid);
  if (peer) return peer->onFilterBroadcastPacket(p);
  // A video RTCP message alone does not make a user.
  if (p.spare) return 0;
  if (!(peer = admit(p.uid))) return 1;
  return peer->onFilterBroadcastPacket(p);
}

int PeerManager::onFilterDataStreamPacket(data_stream_packet_t& p) {
  if (p.uid == 0) return 1;
  Peer* peer = findTable(p.uid);
  if (!peer) {
    // An empty packet does not make a user, though a known peer still gets it.
    if (p.payload.empty()) return 1;
    if (!(peer = admit(p.uid))) return 1;
  }
  const int result = peer->onFilterDataStreamPacket(p);
  // Done after the peer has handled the packet, because that may be what gives it its first data
  // stream.
  watchDataStreams(peer);
  return result;
}

int PeerManager::onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t& p) {
  if (p.uid == 0) return 1;
  Peer* peer = findTable(p.uid);
  if (!peer) {
    if (p.payload.empty()) return 1;
    if (!(peer = admit(p.uid))) return 1;
  }
  const int result = peer->onFilterDataStreamRexferredPacket(p);
  watchDataStreams(peer);
  return result;
}

void PeerManager::watchDataStreams(const Peer* peer) {
  // The timer doubles as the sign that the join succeeded. Streams that appear earlier are not
  // lost: startTimers checks for them itself.
  if (timer_ && peer->dataStreamCount() > 0) context_.rexferTicker().wake(this);
}

bool PeerManager::anyDataStream() const {
  for (const auto& entry : peers_) {
    if (entry.second.dataStreamCount() > 0) return true;
  }
  return false;
}

// ---- Remote state ------------------------------------------------------------------------------

void PeerManager::updatePeerHeartbeat(unsigned uid) {
  if (Peer* peer = findPeer(uid)) peer->state().heartbeatMs = context_.nowMs();
}

void PeerManager::updatePeerState(unsigned uid, unsigned flags) {
  Peer* peer = findPeer(uid);
  if (!peer) return;
  std::bitset<8>& f = peer->state().flags;
  auto apply = [&](PeerState::State bit, bool on, void (PeerManager::*emit)(uint32_t, bool)) {
    // An event is raised only when a bit changes, and the bit is stored first, so a listener that
    // asks back sees the new value. A missing flag counts as off: 0x11 on a peer with all bits
    // clear reports audio muted and video enabled, and a following 0x10 reports only audio
    // unmuted.
    if (f.test(bit) == on) return;
    f.set(bit, on);
    (this->*emit)(uid, on);
  };
  apply(PeerState::RemoteMuteAudio, (flags & 0x1) != 0, &PeerManager::onPeerMuteAudio);
  apply(PeerState::EnableVideo, (flags & 0x10) != 0, &PeerManager::onPeerEnableVideo);
  apply(PeerState::EnableLocalVideo, (flags & 0x100) != 0, &PeerManager::onPeerEnableLocalVideo);
  if (context_.videoEnabled()) apply(PeerState::RemoteMuteVideo, (flags & 0x2) != 0, &PeerManager::onPeerMuteVideo);
  // Unlike the bits above, this is acted on each time the flag arrives, not just on a change, but
  // only for a user who is online.
  if (flags & 0x20) context_.checkCommunicationMode();
}

int PeerManager::setPeerRemoteMuteAudioState(unsigned uid, bool muted) {
  // Returns 1 whenever the user is online, even if the state was already as asked and no event was
  // raised.
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  if (peer->state().flags.test(PeerState::RemoteMuteAudio) != muted) {
    peer->state().flags.set(PeerState::RemoteMuteAudio, muted);
    onPeerMuteAudio(uid, muted);
  }
  return 1;
}

int PeerManager::setPeerRemoteMuteVideoState(unsigned uid, bool muted) {
  // Works as the audio call does, and does not depend on videoEnabled, which updatePeerState
  // checks before touching the same bit.
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  if (peer->state().flags.test(PeerState::RemoteMuteVideo) != muted) {
    peer->state().flags.set(PeerState::RemoteMuteVideo, muted);
    onPeerMuteVideo(uid, muted);
  }
  return 1;
}

void PeerManager::onPeerMuteAudio(uint32_t uid, bool on) {
  log(log_info, "[pm] peer %u has %s audio", uid, on ? "muted" : "unmuted");
  context_.signals().peerMuteAudioSignal.emit(uid, on);
}

void PeerManager::onPeerMuteVideo(uint32_t uid, bool on) {
  log(log_info, "[pm] peer %u has %s video", uid, on ? "muted" : "unmuted");
  context_.signals().peerMuteVideoSignal.emit(uid, on);
}

void PeerManager::onPeerEnableVideo(uint32_t uid, bool on) {
  log(log_info, "[pm] peer %u has %s video", uid, on ? "enabled" : "disabled");
  context_.signals().peerEnableVideoSignal.emit(uid, on);
}

void PeerManager::onPeerEnableLocalVideo(uint32_t uid, bool on) {
  log(log_info, "[pm] peer %u has %s local video", uid, on ? "enabled" : "disabled");
  context_.signals().peerEnableLocalVideoSignal.emit(uid, on);
}

// ---- Media-server link -------------------------------------------------------------------------

void PeerManager::updateUsersStreamInfo(const protocol::PUsersStreamInfoRes& res, uint64_t serverTs, uint64_t pingTs) {
  std::string text;
  for (const protocol::PUserStreamInfo& item : res.users) {
    text += "{uid:" + std::to_string(item.uid) + ",type:" + std::to_string(item.type) + "}";
    if (item.uid == context_.uid() || item.uid == 0) continue;
    if (Peer* peer = findPeer(item.uid)) {
      // Being listed counts as being heard, so a silent user the server still names is not timed
      // out.
      peer->state().heartbeatMs = context_.nowMs();
      continue;
    }
    PeerState* stored = offlinePeers_.getPeer(item.uid, false);
    // Compares a server-clock time with a local one, using the ping as the common point; adding to
    // both sides avoids a negative difference. With pingTs 5000, serverTs 90000, item.ts 89500 and
    // a departure at 4000, 94500 is below 95000, so the entry is old news and is skipped. If one
    // of the three tested times is 0 the comparison is left out, and the guard behind admit still
    // applies.
    if (stored && serverTs != 0 && pingTs != 0 && stored->heartbeatMs != 0 &&
        pingTs + item.ts < stored->heartbeatMs + serverTs + kRejoinGuardMs) {
      log(log_warning, "[pm] stream data of peer %u is earlier than quit, ignore it", item.uid);
      continue;
    }
    // A new peer's heartbeat is 0 and would be exempt from the offline period; setting it starts
    // that clock for a user who may send no packet at all.
    if (Peer* peer = admit(item.uid)) peer->state().heartbeatMs = context_.nowMs();
  }
  if (!res.users.empty() && commons::debug_log_on()) log(log_debug, "updateUsersStreamInfo, %s", text.c_str());
}

void PeerManager::dropUsersNotListed(const protocol::PUsersStreamInfoRes& res, uint64_t loginMs) {
  // A user that left while the link was away sent its quit to nobody; the server's list after
  // the new login is the channel as it is now. One heard since the login is there, listed or not.
  std::unordered_set<uint32_t> listed;
  for (const protocol::PUserStreamInfo& item : res.users) listed.insert(item.uid);
  for (auto it = peers_.begin(); it != peers_.end();) {
    const uint32_t uid = it->first;
    Peer& peer = it->second;
    // A packet in the same millisecond as the login still keeps the user. With an empty list,
    // everyone not heard since the login goes.
    if (listed.count(uid) != 0 || peer.state().heartbeatMs >= loginMs) {
      ++it;
      continue;
    }
    log(log_info, "[pm] peer %u is not in the users list after the login", uid);
    doSetPeerOffline(uid, peer, kReasonDropped);
    // erase returns the next entry, which keeps the walk valid while entries are removed.
    it = peers_.erase(it);
  }
}

void PeerManager::onVosRttUpdated(int rtt) {
  for (auto& entry : peers_) entry.second.updateVosRtt(rtt);
}

int PeerManager::setPeerDelay(uint32_t uid, uint16_t delay) {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  peer->setDelay(delay);
  return 1;
}

bool PeerManager::getAudioResendList(const audio_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) {
  // With resending turned off, or for an unknown user, the answer is false and out is left alone
  // here.
  if (!context_.resend()) return false;
  Peer* peer = findPeer(p.uid);
  return peer ? peer->getAudioResendList(p, lastSeq, out) : false;
}

void PeerManager::syncStreamMessage(const protocol::PStreamMessageSync& sync) {
  if (Peer* peer = findPeer(sync.uid)) peer->syncStreamMessage(sync);
}

void PeerManager::updateVideoStats(const protocol::PRemoteVideoStat& stat) {
  if (Peer* peer = findPeer(stat.uid)) peer->updateVideoStats(stat);
}

uint32_t PeerManager::getVideoReceivedBytes(uint32_t uid) const {
  Peer* peer = findPeer(uid);
  // A result of 0 can mean offline as well as no bytes counted; isPeerOnline tells them apart.
  return peer ? peer->videoReceivedBytes() : 0;
}

// ---- Queries -----------------------------------------------------------------------------------

int PeerManager::getPeerExpectedVideoStreamType(unsigned uid, int& type) const {
  // As in the other by-uid getters, a 0 result leaves the output argument untouched, so callers
  // must check the result before reading it.
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  type = static_cast<int>(peer->state().expectedStreamType);
  return 1;
}

int PeerManager::getPeerDelay(unsigned uid, uint16_t& delay) const {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  delay = peer->delay();
  return 1;
}

bool PeerManager::isPeerOnline(unsigned uid) const { return peers_.count(uid) != 0; }

int PeerManager::getPeerLastRxVideoSource(unsigned uid, bool& on) const {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  on = peer->state().flags.test(PeerState::LastRxVideoSource);
  return 1;
}

int PeerManager::getPeerActualVideoStreamType(unsigned uid, int& type) const {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  type = peer->actualStreamType();
  return 1;
}

int PeerManager::getPeerLostRate(uint32_t uid, uint16_t& rate) const {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  rate = peer->lostRate();
  return 1;
}

int PeerManager::getPeerState(uint32_t uid, uint16_t& flags) const {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  flags = static_cast<uint16_t>(peer->state().flags.to_ulong());
  return 1;
}

namespace {
// Accepts null, so the getters below can hand over findPeer's result unchecked.
int readBit(Peer* peer, PeerState::State bit, bool& on) {
  if (!peer) return 0;
  on = peer->state().flags.test(bit);
  return 1;
}
}  // namespace

int PeerManager::getPeerLocalMuteAudioState(uint32_t uid, bool& on) const {
  return readBit(findPeer(uid), PeerState::LocalMuteAudio, on);
}
int PeerManager::getPeerLocalMuteVideoState(uint32_t uid, bool& on) const {
  return readBit(findPeer(uid), PeerState::LocalMuteVideo, on);
}
int PeerManager::getPeerRemoteMuteAudioState(uint32_t uid, bool& on) const {
  return readBit(findPeer(uid), PeerState::RemoteMuteAudio, on);
}
int PeerManager::getPeerRemoteMuteVideoState(uint32_t uid, bool& on) const {
  return readBit(findPeer(uid), PeerState::RemoteMuteVideo, on);
}

int PeerManager::setPeerLocalMuteAudioState(uint32_t uid, bool on) {
  // Sets the bit alone. onMutePeerAudio is the call that also raises the data set's version and
  // remembers the choice for a user who is offline.
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  peer->state().flags.set(PeerState::LocalMuteAudio, on);
  return 1;
}

int PeerManager::setPeerLocalMuteVideoState(uint32_t uid, bool on) {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  peer->state().flags.set(PeerState::LocalMuteVideo, on);
  return 1;
}

uint8_t PeerManager::getRxLostRate() const {
  // The highest loss of any one peer, not an average; 0 when the table is empty.
  uint8_t worst = 0;
  for (const auto& entry : peers_) worst = std::max(worst, entry.second.lostRate());
  return worst;
}

int PeerManager::getAllPeerStates(std::vector<protocol::PPeerState_v2>& out) const {
  for (const auto& entry : peers_) {
    const Peer& peer = entry.second;
    const std::bitset<8>& f = peer.state().flags;
    protocol::PPeerState_v2 s;
    s.uid = entry.first;
    // These bits are a different layout from the peer's own flags. A peer with video muted locally
    // and actual stream type 1 contributes 0x2 and 0x4, together 0x6. Entries are appended, so out
    // keeps what the caller already had in it.
    if (f.test(PeerState::LocalMuteAudio)) s.state |= 0x1;
    if (f.test(PeerState::LocalMuteVideo)) s.state |= 0x2;
    if (f.test(PeerState::LastRxVideoSource)) s.state |= 0x40;
    if (peer.actualStreamType() == 1) s.state |= 0x4;
    if (peer.actualStreamType() == 2) s.state |= 0x8;
    s.width = peer.width();
    s.height = peer.height();
    s.frameRate = peer.frameRate();
    if (commons::debug_log_on()) {
      log(log_debug, "user %u state %u pstate %u width %d height %d fps %d", s.uid,
          static_cast<unsigned>(f.to_ulong()), s.state, s.width, s.height, s.frameRate);
    }
    out.push_back(s);
  }
  return 1;
}

bool PeerManager::getAllPeerStreamSubscriptions(std::unordered_map<unsigned, unsigned>& out) const {
  // One mask is used for the whole list, so all entries are computed against the same local
  // receive setting.
  uint32_t mask = context_.receiveMask();
  for (const auto& entry : peers_) {
    out[entry.first] = static_cast<unsigned>(Peer::getSubscribedStreams(mask, entry.second.state()));
  }
  // Online and stored users are counted together: 40 online and 10 stored list all 50, while 40
  // and 11 list only the 40 online.
  if (peers_.size() + offlinePeers_.size() <= kMaxListedUsers) {
    for (const auto& entry : offlinePeers_.states()) {
      out[entry.first] = static_cast<unsigned>(Peer::getSubscribedStreams(mask, entry.second));
    }
  }
  // Entries the caller left in out count too, since the map is not cleared first.
  return !out.empty();
}

int PeerManager::getPeerStreamSubscriptions(uint32_t uid, unsigned& bits) const {
  Peer* peer = findPeer(uid);
  if (!peer) return 0;
  bits = static_cast<unsigned>(peer->getSubscribedStreams());
  return 1;
}

// ---- Local choices -----------------------------------------------------------------------------

void PeerManager::onSwitchVideoStream(uint32_t uid, int type) {
  if (Peer* peer = findPeer(uid)) {
    // The version goes up only if the resulting subscription bits differ. A new preference that
    // changes nothing in them, for instance because a mute hides it, is stored without a new
    // version.
    int before = peer->getSubscribedStreams();
    peer->state().expectedStreamType = static_cast<uint8_t>(type);
    if (peer->getSubscribedStreams() != before) context_.incDataSetVersion();
    return;
  }
  if (PeerState* stored = offlinePeers_.getPeer(uid, false)) {
    int before = Peer::getSubscribedStreams(context_.receiveMask(), *stored);
    stored->expectedStreamType = static_cast<uint8_t>(type);
    if (Peer::getSubscribedStreams(context_.receiveMask(), *stored) != before) context_.incDataSetVersion();
  } else {
    PeerState* created = offlinePeers_.getPeer(uid, true);
    // Constructed before the assignment and destroyed at the end of the block, so its lifetime
    // spans the change. Setting the type above it would put the change outside.
    PeerStreamSubscriptionUpdater updater(context_, *created);
    created->expectedStreamType = static_cast<uint8_t>(type);
  }
  log(log_warning, "[pm] cannot find peer %u", uid);
}

void PeerManager::onMutePeerAudio(uint32_t uid, bool muted) {
  if (Peer* peer = findPeer(uid)) {
    int before = peer->getSubscribedStreams();
    peer->state().flags.set(PeerState::LocalMuteAudio, muted);
    if (peer->getSubscribedStreams() != before) context_.incDataSetVersion();
    return;
  }
  // The user may not have joined yet or may have left; the stored bit is copied into the Peer by
  // doSetPeerOnline when the user comes online.
  onOfflineStateChanged(PeerState::LocalMuteAudio, uid, muted);
}

void PeerManager::onMutePeerVideo(uint32_t uid, bool muted) {
  if (Peer* peer = findPeer(uid)) {
    // The stream is reset on mute and on unmute, even when the bit already has the value asked
    // for.
    peer->resetVideoStream();
    int before = peer->getSubscribedStreams();
    peer->state().flags.set(PeerState::LocalMuteVideo, muted);
    if (peer->getSubscribedStreams() != before) context_.incDataSetVersion();
    return;
  }
  onOfflineStateChanged(PeerState::LocalMuteVideo, uid, muted);
}

void PeerManager::onOfflineStateChanged(PeerState::State state, uint32_t uid, bool on) {
  if (PeerState* stored = offlinePeers_.getPeer(uid, false)) {
    // An unchanged bit cannot alter the subscription, so nothing is computed.
    if (stored->flags.test(state) == on) return;
    int before = Peer::getSubscribedStreams(context_.receiveMask(), *stored);
    stored->flags.set(state, on);
    if (Peer::getSubscribedStreams(context_.receiveMask(), *stored) != before) context_.incDataSetVersion();
    return;
  }
  // Reached only when nothing is stored for the user. An entry is made even when on is false. The
  // updater again has to exist before the flag is set.
  PeerState* created = offlinePeers_.getPeer(uid, true);
  PeerStreamSubscriptionUpdater updater(context_, *created);
  created->flags.set(state, on);
}

void PeerManager::onClientRoleChanged(int, int newRole) {
  log(log_info, "[pm] onClientRoleChanged. new: %u. resetVideoStream for %u peers", static_cast<unsigned>(newRole),
      static_cast<unsigned>(peers_.size()));
  for (auto& entry : peers_) entry.second.resetVideoStream();
}

void PeerManager::onMuteAllPeersVideo() {
  for (auto& entry : peers_) entry.second.resetVideoStream();
}

// ---- Timers ------------------------------------------------------------------------------------

void PeerManager::startTimers() {
  // A later join success finds the timer running and keeps it, so there is one timer per table. If
  // none could be created, the next join success tries again.
  if (!timer_) {
    timer_ = context_.createTimer([this] { onTimer(); }, kTimerMs);
    // Peer sweeps and listener statistics: a read window late costs nothing.
    if (timer_) timer_->make_lax();
  }
  // Picks up data streams that arrived before the join success, when watchDataStreams did nothing.
  if (anyDataStream()) context_.rexferTicker().wake(this);
}

void PeerManager::onTimer() {
  uint64_t now = context_.nowMs();
  // The timer fires each second, but a full sweep comes at most once in 60 seconds, counted from
  // construction. Built at 5000, the first tick at or after 65000 is full. Restarting from now
  // means a late tick is not followed by catch-up sweeps.
  bool full = now - housekeepingMs_ >= kFullSweepMs;
  if (full) housekeepingMs_ = now;
  for (auto& entry : peers_) entry.second.sweep(now, full);
  onListenerStat(now);
}

void PeerManager::onListenerStat(uint64_t now) {
  // While the link is down nobody can be heard, so silence says nothing about a peer; both the
  // offline check and the statistics wait.
  if (!context_.linkUp()) return;
  int period = context_.peerOfflinePeriod();
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = it->second;
    uint64_t heard = peer.state().heartbeatMs;
    // A period of 0 or less turns the check off, and a heartbeat of 0 exempts the peer. The
    // silence must exceed the period: with 10000 and a last packet at 5000, a tick at 15000 keeps
    // the peer and one at 16000 drops it.
    if (period > 0 && heard != 0 && static_cast<uint32_t>(now - heard) > static_cast<uint32_t>(period)) {
      uint32_t uid = it->first;
      doSetPeerOffline(uid, peer, kReasonDropped);
      it = peers_.erase(it);
      continue;
    }
    peer.onListenerStat(now, it->first);
    ++it;
  }
}

void PeerManager::onQuickTimer() {
  // One clock reading serves all peers in this pass.
  uint64_t now = context_.nowMs();
  for (auto& entry : peers_) entry.second.onQuickTimer(now);
}

bool PeerManager::onRexferTick() {
  onQuickTimer();
  // Asked after the work, so a stream that ended during it no longer holds the tick. Once this has
  // returned false, the next data-stream packet wakes the ticker again through watchDataStreams.
  return anyDataStream();
}

}  // namespace rtc
}  // namespace tavro
