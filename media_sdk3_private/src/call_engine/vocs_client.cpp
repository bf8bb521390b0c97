/*
 * Runs the client side of the channel lookup as a state machine driven by signals, a repeating
 * timer and incoming answers. A slot starts a pass in selectAndOpenChannels, which sends requests
 * until the mode's limit of pending ones is reached, and m_busy stays set until a good answer
 * arrives. UDP and TCP frames meet in dispatch, whose handlers tell the selector how the server
 * did, update the call and emit an event. While m_busy holds, the timer expires old requests and
 * starts further passes. Outside the destructor, timers and links are ended through endTimer and
 * endTcpLink, because one of their own callbacks may be running.
 */
#include "call_engine/vocs_client.h"

#include <arpa/inet.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "common/city_hash.h"
#include "common/event_dns_parser.h"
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

char transportLetter(bool udp) { return udp ? 'u' : 't'; }

// The null case arises on TCP, where on_packet passes no address if the link's remote end is
// neither IPv4 nor IPv6.
std::string addressOf(const sockaddr_t* a) { return a ? commons::ip::to_string(*a) : std::string("null"); }

// The value of an answer detail, empty when absent.
const std::string& detailOf(const std::map<uint32_t, std::string>& detail, uint32_t key) {
  // Static, so the reference returned for a missing key stays valid after the call. A found value
  // lives in the caller's map and is valid only as long as that map.
  static const std::string kNone;
  auto it = detail.find(key);
  return it == detail.end() ? kNone : it->second;
}

}  // namespace

// Out-of-class definitions of the static constexpr members. Before C++17 such a member needs one
// as soon as it is odr-used, for instance when bound to a const reference.
constexpr uint64_t VocsClient::kTimerMs;
constexpr int VocsClient::kRequestTimeoutMs;
constexpr uint16_t VocsClient::kFindVosPort;
constexpr uint32_t VocsClient::kNoId;

std::string VocsClient::dnsName(int n) { return "vocs" + std::to_string(n) + ".lookup.tavro.invalid"; }

// Codes 9 to 13 have a meaning of their own only for create-channel answers. Code 10 gives
// kEventKeyRejected (109) with createChannel set, but kEventOtherError (105) for a find-VOS
// answer; codes 5 and 7 map alike in both modes.
uint32_t VocsClient::resultCode(uint32_t serverCode, bool createChannel) {
  switch (serverCode) {
    case 0:
      return kEventOk;
    case 5:
      return kEventRefused;
    case 7:
      return kEventCode7;
    case 11:
      return createChannel ? kEventRefused : kEventOtherError;
    case 10:
    case 13:
      return createChannel ? kEventKeyRejected : kEventOtherError;
    case 9:
    case 12:
      return createChannel ? kEventKeyExpired : kEventOtherError;
    default:
      return kEventOtherError;
  }
}

VocsClient::VocsClient(IVocsCallContext& call, Context&& context) : m_call(call), m_vocsContext(context) {
  // Without a factory, a socket maker or an engine, m_udpServer stays null, and selectServer later
  // answers -13. The endpoint is only created here; selectServer binds it when the first request
  // is due.
  if (commons::io_engine_factory* factory = m_call.ioFactory()) {
    if (factory->make_udp_server && m_call.ioEngine()) {
      m_udpServer.reset(factory->make_udp_server(m_call.ioEngine(), nullptr));
    }
  }
  if (m_udpServer) {
    std::shared_ptr<commons::port_allocator> allocator = m_call.portAllocator();
    m_udpServer->set_port_allocator(allocator);
    m_udpServer->set_proxy_server(m_call.proxyServer());
  }

  initializeVocsList();

  // A null signal means the owner does not want that role, so the set of signals in the context
  // decides whether this client creates channels, finds media servers, or does both.
  if (m_vocsContext.join_channel) m_vocsContext.join_channel->connect(this, &VocsClient::onJoinChannel);
  if (m_vocsContext.refresh_vos_list) m_vocsContext.refresh_vos_list->connect(this, &VocsClient::onRefreshVosList);
  if (m_vocsContext.find_vos) m_vocsContext.find_vos->connect(this, &VocsClient::onFindVos);
  if (m_vocsContext.network_changed) m_vocsContext.network_changed->connect(this, &VocsClient::onNetworkChanged);

  // Handlers are keyed by the uri of the answer, and dispatch looks them up for both transports.
  // They capture this, so they must not outlive the client.
  m_handlers[protocol::PCreateChannelAndGetAddrs_Res_v5::URI] =
      commons::bind_handler<protocol::PCreateChannelAndGetAddrs_Res_v5>(
          [this](protocol::PCreateChannelAndGetAddrs_Res_v5& p, const sockaddr_t* from, bool udp) {
            onCreateChannelRes_v5(p, from, udp);
          });
  // Both find-VOS answer forms end in onGetVosRes; this older form is converted on the way.
  m_handlers[protocol::PGetVos_Res_v1::URI] = commons::bind_handler<protocol::PGetVos_Res_v1>(
      [this](protocol::PGetVos_Res_v1& p, const sockaddr_t* from, bool udp) { onGetVosRes_v1(p, from, udp); });
  m_handlers[protocol::PGetVos_Res::URI] = commons::bind_handler<protocol::PGetVos_Res>(
      [this](protocol::PGetVos_Res& p, const sockaddr_t* from, bool udp) { onGetVosRes(p, from, udp); });

  // The channel key is the create-channel lookup's. A client that only finds media servers (the
  // last-mile test's, which an audience member may start in a call) takes no key: were it to take
  // the trigger over, a key renewed during the test would never reach the call's lookup, and
  // ending the test would leave the trigger without a handler.
  if (m_vocsContext.join_channel || m_vocsContext.refresh_vos_list) {
    m_call.setRenewChannelKeyHandler(this, [this](const std::string& key) { onRenewDynamicKey(key); });
  }
  log(log_info, "[vocs] vocs initialized");
}

