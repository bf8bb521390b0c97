// Endpoints of the hosted service that the engine front end names. Placeholders: a deployment
// sets its own.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {
namespace rtc {
namespace endpoints {

// The lookup service's host name, resolved to learn the NAT64 prefix on IPv6-only networks.
constexpr const char kDns64Host[] = "lookup.tavro.invalid";
// Host of the quality-report pages.
constexpr const char kQualityReportHost[] = "report.tavro.invalid";

// The configuration server of the policy service: its host name (sent as Host and resolved), the
// address used until the name resolves, and the one-byte key that masks the packed documents
// (the configuration server uses the same key).
constexpr const char kPolicyHost[] = "localhost";
constexpr const char kPolicyFallbackAddress[] = "127.0.0.1";
constexpr uint8_t kPolicyXorKey = 0x5c;
// The recording service's directory: host name (sent as Host and resolved) and fallback address.
constexpr const char kRecordingDirectoryHost[] = "localhost";
constexpr const char kRecordingDirectoryAddress[] = "127.0.0.1";
constexpr uint16_t kServicePort = 80;

// The values the policy and recording services read when they are made. Tests point them at the
// loopback stand-ins; nothing writes them while an engine runs.
struct ServiceEndpoints {
  std::string policyHost = kPolicyHost;
  std::string policyAddress = kPolicyFallbackAddress;
  uint16_t policyPort = kServicePort;
  std::string recordingHost = kRecordingDirectoryHost;
  std::string recordingAddress = kRecordingDirectoryAddress;
  uint16_t recordingPort = kServicePort;
};

// The peer-to-peer path's four ICE servers, used when "rtc.ice_list2" names none for the channel.
// Loopback placeholders: a deployment supplies its own.
constexpr const char* kIceServers[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

inline ServiceEndpoints& serviceEndpoints() {
  static ServiceEndpoints endpoints;
  return endpoints;
}

}  // namespace endpoints
}  // namespace rtc
}  // namespace tavro
