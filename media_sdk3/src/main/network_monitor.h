// The engine's picture of the host network: type, addresses, gateways and wireless details.
// Raises networkChanged when the type or the IPv6-only state changes, and learns the NAT64
// prefix (the first 96 bits of an IPv6 address through which an IPv4-only service was reached).
//
// Threads: everything on "RtcEngineThread"; snapshots from other threads arrive through
// onAsyncNetworkChange, which posts them there. Signals are single-threaded and synchronous.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/ip.h"
#include "common/sigslot.h"

namespace tavro {
namespace commons {
class dns_parser;
class timer_base;
}  // namespace commons

namespace rtc {

class RtcContext;

class NetworkMonitor {
 public:
  // A DNS64 answer without an IPv6 address is asked again after this delay, this many times at
  // most per network change.
  static constexpr uint64_t kDns64RetryDelayMs = 1000;
  static constexpr int kDns64MaxRetries = 5;

  // (IPv6-only status changed, previous type, new type)
  sigslot::signal<sigslot::thread::st, bool, int, int> networkChanged;
  sigslot::signal<sigslot::thread::st> ipv6PrefixReady;

  explicit NetworkMonitor(RtcContext& context);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  void updateNetworkInfo();
  void onNetworkChange(commons::network::network_info_t&& info);
  void onAsyncNetworkChange(commons::network::network_info_t& info);
  bool updateIpv6Prefix(const std::string& address);
  bool do_updateIpv6Prefix(const std::string& address);
  void requestDns64Prefix();
  void onParsedDns(int error, const std::vector<std::string>& addresses);
  void updateOnActive(bool) {}

  const commons::network::network_info_t& networkInfo() const { return info_; }
  // 12 raw bytes, or empty.
  const std::string& ipv6Prefix() const { return prefix_; }
  // A DNS64 query is running or a retry is armed.
  bool dns64Pending() const;

  static const char* networkTypeName(int type);

 private:
  RtcContext& context_;
  std::unique_ptr<commons::dns_parser> dnsRequest_;
  bool dnsAnswered_ = true;
  commons::network::network_info_t info_;
  std::string prefix_;
  std::unique_ptr<commons::timer_base> retryTimer_;
  bool retryArmed_ = false;
  int retries_ = 0;
};

}  // namespace rtc
}  // namespace tavro
