// Base of the signalling packets whose body is a plain sequence of fields.
//
// A packet class lists its body once, in wire order, in a static fields(self, f) that calls f
// with every field (and returns what f returns, so a caller may also tie the fields together);
// marshall writes server type, uri and then the fields, unmarshall reads them back in the same
// order, so the two are inverses by construction. Reads go through the commons unpacker, which
// never passes the end of its bytes: a short body leaves the unpacker failed and bind_handler drops
// the packet before any handler runs.
#pragma once

#include <cstdint>

#include "common/packer.h"

namespace tavro {
namespace rtc {
namespace protocol {

template <typename Derived, uint16_t ServerType, uint16_t Uri>
class wire_packet : public commons::packet {
 public:
  enum : uint16_t { SERVER_TYPE = ServerType, URI = Uri };

  wire_packet() : commons::packet(ServerType, Uri) {}

  void marshall(commons::packer& p) const override {
    commons::packet::marshall(p);
    Derived::fields(static_cast<const Derived&>(*this),
                    [&p](const auto&... field) { (void)(p << ... << field); });
  }

  void unmarshall(commons::unpacker& u) override {
    commons::packet::unmarshall(u);
    Derived::fields(static_cast<Derived&>(*this),
                    [&u](auto&... field) { (void)(u >> ... >> field); });
  }
};

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
