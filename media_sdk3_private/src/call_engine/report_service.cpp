/*
 * Sends reports as UDP datagrams and keeps tracked ones until they expire. The public sendReport
 * numbers a report, stores a copy in reportItems_ and starts the timers; onTimer resends what is
 * not acknowledged and moves reports that ran out of retries or time to the offline cache, and
 * onPacket matches acknowledgements by sequence. A second timer sends cached reports under fresh
 * sequences, which cachedSeqs_ maps back to cache keys. The destination starts as a random default
 * and is replaced by a DNS result or a load balancer answer. The socket is bound by the first
 * send, so a changed setting only has to close it.
 */
#include "call_engine/report_service.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache_types.h"
#include "call_engine/api_call_reporter.h"
#include "call_engine/call_context.h"
#include "call_engine/call_reporter.h"
#include "call_engine/call_stat.h"
#include "call_engine/log_reporter.h"
#include "call_engine/report_endpoints.h"
#include "call_engine/report_lbs_client.h"
#include "call_engine/report_protocol.h"
#include "common/city_hash.h"
#include "common/event_dns_parser.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::ip::sockaddr_t;

namespace {

// Age of a wall-clock stamp in the past; a stamp in the future counts as very old. Only for the
// offline cache, whose stamps come from earlier runs: in a run, ages are steady-clock ones.
uint64_t ageOf(int64_t stampMs) { return report_clock::wallMs() - static_cast<uint64_t>(stampMs); }

uint64_t steadyAgeOf(int64_t stampMs) {
  return report_clock::steadyMs() - static_cast<uint64_t>(stampMs);
}

std::map<int64_t, cache::ReportCacheItem>& reportCache(RtcContext& context) {
  cache::ReportCacheDocument& doc = context.cacheManager().reportDocument();
  // Thrift leaves an unset optional field out when it serialises, so the list is marked as set
  // whenever it is handed out for changes.
  doc.__isset.reportCacheList = true;
  return doc.reportCacheList;
}

}  // namespace

ReportService::ReportService(RtcContext& context) : context_(context) {
  commons::io_engine_factory* factory = context_.ioEngineFactory();
  // Without an engine or a factory udpServer_ stays null: each send then returns -13 and the
  // socket settings do nothing.
  if (factory && context_.ioEngine() && factory->make_udp_server)
    udpServer_.reset(factory->make_udp_server(context_.ioEngine(), nullptr));
  defaultServers_ = reportEndpoints().reportServers;
  reportItems_.reserve(10);
  // Process-wide: also drives the load balancer selector's shuffles.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // With no default servers the address stays empty, and sends return -4 until DNS or the load
  // balancer supplies one.
  if (!defaultServers_.empty()) {
    serverAddress_ = commons::ip::to_address(defaultServers_[static_cast<size_t>(std::rand()) % defaultServers_.size()],
                                             reportEndpoints().reportPort);
  }
  log(commons::log_info, "[rs] report server ip: %s", commons::ip::to_string(serverAddress_).c_str());
  if (NetworkMonitor* monitor = context_.networkMonitor())
    monitor->networkChanged.connect(this, &ReportService::onNetworkChanged);
  initializeLbs();
  makeDnsParseRequest();
}

ReportService::~ReportService() {
  // Comes before the containers are emptied, as it logs their sizes.
  printStats();
  cachedSeqs_.clear();
  reportItems_.clear();
  defaultServers_.clear();
  // The parser, the load balancer client, the timers and the socket hold callbacks that capture
  // this, so they are released while the other members still exist.
  dnsParser_.reset();
  lbsClient_.reset();
  dnsTimer_.reset();
  cacheTimer_.reset();
  resendTimer_.reset();
  udpServer_.reset();
}

int ReportService::networkType() const {
  NetworkMonitor* monitor = context_.networkMonitor();
  return monitor ? monitor->networkInfo().network_type : 0;
}

bool ReportService::ipv6Only() const {
  NetworkMonitor* monitor = context_.networkMonitor();
  return monitor && monitor->networkInfo().ipv6_only();
}