VocsClient::~VocsClient() {
  // The DNS query and the timer go first, because their callbacks hold this and could start new
  // work while the links are being torn down. Objects are freed directly here rather than retired,
  // which is why the client must not be destroyed from inside one of its own callbacks.
  m_dnsParser.reset();
  m_timer.reset();
  if (m_tcpClient) m_tcpClient->close();
  m_tcpClient.reset();
  m_retiredLinks.clear();
  m_retiredTimers.clear();
  // The reaper's callback clears the two retired lists, so it has to end before those members do.
  m_reaper.reset();
  if (m_udpServer) m_udpServer->close();
  m_udpServer.reset();
  m_handlers.clear();
  m_selector.clear();
  m_call.clearRenewChannelKeyHandler(this);
  disconnect_all();
}

std::unique_ptr<IVocsClient> makeVocsClient(IVocsCallContext& call, IVocsClient::Context&& context) {
  return std::make_unique<VocsClient>(call, std::move(context));
}

bool VocsClient::udpBound() const { return m_udpServer && m_udpServer->binded(); }

int VocsClient::elapsedSinceJoin() const {
  // The steady clock is cut to 32 bits before the join time is subtracted, so the result is meant
  // for short spans in log lines; the event's own elapsed value comes from m_startTime instead.
  return static_cast<int>(static_cast<uint32_t>(commons::steady_now_ms()) - m_call.joinStartTime());
}

void VocsClient::emit(const signal::VocsEventData& event) {
  // Listeners run before this returns. The event's server and timeout_servers point to locals of
  // the calling method, so a listener that needs them later must copy what they point to.
  if (m_vocsContext.vocs_event) m_vocsContext.vocs_event->emit(event);
}

// ---- Server list ---------------------------------------------------------------------------

void VocsClient::initializeVocsList() {
  std::string seed = m_call.appId() + m_call.channelName();
  // The hash of app id and channel name picks the DNS name, so the same channel leads to the same
  // name on every client. The remainder is 0 to 4 and the added 1 makes it 1 to 5: a remainder of
  // 3 asks for "vocs4.lookup.tavro.invalid".
  int n = static_cast<int>(commons::CityHash32(seed.data(), seed.size()) % kDnsNames) + 1;
  // A configured list takes the place of DNS altogether; no query is sent.
  if (!m_call.vocsList().empty()) {
    loadVocsFromConfig();
    return;
  }
  // The new query replaces (and so cancels) any earlier one first: a cached answer may come
  // back before queryDns returns.
  m_dnsParser.reset();
  m_dnsParser = m_call.queryDns(
      this, dnsName(n), [this](int error, const std::vector<std::string>& addresses) { onParsedDns(error, addresses); },
      true);
}

bool VocsClient::loadVocsFromConfig() {
  m_selector.clear();
  std::vector<std::string> list = m_call.vocsList();
  uint16_t port = m_call.vocsPort();
  // A configured port applies to the whole list: hosts a and b with port 9000 become the pairs
  // a/9000 and b/9000. With port 0 the bare hosts go to the selector, and the choice of ports is
  // left to it.
  if (port != 0) {
    std::list<VocsSelector::Server2> servers;
    for (const auto& host : list) servers.push_back(VocsSelector::Server2{host, port});
    m_selector.updateServerList2(servers);
  } else {
    m_selector.updateServerList(list);
  }
  return true;
}

void VocsClient::onParsedDns(int error, const std::vector<std::string>& addresses) {
  // A failed query leaves the selector's list as it was.
  if (error == 0) m_selector.updateServerList(addresses);
}

// ---- Starting a lookup ---------------------------------------------------------------------

int VocsClient::onJoinChannel(const protocol::CmdJoinChannel& cmd) {
  log(log_info, "[vocs] lookup channel...");
  // Kept in the client, because later passes, timer ticks and the TCP repeat build their requests
  // from m_channelInfo and not from the command.
  m_channelInfo.key = cmd.channelKey;
  m_channelInfo.channelName = cmd.channelName;
  m_channelInfo.info = cmd.info;
  m_channelInfo.uid = cmd.uid;
  m_successCount = 0;
  m_createMode = true;
  // Gives the new lookup its one refresh with the full address list; see onCreateChannelRes.
  m_wanIpsSent = false;
  m_startTime = commons::steady_now_ms();
  return onRefreshVosList();
}

