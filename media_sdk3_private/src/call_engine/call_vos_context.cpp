/*
 * Answers a media-server link's questions about its call, and passes on what the link receives, by
 * forwarding to the CallContext it was built with. Engine and call queries go straight to that
 * context or to its RtcContext. Received packets and counters go to the call manager, the media
 * engine or the call's statistics and reporter, and peer questions go through peerTable(). The
 * targets that may be absent are looked up again at each call and not stored here; when one is
 * null the input is dropped or a neutral value comes back. The one piece of state kept here is the
 * configuration copy that config() refills.
 */
#include "call_engine/call_vos_context.h"

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/peer_manager.h"
#include "call_engine/sent_packet_caches.h"
#include "call_engine/sync_data_set.h"
#include "common/io_engine.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_engine_notification.h"
#include "main/rtc_parameters.h"

namespace tavro {
namespace rtc {

// ---- Engine --------------------------------------------------------------------------------------

commons::io_engine_factory* CallVosContext::ioFactory() { return call_.ioFactory(); }
commons::io_engine_base* CallVosContext::ioEngine() { return call_.ioEngine(); }
std::shared_ptr<commons::port_allocator> CallVosContext::portAllocator() { return call_.portAllocator(); }
const commons::socks5_client* CallVosContext::proxyServer() const { return call_.proxyServer(); }

std::unique_ptr<commons::timer_base> CallVosContext::createTimer(std::function<void()>&& fn, uint64_t ms) {
  // The interval must fit unsigned long, which is 32 bits wide on some platforms: at most
  // 4294967295 ms there, about 49 days.
  return call_.rtcContext().createTimer(std::move(fn), static_cast<unsigned long>(ms));
}

bool CallVosContext::ipv6Only() const { return call_.ipv6Only(); }

std::string CallVosContext::localAddressText() const {
  NetworkMonitor* monitor = call_.rtcContext().networkMonitor();
  // Without a monitor no address is known, and the answer is an empty text.
  if (!monitor) return std::string();
  const auto& info = monitor->networkInfo();
  // The address family follows the call's ipv6Only() alone. There is no fall-back to the other
  // family when the chosen text is empty.
  return call_.ipv6Only() ? info.ipv6 : info.ipv4;
}

std::string CallVosContext::sdkVersion() const { return RtcEngine::kSdkVersion; }
std::string CallVosContext::deviceId() const { return call_.rtcContext().deviceId(); }
void CallVosContext::onError(int code, const char* message) { call_.rtcContext().notification().onError(code, message); }

void CallVosContext::onWarning(int code, const char* message) {
  call_.rtcContext().notification().onWarning(code, message);
}

int CallVosContext::setParameters(const std::string& json, bool cache, bool suppressNotification) {
  // The text is handed over as a C string, so a zero byte inside json would end it early. The
  // registry's result goes back unchanged.
  return call_.rtcContext().parameters().onSetParameters(json.c_str(), cache, suppressNotification);
}

// ---- Call ----------------------------------------------------------------------------------------

uint32_t CallVosContext::cid() const { return call_.cid(); }
uint32_t CallVosContext::uid() const { return call_.uid(); }
const std::string& CallVosContext::channelName() const { return call_.channelName(); }
const std::string& CallVosContext::callId() const { return call_.callId(); }
const std::string& CallVosContext::joinInfo() const { return call_.joinInfo(); }
const std::string& CallVosContext::loginDetail() const { return call_.loginDetail(); }
uint32_t CallVosContext::joinStartTime() const { return call_.joinStartTime(); }
int CallVosContext::networkType() const { return call_.networkType(); }
// Despite the name this is the call's callState as a plain number, so renumbering those states
// changes what the link reads.
int CallVosContext::callMode() const { return static_cast<int>(call_.callState()); }
int CallVosContext::connectionState() const { return call_.connectionState(); }
void CallVosContext::setConnectionState(int state) { call_.setConnectionState(state); }
bool CallVosContext::unifiedCommunication() const { return call_.unifiedCommunication(); }
bool CallVosContext::perUserMediaOnly() const {
  // The media engine's collection registers its keys with the call's parameters.
  config::IParameter* p = call_.rtcContext().parameters().getParameter("che.audio.per_user_only");
  config::AnyValue v;
  // The order of the tests matters: p is checked before it is used, and boolValue is read only
  // after getValue() succeeded and the type is known to be bool. A missing key, a failed read or
  // another type, such as an integer 1, gives false.
  return p != nullptr && p->getValue(v) && v.type == config::AnyValue::TYPE_BOOL && v.value.boolValue;
}
void CallVosContext::onClientRoleChanged(int role) { call_.onClientRoleChanged(role); }

// Refills config_ and returns a reference to it, so an earlier reference changes with the next
// call. A caller that holds one with audioMuteMe false will read true through it once the user is
// muted and config() runs again; to compare old with new, copy first.
const VosLinkConfig& CallVosContext::config() const {
  const CallParameterCollection& p = call_.parameters();
  // The const method writes this member, hence the mutable in the header. Two threads calling
  // config() at once would race on it.
  VosLinkConfig& c = config_;
  c.channelProfile = call_.channelProfile();
  c.clientRole = call_.clientRole();
  // The role is read from two places: the number above comes from the context, this text from
  // value2 of the clientRole parameter.
  c.clientRoleText = p.misc.clientRole.value2;
  c.dualStreamMode = p.misc.dualStreamMode.value;
  c.forceUnifiedCommunication = p.misc.forceUnifiedCommunicationMode.value;
  c.videoBitrateLimit = p.video.bitrateLimit.value;
  c.audioEnabled = p.audio.enabled.value;
  c.audioPaused = p.audio.paused.value;
  c.audioMuteMe = p.audio.muteMe.value;
  c.videoEnabled = p.video.enabled.value;
  c.videoMuteMe = p.video.muteMe.value;
  // Only whether the list is empty is passed on, not its entries.
  c.vosListEmpty = p.network.vosList.value.empty();
  return c;
}

// ---- Data set ------------------------------------------------------------------------------------

uint32_t CallVosContext::dataSetVersion() const { return call_.syncDataSet().version(); }
uint32_t CallVosContext::subscribedStreams() const { return call_.syncDataSet().streamBits(); }
std::string CallVosContext::generateDataset(uint32_t* flags) const { return call_.syncDataSet().generateDataset(flags); }

CallSignalCollection& CallVosContext::signals() { return call_.signals(); }

// ---- The call manager's receive inputs -----------------------------------------------------------

int CallVosContext::onRecvAudioPacket(audio_packet_t& p) {
  CallManager* m = call_.callManager();
  // With no manager the packet is dropped and the link gets a plain 0, not an error code.
  return m ? m->onRecvAudioPacket(p) : 0;
}

int CallVosContext::onRecvVideoPacket(video_packet_t& p) {
  CallManager* m = call_.callManager();
  return m ? m->onRecvVideoPacket(p) : 0;
}

void CallVosContext::onRecvStreamMessagePacket(data_stream_packet_t& p) {
  if (CallManager* m = call_.callManager()) m->onRecvStreamMessagePacket(p);
}

void CallVosContext::onRecvStreamMessageRexferredPacket(data_stream_rexferred_packet_t& p) {
  if (CallManager* m = call_.callManager()) m->onRecvStreamMessageRexferredPacket(p);
}

void CallVosContext::onRecvBroadcastPacket(rtc_packet_t& p, bool flag) {
  if (CallManager* m = call_.callManager()) m->onRecvBroadcastPacket(p, flag);
}

void CallVosContext::onRecvBroadcastPacket3(broadcast_packet_t& p) {
  if (CallManager* m = call_.callManager()) m->onRecvBroadcastPacket3(p);
}

void CallVosContext::onRecvVideoRtcpPacket(uint32_t uid, std::string& rtcp, bool fromVos) {
  // RTCP bypasses the call manager and goes to the media engine. The text is passed as a mutable
  // reference, so do not count on it being unchanged afterwards.
  if (MediaEngine* media = call_.mediaEngine()) media->onRecvVideoRtcpPacket(uid, rtcp, fromVos);
}

void CallVosContext::refreshRtt() {
  if (CallManager* m = call_.callManager()) m->refreshRtt();
}

void CallVosContext::addBroadcastBytesReceived(uint32_t bytes) {
  // The first argument is the direction: true here for received bytes, false in
  // addBroadcastBytesSent().
  if (ICallStat* stat = call_.getICallStat()) stat->addBroadcastBytes(true, bytes);
}

void CallVosContext::addBroadcastBytesSent(uint32_t bytes) {
  if (ICallStat* stat = call_.getICallStat()) stat->addBroadcastBytes(false, bytes);
}

void CallVosContext::setEventCounter(int id, int value) {
  // A value set while there is no reporter is lost; nothing here keeps it for later.
  if (ICallReporter* reporter = call_.getICallReporter()) reporter->setEventCounter(id, value);
}

void CallVosContext::requestSwitchVideoStream(uint32_t uid, int streamType) {
  if (MediaEngine* media = call_.mediaEngine()) {
    // The cast checks no range, so streamType must already be one of the VIDEO_STREAM_TYPE values.
    media->requestSwitchVideoStream(uid, static_cast<video_packet_t::VIDEO_STREAM_TYPE>(streamType));
  }
}

// ---- The retransmission service's caches and the bridge's rate ----------------------------------

AudioPacketCache* CallVosContext::sentAudioCache() {
  CallManager* m = call_.callManager();
  // Null covers three cases: no call manager, no cache in it, or a cache of another class, for
  // which dynamic_cast gives null. The caller must test the result.
  return m ? dynamic_cast<AudioPacketCache*>(m->audioPacketCache()) : nullptr;
}

VideoPacketCache* CallVosContext::sentVideoCache() {
  CallManager* m = call_.callManager();
  // Null in the same three cases as sentAudioCache().
  return m ? dynamic_cast<VideoPacketCache*>(m->videoPacketCache()) : nullptr;
}

DataStreamPacketCache* CallVosContext::sentDataStreamCache() {
  CallManager* m = call_.callManager();
  return m ? dynamic_cast<DataStreamPacketCache*>(m->dataStreamPacketCache()) : nullptr;
}

void CallVosContext::setActualSendBitrate(int a, int b) {
  if (MediaEngine* media = call_.mediaEngine()) media->setActualSendBitrate(a, b);
}

// ---- The peer table ------------------------------------------------------------------------------

IVosPeers* CallVosContext::peerTable() const {
  IPeerManager* table = const_cast<CallContext&>(call_).getIPeerManager();
  // Null when the call has no peer manager or when its vosPeers() is null. The peer methods below
  // test for it, so neither case needs handling by the link.
  return table ? table->vosPeers() : nullptr;
}

bool CallVosContext::isPeerOnline(uint32_t uid) const {
  IVosPeers* peers = peerTable();
  // Without a table each uid counts as offline.
  return peers && peers->isPeerOnline(uid);
}

bool CallVosContext::getAudioResendList(const audio_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) {
  IVosPeers* peers = peerTable();
  // Without a table the result is false and out keeps what the caller had in it.
  return peers && peers->getAudioResendList(p, lastSeq, out);
}

int CallVosContext::getPeerExpectedVideoStreamType(uint32_t uid, int& type) const {
  IVosPeers* peers = peerTable();
  // Without a table the result is 0 and type is not written, so the caller must initialise it: a
  // type set to 1 beforehand is still 1 afterwards.
  return peers ? peers->getPeerExpectedVideoStreamType(uid, type) : 0;
}

int CallVosContext::getPeerStreamSubscriptions(uint32_t uid, unsigned& bits) const {
  IVosPeers* peers = peerTable();
  // As above, bits is left untouched when there is no table.
  return peers ? peers->getPeerStreamSubscriptions(uid, bits) : 0;
}

void CallVosContext::syncStreamMessage(const protocol::PStreamMessageSync& sync) {
  // A sync that arrives before the table exists is dropped and not replayed later.
  if (IVosPeers* peers = peerTable()) peers->syncStreamMessage(sync);
}

void CallVosContext::updateUsersStreamInfo(const protocol::PUsersStreamInfoRes& res, uint64_t serverTs,
                                           uint64_t pingTs) {
  // The two times have the same type, so the compiler will not notice a swap: serverTs goes first,
  // then pingTs.
  if (IVosPeers* peers = peerTable()) peers->updateUsersStreamInfo(res, serverTs, pingTs);
}

void CallVosContext::dropUsersNotListed(const protocol::PUsersStreamInfoRes& res, uint64_t loginMs) {
  if (IVosPeers* peers = peerTable()) peers->dropUsersNotListed(res, loginMs);
}

void CallVosContext::onVosRttUpdated(int rtt) {
  if (IVosPeers* peers = peerTable()) peers->onVosRttUpdated(rtt);
}

int CallVosContext::setPeerDelay(uint32_t uid, uint16_t delay) {
  IVosPeers* peers = peerTable();
  // With no table the delay is not remembered for one that appears later, and the result is 0.
  return peers ? peers->setPeerDelay(uid, delay) : 0;
}

}  // namespace rtc
}  // namespace tavro