void ReportService::callIds(uint32_t& joinId, uint32_t& cid) const {
  joinId = 0;
  cid = 0;
  CallContext* call = context_.getTaskContext<CallContext>();
  // Outside a running call both ids stay 0.
  if (!call || call->callState() != CallContext::Config::kInCall) return;
  joinId = call->joinInfoId();
  cid = call->cid();
}

// ---- Sending --------------------------------------------------------------------------------

int ReportService::sendDatagram(uint8_t flags, uint32_t seq, uint64_t nowMs, const char* payload,
                                size_t length) {
  protocol::ReportHeader header;
  header.flags = flags;
  header.seq = seq;
  // Whole seconds: 1700000000123 ms goes out as 1700000000.
  header.ts = static_cast<uint32_t>(nowMs / 1000);
  // Read at each send, so a resent or cached report carries the ids of the call running now, not
  // of the one in which it was first sent.
  callIds(header.joinId, header.cid);
  commons::packer p;
  if (!protocol::packReportDatagram(p, header, payload, length)) return -2;
  return do_sendReport(p.buffer(), p.length());
}

// Returns -2 for an empty or oversized report, otherwise the result of the first send. On 2G, with
// zero retries or with a full table the report still goes out, but once and untracked, with flags
// and sequence 0. A negative retry count is tracked but gets no resend: the next timer pass treats
// it as used up and turns to the cache.
int ReportService::sendReport(const char* data, size_t length, int level, int retries) {
  if (data == nullptr || length == 0) return -2;
  if (length > kMaxPayload) {
    log(commons::log_warning, "[rs] report of %zu bytes refused, at most %zu fit", length, kMaxPayload);
    return -2;
  }
  uint8_t flags = 0;
  uint32_t seq = 0;
  const int64_t now = static_cast<int64_t>(report_clock::wallMs());
  if (networkType() != commons::network::kNetwork2G && retries != 0) {
    if (reportItems_.size() >= kMaxReportItems) {
      log(commons::log_warning, "[rs] too many report items: %u", static_cast<unsigned>(reportItems_.size()));
    } else {
      // Level 2 gives 2 x 2 + 1 = 5: bit 0 asks for an acknowledgement and the bits above it hold
      // the 2.
      flags = protocol::ReportHeader::trackedFlags(level);
      seq = ++seq_;
      // Entered before the datagram is sent and kept whatever the send returns, so a report that
      // fails now with -4 or -13 gets another chance from the timer.
      ReportRetryItem& item = reportItems_[seq];
      item.retries = retries;
      item.acked = false;
      item.sent_ts = now;
      item.sent_steady = static_cast<int64_t>(report_clock::steadyMs());
      item.level = level;
      // A copy, because resends and the cache need the bytes long after the caller's buffer may be
      // gone.
      item.payload.assign(data, length);
    }
  }
  // The time field is the same reading as the tracked item's first-send stamp.
  int result = sendDatagram(flags, seq, static_cast<uint64_t>(now), data, length);
  // Report timers may run a read window late.
  if (!reportItems_.empty() && !resendTimer_) {
    resendTimer_ = context_.createTimer([this] { onTimer(); }, kResendPeriodMs);
    if (resendTimer_) resendTimer_->make_lax();
  }
  // The first report also starts the cache: one pass now, then one per period. The pass uses the
  // other sendReport overload, so it does not come back here.
  if (!cacheTimer_) {
    sendReportCache();
    cacheTimer_ = context_.createTimer([this] { onCacheReportTimer(); }, kCachePeriodMs);
    if (cacheTimer_) cacheTimer_->make_lax();
  }
  return result;
}

// Sends under the given sequence with a fresh time field and leaves the item as it is; counting
// retries is up to the caller.
int ReportService::sendReport(int32_t seq, const ReportRetryItem& item) {
  return sendDatagram(protocol::ReportHeader::trackedFlags(item.level), static_cast<uint32_t>(seq),
                      report_clock::wallMs(), item.payload.data(), item.payload.size());
}

