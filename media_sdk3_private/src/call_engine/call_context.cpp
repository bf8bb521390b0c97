/*
 * Moves the engine between three states: idle, in a call and in an echo test, where each busy
 * state is entered only from idle. A start checks the state, has prepareContext build the media
 * engine, peer manager and call manager in that order, and then hands over to the call manager. A
 * stop lets the call manager leave first, after which cleanupContext takes those objects down and
 * restores the defaults. Services, the SEI encoder and the parameters outlive single calls and go
 * with the context, in an order the destructor keeps.
 */
#include "call_engine/call_context.h"

#include <cstring>

#include "call_engine/call_manager.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/sync_data_set.h"
#include "common/event_dns_parser.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/api_commands.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"
#include "main/rtc_object_makers.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_error;
using commons::log_info;
using commons::log_warning;

namespace {

// Shows only the first two and the last two characters; four or fewer are shown whole.
std::string maskAppId(const std::string& id) {
  std::string masked = id;
  if (masked.size() <= 4) return masked;
  // The bound leaves the last two characters alone: "abcdefg" becomes "ab***fg".
  for (size_t i = 2; i + 2 < masked.size(); ++i) masked[i] = '*';
  return masked;
}

}  // namespace

CallContext::CallContext(RtcContext& context, const std::string& configDir)
    : ParameterHasSlots(10),
      context_(context),
      parameters_(std::make_unique<CallParameterCollection>(context.parameters())) {
  const RtcObjectMakers& makers = rtcObjectMakers();
  if (makers.offlinePeerStates) offlinePeerStates_.reset(makers.offlinePeerStates(*this));
  syncDataSet_ = std::make_unique<SyncDataSet>(*this);
  connectParameterSlots();
  setupCommunicationMode();
  // The shared parameters belong to the RTC context and keep a bare pointer to this object, which
  // the destructor takes back.
  context_.parameters().setDefaultHandler(this);
  // The HTTP services need web-request clients. The policy service comes before the configuration
  // file: a cached policy applies at once, and the file's keys then hold over it; once told of
  // the file, the service fetches and caches policies but never applies them.
  commons::io_engine_factory* factory = context_.ioEngineFactory();
  if (factory && factory->make_http_client) {
    if (makers.policyService) policyService_.reset(makers.policyService(*this, false));
    if (makers.recordingService) recordingService_.reset(makers.recordingService(*this));
  }
  // The load stands first in the condition, so the file is read even without a policy service; the
  // service is told only when the load succeeded.
  if (loadConfigFromFile(configDir) && policyService_) policyService_->setLocalConfiguration();
  doLastmileTest(parameters_->network.lastmileTest.value);
}

// Tears down in dependency order: the running call first, while everything it uses still exists,
// then whatever may call back into this context, then the objects those relied on. The parameters
// go last because the earlier steps still read them.
CallContext::~CallContext() {
  // Leaving a call may start the last-mile test again: it goes after that. Its socket and
  // timers live on the engine this context reaches, and it reads the call's parameters.
  resetToIdleMode();
  lastMileTest_.reset();
  // Their requests and timers call back into this context: they end first.
  policyService_.reset();
  recordingService_.reset();
  context_.notification().onCallContextDestroyed(this);
  context_.parameters().setDefaultHandler(nullptr);
  callManager_.reset();
  peerManager_.reset();
  // From here on no parameter change reaches a context whose members are going.
  disconnectParameterSlots();
  proxy_.reset();
  portAllocator_.reset();
  // The media engine's encoder thread asks for the SEI bytes until the media engine is gone.
  mediaEngine_.reset();
  // The view is emptied before the encoder is freed, so getSeiInfo cannot pick up a pointer to a
  // deleted object.
  seiEncoderView_.store(nullptr, std::memory_order_release);
  seiEncoder_.reset();
  syncDataSet_.reset();
  offlinePeerStates_.reset();
  parameters_.reset();
}

// ---- Call control ------------------------------------------------------------------------------

