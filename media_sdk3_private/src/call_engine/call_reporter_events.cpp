// The call reporter's peer-to-peer path reports: one report per milestone of the path.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "call_engine/call_context.h"
#include "call_engine/call_reporter.h"
#include "call_engine/report_endpoints.h"
#include "call_engine/report_service.h"

namespace tavro {
namespace rtc {

namespace {

// "address:port" with the first port (0 without one); IPv6 without brackets. A text that is
// neither IPv6 nor a dotted IPv4 address is written as the empty address.
std::string endpointText(const commons::address_info_v2& a) {
  // Only the first port is reported; further entries in ports are dropped.
  unsigned port = a.ports.empty() ? 0u : a.ports.front();
  std::string address;
  if (a.ip.find(':') != std::string::npos) {
    in6_addr v6{};
    // Text with a colon that does not parse becomes the all-zero address, printed as "::". For
    // example "1:2" with port 5000 gives ":::5000", while "host" matches neither branch and gives
    // ":5000".
    if (inet_pton(AF_INET6, a.ip.c_str(), &v6) != 1) std::memset(&v6, 0, sizeof(v6));
    char text[INET6_ADDRSTRLEN] = {};
    // Parsing and printing again gives one spelling per address: "2001:DB8:0:0:0:0:0:1" comes out
    // as "2001:db8::1".
    inet_ntop(AF_INET6, &v6, text, sizeof(text));
    address = text;
  } else if (commons::ip::is_dotted_ipv4_text(a.ip)) {
    in_addr v4{};
    if (inet_pton(AF_INET, a.ip.c_str(), &v4) == 1) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v4, text, sizeof(text));
      address = text;
    }
  }
  // INET6_ADDRSTRLEN already counts the terminating zero, so the 8 extra bytes hold the colon and
  // a five-digit port with room to spare.
  char out[INET6_ADDRSTRLEN + 8];
  std::snprintf(out, sizeof(out), "%s:%u", address.c_str(), port);
  return out;
}

}  // namespace

// Builds the report in a fresh local item, as the other handlers here do: uri and the __isset flag
// must name the same member, because together they tell which report the item carries.
void CallReporter::onOpenP2P() {
  wexil::ReportItem item;
  item.uri = 1016;
  item.__isset.trelmP2POpen = true;
  auto& r = item.trelmP2POpen;
  // The header is filled in place through a reference, which bypasses its __set_ method, so its
  // presence flag has to be raised by hand.
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  // Set after fillReportHeader so that this value stands whatever the fill wrote.
  r.header.__set_elapse(elapsedSinceCallStart());
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onJoinIce(unsigned int uid, unsigned long openTs,
                             const std::map<commons::address_info_v2, commons::address_info_v2>& addresses,
                             const std::vector<commons::address_info_v2>& localAddresses) {
  wexil::ReportItem item;
  item.uri = 1014;
  item.__isset.trelmJoinIce = true;
  auto& r = item.trelmJoinIce;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  // Widening from unsigned keeps large ids positive: 4294967295 stays 4294967295 instead of
  // turning into -1.
  r.__set_peerUid(static_cast<int64_t>(uid));
  r.__set_openTs(static_cast<int64_t>(openTs));
  std::map<std::string, std::string> external;
  // The map is keyed by text, so keys that print alike share one entry and the last one visited
  // wins. Empty input gives an empty map that is still marked as set.
  for (const auto& entry : addresses) external[endpointText(entry.first)] = endpointText(entry.second);
  r.__set_externalAddresses(external);
  std::vector<std::string> local;
  // Unlike the map above, the list keeps the order and any duplicates.
  for (const auto& a : localAddresses) local.push_back(endpointText(a));
  r.__set_localAddress(local);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

// The earlier milestones' times come from the caller, since nothing is remembered here between
// reports.
void CallReporter::onStartStun(unsigned int uid, unsigned long openTs, unsigned long joinIceTs) {
  wexil::ReportItem item;
  item.uri = 1012;
  item.__isset.trelmStartStun = true;
  auto& r = item.trelmStartStun;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  r.__set_peerUid(static_cast<int64_t>(uid));
  r.__set_openTs(static_cast<int64_t>(openTs));
  r.__set_joinIceTs(static_cast<int64_t>(joinIceTs));
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

// Repeats the times of the earlier milestones, so the duration of each step can be worked out from
// this report alone.
void CallReporter::onSuccStun(unsigned int uid, unsigned long openTs, unsigned long joinIceTs,
                              unsigned long startStunTs, std::string peerAddr) {
  wexil::ReportItem item;
  item.uri = 1015;
  item.__isset.trelmSuccStun = true;
  auto& r = item.trelmSuccStun;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  r.__set_peerUid(static_cast<int64_t>(uid));
  r.__set_openTs(static_cast<int64_t>(openTs));
  r.__set_joinIceTs(static_cast<int64_t>(joinIceTs));
  r.__set_startStunTs(static_cast<int64_t>(startStunTs));
  r.__set_peerAddr(peerAddr);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onSendDataBeginning(unsigned int uid, unsigned long openTs, unsigned long joinIceTs,
                                       unsigned long startStunTs, unsigned long succStunTs) {
  wexil::ReportItem item;
  // The uri values do not follow the order of the milestones: this last step has 1013, while
  // opening the path has 1016.
  item.uri = 1013;
  item.__isset.trelmSendDataBeginning = true;
  auto& r = item.trelmSendDataBeginning;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  r.__set_peerUid(static_cast<int64_t>(uid));
  r.__set_openTs(static_cast<int64_t>(openTs));
  r.__set_joinIceTs(static_cast<int64_t>(joinIceTs));
  r.__set_startStunTs(static_cast<int64_t>(startStunTs));
  r.__set_succStunTs(static_cast<int64_t>(succStunTs));
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

// The six texts share one type, so swapped arguments still compile; their order must match what
// the caller passes.
void CallReporter::onP2PStunStat(unsigned short code, const std::string& stunId, const std::string& resource,
                                 const std::string& fromId, const std::string& toId, const std::string& sourceIp,
                                 const std::string& destIp) {
  wexil::ReportItem item;
  item.uri = 1019;
  item.__isset.trelmP2PStunStat = true;
  auto& r = item.trelmP2PStunStat;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  // The field is signed, so codes above 32767 come out negative: 40000 is stored as -25536, and
  // the low 16 bits still hold the original.
  r.__set_code(static_cast<int16_t>(code));
  r.__set_stunId(stunId);
  r.__set_resource(resource);
  r.__set_fromId(fromId);
  r.__set_toId(toId);
  r.__set_sourceIp(sourceIp);
  r.__set_destIp(destIp);
  sendReportItem(item, reportService(context_.rtcContext()), 20, 5);
}

void CallReporter::onP2PSwitch(unsigned short status) {
  wexil::ReportItem item;
  item.uri = 1018;
  item.__isset.trelmP2PSwitch = true;
  auto& r = item.trelmP2PSwitch;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  r.__set_status(static_cast<int16_t>(status));
  // Wall time is read here, at reporting, and complements the header's elapse, which counts from
  // the start of the call.
  r.__set_reportTs(static_cast<int64_t>(report_clock::wallMs()));
  sendReportItem(item, reportService(context_.rtcContext()), 20, 5);
}

}  // namespace rtc
}  // namespace tavro
