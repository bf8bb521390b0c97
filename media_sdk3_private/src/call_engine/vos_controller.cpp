/*
 * Keeps a call connected to its media servers: it owns the links, sends the call's packets and
 * reports over them, and finds another server when one fails. A lookup answer arrives by signal,
 * fills the selector with servers, brings the number of links to the limit and joins them. Link
 * events come back by another signal to one handler, which retries, changes server or asks for a
 * new lookup. These paths share links_, and handling an event can remove links, so the joining,
 * timer and reading paths walk a snapshot of pointers and check each one before use. The engine is
 * reached through an adapter interface.
 */
#include "call_engine/vos_controller.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_notification.h"
#include "main/rtc_object_makers.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_error;
using commons::log_info;
using commons::log_p2p;
using commons::log_warning;

namespace {

// A broken invariant of the controller stops the process, in every build.
void checkOrDie(bool ok, const char* expression) {
  if (ok) return;
  log(commons::log_fatal, "[vos] check failed: %s", expression);
  // abort() runs no normal shutdown, so the log is flushed first or the reason could be lost.
  commons::flush_log();
  std::fprintf(stderr, "[vos] check failed: %s\n", expression);
  std::abort();
}

std::string addressText(const commons::ip::sockaddr_t& a) { return a.address_text() + ":" + std::to_string(a.port()); }

// Both ends of the range count as mobile.
bool isMobile(int type) {
  return type >= VosController::kNetworkMobileFirst && type <= VosController::kNetworkMobileLast;
}

// The controller's view of a call of the engine.
class CallControllerContext : public IVosControllerCall {
 public:
  // Only a reference is kept, so the call must outlive this adapter and the controller that owns
  // it.
  explicit CallControllerContext(CallContext& call) : call_(call) {}

  CallSignalCollection& signals() override { return call_.signals(); }
  // Null when the engine has no network monitor; the constructor then leaves that signal
  // unconnected.
  sigslot::signal<sigslot::thread::st>* ipv6PrefixReady() override {
    NetworkMonitor* monitor = call_.rtcContext().networkMonitor();
    return monitor ? &monitor->ipv6PrefixReady : nullptr;
  }
  uint32_t cid() const override { return call_.cid(); }
  uint32_t uid() const override { return call_.uid(); }
  void setCid(uint32_t cid) override { call_.setCid(cid); }
  void setUid(uint32_t uid) override { call_.setUid(uid); }
  void setConnectionState(int state) override { call_.setConnectionState(state); }
  bool ipv6Only() const override { return call_.ipv6Only(); }
  int channelMode() const override { return call_.parameters().network.channelMode.value; }
  void setActiveVosList(const std::string& text) override {
    config::AnyValue v;
    v.setString(text.c_str());
    call_.parameters().network.activeVosList.setValue(v, true);
  }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return call_.rtcContext().createTimer(std::move(fn), static_cast<unsigned long>(ms));
  }
  uint64_t nowMs() const override { return commons::steady_now_ms(); }
  // Without a call manager the notification is dropped.
  void onLinkStatusChanged(int linkId, int code) override {
    if (CallManager* m = call_.callManager()) m->onLinkStatusChanged(linkId, code);
  }
  void onJoinChannelSuccess(int linkId) override {
    if (CallManager* m = call_.callManager()) m->onJoinChannelSuccess(linkId);
  }
  void onConnectionBanned() override { call_.rtcContext().notification().onConnectionBanned(); }
  // The call's peer table keeps each user's video figures; a call without one reports 0 bytes.
  void updateVideoStats(const protocol::PRemoteVideoStat& stat) override {
    if (IPeerManager* peers = call_.getIPeerManager()) peers->updateVideoStats(stat);
  }
  uint32_t getVideoReceivedBytes(uint32_t uid) const override {
    IPeerManager* peers = call_.getIPeerManager();
    return peers ? peers->getVideoReceivedBytes(uid) : 0;
  }