// Starts another create-channel pass for the channel of the last join. m_startTime and
// m_successCount are kept, so elapsed times and the success count go on from that join.
int VocsClient::onRefreshVosList() { return selectAndOpenChannels(true); }

int VocsClient::onFindVos() {
  m_successCount = 0;
  m_createMode = false;
  // The elapsed time of a find-VOS event is measured from here, not from the call's join.
  m_startTime = commons::steady_now_ms();
  return selectAndOpenChannels(false);
}

// Sends requests one by one until the limit for the lookup mode is reached: in mode 2 with one
// request still pending, two more go out and the next round stops at three. Returns 0 when the
// pass ends normally, -20 when the mode allows no lookup, or the code of the request that failed.
int VocsClient::selectAndOpenChannels(bool create) {
  int mode = m_call.connectionState();
  size_t limit;
  if (mode == 1) {
    limit = 1;
  } else if (mode == 2) {
    limit = 3;
  } else {
    log(log_warning, "[vocs] no lookup allowed in lookup mode %d", mode);
    return -20;
  }
  // Set before the first send, so a pass that fails to find a server still leaves the lookup busy
  // and the timer's ticks try again. The mode check comes earlier, so a refused pass does not
  // touch the flag.
  m_busy = true;
  const bool ipv4 = !m_call.ipv6Only();
  // The first round skips the selectable check below on purpose: when every server is backing off,
  // the request is still tried and the caller gets -103 instead of a 0 that looks like success.
  for (bool sent = false;; sent = true) {
    if (m_selector.pendingCount() >= limit) return 0;
    if (m_selector.idleCount() == 0) return 0;
    // The idle list also holds each server's twin of the other family, which no request goes to,
    // and servers backing off: a pass that has asked every server it can ends there.
    if (sent && !m_selector.selectable(ipv4)) return 0;
    int r = create ? createChannel() : findVos();
    if (r != 0) {
      // -103: every server backs off, which the selector says once for the run of such passes.
      if (r != -103) log(log_warning, "[vocs] lookup pass ended with %d", r);
      return r;
    }
  }
}

bool VocsClient::ensureTimer(bool create) {
  // One timer serves successive passes. Its callback keeps the create value it was made with until
  // endTimer, so a change of mode does not reach a timer that is already running.
  if (m_timer) return true;
  commons::io_engine_base* engine = m_call.ioEngine();
  if (!engine) return false;
  m_timer.reset(engine->create_timer([this, create](commons::timer_base*) { onTimer(create); }, kTimerMs, true));
  return m_timer != nullptr;
}

int VocsClient::findVos() {
  if (m_call.appId().empty()) {
    log(log_error, "[vocs] app id must be specified");
    return -101;
  }
  // Started before a server is chosen, so that a failed choice or a failed send is followed by
  // another try at a later tick.
  ensureTimer(false);
  bool ipv4 = !m_call.ipv6Only();
  sockaddr_t address;
  int r = selectServer(address, ipv4);
  if (r != 0) return r;
  return ipv4 ? findVos_ipv4(&address) : findVos_ipv6(&address);
}

// Returns -102 without a channel name and -101 without a key, in both cases before a timer is
// started or a server is taken from the selector.
int VocsClient::createChannel() {
  if (m_channelInfo.channelName.empty()) {
    log(log_error, "[vocs] invalid channel name to create channel");
    return -102;
  }
  if (m_channelInfo.key.empty()) {
    log(log_error, "[vocs] invalid app ID or channel key to create channel");
    return -101;
  }
  ensureTimer(true);
  bool ipv4 = !m_call.ipv6Only();
  sockaddr_t address;
  int r = selectServer(address, ipv4);
  if (r != 0) return r;
  // A new UDP request withdraws an earlier acknowledgement of the address list, so isRefreshNeeded
  // goes by the answers that arrive after it.
  m_multiIpAcked = false;
  // An address that IPv4 can reach gets the IPv4 form even on an IPv6-only network. The forms
  // differ in that only the IPv4 one may list the public addresses.
  if (ipv4 || commons::ip::is_ipv4_compatible(address)) return createChannel_ipv4(&address);
  return createChannel_ipv6(&address);
}

