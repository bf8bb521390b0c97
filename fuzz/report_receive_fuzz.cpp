// What arrives on the report service's two sockets: acknowledgements on the report socket
// (ReportService::onPacket) and load balancer answers on the balancer client's socket
// (ReportLoadBalancerClient::onPacket). Byte 0 picks the socket (bit 0) and the sender (bit 1:
// the report server or balancer that was asked, else a stranger); the rest is the datagram,
// handed on as the UDP server does (frame checks passed, unpacker after the length field).
// Must hold: a stranger changes nothing; an acknowledgement only marks a tracked report; a
// balancer answer changes the report server only when it is whole and names one, and the client
// the service then deletes inside its own receive path is made again for the next input.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/report_endpoints.h"
#include "call_engine/report_lbs_client.h"
#include "call_engine/report_protocol.h"
#include "call_engine/report_service.h"
#include "common/packer.h"
#include "fuzz_support.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"

namespace {

using namespace tavro::rtc;
using tavro::commons::ip::sockaddr_t;

// A loopback port that is bound and never read: the service's datagrams go nowhere else.
uint16_t sinkPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct World {
  std::unique_ptr<RtcEngine> engine;
  std::unique_ptr<RtcContext> rtc;
  std::unique_ptr<ReportService> service;
};

World& theWorld() {
  static World* w = [] {
    auto* made = new World;
    const uint16_t sink = sinkPort();
    reportEndpoints().reportPort = sink;
    reportEndpoints().lbsPort = sink;
    reportEndpoints().reportDomain = "report.invalid";
    reportEndpoints().lbsDomain = "lbs.invalid";
    char dir[] = "/tmp/report_fuzz_XXXXXX";
    RtcEngineContextEx ctx;
    ctx.appId = "0123456789abcdef0123456789abcdef";
    ctx.dataDir = mkdtemp(dir) ? dir : "/tmp";
    made->engine = std::make_unique<RtcEngine>();
    made->rtc = std::make_unique<RtcContext>(*made->engine, ctx);
    made->service = std::make_unique<ReportService>(*made->rtc);
    return made;
  }();
  return *w;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  auto ack = [](uint32_t seq, uint8_t format) {
    protocol::ReportHeader h;
    h.seq = seq;
    h.format = format;
    tavro::commons::packer p;
    protocol::packReportDatagram(p, h, nullptr, 0);
    return std::string(p.buffer(), p.length());
  };
  auto answer = [](int32_t code, size_t servers) {
    protocol::PJoinRes res;
    res.code = code;
    for (size_t i = 0; i < servers; ++i) {
      tavro::commons::address_info_v2 a;
      a.ip = "127.0.0.1";
      a.ports.push_back(static_cast<uint16_t>(8000 + i));
      res.servers.push_back(a);
    }
    tavro::commons::packer p;
    res.pack(p);
    return std::string(p.buffer(), p.length());
  };
  std::string truncated = answer(0, 1);
  truncated[10] = 9;
  return {std::string(1, '\x02') + ack(1, 3), std::string(1, '\x00') + ack(1, 3),
          std::string(1, '\x02') + ack(1, 2), std::string(1, '\x03') + answer(0, 2),
          std::string(1, '\x03') + answer(7, 0), std::string(1, '\x03') + answer(0, 0),
          std::string(1, '\x03') + truncated, std::string(1, '\x01') + answer(0, 1)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = theWorld();
  ReportService& s = *w.service;
  const uint8_t selector = data[0];
  std::vector<char> datagram(data + 1, data + size);
  // The UDP server's frame checks: 6 to 1500 bytes, a length field within the datagram.
  if (datagram.size() < 6 || datagram.size() > 1500) return 0;
  const uint16_t length = static_cast<uint16_t>(static_cast<uint8_t>(datagram[0]) |
                                                (static_cast<uint8_t>(datagram[1]) << 8));
  if (length > datagram.size()) return 0;
  tavro::commons::unpacker u(datagram.data(), static_cast<uint16_t>(datagram.size()), 2);
  const uint16_t serverType = static_cast<uint16_t>(static_cast<uint8_t>(datagram[2]) |
                                                    (static_cast<uint8_t>(datagram[3]) << 8));
  const uint16_t uri = static_cast<uint16_t>(static_cast<uint8_t>(datagram[4]) |
                                             (static_cast<uint8_t>(datagram[5]) << 8));
  const bool known = (selector & 2) != 0;
  const sockaddr_t stranger = tavro::commons::ip::to_address("127.0.0.2", 4444);

  if ((selector & 1) == 0) {
    // A tracked report to acknowledge.
    const std::string payload = "p";
    s.sendReport(payload.data(), payload.size(), 10, 5);
    const size_t tracked = s.reportItems().size();
    const uint32_t last = s.seq();
    s.onPacket(nullptr, known ? s.serverAddress() : stranger, u, serverType, uri);
    FUZZ_CHECK(s.reportItems().size() == tracked, "an acknowledgement changed the table size");
    if (!known) FUZZ_CHECK(!s.reportItems().at(last).acked, "a stranger acknowledged a report");
    // Keep the table bounded.
    if (tracked > 300) s.reportItems().clear();
  } else {
    s.initializeLbs();
    ReportLoadBalancerClient* client = s.lbsClient();
    FUZZ_CHECK(client != nullptr, "no balancer client");
    const bool requesting = client->requesting();
    const sockaddr_t asked = tavro::commons::ip::to_address("127.0.0.1", reportEndpoints().lbsPort);
    const int source = s.serverSource();
    client->onPacket(nullptr, known ? asked : stranger, u, serverType, uri);
    // The client may be gone now: only the service is looked at.
    if (!known || !requesting) FUZZ_CHECK(s.serverSource() == source, "an unasked answer moved the server");
    if (s.serverSource() == ReportService::kSourceLbs) FUZZ_CHECK(s.lbsClient() == nullptr, "client kept");
    // The next input starts from the built-in address again.
    s.onNetworkChanged(false, 0, 0);
  }
  return 0;
}