  // An empty maker gives a null client. The constructor only logs that, and later uses test the
  // pointer first.
  std::unique_ptr<IVocsClient> makeVocsClient(IVocsClient::Context&& context) override {
    const auto& maker = rtcObjectMakers().vocsClient;
    return std::unique_ptr<IVocsClient>(maker ? maker(call_, std::move(context)) : nullptr);
  }
  std::unique_ptr<IVosSelector> makeVosSelector() override {
    const auto& maker = rtcObjectMakers().vosSelector;
    return std::unique_ptr<IVosSelector>(maker ? maker(call_) : nullptr);
  }
  // A null result here makes addVos return -1, which ends the filling loop in reinitializeVoses.
  std::unique_ptr<IVosLink> makeVosLink(IVosLinkOwner& owner, int linkId) override {
    const auto& maker = rtcObjectMakers().vosLink;
    return std::unique_ptr<IVosLink>(maker ? maker(call_, owner, linkId) : nullptr);
  }

 private:
  CallContext& call_;
};

}  // namespace

VosController::VosController(CallContext& call)
    : VosController(std::unique_ptr<IVosControllerCall>(new CallControllerContext(call))) {}

// The lookup client is handed pointers to the call's own signals, not copies, so it hears the same
// joins, refreshes and network changes as the other listeners and answers through vocsEventSignal.
VosController::VosController(std::unique_ptr<IVosControllerCall> call) : call_(std::move(call)) {
  CallSignalCollection& s = call_->signals();
  IVocsClient::Context vocs;
  vocs.join_channel = &s.joinChannelSignal;
  vocs.refresh_vos_list = &s.refreshVosListSignal;
  vocs.vocs_event = &s.vocsEventSignal;
  vocs.find_vos = &s.startEchoTestSignal;
  vocs.network_changed = &s.networkChangeSignal;
  vocs_ = call_->makeVocsClient(std::move(vocs));
  selector_ = call_->makeVosSelector();
  if (!vocs_) log(log_error, "[vos] no channel lookup client");
  if (!selector_) log(log_error, "[vos] no media-server selector");

  s.vocsEventSignal.connect(this, &VosController::onVocsEvent);
  s.vosEventSignal.connect(this, &VosController::onVosEvent);
  s.audioStatSignal.connect(this, &VosController::onAudioStat);
  s.videoStatSignal.connect(this, &VosController::onVideoStat);
  s.audioListenerStatSignal.connect(this, &VosController::onListenerAudioStat);
  s.videoListenerStatSignal.connect(this, &VosController::onListenerVideoStat);
  s.networkChangeSignal.connect(this, &VosController::onNetworkChanged);
  // The prefix signal belongs to the network monitor rather than to the call, and may be absent.
  if (auto* prefix = call_->ipv6PrefixReady()) prefix->connect(this, &VosController::onDns64Responsed);
}

VosController::~VosController() {
  // The timer goes first because its callback captures this and walks links_; it must not fire
  // while the links are being destroyed.
  joinTimer_.reset();
  links_.clear();
  selector_.reset();
  vocs_.reset();
  disconnect_all();
}

// ---- Forwarders ------------------------------------------------------------------------------

template <typename Fn>
int VosController::forEachLink(Fn&& fn) {
  // The result is that of the last link in the list: 0 then -1 gives -1, while -1 then 0 gives 0.
  // With no links it is 0, so sending into an empty controller is not an error.
  int r = 0;
  for (auto& l : links_) r = fn(*l);
  return r;
}

// The links get the same packet object by non-const reference, one after another, so whatever one
// link changes in it the next one sees.
int VosController::sendAudioPacket(audio_packet_t& p) {
  return forEachLink([&p](IVosLink& l) { return l.sendAudioPacket(p); });
}

int VosController::sendVideoPacket(video_packet_t& p) {
  return forEachLink([&p](IVosLink& l) { return l.sendVideoPacket(p); });
}

template <typename Fn>
int VosController::forEachLinkAnySent(Fn&& fn) {
  // A repair request only needs one server to see it; a link still logging in must not mask the
  // one that sent it.
  int r = kErrNoLink;
  // One success is enough: results 0 then -1 return 0. If no link succeeds the last failure is
  // returned, and an empty list gives kErrNoLink, unlike forEachLink.
  bool sent = false;
  for (auto& l : links_) {
    r = fn(*l);
    sent = sent || r == 0;
  }
  return sent ? 0 : r;
}

// The sequence array is passed on as a bare pointer to each link in turn, so it must stay valid
// and unchanged for the whole call.
int VosController::sendVideoRexferReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t stream) {
  return forEachLinkAnySent([&](IVosLink& l) { return l.sendVideoRexferReq4(uid, reqTs, count, seqs, stream); });
}

