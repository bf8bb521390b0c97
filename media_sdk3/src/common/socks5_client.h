// SOCKS5 proxy as the UDP server sees it: only the relay address is used here.
#pragma once

#include "common/ip.h"

namespace tavro {
namespace commons {

struct socks5_client {
  // UDP relay address that the proxy gave for this association.
  ip::sockaddr_t relay_address;
};

}  // namespace commons
}  // namespace tavro
