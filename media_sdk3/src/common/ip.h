// Socket addresses, address records and IP helpers of the RTC stack.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/packer.h"

namespace tavro {
namespace commons {

namespace ip {

// IPv4 (family 2) or IPv6 (family 10) socket address in the system layout; all zero = none.
struct sockaddr_t {
  union {
    ::sockaddr sa;
    ::sockaddr_in sin;
    ::sockaddr_in6 sin6;
  };

  sockaddr_t();
  int family() const { return sa.sa_family; }
  bool is_ipv4() const { return sa.sa_family == AF_INET; }
  bool is_ipv6() const { return sa.sa_family == AF_INET6; }
  uint16_t port() const;  // host order, 0 for other families
  void set_port(uint16_t port);
  socklen_t length() const;  // 16 for IPv4, 28 for IPv6, 0 otherwise
  std::string address_text() const;  // dotted IPv4 or IPv6 text; empty for other families
  bool operator==(const sockaddr_t& other) const;
  bool operator!=(const sockaddr_t& other) const { return !(*this == other); }
};
static_assert(sizeof(sockaddr_t) == 28, "sockaddr_t is the size of an IPv6 socket address");

// Loose form check of an address a platform reports: not empty, not "0.0.0.0", digits and dots
// only, exactly three dots.
bool is_dotted_ipv4_text(const std::string& text);
sockaddr_t to_address(const std::string& text, uint16_t port);
// The address's text, empty for an all-zero (unset) address or another family.
std::string set_address_text(const sockaddr_t& a);
sockaddr_t from_sockaddr(const ::sockaddr* sa, socklen_t len);
std::string from_string(const std::string& text);
std::string to_string(const sockaddr_t& addr);
bool is_ipv4_compatible(const sockaddr_t& addr);
sockaddr_t to_ipv6_address(const sockaddr_t& addr);

}  // namespace ip

namespace ipv4_2 {
// A dotted quad of four decimal octets 0..255 (no empty octets, no leading zeros) other than
// "0.0.0.0".
bool is_valid(const std::string& text);
// Only digits and exactly three dots, other than "0.0.0.0": the shape of an IPv4 address as the
// lookup answers and the system report it, without checking the octets' range.
bool is_dotted_quad(const std::string& text);
}

namespace ipv6 {
bool is_ipv4_compatible(const ::sockaddr_in6& addr);
}

struct address_info_v2 {
  std::string ip;
  std::vector<uint16_t> ports;

  address_info_v2() = default;
  explicit address_info_v2(const ip::sockaddr_t& addr);
  bool operator<(const address_info_v2& other) const;
  bool operator==(const address_info_v2& other) const { return ip == other.ip && ports == other.ports; }
  std::string to_string() const;
};

packer& operator<<(packer& p, const address_info_v2& a);
unpacker& operator>>(unpacker& u, address_info_v2& a);
template <>
struct wire_min_size<address_info_v2> {
  static constexpr size_t value = 4;
};

namespace network {

enum NetworkType {
  NETWORK_TYPE_ALL = 0,
  NETWORK_TYPE_IPV4 = 1,
  NETWORK_TYPE_IPV6 = 2,
};

// The values of network_info_t::network_type.
constexpr int kNetworkDisconnected = 0;
constexpr int kNetworkLan = 1;
constexpr int kNetworkWifi = 2;
constexpr int kNetwork2G = 3;
constexpr int kNetwork3G = 4;
constexpr int kNetwork4G = 5;

struct network_info_t {
  std::string ipv4;
  std::string gateway_ipv4;
  std::string ipv6;
  std::vector<std::string> string_list_a;
  std::vector<std::string> dns_servers;
  std::string gateway_ipv6;
  int network_type = 0;  // one of kNetwork* below
  int subtype = 0;
  int level = 0;
  int rssi = 0;
  int asu = 0;
  std::string ssid;
  std::string bssid;

  bool ipv6_only() const;
};

// False for RFC 1918, loopback, link-local and shared (100.64.0.0/10) addresses and for text
// that is not a dotted quad.
bool is_public_ipv4(const std::string& text);
// The discovered NAT64 prefix (at most 12 bytes used); none is discovered on this platform.
const unsigned char* getIpv6Prefix();
std::vector<std::string> local_addresses(NetworkType type);
bool get_network_info(network_info_t& info);
// IPv4 address of a named interface as text; "0.0.0.0" when it has none.
std::string interface_ipv4(const char* ifname);

}  // namespace network

// IPv4 address of "eth0"; "0.0.0.0" when the interface or its address is missing.
std::string local_ipv4();

}  // namespace commons
}  // namespace tavro
