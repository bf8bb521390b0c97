/*
 * Drives one call from join to leave. Construction, and later a switch to communication mode,
 * build the caches, encryption and links through the maker table and string them into prioritised
 * filter chains. Joining emits a signal that other objects act on; link status changes then start
 * the housekeeping timer, which sends state broadcasts and billing reports, or the connection-lost
 * countdown. Leaving announces the departure, drains the links, emits the leave signal and settles
 * the cached session ids. Objects from the maker table may be null, so their users test them
 * first.
 */
#include "call_engine/call_manager.h"

#include <chrono>
#include <thread>

#include "call_engine/broadcast_protocol.h"
#include "call_engine/call_context.h"
#include "call_engine/packet_observer_chain.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"
#include "main/rtc_object_makers.h"
#include "main/video_profile.h"
#include "plugin_manager/packet_encryption.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_error;
using commons::log_info;
using commons::log_warning;
namespace bc = protocol::broadcast;

namespace {

// Gives null for an empty maker, so callers can hand the result straight to a smart pointer's
// reset() and later test that pointer. The caller owns the returned object.
template <typename T, typename Maker, typename... Args>
T* make(const Maker& maker, Args&... args) {
  return maker ? maker(args...) : nullptr;
}

}  // namespace

// Subscribes to the signals first, then builds the objects. If the call is not yet kInCall,
// reinitialize() only assembles the chains, from whatever exists by then. The reporter is made for
// real channels only, so reporter_ can stay null for the whole call.
CallManager::CallManager(CallContext& context) : context_(context) {
  if (context_.realChannel()) reporter_.reset(make<ICallReporter>(rtcObjectMakers().callReporter, context_));
  CallSignalCollection& s = context_.signals();
  s.enableVideoSignal.connect(this, &CallManager::onEnableVideo);
  s.clientRoleChangedSignal.connect(this, &CallManager::onClientRoleChanged);
  context_.parameters().audio.muteMe.connect(this, [this](const bool& mute) { onMuteAudio(mute); });
  context_.parameters().video.muteMe.connect(this, [this](const bool& mute) { onMuteVideo(mute); });
  NetworkMonitor* monitor = context_.rtcContext().networkMonitor();
  if (monitor) monitor->networkChanged.connect(this, &CallManager::onNetworkChanged);
  reinitialize();
  setupChannels();
}

// Tears down by hand because the order matters: the chains hold raw pointers to the caches, so
// they are cleared before the caches go, and the statistics, whose destructor reports the last
// figures, go while the peer-to-peer path and the media-server links still exist.
CallManager::~CallManager() {
  bitrateController_.reset();
  audioMuteHelper_.reset();
  videoMuteHelper_.reset();
  observerChain_.reset();
  encryption_.reset();
  packetObserverFilter_.reset();
  netObserver_.reset();
  audioRecvChain_.clear();
  audioSendChain_.clear();
  videoRecvChain_.clear();
  videoSendChain_.clear();
  broadcastRecvChain_.clear();
  dataStreamRecvChain_.reset();
  dataStreamSendChain_.reset();
  connectionLostTimer_.reset();
  housekeepingTimer_.reset();
  dataStreamTimer_.reset();
  callStat_.reset();
  reporter_.reset();
  dataStreamCache_.reset();
  videoCache_.reset();
  audioCache_.reset();
  p2p_.reset();
  vos_.reset();
  // The parameter observers go with ParameterHasSlots, the signal connections with has_slots.
  context_.parameters().audio.muteMe.disconnect();
  context_.parameters().video.muteMe.disconnect();
  disconnect_all();
}

// ---- Set-up --------------------------------------------------------------------------------------

void CallManager::setupChannels() {
  const RtcObjectMakers& makers = rtcObjectMakers();
  vos_.reset(make<IVosController>(makers.vosController, context_));
  int profile = context_.channelProfile();
  // The peer-to-peer path needs both a one-to-one style profile (communication or game) and
  // channel mode 3. In other cases p2p_ stays null, and every query below treats that as "no such
  // path".
  if ((profile == CallContext::kProfileCommunication || profile == CallContext::kProfileGame) &&
      context_.parameters().network.channelMode.value == 3) {
    p2p_.reset(make<IP2PController>(makers.p2pController, context_));
  }
}

