// Records that the engine's API calls copy into their worker tasks, and the optional faces of the
// stack's objects that those tasks look for. An object made through the maker table takes part by
// implementing the face; without it the task logs the missing service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "IRtcEngine.h"
#include "call_engine/report_commands.h"

namespace tavro {
namespace rtc {
namespace protocol {

// One data-stream message, shared between the caller and the task.
struct CmdStreamMessage {
  uint16_t streamId = 0;
  uint32_t seq = 0;  // the stream's message count after acceptance
  std::string payload;
};

}  // namespace protocol

// The engine's report calls (rate, complain, the web agent's statistics, the host's counters and
// report messages), each turned into its report record and handed to the context's report channel.
// Made by the RTC context on first use and owned by it; "RtcEngineThread" only.
class IApiCallReporter {
 public:
  virtual ~IApiCallReporter() = default;
  // A rating of the call callId, at any time (the call may have ended): the send result, -101
  // without an app ID, -2 without a call id.
  virtual int sendCallRating(const std::string& callId, int rating, const std::string& description) = 0;
  // In a call, through the call's reporter: the send result; -5 outside a call.
  virtual int sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& stats) = 0;
  virtual int sendExternalWexilCounters(const protocol::CmdReportWexilCounters& counters) = 0;
  // The host's own report bytes, as they are: the send result, -4 without a report channel.
  virtual int sendReportMessage(const char* data, size_t length) = 0;
};

// What setVideoCanvas needs of the call's media-engine bridge (on "RtcEngineThread").
class IVideoRendererControl {
 public:
  virtual ~IVideoRendererControl() = default;
  virtual int startVideoRenderer(unsigned uid) = 0;
};

}  // namespace rtc
}  // namespace tavro
