// The SOCKS5 UDP request header (RFC 1928, section 7) that a proxy relay puts in front of every
// datagram it forwards. Accepted headers are 10 (IPv4) or 22 (IPv6) bytes that the datagram
// holds, and the sender they name is exactly the address and port bytes of the header; a refused
// header leaves the caller's sender and length untouched.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "common/socks5_client.h"
#include "fuzz_support.h"

namespace socks5 = tavro::commons::socks5;
using tavro::commons::ip::sockaddr_t;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the datagram: a read past it is caught.
  std::vector<char> datagram(data, data + size);
  sockaddr_t sender = tavro::commons::ip::to_address("192.0.2.1", 7);
  const sockaddr_t before = sender;
  size_t header = 12345;
  if (!socks5::read_udp_header(datagram.data(), size, sender, header)) {
    FUZZ_CHECK(sender == before && header == 12345, "a refused header changed the outputs");
    return 0;
  }
  FUZZ_CHECK(header <= size, "header of %zu bytes in %zu", header, size);
  FUZZ_CHECK(data[0] == 0 && data[1] == 0 && data[2] == 0, "reserved or fragment bytes accepted");
  if (header == socks5::kUdpHeaderIpv4) {
    FUZZ_CHECK(data[3] == 1 && sender.is_ipv4(), "IPv4 header of type %u", data[3]);
    FUZZ_CHECK(std::memcmp(&sender.sin.sin_addr, data + 4, 4) == 0, "IPv4 address differs");
    FUZZ_CHECK(sender.port() == (data[8] << 8 | data[9]), "IPv4 port differs");
  } else {
    FUZZ_CHECK(header == socks5::kUdpHeaderIpv6, "header of %zu bytes", header);
    FUZZ_CHECK(data[3] == 4 && sender.is_ipv6(), "IPv6 header of type %u", data[3]);
    FUZZ_CHECK(std::memcmp(&sender.sin6.sin6_addr, data + 4, 16) == 0, "IPv6 address differs");
    FUZZ_CHECK(sender.port() == (data[20] << 8 | data[21]), "IPv6 port differs");
  }
  return 0;
}
