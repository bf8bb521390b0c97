#include "common/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tavro {
namespace commons {

namespace {

// Both prefixes are 12 bytes long, which leaves the last four of the 16 address bytes for the
// embedded IPv4 address.
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
const unsigned char kNat64Prefix[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Inclusive IPv4 ranges, host order.
struct ipv4_range {
  uint32_t lo, hi;
  bool contains(uint32_t v) const { return v >= lo && v <= hi; }
};
constexpr ipv4_range kRfc1918[] = {
    {0x0A000000u, 0x0AFFFFFFu},  // 10.0.0.0/8
    {0xAC100000u, 0xAC1FFFFFu},  // 172.16.0.0/12
    {0xC0A80000u, 0xC0A8FFFFu},  // 192.168.0.0/16
};
constexpr ipv4_range kLoopback = {0x7F000000u, 0x7FFFFFFFu};   // 127.0.0.0/8
constexpr ipv4_range kLinkLocal = {0xA9FE0000u, 0xA9FEFFFFu};  // 169.254.0.0/16
constexpr ipv4_range kSharedCgn = {0x64400000u, 0x647FFFFFu};  // 100.64.0.0/10, RFC 6598

bool in_rfc1918(uint32_t v) {
  for (const ipv4_range& r : kRfc1918) {
    if (r.contains(v)) return true;
  }
  return false;
}

// A dotted quad of four decimal octets 0..255, as inet_pton reads them; false otherwise.
bool parse_ipv4(const std::string& text, uint32_t& host_order) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  host_order = ntohl(a.s_addr);
  return true;
}

std::string ipv4_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &a, buf, sizeof(buf))) return std::string();
  return buf;
}

std::string ipv6_text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET6, &a, buf, sizeof(buf))) return std::string();
  return buf;
}

bool all_zero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i]) return false;
  }
  return true;
}

}  // namespace

namespace ip {

// Clearing the whole union gives family 0, which is neither IPv4 nor IPv6, and gives unused bytes
// a known value for the whole-object comparison in operator==.
sockaddr_t::sockaddr_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

uint16_t sockaddr_t::port() const {
  if (is_ipv4()) return ntohs(sin.sin_port);
  if (is_ipv6()) return ntohs(sin6.sin6_port);
  return 0;
}

// Has no effect until a family is set, because the family selects the field to write.
void sockaddr_t::set_port(uint16_t port) {
  if (is_ipv4()) sin.sin_port = htons(port);
  if (is_ipv6()) sin6.sin6_port = htons(port);
}

socklen_t sockaddr_t::length() const {
  if (is_ipv4()) return sizeof(::sockaddr_in);
  if (is_ipv6()) return sizeof(::sockaddr_in6);
  return 0;
}

std::string sockaddr_t::address_text() const {
  if (is_ipv4()) return ipv4_text(sin.sin_addr);
  if (is_ipv6()) return ipv6_text(sin6.sin6_addr);
  return std::string();
}

// IPv4 compares only port and address, so padding left by a system call cannot make equal
// addresses differ. IPv6 also compares the scope id, as the same link-local address on two
// interfaces is two destinations, but ignores the flow label. Other families compare all 28 bytes.
bool sockaddr_t::operator==(const sockaddr_t& other) const {
  if (family() != other.family()) return false;
  if (is_ipv4()) return sin.sin_port == other.sin.sin_port && sin.sin_addr.s_addr == other.sin.sin_addr.s_addr;
  if (is_ipv6()) {
    return sin6.sin6_port == other.sin6.sin6_port &&
           std::memcmp(&sin6.sin6_addr, &other.sin6.sin6_addr, sizeof(in6_addr)) == 0 &&
           sin6.sin6_scope_id == other.sin6.sin6_scope_id;
  }
  return std::memcmp(this, &other, sizeof(*this)) == 0;
}

bool is_dotted_ipv4_text(const std::string& text) {
  if (text.empty() || text == "0.0.0.0") return false;
  int dots = 0;
  for (char ch : text) {
    if (ch == '.')
      ++dots;
    else if (ch < '0' || ch > '9')
      return false;
  }
  return dots == 3;
}

std::string set_address_text(const sockaddr_t& a) {
  if (a.is_ipv4()) return a.sin.sin_addr.s_addr != 0 ? a.address_text() : std::string();
  if (a.is_ipv6()) {
    static const in6_addr kZero = IN6ADDR_ANY_INIT;
    return std::memcmp(&a.sin6.sin6_addr, &kZero, sizeof(kZero)) != 0 ? a.address_text() : std::string();
  }
  return std::string();
}

sockaddr_t to_address(const std::string& text, uint16_t port) {
  sockaddr_t a;
  if (text.find(':') != std::string::npos) {
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, text.c_str(), &a.sin6.sin6_addr) != 1) std::memset(&a.sin6.sin6_addr, 0, sizeof(in6_addr));
  } else if (ipv4_2::is_valid(text)) {
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &a.sin.sin_addr);  // is_valid parsed it already
  }
  return a;
}

