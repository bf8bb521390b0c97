/*
 * Checks how text becomes a socket address and back, how IPv4 maps to IPv6, and how network facts
 * lead to decisions such as "IPv6 only" or "public". Most tests walk a table and print the input
 * of a failing row. The rule behind many rows is that text which is not a usable IPv4 address
 * gives an all-zero address, whose text is empty. Later tests build their inputs with
 * ip::to_address, so a fault there shows up in them too. HostFactsAndFallbacks reads the machine
 * it runs on, while the tables do not.
 */
#include "common/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tavro {
namespace commons {
namespace {

// Compares the whole structure, so a family or port left set also counts as not zero.
bool all_zero(const ip::sockaddr_t& a) {
  static const ip::sockaddr_t zero;
  return std::memcmp(&a, &zero, sizeof(a)) == 0;
}

TEST(IpToAddress, TextForms) {
  EXPECT_TRUE(all_zero(ip::to_address("0.0.0.0", 80)));
  EXPECT_TRUE(all_zero(ip::to_address("", 80)));
  EXPECT_TRUE(all_zero(ip::to_address("example.test", 80)));

  ip::sockaddr_t v4 = ip::to_address("10.1.2.3", 8000);
  EXPECT_EQ(v4.family(), AF_INET);
  EXPECT_EQ(v4.port(), 8000);
  EXPECT_EQ(ip::to_string(v4), "10.1.2.3:8000");

  ip::sockaddr_t zoned = ip::to_address("fe80::1%eth0", 80);
  // Unlike bad IPv4 text, this keeps its family and port and has only the address part empty.
  // from_string instead drops the zone and returns the rest.
  EXPECT_EQ(zoned.family(), AF_INET6);
  EXPECT_EQ(zoned.port(), 80);
  EXPECT_EQ(zoned.address_text(), "::");  // the zone suffix does not parse
  EXPECT_EQ(ip::from_string("fe80::1%eth0"), "fe80::1");

  // The port is joined without brackets, so the result also reads as a plain IPv6 address. Do not
  // parse this text back.
  EXPECT_EQ(ip::to_string(ip::to_address("2001:db8::1", 5000)), "2001:db8::1:5000");
  EXPECT_EQ(ip::to_string(ip::sockaddr_t()), "");
}

TEST(IpToAddress, Ipv4TextCheck) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"1.2.3.4", true},     {"255.255.255.255", true}, {"300.1.1.1", false}, {"999.1.1.1", false},
               {"1.2.3.256", false},  {"1..2.3", false},         {"0.0.0.0", false},   {"", false},
               {"1.2.3", false},      {"1.2.3.4.5", false},      {"a.b.c.d", false},   {"01.2.3.4", false},
               {" 1.2.3.4", false},   {"1.2.3.4 ", false},       {"-1.2.3.4", false},  {"1.2.3.", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ipv4_2::is_valid(c.text), c.valid) << c.text;
    // An invalid quad is no address at all, never the wildcard that dials the local host.
    ip::sockaddr_t a = ip::to_address(c.text, 443);
    if (c.valid) {
      EXPECT_EQ(ip::to_string(a), std::string(c.text) + ":443");
    } else {
      EXPECT_TRUE(all_zero(a)) << c.text;
      EXPECT_EQ(ip::from_string(c.text), "") << c.text;
    }
  }
  EXPECT_EQ(ip::from_string("1.2.3.4"), "1.2.3.4");
  // A host name gives empty text; it is not looked up.
  EXPECT_EQ(ip::from_string("host.test"), "");
}

// The loose shape check: only the range of the octets is left to the full check above.
TEST(IpToAddress, DottedQuadShape) {
  struct {
    const char* text;
    bool quad;
  } cases[] = {{"1.2.3.4", true},  {"999.1.1.1", true}, {"01.2.3.4", true},   {"0.0.0.0", false},
               {"", false},        {"1.2.3", false},    {"1.2.3.4.5", false}, {"a.b.c.d", false},
               {"::1", false},     {"1.2.3.4 ", false}};
  for (const auto& c : cases) EXPECT_EQ(ipv4_2::is_dotted_quad(c.text), c.quad) << c.text;
}

