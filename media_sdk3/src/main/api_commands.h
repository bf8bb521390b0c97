// Records that the engine's API calls copy into their worker tasks, and the optional faces of the
// call's objects that those tasks look for. An object made through the maker table takes part by
// implementing the face; without it the task logs the missing service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IRtcEngine.h"

namespace tavro {
namespace rtc {
namespace protocol {

// One data-stream message, shared between the caller and the task.
struct CmdStreamMessage {
  uint16_t streamId = 0;
  uint32_t seq = 0;  // the stream's message count after acceptance
  std::string payload;
};

// A copy of the host's web-agent video statistics; the first value is the peer's uid.
struct CmdWebAgentVideoStats {
  uid_t uid = 0;
  int value1 = 0;
  int value2 = 0;
  int value3 = 0;
  int value4 = 0;
};

struct PCounterItem {
  int32_t id = 0;
  int32_t value = 0;
};

struct CmdReportWexilCounters {
  uint32_t uid = 0;
  std::vector<PCounterItem> counters;
};

}  // namespace protocol

// What the engine's report calls need of the call's reporter (on "RtcEngineThread").
class IApiCallReporter {
 public:
  virtual ~IApiCallReporter() = default;
  virtual void sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& stats) = 0;
  virtual void sendExternalWexilCounters(const protocol::CmdReportWexilCounters& counters) = 0;
  virtual void sendCallRating(const std::string& callId, int rating, const std::string& description) = 0;
};

// What setVideoCanvas needs of the call's media-engine bridge (on "RtcEngineThread").
class IVideoRendererControl {
 public:
  virtual ~IVideoRendererControl() = default;
  virtual int startVideoRenderer(unsigned uid) = 0;
};

}  // namespace rtc
}  // namespace tavro
