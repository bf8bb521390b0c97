// Asks the report load balancers which report server to use.
//
// The report service makes one at start-up and after each network change and deletes it inside
// the result callback once it has delivered a good answer. One request (PJoinReq, server type
// 305, uri 3) is out at a time; a bad answer disables that balancer for a back-off, and a
// balancer that has not answered by the first 5 s tick at which its request is 2 s old is given
// up without penalty and the next one is asked.
//
// A cycle that cannot ask anybody (no balancer listed, no socket) fails with a log line at every
// tick, and a new balancer list that forgets a request in flight names it in the log.
//
// Only answers from a balancer asked in the current cycle count, and only while a request is
// out: anything else arriving on the socket could otherwise redirect every report. An answer
// whose address list runs past the datagram is that balancer's failure. Any host may send to the
// socket, so unasked answers and unknown uris are counted, with one line per burst.
//
// Re-entry: the result callback is the last thing the client does with an answer; the owner
// may delete the client inside it, and nothing of the client is touched on the way back through
// the packet dispatch and the UDP server.
//
// Threads: "RtcEngineThread" only (timer, socket, DNS answer, network monitor signals).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_engine/report_protocol.h"
#include "call_engine/report_server_selector.h"
#include "common/drop_counter.h"
#include "common/ip.h"
#include "common/sigslot.h"

namespace tavro {
namespace commons {
class dns_parser;
class timer_base;
class udp_server_base;
class unpacker;
}  // namespace commons

namespace rtc {

class RtcContext;

class ReportLoadBalancerClient : public sigslot::has_slots<sigslot::thread::st> {
 public:
  using ResultCallback = std::function<void(const std::vector<commons::address_info_v2>&)>;
  using PacketHandler = std::function<void(commons::unpacker&, const commons::ip::sockaddr_t*, bool)>;
  static constexpr uint64_t kTimerMs = 5000;
  static constexpr int kResponseTimeoutMs = 2000;

  ReportLoadBalancerClient(RtcContext& context, ResultCallback&& onResult);
  ~ReportLoadBalancerClient() override;
  ReportLoadBalancerClient(const ReportLoadBalancerClient&) = delete;
  ReportLoadBalancerClient& operator=(const ReportLoadBalancerClient&) = delete;

  void initializeServerList();
  void onParsedDns(int code, const std::vector<std::string>& servers);
  int refreshServerList();
  int sendRequest();
  int selectServer(commons::ip::sockaddr_t& out, bool ipv4);
  void onPacket(commons::udp_server_base* server, const commons::ip::sockaddr_t& from, commons::unpacker& u,
                uint16_t serverType, uint16_t uri);
  void onFindReportServerRes(protocol::PJoinRes& res, const commons::ip::sockaddr_t* from, bool udp);
  void onTimer();
  void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
  void onDns64Responsed();

  ReportServerSelector& selector() { return selector_; }
  bool requesting() const { return requesting_; }
  uint64_t unaskedDrops() const { return unasked_.total(); }
  uint64_t unknownUriDrops() const { return unknownUris_.total(); }

 private:
  bool ipv6Only() const;
  std::vector<commons::ip::sockaddr_t> addressesInUse() const;
  bool askedInThisCycle(const commons::ip::sockaddr_t& from) const;

  RtcContext& context_;
  ResultCallback onResult_;
  ReportServerSelector selector_;
  std::unordered_map<uint16_t, PacketHandler> handlers_;
  std::unique_ptr<commons::udp_server_base> udpServer_;
  std::unique_ptr<commons::timer_base> timer_;
  std::unique_ptr<commons::dns_parser> dnsParser_;
  bool requesting_ = false;
  // Balancers asked since the current cycle began; only their answers count.
  std::list<commons::ip::sockaddr_t> asked_;
  commons::drop_counter unasked_;
  commons::drop_counter unknownUris_;
};

}  // namespace rtc
}  // namespace tavro