int VosController::sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) {
  return forEachLinkAnySent([&](IVosLink& l) { return l.sendAudioRexferReq3(uid, reqTs, count, seqs); });
}

int VosController::sendStreamMessage(data_stream_packet_t& p) {
  return forEachLink([&p](IVosLink& l) { return l.sendStreamMessage(p); });
}

int VosController::sendStreamMessageNak(protocol::PStreamMessageNak& nak) {
  return forEachLinkAnySent([&nak](IVosLink& l) { return l.sendStreamMessageNak(nak); });
}

int VosController::sendStreamMessageSync(data_stream_sync_packet_t& p) {
  return forEachLink([&p](IVosLink& l) { return l.sendStreamMessageSync(p); });
}

int VosController::sendBroadcastPacket(broadcast_packet_t& p) {
  return forEachLink([&p](IVosLink& l) { return l.sendBroadcast(p); });
}

int VosController::sendBroadcastPacket_compat(std::string&& frame) {
  // Each link takes its own copy of the frame.
  return forEachLink([&frame](IVosLink& l) { return l.sendBroadcast_compat(std::string(frame)); });
}

int VosController::sendUserReport(const commons::packet& report) {
  return forEachLink([&report](IVosLink& l) { return l.sendUserReport(report); });
}

int VosController::sendVideoRtcpPacket(const std::string& rtcp) {
  return forEachLink([&rtcp](IVosLink& l) { return l.sendTavroRTCPPacket(rtcp); });
}

int VosController::sendClientRoleChangeReq() {
  return forEachLink([](IVosLink& l) { return l.sendClientRoleChangeRequest(); });
}

// ---- Queries ---------------------------------------------------------------------------------

bool VosController::joined() const {
  // One joined link is enough for the call to count as joined.
  for (const auto& l : links_) {
    if (l->joined()) return true;
  }
  return false;
}

// Lowest round trip among the active links, where 0 means not known. Active links with 80, 0 and
// 45 give 45: 80 is taken first, 0 is skipped, and 45 replaces 80. The result is 0 if no active
// link has a figure.
uint16_t VosController::getRtt() const {
  uint16_t best = 0;
  for (const auto& l : links_) {
    uint16_t r = l->isActive() ? l->rtt() : 0;
    if (r != 0 && (best == 0 || r < best)) best = r;
  }
  return best;
}

// A link must be both joined and active to count here, whereas getRtt asks only for active.
int VosController::getActiveLinkCount() const {
  int n = 0;
  for (const auto& l : links_) {
    if (l->joined() && l->isActive()) ++n;
  }
  return n;
}

// The pointer is borrowed from links_ and dies with the link, so it must not be kept across a call
// that can shut links down.
IVosLink* VosController::link(int linkId) const {
  for (const auto& l : links_) {
    if (l->linkId() == linkId) return l.get();
  }
  return nullptr;
}

void VosController::readPending() {
  // A handler may end links while one reads: each is looked up again first.
  std::vector<IVosLink*> all;
  // Removing an element from links_ would invalidate a running loop over it, so the loop runs over
  // copied pointers instead.
  for (auto& l : links_) all.push_back(l.get());
  for (IVosLink* l : all) {
    if (hasLink(l)) l->readPending();
  }
}

// Compares addresses and never dereferences the argument, which is why it may be asked about a
// link that has already been destroyed.
bool VosController::hasLink(const IVosLink* link) const {
  for (const auto& l : links_) {
    if (l.get() == link) return true;
  }
  return false;
}

// Link events name the client that raised them, not a link id, so the owner is found by matching
// its event source.
IVosLink* VosController::findLink(const VosClient* source) const {
  for (const auto& l : links_) {
    if (l->eventSource() == source) return l.get();
  }
  return nullptr;
}

// ---- Link control ----------------------------------------------------------------------------

int VosController::setMaxLinkCount(int n) {
  // A negative limit is taken as 0, which makes reinitializeVoses remove every link.
  linkLimit_ = n < 0 ? 0 : n;
  reinitializeVoses();
  std::vector<IVosLink*> all;
  for (auto& l : links_) all.push_back(l.get());
  for (IVosLink* l : all) {
    // joinVos can emit the refresh signal, whose handlers may change links_, so each pointer is
    // checked first. Links that have joined already are left alone by joinVos, and no join result
    // reaches the caller.
    if (hasLink(l)) joinVos(l, true);
  }
  return 0;
}