// Makes sure the UDP socket is bound, takes the next server into out and, in lookup mode 2, may
// open the TCP link to it. Trouble with TCP does not change the result, since the caller still has
// its UDP request to send.
int VocsClient::selectServer(sockaddr_t& out, bool ipv4) {
  if (m_selector.idleCount() == 0) {
    log(log_error, "[vocs] no available vocs to be selected");
    return -103;
  }
  if (!m_udpServer) {
    // The engine context offered no socket maker: nothing can be sent.
    log(log_error, "[vocs] no udp endpoint to send on");
    return -13;
  }
  // The socket is bound on demand, which also reopens it after onNetworkChanged or
  // rejoinChannelForMultiIp closed it. The family is read at this moment, so a switch to IPv6 only
  // takes effect with the next bind. Binding comes before select, so a failure here does not leave
  // a server marked as asked.
  if (!m_udpServer->binded()) {
    int family = m_call.ipv6Only() ? AF_INET6 : AF_INET;
    bool bound = m_udpServer->bind(
        [this](commons::udp_server_base* server, const sockaddr_t& from, commons::unpacker& u, uint16_t st,
               uint16_t uri) { onPacket(server, from, u, st, uri); },
        family, std::string(), 0, 1);
    if (!bound) {
      log(log_error, "[vocs] cannot bind to socket, err=%d", commons::socket_error());
      return -13;
    }
  }
  if (!m_selector.select(out, ipv4)) {
    // The selector has said why, once for the run of such passes.
    if (commons::log_config::enabled_filters & log_debug) log(log_debug, "[vocs] no available vocs");
    return -103;
  }
  int mode = m_call.connectionState();
  if (mode == 1) return 0;
  if (mode != 2) return -20;

  // Lookup mode 2: the TCP fall-back to the same server, where a direct connection can work.
  if (m_tcpClient && !m_tcpClient->is_closed()) return 0;
  if (m_call.portAllocator() || m_call.proxyServer()) return 0;
  if (!commons::ip::is_ipv4_compatible(out)) return 0;
  commons::io_engine_factory* factory = m_call.ioFactory();
  if (!factory || !factory->make_tcp_client || !m_call.ioEngine()) return 0;
  // The previous link may be closed but still held. It is retired first, because assigning over it
  // would free it at once, possibly inside its own callback.
  endTcpLink();
  m_tcpClient.reset(factory->make_tcp_client(m_call.ioEngine(), out, this, true));
  // The request itself is not sent here: on_connect sends it once the link is up.
  if (m_tcpClient && !m_tcpClient->connect()) endTcpLink();
  return 0;
}

// ---- Requests ------------------------------------------------------------------------------

int VocsClient::findVos_ipv4(const sockaddr_t* address) {
  protocol::PGetVos_v1 req;
  req.app_id = m_call.appId();
  if (req.app_id.empty()) {
    log(log_error, "[vocs] app id must be specified");
    return -101;
  }
  if (address) {
    log(log_info, "[vocs] request vos list.......");
    return m_udpServer ? m_udpServer->send_message(*address, req) : -3;
  }
  if (!m_tcpClient) return -3;
  log(log_info, "[vocs] tcp - request vos list.......");
  return m_tcpClient->send_message(req);
}

// Same path as findVos_ipv4 with the v2 request, which is used on IPv6-only networks and on TCP
// links to an IPv6 address.
int VocsClient::findVos_ipv6(const sockaddr_t* address) {
  protocol::PGetVos_v2 req;
  req.app_id = m_call.appId();
  if (req.app_id.empty()) {
    log(log_error, "[vocs/6] app id must be specified");
    return -101;
  }
  if (address) {
    log(log_info, "[vocs/6] request vos list.......");
    return m_udpServer ? m_udpServer->send_message(*address, req) : -3;
  }
  if (!m_tcpClient) return -3;
  log(log_info, "[vocs/6] tcp - request vos list.......");
  return m_tcpClient->send_message(req);
}

int VocsClient::createChannel_ipv4(const sockaddr_t* address) { return sendCreateChannel(address, true, "[vocs]"); }

int VocsClient::createChannel_ipv6(const sockaddr_t* address) {
  return sendCreateChannel(address, false, "[vocs/6]");
}

int VocsClient::sendCreateChannel(const sockaddr_t* address, bool withAddresses, const char* tag) {
  protocol::PCreateChannelAndGetAddrs_v5 req;
  // Wall-clock time, because it leaves the device; spans inside the client are measured with the
  // steady clock.
  req.ts = commons::wall_now_ms();
  req.key = m_channelInfo.key;
  req.channel_name = m_channelInfo.channelName;
  req.info = m_channelInfo.info;
  req.uid = m_channelInfo.uid;
  // The list is worth sending only when more than one distinct public address is known. The count
  // is taken over both sources: address A seen by a VOCS and by a VOS server counts once and sends
  // nothing, while A and B send the list.
  if (withAddresses && m_allWanIps.size() > 1) {
    req.detail[protocol::kVocsDetailAddressList] = generateWanIps();
    m_wanIpsSent = true;
  }
  if (address) {
    log(log_info, "%s creating channel with %s, ts %" PRIu64 ".......", tag, commons::ip::to_string(*address).c_str(),
        req.ts);
    return m_udpServer ? m_udpServer->send_message(*address, req) : -3;
  }
  if (!m_tcpClient) return -3;
  log(log_info, "%s tcp - creating channel with %s, ts %" PRIu64 ".......", tag, m_tcpClient->remote_addr().c_str(),
      req.ts);
  return m_tcpClient->send_message(req);
}

// The link's remote address decides the message form, since the null address passed on says
// nothing about the family.
int VocsClient::findVosTcp() {
  if (!m_tcpClient) return -3;
  const sockaddr_t& remote = m_tcpClient->remote_socket_address();
  if (remote.is_ipv4()) return findVos_ipv4(nullptr);
  if (remote.is_ipv6()) return findVos_ipv6(nullptr);
  return -3;
}

