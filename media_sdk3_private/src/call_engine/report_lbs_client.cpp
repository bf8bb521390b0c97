/*
 * Runs a request cycle against the report load balancers. A DNS answer fills the selector,
 * refreshServerList sends a request over UDP, and the reply travels through onPacket and the
 * handler table to onFindReportServerRes, which closes the cycle and hands the servers to the
 * owner. requesting_ says whether a cycle is open and asked_ whose replies it accepts. The timer,
 * made by sendRequest, moves an open cycle on to another balancer and removes itself once the
 * cycle is closed and no request is in use.
 */
#include "call_engine/report_lbs_client.h"

#include <algorithm>

#include "call_engine/report_endpoints.h"
#include "common/event_dns_parser.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::ip::sockaddr_t;

namespace {

std::string firstServerText(const commons::address_info_v2& a) {
  return a.ip + ":" + std::to_string(a.ports.empty() ? 0u : static_cast<unsigned>(a.ports.front()));
}

}  // namespace

// The order matters: the selector is set up before the DNS query whose answer writes into it, and
// the first request goes out last, once the handler for its reply is registered. Without a socket
// maker udpServer_ stays null, and selectServer refuses to send.
ReportLoadBalancerClient::ReportLoadBalancerClient(RtcContext& context, ResultCallback&& onResult)
    : context_(context), onResult_(std::move(onResult)) {
  handlers_.reserve(10);
  commons::io_engine_factory* factory = context_.ioEngineFactory();
  if (factory && context_.ioEngine() && factory->make_udp_server)
    udpServer_.reset(factory->make_udp_server(context_.ioEngine(), nullptr));
  selector_.reinitialize();
  initializeServerList();
  if (NetworkMonitor* monitor = context_.networkMonitor()) {
    monitor->ipv6PrefixReady.connect(this, &ReportLoadBalancerClient::onDns64Responsed);
    monitor->networkChanged.connect(this, &ReportLoadBalancerClient::onNetworkChanged);
  }
  handlers_[protocol::PJoinRes::URI] = [this](commons::unpacker& u, const sockaddr_t* from, bool udp) {
    protocol::PJoinRes res;
    res.unmarshall(u);
    // The unpacker records a failure instead of stopping the read, so res may be half filled here
    // and must not be used before this check.
    if (u.failed()) {
      // A count past the datagram: nothing more is read, and the sender failed if it was asked.
      log(commons::log_error, "[rlbs] malformed response from %s", from ? commons::ip::to_string(*from).c_str() : "null");
      if (from && requesting_ && askedInThisCycle(*from)) selector_.reportFailure(*from, -1);
      return;
    }
    onFindReportServerRes(res, from, udp);
  };
  refreshServerList();
}

// The DNS query, timer and socket hold callbacks that capture this, so they go before the handlers
// and selector those callbacks use.
ReportLoadBalancerClient::~ReportLoadBalancerClient() {
  dnsParser_.reset();
  timer_.reset();
  udpServer_.reset();
  handlers_.clear();
  selector_.clear();
}

// Without a network monitor the answer is false, so IPv4 is used.
bool ReportLoadBalancerClient::ipv6Only() const {
  NetworkMonitor* monitor = context_.networkMonitor();
  return monitor && monitor->networkInfo().ipv6_only();
}

bool ReportLoadBalancerClient::askedInThisCycle(const sockaddr_t& from) const {
  return std::find(asked_.begin(), asked_.end(), from) != asked_.end();
}

void ReportLoadBalancerClient::initializeServerList() {
  // The old query is destroyed before the new one is made; a plain assignment would create the new
  // one first.
  std::unique_ptr<commons::dns_parser> previous = std::move(dnsParser_);
  previous.reset();
  dnsParser_ = context_.queryDns(
      this, reportEndpoints().lbsDomain,
      [this](int code, const std::vector<std::string>& servers) { onParsedDns(code, servers); }, true);
}

void ReportLoadBalancerClient::onParsedDns(int code, const std::vector<std::string>& servers) {
  // A failed lookup leaves the selector's current list in place.
  if (code != 0) return;
  // The new list forgets the requests in flight: their balancers are never timed out, so the
  // log says here which answers are no longer waited for (an answer that still comes counts).
  for (const sockaddr_t& a : addressesInUse()) {
    log(commons::log_info, "[rlbs] balancer list replaced: no answer awaited from %s", commons::ip::to_string(a).c_str());
  }
  selector_.updateServerList(servers);
}

std::vector<sockaddr_t> ReportLoadBalancerClient::addressesInUse() const {
  std::vector<sockaddr_t> out;
  for (const auto* s : selector_.inUse()) out.push_back(s->addr);
  return out;
}

int ReportLoadBalancerClient::refreshServerList() {
  // The list is emptied only when a new cycle opens. A retry keeps it: if A is given up and B is
  // asked, a late reply from A still counts.
  if (!requesting_) asked_.clear();
  requesting_ = true;
  // One balancer is asked at a time. With none listed the request still goes through
  // sendRequest, whose timer keeps the cycle going and whose selection says that nobody can be
  // asked, rather than the cycle waiting without a line for an answer that cannot come.
  if (!selector_.inUse().empty()) return 0;
  return sendRequest();
}

int ReportLoadBalancerClient::sendRequest() {
  // The timer is made before the selection, because the early return below would otherwise leave
  // nothing to retry the cycle.
  if (!timer_) timer_ = context_.createTimer([this] { onTimer(); }, kTimerMs);
  sockaddr_t server;
  int r = selectServer(server, !ipv6Only());
  if (r != 0) return r;
  protocol::PJoinReq req;
  req.ts = static_cast<int64_t>(report_clock::wallMs());
  log(commons::log_info, "[rlbs] request rs list from %s.......", commons::ip::to_string(server).c_str());
  if (!askedInThisCycle(server)) asked_.push_back(server);
  return udpServer_ ? udpServer_->send_message(server, req) : -14;
}