sockaddr_t from_sockaddr(const ::sockaddr* sa, socklen_t len) {
  sockaddr_t a;
  if (!sa) return a;
  // The length must cover the family's whole structure before it is copied; a shorter one, or
  // another family, yields the empty address.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(::sockaddr_in))) {
    std::memcpy(&a.sin, sa, sizeof(::sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(::sockaddr_in6))) {
    std::memcpy(&a.sin6, sa, sizeof(::sockaddr_in6));
  }
  return a;
}

std::string from_string(const std::string& text) {
  if (ipv4_2::is_valid(text)) return text;
  // Cuts an interface suffix, which inet_pton does not accept: "fe80::1%eth0" becomes "fe80::1".
  // Without a '%', find returns npos and substr keeps the whole text. The IPv6 part is not
  // validated here.
  if (text.find(':') != std::string::npos) return text.substr(0, text.find('%'));
  return std::string();
}

std::string to_string(const sockaddr_t& addr) {
  if (!addr.is_ipv4() && !addr.is_ipv6()) return std::string();
  // The longest result fits: 45 characters of IPv6 text, a colon, five port digits and the
  // terminator make 52 bytes. IPv6 text gets no brackets, so the port is what follows the last
  // colon.
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%s:%u", addr.address_text().c_str(), static_cast<unsigned>(addr.port()));
  return buf;
}

bool is_ipv4_compatible(const sockaddr_t& addr) {
  if (addr.is_ipv4()) return true;
  if (addr.is_ipv6()) return ipv6::is_ipv4_compatible(addr.sin6);
  return false;
}

sockaddr_t to_ipv6_address(const sockaddr_t& addr) {
  if (addr.is_ipv6()) return addr;
  sockaddr_t out;
  if (!addr.is_ipv4()) return out;
  const unsigned char* prefix = network::getIpv6Prefix();
  out.sin6.sin6_family = AF_INET6;
  // Copied without conversion, since both fields hold network order.
  out.sin6.sin6_port = addr.sin.sin_port;
  std::memcpy(out.sin6.sin6_addr.s6_addr, prefix ? prefix : kNat64Prefix, 12);
  std::memcpy(out.sin6.sin6_addr.s6_addr + 12, &addr.sin.sin_addr, 4);
  return out;
}

}  // namespace ip

namespace ipv4_2 {
// Four decimal octets of at most 255, without empty octets or leading zeros: a looser check
// would let "300.1.1.1" through as the wildcard address, and a client would dial its own host.
bool is_valid(const std::string& text) {
  if (text == "0.0.0.0") return false;
  uint32_t ignored;
  return parse_ipv4(text, ignored);
}

// Applies the same test as ip::is_dotted_ipv4_text.
bool is_dotted_quad(const std::string& text) {
  if (text.empty() || text == "0.0.0.0") return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}
}  // namespace ipv4_2

namespace ipv6 {
bool is_ipv4_compatible(const ::sockaddr_in6& addr) {
  const unsigned char* b = addr.sin6_addr.s6_addr;
  if (std::memcmp(b, kMappedPrefix, 12) == 0 || std::memcmp(b, kNat64Prefix, 12) == 0) return true;
  const unsigned char* prefix = network::getIpv6Prefix();
  return prefix && std::memcmp(b, prefix, 12) == 0;
}
}  // namespace ipv6

address_info_v2::address_info_v2(const ip::sockaddr_t& addr) {
  if (addr.is_ipv4()) {
    if (addr.sin.sin_addr.s_addr != 0) ip = ipv4_text(addr.sin.sin_addr);
  } else if (addr.is_ipv6()) {
    if (!all_zero(&addr.sin6.sin6_addr, sizeof(in6_addr))) ip = ipv6_text(addr.sin6.sin6_addr);
  }
  // The port is recorded even when the address is unset and ip stays empty, so a record built here
  // has exactly one port, 0 for other families.
  ports.push_back(addr.port());
}