int VocsClient::createChannelTcp() {
  if (!m_tcpClient) return -3;
  const sockaddr_t& remote = m_tcpClient->remote_socket_address();
  if (remote.is_ipv4()) return createChannel_ipv4(nullptr);
  if (remote.is_ipv6()) {
    // Keeps to the rule of createChannel: an IPv4-compatible remote gets the form that may carry
    // the address list.
    return commons::ip::is_ipv4_compatible(remote) ? createChannel_ipv4(nullptr) : createChannel_ipv6(nullptr);
  }
  return -3;
}

// Builds an object with one array per source. With A seen by the lookup server and A and B by
// media servers, the text is {"vocs_ip":["A"],"vos_ip":["A","B"]}; an address may thus appear in
// both arrays.
std::string VocsClient::generateWanIps() const {
  commons::cjson::JsonWrapper vocs;
  vocs.setArrayType();
  for (const auto& ip : m_vocsWanIps) vocs.addStringValueToArray(ip.c_str());
  commons::cjson::JsonWrapper vos;
  vos.setArrayType();
  for (const auto& ip : m_vosWanIps) vos.addStringValueToArray(ip.c_str());
  commons::cjson::JsonWrapper all;
  all.setObjectType();
  all.setArrayValue("vocs_ip", vocs);
  all.setArrayValue("vos_ip", vos);
  std::string text = all.toString(false);
  log(log_info, "[vocs] login with multi ip %s", text.c_str());
  return text;
}

// ---- Timer ---------------------------------------------------------------------------------

void VocsClient::onTimer(bool create) {
  // Nothing is in flight: either the lookup still needs an answer and a new pass starts, or it is
  // done and the timer ends itself. Both ends below go through the retired lists, as this code
  // runs inside the timer's callback.
  if (m_selector.pendingCount() == 0) {
    if (m_busy) {
      selectAndOpenChannels(create);
    } else {
      if (commons::log_config::enabled_filters & log_debug) log(log_debug, "[vocs] job done, timer canceled");
      endTcpLink();
      endTimer();
    }
    return;
  }
  std::list<sockaddr_t> expired;
  // Expiry is only noticed at a tick. A request sent 300 ms after a tick is 700, 1700 and 2700 ms
  // old at the next three, so it is reported at the third.
  int n = m_selector.checkTimeout(kRequestTimeoutMs, &expired);
  // Requests left over from a lookup that already succeeded expire silently; they only keep the
  // timer alive until none is pending.
  if (n > 0 && m_busy) {
    log(log_info, "[vocs] waiting for response timeout, size %d", n);
    signal::VocsEventData event;
    event.code = kEventTimeout;
    // Points to the local list, which lives until the end of this tick.
    event.timeout_servers = &expired;
    emit(event);
  }
  // Fills the places that expired requests have freed, and does so after the event so that
  // listeners hear of the timeout first.
  if (m_busy) selectAndOpenChannels(create);
}

void VocsClient::endTimer() {
  if (!m_timer) return;
  m_timer->cancel();
  // The move leaves m_timer null, so ensureTimer can make a new timer at once, even while the old
  // one's callback is still on the stack.
  m_retiredTimers.push_back(std::move(m_timer));
  reapRetired();
}

void VocsClient::endTcpLink() {
  if (!m_tcpClient) return;
  m_tcpClient->close();
  // Once moved out, the link no longer matches m_tcpClient, and the listener methods ignore
  // whatever it still reports.
  m_retiredLinks.push_back(std::move(m_tcpClient));
  reapRetired();
}

void VocsClient::reapRetired() {
  // The reaper is made once and then only rescheduled. One run empties both lists, so several
  // timers and links ended in the same turn are freed together.
  if (m_reaper) {
    m_reaper->schedule(0);
    return;
  }
  commons::io_engine_base* engine = m_call.ioEngine();
  if (!engine) {
    // Without an engine nothing of ours can be running.
    m_retiredLinks.clear();
    m_retiredTimers.clear();
    return;
  }
  m_reaper.reset(engine->create_timer(
      [this](commons::timer_base*) {
        m_retiredLinks.clear();
        m_retiredTimers.clear();
      },
      0, false));
  if (m_reaper) m_reaper->schedule(0);
}

// ---- Receiving -----------------------------------------------------------------------------

void VocsClient::onPacket(commons::udp_server_base*, const sockaddr_t& from, commons::unpacker& u, uint16_t,
                          uint16_t uri) {
  // Only a server that was asked may answer: a forged answer could move the call elsewhere.
  if (!m_selector.isPending(from)) {
    // The counter decides whether this drop gets a log line; the others only add to the totals
    // printed with the next one. The payload of a dropped datagram is not unpacked.
    if (m_strangers.count(commons::steady_now_ms())) {
      log(log_warning,
          "[vocs/u] dropped uri %u from %s: no request pending there; "
          "%llu dropped since the last line, %llu in all",
          static_cast<unsigned>(uri), commons::ip::to_string(from).c_str(),
          static_cast<unsigned long long>(m_strangers.since_last_line()),
          static_cast<unsigned long long>(m_strangers.total()));
    }
    return;
  }
  dispatch(u, &from, uri, true);
}