TEST(IpCompat, Nat64AndMapped) {
  // The last 32 bits hold the IPv4 address: 0102:0304 in hex is 1.2.3.4. The conversion below
  // gives the same text.
  EXPECT_TRUE(ip::is_ipv4_compatible(ip::to_address("64:ff9b::102:304", 1)));
  EXPECT_TRUE(ip::is_ipv4_compatible(ip::to_address("::ffff:1.2.3.4", 1)));
  EXPECT_FALSE(ip::is_ipv4_compatible(ip::to_address("2001:db8::1", 1)));
  EXPECT_TRUE(ip::is_ipv4_compatible(ip::to_address("1.2.3.4", 1)));
  EXPECT_FALSE(ip::is_ipv4_compatible(ip::sockaddr_t()));

  // No NAT64 prefix is discovered here: the well-known one is used.
  EXPECT_EQ(network::getIpv6Prefix(), nullptr);
  ip::sockaddr_t mapped = ip::to_ipv6_address(ip::to_address("1.2.3.4", 8000));
  EXPECT_EQ(mapped.family(), AF_INET6);
  EXPECT_EQ(mapped.address_text(), "64:ff9b::102:304");
  EXPECT_EQ(mapped.port(), 8000);
  ip::sockaddr_t v6 = ip::to_address("2001:db8::1", 7);
  // An address that is already IPv6 comes back unchanged, port included.
  EXPECT_TRUE(ip::to_ipv6_address(v6) == v6);
  EXPECT_TRUE(all_zero(ip::to_ipv6_address(ip::sockaddr_t())));
}

TEST(AddressInfoV2, FromAddressOrderAndText) {
  address_info_v2 none(ip::to_address("0.0.0.0", 9));  // all zero: family 0
  EXPECT_EQ(none.ip, "");
  // Port 9 is lost with the all-zero address, yet the list still holds one entry, 0.
  EXPECT_EQ(none.ports, std::vector<uint16_t>{0});
  ip::sockaddr_t any4;
  any4.sin.sin_family = AF_INET;
  any4.sin.sin_port = htons(9);
  address_info_v2 wildcard(any4);
  EXPECT_EQ(wildcard.ip, "");
  EXPECT_EQ(wildcard.ports, std::vector<uint16_t>{9});
  EXPECT_EQ(wildcard.to_string(), "");

  address_info_v2 a(ip::to_address("1.1.1.1", 2));
  EXPECT_EQ(a.to_string(), "1.1.1.1:2");
  address_info_v2 b = a;
  // a has ports {2} and b has {2, 1}, so the shorter list sorts first. c has the smaller port 1
  // but still comes after b, because the address is compared before the ports.
  b.ports.push_back(1);
  address_info_v2 c(ip::to_address("1.1.1.2", 1));
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(a < a);
  address_info_v2 v6(ip::to_address("2001:db8::5", 443));
  EXPECT_EQ(v6.ip, "2001:db8::5");
  EXPECT_EQ(v6.to_string(), "2001:db8::5:443");
  // IPv6-looking text that does not parse is no address, not "::".
  address_info_v2 bad;
  bad.ip = "fe80::1%eth0";
  bad.ports = {5};
  EXPECT_EQ(bad.to_string(), "");
  address_info_v2 any;
  any.ip = "::";
  any.ports = {6};
  // The address "::", a colon and the port 6.
  EXPECT_EQ(any.to_string(), ":::6");
}