int VosController::shutdownLink(int linkId) {
  IVosLink* l = link(linkId);
  if (!l) {
    log(log_warning, "[vos] cannot find vos %d to shut down", linkId);
    return kErrNoLink;
  }
  shutdownVos(l);
  // The limit drops with the link, or the next reinitializeVoses would make a replacement. With a
  // limit of 2 and two links, shutting one down leaves one link and a limit of 1.
  if (static_cast<int>(links_.size()) < linkLimit_) linkLimit_ = static_cast<int>(links_.size());
  return 0;
}

void VosController::reinitializeVoses() {
  // Brings the number of links to linkLimit_ in either direction. A link made here is not joined
  // yet; that is left to the caller or a later event.
  while (static_cast<int>(links_.size()) < linkLimit_) {
    if (addVos() < 0) return;  // no link can be made
  }
  if (static_cast<int>(links_.size()) == linkLimit_) return;
  std::vector<IVosLink*> candidates;
  // Links that have not joined are given up before working ones, the newest first. With a limit of
  // 1 and A joined, B not joined, C joined, B goes first, then C from the end of the list, and A
  // stays.
  for (auto& l : links_) {
    if (!l->joined()) candidates.push_back(l.get());
  }
  while (static_cast<int>(links_.size()) > linkLimit_) {
    if (!candidates.empty()) {
      shutdownVos(candidates.back());
      candidates.pop_back();
    } else {
      shutdownVos(links_.back().get());
    }
  }
  checkOrDie(static_cast<int>(links_.size()) == linkLimit_, "m_links.size() == limit");
}

// Returns the lowest free id, so ids are reused: with 0 and 2 taken the next link gets 1. An id
// therefore names a link only while that link exists.
int VosController::allocLinkId() const {
  for (int id = 0;; ++id) {
    if (!link(id)) return id;
  }
}

// Returns the new id, or -1 with links_ unchanged if no link could be made.
int VosController::addVos() {
  int id = allocLinkId();
  std::unique_ptr<IVosLink> l = call_->makeVosLink(*this, id);
  if (!l) {
    log(log_error, "[vos] cannot make link %d", id);
    return -1;
  }
  links_.push_back(std::move(l));
  return id;
}

void VosController::shutdownVos(IVosLink* l) {
  if (!l) return;
  // The id is read now because erasing the entry destroys the link, and the notification below
  // still needs it. After this call the caller's pointer is dangling.
  int id = l->linkId();
  log(log_info, "[vos] shut down vos %d", id);
  for (auto it = links_.begin(); it != links_.end(); ++it) {
    if (it->get() == l) {
      links_.erase(it);
      break;
    }
  }
  call_->onLinkStatusChanged(id, kStatusRemoved);
}

void VosController::shutdownAllVoses() {
  if (links_.empty()) return;
  links_.clear();
  // One notification with id -1 stands for all the links, and an empty list sends none.
  call_->onLinkStatusChanged(-1, kStatusRemoved);
}

// ---- Joining ---------------------------------------------------------------------------------

void VosController::ensureJoinTimer() {
  // A timer that already runs is kept and its period is not restarted, so repeated joins cannot
  // keep putting off the timeout check.
  if (!joinTimer_) joinTimer_ = call_->createTimer([this] { onTimerJoinVos(); }, kJoinTimerMs);
}

// Returns 0 when an attempt was started, which does not mean that the link has joined; success
// comes later as kEventJoined. The link must not be null, or the process stops.
int VosController::joinVos(IVosLink* l, bool askLookupOnFailure) {
  checkOrDie(l != nullptr, "vos != nullptr");
  if (l->joined()) return kErrAlreadyJoined;
  // A link whose current server the selector counts as in use is left where it is.
  if (selector_ && selector_->isInuse(l->serverAddress())) return kErrAlreadyJoined;
  commons::ip::sockaddr_t server;
  std::string ticket;
  if (selector_ && selector_->select(server, ticket, !call_->ipv6Only())) {
    l->join(server, ticket, kJoinAttempts);
    // An attempt that gets no answer raises no event by itself, so the timer has to be running to
    // notice it.
    ensureJoinTimer();
    return 0;
  }
  // Callers pass false when they handle the lack of a server themselves, or when a lookup has just
  // answered, as in onVocsEvent, where asking again could go round in a loop.
  if (askLookupOnFailure) call_->signals().refreshVosListSignal.emit();
  return kErrNoServer;
}