// Common end of both transports. from is null only for TCP frames with an unknown remote address,
// so handlers must check it before use.
void VocsClient::dispatch(commons::unpacker& u, const sockaddr_t* from, uint16_t uri, bool udp) {
  auto it = m_handlers.find(uri);
  if (it == m_handlers.end()) {
    if (m_unknownUris.count(commons::steady_now_ms())) {
      log(log_warning,
          "unrecognized uri %d from server %s; %llu dropped since the last line, %llu in all",
          static_cast<int>(uri), addressOf(from).c_str(),
          static_cast<unsigned long long>(m_unknownUris.since_last_line()),
          static_cast<unsigned long long>(m_unknownUris.total()));
    }
    return;
  }
  it->second(u, from, udp);
}

void VocsClient::on_packet(commons::tcp_client_base* client, commons::unpacker& u, uint16_t, uint16_t uri) {
  // Frames can still arrive from a link that was ended but not yet freed; only the current link
  // may answer.
  if (!m_tcpClient || client != m_tcpClient.get()) {
    log(log_warning, "[vocs/t] dropped uri %u on a link that is no longer in use", static_cast<unsigned>(uri));
    return;
  }
  // Copied: the handler may end the link.
  sockaddr_t from = m_tcpClient->remote_socket_address();
  bool known = from.is_ipv4() || from.is_ipv6();
  dispatch(u, known ? &from : nullptr, uri, false);
}

void VocsClient::on_connect(commons::tcp_client_base* client, bool connected) {
  // A link that comes up after the lookup has succeeded has nothing left to ask.
  if (!m_busy || !m_tcpClient || client != m_tcpClient.get()) return;
  log(log_info, "[vocs/t] tcp %s %s with %p", m_createMode ? "create channel" : "find vos",
      connected ? "connected" : "disconnected", static_cast<void*>(client));
  if (connected) {
    int r = m_createMode ? createChannelTcp() : findVosTcp();
    if (r != 0) log(log_warning, "[vocs/t] tcp request failed: %d", r);
  } else {
    // Closed but not retired: m_tcpClient stays set, and the next selectServer sees is_closed and
    // may replace it.
    m_tcpClient->close();
  }
}

void VocsClient::on_socket_error(commons::tcp_client_base* client) {
  log(log_error, "[vocs] socket error on tcp link %p", static_cast<void*>(client));
  if (m_tcpClient && client == m_tcpClient.get()) m_tcpClient->close();
}

void VocsClient::on_ping_cycle(commons::tcp_client_base*) {}

// ---- Answers -------------------------------------------------------------------------------

void VocsClient::loadVosAddressList(protocol::vos_address_list& list,
                                    const std::vector<commons::address_info_v2>& addresses) {
  // Entries are appended without a login ticket, as a find-VOS answer brings none.
  for (const auto& a : addresses) {
    protocol::vos_address_info info;
    info.ip = commons::ip::from_string(a.ip);
    info.port = kFindVosPort;  // the ports of a find-VOS answer are not used
    list.push_back(std::move(info));
  }
}

void VocsClient::onGetVosRes_v1(protocol::PGetVos_Res_v1& res, const sockaddr_t* from, bool udp) {
  // The code is carried over too, so error answers take the same path as good ones. The port
  // copied below does not reach the event: a server answered with port 4000 is still reported with
  // kFindVosPort, 5888.
  protocol::PGetVos_Res converted;
  converted.code = res.code;
  for (const auto& v : res.vos) {
    commons::address_info_v2 a;
    a.ip = v.ipText();
    a.ports.push_back(v.port);
    converted.vos.push_back(std::move(a));
  }
  onGetVosRes(converted, from, udp);
}

// Sorts the answer into error, empty or good. Only a good one clears m_busy; after the other two
// the event goes out, the lookup stays busy and the timer asks further servers.
void VocsClient::onGetVosRes(protocol::PGetVos_Res& res, const sockaddr_t* from, bool udp) {
  sockaddr_t server = from ? *from : sockaddr_t();
  signal::VocsEventData event;
  event.cid = kNoId;
  event.uid = kNoId;
  event.server = &server;
  event.server_code = res.code;
  char t = transportLetter(udp);
  if (res.code != 0) {
    log(log_error, "[vocs/%c] responsed from %s with error: %d, elapsed: %d", t, addressOf(from).c_str(),
        static_cast<int>(res.code), elapsedSinceJoin());
    m_selector.reportFailure(server, static_cast<int>(res.code));
    event.code = resultCode(res.code, false);
  } else if (res.vos.empty()) {
    log(log_error, "[vocs/%c] responsed from %s without vos, elapsed: %d", t, addressOf(from).c_str(),
        elapsedSinceJoin());
    // An answer without media servers counts against the server like an error, with -1 in place of
    // a server code.
    m_selector.reportFailure(server, -1);
    event.code = kEventNoVos;
  } else {
    log(log_info, "[vocs/%c] **responsed from %s, %u vos refreshed", t, addressOf(from).c_str(),
        static_cast<unsigned>(res.vos.size()));
    m_selector.reportSuccess(server);
    ++m_successCount;
    m_busy = false;
    event.code = kEventOk;
    event.elapsed = static_cast<uint32_t>(commons::steady_now_ms() - m_startTime);
    loadVosAddressList(event.vos_list, res.vos);
  }
  emit(event);
  // Ended after the event, as this very answer may have come over the link.
  if (event.code == kEventOk) endTcpLink();
}

