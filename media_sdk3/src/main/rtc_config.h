// Endpoints of the hosted service that the engine front end names. Placeholders: a deployment
// sets its own.
#pragma once

namespace tavro {
namespace rtc {
namespace endpoints {

// The lookup service's host name, resolved to learn the NAT64 prefix on IPv6-only networks.
constexpr const char kDns64Host[] = "lookup.tavro.invalid";
// Host of the quality-report pages.
constexpr const char kQualityReportHost[] = "report.tavro.invalid";

}  // namespace endpoints
}  // namespace rtc
}  // namespace tavro