int CallContext::startCall(protocol::CmdJoinChannel& cmd) {
  // Each refusal is told twice, as a positive code to the event handler and as the same code
  // negated to the caller: an empty channel key gives 101 and -101. The checks come before any
  // change, so a refused start leaves the context as it was.
  RtcEngineNotification& n = context_.notification();
  if (cmd.channelKey.empty()) {
    n.onError(101, nullptr);
    return -101;
  }
  if (cmd.channelName.empty()) {
    n.onError(102, nullptr);
    return -102;
  }
  if (callState_ != Config::kIdle) {
    log(log_error, "failed to join channel due to NOT in IDLE");
    n.onError(17, nullptr);
    return -17;
  }
  // prepareContext creates the call manager and sets the state to kInCall before the join is
  // tried. The join's result is returned with no cleanup here, so ending the call stays with
  // stopCall even after a negative result.
  prepareContext(Config::kInCall, &cmd);
  return callManager_->joinChannel(cmd);
}

int CallContext::stopCall() {
  if (callState_ != Config::kInCall) {
    log(log_error, "failed to leave channel due to NOT in CALL");
    context_.notification().onError(18, nullptr);
    return -18;
  }
  if (!linkCameUp_) log(log_warning, "leaving channel that was not joined yet");
  // The result is taken before the cleanup, which destroys the call manager.
  int r = callManager_->leaveChannel();
  cleanupContext(Config::kInCall);
  return r;
}

int CallContext::startEchoTest() {
  if (callState_ != Config::kIdle) {
    log(log_error, "failed to start echo test due to NOT in IDLE");
    context_.notification().onError(5, nullptr);
    return -5;
  }
  log(log_info, "***ECHO TEST BEGIN");
  prepareContext(Config::kEchoTest, nullptr);
  return callManager_->startEchoTest();
}

int CallContext::stopEchoTest() {
  if (callState_ != Config::kEchoTest) {
    log(log_error, "failed to stop echo test due to NOT in ECHO TEST");
    context_.notification().onError(5, nullptr);
    return -5;
  }
  int r = callManager_->stopEchoTest();
  cleanupContext(Config::kEchoTest);
  return r;
}

// Goes through the regular stop calls, so the handlers are notified and the cleanup runs exactly
// as for a stop by the host. When already idle it does nothing and returns 0.
int CallContext::resetToIdleMode() {
  if (callState_ == Config::kInCall) return stopCall();
  if (callState_ == Config::kEchoTest) return stopEchoTest();
  return 0;
}

// Readies the context for a call (cmd given) or an echo test (cmd null). clear() has to come
// first, because the steps after it fill the same fields. The last-mile test is stopped for the
// duration and cleanupContext starts it again if the parameter asks for it.
void CallContext::prepareContext(Config::CallMode mode, const protocol::CmdJoinChannel* cmd) {
  clear();
  doLastmileTest(false);
  if (mode == Config::kInCall) {
    // An audience member of a live broadcast sends nothing, so both local streams are muted before
    // the start is announced. cleanupContext unmutes them, so the mute does not leak into the next
    // call.
    if (channelProfile() == kProfileLiveBroadcasting && clientRole_ == kRoleAudience) {
      muteLocalAudioStream(true);
      muteLocalVideoStream(true);
    }
    context_.notification().onStartCall(this);
  } else if (mode == Config::kEchoTest) {
    // An echo test has no join command to bring a start time, so the steady clock supplies it; a
    // call takes joinTs from the command further down.
    joinTime_ = commons::steady_now_ms();
  }
  callState_ = mode;
  if (cmd) {
    joinTime_ = cmd->joinTs;
    channelName_ = cmd->channelName;
    joinInfo_ = cmd->info;
    callId_ = commons::uuid();
    cid_ = 0;
    uid_ = cmd->uid;
    syncDataSet_->clear();
    log(log_info, "***CALL BEGIN: appid:'%s' cname:'%s' info:'%s' sid:'%s'", maskAppId(context_.appId()).c_str(),
        channelName_.c_str(), joinInfo_.c_str(), callId_.c_str());
    realChannel_ = true;
  } else {
    realChannel_ = false;
  }
  // Taken before the two managers are made, so that their constructors already find the media
  // engine. The matching release is in cleanupContext.
  addMediaEngineRef();
  const RtcObjectMakers& makers = rtcObjectMakers();
  // Each replacement is in place before the object it replaces goes.
  std::unique_ptr<IPeerManager> peers(makers.peerManager ? makers.peerManager(*this, offlinePeerStates_.get())
                                                         : nullptr);
  peerManager_.swap(peers);
  peers.reset();
  std::unique_ptr<CallManager> manager = std::make_unique<CallManager>(*this);
  callManager_.swap(manager);
  manager.reset();
}

