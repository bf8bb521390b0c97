// The join command: what the engine's joinChannel call hands to the call, copied by value. The
// call context passes it on as signal 0; the lookup client starts the channel lookup from it.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {
namespace rtc {
namespace protocol {

struct CmdJoinChannel {
  uint64_t joinTs = 0;      // steady clock, ms, at the joinChannel call
  std::string channelKey;   // a secret: never logged
  std::string channelName;
  std::string info;         // the caller's optional info text
  uint32_t uid = 0;         // 0 lets the lookup server assign one
};

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
