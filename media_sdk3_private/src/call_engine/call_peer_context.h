// The engine's side of the peer table: IPeerCallContext over the CallContext, and the two
// objects the call context makes through the maker table, the engine-long offline store (which
// observes "rtc.audio.mute_peer", "rtc.video.mute_peer" and "rtc.video.set_remote_video_stream")
// and the per-call peer manager. installPeerObjectMakers() puts them, and the three sent-packet
// caches, into the maker table. "RtcEngineThread" only.
#pragma once

#include <cstdint>
#include <memory>

#include "call_engine/offline_peer_states.h"
#include "call_engine/peer_call_context.h"
#include "call_engine/peer_manager.h"
#include "call_engine/rexfer_ticker.h"
#include "main/rtc_parameter.h"

namespace tavro {
namespace rtc {

class CallContext;
struct RtcObjectMakers;

class CallPeerContext : public IPeerCallContext {
 public:
  explicit CallPeerContext(CallContext& call) : call_(call), ticker_(*this) {}

  uint64_t nowMs() const override;
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override;
  RexferTicker& rexferTicker() override { return ticker_; }
  uint32_t uid() const override;
  uint32_t cid() const override;
  uint32_t joinStartTime() const override;
  uint16_t rtt() const override;
  bool linkUp() const override;
  bool communicationMode() const override;
  int channelProfile() const override;
  bool forceUnifiedCommunication() const override;
  int remoteDefaultVideoStreamType() const override;
  int peerOfflinePeriod() const override;
  bool resend() const override;
  bool videoEnabled() const override;
  int audioMinPlayoutDelay() const override;
  uint32_t receiveMask() const override;
  void incDataSetVersion() override;
  CallSignalCollection& signals() override;
  IPeerManager* peerManager() override;
  PeerManager* peerManagerImpl() override;
  void onFirstRemoteAudioFrame(uint32_t uid, int elapsed) override;
  void onStreamMessage(uint32_t uid, uint16_t streamId, const char* data, size_t length) override;
  int sendStreamMessageNak(protocol::PStreamMessageNak& nak) override;
  void sendVideoRexferRequest4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs,
                               uint8_t streamType) override;
  void sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) override;
  void checkCommunicationMode() override;
  int setVideoJitterBuffer(uint32_t uid, int delayMs) override;
  std::unique_ptr<IListenerStat> makeListenerStat() override;

 private:
  CallContext& call_;
  RexferTicker ticker_;
};

// Holds the context so that it is built before the base that uses it.
struct CallPeerContextHolder {
  explicit CallPeerContextHolder(CallContext& call) : peerContext(call) {}
  CallPeerContext peerContext;
};

class CallOfflinePeerStates : private CallPeerContextHolder, public OfflinePeerStateManager, public ParameterHasSlots {
 public:
  explicit CallOfflinePeerStates(CallContext& call);
  ~CallOfflinePeerStates() override;
};

class CallPeerManager : private CallPeerContextHolder, public PeerManager {
 public:
  CallPeerManager(CallContext& call, OfflinePeerStateManager& offline)
      : CallPeerContextHolder(call), PeerManager(peerContext, offline) {}
};

void installPeerObjectMakers(RtcObjectMakers& makers);

}  // namespace rtc
}  // namespace tavro
