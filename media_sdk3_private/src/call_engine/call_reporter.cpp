/*
 * Turns the events of a call into Thrift report items and hands them to the report service. The
 * constructor subscribes to the call's signals; a handler then fills one item with its uri, the
 * flag of the matching member, a header and the event's fields, and passes it to sendReportItem(),
 * which encodes it and sends the bytes. Codec, device, camera and rating reports are started by
 * direct calls instead. The handlers share the call context, from which headers, network details
 * and elapsed times are read at the moment of the event, and the flag that limits the peer report
 * to one for each join.
 */
#include "call_engine/call_reporter.h"

#include <arpa/inet.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstring>
#include <exception>
#include <memory>

#include "IRtcEngine.h"
#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/report_endpoints.h"
#include "call_engine/report_service.h"
#include "call_engine/vos_client.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/chat_engine_lib.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::network::network_info_t;

namespace {

constexpr int kRegionCn = 1;
// The operating system code of the session report.
constexpr int kOsCode = 6;

// The static empty record lets this return a reference even without a network monitor, so callers
// read blank fields and need no null test.
const network_info_t& networkInfo(CallContext& c) {
  static const network_info_t kNone;
  NetworkMonitor* monitor = c.rtcContext().networkMonitor();
  return monitor ? monitor->networkInfo() : kNone;
}

// Network name and access point id go into a report only when both conditions hold: the device is
// on Wi-Fi and the call's region flag is 1. Every report that carries them must pass through here.
bool wifiDetailsAllowed(CallContext& c, const network_info_t& info) {
  return info.network_type == commons::network::kNetworkWifi && c.regionFlag() == kRegionCn;
}

// A range test, so it depends on the order of the enumerators: any type numbered from 2G up to 4G
// passes.
bool rssiAllowed(const network_info_t& info) {
  return info.network_type >= commons::network::kNetwork2G && info.network_type <= commons::network::kNetwork4G;
}

// A string shorter than the prefix simply compares unequal; position 0 is valid even for an empty
// string, so compare() can't throw here.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Dotted IPv4 text is kept as it is. Text with a colon is taken for IPv6 and loses its zone:
// "fe80::1%wlan0" becomes "fe80::1", and without a "%" find() gives npos, so substr() keeps the
// whole text. Anything else becomes empty.
std::string normalisedWanAddress(const std::string& t) {
  if (commons::ip::is_dotted_ipv4_text(t)) return t;
  if (t.find(':') != std::string::npos) return t.substr(0, t.find('%'));
  return std::string();
}

bool privateIpv4(const std::string& a) {
  if (startsWith(a, "192.168.") || startsWith(a, "10.0.0.")) return true;
  if (startsWith(a, "172.16.")) {
    // "172.16.<third>.": the third number at most 15.
    size_t start = 7;
    size_t end = a.find('.', start);
    if (end == std::string::npos) return false;
    return std::atoi(a.substr(start, end - start).c_str()) <= 15;
  }
  return false;
}

std::string preferredLocalAddress(const network_info_t& info) {
  if (commons::ip::is_dotted_ipv4_text(info.ipv4)) {
    if (!startsWith(info.ipv4, "127.0.0.") && !startsWith(info.ipv4, "169.254.")) {
      if (!privateIpv4(info.ipv4)) return info.ipv4;
      if (commons::ip::is_dotted_ipv4_text(info.gateway_ipv4)) return info.ipv4;
    }
  }
  in6_addr v6{};
  // Text that doesn't parse leaves the address all zero, which fails the global test below, so an
  // empty or malformed IPv6 field is not chosen.
  if (inet_pton(AF_INET6, info.ipv6.c_str(), &v6) != 1) std::memset(&v6, 0, sizeof(v6));
  // Tests the top three bits for 001, the 2000::/3 block. 2001:db8::1 starts with 0x20 and passes;
  // fe80::1 starts with 0xFE, which masks to 0xE0, and fails.
  bool global = (v6.s6_addr[0] & 0xE0) == 0x20;
  // When some IPv4 text exists but was passed over above, IPv6 is taken only if it has a gateway;
  // with no IPv4 text at all the gateway isn't required.
  if (global && (info.network_type == 1 || info.network_type == commons::network::kNetworkWifi) &&
      (info.ipv4.empty() || !info.gateway_ipv6.empty()))
    return info.ipv6;
  return info.ipv4;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

CallReporter::CallReporter(CallContext& context)
    : context_(context), eventCounters_(kEventCounterCount, 0), reportedCounters_(kEventCounterCount, -1) {
  peerCounterValues_.reserve(10);
  callCounterTable();
  peerCounterProperties();
  // The signals belong to the call context, and the handlers capture this, so the context has to
  // outlive the reporter.
  auto& s = context_.signals();
  s.joinChannelSignal.connect(this, [this](const protocol::CmdJoinChannel& cmd) { onJoinChannel(cmd); });
  s.vocsEventSignal.connect(this, [this](const signal::VocsEventData& e) { onVocsEvent(e); });
  s.vosEventSignal.connect(this, [this](const signal::VosEventData& e) { onVosEvent(e); });
  s.peerJoinedSignal.connect(this, [this](uint32_t uid, int elapsed) { onPeerJoinedEvent(uid, elapsed); });
  s.leaveChannelSignal.connect(this, [this] { onLeaveChannel(); });
  s.firstVideoFrameSignal.connect(this, [this](bool local, uint32_t uid, int w, int h, int elapsed) {
    onFirstVideoFrame(local, uid, w, h, elapsed);
  });
  s.firstVideoFrameDecodedSignal.connect(
      this, [this](uint32_t uid, int w, int h, int elapsed) { onRemoteFirstVideoFrameDecoded(uid, w, h, elapsed); });
  s.audioStatSignal.connect(
      this, [this](const protocol::PAudioReport_v4& r, const signal::AudioReportData2& d) { onAudioStat(r, d); });
  s.videoStatSignal.connect(this, [this](const protocol::PVideoStats& stats) { onVideoStat(stats); });
  s.dataStreamStatSignal.connect(this, [this](uint32_t uid, uint16_t stream, const protocol::simple_receive_stat_data& d) {
    onDataStreamListenerStat(uid, stream, d);
  });
  s.openP2PSignal.connect(this, [this] { onOpenP2P(); });
  s.joinIceSignal.connect(this, [this](uint32_t uid, uint64_t openTs,
                                       const std::map<commons::address_info_v2, commons::address_info_v2>& addresses,
                                       const std::vector<commons::address_info_v2>& local) {
    onJoinIce(uid, openTs, addresses, local);
  });
  s.startStunSignal.connect(this,
                            [this](uint32_t uid, uint64_t open, uint64_t ice) { onStartStun(uid, open, ice); });
  // The address arrives by value, so it can be moved on to the handler without another copy.
  s.succStunSignal.connect(this, [this](uint32_t uid, uint64_t open, uint64_t ice, uint64_t stun, std::string addr) {
    onSuccStun(uid, open, ice, stun, std::move(addr));
  });
  s.sendDataBeginningSignal.connect(
      this, [this](uint32_t uid, uint64_t open, uint64_t ice, uint64_t stun, uint64_t succ) {
        onSendDataBeginning(uid, open, ice, stun, succ);
      });
  s.p2pSwitchSignal.connect(this, [this](uint16_t status) { onP2PSwitch(status); });
  s.networkChangeSignal.connect(this, [this](bool a, int b, int c) { onNetworkChange(a, b, c); });
  s.p2pStunStatSignal.connect(this, [this](uint16_t code, std::string stunId, std::string resource,
                                           std::string fromId, std::string toId, std::string sourceIp,
                                           std::string destIp) {
    onP2PStunStat(code, stunId, resource, fromId, toId, sourceIp, destIp);
  });
  s.streamMessageErrorSignal.connect(this, [this](const signal::DataStreamEventData& e) { onStreamMessageError(e); });
  // The signal carries its ids as int. Casting to unsigned restores a large uid: 4294967295
  // arrives as -1 and becomes 4294967295 again, so it is widened to a positive 64-bit value in the
  // report.
  s.switchVideoStreamSignal.connect(
      this, [this](uint32_t type, int peer, int expected, int request, uint64_t begin, uint64_t end) {
        onSwitchVideoStreamReport(type, static_cast<unsigned>(peer), static_cast<unsigned>(expected),
                                  static_cast<unsigned>(request), begin, end);
      });
  // The counters were filled with 0 above; these two are given -1 instead.
  setEventCounter(19, -1);
  setEventCounter(18, -1);
}

CallReporter::~CallReporter() {
  remoteVideoAccumulator_.clear();
  peerCounterValues_.clear();
  // The has_slots base disconnects every signal.
}

// ---- Report construction --------------------------------------------------------------------------

void CallReporter::fillReportHeader(wexil::TrelmHeader& header, CallContext& context, bool full) {
  // The session id and the wall-clock send time go into every header filled here, even the short
  // one.
  header.__set_sid(context.callId());
  header.__set_lts(static_cast<int64_t>(report_clock::wallMs()));
  if (!full) return;
  // An empty name or a zero id stays unset instead of being sent as a real value. Handlers that
  // know better ids, such as onVocsEvent(), can then add them.
  if (!context.channelName().empty()) header.__set_cname(context.channelName());
  if (context.cid() != 0) header.__set_cid(static_cast<int64_t>(context.cid()));
  if (context.uid() != 0) header.__set_uid(static_cast<int64_t>(context.uid()));
}

// Encodes first and looks at the service afterwards, so an item that can't be encoded gives -1
// even when there is no service. A missing service gives -13; otherwise the service's own result
// is returned. The 1024 bytes are a starting size, as TMemoryBuffer grows when needed.
int CallReporter::sendReportItem(wexil::ReportItem& item, IReportService* service, ReportLevel level, int retries) {
  using apache::thrift::protocol::TCompactProtocolT;
  using apache::thrift::transport::TMemoryBuffer;
  // The buffer owns the encoded bytes until this returns; sendReport copies what it keeps.
  auto buffer = std::make_shared<TMemoryBuffer>(1024);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  try {
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    // write() returns the number of bytes written, so 0 means there is nothing to send.
    if (item.write(&protocol) == 0) return -1;
    protocol.getTransport()->flush();
    buffer->writeEnd();
    // This gives a pointer into the buffer, not a copy. It has to come after the last write,
    // because growing the buffer may move its storage.
    buffer->getBuffer(&bytes, &length);
  } catch (const std::exception& e) {
    // Thrift's exceptions derive from std::exception, so an encoding failure ends here as a -1 and
    // doesn't travel back through the signal into the code that raised the event.
    log(commons::log_error, "[cr] cannot serialise report %d: %s", item.uri, e.what());
    return -1;
  }
  if (length == 0 || bytes == nullptr) return -1;
  if (!service) return -13;
  return service->sendReport(reinterpret_cast<const char*>(bytes), length, level, retries);
}

// The result may be null; sendReportItem() answers that with -13, so handlers pass it on
// unchecked.
IReportService* CallReporter::reportService(RtcContext& context) { return context.getReportService(); }

// Both times are the low 32 bits of a millisecond clock, and the unsigned subtraction stays right
// across one wrap: a start of 4294967000 and a current value of 500 give 796. Reading the
// difference as signed makes a start slightly in the future a small negative number, and limits
// the span to about 24.8 days.
int64_t CallReporter::elapsedSinceCallStart() const {
  uint32_t now = static_cast<uint32_t>(report_clock::steadyMs());
  return static_cast<int64_t>(static_cast<int32_t>(now - context_.joinStartTime()));
}

// ---- Session, signalling and device reports ------------------------------------------------------

void CallReporter::onJoinChannel(const protocol::CmdJoinChannel& cmd) {
  // Rearms the peer report, so the first peer seen after this join is reported again.
  peerJoinedReported_ = false;
  wexil::ReportItem item;
  item.uri = 1001;
  // The member is filled through a reference, which doesn't mark it as present. Without this flag,
  // and the one for the header below, the generated write() would leave the struct out of the
  // encoded item.
  item.__isset.trelmSession = true;
  wexil::TrelmSession& r = item.trelmSession;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  RtcContext& rtc = context_.rtcContext();
  const network_info_t& net = networkInfo(context_);
  r.__set_vk(rtc.appId());
  int sdkBuild = 0;
  std::string sdk = IRtcEngineEx::getSdkVersion(&sdkBuild);
  // The cast gives null for a missing engine or one without the extended interface. The version
  // then ends in a bare underscore, as in "1.2.3_", because adding a null char pointer to a string
  // is undefined.
  IRtcEngineEx* engine = dynamic_cast<IRtcEngineEx*>(rtc.engine());
  const char* source = engine ? engine->getSourceVersion() : nullptr;
  r.__set_ver(sdk + "_" + (source ? source : ""));
  r.__set_sdkBuildNumber(sdkBuild);
  int cheBuild = 0;
  const char* cheVersion = GetChatEngineVersion(&cheBuild);
  const char* cheSource = GetChatEngineSourceVersion();
  r.__set_cheVer(std::string(cheVersion ? cheVersion : "") + "_" + (cheSource ? cheSource : ""));
  r.__set_cheBuildNumber(cheBuild);
  // On an IPv6-only network the IPv4 field is not considered. An empty address leaves the field
  // unset.
  const std::string& localIp = net.ipv6_only() ? net.ipv6 : net.ipv4;
  if (!localIp.empty()) r.__set_localIp(localIp);
  if (wifiDetailsAllowed(context_, net)) {
    r.__set_ssid(net.ssid);
    r.__set_bssid(net.bssid);
  }
  r.__set_net1(context_.networkType());
  r.__set_netSubType(net.subtype);
  if (rssiAllowed(net)) r.__set_rssi(net.rssi);
  r.__set_siglevel(net.level);
  r.__set_os1(kOsCode);
  r.__set_did(rtc.deviceId());
  const CallParameterCollection& params = context_.parameters();
  // Last-mile quality and loss are sent only when the test is switched on, so absent fields mean
  // no test and not a perfect result.
  if (params.network.lastmileTest.value) {
    r.__set_pnq(context_.lastmileQuality());
    r.__set_lost(context_.lastmileLoss());
  }
  r.__set_info(cmd.info);
  r.__set_channelMode(params.network.channelMode.value);
  r.__set_clientType(params.misc.clientType.value);
  r.__set_clientRole(context_.clientRole());
  r.__set_channelProfile(context_.channelProfile());
  // The ids of earlier sessions that didn't end normally are attached when known, which links this
  // session to them.
  if (!context_.previousUnterminatedSession().empty()) r.__set_lsid(context_.previousUnterminatedSession());
  if (!context_.previousFailedSession().empty()) r.__set_fsid(context_.previousFailedSession());
  // This is a reference to the cached document itself, so setting the id below changes the cache.
  cache::CacheDocument& doc = rtc.cacheManager().document();
  // The install id is made at the first join that finds none, then flushed so that later runs can
  // read the same id back. Without the flush, a new one could be generated after each restart.
  if (doc.installId.empty()) {
    doc.__set_installId(commons::uuid());
    rtc.cacheManager().flush();
  }
  if (!doc.installId.empty()) r.__set_installId(doc.installId);
  sendReportItem(item, reportService(rtc), 0, 5);
}

void CallReporter::onVocsEvent(const signal::VocsEventData& event) {
  wexil::ReportItem item;
  item.uri = 1002;
  item.__isset.trelmVocs = true;
  wexil::TrelmVocs& r = item.trelmVocs;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  // Before the call has its own ids, those from the event are used. An id the call already has is
  // not overwritten.
  if (context_.cid() == 0 && event.cid != 0) r.header.__set_cid(static_cast<int64_t>(event.cid));
  if (context_.uid() == 0 && event.uid != 0) r.header.__set_uid(static_cast<int64_t>(event.uid));
  if (event.server_code != 0) r.__set_sc(static_cast<int32_t>(event.server_code));
  r.header.__set_elapse(elapsedSinceCallStart());
  r.__set_responseTime(static_cast<int32_t>(event.elapsed));
  // Code 0 means success. Only the success counted as number 1 is marked as first, so later
  // successes of the same call can be told apart from it.
  if (event.code != 0) {
    r.__set_ec(static_cast<int32_t>(event.code));
    r.header.__set_success(false);
  } else {
    r.header.__set_success(true);
    if (event.success_count == 1) r.__set_firstSuccess(true);
  }
  // One answering server takes precedence; the list of servers that timed out is sent only when
  // there is no such server.
  if (event.server) {
    r.__set_serverIp(commons::ip::set_address_text(*event.server));
  } else if (event.timeout_servers) {
    std::vector<std::string> list;
    for (const auto& a : *event.timeout_servers) list.push_back(commons::ip::set_address_text(a));
    r.__set_serverIpList(list);
  }
  const network_info_t& net = networkInfo(context_);
  if (wifiDetailsAllowed(context_, net)) {
    r.__set_ssid(net.ssid);
    r.__set_bssid(net.bssid);
  }
  // The test is on the raw text. Text that is neither IPv4 nor contains a colon is normalised to
  // nothing, so the field is then present but empty.
  if (!event.wan_ip.empty()) r.__set_localWanIp(normalisedWanAddress(event.wan_ip));
  if (!event.isp_name.empty()) r.__set_ispName(event.isp_name);
  if (event.multi_ip) r.__set_minorIsp(true);
  sendReportItem(item, reportService(context_.rtcContext()), 0, 5);
}

// Follows the same pattern as onVocsEvent(), with join_count deciding what counts as the first
// success.
void CallReporter::onVosEvent(const signal::VosEventData& event) {
  wexil::ReportItem item;
  item.uri = 1003;
  item.__isset.trelmVos = true;
  wexil::TrelmVos& r = item.trelmVos;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  r.__set_responseTime(static_cast<int32_t>(event.elapsed));
  if (event.code != 0) {
    r.__set_ec(static_cast<int32_t>(event.code));
    r.header.__set_success(false);
  } else {
    r.header.__set_success(true);
    if (event.join_count == 1) r.__set_firstSuccess(true);
  }
  if (event.value != 0) r.__set_sc(static_cast<int32_t>(event.value));
  // Set in every case, so an event without a client sends an empty address and not a missing
  // field.
  r.__set_serverIp(event.client ? commons::ip::set_address_text(event.client->serverAddress()) : std::string());
  // The manager can be absent here; the report then states 0 active links.
  CallManager* manager = context_.callManager();
  r.__set_channelCount(manager ? manager->getActiveLinkCount() : 0);
  sendReportItem(item, reportService(context_.rtcContext()), 0, 5);
}

void CallReporter::onLeaveChannel() {
  // One service is used in two ways: the interface sends the report, while the concrete class
  // supplies the DNS time and the statistics. For another implementation or a null service the
  // cast gives null, the DNS time becomes -1 and no statistics are printed.
  IReportService* service = reportService(context_.rtcContext());
  ReportService* channel = dynamic_cast<ReportService*>(service);
  wexil::ReportItem item;
  item.uri = 1005;
  item.__isset.trelmQuit = true;
  wexil::TrelmQuit& r = item.trelmQuit;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.__set_dnsParsedTime(channel ? channel->dnsParsedTime() : -1);
  sendReportItem(item, service, 0, 5);
  if (channel) channel->printStats();
}

void CallReporter::onPeerJoinedEvent(unsigned int uid, int elapsed) {
  // Only the first peer after a join is reported. The flag is set before sending, so a failed send
  // is not repeated when the next peer arrives.
  if (peerJoinedReported_) return;
  peerJoinedReported_ = true;
  wexil::ReportItem item;
  item.uri = 1006;
  item.__isset.trelmPeer = true;
  wexil::TrelmPeer& r = item.trelmPeer;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.__set_peerUid(static_cast<int64_t>(uid));
  r.header.__set_elapse(elapsed);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onFirstVideoFrame(bool local, unsigned int uid, int width, int height, int elapsed) {
  // The uid is dropped for a local frame, whose report has no peer field; the header already names
  // the local user.
  if (local)
    onLocalFirstVideoFrame(width, height, elapsed);
  else
    onRemoteFirstVideoFrame(uid, width, height, elapsed);
}

void CallReporter::onLocalFirstVideoFrame(int width, int height, int elapsed) {
  wexil::ReportItem item;
  item.uri = 1007;
  item.__isset.trelmViLocalFrame = true;
  auto& r = item.trelmViLocalFrame;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsed);
  r.__set_width(width);
  r.__set_height(height);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onRemoteFirstVideoFrame(unsigned int uid, int width, int height, int elapsed) {
  wexil::ReportItem item;
  item.uri = 1008;
  item.__isset.trelmViRemoteFrame = true;
  auto& r = item.trelmViRemoteFrame;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsed);
  r.__set_peerUid(static_cast<int64_t>(uid));
  r.__set_width(width);
  r.__set_height(height);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onRemoteFirstVideoFrameDecoded(unsigned int uid, int width, int height, int elapsed) {
  wexil::ReportItem item;
  // Separate from uri 1008, which covers the first remote frame: both can be sent for the same
  // peer, each with its own elapsed time.
  item.uri = 1024;
  item.__isset.trelmViRemoteFrameDecoded = true;
  auto& r = item.trelmViRemoteFrameDecoded;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsed);
  r.__set_peerUid(static_cast<int64_t>(uid));
  r.__set_width(width);
  r.__set_height(height);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onNetworkChange(bool, int, int) {
  // The signal's arguments are ignored and the monitor's current state is read instead. Without a
  // monitor the report still goes out, with an empty address and the default network fields.
  const network_info_t& net = networkInfo(context_);
  wexil::ReportItem item;
  item.uri = 1020;
  item.__isset.trelmNetworkInformation = true;
  auto& r = item.trelmNetworkInformation;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.__set_localIp(preferredLocalAddress(net));
  if (wifiDetailsAllowed(context_, net)) {
    r.__set_ssid(net.ssid);
    r.__set_bssid(net.bssid);
  }
  r.__set_networkType(net.network_type);
  r.__set_networkSubType(net.subtype);
  if (rssiAllowed(net)) r.__set_rssi(net.rssi);
  r.__set_siglevel(net.level);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onSwitchVideoStreamReport(unsigned int eventType, unsigned int peer, unsigned int expectedStream,
                                             unsigned int requestId, unsigned long beginTs, unsigned long endTs) {
  wexil::ReportItem item;
  item.uri = 1025;
  item.__isset.trelmSwitchVideoStream = true;
  auto& r = item.trelmSwitchVideoStream;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.header.__set_elapse(elapsedSinceCallStart());
  r.header.__set_peer(static_cast<int64_t>(peer));
  // Event type and stream are narrowed to 16 bits, so values above 32767 would not survive.
  r.__set_eventType(static_cast<int16_t>(eventType));
  r.__set_expectedStream(static_cast<int16_t>(expectedStream));
  r.__set_requestId(static_cast<int32_t>(requestId));
  r.__set_beginTs(static_cast<int64_t>(beginTs));
  r.__set_endTs(static_cast<int64_t>(endTs));
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

void CallReporter::onSwitchAudioCodec(const std::string& codec, int frames, int interleaves) {
  wexil::ReportItem item;
  item.uri = 1010;
  item.__isset.trelmACodec = true;
  auto& r = item.trelmACodec;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.__set_codec(codec);
  r.__set_frames(frames);
  r.__set_interleaves(interleaves);
  sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

// Rates a call by its id and needs no running call, so it takes the RTC context as an argument and
// writes the session id into the header itself; fillReportHeader() would put in the id and time of
// a current call. A missing app id gives -101 and is tested before the call id, whose absence
// gives -2.
int CallReporter::sendCallRating(RtcContext& context, const std::string& callId, int rating,
                                 const std::string& description) {
  if (context.appId().empty()) return -101;
  if (callId.empty()) return -2;
  wexil::ReportItem item;
  item.uri = 1009;
  item.__isset.trelmRating = true;
  auto& r = item.trelmRating;
  r.__isset.header = true;
  r.header.__set_sid(callId);
  r.__set_vk(context.appId());
  r.__set_rating(rating);
  r.__set_description(description);
  return sendReportItem(item, reportService(context), 20, 5);
}

int CallReporter::sendDeviceStatChange(const std::string& deviceId, const std::string& deviceName, int deviceType,
                                       int stateType) {
  wexil::ReportItem item;
  item.uri = 1026;
  item.__isset.trelmDeviceStatChange = true;
  auto& r = item.trelmDeviceStatChange;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  r.__set_deviceType(deviceType);
  r.__set_deviceName(deviceName);
  r.__set_deviceId(deviceId);
  r.__set_StateType(stateType);
  // Unlike the signal handlers, this returns the send result, so the caller sees -1 for an
  // encoding failure and -13 for a missing service.
  return sendReportItem(item, reportService(context_.rtcContext()), 10, 5);
}

int CallReporter::sendCameraInfo(const std::vector<media::IChatEngineObserver::_tagCameraInfo>& cameras) {
  wexil::ReportItem item;
  item.uri = 1030;
  item.__isset.trelmCameraInfos = true;
  auto& r = item.trelmCameraInfos;
  r.__isset.header = true;
  fillReportHeader(r.header, context_, true);
  std::vector<wexil::TrelmCameraInfoItem> items;
  // Items keep the order of the input. An empty camera list still sends a report, with an empty
  // item list that is marked as present.
  for (const auto& camera : cameras) {
    wexil::TrelmCameraInfoItem i;
    i.__set_friendName(camera.friendlyName);
    i.__set_deviceId(camera.deviceId);
    i.__set_bUse(camera.inUse);
    items.push_back(i);
  }
  r.__set_items(items);
  return sendReportItem(item, reportService(context_.rtcContext()), 0, 5);
}

}  // namespace rtc
}  // namespace tavro
