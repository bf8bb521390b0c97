// The echo exchange of the last-mile test: service 1, one UDP datagram each (the frame of
// vos_protocol.h). The client streams PPing2ET to an echo server, which answers each with a
// PPongET echoing seq and ts.
#pragma once

#include <cstdint>
#include <string>

#include "call_engine/vos_protocol.h"

namespace tavro {
namespace rtc {
namespace protocol {

// Client to echo server.
struct PPing2ET : vos_packet<PPing2ET, 113> {
  uint16_t seq = 0;  // low 16 bits of the ping counter
  uint16_t ts = 0;   // monotonic ms when built, low 16 bits
  std::string payload;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.seq, s.ts, s.payload);
  }
};

// Echo server to client.
struct PPongET : vos_packet<PPongET, 65> {
  uint16_t seq = 0;
  uint16_t ts = 0;
  template <typename S, typename F>
  static auto fields(S& s, F&& f) {
    return f(s.seq, s.ts);
  }
};

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
