// The address text that the HTTP services put into their URLs, fitted to the local network: on an
// IPv6-only network an IPv4 address goes through NAT64 (the known prefix, else 64:ff9b::/96); on a
// network with IPv4 an IPv4-mapped or NAT64 address goes back to IPv4, and any other IPv6 address
// gives no address (the empty text).
#pragma once

#include <string>

#include "common/ip.h"

namespace tavro {
namespace rtc {

// "a.b.c.d:port", "[v6]:port" or "".
std::string serviceAddressText(const commons::ip::sockaddr_t& address, bool ipv6Only);

}  // namespace rtc
}  // namespace tavro
