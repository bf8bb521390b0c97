// The local side's choices about remote users that have no Peer (muted audio, muted video, the
// video stream type wanted), and the state a user leaves behind when it goes offline: one
// PeerState per uid. The peer manager moves a state in when a user goes offline and out when the
// user is admitted again. The store lives as long as the engine's call context: the choices made
// before a call, and the states of one call, are kept for the next. "RtcEngineThread" only.
//
// It also holds the stream-subscription rule's scope guard: a change of a user's mute bits or
// expected stream type that changes its subscription bits bumps the sync data set's version.
#pragma once

#include <cstdint>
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

  IPeerCallContext& context_;
  std::unordered_map<uint32_t, PeerState> states_;
};

}  // namespace rtc
}  // namespace tavro
