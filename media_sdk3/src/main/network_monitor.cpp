/*
 * Keeps the current network snapshot together with the IPv6 prefix learnt on it. A snapshot polled
 * by updateNetworkInfo or handed to onNetworkChange wipes the prefix and the retry count. The
 * prefix is refilled either from an address given to updateIpv6Prefix or from the query that
 * requestDns64Prefix starts and onParsedDns evaluates. A usable answer emits ipv6PrefixReady;
 * otherwise a timer leads back to requestDns64Prefix until the retries are used up.
 */
#include "main/network_monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "IRtcEngine.h"
#include "common/event_dns_parser.h"
#include "common/io_engine.h"
#include "common/ip.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/rtc_config.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

namespace {

constexpr size_t kPrefixBytes = 12;

}  // namespace

// Type -1 stands for "not known yet", so the first snapshot with another type counts as a change.
NetworkMonitor::NetworkMonitor(RtcContext& context) : context_(context) { info_.network_type = -1; }

NetworkMonitor::~NetworkMonitor() {
  // Both callbacks capture this. The timer goes first because its callback would start a new
  // query.
  retryTimer_.reset();
  dnsRequest_.reset();
  // The signals disconnect their receivers as they go.
}

const char* NetworkMonitor::networkTypeName(int type) { return commons::network_type_name(type); }

void NetworkMonitor::updateNetworkInfo() {
  commons::network::network_info_t info;
  info.network_type = -1;
  bool ok = commons::network::get_network_info(info);
  if (info.ipv4.empty()) {
    std::vector<std::string> addresses = commons::network::local_addresses(commons::network::NETWORK_TYPE_IPV4);
    if (!addresses.empty() && commons::ipv4_2::is_dotted_quad(addresses.front())) info.ipv4 = addresses.front();
  }
  // A failed lookup leaves the previous snapshot, prefix and retry count as they were.
  if (ok) onNetworkChange(std::move(info));
}

void NetworkMonitor::onNetworkChange(commons::network::network_info_t&& info) {
  // This happens even when the early return below suppresses the signal: a move between two
  // networks of the same type still makes the old prefix stale.
  prefix_.clear();
  retries_ = 0;
  int previousType = info_.network_type;
  bool previousIpv6Only = info_.ipv6_only();
  std::swap(info_, info);
  bool ipv6Only = info_.ipv6_only();
  if (previousType == info_.network_type && previousIpv6Only == ipv6Only) return;
  commons::log(commons::log_info,
               "network: '%s' -> '%s' ipv4/v6 '%s'/'%s' gw '%s'/'%s' subtype %d level %d ssid '%s' bssid '%s' "
               "rssi %d asu %d",
               networkTypeName(previousType), networkTypeName(info_.network_type), info_.ipv4.c_str(),
               info_.ipv6.c_str(), info_.gateway_ipv4.c_str(), info_.gateway_ipv6.c_str(), info_.subtype,
               info_.level, info_.ssid.c_str(), info_.bssid.c_str(), info_.rssi, info_.asu);
  // Emitted last, so receivers that read networkInfo() already see the new snapshot.
  networkChanged.emit(previousIpv6Only != ipv6Only, previousType, info_.network_type);
}

void NetworkMonitor::onAsyncNetworkChange(commons::network::network_info_t& info) {
  IRtcEngine* engine = context_.engine();
  if (engine) static_cast<IRtcEngineEx*>(engine)->notifyNetworkChange(std::move(info));
}

bool NetworkMonitor::updateIpv6Prefix(const std::string& address) {
  // The first prefix stays until the network changes; do_updateIpv6Prefix, in contrast, overwrites
  // it.
  if (!prefix_.empty()) return false;
  return do_updateIpv6Prefix(address);
}

bool NetworkMonitor::do_updateIpv6Prefix(const std::string& address) {
  if (address.find(':') == std::string::npos) return false;
  commons::log(commons::log_info, "ipv6 from dns %s", address.c_str());
  in6_addr a6;
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return false;
  // The length is explicit because the raw bytes may contain zeros, which would end a C string
  // early.
  prefix_.assign(reinterpret_cast<const char*>(a6.s6_addr), kPrefixBytes);
  return true;
}

void NetworkMonitor::requestDns64Prefix() {
  retryArmed_ = false;
  // The old handle goes first: the new query is made for the same requester.
  dnsRequest_.reset();
  // Set before the query starts, so that an answer delivered inside queryDns would not be
  // overwritten.
  dnsAnswered_ = false;
  dnsRequest_ = context_.queryDns(
      this, endpoints::kDns64Host,
      [this](int error, const std::vector<std::string>& addresses) {
        dnsAnswered_ = true;
        onParsedDns(error, addresses);
      },
      false);
  if (!dnsRequest_) dnsAnswered_ = true;
}

void NetworkMonitor::onParsedDns(int error, const std::vector<std::string>& addresses) {
  // Off an IPv6-only network nobody waits on this query any more. Dropping its handle inside the
  // answer is safe: the resolver has moved this callback out of the query before running it.
  if (!info_.ipv6_only()) dnsRequest_.reset();
  if (error == 0) {
    for (const std::string& address : addresses) {
      if (do_updateIpv6Prefix(address) && !prefix_.empty()) {
        ipv6PrefixReady.emit();
        return;
      }
    }
  }
  if (!prefix_.empty()) return;
  // Ask again later and a bounded number of times: an IPv4-only answer would otherwise bring
  // an immediate query for ever.
  if (retries_ >= kDns64MaxRetries) {
    commons::log(commons::log_warning, "[dns] no ipv6 answer for the dns64 prefix after %d retries", retries_);
    return;
  }
  commons::io_engine_base* engine = context_.ioEngine();
  if (!engine) return;
  // Counted when a retry is armed: with a limit of 5, one unanswered request leads to at most six
  // queries.
  ++retries_;
  if (!retryTimer_) {
    retryTimer_.reset(engine->create_timer([this](commons::timer_base*) { requestDns64Prefix(); }, 0, false));
  }
  if (!retryTimer_) return;
  retryArmed_ = true;
  retryTimer_->schedule(kDns64RetryDelayMs);
}

// The handle can outlive its answer, so dnsAnswered_ is needed to tell a running query from a
// finished one.
bool NetworkMonitor::dns64Pending() const { return retryArmed_ || (dnsRequest_ && !dnsAnswered_); }

}  // namespace rtc
}  // namespace tavro
