// SOCKS5 proxy as the UDP server sees it: the relay address, and the UDP request header
// (RFC 1928, section 7) that travels in front of every datagram exchanged with the relay.
#pragma once

#include <cstddef>

#include "common/ip.h"

namespace tavro {
namespace commons {

struct socks5_client {
  // UDP relay address that the proxy gave for this association.
  ip::sockaddr_t relay_address;
};

namespace socks5 {

// Bytes of the request header with an IPv4 address (the only form this side writes) and with
// an IPv6 address.
constexpr size_t kUdpHeaderIpv4 = 10;
constexpr size_t kUdpHeaderIpv6 = 22;

// Reads the header that the relay puts in front of a datagram it forwards: the address and
// port it names are the datagram's original sender. Fails, leaving the outputs untouched, when
// the datagram is shorter than its header, the reserved bytes are not zero, the datagram is a
// fragment (fragments are not reassembled) or the address is a domain name or of an unknown
// type.
bool read_udp_header(const char* data, size_t length, ip::sockaddr_t& sender, size_t& header_length);

}  // namespace socks5
}  // namespace commons
}  // namespace tavro
