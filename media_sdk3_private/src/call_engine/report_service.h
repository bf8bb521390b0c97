// Reliable delivery of telemetry reports to the report servers.
//
// Every report is one UDP datagram: the 20-byte report header (report_protocol.h) and the
// caller's bytes. A tracked report (retries above 0) stays in the retry table under its sequence
// number until the report server acknowledges it, is sent again at the 5 s resend ticks while it
// is older than 4 s and has retries left, and then is copied once into the cache manager's
// report cache, which survives restarts and is sent again ten at a time every 10 s (flags 41,
// fresh sequence numbers) until acknowledged, older than 7 days or above level 20. A full cache
// refuses reports, counted and logged once per burst. Ages in the retry table run
// on the steady clock; only the cache, whose entries outlive the run, dates them by the wall clock.
//
// The report server is, in rising rank: one of the built-in addresses, the DNS answer for the
// report domain, the report load balancer's answer; a network change resets the rank.
//
// Only an acknowledgement of all 20 bytes from the current report server's address and port
// counts (its format byte is not examined); anything else on the socket is dropped, counted and
// logged once per burst.
//
// Ownership: the RTC context owns the one service of the engine (made on first use through the
// maker table); the service owns its socket, timers, DNS query and load balancer client, and
// deletes the client inside the client's result callback.
//
// Threads: "RtcEngineThread" only: callers, timers, datagrams, DNS answers and the network
// monitor's signal all run there. Nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/drop_counter.h"
#include "common/ip.h"
#include "common/sigslot.h"
#include "main/rtc_object_makers.h"

namespace tavro {
namespace commons {
class dns_parser;
class port_allocator;
struct socks5_client;
class timer_base;
class udp_server_base;
class unpacker;
}  // namespace commons

namespace rtc {

class RtcContext;
class ReportLoadBalancerClient;

namespace cache {
class ReportCacheItem;
}  // namespace cache

using ReportLevel = int32_t;

class ReportService : public IReportService, public sigslot::has_slots<sigslot::thread::st> {
 public:
  struct ReportRetryItem {
    int32_t retries = 0;
    bool acked = false;
    int64_t sent_ts = 0;      // wall clock: the date the offline cache keeps across runs
    int64_t sent_steady = 0;  // steady clock: the ages of resend, cache and expiry in this run
    int32_t level = 20;
    std::string payload;
    // In the offline cache: later ticks leave it there, so that a cache re-send acknowledged
    // meanwhile is not put back and delivered twice. The entry stays for the success rate.
    bool cached = false;
    // Refused once by a full cache (counted then); later ticks try again while it lives.
    bool refused = false;
  };

  // Where serverAddress_ came from.
  enum ServerSource : int32_t { kSourceNone = 0, kSourceBuiltIn = 1, kSourceDns = 2, kSourceLbs = 3 };

  static constexpr uint64_t kResendPeriodMs = 5000;
  static constexpr uint64_t kCachePeriodMs = 10000;
  static constexpr uint64_t kDnsRetryPeriodMs = 15000;
  static constexpr uint32_t kMaxDnsRetries = 2;
  static constexpr size_t kMaxReportItems = 400;
  static constexpr uint64_t kResendAgeMs = 4000;
  static constexpr uint64_t kCacheAgeMs = 3599999;
  static constexpr uint64_t kExpireAgeMs = 70000;
  static constexpr uint64_t kRateAgeMs = 10000;
  static constexpr uint64_t kStatsIntervalMs = 30000;
  static constexpr size_t kMaxCachedReports = 99999;
  static constexpr uint64_t kCacheKeySeed = 17;
  static constexpr int kCachedPerPass = 10;
  static constexpr uint64_t kCacheMaxAgeMs = 604800000;
  static constexpr int32_t kCacheMaxLevel = 20;
  static constexpr uint32_t kCachedSeqWindow = 110;
  static constexpr uint64_t kFlushIntervalMs = 10000;
  // The length field is 16 bits: the header and the payload must fit in 65,535 bytes.
  static constexpr size_t kMaxPayload = 65515;
  // IPv4 and UDP headers counted for every datagram in the byte totals.
  static constexpr uint32_t kUdpIpHeader = 28;

  explicit ReportService(RtcContext& context);
  ~ReportService() override;
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;

  // A new report: -2 for no bytes or more than kMaxPayload (nothing tracked), -13 without a
  // usable socket, else the send result.
  int sendReport(const char* data, size_t length, int level, int retries) override;
  // The same payload again under seq, with the current time and call ids; changes no table.
  int sendReport(int32_t seq, const ReportRetryItem& item);
  int do_sendReport(const char* data, size_t length);

