/*
 * Renders a socket address as host and port text after moving it, where needed, to the family the
 * network can use. Both conversions rest on one layout, a 12-byte prefix followed by the four IPv4
 * bytes, and work on a local copy that the shared formatting at the end reads.
 */
#include "call_engine/service_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace tavro {
namespace rtc {

namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned char kNat64Prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

std::string serviceAddressText(const commons::ip::sockaddr_t& address, bool ipv6Only) {
  commons::ip::sockaddr_t a = address;
  // May be null, so both directions test it before use.
  const unsigned char* known = commons::network::getIpv6Prefix();
  if (!ipv6Only) {
    if (a.is_ipv6()) {
      const unsigned char* bytes = a.sin6.sin6_addr.s6_addr;
      const bool convertible = std::memcmp(bytes, kMappedPrefix, 12) == 0 || std::memcmp(bytes, kNat64Prefix, 12) == 0 ||
                               (known && std::memcmp(bytes, known, 12) == 0);
      if (!convertible) return std::string();
      commons::ip::sockaddr_t v4;
      v4.sin.sin_family = AF_INET;
      std::memcpy(&v4.sin.sin_addr, bytes + 12, 4);
      // Copied without byte swapping, since both families hold the port in network order.
      v4.sin.sin_port = a.sin6.sin6_port;
      a = v4;
    } else if (!a.is_ipv4()) {
      return std::string();
    }
  } else if (a.is_ipv4()) {
    commons::ip::sockaddr_t v6;
    v6.sin6.sin6_family = AF_INET6;
    std::memcpy(v6.sin6.sin6_addr.s6_addr, known ? known : kNat64Prefix, 12);
    std::memcpy(v6.sin6.sin6_addr.s6_addr + 12, &a.sin.sin_addr, 4);
    v6.sin6.sin6_port = a.sin.sin_port;
    a = v6;
  } else if (!a.is_ipv6()) {
    return std::string();
  }
  if (a.is_ipv4()) return a.address_text() + ":" + std::to_string(a.port());
  // The brackets separate the colons inside an IPv6 address from the one before the port.
  return "[" + a.address_text() + "]:" + std::to_string(a.port());
}

}  // namespace rtc
}  // namespace tavro