TEST(NetworkInfo, Ipv6Only) {
  struct {
    const char* ipv4;
    const char* gw4;
    const char* ipv6;
    const char* gw6;
    int type;
    bool expected;
  } cases[] = {
      // RFC 1918 addresses without an IPv4 gateway reach nothing: the IPv6 side decides.
      {"10.1.2.3", "", "2001:db8::5", "fe80::1", 2, true},
      {"10.1.2.3", "10.1.2.1", "2001:db8::5", "fe80::1", 2, false},
      {"172.20.0.9", "", "2001:db8::5", "gw", 1, true},
      {"172.31.255.1", "", "2001:db8::5", "gw", 1, true},
      {"172.32.0.1", "", "2001:db8::5", "gw", 1, false},  // public
      {"11.0.0.1", "", "2001:db8::5", "gw", 1, false},    // public
      {"169.254.3.4", "169.254.0.1", "2001:db8::5", "gw", 1, true},  // link-local: unusable
      {"127.5.0.1", "1.1.1.1", "2001:db8::5", "gw", 1, true},        // loopback: unusable
      {"300.1.1.1", "", "2001:db8::5", "", 2, false},  // not an address: as empty text, needs an IPv6 gateway
      {"", "", "2001:db8::5", "", 2, true},
      {"", "", "2001:db8::5", "", 3, false},                  // mobile network type
      {"", "", "fe80::5", "", 1, false},                      // not global unicast
      {"192.168.1.2", "192.168.1.1", "2001:db8::5", "x", 1, false},  // private with a gateway
      {"192.168.1.2", "", "2001:db8::5", "x", 1, true},
      {"192.168.1.2", "", "2001:db8::5", "", 1, false},       // needs an IPv6 gateway
      {"127.0.0.1", "1.1.1.1", "2001:db8::5", "gw", 1, true},
      {"172.16.5.1", "", "2001:db8::5", "gw", 1, true},
      {"172.16.20.1", "", "2001:db8::5", "gw", 1, true},
      {"0.0.0.0", "", "2001:db8::5", "gw", 2, true},
  };
  for (const auto& c : cases) {
    network::network_info_t info;
    info.ipv4 = c.ipv4;
    info.gateway_ipv4 = c.gw4;
    info.ipv6 = c.ipv6;
    info.gateway_ipv6 = c.gw6;
    info.network_type = c.type;
    EXPECT_EQ(info.ipv6_only(), c.expected) << c.ipv4 << " " << c.ipv6 << " " << c.type;
  }
}

TEST(NetworkInfo, HostFactsAndFallbacks) {
  for (const std::string& a : network::local_addresses(network::NETWORK_TYPE_ALL)) {
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, "::1");
    // rfind with position 0 looks only at the start of the text, so this refuses any address
    // beginning with "127.0.0.".
    EXPECT_NE(a.rfind("127.0.0.", 0), 0u) << a;
  }
  network::network_info_t info;
  EXPECT_TRUE(network::get_network_info(info));
  EXPECT_EQ(info.network_type, 1);
  EXPECT_FALSE(info.ipv6_only());
  EXPECT_EQ(network::interface_ipv4("no-such-if0"), "0.0.0.0");
  EXPECT_EQ(network::interface_ipv4("lo"), "127.0.0.1");
  EXPECT_FALSE(local_ipv4().empty());  // "0.0.0.0" on hosts without eth0
}

TEST(NetworkInfo, PublicIpv4) {
  struct {
    const char* text;
    bool pub;
  } cases[] = {{"8.8.8.8", true},         {"10.0.0.1", false},       {"10.255.255.255", false},
               {"11.0.0.0", true},         {"127.1.1.1", false},      {"172.15.255.255", true},
               {"172.16.0.1", false},      {"172.31.255.255", false}, {"172.32.0.1", true},
               {"169.254.1.1", false},     {"169.255.0.1", true},     {"192.168.3.4", false},
               {"192.169.0.1", true},      {"100.64.0.1", false},     {"100.128.0.1", true},
               {"300.1.1.1", false},       {"host.test", false}};
  for (const auto& c : cases) EXPECT_EQ(network::is_public_ipv4(c.text), c.pub) << c.text;
}

}  // namespace
}  // namespace commons
}  // namespace tavro
