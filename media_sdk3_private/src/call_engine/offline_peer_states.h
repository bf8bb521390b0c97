// The local side's choices about remote users that have no Peer (muted audio, muted video, the
// video stream type wanted), and the state a user leaves behind when it goes offline: one
// PeerState per uid. The peer manager moves a state in when a user goes offline and out when the
// user is admitted again. The store lives as long as the engine's call context: the choices made
// before a call, and the states of one call, are kept for the next. "RtcEngineThread" only.
//
// It also holds the stream-subscription rule's scope guard: a change of a user's mute bits or
// expected stream type that changes its subscription bits bumps the sync data set's version.
//
// The store is bounded like the peer table (kMaxStates, PeerManager::kMaxPeers): a sender that
// cycles uids would otherwise grow it by one state per departed uid for ever. A new uid past the
// bound pushes out the state stored longest ago.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "call_engine/call_interfaces.h"
#include "call_engine/peer.h"
#include "call_engine/peer_call_context.h"

namespace tavro {
namespace commons {
namespace cjson {
class JsonWrapper;
}  // namespace cjson
}  // namespace commons

namespace rtc {

class PeerStreamSubscriptionUpdater {
 public:
  PeerStreamSubscriptionUpdater(IPeerCallContext& context, PeerState& state)
      : context_(context), state_(state), bits_(Peer::getSubscribedStreams(context.receiveMask(), state)) {}
  ~PeerStreamSubscriptionUpdater() {
    if (Peer::getSubscribedStreams(context_.receiveMask(), state_) != bits_) context_.incDataSetVersion();
  }
  PeerStreamSubscriptionUpdater(const PeerStreamSubscriptionUpdater&) = delete;
  PeerStreamSubscriptionUpdater& operator=(const PeerStreamSubscriptionUpdater&) = delete;

 private:
  IPeerCallContext& context_;
  PeerState& state_;
  int bits_;
};

class OfflinePeerStateManager : public IOfflinePeerStateManager {
 public:
  explicit OfflinePeerStateManager(IPeerCallContext& context) : context_(context) {}
  ~OfflinePeerStateManager() override = default;

  // Kept on purpose: the stored choices outlive calls (see above).
  void clear() override {}

  static constexpr size_t kMaxStates = 256;

  // With create, a missing state is made (the oldest one goes when the store is full).
  PeerState* getPeer(uint32_t uid, bool create);
  int erasePeer(uint32_t uid);
  size_t size() const { return states_.size(); }
  const std::unordered_map<uint32_t, PeerState>& states() const { return states_; }

  // Observers of "rtc.audio.mute_peer", "rtc.video.mute_peer" and
  // "rtc.video.set_remote_video_stream".
  void onMutePeerAudio(const commons::cjson::JsonWrapper& value);
  void onMutePeerVideo(const commons::cjson::JsonWrapper& value);
  void onSetVideoStreamType(const commons::cjson::JsonWrapper& value);

 private:
  void onMutePeer(const commons::cjson::JsonWrapper& value, bool video);
  PeerState& stateOf(uint32_t uid);

  IPeerCallContext& context_;
  std::unordered_map<uint32_t, PeerState> states_;
  std::list<uint32_t> order_;  // uids of states_, oldest first
  std::unordered_map<uint32_t, std::list<uint32_t>::iterator> place_;
};

}  // namespace rtc
}  // namespace tavro