void VocsClient::onCreateChannelRes_v5(protocol::PCreateChannelAndGetAddrs_Res_v5& res, const sockaddr_t* from,
                                       bool udp) {
  protocol::vos_address_list list = protocol::toVosAddressList(res.vos);
  onCreateChannelRes(res, list, from, udp);
}

void VocsClient::onCreateChannelRes(protocol::PCreateChannelAndGetAddrs_Res& res, protocol::vos_address_list& list,
                                    const sockaddr_t* from, bool udp) {
  sockaddr_t server = from ? *from : sockaddr_t();
  // Done before the code is looked at, so an error answer from an IPv6 server updates the prefix
  // as well.
  if (server.is_ipv6()) m_call.updateIpv6Prefix(commons::ip::set_address_text(server));

  uint64_t now = commons::steady_now_ms();
  signal::VocsEventData event;
  event.cid = res.cid;
  event.uid = res.uid;
  event.server = &server;
  // From here on event.vos_list is the list to use; the caller's has been moved from.
  event.vos_list = std::move(list);
  event.server_code = res.code;
  event.elapsed = static_cast<uint32_t>(now - m_startTime);
  char t = transportLetter(udp);
  bool refresh = false;

  if (res.code != 0) {
    log(log_error, "[vocs/%c] responsed from %s with error: %d, elapsed: %d, server ts: %" PRIu64 ". connection aborted",
        t, addressOf(from).c_str(), static_cast<int>(res.code), elapsedSinceJoin(), res.server_ts);
    m_selector.reportFailure(server, static_cast<int>(res.code));
    event.code = resultCode(res.code, true);
  } else if (event.vos_list.empty()) {
    log(log_error, "[vocs/%c] responsed from %s without vos, elapsed: %d, server ts: %" PRIu64, t,
        addressOf(from).c_str(), elapsedSinceJoin(), res.server_ts);
    m_selector.reportFailure(server, -1);
    event.code = kEventNoVos;
  } else {
    // Has to come before isRefreshNeeded below, or an answer that acknowledges the address list
    // would itself ask for another refresh.
    if (res.detail.count(protocol::kVocsDetailAddressList)) m_multiIpAcked = true;
    const std::string& wanIp = detailOf(res.detail, protocol::kVocsDetailPublicIp);
    if (!wanIp.empty()) {
      event.wan_ip = commons::ip::from_string(wanIp);
      // Also before the check, because this answer may bring the second address: with A known and
      // B reported here, the set grows to two and, without an acknowledgement, multi_ip is set.
      updateWanIp(wanIp, WAN_IP_VOCS);
      if (isRefreshNeeded()) {
        event.multi_ip = true;
        // The owner ignores an answer for another user, so only a new pass with every public
        // address can still give a usable one. Once per lookup: a server that never
        // acknowledges the list must not be asked again and again.
        refresh = m_call.uid() != 0 && m_call.uid() != res.uid && !m_wanIpsSent;
      }
    }
    const std::string& isp = detailOf(res.detail, protocol::kVocsDetailIsp);
    if (!isp.empty()) event.isp_name = isp;
    log(log_info, "[vocs/%c] **responsed from %s, %u vos, elapsed %d, server ts %" PRIu64 ", wan ip %s", t,
        addressOf(from).c_str(), static_cast<unsigned>(event.vos_list.size()), elapsedSinceJoin(), res.server_ts,
        wanIp.c_str());
    m_selector.reportSuccess(server);
    ++m_successCount;
    event.success_count = static_cast<uint32_t>(m_successCount);
    event.code = kEventOk;
    if (detailOf(res.detail, protocol::kVocsDetailRegion) == "CN") m_call.setRegionFlag(1);
    const std::string& vosText = detailOf(res.detail, protocol::kVocsDetailVosText);
    if (!vosText.empty()) m_call.setLoginDetail(vosText);
    m_busy = false;
    // Pairs the server's time with the local steady clock read at the same moment.
    m_call.setServerTs(res.server_ts, commons::steady_now_ms());
    // Only a ticketed answer names the join-info id; an answer without one keeps a known id.
    if (m_call.joinInfoId() == 0 && !event.vos_list.front().ticket.empty()) {
      uint32_t id = 0;
      protocol::readJoinInfoId(event.vos_list.front().ticket, id);
      event.join_info_id = id;
      m_call.setJoinInfoId(id);
    }
    // Runs after the join-info id is stored, because the tickets made for a configured list are
    // built from that id. The list is not empty before the call and cannot become empty in it, so
    // front() below is valid.
    loadVosFromConfig(event.vos_list, 0);
    // The channel exists now; the call keeps the login ticket of the first media server it
    // will be offered (a configured list's own ticket in place of the answer's).
    m_call.setVosTicket(event.vos_list.front().ticket);
    m_call.setChannelCreated(1);
    // A join without a user id takes the one the server assigned, so later requests of this
    // channel ask for the same user.
    if (m_channelInfo.uid == 0) m_channelInfo.uid = res.uid;
  }

  emit(event);
  if (event.code == kEventOk) endTcpLink();
  // State 3 stops further passes, which then end with -20, until onRenewDynamicKey sets the state
  // back to 1. Listeners of the event above still see the former state.
  if (res.code != 0) m_call.setConnectionState(3);
  // After this answer is accounted for (its server idle again, the lookup no longer busy), so
  // that the pass is not held back by the very request that was just answered.
  if (refresh) onRefreshVosList();
}