void VosController::onTimerJoinVos() {
  uint64_t now = call_->nowMs();
  std::vector<IVosLink*> pending;
  for (auto& l : links_) {
    if (!l->joined()) pending.push_back(l.get());
  }
  for (IVosLink* l : pending) {
    // Handling the timeout of an earlier link may have removed this one, so its existence is
    // tested before anything is read from it.
    if (!hasLink(l) || l->joined() || !selector_) continue;
    if (!selector_->timedout(l->serverAddress(), now, kJoinTimeoutMs, true)) continue;
    log(log_error, "[ch%d] join vos timeout: %s", l->linkId(), addressText(l->serverAddress()).c_str());
    // A timeout takes the same path as a lost link, with its retries and change of server.
    handleVosEvent(l, kEventLost, 0);
  }
  // The timer stays as long as one link is not joined; with all joined, or no links left, it is
  // dropped until ensureJoinTimer makes it again.
  for (auto& l : links_) {
    if (!l->joined()) return;
  }
  joinTimer_.reset();  // the timer allows deletion from its own callback
}

void VosController::onVosEvent(const signal::VosEventData& e) {
  IVosLink* l = findLink(e.client);
  // An event can arrive after its link was removed; it is logged and dropped.
  if (!l) {
    log(log_warning, "[vos] event %u of an unknown link", e.code);
    return;
  }
  handleVosEvent(l, e.code, e.value);
}

void VosController::abandonServer(IVosLink* l, const char* why) {
  commons::ip::sockaddr_t address = l->serverAddress();
  log(log_info, "[vos] %s %s", why, addressText(address).c_str());
  // The failure is reported before joinVos below, so that the selector knows of it when it chooses
  // the next server.
  if (selector_) selector_->reportFailure(address, 1);
  updateActiveVosList();
  l->sendQuitReq();
  joinVos(l, true);
}

void VosController::handleVosEvent(IVosLink* l, uint32_t code, uint32_t detail) {
  // Each round handles the same event again after a failed retry. Address and id are copied per
  // round, since a join may change the server and reinitializeVoses may destroy the link while the
  // copies are still needed.
  for (int repeat = 0;; ++repeat) {
    const int id = l->linkId();
    const commons::ip::sockaddr_t address = l->serverAddress();
    const std::string text = addressText(address);
    // The status goes out before the event is handled, for codes the switch ignores too, and again
    // on each repeat.
    call_->onLinkStatusChanged(id, static_cast<int>(code));
    switch (code) {
      case kEventJoined:
        onJoinVosSuccess(l);
        return;
      case kEventRefused:
      case kEventKeyExpired:
      case kEventRefused34:
        log(log_error, "[ch%d] join vos failed, err %d - %s", id, static_cast<int>(detail), text.c_str());
        // fall through
      case kEventLost: {
        // The timer is secured first, so that links still waiting are watched whichever way this
        // branch ends.
        ensureJoinTimer();
        reinitializeVoses();
        if (!hasLink(l)) return;  // the limit removed it
        int r;
        // A lost link calls join again without asking the selector for a server. A refused one
        // reports the failure and takes a server from the selector.
        if (code == kEventLost) {
          r = l->join(-1);
        } else {
          log(log_info, "[vos] [rejected] failed to join vos %s", text.c_str());
          if (selector_) selector_->reportFailure(address, 1);
          updateActiveVosList();
          r = joinVos(l, false);
        }
        if (r == 0) return;
        if (r == -2 || r == kErrNoServer) {
          abandonServer(l, "failed to join vos");
          return;
        }
        // With the network down another server would not help, so there is no further retry here;
        // a new lookup is requested instead.
        if (r == -99 || r == -105) {
          log(log_error, "[vos] network is down, err=%d", -r);
          if (selector_) selector_->reportFailure(address, 4);
          updateActiveVosList();
          call_->signals().refreshVosListSignal.emit();
          return;
        }
        // Repeats are bounded so that a join failing at once cannot loop for ever. If
        // kMaxEventRepeats were 2, rounds 0, 1 and 2 would run, three tries in all, before the
        // server is abandoned.
        if (repeat < kMaxEventRepeats) continue;
        log(log_warning, "[vos] event %u still fails with %d after %d repeats", code, r, kMaxEventRepeats);
        abandonServer(l, "failed to join vos");
        return;
      }
      case kEventBadTicket:
        log(log_info, "[vos] [rejected] failed to join vos %s, request vocs again", text.c_str());
        if (selector_) selector_->reportFailure(address, 1);
        updateActiveVosList();
        // No join is tried here. The answer to this lookup reaches onVocsEvent, which joins the
        // links that are not joined.
        call_->signals().refreshVosListSignal.emit();
        return;
      case kEventVosRefused:
        log(log_info, "[vos] [rejected] failed to join vos %s, try next one", text.c_str());
        if (selector_) selector_->reportFailure(address, 1);
        updateActiveVosList();
        // The connection counts as lost only when the selector has no other server to offer;
        // otherwise the attempt with the next one goes on.
        if (joinVos(l, false) == kErrNoServer) {
          call_->setConnectionState(CallContext::kConnectionLost);
          call_->signals().refreshVosListSignal.emit();
        }
        return;
      case kEventBanned:
        log(log_info, "[vos] [rejected] client is banned by vos %s", text.c_str());
        l->quit();
        // Without the timer no timeout can bring the banned link back through the lost-link path.
        // It stops for the other links as well, until a later join makes it again.
        joinTimer_.reset();
        call_->onConnectionBanned();
        return;
      default:
        return;
    }
  }
}