// Picks the balancer to ask and binds the socket on first need. Returns 0, -103 when there is no
// candidate, or -13 when there is no usable socket. The selection comes last, so a socket failure
// ends the call before a balancer is picked.
int ReportLoadBalancerClient::selectServer(sockaddr_t& out, bool ipv4) {
  if (selector_.available().empty()) {
    log(commons::log_error, "[rlbs] no available candidates to be selected");
    return -103;
  }
  if (!udpServer_) {
    // The engine context offered no socket maker: nothing can be sent.
    log(commons::log_error, "[rlbs] no udp endpoint to send on");
    return -13;
  }
  if (!udpServer_->binded()) {
    // The address family is fixed at bind time, which is why onNetworkChanged closes the socket
    // when the IPv6-only state changes.
    bool v6 = ipv6Only();
    bool ok = udpServer_->bind(
        [this](commons::udp_server_base* s, const sockaddr_t& from, commons::unpacker& u, uint16_t type,
               uint16_t uri) { onPacket(s, from, u, type, uri); },
        v6 ? AF_INET6 : AF_INET, "", 0, 1);
    if (!ok) {
      log(commons::log_error, "[rlbs] cannot bind to socket, err=%d", commons::socket_error());
      return -13;
    }
  }
  if (!selector_.select(out, ipv4)) {
    log(commons::log_error, "[rlbs] no available candidates");
    return -103;
  }
  return 0;
}

void ReportLoadBalancerClient::onPacket(commons::udp_server_base*, const sockaddr_t& from, commons::unpacker& u,
                                        uint16_t, uint16_t uri) {
  auto it = handlers_.find(uri);
  if (it == handlers_.end()) {
    if (unknownUris_.count(commons::steady_now_ms())) {
      log(commons::log_warning,
          "unrecognized uri %d from server %s; %llu dropped since the last line, %llu in all", uri,
          from.address_text().c_str(),
          static_cast<unsigned long long>(unknownUris_.since_last_line()),
          static_cast<unsigned long long>(unknownUris_.total()));
    }
    return;
  }
  // A copy: the handler may end in the owner deleting this client, and with it handlers_.
  PacketHandler handler = it->second;
  handler(u, &from, true);
}

void ReportLoadBalancerClient::onFindReportServerRes(protocol::PJoinRes& res, const sockaddr_t* from, bool udp) {
  const char tag = udp ? 'u' : 't';
  const std::string sender = from ? commons::ip::to_string(*from) : std::string("null");
  // The sender is checked before the result code, so a host that was not asked cannot get a
  // failure recorded. A second copy of a good reply also ends here, since the first one cleared
  // requesting_.
  if (!from || !requesting_ || !askedInThisCycle(*from)) {
    if (unasked_.count(commons::steady_now_ms())) {
      log(commons::log_warning,
          "[rlbs/%c] ignored response from %s: not asked; %llu dropped since the last line, "
          "%llu in all",
          tag, sender.c_str(), static_cast<unsigned long long>(unasked_.since_last_line()),
          static_cast<unsigned long long>(unasked_.total()));
    }
    return;
  }
  if (res.code != 0) {
    log(commons::log_error, "[rlbs/%c] responsed from %s with error: %d", tag, sender.c_str(), res.code);
    // The cycle stays open and nothing is sent from here; the next request waits for a timer tick.
    selector_.reportFailure(*from, res.code);
    return;
  }
  // An empty list with code 0 counts as a failure, so the owner never receives one and front()
  // below is valid.
  if (res.servers.empty()) {
    log(commons::log_error, "[rlbs/%c] responsed from %s without servers", tag, sender.c_str());
    selector_.reportFailure(*from, -1);
    return;
  }
  selector_.reportSuccess(*from);
  // The cycle is closed before the callback runs, because no member may be touched after it.
  requesting_ = false;
  asked_.clear();
  log(commons::log_info, "[rlbs/%c] responsed from %s with servers %s", tag, sender.c_str(),
      firstServerText(res.servers.front()).c_str());
  if (onResult_) {
    // The callback may delete this client: the answer it reads lives on the caller's stack.
    ResultCallback callback = onResult_;
    callback(res.servers);
  }
}

void ReportLoadBalancerClient::onTimer() {
  if (selector_.inUse().empty()) {
    if (requesting_) {
      refreshServerList();
    } else {
      log(commons::log_debug, "[rlbs] job done, timer canceled");
      timer_.reset();
    }
    return;
  }
  std::list<sockaddr_t> expired;
  // This runs even after the cycle has closed, so that leftover requests expire and a later tick
  // can drop the timer. A request sent 1 s before a tick is too young then and is given up at the
  // next one, 6 s old.
  int n = selector_.checkTimeout(kResponseTimeoutMs, &expired);
  if (n > 0 && requesting_) log(commons::log_info, "[rlbs] waiting for response timeout, size %d", n);
  if (requesting_) refreshServerList();
}

void ReportLoadBalancerClient::onNetworkChanged(bool ipv6OnlyChanged, int, int) {
  if (ipv6OnlyChanged && udpServer_) udpServer_->close();
  selector_.reinitialize();
  initializeServerList();
  // An open cycle is not restarted; its timer carries on with the new list.
  if (!requesting_) refreshServerList();
}

// Passing true forces the socket to close and bind again; the two type arguments are ignored.
void ReportLoadBalancerClient::onDns64Responsed() { onNetworkChanged(true, 0, 0); }

}  // namespace rtc
}  // namespace tavro
