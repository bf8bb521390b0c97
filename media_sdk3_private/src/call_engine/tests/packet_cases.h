// The table tests of the protocol suites: every packet class of a protocol goes through one set of
// test bodies as a row of plain functions (a PacketCase), instead of an instantiation of each
// test body per class, which made these suites the slowest files of the tree to compile.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/packer.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace testing {

// Decodes a frame the way a receiver does: the unpacker starts after the length word and the
// packet is made and handed on by bind_handler. True when the handler ran.
template <typename P>
bool receiveFrame(const std::string& frame, P* out = nullptr) {
  bool called = false;
  commons::bind_handler<P> handler([&](P& p, const commons::ip::sockaddr_t*, bool) {
    called = true;
    if (out) *out = p;
  });
  decodeExact(frame, [&](const char* data, size_t n) {
    commons::unpacker u(data, static_cast<uint16_t>(n), n >= 2 ? 2 : 0);
    handler(u, nullptr, true);
    return called;
  });
  return called;
}

// One packet class: its filled packet (every field a value of its own) as a frame, a receiver's
// decode of any frame as that class, and a freshly made packet's ids.
struct PacketCase {
  struct Decoded {
    bool same = false;    // equal to the filled packet
    std::string again;    // the decoded packet packed again
    uint16_t serverType = 0;
  };
  std::string name;  // "uri<uri>_<row>", the test's name
  uint16_t uri = 0;
  std::string (*filledFrame)() = nullptr;
  bool (*decode)(const std::string& frame, Decoded* decoded) = nullptr;  // false: no handler ran
  std::pair<uint16_t, uint16_t> (*freshIds)() = nullptr;                  // server type, uri

  friend void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }
};

// The row of P; Traits gives fill(filler&, P&) and same(P& sent, P& got).
template <typename P, typename Traits>
PacketCase packetCase(int row) {
  PacketCase c;
  c.name = "uri" + std::to_string(P::URI) + "_" + std::to_string(row);
  c.uri = P::URI;
  c.filledFrame = [] {
    P p;
    filler f;
    Traits::fill(f, p);
    return frameOf(p);
  };
  c.decode = [](const std::string& frame, PacketCase::Decoded* decoded) {
    P got;
    if (!receiveFrame(frame, &got)) return false;
    if (decoded) {
      P sent;  // the filler is deterministic: the packet every filled frame came from
      filler f;
      Traits::fill(f, sent);
      decoded->same = Traits::same(sent, got);
      decoded->again = frameOf(got);
      decoded->serverType = got.server_type;
    }
    return true;
  };
  c.freshIds = [] {
    P p;
    return std::make_pair(p.server_type, p.uri);
  };
  return c;
}

template <typename Traits, typename... P>
std::vector<PacketCase> packetCases() {
  int row = 0;
  return {packetCase<P, Traits>(row++)...};
}

inline std::string packetCaseName(const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; }

// Every truncation of a filled frame reaches no handler.
inline void expectTruncationsReachNoHandler(const PacketCase& c) {
  const std::string frame = c.filledFrame();
  for (size_t n = 0; n < frame.size(); ++n) {
    EXPECT_FALSE(c.decode(frame.substr(0, n), nullptr)) << "decoded from " << n << " of " << frame.size() << " bytes";
  }
}

// Random buffers (half of them the filled frame changed a little) read nothing past their end.
inline void decodeRandomBuffers(const PacketCase& c) {
  random_inputs inputs(c.filledFrame(), c.uri);
  for (int i = 0; i < kRandomBuffers; ++i) c.decode(inputs.next(), nullptr);
}

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