// May run more than once in a call: from the constructor and again from checkCommunicationMode().
// The audio cache, observer filter, encryption and observer chain are kept if they exist, while
// the video cache and the bitrate controller are replaced or dropped to match the current mode.
void CallManager::reinitialize() {
  if (context_.callState() == CallContext::Config::kInCall) {
    const RtcObjectMakers& makers = rtcObjectMakers();
    const CallParameterCollection& p = context_.parameters();
    bool unified = context_.unifiedCommunication() || context_.channelProfile() == CallContext::kProfileLiveBroadcasting;
    if (p.network.resend.value) {
      if (!audioCache_) audioCache_.reset(make<AudioPacketFilter>(makers.audioPacketCache, context_));
      if (p.video.enabled.value) {
        if (unified) {
          // From here until setupFilters() runs at the end, the video send chain may still point
          // at the cache just replaced, so no packet may be sent through it in between.
          videoCache_.reset(make<VideoPacketFilter>(makers.videoPacketCache, context_));
        } else {
          videoCache_.reset();
        }
      }
    }
    if (unified) {
      bitrateController_.reset(make<ICallObject>(makers.bitrateController, context_));
    } else {
      bitrateController_.reset();
    }
    IPacketObserver* observer = context_.rtcContext().packetObserver();
    // Built once and then kept. An observer registered after the first pass is picked up by a
    // later pass, as long as no filter exists yet.
    if (observer && !packetObserverFilter_) packetObserverFilter_ = std::make_shared<PacketObserverFilter>(observer);
    if (!encryption_ && !context_.parameters().misc.encryptionMasterKey.value.empty()) {
      encryption_ = std::make_shared<PacketEncryption>(context_);
      // Kept even when it could not be set up: it then drops every media packet, so a call that
      // asked for encryption never sends, nor records, a packet in clear.
      if (!encryption_->isInitialized()) {
        log(log_error, "[cm] packet encryption could not be set up: media packets are dropped");
      }
    }
    // Needed only when both filters exist; with just one of them, getPacketObserverFilter() hands
    // that one out directly.
    if (packetObserverFilter_ && encryption_ && !observerChain_) {
      observerChain_ = std::make_shared<PacketObserverChain>(packetObserverFilter_, encryption_);
    }
  }
  // Runs in every call state, because the chains hold raw pointers and must be rebuilt after any
  // change to the objects above.
  setupFilters();
}

// Rebuilds the audio, video and broadcast chains from scratch, leaving out absent members. The
// number beside each filter is its priority, and sortChain() orders by it: on receive, the peer
// table (1) sees a packet before the media engine (3), and the observer (4) comes last. The chains
// own nothing, so call this again whenever a member is created, replaced or removed.
void CallManager::setupFilters() {
  IPeerManager* peers = context_.getIPeerManager();
  MediaEngine* media = context_.mediaEngine();
  netob::INetObserver* observer = netObserver_.get();
  audioSendChain_.clear();
  if (observer) audioSendChain_.push_back({static_cast<AudioPacketFilter*>(observer), 1});
  if (audioCache_) audioSendChain_.push_back({audioCache_.get(), 2});
  audioRecvChain_.clear();
  if (peers) audioRecvChain_.push_back({static_cast<AudioPacketFilter*>(peers), 1});
  if (media) audioRecvChain_.push_back({static_cast<AudioPacketFilter*>(media), 3});
  if (observer) audioRecvChain_.push_back({static_cast<AudioPacketFilter*>(observer), 4});
  videoSendChain_.clear();
  if (observer) videoSendChain_.push_back({static_cast<VideoPacketFilter*>(observer), 1});
  if (videoCache_) videoSendChain_.push_back({videoCache_.get(), 2});
  videoRecvChain_.clear();
  if (peers) videoRecvChain_.push_back({static_cast<VideoPacketFilter*>(peers), 1});
  if (media) videoRecvChain_.push_back({static_cast<VideoPacketFilter*>(media), 3});
  if (observer) videoRecvChain_.push_back({static_cast<VideoPacketFilter*>(observer), 4});
  broadcastRecvChain_.clear();
  if (peers) broadcastRecvChain_.push_back({static_cast<BroadcastPacketFilter*>(peers), 1});
  sortChain(audioSendChain_);
  sortChain(audioRecvChain_);
  sortChain(videoSendChain_);
  sortChain(videoRecvChain_);
  sortChain(broadcastRecvChain_);
}

