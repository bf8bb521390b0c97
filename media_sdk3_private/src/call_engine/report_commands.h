// The engine API's report commands: copied on the host's thread into their worker tasks and
// taken by the call reporter on "RtcEngineThread". One definition serves both sides.
#pragma once

#include <cstdint>
#include <vector>

namespace tavro {
namespace rtc {
namespace protocol {

// A web agent's video statistics of one user, copied in order from the API's WebAgentVideoStats.
struct CmdWebAgentVideoStats {
  uint32_t uid = 0;
  int32_t first = 0;
  int32_t second = 0;
  int32_t third = 0;
  int32_t fourth = 0;
};

// One (counter id, value) pair the host reports itself.
struct PCounterItem {
  int32_t id = 0;
  int32_t value = 0;
};

// Counters the host application reports itself about one peer.
struct CmdReportWexilCounters {
  uint32_t uid = 0;
  std::vector<PCounterItem> counters;
};

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