// Returns -13 when there is no socket or binding fails, and -4 when the server has no address in
// the family the network needs.
int ReportService::do_sendReport(const char* data, size_t length) {
  if (!udpServer_) return -13;
  if (!udpServer_->binded()) {
    sockaddr_t dest;
    if (!ipv6Only()) {
      if (serverAddress_.is_ipv4()) {
        dest = serverAddress_;
      } else if (serverAddress_.is_ipv6() && commons::ipv6::is_ipv4_compatible(serverAddress_.sin6)) {
        dest.sin.sin_family = AF_INET;
        dest.sin.sin_port = serverAddress_.sin6.sin6_port;
        // An embedded IPv4 address sits in the last 4 of the 16 bytes. The port is copied
        // unchanged because both structures keep it in network byte order.
        std::memcpy(&dest.sin.sin_addr, serverAddress_.sin6.sin6_addr.s6_addr + 12, 4);
      }
      if (!dest.is_ipv4()) return -4;
    } else {
      if (serverAddress_.is_ipv6() || serverAddress_.is_ipv4()) dest = commons::ip::to_ipv6_address(serverAddress_);
      if (!dest.is_ipv6()) return -4;
    }
    // The converted form is stored, since onPacket compares senders with serverAddress_ and an
    // address in the other form would not match them.
    serverAddress_ = dest;
    bool ok = udpServer_->bind(
        [this](commons::udp_server_base* s, const sockaddr_t& from, commons::unpacker& u, uint16_t type, uint16_t uri) {
          onPacket(s, from, u, type, uri);
        },
        ipv6Only() ? AF_INET6 : AF_INET, "", 0, 1);
    if (!ok) {
      log(commons::log_error, "[rs] cannot bind to socket, err=%d", commons::socket_error());
      return -13;
    }
  }
  int r = udpServer_->send_buffer(serverAddress_, data, length);
  // Counts the attempt, header estimate included, even when the send returned an error.
  txBytes_ += static_cast<uint32_t>(length) + kUdpIpHeader;
  return r;
}

// ---- Settings --------------------------------------------------------------------------------

void ReportService::setPortAllocator(const std::shared_ptr<commons::port_allocator>& allocator) {
  if (!udpServer_) return;
  // Closing is enough to apply the change: the next do_sendReport finds the socket unbound and
  // binds it again with the new allocator.
  if (udpServer_->binded()) udpServer_->close();
  std::shared_ptr<commons::port_allocator> copy = allocator;
  udpServer_->set_port_allocator(copy);
}

// The address argument is not used; the proxy comes from the current call, and without a call a
// null pointer is passed on.
void ReportService::setProxyServer(const sockaddr_t&) {
  CallContext* call = context_.getTaskContext<CallContext>();
  setProxyServer(call ? call->proxyServer() : nullptr);
}

void ReportService::setProxyServer(const commons::socks5_client* proxy) {
  if (!udpServer_) return;
  if (udpServer_->binded()) udpServer_->close();
  udpServer_->set_proxy_server(proxy);
}

void ReportService::printStats() const {
  const auto& doc = context_.cacheManager().reportDocument();
  log(commons::log_info,
      "[rs] **report stats: seq: %d, report list size %d, tx/rx: %d/%d, cache size: %d, report success rate: %d",
      static_cast<int>(seq_), static_cast<int>(reportItems_.size()), static_cast<int>(txBytes_),
      static_cast<int>(rxBytes_), static_cast<int>(doc.reportCacheList.size()), successRate_);
}

// ---- Where the reports go ------------------------------------------------------------------------

void ReportService::initializeLbs() {
  // onLbsResult drops the client once it has an answer, so a client that exists is still asking
  // and is left to finish.
  if (lbsClient_) return;
  lbsClient_ = std::make_unique<ReportLoadBalancerClient>(
      context_, [this](const std::vector<commons::address_info_v2>& servers) { onLbsResult(servers); });
}