// Does nothing while a countdown is already running, so repeated calls do not extend it. A period
// of zero or less turns the connection-lost notice off.
void CallManager::setupConnectionLostTimer() {
  int period = context_.parameters().network.connectionLostPeriod.value;
  if (connectionLostTimer_ || period <= 0) return;
  connectionLostTimer_ =
      context_.rtcContext().createTimer([this] { onConnectionLostTimer(); }, static_cast<unsigned long>(period));
}

// ---- Join and leave ------------------------------------------------------------------------------

int CallManager::joinChannel(const protocol::CmdJoinChannel& cmd) {
  // The countdown starts before the join itself, so a join that never gets a link up also ends in
  // onConnectionLostTimer().
  setupConnectionLostTimer();
  // The old statistics report their last figures for the old call before the new ones exist.
  callStat_.reset();
  callStat_.reset(make<ICallStat>(rtcObjectMakers().callStat, context_));
  // Must come before the join signal: it stores the ids of earlier sessions that the signal's
  // handlers can read from the context, and they are wiped once the signal returns.
  checkAndCacheSessionId();
  CallSignalCollection& s = context_.signals();
  log(log_info, "[cm] emit join channel signal, size=%d", static_cast<int>(s.joinChannelSignal.size()));
  s.joinChannelSignal.emit(cmd);
  context_.setPreviousSessions(std::string(), std::string());
  return 0;
}

// Uses the cache document as a trace across runs. lastSid is written here and removed by
// leaveChannel(), so finding one at a join means the earlier call never reached its leave.
// failedSid is left by a call whose link never came up. Both are handed to the context, then the
// current call id becomes lastSid and is flushed at once, so that it survives a sudden end of the
// process.
void CallManager::checkAndCacheSessionId() {
  CacheManager& cache = context_.rtcContext().cacheManager();
  cache::CacheDocument& doc = cache.document();
  if (!doc.lastSid.empty()) log(log_error, "[cm] session '%s' was not terminated properly", doc.lastSid.c_str());
  if (!doc.failedSid.empty()) log(log_warning, "[cm] session '%s' was not joined successfully", doc.failedSid.c_str());
  context_.setPreviousSessions(doc.lastSid, doc.failedSid);
  doc.__set_lastSid(context_.callId());
  doc.failedSid.clear();
  doc.__isset.failedSid = false;
  cache.flush();
}

// Decides whether this user may tell peers about itself. Communication and game users may,
// broadcasters may, and an audience member may only until audienceGraceEnd_, that instant
// excluded. An unlisted profile or role may not.
bool CallManager::mayAnnounce() const {
  int profile = context_.channelProfile();
  if (profile == CallContext::kProfileCommunication || profile == CallContext::kProfileGame) return true;
  if (profile != CallContext::kProfileLiveBroadcasting) return false;
  int role = context_.clientRole();
  if (role == CallContext::kRoleBroadcaster) return true;
  return role == CallContext::kRoleAudience && commons::steady_now_ms() < audienceGraceEnd_;
}