void VosController::onJoinVosSuccess(IVosLink* l) {
  // Success is reported before the list is published, because updateActiveVosList reads the
  // selector's addresses in use.
  if (selector_) selector_->reportSuccess(l->serverAddress());
  updateActiveVosList();
  call_->onJoinChannelSuccess(l->linkId());
}

void VosController::onVocsEvent(const signal::VocsEventData& e) {
  // An answer with an error, no servers or no user id changes nothing, so the current servers and
  // links stay.
  if (e.code != 0 || e.vos_list.empty() || e.uid == 0) return;
  // Once the call has a user id, answers for another one are ignored: a call with id 0 takes 7
  // from the first answer, and a later answer for 9 is dropped. The channel id is likewise filled
  // in only while it is 0.
  if (call_->uid() != 0 && call_->uid() != e.uid) return;
  if (call_->cid() == 0 && e.cid != 0) call_->setCid(e.cid);
  if (call_->uid() == 0) call_->setUid(e.uid);
  // The servers must be stored before the joins below, which select from them.
  if (selector_) selector_->updateVosList(e.vos_list);
  reinitializeVoses();
  std::vector<IVosLink*> all;
  for (auto& l : links_) all.push_back(l.get());
  for (IVosLink* l : all) {
    if (hasLink(l)) joinVos(l, false);
  }
}

// ---- Pass-throughs ---------------------------------------------------------------------------

void VosController::updateWanIp(const std::string& ip, IVocsClient::WAN_IP_TYPE type) {
  if (vocs_) vocs_->updateWanIp(ip, type);
}

bool VosController::isRefreshNeeded() const { return vocs_ && vocs_->isRefreshNeeded(); }

void VosController::onRejoinChannelForMultiIp() {
  // The timer stops before the servers are cleared and the new lookup starts, so no timeout acts
  // on the old attempts meanwhile. The links themselves are not removed here.
  joinTimer_.reset();
  if (selector_) selector_->clearAll();
  if (vocs_) vocs_->rejoinChannelForMultiIp();
}

// ---- Network ---------------------------------------------------------------------------------

void VosController::onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType) {
  // Moving between two mobile types is not a change of network; moving between mobile and any
  // other type is.
  bool typeChanged = oldType != newType && !(isMobile(oldType) && isMobile(newType));
  // The silence check comes last and runs only if neither change applies: even on the same
  // network, one silent link is reason to start over.
  if (ipv6OnlyChanged || typeChanged || checkVosConnection()) {
    if (selector_) selector_->clearAll();
    // Nothing is joined here. Links are made again by the next reinitializeVoses, for instance
    // when a lookup answers.
    shutdownAllVoses();
    return;
  }
  onChannelModeChanged();
}

