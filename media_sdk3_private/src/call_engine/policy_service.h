// Keeps the engine's parameters in line with server-side policy: fetches the global, device-type,
// vendor and SDK-version documents from the configuration server, merges them by priority (a
// later one overrides), applies the result as parameters from outside the host and caches it for
// a day in the cache document. Only the remote allowlist's keys are applied (rtc_parameters.h,
// defaultRemoteParameterFilter): numbers and switches that tune quality, timers and codecs;
// never a file or path, a server, port or ICE list, the channel mode or peer-to-peer, a mute,
// retransmission, the client role or type, or a key that starts a recording, dump or device.
// Refused keys are logged by name once; of the keys nobody handles yet only allowlisted ones are
// kept for later (the media engine's). Polls again every 5 minutes on LAN or Wi-Fi once the cached policy has expired.
//
// With the local-configuration flag set, policies are fetched and cached but never applied.
// During a call nothing is applied.
//
// Threads: "RtcEngineThread" only (DNS answers, HTTP completions and timers arrive there); made
// and destroyed by the call context.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/call_services.h"
#include "call_engine/policy_document.h"
#include "common/ip.h"

namespace tavro {
namespace commons {
class dns_parser;
class http_client_base;
class timer_base;
}  // namespace commons

namespace rtc {

class CallContext;

class PolicyService : public IPolicyService {
 public:
  // Priorities of the documents; a later one overrides an earlier one.
  enum : int { kGlobal = 1, kDeviceType = 2, kVendor = 3, kSdkVersion = 4 };
  static constexpr unsigned long kPollIntervalMs = 300000;

  PolicyService(CallContext& call, bool localConfig);
  ~PolicyService() override;
  PolicyService(const PolicyService&) = delete;
  PolicyService& operator=(const PolicyService&) = delete;

  void onParsedDns(int error, const std::vector<std::string>& addresses);
  std::string convertIpAddress() const;
  void checkCachedPolicy();
  void pollPolicy();
  void onTimer();
  bool applyPolicy(const std::string& params);
  void updatePolicy(const std::string& body, int priority);
  void cachePolicy(const std::string& params);
  void setLocalConfiguration() override { localConfig_ = true; }

  const std::string& appliedVersion() const { return appliedVersion_; }
  // The interval of the running timer in ms, 0 when none runs.
  unsigned long timerIntervalMs() const { return timer_ ? timerMs_ : 0; }
  // The vendor document's file name for an app ID.
  static std::string vendorFileName(const std::string& appId);

  // The policy file format. A body is a valid policy file when the document reads whole and
  // carries params; params decode by the XOR key and an inflate (false for an empty input or a
  // failed inflate); encoding deflates, XORs and marks params present.
  static bool convertThrfitToPolicyDoc(cache::PolicyDocument& doc, const std::string& body);
  static bool convertPolicyDocToJsonString(std::string& json, const std::string& params);
  static bool convertJsonStringToPolicyDoc(cache::PolicyDocument& doc, const std::string& json);

 private:
  enum Slot { kIndexSlot = 0, kGlobalSlot, kDeviceTypeSlot, kVendorSlot, kVersionSlot, kSlots };

  using Handler = void (PolicyService::*)(int error);
  void startRequest(Slot slot, const std::string& path, Handler handler);
  void onDeviceIndexData(int error);
  void onGlobalPolicyData(int error);
  void onDeviceTypePolicyData(int error);
  void onVendorPolicyData(int error);
  void onSdkVersionPolicyData(int error);
  // The work of the four document handlers, each with its slot, label and priority.
  void onPolicyData(Slot slot, const char* label, int priority, int error);
  // Reads the body (bounded) and drops the client.
  std::string getDataFromRequest(Slot slot, const char* label, int error);
  void setTimer(unsigned long ms);
  void storeEmpty(int priority);

  CallContext& call_;
  bool localConfig_;
  std::string appliedVersion_;
  std::unique_ptr<commons::dns_parser> dns_;
  std::list<std::string> addresses_;
  std::string host_;
  commons::ip::sockaddr_t server_;
  uint16_t port_;
  std::unique_ptr<commons::http_client_base> clients_[kSlots];
  std::unique_ptr<commons::timer_base> timer_;
  unsigned long timerMs_ = 0;
  std::map<int, std::string> documents_;
};

}  // namespace rtc
}  // namespace tavro