int CallManager::leaveChannel() {
  // Read before the leave signal, whose handlers may take the link state down; it decides at the
  // end whether this session counts as failed.
  const bool cameUp = context_.linkCameUp();
  log(log_info, "[cm] emit leave channel signal");
  const CallParameterCollection& p = context_.parameters();
  IPeerManager* peers = context_.getIPeerManager();
  // A missing peer table counts as zero peers, so the quit is still announced.
  int peerCount = peers ? peers->getPeerCount() : 0;
  if (p.misc.clientType.value != kClientTypeQuiet && peerCount <= kMaxPeersForBroadcast && mayAnnounce()) {
    bc::PQuit quit;
    // Blocks the engine thread for kQuitRepeats times kQuitSleepMs. The repeats make up for a lost
    // packet, since nothing here waits for an answer.
    for (int i = 0; i < kQuitRepeats; ++i) {
      sendBroadcastPacket(quit, true);
      // The departure must reach the peers before the links close.
      std::this_thread::sleep_for(std::chrono::milliseconds(kQuitSleepMs));
    }
    if (p.misc.compatibleMode.value) sendBroadcastPacket_compat(bc::packFrame(quit));
  }
  // What the links' sockets hold reached this host before the leave (the quits' pauses included):
  // it goes on before the engines stop.
  if (vos_) vos_->readPending();
  context_.signals().leaveChannelSignal.emit();
  // Comes after the leave signal, so the final figures include what the handlers did while
  // stopping.
  callStat_.reset();
  CacheManager& cache = context_.rtcContext().cacheManager();
  cache::CacheDocument& doc = cache.document();
  doc.lastSid.clear();
  doc.__isset.lastSid = false;
  // A call that ended without its link ever coming up is remembered as failed, and the next join
  // reports it.
  if (!cameUp) doc.__set_failedSid(context_.callId());
  cache.flush();
  // Re-arms the quick-report phase for a following call; with the join time at 0,
  // isQuickWexilReport() answers true until that call joins.
  quickReport_ = true;
  joinSuccessTime_ = 0;
  return 0;
}

int CallManager::startEchoTest() {
  context_.signals().startEchoTestSignal.emit();
  return 0;
}

// Ends the test with the same leave signal as a real call, but sends no quit and leaves the cached
// session ids alone, since startEchoTest() never wrote any.
int CallManager::stopEchoTest() {
  context_.signals().leaveChannelSignal.emit();
  callStat_.reset();
  return 0;
}

// ---- Link status ---------------------------------------------------------------------------------

void CallManager::onJoinChannelSuccess(int linkId) {
  // Set before the signal, so its handlers already see a normal connection.
  context_.setConnectionState(CallContext::kConnectionNormal);
  context_.signals().joinSuccessSignal.emit(linkId);
  context_.rtcContext().notification().onJoinedChannel();
  quickReport_ = true;
  joinSuccessTime_ = commons::steady_now_ms();
}

// True from before the join success until kQuickReportMs after it, the last millisecond included.
// Once the window has passed the flag drops to false, and it stays so until the next join success
// or leave.
bool CallManager::isQuickWexilReport() {
  if (!quickReport_) return false;
  if (joinSuccessTime_ == 0) return true;
  if (commons::steady_now_ms() - joinSuccessTime_ <= kQuickReportMs) return true;
  quickReport_ = false;
  return false;
}

// Status 0 on any link, or a good peer-to-peer path, means the call is up. Otherwise one link's
// failure is not decisive: while another media-server link is still joined, the call counts as up
// and carries on to the timer set-up below.
void CallManager::onLinkStatusChanged(int, int status) {
  bool up = status == 0 || (p2p_ && p2p_->isChannelGood());
  if (up) {
    context_.setLinkUp(true);
  } else {
    bool joined = vos_ && vos_->joined();
    bool changed = context_.linkUp() != joined;
    context_.setLinkUp(joined);
    if (!joined) {
      // Only the change from up to down is notified, so several links failing in turn give one
      // notice, and a link that closed because the user left gives none.
      if (changed && status != kStatusLeft) context_.rtcContext().notification().onConnectionInterrupted();
      housekeepingTimer_.reset();
      dataStreamTimer_.reset();
      if (changed) setupConnectionLostTimer();
      return;
    }
  }
  // Zero makes the next housekeeping tick send a billing report without waiting for the period,
  // provided video is enabled.
  lastBillingReport_ = 0;
  connectionLostTimer_.reset();
  // A running timer is kept, so frequent status changes cannot keep pushing its next tick away.
  if (!housekeepingTimer_) {
    housekeepingTimer_ = context_.rtcContext().createTimer([this] { onTimer(); }, kHousekeepingPeriodMs);
    // State broadcasts and billing reports: a read window late costs nothing.
    if (housekeepingTimer_) housekeepingTimer_->make_lax();
  }
}