bool address_info_v2::operator<(const address_info_v2& other) const {
  if (ip != other.ip) return ip < other.ip;
  return ports < other.ports;
}

std::string address_info_v2::to_string() const {
  // Only the first port is printed, or 0 when there is none.
  ip::sockaddr_t a = ip::to_address(ip, ports.empty() ? 0 : ports.front());
  // to_address keeps the IPv6 family for text that does not parse; such a record has no address
  // ("::" itself parses and is printed).
  in6_addr parsed;
  if (a.is_ipv6() && inet_pton(AF_INET6, ip.c_str(), &parsed) != 1) return std::string();
  return ip::to_string(a);
}

// The two operators must handle the fields in the same order, because the reader takes them as
// they were written.
packer& operator<<(packer& p, const address_info_v2& a) { return p << a.ip << a.ports; }
unpacker& operator>>(unpacker& u, address_info_v2& a) { return u >> a.ip >> a.ports; }

namespace network {

// Loopback and link-local IPv4 addresses reach nothing outside; an RFC 1918 address does when it
// has a gateway; any other address is usable.
bool network_info_t::ipv6_only() const {
  uint32_t v4 = 0;
  if (ipv4_2::is_valid(ipv4) && parse_ipv4(ipv4, v4)) {
    bool unusable = kLoopback.contains(v4) || kLinkLocal.contains(v4);
    if (!unusable) {
      if (!in_rfc1918(v4)) return false;
      if (ipv4_2::is_valid(gateway_ipv4)) return false;
    }
  }
  in6_addr a6;
  if (ipv6.empty() || inet_pton(AF_INET6, ipv6.c_str(), &a6) != 1) return false;
  // Accepts only 2000::/3, the global unicast range, which rules out link-local fe80:: and unique
  // local fd00:: addresses.
  if (a6.s6_addr[0] < 0x20 || a6.s6_addr[0] > 0x3F) return false;
  if (network_type != 1 && network_type != 2) return false;
  if (ipv4.empty()) return true;
  return !gateway_ipv6.empty();
}

// Text that is not a dotted quad is not called public.
bool is_public_ipv4(const std::string& text) {
  uint32_t v;
  if (!parse_ipv4(text, v)) return false;
  return !(in_rfc1918(v) || kLoopback.contains(v) || kLinkLocal.contains(v) || kSharedCgn.contains(v));
}

// With null, to_ipv6_address falls back to kNat64Prefix and ipv6::is_ipv4_compatible checks just
// the two fixed prefixes.
const unsigned char* getIpv6Prefix() { return nullptr; }

std::vector<std::string> local_addresses(NetworkType) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (!i->ifa_addr) continue;
    if (i->ifa_name && std::strncmp(i->ifa_name, "lo", 2) == 0) continue;
    std::string text;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const ::sockaddr_in*>(i->ifa_addr);
      if (s->sin_addr.s_addr != 0) text = ipv4_text(s->sin_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const ::sockaddr_in6*>(i->ifa_addr);
      if (!all_zero(&s->sin6_addr, sizeof(in6_addr))) text = ipv6_text(s->sin6_addr);
    }
    // Text left empty by another family or an all-zero address fails both branches and is dropped.
    if (ipv4_2::is_valid(text)) {
      if (!starts_with(text, "127.0.0.")) out.push_back(text);
    } else if (text.find(':') != std::string::npos && text != "::1" && text != "0:0:0:0:0:0:0:1") {
      out.push_back(text);
    }
  }
  freeifaddrs(list);
  return out;
}

bool get_network_info(network_info_t& info) {
  info.network_type = 1;
  return true;
}

std::string interface_ipv4(const char* ifname) {
  // The socket serves only as a handle for the ioctl; nothing is sent through it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "0.0.0.0";
  ifreq req;
  std::memset(&req, 0, sizeof(req));
  // Copying at most IFNAMSIZ - 1 characters into the zeroed structure keeps the name terminated; a
  // longer name is cut.
  std::strncpy(req.ifr_name, ifname ? ifname : "", IFNAMSIZ - 1);
  req.ifr_addr.sa_family = AF_INET;
  std::string out = "0.0.0.0";
  if (::ioctl(fd, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET) {
    std::string t = ipv4_text(reinterpret_cast<const ::sockaddr_in*>(&req.ifr_addr)->sin_addr);
    if (!t.empty()) out = t;
  }
  ::close(fd);
  return out;
}

}  // namespace network

std::string local_ipv4() { return network::interface_ipv4("eth0"); }

}  // namespace commons
}  // namespace tavro