void ReportService::onLbsResult(const std::vector<commons::address_info_v2>& servers) {
  // An empty answer keeps both the present address and the client.
  if (servers.empty()) return;
  const commons::address_info_v2& first = servers.front();
  serverAddress_ = commons::ip::to_address(first.ip, first.ports.empty() ? 0 : first.ports.front());
  serverSource_ = kSourceLbs;
  // Last step: the client is inside its own receive path and touches nothing after this.
  std::unique_ptr<ReportLoadBalancerClient> done = std::move(lbsClient_);
  // lbsClient_ is already null while the client is destroyed, so a later initializeLbs can create
  // a new one.
  done.reset();
}

void ReportService::makeDnsParseRequest() {
  if (!dnsTimer_) {
    dnsTimer_ = context_.createTimer([this] { onDnsParseTimer(); }, kDnsRetryPeriodMs);
    dnsRetries_ = 0;
  }
  // Stamped here and not by the retries, so the time measured in onParsedDns includes them.
  dnsStartMs_ = static_cast<int64_t>(report_clock::steadyMs());
  // Released first; assigning directly would start the second query while the first still existed.
  dnsParser_.reset();
  dnsParser_ = context_.queryDns(
      this, reportEndpoints().reportDomain,
      [this](int code, const std::vector<std::string>& servers) { onParsedDns(code, servers); }, true);
}

void ReportService::onDnsParseTimer() {
  if (dnsRetries_ <= kMaxDnsRetries) {
    dnsParser_.reset();
    dnsParser_ = context_.queryDns(
        this, reportEndpoints().reportDomain,
        [this](int code, const std::vector<std::string>& servers) { onParsedDns(code, servers); }, true);
    ++dnsRetries_;
    log(commons::log_info, "[rs] dns parse retry time: %d", static_cast<int>(dnsRetries_));
  } else {
    // With the timer gone as well, the next makeDnsParseRequest creates a new one and counts
    // retries from zero.
    dnsParser_.reset();
    dnsTimer_.reset();
  }
}

void ReportService::onParsedDns(int code, const std::vector<std::string>& servers) {
  log(commons::log_info, "[rs] dns parse result code: %d, servers size: %d", code, static_cast<int>(servers.size()));
  // Returning early leaves dnsTimer_ running, so a failed or empty answer is followed by another
  // query. An address from a source ranked above DNS is not overwritten.
  if (code != 0 || servers.empty() || serverSource_ > kSourceDns) return;
  serverAddress_ = commons::ip::to_address(servers.front(), reportEndpoints().reportPort);
  serverSource_ = kSourceDns;
  dnsTimer_.reset();
  log(commons::log_info, "[rs] dns parse and selected server: %s", servers.front().c_str());
  int32_t took = static_cast<int32_t>(static_cast<uint32_t>(report_clock::steadyMs() - static_cast<uint64_t>(dnsStartMs_)));
  if (took > dnsParsedTime_) dnsParsedTime_ = took;
}

void ReportService::onNetworkChanged(bool ipv6OnlyChanged, int, int) {
  // A socket keeps the family it was bound with. Once closed, the next send converts the address
  // and binds in the family that now fits.
  if (ipv6OnlyChanged && udpServer_) udpServer_->close();
  // Lets a DNS answer win again even if the load balancer had chosen the server. serverAddress_
  // itself stays, so reports keep going to the old server meanwhile.
  serverSource_ = kSourceNone;
  initializeLbs();
  makeDnsParseRequest();
}

// ---- Acknowledgements, retries and the cache ------------------------------------------------------