// Undoes prepareContext: the call manager goes before the peer manager, and the media engine
// reference is given up after both.
void CallContext::cleanupContext(Config::CallMode mode) {
  callManager_.reset();
  peerManager_.reset();
  delMediaEngineRef();
  // Streams created for one call do not outlive it.
  context_.dataStreams().reset();
  clear();
  // The state is idle before the handlers below hear of the end, so whoever looks at it from there
  // no longer sees a call.
  callState_ = Config::kIdle;
  if (mode == Config::kInCall) {
    context_.notification().onEndCall(this);
    if (seiEncoder_) seiEncoder_->clear();
    log(log_info, "***CALL END");
  } else {
    context_.notification().onStopEchoTest();
    log(log_info, "***ECHO TEST END");
  }
  muteLocalAudioStream(false);
  muteLocalVideoStream(false);
  // Reset quietly: nobody hears these as changes.
  CallParameterCollection& p = *parameters_;
  p.audio.paused.value = false;
  p.audio.mutePeers.value = false;
  p.audio.mutePeer.value = commons::cjson::JsonWrapper();
  p.video.mutePeers.value = false;
  p.video.mutePeer.value = commons::cjson::JsonWrapper();
  p.video.setRemoteVideoStream.value = commons::cjson::JsonWrapper();
  p.video.setRemoteDefaultVideoStreamType.value = 0;
  p.misc.encryptionMasterKey.value.clear();
  if (offlinePeerStates_) offlinePeerStates_->clear();
  // The audio values above changed without telling anyone, so the audio status is announced once
  // here, after all of them are back at their defaults.
  onAudioStatusChanged();
  doLastmileTest(p.network.lastmileTest.value);
}

// Resets what belongs to one call or test. It runs at both ends, before a start fills the fields
// and after a stop, and leaves callState_ to its callers.
void CallContext::clear() {
  rtt_ = 0;
  cid_ = 0;
  uid_ = 0;
  joinTime_ = 0;
  linkUp_ = false;
  linkCameUp_ = false;
  communicationMode_ = false;
  becameBroadcaster_ = false;
  channelName_.clear();
  callId_.clear();
  prevUnterminatedSid_.clear();
  prevFailedSid_.clear();
  syncDataSet_->clear();
  channelCreated_ = -1;
  connectionState_ = kConnectionNormal;
}

// ---- Accessors ---------------------------------------------------------------------------------

ICallManager* CallContext::getICallManager() { return callManager_.get(); }

// Not null during an echo test either if the manager has a reporter; callers that mean a real call
// must check the state too.
ICallReporter* CallContext::getICallReporter() { return callManager_ ? callManager_->reporter() : nullptr; }

// The encoder is made on the first layout and kept until the context goes; the end of a call only
// clears it. The pointer published for the encoder thread therefore stays valid across calls.
void CallContext::setSeiInfo(protocol::CmdSeiLayout& cmd) {
  if (!seiEncoder_) {
    const RtcObjectMakers& makers = rtcObjectMakers();
    if (makers.seiEncoder) seiEncoder_.reset(makers.seiEncoder(*this));
    if (!seiEncoder_) {
      log(log_warning, "no SEI encoder: compositing layout ignored");
      return;
    }
    // Release here pairs with the acquire in getSeiInfo: a thread that sees the pointer also sees
    // the finished encoder.
    seiEncoderView_.store(seiEncoder_.get(), std::memory_order_release);
  }
  seiEncoder_->setSeiInfo(cmd);
}

// Asked from the media engine's encoder thread, so it reads the atomic view and not seiEncoder_.
// An extended event handler is asked first and wins if it returns true with data; its bytes are
// copied, since the buffer is the host's. Otherwise the encoder fills the result, which stays
// empty when there is none.
std::vector<uint8_t> CallContext::getSeiInfo() {
  RtcEngineNotification& notification = context_.notification();
  if (notification.isExHandler()) {
    const unsigned char* data = nullptr;
    int length = 0;
    IRtcEngineEventHandlerEx* host = notification.getEventHandler();
    if (host && host->onQuerySeiInfo(&data, &length) && data && length > 0) {
      return std::vector<uint8_t>(data, data + length);
    }
  }
  std::vector<uint8_t> bytes;
  if (SeiEncoder* encoder = seiEncoderView_.load(std::memory_order_acquire)) encoder->encode(bytes);
  return bytes;
}

