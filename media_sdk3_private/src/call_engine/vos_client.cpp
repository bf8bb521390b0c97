#include "call_engine/vos_client.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "common/io_engine.h"
#include "common/json_wrapper.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"

namespace tavro {
namespace rtc {

namespace {

using commons::log;
using commons::log_debug;
using commons::log_error;
using commons::log_info;
using commons::log_warning;
using commons::ip::sockaddr_t;

// The tuning keys a media server may set through PTestCommand. Keys, secrets, server lists,
// proxies and log settings are never on it: a datagram must not be able to redirect the call,
// read its traffic or silence its logs.
const char* const kTestCommandKeys[] = {
    "rtc.video.bitrate_limit",       "rtc.audio.dtx",
    "rtc.audio.frames_per_packet",   "rtc.audio.interleaves_per_packet",
    "rtc.min_playout_delay",         "rtc.audio_quality_indication",
    "rtc.transport_quality_indication", "rtc.video.prefer_frame_rate",
};

bool isTestCommandKey(const char* key) {
  if (key == nullptr) return false;
  for (const char* allowed : kTestCommandKeys) {
    if (std::strcmp(allowed, key) == 0) return true;
  }
  return false;
}

}  // namespace

constexpr uint64_t VosClient::kKeepAliveMs;
constexpr uint64_t VosClient::kLoginRetryMs;
constexpr int VosClient::kLoginRequests;
constexpr uint64_t VosClient::kSyncMs;
constexpr uint64_t VosClient::kRoleChangeMs;
constexpr int VosClient::kRoleChangeRepeats;
constexpr int32_t VosClient::kLostAfterMs;
constexpr uint64_t VosClient::kPingEveryMs;
constexpr int32_t VosClient::kSilentPingMs;
constexpr uint64_t VosClient::kSwitchGapMs;
constexpr int VosClient::kSocketBuffer;
constexpr uint32_t VosClient::kLongReceiveBatchMs;
constexpr uint32_t VosClient::kLateReadMs;
constexpr int64_t VosClient::kSenderBoundBytesPerSecond;
constexpr int64_t VosClient::kLongWindowBufferBytes;
constexpr int64_t VosClient::kLongestWindowBufferBytes;
constexpr uint32_t VosClient::kLongestReceiveBatchMs;
constexpr int VosClient::kVideoWireOverhead;
constexpr int VosClient::kBroadcastWireOverhead;

template <typename P>
void VosClient::bindHandler(void (VosClient::*method)(P&)) {
  m_handlers[P::URI] = commons::bind_handler<P>([this, method](P& p, const sockaddr_t*, bool) { (this->*method)(p); });
}

template <typename P>
void VosClient::bindQos(void (VosQos::*method)(const P&)) {
  m_handlers[P::URI] = commons::bind_handler<P>([this, method](P& p, const sockaddr_t*, bool) { (m_qos.*method)(p); });
}

VosClient::VosClient(IVosCallContext& call, IVosLinkOwner& owner, int linkIndex)
    : m_context(call), m_controller(owner), m_linkIndex(linkIndex), m_handlers(10), m_qos(call, linkIndex) {
  if (commons::io_engine_factory* factory = m_context.ioFactory()) {
    if (factory->make_udp_server && m_context.ioEngine()) {
      m_udp.reset(factory->make_udp_server(m_context.ioEngine(), nullptr));
    }
  }
  if (m_udp) {
    std::shared_ptr<commons::port_allocator> allocator = m_context.portAllocator();
    m_udp->set_port_allocator(allocator);
    m_udp->set_proxy_server(m_context.proxyServer());
  }

  bindHandler(&VosClient::onLoggedIn);
  bindHandler(&VosClient::onPong);
  bindHandler(&VosClient::onAudioData);
  bindHandler(&VosClient::onVideoData3);
  bindHandler(&VosClient::onVideoRexferRes4);
  bindHandler(&VosClient::onVideoDataHigh);
  bindHandler(&VosClient::onVideoDataLow);
  bindHandler(&VosClient::onVideoDataMedium);
  bindHandler(&VosClient::onDataStreamMessage);
  bindHandler(&VosClient::onDataStreamMessageUnreliable);
  bindHandler(&VosClient::onDataStreamMessageRexferred);
  bindHandler(&VosClient::onDataStreamMessageSync);
  bindHandler(&VosClient::onAudioDataRexfer);
  bindHandler(&VosClient::onVideoSwitchStream);
  bindQos(&VosQos::onSpeakerStat);
  bindQos(&VosQos::onVideoSpeakerStat);
  bindQos(&VosQos::onPresenterStat);
  bindHandler(&VosClient::onBroadcast);
  bindHandler(&VosClient::onBroadcast3);
  bindHandler(&VosClient::onVideoBitrateRes);
  bindHandler(&VosClient::onVideoStreamSwitchRes);
  bindHandler(&VosClient::onVideoStreamSubscription);
  bindHandler(&VosClient::onTestCommand);
  bindHandler(&VosClient::onAudioRexferRes3);
  bindHandler(&VosClient::onTavroRTCPToClient);
  bindHandler(&VosClient::onClientRoleChangeRes);
  bindHandler(&VosClient::onUserNotificationRes);
  bindHandler(&VosClient::onUsersStreamInfoRes);
  // The server's requests for our own media: the retransmission service.
  bindHandler(&VosClient::onAudioRexferReq);
  bindHandler(&VosClient::onVideoRexferReq4);
  bindHandler(&VosClient::onDataStreamMessageNak);

  CallSignalCollection& signals = m_context.signals();
  signals.leaveChannelSignal.connect(this, &VosClient::onLeaveChannel);
  signals.dataSetChangedSignal.connect(this, &VosClient::syncDataset);
  signals.communicationModeSignal.connect(this, &VosClient::initializeVideoResender);
  updateSubscribedStreams();
  log(log_info, "[ch%d] vos initialized", m_linkIndex);
}

VosClient::~VosClient() {
  disconnect_all();
  leave(20);
  log(log_info, "[ch%d] vos destroyed", m_linkIndex);
  m_loginTimer.reset();
  m_keepAliveTimer.reset();
  m_syncTimer.reset();
  m_roleChangeTimer.reset();
  m_rexferTimer.reset();
  m_rexferWindowTimer.reset();
  m_pacer.reset();
  clearPending();
  if (m_udp) m_udp->close();
  m_udp.reset();
}

bool VosClient::udpBound() const { return m_udp && m_udp->binded(); }

sockaddr_t VosClient::localAddress() const { return m_udp ? m_udp->local_address() : sockaddr_t(); }

bool VosClient::isBroadcastStyle() const {
  const VosLinkConfig& c = m_context.config();
  return m_context.unifiedCommunication() || c.forceUnifiedCommunication || c.channelProfile == 1;
}

// The implicit-join comparison: same family; IPv4 address and port; IPv6 address, flow word and
// port.
bool VosClient::fromServer(const sockaddr_t& from) const {
  if (from.family() != m_serverAddress.family()) return false;
  if (from.is_ipv4()) {
    return from.sin.sin_addr.s_addr == m_serverAddress.sin.sin_addr.s_addr && from.sin.sin_port == m_serverAddress.sin.sin_port;
  }
  if (from.is_ipv6()) {
    return std::memcmp(&from.sin6.sin6_addr, &m_serverAddress.sin6.sin6_addr, sizeof(in6_addr)) == 0 &&
           from.sin6.sin6_flowinfo == m_serverAddress.sin6.sin6_flowinfo &&
           from.sin6.sin6_port == m_serverAddress.sin6.sin6_port;
  }
  return false;
}

int VosClient::send(const commons::packet& p) {
  if (!m_udp || !m_udp->binded()) return kErrNotJoined;
  return m_udp->send_message(m_serverAddress, p);
}

int VosClient::send(const commons::packet& p, size_t& sent) {
  sent = 0;
  if (!m_udp || !m_udp->binded()) return kErrNotJoined;
  return m_udp->send_message(m_serverAddress, p, sent);
}

std::unique_ptr<commons::timer_base> VosClient::makeTimer(void (VosClient::*tick)(), uint64_t ms) {
  return m_context.createTimer([this, tick]() { (this->*tick)(); }, ms);
}

void VosClient::emitVosEvent(uint32_t code, uint32_t value) {
  m_joined = code == kEventJoined;
  m_qos.reset();
  signal::VosEventData event;
  event.client = this;
  event.join_count = m_joinCount;
  event.elapsed = static_cast<uint32_t>(commons::steady_now_ms() - m_joinStartTs);
  event.code = code;
  event.value = value;
  m_context.signals().vosEventSignal.emit(event);
}

// ---- Session -----------------------------------------------------------------------------------

int VosClient::join(const sockaddr_t& server, const std::string& ticket, int attempts) {
  if (m_joined) return kErrNotAllowed;
  m_serverAddress = server;
  m_ticket = ticket;
  m_joinAttempts = attempts;
  m_joinStartTs = commons::steady_now_ms();
  return join(-1);
}

int VosClient::join(int attempts) {
  if (m_joined) return kErrNotAllowed;
  if (attempts > 0) {
    m_joinAttempts = attempts;
  } else if (m_joinAttempts < 1) {
    return kErrNoAttempts;
  }
  if (m_context.callMode() == 1 && m_context.config().vosListEmpty && m_ticket.empty()) {
    log(log_error, "[ch%d] invalid ticket to login", m_linkIndex);
    return kErrInvalidTicket;
  }
  if (m_udp && !m_udp->binded()) {
    int family = m_context.ipv6Only() ? AF_INET6 : AF_INET;
    bool ok = m_udp->bind(
        [this](commons::udp_server_base* s, const sockaddr_t& from, commons::unpacker& u, uint16_t type, uint16_t uri) {
          onPacket(s, from, u, type, uri);
        },
        family, std::string(), 0, 1);
    if (!ok) {
      log(log_error, "[ch%d] cannot bind to socket, err=%d", m_linkIndex, errno);
      return kErrBind;
    }
    if (m_udp->set_socket_buffer_size(kSocketBuffer) == -105) m_udp->set_socket_buffer_size(kSocketBuffer / 2);
    const int granted = m_udp->receive_buffer_size();
    m_receiveBatchMs = receiveWindowFor(granted, m_context.perUserMediaOnly());
    m_udp->set_receive_batch(m_receiveBatchMs);
    log(log_info, "[ch%d] receive buffer %d bytes: the socket is read at most every %u ms while media flows",
        m_linkIndex, granted, static_cast<unsigned>(m_receiveBatchMs));
  }
  m_qos.reset();
  int result = sendLoginRequest();
  --m_joinAttempts;
  return result;
}

int VosClient::sendLoginRequest() {
  int mode = m_context.connectionState();
  if (mode == 2) {
    if (!m_loginTimer) {
      m_loginRetries = kLoginRequests;
      m_loginTimer = makeTimer(&VosClient::onLoginTimer, kLoginRetryMs);
    }
  } else if (mode != 1) {
    return kErrNoLogin;
  }

  const VosLinkConfig& c = m_context.config();
  protocol::PLoginVos_v7 login;
  login.cid = m_context.cid();
  login.uid = m_context.uid();
  login.proto = protocol::PLoginVos_v7::kProtocolVersion;
  login.ts = commons::wall_now_ms();
  login.ticket = m_ticket;
  auto& d = login.detail;
  d[1] = m_context.sdkVersion();
  if (m_context.networkType() != -1) d[2] = commons::network_type_name(m_context.networkType());
  std::string device = m_context.deviceId();
  if (!device.empty()) d[3] = device.size() > 63 ? device.substr(0, 64) : device;
  std::string local = m_context.localAddressText();
  if (!local.empty()) d[4] = local;
  d[5] = m_context.callId();
  if (c.videoBitrateLimit > 0) d[10] = "{\"bitrateLimit\":" + std::to_string(c.videoBitrateLimit) + "}";
  d[13] = "6";
  uint32_t streams = m_context.subscribedStreams();
  d[11] = std::to_string(streams);
  if (c.channelProfile == 0 || c.channelProfile == 2) {
    d[12] = "0";
  } else if (c.channelProfile == 1 && (c.clientRole == 1 || c.clientRole == 2)) {
    d[12] = std::to_string(c.clientRole + (c.dualStreamMode ? 2 : 0));
  }
  d[14] = m_context.channelName();
  if (!m_context.joinInfo().empty()) d[15] = m_context.joinInfo();
  if (!m_context.loginDetail().empty()) d[16] = m_context.loginDetail();
  if (!c.clientRoleText.empty()) d[17] = c.clientRoleText;
  uint32_t version = m_context.dataSetVersion();
  d[18] = std::to_string(version);
  uint32_t flags = 0;
  std::string dataset = m_context.generateDataset(&flags);
  if ((flags & 4) != 0 && !dataset.empty()) d[19] = dataset;

  log(log_info, "[ch%d] Login VOS (proto:%d, cid:%u, uid:%u, ts:%llu, ticket size:%u ds:%d stream:%s) %d: %s",
      m_linkIndex, static_cast<int>(login.proto), login.cid, login.uid, static_cast<unsigned long long>(login.ts),
      static_cast<unsigned>(m_ticket.size()), static_cast<int>(version), formatSubscribedStreams(streams).c_str(),
      m_joinAttempts, commons::ip::to_string(m_serverAddress).c_str());
  return send(login);
}

void VosClient::onLoginTimer() {
  if (!m_joined) {
    --m_loginRetries;
    if (m_loginRetries > 0) {
      sendLoginRequest();
      return;
    }
  }
  m_loginTimer.reset();
  m_loginRetries = 0;
}

int VosClient::leave(int) {
  if (!m_joined) return kErrNotJoined;
  sendQuitReq();
  m_joinCount = 0;
  m_loggedInBefore = false;
  m_usersListDue = false;
  m_joined = false;
  m_awaitingPong = false;
  m_qos.reset();
  return 0;
}

int VosClient::sendQuitReq() {
  if (!m_joined) return kErrNotJoined;
  protocol::PQuitVos quit;
  quit.cid = m_context.cid();
  quit.uid = m_context.uid();
  send(quit);
  return send(quit);
}

void VosClient::quit() {
  m_loginTimer.reset();
  m_loginRetries = 0;
  if (m_udp) m_udp->close();
}

void VosClient::readPending() {
  if (m_udp && m_joined) m_udp->read_pending();
}

void VosClient::onLeaveChannel() {
  m_keepAliveTimer.reset();
  leave(11);
}

bool VosClient::isActive() const { return (m_context.subscribedStreams() & 7u) != 0; }

int VosClient::getBitrateLimitation() const {
  int limit = m_context.config().videoBitrateLimit;
  return limit > 0 ? limit : -1;
}

std::string VosClient::formatSubscribedStreams(uint32_t bits) {
  std::string text = (bits & 1u) ? "+A" : "-A";
  if (bits & 6u) {
    text += "+V";
    if (bits & 2u) text += "L";
    if (bits & 4u) text += "H";
  } else {
    text += "-V";
  }
  return text;
}

void VosClient::onPacket(commons::udp_server_base* socket, const sockaddr_t& from, commons::unpacker& u, uint16_t,
                         uint16_t uri) {
  // Only the server this link logs in to may talk to it: a datagram from anyone else would
  // otherwise inject media, end the session or change parameters.
  if (!fromServer(from)) {
    if (m_strangers.count(commons::steady_now_ms()) && commons::debug_log_on()) {
      log(log_debug, "[ch%d] dropped uri %d from %s: not the link's server; %llu dropped since the last line, %llu in all",
          m_linkIndex, static_cast<int>(uri), commons::ip::to_string(from).c_str(),
          static_cast<unsigned long long>(m_strangers.since_last_line()),
          static_cast<unsigned long long>(m_strangers.total()));
    }
    return;
  }
  // The datagram's own arrival: a batched read hands it on later.
  m_lastRxUs = socket ? socket->arrival_us() : static_cast<int64_t>(commons::steady_now_ms()) * 1000;
  m_lastRxTs = static_cast<uint64_t>(m_lastRxUs / 1000);
  // A server that already sends media or pongs accepted the login even if its answer was lost.
  if (!m_joined && uri != protocol::PLoginVosRes_v3::URI) onJoinSuccess();

  switch (uri) {
    case protocol::PAudioData_v2::URI: {
      audio_packet_t record;
      if (protocol::decodeAudioRecord(u, recvTs(), static_cast<uint32_t>(m_linkIndex), record)) {
        onAudioRecord(record, static_cast<uint16_t>(record.seq));
      } else {
        commons::log_dropped_packet(protocol::kVosServiceType, uri, u.length(), m_droppedRecords);
      }
      return;
    }
    case protocol::PVideoData3::URI: {
      video_packet_t record;
      if (protocol::decodeVideoRecord(u, recvTs(), static_cast<uint32_t>(m_linkIndex), record)) {
        onVideoRecord(record);
      } else {
        commons::log_dropped_packet(protocol::kVosServiceType, uri, u.length(), m_droppedRecords);
      }
      return;
    }
    case protocol::PVideoRexferRes4::URI: {
      video_packet_t record;
      if (protocol::decodeRexferVideoRecord(u, recvTs(), static_cast<uint32_t>(m_linkIndex), record)) {
        onVideoRexferRecord(record);
      } else {
        commons::log_dropped_packet(protocol::kVosServiceType, uri, u.length(), m_droppedRecords);
      }
      return;
    }
    case protocol::PAudioRexferRes_v3::URI: {
      // A batch of answers to our audio requests: decoded here like the other media, without the
      // table's indirection.
      protocol::PAudioRexferRes_v3 batch;
      batch.unmarshall(u);
      if (u.failed()) {
        commons::log_dropped_packet(protocol::kVosServiceType, uri, u.length(), m_droppedRecords);
      } else {
        onAudioRexferRes3(batch);
      }
      return;
    }
    default:
      break;
  }
  auto it = m_handlers.find(uri);
  if (it == m_handlers.end()) {
    // Counted, with one line per burst: a server (or a forged source) cannot flood the log.
    if (m_unknownUris.count(commons::steady_now_ms())) {
      log(log_warning, "unrecognized uri %d from server %s; %llu dropped since the last line, %llu in all",
          static_cast<int>(uri), commons::ip::to_string(from).c_str(),
          static_cast<unsigned long long>(m_unknownUris.since_last_line()),
          static_cast<unsigned long long>(m_unknownUris.total()));
    }
    return;
  }
  it->second(u, &from, true);
}

int64_t VosClient::handOnUs() const {
  return m_lastRxUs != 0 ? m_lastRxUs + static_cast<int64_t>(m_receiveBatchMs) * 1000 + kHandOnMarginUs : 0;
}

uint32_t VosClient::receiveWindowFor(int granted, bool perUserMediaOnly) {
  if (perUserMediaOnly && granted >= kLongestWindowBufferBytes) return kLongestReceiveBatchMs;
  return granted >= kLongWindowBufferBytes ? kLongReceiveBatchMs : kReceiveBatchMs;
}

int64_t VosClient::recvTs() const {
  return static_cast<int64_t>(m_lastRxTs != 0 ? m_lastRxTs : commons::steady_now_ms());
}

void VosClient::onLoggedIn(protocol::PLoginVosRes_v3& res) {
  int elapsed = static_cast<int>(static_cast<uint32_t>(commons::steady_now_ms()) - m_context.joinStartTime());
  int32_t skew = static_cast<int32_t>(static_cast<uint32_t>(res.server_ts) - static_cast<uint32_t>(commons::wall_now_ms()));
  log(log_info, "[ch%d] **VOS response to login request (res %u elapsed %d, server ts %llu, s-c:%d) from %s",
      m_linkIndex, res.result, elapsed, static_cast<unsigned long long>(res.server_ts), skew,
      commons::ip::to_string(m_serverAddress).c_str());
  auto wan = res.detail.find(1);
  m_controller.updateWanIp(wan != res.detail.end() ? wan->second : std::string(), IVocsClient::WAN_IP_VOS);
  if (m_controller.isRefreshNeeded()) {
    onJoinRetry();
  } else if (res.result != 0) {
    onJoinFailed(res.result);
  } else {
    onJoinSuccess();
  }
}

void VosClient::onJoinSuccess() {
  // A second success while still joined (the answer after the server's first packet) is the
  // same login.
  if (m_loggedInBefore && !m_joined) {
    m_usersListDue = true;
    m_reloginTs = m_lastRxTs != 0 ? m_lastRxTs : commons::steady_now_ms();
  }
  m_loggedInBefore = true;
  ++m_joinCount;
  m_keepAliveTimer = makeTimer(&VosClient::onTimer, kKeepAliveMs);
  // Keep-alive, pings and the lost-link check: a read window late costs nothing.
  if (m_keepAliveTimer) m_keepAliveTimer->make_lax();
  initializeVideoResender(isBroadcastStyle());
  m_loginTimer.reset();
  m_loginRetries = 0;
  emitVosEvent(kEventJoined, 0);
  ping1();
  usersStreamInfoReq();
  if (m_context.config().channelProfile == 1) m_context.onClientRoleChanged(m_context.config().clientRole);
}

void VosClient::onJoinFailed(uint32_t code) {
  switch (code) {
    case 2:
      log(log_info, "[ch%d] connection aborted due to expiration of channel key", m_linkIndex);
      emitVosEvent(kEventKeyExpired, 2);
      m_context.setConnectionState(3);
      break;
    case 3:
    case 4:
      emitVosEvent(kEventRefused34, code);
      break;
    case 7:
      log(log_info, "[ch%d] connection aborted due to invalid ticket", m_linkIndex);
      emitVosEvent(kEventBadTicket, 7);
      break;
    case 8:
    case 9:
    case 10:
      log(log_info, "[ch%d] connection aborted due to vos refused, code=%d", m_linkIndex, static_cast<int>(code));
      emitVosEvent(kEventVosRefused, code);
      break;
    case 14:
    case 15:
    case 16:
      log(log_info, "[ch%d] connection rejected due to client is banned, code=%d", m_linkIndex, static_cast<int>(code));
      emitVosEvent(kEventBanned, code);
      break;
    default:
      emitVosEvent(kEventRefused, code);
      break;
  }
}

void VosClient::onJoinRetry() {
  m_loginTimer.reset();
  m_loginRetries = 0;
  sendQuitReq();
  m_joinCount = 0;
  m_joined = false;
  m_awaitingPong = false;
  m_qos.reset();
  if (m_udp) m_udp->close();
  m_controller.onRejoinChannelForMultiIp();
}

void VosClient::onTimer() {
  uint64_t now = commons::steady_now_ms();
  int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_lastRxTs));
  if (diff > kLostAfterMs) {
    if (m_joined) {
      log(log_error, "[ch%d] lost vos connection, diff %d ms", m_linkIndex, diff);
    } else {
      log(log_error, "[ch%d] login vos timeout, diff %d ms", m_linkIndex, diff);
    }
    m_keepAliveTimer.reset();
    emitVosEvent(kEventLost, 0);
    return;
  }
  if (now - m_lastPingTs > kPingEveryMs - 1 || diff > kSilentPingMs - 1) {
    ping1(now);
    usersStreamInfoReq();
  } else if (m_awaitingPong) {
    ping1(now);
  }
}