  void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
  void setPortAllocator(const std::shared_ptr<commons::port_allocator>& allocator) override;
  // The call context's SOCKS5 proxy (whose relay this is) carries the reports from now on.
  void setProxyServer(const commons::ip::sockaddr_t& relay) override;
  void setProxyServer(const commons::socks5_client* proxy);
  void printStats() const;

  // Address sources.
  void initializeLbs();
  void makeDnsParseRequest();
  void onDnsParseTimer();
  void onParsedDns(int code, const std::vector<std::string>& servers);
  void onLbsResult(const std::vector<commons::address_info_v2>& servers);

  // Acknowledgements, retries and the offline cache.
  void onPacket(commons::udp_server_base* server, const commons::ip::sockaddr_t& from, commons::unpacker& u,
                uint16_t serverType, uint16_t uri);
  void onTimer();
  void resendReports();
  void sendReportCache();
  void onCacheReportTimer();
  bool shouldReport(const cache::ReportCacheItem& item) const;
  void flushCache();

  // Read by the call reporter, the call statistics and the system monitor.
  int32_t dnsParsedTime() const { return dnsParsedTime_; }
  uint32_t txBytes() const { return txBytes_; }
  uint32_t rxBytes() const { return rxBytes_; }
  int32_t successRate() const { return successRate_; }
  // For tests and diagnostics.
  uint32_t seq() const { return seq_; }
  int32_t serverSource() const { return serverSource_; }
  const commons::ip::sockaddr_t& serverAddress() const { return serverAddress_; }
  const std::unordered_map<uint32_t, ReportRetryItem>& reportItems() const { return reportItems_; }
  std::unordered_map<uint32_t, ReportRetryItem>& reportItems() { return reportItems_; }
  const std::map<uint32_t, int64_t>& cachedSeqs() const { return cachedSeqs_; }
  bool hasResendTimer() const { return resendTimer_ != nullptr; }
  bool hasCacheTimer() const { return cacheTimer_ != nullptr; }
  ReportLoadBalancerClient* lbsClient() { return lbsClient_.get(); }
  uint32_t cacheChanges() const { return cacheChanges_; }
  // Reports a full offline cache refused, each counted once.
  uint64_t cacheRefusedCount() const { return cacheRefused_.total(); }
  // Datagrams dropped on the report socket: from another sender, or not a whole acknowledgement.
  uint64_t droppedAckCount() const { return strangerAcks_.total() + malformedAcks_.total(); }

 private:
  int networkType() const;
  bool ipv6Only() const;
  // The join id and channel id of the current channel call, both 0 outside one.
  void callIds(uint32_t& joinId, uint32_t& cid) const;
  // nowMs: wall-clock milliseconds; the header carries whole seconds of it.
  int sendDatagram(uint8_t flags, uint32_t seq, uint64_t nowMs, const char* payload, size_t length);

  RtcContext& context_;
  std::unique_ptr<commons::udp_server_base> udpServer_;
  std::unique_ptr<commons::timer_base> resendTimer_;
  std::unique_ptr<commons::timer_base> cacheTimer_;
  std::unique_ptr<commons::timer_base> dnsTimer_;
  std::unique_ptr<ReportLoadBalancerClient> lbsClient_;
  int64_t dnsStartMs_ = 0;
  int32_t dnsParsedTime_ = -1;
  std::unique_ptr<commons::dns_parser> dnsParser_;
  std::vector<std::string> defaultServers_;
  commons::ip::sockaddr_t serverAddress_;
  int32_t serverSource_ = kSourceBuiltIn;
  uint32_t seq_ = 0;
  uint32_t cacheChanges_ = 0;
  int64_t lastFlushMs_ = 0;  // steady clock
  std::unordered_map<uint32_t, ReportRetryItem> reportItems_;
  std::map<uint32_t, int64_t> cachedSeqs_;
  uint32_t txBytes_ = 0;
  uint32_t rxBytes_ = 0;
  int32_t successRate_ = -1;
  uint32_t dnsRetries_ = 0;
  int64_t lastStatsMs_ = 0;
  commons::drop_counter cacheRefused_;  // steady clock
  // Datagrams on the report socket that are not an acknowledgement from the report server.
  commons::drop_counter strangerAcks_;
  commons::drop_counter malformedAcks_;
};

// Puts the report service, the call reporter, the call statistics, the log reporter and the API's
// call reporter into the engine's maker table.
void installReportMakers(RtcObjectMakers& makers);

}  // namespace rtc
}  // namespace tavro