void CallManager::onConnectionLostTimer() {
  // Fires once; the timer is deleted inside its own callback, which the commons timer allows.
  connectionLostTimer_.reset();
  // A refusal is the more precise reason and is not overwritten by "lost"; the notification goes
  // out in both cases.
  if (context_.connectionState() != CallContext::kConnectionRefused) {
    context_.setConnectionState(CallContext::kConnectionLost);
  }
  context_.rtcContext().notification().onConnectionLost();
}

void CallManager::onTimer() {
  if (!context_.linkUp()) return;
  broadcastSelfState();
  uint64_t now = commons::steady_now_ms();
  // A zero time means no report since the last reset, so one is due at once; otherwise more than
  // kBillingPeriodMs must have passed.
  if (context_.parameters().video.enabled.value &&
      (lastBillingReport_ == 0 || now - lastBillingReport_ > kBillingPeriodMs)) {
    sendVideoBillingReport();
    lastBillingReport_ = now;
  }
}

// This and shutdownVosLink() answer -7 when there is no link controller, unlike the request
// senders further down, which answer 0.
int CallManager::setMaxVosLinkCount(int count) { return vos_ ? vos_->setMaxVosLinkCount(count) : -7; }

int CallManager::shutdownVosLink(int linkId) { return vos_ ? vos_->shutdownVosLink(linkId) : -7; }

// ---- State broadcasts ----------------------------------------------------------------------------

void CallManager::broadcastSelfState() {
  const CallParameterCollection& p = context_.parameters();
  IPeerManager* peers = context_.getIPeerManager();
  if (p.misc.clientType.value == kClientTypeQuiet) return;
  // Large channels stay silent to spare them a flood of state packets. An absent peer table does
  // not block the broadcast.
  if (peers && peers->getPeerCount() > kMaxPeersForBroadcast) return;
  if (!mayAnnounce()) return;
  bc::PPeerState state;
  uint32_t flags = 0;
  if (p.audio.muteMe.value) flags |= bc::PPeerState::kAudioMuted;
  if (p.video.muteMe.value) flags |= bc::PPeerState::kVideoMuted;
  if (p.video.enabled.value) flags |= bc::PPeerState::kVideoEnabled;
  if (p.video.capture.value) flags |= bc::PPeerState::kVideoCapture;
  if (context_.unifiedCommunication()) flags |= bc::PPeerState::kCommunicationMode;
  // An audience member gets past mayAnnounce() only during the grace time, so this flag is how
  // peers learn that a former broadcaster has stepped down.
  if (context_.channelProfile() == CallContext::kProfileLiveBroadcasting &&
      context_.clientRole() == CallContext::kRoleAudience) {
    flags |= bc::PPeerState::kAudience;
  }
  state.flags = flags;
  state.networkType = static_cast<uint8_t>(context_.networkType());
  sendBroadcastPacket(state, (flags & bc::PPeerState::kAudience) != 0);
}

// Only a step down from broadcaster to audience opens the grace time, during which state and quit
// broadcasts are still allowed. Other role changes leave the old deadline as it is.
void CallManager::onClientRoleChanged(int oldRole, int newRole) {
  if (oldRole == CallContext::kRoleBroadcaster && newRole == CallContext::kRoleAudience) {
    audienceGraceEnd_ = commons::steady_now_ms() + kAudienceGraceMs;
  }
}