int VosClient::ping1() { return ping1(commons::steady_now_ms()); }

int VosClient::ping1(uint64_t now) {
  if (!m_joined) return kErrNotJoined;
  protocol::PPing1_v5 ping;
  ping.cid = m_context.cid();
  ping.uid = m_context.uid();
  ping.seq = m_pingSeq++;
  ping.sync = m_context.dataSetVersion();
  ping.audio_tx = static_cast<uint32_t>(m_qos.audio().tx_count);
  ping.video_tx = static_cast<uint32_t>(m_qos.video().tx_count);
  ping.ts = now;
  m_lastPingTs = now;
  m_awaitingPong = true;
  // Debug lines with an address text are built only while debug lines are written.
  if (commons::debug_log_on()) {
    log(log_debug, "[ch%d] ping1 (cid:%u, uid:%u, sync:%u): %s", m_linkIndex, ping.cid, ping.uid, ping.sync,
        commons::ip::to_string(m_serverAddress).c_str());
  }
  return send(ping);
}

int VosClient::ping2(uint64_t ts) {
  if (!m_joined) return kErrNotJoined;
  protocol::PPing2_v2 ping;
  ping.cid = m_context.cid();
  ping.uid = m_context.uid();
  ping.seq = m_pingSeq++;
  ping.ts = ts;
  if (commons::debug_log_on()) {
    log(log_debug, "[ch%d] ping2 (cid:%u, uid:%u): %s", m_linkIndex, ping.cid, ping.uid,
        commons::ip::to_string(m_serverAddress).c_str());
  }
  return send(ping);
}

