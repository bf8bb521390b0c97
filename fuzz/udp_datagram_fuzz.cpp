// Datagrams from servers and peers as the RTC stack's UDP server receives them, optionally
// through a SOCKS5 proxy relay, and then decoded by the bind_handler bodies of the server wire
// formats (report load balancer request and answer) and by the report datagram header reader.
//
// The UDP server must deliver exactly the datagrams the checks let through, each as itself: with
// a proxy only datagrams from the relay, with a valid SOCKS5 header, naming their sender; then
// 6 .. 1500 bytes whose length field fits. A body that runs past the datagram is dropped by
// bind_handler; one that decodes encodes back to the bytes it was read from.
//
// Input: byte 0 = mode (bit 0: through the proxy; bit 1: sent by a host that is not the relay);
// the rest is the datagram.
#include <arpa/inet.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "call_engine/report_protocol.h"
#include "common/event_engine.h"
#include "common/ip.h"
#include "common/packer.h"
#include "common/socks5_client.h"
#include "common/udp_server.h"
#include "fuzz_support.h"

namespace {

using namespace tavro::commons;
namespace proto = tavro::rtc::protocol;

int bound_socket(ip::sockaddr_t* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0, "bind");
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *address = ip::from_sockaddr(reinterpret_cast<sockaddr*>(&a), len);
  return fd;
}

struct delivery {
  int count = 0;
  ip::sockaddr_t from;
  std::vector<char> frame;
  uint16_t server_type = 0;
  uint16_t uri = 0;
};

// Decodes a body with its message class through bind_handler, as the stack's uri tables do, and
// checks that a decoded message encodes back to what it was read from.
template <typename P>
void decode_with(unpacker& u, const ip::sockaddr_t& from) {
  const char* frame = u.data();
  bool handled = false;
  P decoded;
  bind_handler<P> h([&](P& p, const ip::sockaddr_t* sender, bool) {
    FUZZ_CHECK(sender == &from, "sender not handed on");
    handled = true;
    decoded = p;
  });
  h(u, &from, false);
  FUZZ_CHECK(handled != u.failed(), "handled %d with the unpacker failed %d", handled, u.failed());
  if (!handled) return;
  packer p;
  decoded.pack(p);
  if (p.overflow()) return;
  FUZZ_CHECK(p.length() == u.position(), "re-encoded %u bytes, decoded %u", p.length(),
             u.position());
  FUZZ_CHECK(std::memcmp(p.buffer() + 2, frame + 2, p.length() - 2) == 0,
             "re-encoded message differs");
}

struct fixture {
  libevent::event_engine engine{false};
  libevent::udp_server server{engine, [](udp_server_base*, int) {}};
  ip::sockaddr_t server_address;
  ip::sockaddr_t relay_address;
  ip::sockaddr_t stranger_address;
  int relay = -1;
  int stranger = -1;
  socks5_client proxy;
  delivery last;

  fixture() {
    relay = bound_socket(&relay_address);
    stranger = bound_socket(&stranger_address);
    proxy.relay_address = relay_address;
    FUZZ_CHECK(server.bind(
                   [this](udp_server_base*, const ip::sockaddr_t& from, unpacker& u,
                          uint16_t server_type, uint16_t uri) {
                     ++last.count;
                     last.from = from;
                     last.frame.assign(u.data(), u.data() + u.length());
                     last.server_type = server_type;
                     last.uri = uri;
                     FUZZ_CHECK(u.position() == 2, "handed on at position %u", u.position());
                     if (server_type == proto::kReportLbsServerType && uri == proto::PJoinRes::URI) {
                       decode_with<proto::PJoinRes>(u, from);
                     } else if (server_type == proto::kReportLbsServerType &&
                                uri == proto::PJoinReq::URI) {
                       decode_with<proto::PJoinReq>(u, from);
                     }
                   },
                   AF_INET, "127.0.0.1", 0, 1),
               "the UDP server cannot bind");
    server_address = server.local_address();
    server_address.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
};

fixture* g_fixture;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Report datagram header: read only when whole and its length field fits.
void check_report_header(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size);
  proto::ReportHeader h;
  if (!proto::readReportHeader(copy.data(), size, h)) return;
  FUZZ_CHECK(size >= proto::ReportHeader::kSize, "header read from %zu bytes", size);
  FUZZ_CHECK(h.length >= proto::ReportHeader::kSize && h.length <= size, "length %u of %zu",
             h.length, size);
  FUZZ_CHECK(h.length == le16(data) && h.format == data[2] && h.flags == data[3],
             "header fields differ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fixture = new fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fixture& f = *g_fixture;
  const bool proxied = (data[0] & 1) != 0;
  const bool from_stranger = (data[0] & 2) != 0;
  const uint8_t* dgram = data + 1;
  const size_t n = size - 1;
  check_report_header(dgram, n);
  if (n == 0 || n > 65507) return 0;

  f.server.set_proxy_server(proxied ? &f.proxy : nullptr);
  f.last = delivery();
  const int sender = from_stranger ? f.stranger : f.relay;
  const ip::sockaddr_t sender_address = from_stranger ? f.stranger_address : f.relay_address;
  if (::sendto(sender, dgram, n, 0, &f.server_address.sa, f.server_address.length()) !=
      static_cast<ssize_t>(n)) {
    return 0;
  }
  for (int i = 0; i < 4 && f.last.count == 0; ++i) event_base_loop(f.engine.base(), EVLOOP_NONBLOCK);

  // What the server must have delivered.
  const uint8_t* frame = dgram;
  size_t length = n;
  ip::sockaddr_t from = sender_address;
  bool deliver = true;
  if (proxied) {
    size_t header = 0;
    ip::sockaddr_t named;
    deliver = !from_stranger && n > libevent::udp_server::kProxyHeader &&
              socks5::read_udp_header(reinterpret_cast<const char*>(dgram), n, named, header) &&
              n > header;
    if (deliver) {
      frame += header;
      length -= header;
      from = named;
    }
  }
  deliver = deliver && length >= frame_header::kSize && length <= libevent::udp_server::kMtu &&
            le16(frame) <= length;
  FUZZ_CHECK(f.last.count == (deliver ? 1 : 0), "%d deliveries, expected %d", f.last.count,
             deliver ? 1 : 0);
  if (!deliver) return 0;
  FUZZ_CHECK(f.last.from == from, "sender differs");
  FUZZ_CHECK(f.last.frame.size() == length &&
                 std::memcmp(f.last.frame.data(), frame, length) == 0,
             "frame of %zu bytes differs from the %zu expected", f.last.frame.size(), length);
  FUZZ_CHECK(f.last.server_type == le16(frame + 2) && f.last.uri == le16(frame + 4),
             "server type or uri differs");
  return 0;
}