void VosController::onChannelModeChanged() {
  // In channel mode 0 the links are left as they are.
  if (call_->channelMode() != 0) reinitializeVoses();
}

bool VosController::checkVosConnection() const {
  uint64_t now = call_->nowMs();
  for (const auto& l : links_) {
    uint64_t last = l->lastRxTs();
    // A receive time later than now counts as 0 elapsed; the unsigned subtraction would otherwise
    // wrap to a huge value and make the link look silent. With now 1000 and last 1005 the result
    // is 0.
    uint64_t elapsed = now > last ? now - last : 0;
    log(log_info, "[ch%d] elapsed since last rx: %d", l->linkId(), static_cast<int>(elapsed));
    // The first link over the limit decides for all, and exactly kSilentLinkMs is still allowed.
    // With no links the answer is false.
    if (elapsed > kSilentLinkMs) return true;
  }
  return false;
}

void VosController::onDns64Responsed() {
  // Servers and links are dropped before the lookup client is told, so that its next answer starts
  // from an empty set.
  if (selector_) selector_->clearAll();
  shutdownAllVoses();
  if (vocs_) vocs_->onDns6Responsed();
}

void VosController::updateActiveVosList() {
  // The text stays empty when no link is joined or the selector has no address in use, and
  // publishing it then clears the earlier list.
  std::string text;
  if (joined() && selector_) {
    commons::cjson::JsonWrapper list;
    if (selector_->getInuseAddresses(list)) text = list.toString(false);
  }
  log(log_info, "updateActiveVosList: %s", text.c_str());
  call_->setActiveVosList(text);
}

// ---- Reports ---------------------------------------------------------------------------------

void VosController::onAudioStat(const protocol::PAudioReport_v4& report, const signal::AudioReportData2&) {
  for (auto& l : links_) l->sendUserReport(report);
}

void VosController::onVideoStat(const protocol::PVideoStats& stats) {
  for (const protocol::PRemoteVideoStat& remote : stats.remotes) {
    // The peer table must take in this record first, because getVideoReceivedBytes below reads the
    // figure back from it.
    call_->updateVideoStats(remote);
    protocol::PVideoDownlinkStat stat;
    stat.cid = call_->cid();
    stat.uid = call_->uid();
    stat.peer = remote.uid;
    // The first figure of the peer's record, cut to the byte the packet has room for.
    stat.stat = static_cast<uint8_t>(remote.value2);
    // The peer table's smoothed figure, (7 x previous + new) / 8 of the statistics' received
    // bytes, saturated to 32 bits: a running sum without the division would overflow.
    stat.rx_bytes = call_->getVideoReceivedBytes(remote.uid);
    // Each remote user gets a packet of its own, sent over every link.
    for (auto& l : links_) l->sendDownlinkReport(stat);
  }
}

// Builds one report about a peer and sends it to every link; the audio and video versions differ
// only in packet type and log tag. The template is defined in this source file, so it can be
// instantiated only here.
template <typename Report>
void VosController::sendListenerReport(const char* tag, uint32_t uid, const protocol::simple_receive_stat_data& s) {
  if (links_.empty()) return;
  if (commons::log_config::enabled_filters & log_p2p) {
    log(log_p2p, "[%s] peer uid:%u n.delay:%u n.j95:%u n.j100:%u n.lost:%u,%u,%u n.b/w:%u", tag, uid, s.delay,
        s.jitter95, s.jitter100, s.lost400, s.lost800, s.lost, s.bandwidth);
  }
  Report report;
  report.cid = call_->cid();
  report.uid = call_->uid();
  report.peer = uid;
  // All server addresses are collected before the first send, so each server receives the same
  // complete list and not just its own address.
  for (auto& l : links_) report.links.push_back(protocol::link_address_item::of(l->serverAddress()));
  report.stat = s;
  for (auto& l : links_) l->sendUserReport(report);
}

void VosController::onListenerAudioStat(uint32_t uid, const protocol::simple_receive_stat_data& stat) {
  sendListenerReport<protocol::PListenerAudioReport_v2>("A", uid, stat);
}

void VosController::onListenerVideoStat(uint32_t uid, const protocol::simple_receive_stat_data& stat) {
  sendListenerReport<protocol::PListenerVideoReport>("V", uid, stat);
}

}  // namespace rtc
}  // namespace tavro