int VosClient::usersStreamInfoReq() {
  if (!m_joined) return kErrNotJoined;
  protocol::PUsersStreamInfoReq req;
  req.cid = m_context.cid();
  req.uid = m_context.uid();
  log(log_debug, "[ch%d] usersStreamInfoReq (cid:%u, uid:%u)", m_linkIndex, req.cid, req.uid);
  return send(req);
}

void VosClient::onPong(protocol::PPong1_v5& pong) {
  m_awaitingPong = false;
  if (commons::debug_log_on()) {
    log(log_debug, "[ch%d] pong1 (cid:%u, uid:%u, sync:%u): %s", m_linkIndex, pong.cid, pong.uid, pong.sync,
        commons::ip::to_string(m_serverAddress).c_str());
  }
  m_lastServerTs = pong.server_ts;
  m_lastPingEchoTs = pong.ping_ts;
  ping2(pong.server_ts);
  m_qos.onPong(pong);
  m_serverSyncVersion = pong.sync;
  if (m_serverSyncVersion != m_context.dataSetVersion()) syncDataset();
}

void VosClient::onUsersStreamInfoRes(protocol::PUsersStreamInfoRes& res) {
  m_context.peers().updateUsersStreamInfo(res, m_lastServerTs, m_lastPingEchoTs);
  if (!m_usersListDue) return;
  m_usersListDue = false;
  log(log_info, "[ch%d] users list after the login again: %u users", m_linkIndex,
      static_cast<unsigned>(res.users.size()));
  m_context.peers().dropUsersNotListed(res, m_reloginTs);
}

