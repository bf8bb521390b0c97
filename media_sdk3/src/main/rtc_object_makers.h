// Objects that later parts of the stack build are made through one process-wide table of makers,
// filled before an engine starts (tests put doubles there). An empty entry means the object is
// absent and its users take their "when present" paths.
#pragma once

#include <cstddef>
#include <functional>

namespace tavro {
namespace rtc {

class RtcContext;

// Reliable report delivery (made on first use by the RTC context).
class IReportService {
 public:
  virtual ~IReportService() {}
  virtual int sendReport(const char* data, size_t length, int priority, int retries) = 0;
};

// Gathers the log files for upload (made by the first panic).
class ILogReporter {
 public:
  virtual ~ILogReporter() {}
  virtual void CollectLog() = 0;
};

struct RtcObjectMakers {
  std::function<IReportService*(RtcContext&)> reportService;
  std::function<ILogReporter*(RtcContext&)> logReporter;
};

// Set before engines start; read on "RtcEngineThread" and the host's thread, never written while
// an engine runs.
RtcObjectMakers& rtcObjectMakers();

}  // namespace rtc
}  // namespace tavro
