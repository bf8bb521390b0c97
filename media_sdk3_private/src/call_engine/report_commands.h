// The engine API's report commands as the call reporter takes them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tavro {
namespace rtc {
namespace protocol {

// A web agent's video statistics of one user, copied in order from the API's WebAgentVideoStats.
struct CmdWebAgentVideoStats {
  uint32_t uid = 0;
  int first = 0;
  int second = 0;
  int third = 0;
  int fourth = 0;
};

// Counters the host application reports itself: (counter id, value) pairs about one peer.
struct CmdReportWexilCounters {
  uint32_t uid = 0;
  std::vector<std::pair<int, int>> counters;
};

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