void VosClient::syncDataset() {
  m_syncTimer.reset();
  uint32_t version = m_context.dataSetVersion();
  if (!m_joined || !(m_serverSyncVersion < version)) return;
  uint64_t now = commons::steady_now_ms();
  if (now - m_lastSyncTs > kSyncMs - 1) {
    protocol::PSynchronizeStatus sync;
    sync.cid = m_context.cid();
    sync.uid = m_context.uid();
    sync.sync = version;
    sync.dataset = m_context.generateDataset(nullptr);
    log(log_info, "[ch%d] sync (cid:%u, uid:%u, sync:%u): %s", m_linkIndex, sync.cid, sync.uid, sync.sync,
        commons::ip::to_string(m_serverAddress).c_str());
    m_lastSyncTs = now;
    send(sync);
  } else {
    m_syncTimer = makeTimer(&VosClient::onSyncTimer, kSyncMs);
  }
}

void VosClient::onSyncTimer() { syncDataset(); }

int VosClient::sendClientRoleChangeRequest() {
  if (!m_joined) return kErrNotJoined;
  if (!m_roleChangeTimer) m_roleChangeTimer = makeTimer(&VosClient::onRoleChangeTimer, kRoleChangeMs);
  const VosLinkConfig& c = m_context.config();
  protocol::PClientRoleChangeReq req;
  req.cid = m_context.cid();
  req.uid = m_context.uid();
  req.ts = commons::wall_now_ms();
  req.seq = ++m_roleChangeSeq;
  req.role = static_cast<uint16_t>(c.clientRole);
  req.role_text = c.clientRoleText;
  log(log_info, "[ch%d] change client role by VOS (cid:%u, uid:%u, ts:%llu,seq: %d) %d: %s", m_linkIndex, req.cid,
      req.uid, static_cast<unsigned long long>(req.ts), static_cast<int>(req.seq), static_cast<int>(req.role),
      req.role_text.c_str());
  return send(req);
}

