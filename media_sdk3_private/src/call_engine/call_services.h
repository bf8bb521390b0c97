// The call context's HTTP services, made through the maker table when the engine's factory can
// make web-request clients: the policy service and the recording service client. Both live on
// "RtcEngineThread" from the call context's construction to its destruction.
#pragma once

#include <string>

namespace tavro {
namespace rtc {

class IPolicyService {
 public:
  virtual ~IPolicyService() {}
  // A local configuration file was applied: from now on policies are fetched and cached but
  // never applied.
  virtual void setLocalConfiguration() {}
};

class IRecordingService {
 public:
  virtual ~IRecordingService() {}
  // -2 empty or unusable key, -3 before the local user id is known, else -20: the outcome follows
  // as onApiCallExecuted or onRefreshRecordingServiceStatus.
  virtual int startRecording(const std::string& key) = 0;
  virtual int stopRecording(const std::string& key) = 0;
  virtual int queryStatus() = 0;
};

}  // namespace rtc
}  // namespace tavro