void ReportService::onPacket(commons::udp_server_base*, const sockaddr_t& from, commons::unpacker& u, uint16_t,
                             uint16_t) {
  // The unpacker spans the received datagram and stands after its length field.
  const size_t size = u.length();
  // Counted before the checks, so dropped datagrams are included.
  rxBytes_ += static_cast<uint32_t>(size) + kUdpIpHeader;
  // Anyone can send to this socket: drops are counted and logged once per burst.
  if (from != serverAddress_) {
    if (strangerAcks_.count(report_clock::steadyMs())) {
      log(commons::log_warning,
          "[rs] dropped %zu bytes from %s, not the report server; %llu dropped since the last line, %llu in all", size,
          commons::ip::to_string(from).c_str(), static_cast<unsigned long long>(strangerAcks_.since_last_line()),
          static_cast<unsigned long long>(strangerAcks_.total()));
    }
    return;
  }
  protocol::ReportHeader ack;
  // Only the sequence field is used: the format, flags, time and ids are not examined.
  if (size < protocol::ReportHeader::kSize || !protocol::readReportHeader(u.data(), size, ack)) {
    if (malformedAcks_.count(report_clock::steadyMs())) {
      log(commons::log_warning,
          "[rs] dropped a malformed acknowledgement of %zu bytes; %llu dropped since the last line, %llu in all", size,
          static_cast<unsigned long long>(malformedAcks_.since_last_line()),
          static_cast<unsigned long long>(malformedAcks_.total()));
    }
    return;
  }
  auto it = reportItems_.find(ack.seq);
  // Marked rather than erased: onTimer still counts the item for the success rate and removes it
  // when it expires.
  if (it != reportItems_.end()) it->second.acked = true;
  auto cached = cachedSeqs_.find(ack.seq);
  if (cached != cachedSeqs_.end()) {
    // One cache entry may have gone out under several sequences. If it was sent as 12 and again as
    // 40, the answer to 12 removes the entry, and a later answer to 40 finds the key gone and only
    // drops its own mapping.
    reportCache(context_).erase(cached->second);
    cachedSeqs_.erase(cached);
    flushCache();
  }
}

void ReportService::onTimer() {
  const int64_t steady = static_cast<int64_t>(report_clock::steadyMs());
  if (steady - lastStatsMs_ > static_cast<int64_t>(kStatsIntervalMs)) {
    lastStatsMs_ = steady;
    printStats();
  }
  // Runs before the expiry below, so an item that passed both age limits since the last tick can
  // still reach the cache before it is erased.
  resendReports();
  if (reportItems_.empty()) {
    // sendReport creates the timer again with the next tracked report.
    resendTimer_.reset();
    successRate_ = 0;
    return;
  }
  int counted = 0;
  int acked = 0;
  for (auto it = reportItems_.begin(); it != reportItems_.end();) {
    uint64_t age = steadyAgeOf(it->second.sent_steady);
    if (age > kExpireAgeMs) {
      it = reportItems_.erase(it);
      continue;
    }
    // Younger items are left out of the rate, as their acknowledgement may still be on its way.
    if (age > kRateAgeMs) {
      ++counted;
      if (it->second.acked) ++acked;
    }
    ++it;
  }
  // Integer percent: 2 acknowledged of 3 counted gives 66, and nothing counted gives 0.
  successRate_ = counted ? acked * 100 / counted : 0;
}

void ReportService::resendReports() {
  if (reportItems_.empty()) return;
  for (auto& entry : reportItems_) {
    ReportRetryItem& item = entry.second;
    if (item.acked || item.cached) continue;
    uint64_t age = steadyAgeOf(item.sent_steady);
    if (item.retries <= 0 || age > kCacheAgeMs) {
      auto& cacheList = reportCache(context_);
      if (cacheList.size() > kMaxCachedReports) {
        if (!item.refused) {
          // Limits the count and the log to one per item. The refusal is not final: the item stays
          // uncached, so later ticks try again while it exists.
          item.refused = true;
          if (cacheRefused_.count(report_clock::steadyMs())) {
            log(commons::log_warning,
                "[rs] cached report too many, cached list size %d; %llu refused since the last line, %llu in all",
                static_cast<int>(cacheList.size()), static_cast<unsigned long long>(cacheRefused_.since_last_line()),
                static_cast<unsigned long long>(cacheRefused_.total()));
          }
        }
        continue;
      }
      cache::ReportCacheItem cached;
      // The wall-clock stamp is stored because a steady-clock value means nothing in a later run,
      // where shouldReport judges the age.
      cached.__set_sent_ts(item.sent_ts);
      cached.__set_payload(item.payload);
      cached.__set_level(item.level);
      // The key depends on the payload alone, so caching the same bytes twice replaces the entry
      // instead of adding one.
      int64_t key = static_cast<int64_t>(commons::CityHash64WithSeed(item.payload.data(), item.payload.size(), kCacheKeySeed));
      cacheList[key] = cached;
      // Ends the resends under the old sequence; from here on sendReportCache delivers the report.
      item.cached = true;
      flushCache();
    } else if (age > kResendAgeMs) {
      // Age counts from the first send, so once past the limit an item goes out on each tick. With
      // 2 retries left, two ticks resend it and the third turns to the cache.
      sendReport(static_cast<int32_t>(entry.first), item);
      --item.retries;
    }
  }
}

