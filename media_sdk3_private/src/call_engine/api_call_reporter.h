// The engine API's report calls over the call reporter: a rating becomes its rating record at
// any time, the web agent's statistics and the host's counters become the running call's counter
// reports, and a report message goes to the report channel as it is. Every record reaches the
// report servers through the RTC context's report service.
//
// Ownership: made through the maker table by the RTC context on first use and owned by it; it
// holds nothing but the context. Threads: "RtcEngineThread" only.
#pragma once

#include <cstddef>
#include <string>

#include "main/api_commands.h"

namespace tavro {
namespace rtc {

class ICallReporter;
class RtcContext;

class ApiCallReporter : public IApiCallReporter {
 public:
  // A report message: level and retries of the report channel.
  static constexpr int kReportMessageLevel = 10;
  static constexpr int kReportMessageRetries = 3;

  explicit ApiCallReporter(RtcContext& context) : context_(context) {}

  int sendCallRating(const std::string& callId, int rating,
                     const std::string& description) override;
  int sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& stats) override;
  int sendExternalWexilCounters(const protocol::CmdReportWexilCounters& counters) override;
  int sendReportMessage(const char* data, size_t length) override;

 private:
  // The running call's reporter; null outside a call.
  ICallReporter* callReporter();

  RtcContext& context_;
};

}  // namespace rtc
}  // namespace tavro
