/*
 * Gives the peer table its view of the call and supplies the factories that build the peer
 * objects. Getters read parameters and call state live, notifications go to the application
 * through the RTC context, and resend requests go to the call manager if there is one. The offline
 * store and the peer manager each own a CallPeerContext of their own, built before the base class
 * that receives a reference to it. The store has to exist before a peer manager, since the manager
 * is constructed on top of it.
 */
#include "call_engine/call_peer_context.h"

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/listener_stat.h"
#include "call_engine/sent_packet_caches.h"
#include "call_engine/sync_data_set.h"
#include "call_engine/vos_protocol.h"
#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/sys_utils.h"
#include "main/rtc_context.h"
#include "main/rtc_object_makers.h"

namespace tavro {
namespace rtc {

uint64_t CallPeerContext::nowMs() const { return commons::steady_now_ms(); }

std::unique_ptr<commons::timer_base> CallPeerContext::createTimer(std::function<void()>&& fn, uint64_t ms) {
  return call_.rtcContext().createTimer(std::move(fn), static_cast<unsigned long>(ms));
}

uint32_t CallPeerContext::uid() const { return call_.uid(); }
uint32_t CallPeerContext::cid() const { return call_.cid(); }
uint32_t CallPeerContext::joinStartTime() const { return call_.joinStartTime(); }
uint16_t CallPeerContext::rtt() const { return call_.rtt(); }
bool CallPeerContext::linkUp() const { return call_.linkUp(); }
bool CallPeerContext::communicationMode() const { return call_.communicationMode(); }
int CallPeerContext::channelProfile() const { return call_.channelProfile(); }

bool CallPeerContext::forceUnifiedCommunication() const {
  return call_.parameters().misc.forceUnifiedCommunicationMode.value;
}

int CallPeerContext::remoteDefaultVideoStreamType() const {
  return call_.parameters().video.setRemoteDefaultVideoStreamType.value;
}

int CallPeerContext::peerOfflinePeriod() const { return call_.parameters().network.peerOfflinePeriod.value; }
bool CallPeerContext::resend() const { return call_.parameters().network.resend.value; }
bool CallPeerContext::videoEnabled() const { return call_.parameters().video.enabled.value; }
int CallPeerContext::audioMinPlayoutDelay() const { return call_.parameters().audio.minPlayoutDelayMs; }
uint32_t CallPeerContext::receiveMask() const { return call_.syncDataSet().streamBits(); }
void CallPeerContext::incDataSetVersion() { call_.syncDataSet().incVersion(); }
CallSignalCollection& CallPeerContext::signals() { return call_.signals(); }
IPeerManager* CallPeerContext::peerManager() { return call_.getIPeerManager(); }
// Null both when the call has no peer manager and when the one it has is of another class, so
// callers must test the result.
PeerManager* CallPeerContext::peerManagerImpl() { return dynamic_cast<PeerManager*>(call_.getIPeerManager()); }

void CallPeerContext::onFirstRemoteAudioFrame(uint32_t uid, int elapsed) {
  call_.rtcContext().notification().onFirstRemoteAudioFrame(uid, elapsed);
}

void CallPeerContext::onStreamMessage(uint32_t uid, uint16_t streamId, const char* data, size_t length) {
  call_.rtcContext().notification().onStreamMessage(uid, streamId, data, length);
}

// Requests go through the call manager, which picks the path.
int CallPeerContext::sendStreamMessageNak(protocol::PStreamMessageNak& nak) {
  // The manager's own result is discarded: the caller gets 0 whether the request was sent, failed
  // or had no manager to go to.
  if (CallManager* manager = call_.callManager()) manager->sendStreamMessageNak(nak);
  return 0;
}

void CallPeerContext::sendVideoRexferRequest4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs,
                                              uint8_t streamType) {
  if (CallManager* manager = call_.callManager()) manager->sendVideoRexferRequest4(uid, reqTs, count, seqs, streamType);
}

void CallPeerContext::sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) {
  if (CallManager* manager = call_.callManager()) manager->sendAudioRexferReq3(uid, reqTs, count, seqs);
}