void VosClient::onRoleChangeTimer() {
  const VosLinkConfig& c = m_context.config();
  protocol::PClientRoleChangeReq req;
  req.cid = m_context.cid();
  req.uid = m_context.uid();
  req.ts = commons::wall_now_ms();
  req.seq = m_roleChangeSeq;
  req.role = static_cast<uint16_t>(c.clientRole);
  req.role_text = c.clientRoleText;
  send(req);
  if (++m_roleChangeTries >= kRoleChangeRepeats) {
    m_roleChangeTimer.reset();
    m_roleChangeTries = 0;
    m_context.onWarning(118, nullptr);
  }
}

void VosClient::onClientRoleChangeRes(protocol::PClientRoleChangeRes& res) {
  const VosLinkConfig& c = m_context.config();
  if (res.seq != m_roleChangeSeq || res.role != static_cast<uint16_t>(c.clientRole)) return;
  if (res.result != 0) {
    m_context.onError(119, nullptr);
  } else {
    m_context.onClientRoleChanged(res.role);
  }
  m_roleChangeTimer.reset();
  m_roleChangeTries = 0;
}

void VosClient::onUserNotificationRes(protocol::PUserNotificationRes& res) {
  log(log_warning, "[ch%d] receive notification %d from server", m_linkIndex, static_cast<int>(res.code));
  m_keepAliveTimer.reset();
  leave(20);
  onJoinFailed(res.code);
}

void VosClient::onTestCommand(protocol::PTestCommand& cmd) {
  commons::cjson::JsonWrapper in(cmd.parameters.c_str());
  if (!in.isValid()) {
    log(log_warning, "[ch%d] test command is not a JSON object, ignored", m_linkIndex);
    return;
  }
  commons::cjson::JsonWrapper allowed;
  allowed.setObjectType();
  int kept = 0;
  for (commons::cjson::JsonWrapper item = in.getChild(); item.isValid(); item = item.getNext()) {
    const char* key = item.getName();
    if (!isTestCommandKey(key)) {
      // Only the key's name is logged: a refused value may hold anything.
      log(log_warning, "[ch%d] test command key '%s' is not allowed, ignored", m_linkIndex, key ? key : "");
      continue;
    }
    allowed.addItemToObject(key, item.duplicate());
    ++kept;
  }
  if (kept > 0) m_context.setParameters(allowed.toString(false), false, true);
}

}  // namespace rtc
}  // namespace tavro