void ReportService::sendReportCache() {
  if (networkType() == commons::network::kNetwork2G) return;
  auto& cacheList = reportCache(context_);
  log(commons::log_debug, "[rs] start to send cached report, items count: %d", static_cast<int>(cacheList.size()));
  for (auto it = cachedSeqs_.begin(); it != cachedSeqs_.end();) {
    // The first test guards the unsigned subtraction: while seq_ is smaller than the window, the
    // difference would wrap to a huge number and drop every mapping.
    if (seq_ > kCachedSeqWindow && it->first < seq_ - kCachedSeqWindow)
      it = cachedSeqs_.erase(it);
    else
      ++it;
  }
  int sent = 0;
  for (auto it = cacheList.begin(); it != cacheList.end() && sent < kCachedPerPass;) {
    if (!shouldReport(it->second)) {
      // Removed entries do not count towards the pass limit.
      it = cacheList.erase(it);
      continue;
    }
    ReportRetryItem item;
    // This item is temporary and does not enter reportItems_, so onTimer will not resend it.
    // Without an acknowledgement the entry stays cached, and a later pass can send it under a new
    // sequence.
    item.retries = 0;
    item.level = kCacheMaxLevel;
    item.payload = it->second.payload;
    uint32_t seq = ++seq_;
    sendReport(static_cast<int32_t>(seq), item);
    cachedSeqs_[seq] = it->first;
    ++sent;
    ++it;
  }
}

void ReportService::onCacheReportTimer() {
  sendReportCache();
  if (cachedSeqs_.empty()) log(commons::log_debug, "[rs] cache report empty!");
}

bool ReportService::shouldReport(const cache::ReportCacheItem& item) const {
  // Failing one test removes the entry for good. A stamp of 1500 read at 1000 wraps to nearly 2^64
  // and so fails the age limit.
  return !item.payload.empty() && ageOf(item.sent_ts) <= kCacheMaxAgeMs && item.level <= kCacheMaxLevel;
}

void ReportService::flushCache() {
  ++cacheChanges_;
  // Batches the writes: changes 1 to 19 ask for none unless the cache became empty, then 20, 300,
  // 600 and so on do. A write that falls due too soon after the last one is skipped, not
  // postponed.
  bool due = cacheChanges_ == 20 || cacheChanges_ % 300 == 0 || reportCache(context_).empty();
  if (!due) return;
  const uint64_t now = report_clock::steadyMs();
  // 0: no flush yet, which always passes.
  if (lastFlushMs_ != 0 && now - static_cast<uint64_t>(lastFlushMs_) <= kFlushIntervalMs) return;
  log(commons::log_debug, "[rs] flush cache flush to file, change count: %d", static_cast<int>(cacheChanges_));
  context_.cacheManager().flushReportCache();
  lastFlushMs_ = static_cast<int64_t>(now);
}

}  // namespace rtc
}  // namespace tavro

namespace tavro {
namespace rtc {

// Each maker returns a newly allocated object and nothing here keeps the pointer, so the receiver
// owns it.
void installReportMakers(RtcObjectMakers& makers) {
  makers.reportService = [](RtcContext& context) -> IReportService* { return new ReportService(context); };
  makers.callReporter = [](CallContext& context) -> ICallReporter* { return new CallReporter(context); };
  makers.callStat = [](CallContext& context) -> ICallStat* { return new CallStat(context); };
  makers.logReporter = [](RtcContext& context) -> ILogReporter* { return new LogReporter(context); };
  makers.apiCallReporter = [](RtcContext& context) -> IApiCallReporter* { return new ApiCallReporter(context); };
}

}  // namespace rtc
}  // namespace tavro