// Replaces the answer's media servers with the configured ones, all with the same port and the
// same kind of ticket. Port 0 means the call's configured port. The result tells whether list has
// entries, not whether it was replaced.
bool VocsClient::loadVosFromConfig(protocol::vos_address_list& list, uint16_t port) {
  std::vector<std::string> configured = m_call.vosList();
  if (configured.empty() || list.empty()) return false;
  if (port == 0) port = m_call.vosPort();
  protocol::vos_address_list made;
  for (const auto& entry : configured) {
    // Accepts IPv4 text and anything with a colon, which lets IPv6 text through; host names are
    // skipped. If no entry qualifies, the answer's own list stays.
    if (!commons::ipv4_2::is_valid(entry) && entry.find(':') == std::string::npos) continue;
    protocol::vos_address_info info;
    info.ip = entry;
    info.port = port;
    info.ticket = protocol::makeLoginTicket(m_call.joinInfoId(), m_call.channelName());
    made.push_back(std::move(info));
  }
  if (!made.empty()) list = std::move(made);
  return !list.empty();
}

// ---- Public addresses, network changes, key renewal -----------------------------------------

void VocsClient::updateWanIp(const std::string& ip, WAN_IP_TYPE type) {
  if (type == WAN_IP_VOCS) {
    m_vocsWanIps.insert(ip);
  } else {
    m_vosWanIps.insert(ip);
  }
  // The union of both sources, so that an address seen by both kinds of server counts as one in
  // isRefreshNeeded.
  m_allWanIps.insert(ip);
}

bool VocsClient::isRefreshNeeded() const { return !m_multiIpAcked && m_allWanIps.size() > 1; }

// Starts the lookup over on a new socket. The collected public addresses are kept, unlike in
// onNetworkChanged, so that the new request can list them.
int VocsClient::rejoinChannelForMultiIp() {
  if (m_udpServer) m_udpServer->close();
  endTcpLink();
  endTimer();
  // Comes before the server list is loaded again, so the fresh list is applied to a reset
  // selector.
  m_selector.reinitialize();
  initializeVocsList();
  m_wanIpsSent = false;
  return onRefreshVosList();
}

void VocsClient::onNetworkChanged(bool changed, int, int) {
  if (changed) {
    if (m_udpServer) m_udpServer->close();  // bound again at the next request
    endTcpLink();
  }
  m_selector.reinitialize();
  initializeVocsList();
  // A running lookup goes on with the reset selector and keeps its addresses; the timer starts its
  // next passes.
  if (m_busy) return;
  // The addresses belonged to the former network, and keeping them would make the client look as
  // if it had several at once.
  m_vocsWanIps.clear();
  m_vosWanIps.clear();
  m_allWanIps.clear();
  m_wanIpsSent = false;
  if (m_vocsContext.refresh_vos_list && m_createMode) onRefreshVosList();
  // m_createMode starts as true, so a client that only finds media servers does nothing here until
  // onFindVos has run once.
  if (m_vocsContext.find_vos && !m_createMode) onFindVos();
}

// Treated like a change of network: closing the socket makes the next request bind again with the
// address family that holds by then.
void VocsClient::onDns6Responsed() { onNetworkChanged(true, 0, 0); }

void VocsClient::onRenewDynamicKey(const std::string& key) {
  if (key.empty()) {
    log(log_error, "[vocs] invalid dynamic key to renew");
    return;
  }
  if (key == m_channelInfo.key) {
    log(log_error, "[vocs] dynamic key is not updated");
    return;
  }
  m_channelInfo.key = key;
  // Undoes the stop that an error answer set, so that passes are allowed again with the new key.
  if (m_call.connectionState() == 3) m_call.setConnectionState(1);
  // No pass is started while the media link is up, as the channel is in use. A busy lookup needs
  // none either, since its next request reads the new key from m_channelInfo.
  if (!m_call.mediaLinkUp() && !m_busy && m_vocsContext.refresh_vos_list && m_createMode) onRefreshVosList();
}

}  // namespace rtc
}  // namespace tavro
