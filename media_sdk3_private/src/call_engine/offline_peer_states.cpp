/*
 * Turns mute and stream-type messages into per-user choices: with a peer manager present they go
 * straight to it, otherwise they are written into the stored state for that uid. The store is
 * three containers that have to change together: states_ has the values, order_ the uids by
 * insertion, and place_ each uid's position in order_. stateOf adds to all three and erasePeer
 * removes from all three.
 */
#include "call_engine/offline_peer_states.h"

#include <iterator>

#include "call_engine/peer_manager.h"
#include "common/json_wrapper.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_info;

static_assert(OfflinePeerStateManager::kMaxStates == PeerManager::kMaxPeers, "bounded like the peer table");

PeerState& OfflinePeerStateManager::stateOf(uint32_t uid) {
  auto it = states_.find(uid);
  if (it != states_.end()) return it->second;
  // Evicts before inserting, so the map stays within 256: a 257th uid removes order_.front(). A
  // pointer or reference to the evicted state dangles from here on.
  if (states_.size() >= kMaxStates) {
    const uint32_t oldest = order_.front();
    order_.pop_front();
    place_.erase(oldest);
    states_.erase(oldest);
  }
  order_.push_back(uid);
  // List iterators survive other insertions and erasures, so erasePeer can unlink a uid without
  // scanning order_.
  place_[uid] = std::prev(order_.end());
  return states_[uid];
}

PeerState* OfflinePeerStateManager::getPeer(uint32_t uid, bool create) {
  if (create) return &stateOf(uid);
  auto it = states_.find(uid);
  return it == states_.end() ? nullptr : &it->second;
}

int OfflinePeerStateManager::erasePeer(uint32_t uid) {
  auto at = place_.find(uid);
  if (at != place_.end()) {
    order_.erase(at->second);
    place_.erase(at);
  }
  return states_.erase(uid) != 0 ? 1 : 0;
}

namespace {

// The value counts only with a boolean "mute" and a non-zero "uid".
bool parseMutePeer(const commons::cjson::JsonWrapper& value, uint32_t& uid, bool& mute) {
  // Without the type check, a missing "mute" would read as false and unmute the user.
  if (!value.isValid() || !value.isObject() || !value.isBoolean("mute")) return false;
  uid = value.getUIntValue("uid", 0);
  if (uid == 0) return false;
  mute = value.getBooleanValue("mute", false);
  return true;
}

}  // namespace

void OfflinePeerStateManager::onMutePeer(const commons::cjson::JsonWrapper& value, bool video) {
  uint32_t uid = 0;
  bool mute = false;
  if (!parseMutePeer(value, uid, mute)) return;
  log(log_info, video ? "[pm] mute video peer %u muted %s" : "[pm] mute audio peer %u muted %s", uid,
      mute ? "true" : "false");
  if (PeerManager* peers = context_.peerManagerImpl()) {
    if (video) {
      peers->onMutePeerVideo(uid, mute);
    } else {
      peers->onMutePeerAudio(uid, mute);
    }
    return;
  }
  stateOf(uid).flags.set(video ? PeerState::LocalMuteVideo : PeerState::LocalMuteAudio, mute);
}

void OfflinePeerStateManager::onMutePeerAudio(const commons::cjson::JsonWrapper& value) { onMutePeer(value, false); }

void OfflinePeerStateManager::onMutePeerVideo(const commons::cjson::JsonWrapper& value) { onMutePeer(value, true); }

void OfflinePeerStateManager::onSetVideoStreamType(const commons::cjson::JsonWrapper& value) {
  if (!value.isValid() || !value.isObject()) return;
  uint32_t uid = value.getUIntValue("uid", 0);
  int stream = value.getIntValue("stream", -1);
  // The unsigned cast rejects negatives too: a missing "stream" gives -1, which becomes
  // 4294967295. Only 0 to 3 pass.
  if (uid == 0 || uid == context_.uid() || static_cast<unsigned>(stream) > 3) return;
  log(log_info, "[pm] switch video stream type peer %u type %d", uid, stream);
  if (PeerManager* peers = context_.peerManagerImpl()) {
    peers->onSwitchVideoStream(uid, stream);
    return;
  }
  stateOf(uid).expectedStreamType = static_cast<uint64_t>(stream);
}

}  // namespace rtc
}  // namespace tavro