void CallPeerContext::checkCommunicationMode() {
  if (CallManager* manager = call_.callManager()) manager->checkCommunicationMode();
}

// Applies one delay to audio and video. The audio options carry no uid, so a call made for one
// peer sets the audio delay without naming that peer, while the video minimum is set for the given
// uid. The result is that of the video call, or 0 when there is no media engine.
int CallPeerContext::setVideoJitterBuffer(uint32_t uid, int delayMs) {
  MediaEngine* media = call_.mediaEngine();
  if (!media) return 0;
  AudioNetOptions options;
  options.minPlayoutDelay = delayMs;
  media->setAudioNetOptions(options);
  return media->setVideoMinimumPlayout(uid, delayMs);
}

namespace {

// A peer's receive statistics: ListenerStat, started afresh on a reset.
class PeerListenerStat : public IListenerStat {
 public:
  // Keeps the call reference besides passing it on, because resetStat() needs it to build the
  // replacement.
  explicit PeerListenerStat(CallContext& call) : call_(call), stat_(new ListenerStat(call)) {}
  int onFilterPacket(rtc_packet_t& p) override { return stat_->onFilterPacket(p); }
  bool onListenerStat(uint64_t nowMs, uint32_t uid, protocol::simple_receive_stat_data& out) override {
    return stat_->onListenerStat(static_cast<unsigned long>(nowMs), uid, out);
  }
  // The new ListenerStat is built before the old one is deleted, so stat_ is not null at any point
  // and the other two methods can use it unchecked. All counts gathered so far are lost.
  void resetStat() override { stat_.reset(new ListenerStat(call_)); }

 private:
  CallContext& call_;
  std::unique_ptr<ListenerStat> stat_;
};

}  // namespace

// The caller owns the result, which refers to the call context and must not outlive it.
std::unique_ptr<IListenerStat> CallPeerContext::makeListenerStat() {
  return std::unique_ptr<IListenerStat>(new PeerListenerStat(call_));
}

// The holder is the first base, so peerContext is complete when OfflinePeerStateManager receives
// it. Reordering the bases in the class would hand over an object not yet built.
CallOfflinePeerStates::CallOfflinePeerStates(CallContext& call)
    : CallPeerContextHolder(call), OfflinePeerStateManager(peerContext) {
  CallParameterCollection& p = call.parameters();
  p.audio.mutePeer.connect(this, [this](const commons::cjson::JsonWrapper& v) { onMutePeerAudio(v); });
  p.video.mutePeer.connect(this, [this](const commons::cjson::JsonWrapper& v) { onMutePeerVideo(v); });
  p.video.setRemoteVideoStream.connect(
      this, [this](const commons::cjson::JsonWrapper& v) { onSetVideoStreamType(v); }, true);
}

// Bases go in reverse order: the parameter slots first, then the store, and the peer context last,
// so the store's destructor can still use the context.
CallOfflinePeerStates::~CallOfflinePeerStates() = default;

// Each maker returns a plain new object, so ownership passes to whoever calls it.
void installPeerObjectMakers(RtcObjectMakers& makers) {
  makers.offlinePeerStates = [](CallContext& call) { return new CallOfflinePeerStates(call); };
  makers.peerManager = [](CallContext& call, IOfflinePeerStateManager* offline) -> IPeerManager* {
    // The peer manager needs the concrete store, not the interface. A null store or one of another
    // class yields no peer manager, and the caller has to cope with null.
    auto* store = dynamic_cast<OfflinePeerStateManager*>(offline);
    return store ? new CallPeerManager(call, *store) : nullptr;
  };
  makers.audioPacketCache = [](CallContext&) { return new AudioPacketCache(); };
  makers.videoPacketCache = [](CallContext&) { return new VideoPacketCache(); };
  makers.dataStreamPacketCache = [](CallContext&) { return new DataStreamPacketCache(); };
}

}  // namespace rtc
}  // namespace tavro
