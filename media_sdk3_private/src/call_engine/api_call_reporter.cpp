/*
 * Three routes lead out of here. A rating needs only the context, statistics and counters need the
 * running call's reporter, and a raw message goes straight to the report service. Where the
 * reporter or the service is absent, the caller gets a negative code at once and nothing is kept
 * for later.
 */
#include "call_engine/api_call_reporter.h"

#include "call_engine/call_context.h"
#include "call_engine/call_reporter.h"
#include "main/rtc_context.h"
#include "main/rtc_object_makers.h"

namespace tavro {
namespace rtc {

namespace {

constexpr int kNotInCall = -5;
constexpr int kNoReportChannel = -4;

}  // namespace

// The state is tested as well as the pointer: an echo test has a call manager too, so a reporter
// alone does not prove a call.
ICallReporter* ApiCallReporter::callReporter() {
  CallContext* call = context_.getTaskContext<CallContext>();
  if (!call || call->callState() != CallContext::Config::kInCall) return nullptr;
  return call->getICallReporter();
}

int ApiCallReporter::sendCallRating(const std::string& callId, int rating,
                                    const std::string& description) {
  return CallReporter::sendCallRating(context_, callId, rating, description);
}

int ApiCallReporter::sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& stats) {
  ICallReporter* reporter = callReporter();
  return reporter ? reporter->sendWebAgentVideoStats(stats) : kNotInCall;
}

int ApiCallReporter::sendExternalWexilCounters(const protocol::CmdReportWexilCounters& counters) {
  ICallReporter* reporter = callReporter();
  return reporter ? reporter->sendExternalWexilCounters(counters) : kNotInCall;
}

int ApiCallReporter::sendReportMessage(const char* data, size_t length) {
  IReportService* service = context_.getReportService();
  return service ? service->sendReport(data, length, kReportMessageLevel, kReportMessageRetries)
                 : kNoReportChannel;
}

}  // namespace rtc
}  // namespace tavro