// Works from the given context and uses no call state, so a rating can be sent after its call has
// ended.
int CallContext::sendCallRating(RtcContext& context, const std::string& callId, int rating,
                                const std::string& description) {
  IApiCallReporter* reporter = context.getApiCallReporter();
  if (!reporter) {
    log(log_error, "call rating not sent: no call reporter");
    return -4;
  }
  return reporter->sendCallRating(callId, rating, description);
}

ICallStat* CallContext::getICallStat() { return callManager_ ? callManager_->getCallStat() : nullptr; }

int CallContext::networkType() const {
  NetworkMonitor* monitor = context_.networkMonitor();
  return monitor ? monitor->networkInfo().network_type : 0;
}

bool CallContext::unifiedCommunication() const {
  return communicationMode_ || parameters_->misc.forceUnifiedCommunicationMode.value;
}

bool CallContext::audioQualityIndication() const { return parameters_->misc.audioQualityIndication.value; }

bool CallContext::transportQualityIndication() const { return parameters_->misc.transportQualityIndication.value; }

// Without a call manager there is nowhere to keep the code, and it is dropped.
void CallContext::cacheCallStatError(int code) {
  ICallStat* stat = getICallStat();
  if (stat) stat->cacheError(code);
}

// ---- What the lookup client reads ---------------------------------------------------------------

const std::string& CallContext::appId() const { return context_.appId(); }

commons::io_engine_factory* CallContext::ioFactory() { return context_.ioEngineFactory(); }

commons::io_engine_base* CallContext::ioEngine() { return context_.ioEngine(); }

std::unique_ptr<commons::dns_parser> CallContext::queryDns(void* owner, const std::string& name,
                                                           DnsCallback&& callback, bool cached) {
  return context_.queryDns(owner, name, std::move(callback), cached);
}

// With no network monitor the answer is false, so the network is then not treated as IPv6-only.
bool CallContext::ipv6Only() const {
  NetworkMonitor* monitor = context_.networkMonitor();
  return monitor && monitor->networkInfo().ipv6_only();
}

void CallContext::updateIpv6Prefix(const std::string& ipv6Text) {
  NetworkMonitor* monitor = context_.networkMonitor();
  if (monitor) monitor->updateIpv6Prefix(ipv6Text);
}

std::vector<std::string> CallContext::vocsList() const { return parameters_->network.vocsList.value; }

uint16_t CallContext::vocsPort() const { return parameters_->network.vocsPort.value; }

std::vector<std::string> CallContext::vosList() const { return parameters_->network.vosList.value; }

uint16_t CallContext::vosPort() const { return parameters_->network.vosPort.value; }

// There is one handler slot, and the newest registration takes it together with the ownership.
void CallContext::setRenewChannelKeyHandler(const void* owner, std::function<void(const std::string&)>&& handler) {
  renewKeyOwner_ = owner;
  parameters_->network.renewChannelKey.connect(this, std::move(handler));
}

void CallContext::clearRenewChannelKeyHandler(const void* owner) {
  // Only the current owner may disconnect. If A registers and then B, a late clear from A finds B
  // as owner and leaves B's handler in place. The null test matters because the stored owner is
  // null while nobody is registered.
  if (!owner || owner != renewKeyOwner_) return;
  renewKeyOwner_ = nullptr;
  parameters_->network.renewChannelKey.disconnect();
}

// The first reference creates the media engine and later ones share it. The count rises even when
// no maker is set and the engine stays null, so each add still needs its release.
void CallContext::addMediaEngineRef() {
  ++mediaEngineRefs_;
  log(log_info, "addRef of media engine, ref=%d", mediaEngineRefs_);
  const RtcObjectMakers& makers = rtcObjectMakers();
  if (!mediaEngine_ && makers.mediaEngine) mediaEngine_.reset(makers.mediaEngine(*this));
}

void CallContext::delMediaEngineRef() {
  --mediaEngineRefs_;
  log(log_info, "delRef of media engine, ref=%d", mediaEngineRefs_);
  // A release too many takes the count from 0 to -1; putting it back to 0 lets the next add start
  // at 1 again.
  if (mediaEngineRefs_ <= 0) {
    mediaEngine_.reset();
    mediaEngineRefs_ = 0;
  }
}

}  // namespace rtc
}  // namespace tavro