// Peers get the new state through the ordinary state broadcast; in compatible mode a separate mute
// or unmute message is also repeated by a BroadcastHelper.
void CallManager::onMuteAudio(bool mute) {
  const CallParameterCollection& p = context_.parameters();
  IPeerManager* peers = context_.getIPeerManager();
  if (p.misc.clientType.value == kClientTypeQuiet) return;
  if (peers && peers->getPeerCount() > kMaxPeersForBroadcast) return;
  if (!mayAnnounce()) return;
  broadcastSelfState();
  if (!p.misc.compatibleMode.value) return;
  if (mute) {
    // The new helper sends its first message while being constructed, before the assignment
    // deletes the old one. Deleting the old helper also ends its timer, so an outdated unmute is
    // not repeated after a mute.
    audioMuteHelper_ = std::make_unique<BroadcastHelper>(audioMuteHelper_, context_, 2, 2000, bc::PMuteAudio());
  } else {
    audioMuteHelper_ = std::make_unique<BroadcastHelper>(audioMuteHelper_, context_, 2, 2000, bc::PUnmuteAudio());
  }
}

// Works as onMuteAudio() does, but with its own helper, so an audio change does not cut short the
// repeats of a video change.
void CallManager::onMuteVideo(bool mute) {
  const CallParameterCollection& p = context_.parameters();
  IPeerManager* peers = context_.getIPeerManager();
  if (p.misc.clientType.value == kClientTypeQuiet) return;
  if (peers && peers->getPeerCount() > kMaxPeersForBroadcast) return;
  if (!mayAnnounce()) return;
  broadcastSelfState();
  if (!p.misc.compatibleMode.value) return;
  if (mute) {
    videoMuteHelper_ = std::make_unique<BroadcastHelper>(videoMuteHelper_, context_, 2, 2000, bc::PMuteVideo());
  } else {
    videoMuteHelper_ = std::make_unique<BroadcastHelper>(videoMuteHelper_, context_, 2, 2000, bc::PUnmuteVideo());
  }
}

void CallManager::onEnableVideo(bool on) {
  // Makes the next housekeeping tick report the changed video state for billing, if video is then
  // enabled.
  lastBillingReport_ = 0;
  if (on && (context_.unifiedCommunication() || context_.channelProfile() == CallContext::kProfileLiveBroadcasting) &&
      !videoCache_) {
    videoCache_.reset(make<VideoPacketFilter>(rtcObjectMakers().videoPacketCache, context_));
  }
}

void CallManager::onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType) {
  context_.signals().networkChangeSignal.emit(ipv6OnlyChanged, oldType, newType);
  broadcastSelfState();
  if (reporter_) reporter_->setEventCounter(74, newType);
}

// A one-way switch for communication and game calls, skipped when the mode is already set or
// unified mode is forced. The mode is set before reinitialize(), so that the rebuild runs under
// the new mode.
void CallManager::checkCommunicationMode() {
  int profile = context_.channelProfile();
  if (profile != CallContext::kProfileCommunication && profile != CallContext::kProfileGame) return;
  if (context_.communicationMode() || context_.parameters().misc.forceUnifiedCommunicationMode.value) return;
  context_.setCommunicationMode(true);
  reinitialize();
  context_.setupCommunicationMode();
}

void CallManager::sendVideoBillingReport() {
  protocol::PVideoBilling_v3 report;
  report.cid = context_.cid();
  report.uid = context_.uid();
  const CallParameterCollection& p = context_.parameters();
  report.profile = p.video.profile.value1;
  // Also set while no video bytes have gone out yet, not just when the user muted; see
  // isVideoMuted().
  if (isVideoMuted()) report.flags |= protocol::PVideoBilling_v3::kFlagVideoMuted;
  if (p.video.mutePeers.value) report.flags |= protocol::PVideoBilling_v3::kFlagPeersVideoMuted;
  VideoNetOptions options;
  if (context_.getVideoProfileOptions(options)) {
    report.width = static_cast<uint16_t>(options.width);
    report.height = static_cast<uint16_t>(options.height);
  }
  IPeerManager* peers = context_.getIPeerManager();
  if (peers) peers->getAllPeerStates(report.peers);
  if (vos_) vos_->sendUserReport(report);
}

// ---- Queries -------------------------------------------------------------------------------------

std::shared_ptr<IPacketObserverFilter> CallManager::getPacketObserverFilter() {
  // The chain comes first because it covers both filters; handing out a single one would bypass
  // the other.
  if (observerChain_) return observerChain_;
  if (packetObserverFilter_) return packetObserverFilter_;
  return encryption_;
}

