// Where the reporting channel looks for its servers, and the clocks it reads.
//
// The built-in addresses and domains are loopback values: the service's own endpoints belong to
// whoever runs it, and the report stand-in (tools/standin/report) listens on these. Tests move
// the ports and drive the clocks through the seams below; nothing else writes them. They are
// read on "RtcEngineThread" and written only while no engine runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro {
namespace rtc {

struct ReportEndpoints {
  // Report servers: the built-in list (four entries, two of them equal), the domain and port.
  std::vector<std::string> reportServers{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  std::string reportDomain = "localhost";
  uint16_t reportPort = 8000;
  // Report load balancers: the built-in address, the domain and port.
  std::string lbsAddress = "127.0.0.1";
  std::string lbsDomain = "localhost";
  uint16_t lbsPort = 9700;
};

// The process-wide endpoints (defaults above).
ReportEndpoints& reportEndpoints();

namespace report_clock {
// Monotonic milliseconds (intervals, time-outs) and wall-clock milliseconds since the Unix epoch
// (stamps that leave the process and the ages of reports, which survive restarts).
uint64_t steadyMs();
uint64_t wallMs();
// Test seam: null restores the real clock.
void setForTesting(uint64_t (*steady)(), uint64_t (*wall)());
}  // namespace report_clock

}  // namespace rtc
}  // namespace tavro
