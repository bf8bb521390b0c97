/*
 * Checks and parses the SOCKS5 UDP header in front of a relayed datagram, writing the outputs only
 * after the whole header has passed.
 */
#include "common/socks5_client.h"

#include <arpa/inet.h>

#include <cstring>

namespace tavro {
namespace commons {
namespace socks5 {

namespace {
constexpr unsigned char kAddressIpv4 = 1;
constexpr unsigned char kAddressIpv6 = 4;
constexpr size_t kFixedPart = 4;  // reserved (2), fragment, address type
}  // namespace

bool read_udp_header(const char* data, size_t length, ip::sockaddr_t& sender, size_t& header_length) {
  if (!data || length < kFixedPart) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(data);
  if (b[0] != 0 || b[1] != 0 || b[2] != 0) return false;
  ip::sockaddr_t from;
  size_t need;
  if (b[3] == kAddressIpv4) {
    // 4 fixed bytes + 4 of address + 2 of port = 10, the offset where the payload starts.
    need = kUdpHeaderIpv4;
    if (length < need) return false;
    from.sin.sin_family = AF_INET;
    // Copied without swapping, since header and sockaddr both hold network byte order; memcpy also
    // copes with unaligned data.
    std::memcpy(&from.sin.sin_addr, b + kFixedPart, 4);
    std::memcpy(&from.sin.sin_port, b + kFixedPart + 4, 2);
  } else if (b[3] == kAddressIpv6) {
    // 4 + 16 + 2 = 22 bytes.
    need = kUdpHeaderIpv6;
    if (length < need) return false;
    from.sin6.sin6_family = AF_INET6;
    std::memcpy(&from.sin6.sin6_addr, b + kFixedPart, 16);
    std::memcpy(&from.sin6.sin6_port, b + kFixedPart + 16, 2);
  } else {
    return false;
  }
  sender = from;
  header_length = need;
  return true;
}

}  // namespace socks5
}  // namespace commons
}  // namespace tavro