// Takes the smaller measured value of the two paths, where 0 means not measured. With 80 from the
// links and 35 from the peer-to-peer path the result is 35; with 80 and 0 it stays 80; with 0 and
// 35 it is 35. The context gets the result too, even when it is 0.
uint16_t CallManager::refreshRtt() {
  uint16_t rtt = vos_ ? vos_->rtt() : 0;
  if (p2p_) {
    uint16_t p2pRtt = p2p_->rtt();
    if (p2pRtt != 0 && (rtt == 0 || p2pRtt < rtt)) rtt = p2pRtt;
  }
  context_.setRtt(rtt);
  return rtt;
}

// A good peer-to-peer path counts as one more link.
int CallManager::getActiveLinkCount() const {
  int n = vos_ ? vos_->activeLinkCount() : 0;
  if (p2p_ && p2p_->isChannelGood()) ++n;
  return n;
}

uint32_t CallManager::getP2PSentDataSize() const { return p2p_ ? p2p_->sentDataSize() : 0; }

uint16_t CallManager::getP2PPeerDelay() const { return p2p_ ? p2p_->getPeerDelay() : 0; }

// Muted here means "nothing sent": it is also true before the statistics exist and until the first
// video bytes are counted.
bool CallManager::isVideoMuted() const {
  return context_.parameters().video.muteMe.value || !callStat_ || callStat_->videoBytesSent() == 0;
}

int CallManager::sendClientRoleChangeReq() { return vos_ ? vos_->sendClientRoleChangeReq() : 0; }

// Answers 0 without a link controller, whereas a controller lacking this request answers -1, so 0
// alone does not prove that a request was sent.
int CallManager::sendVideoRexferRequest4(unsigned uid, unsigned reqTs, int count, const unsigned short* seqs,
                                         unsigned char streamType) {
  return vos_ ? vos_->sendVideoRexferRequest4(uid, reqTs, count, seqs, streamType) : 0;
}

int CallManager::sendAudioRexferReq3(unsigned uid, unsigned reqTs, int count, const unsigned short* seqs) {
  return vos_ ? vos_->sendAudioRexferReq3(uid, reqTs, count, seqs) : 0;
}

// Takes ownership of the observer; passing null removes the current one from the chains.
void CallManager::setNetworkObserver(std::unique_ptr<netob::INetObserver> observer) {
  // The chains point at the observer: they are rebuilt before the old one goes.
  std::unique_ptr<netob::INetObserver> old = std::move(netObserver_);
  netObserver_ = std::move(observer);
  setupFilters();
}

// ---- BroadcastHelper ----------------------------------------------------------------------------

BroadcastHelper::BroadcastHelper(std::unique_ptr<BroadcastHelper>& owner, CallContext& context,
                                 int repeats, int interval, const commons::packet& packet)
    : owner_(owner),
      context_(context),
      repeats_(repeats),
      serverType_(packet.server_type),
      uri_(packet.uri) {
  // Only the packet's server type and uri were copied, so the caller may pass a temporary, but any
  // body fields would be lost. The first message goes out here, without waiting for the timer.
  send();
  timer_ = context_.rtcContext().createTimer([this] { onTimer(); },
                                             static_cast<unsigned long>(interval));
}

BroadcastHelper::~BroadcastHelper() = default;

void BroadcastHelper::send() {
  CallManager* manager = context_.callManager();
  if (!manager) return;
  commons::packet header(serverType_, uri_);
  manager->sendBroadcastPacket_compat(bc::packFrame(header));
}

// Counts down the repeats, then ends the helper one tick after the last message. With 2 repeats
// and an interval of 2000 ms, messages go out at 0, 2000 and 4000 ms, and the tick at 6000 ms
// finds none left and deletes the helper.
void BroadcastHelper::onTimer() {
  int left = repeats_--;
  if (left > 0) {
    send();
    return;
  }
  timer_.reset();
  // Ends this helper: nothing of it may be touched after this line.
  owner_.reset();
}

}  // namespace rtc
}  // namespace tavro
