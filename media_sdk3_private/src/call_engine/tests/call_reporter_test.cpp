// The call reporter on a test call inside a running engine: the session and leave reports over a
// loopback report server, the event counters and the peer counters through a recording report
// service, and the peers' receive statistics.
#include "call_engine/call_reporter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "call_engine/cache_file.h"
#include "call_engine/call_manager.h"
#include "call_engine/listener_stat.h"
#include "call_engine/thrift_compact.h"
#include "log_capture.h"
#include "main/network_monitor.h"
#include "report/report_standin.h"
#include "report_test_support.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::Datagram;
using testing::eventually;
using testing::parseDatagram;
using testing::ReportEngine;
using testing::UdpEndpoint;

// One report as the service received it: the decoded record together with the level and retry
// count it was sent with, so a test can check the content and the sending rules side by side.
struct SentReport {
  wexil::ReportItem item;
  int level;
  int retries;
};

// Records every report it is handed (on the worker thread; read there too).
class RecordingReportService : public IReportService {
 public:
  // The sink is held by reference and belongs to the caller, so it must outlive the service, which
  // the engine under test uses until it shuts down.
  explicit RecordingReportService(std::vector<SentReport>& sink) : sink_(sink) {}
  int sendReport(const char* data, size_t length, int level, int retries) override {
    SentReport r;
    r.level = level;
    r.retries = retries;
    // A report that does not decode is refused with -99 and never stored, so a broken encoding
    // shows up in the tests as a missing report.
    if (!thrift_compact::read(data, length, r.item)) return -99;
    sink_.push_back(r);
    return 0;
  }

 private:
  std::vector<SentReport>& sink_;
};

// Keeps the order of the items in the report. The tests compare whole lists, so they check the
// order of the counters as well as their presence.
std::vector<int> idsOf(const wexil::ReportItem& item) {
  std::vector<int> ids;
  for (const auto& i : item.trelmCounter.items) ids.push_back(i.id);
  return ids;
}

// Gives null when no call context exists or when its reporter is of another type.
// RecordingCall::with() dereferences the result unchecked, so it needs an engine whose call
// context is in place.
CallReporter* reporterOf(RtcContext& c) {
  CallContext* call = c.getTaskContext<CallContext>();
  return call ? dynamic_cast<CallReporter*>(call->getICallReporter()) : nullptr;
}

// Goes through the network monitor, the same entry the network cases further down use, with a
// fixed IPv4 address so that the type is what differs between callers. Call it on the worker
// thread.
void setNetworkType(RtcContext& c, int type) {
  commons::network::network_info_t info;
  info.network_type = type;
  info.ipv4 = "10.1.2.3";
  c.networkMonitor()->onNetworkChange(std::move(info));
}

// GoogleTest builds a new fixture for each test, so each one starts with its own data directory,
// and no install id or cache file is carried over from another test.
class CallReporterTest : public ::testing::Test {
 protected:
  temp_dir data_;
  log_capture log_;
};

// An engine whose report service records the reports, with a call joined on network type 2.
class RecordingCall {
 public:
  // Order matters here. The recording service's maker is installed and the network type and
  // parameters are set before the join, so the call starts with them. The outcome of each checked
  // step is gathered in ok, which a test must assert before using the object. The maker captures
  // this, so the object must stay where it was built.
  explicit RecordingCall(const std::string& dir, int networkType = 2, const std::string& parameters = "")
      : lbs_(false), engine(dir, server_.port(), lbs_.port()) {
    rtcObjectMakers().reportService = [this](RtcContext&) { return new RecordingReportService(sent); };
    ok = engine.started;
    engine.run([networkType](RtcContext& c) { setNetworkType(c, networkType); });
    if (!parameters.empty()) {
      // Skipped when the engine did not start, because ok is tested first. A parameter text that
      // is refused makes ok false and, by the same short circuit, prevents the join.
      ok = ok && engine.get<int>([parameters](RtcContext& c) {
                   return c.parameters().onSetParameters(parameters.c_str(), false, true);
                 }) == 0;
    }
    ok = ok && engine.join() == 0;
    // Drops the reports that the join itself caused, so the tests start from an empty list. It
    // runs on the worker thread because the service appends to the list there.
    engine.run([this](RtcContext&) { sent.clear(); });
  }
  // Runs fn with the reporter on the worker thread, then hands back what was sent meanwhile.
  std::vector<SentReport> with(std::function<void(CallReporter&, RtcContext&)> fn) {
    // The lambda refers to locals of this function, so it has to finish before run() returns.
    // Clearing first discards reports that came in between two calls, and copying inside the same
    // task catches what fn sent directly, with nothing later mixed in.
    std::vector<SentReport> out;
    engine.run([&](RtcContext& c) {
      sent.clear();
      fn(*reporterOf(c), c);
      out = sent;
    });
    return out;
  }

  std::vector<SentReport> sent;  // worker thread only
  bool ok = false;

 private:
  UdpEndpoint server_;
  UdpEndpoint lbs_;

 public:
  // Declared last on purpose: the two endpoints exist before it and can supply their ports, and it
  // is destroyed first, while the list that the recording service writes to is still alive.
  ReportEngine engine;
};

// ---- Session and leave reports over a loopback report server ----------------------------------------

TEST_F(CallReporterTest, JoinSendsTheSessionWithOneInstallIdAndLeaveTheQuitReport) {
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  // Lives outside the block because the engine is destroyed at the block's end, and the id is then
  // compared with what the cache file holds.
  std::string installId;
  {
    ReportEngine e(data_.path(), server.port(), lbs.port());
    ASSERT_TRUE(e.started);
    // Decodes everything received so far on each call and skips datagrams that do not parse. The
    // result is therefore cumulative and in arrival order: after the second join it holds two
    // session reports, and the new one is at index 1.
    auto reportsOf = [&](int uri) {
      std::vector<std::pair<Datagram, wexil::ReportItem>> out;
      for (const auto& g : server.datagrams()) {
        Datagram d;
        wexil::ReportItem item;
        if (parseDatagram(g, d) && thrift_compact::read(d.payload.data(), d.payload.size(), item) && item.uri == uri)
          out.emplace_back(d, item);
      }
      return out;
    };
    ASSERT_EQ(0, e.join("room", 7, "my info"));
    // The report travels over a socket, so its arrival has to be polled for. Asserting the count
    // first also makes the access to element 0 below valid.
    ASSERT_TRUE(eventually([&] { return reportsOf(1001).size() == 1; }));
    auto session = reportsOf(1001)[0];
    // The flags seen in these tests fit twice the level plus one for a tracked report: level 0
    // gives 1, level 10 gives 21 and level 20 gives 41.
    EXPECT_EQ(1, session.first.header.flags);  // level 0, tracked
    const wexil::TrelmSession& s = session.second.trelmSession;
    EXPECT_EQ(ReportEngine::kAppId, s.vk);
    EXPECT_EQ("my info", s.info);
    EXPECT_EQ(6, s.os1);
    EXPECT_TRUE(s.header.__isset.sid && s.header.__isset.lts);
    EXPECT_EQ("room", s.header.cname);
    // regex_match has to cover the whole string, so a longer id, a shorter one, or one with
    // lower-case digits or dashes fails.
    EXPECT_TRUE(std::regex_match(s.installId, std::regex("[0-9A-F]{32}"))) << s.installId;
    installId = s.installId;

    ASSERT_EQ(0, e.leave());
    ASSERT_TRUE(eventually([&] { return reportsOf(1005).size() == 1; }));
    const wexil::TrelmQuit quit = reportsOf(1005)[0].second.trelmQuit;
    ASSERT_TRUE(quit.__isset.dnsParsedTime);
    // The service's longest accepted lookup time (-1 while none was accepted).
    EXPECT_EQ(e.withService<int>([](ReportService& s) { return s.dnsParsedTime(); }), quit.dnsParsedTime);
    EXPECT_TRUE(log_.contains("[rs] **report stats: seq: "));

    // Joins again in the same engine. The install id must stay the same from one session to the
    // next, unlike values that belong to a single call.
    ASSERT_EQ(0, e.join());
    ASSERT_TRUE(eventually([&] { return reportsOf(1001).size() == 2; }));
    EXPECT_EQ(installId, reportsOf(1001)[1].second.trelmSession.installId);
    e.leave();
  }
  // The cache file keeps it.
  cache::CacheDocument doc;
  // Read after the engine's scope has closed, so the check covers what is left on disk and not
  // what the running engine still holds in memory.
  ASSERT_TRUE(cache::loadCacheDocument(cache::cacheFilePath(data_.path(), cache::kCacheFileName), doc));
  EXPECT_EQ(installId, doc.installId);
}

// The lookup, network, first-peer, rating and camera reports: which fields are set and the text
// forms of their addresses.
TEST_F(CallReporterTest, SignallingReportsSetTheirFieldsByTheirRules) {
  RecordingCall call(data_.path(), commons::network::kNetworkWifi);
  ASSERT_TRUE(call.ok);
  // Calling the reporter may cause reports of other kinds as well, so each check first picks out
  // its own uri. The sending order is kept.
  auto only = [](const std::vector<SentReport>& sent, int uri) {
    std::vector<wexil::ReportItem> out;
    for (const SentReport& s : sent)
      if (s.item.uri == uri) out.push_back(s.item);
    return out;
  };

  // Channel-lookup answers.
  const commons::ip::sockaddr_t unnamed = commons::ip::to_address("0.0.0.0", 8000);
  struct LookupCase {
    uint32_t code;
    uint32_t attempt;
    const char* wan;
    bool wanSet;
    const char* wanSent;
  };
  // The rows cover a success at the first attempt, a later success whose IPv6 zone "%eth0" is cut
  // off, an unspecified address that is sent as empty text, and a failure. In the last two the
  // text is empty both times, so wanSet is what tells a set field from an unset one.
  const LookupCase lookups[] = {
      {0, 1, "10.1.2.3", true, "10.1.2.3"},
      {0, 2, "fe80::1%eth0", true, "fe80::1"},
      {0, 2, "0.0.0.0", true, ""},
      {104, 1, "", false, ""},
  };
  for (const LookupCase& l : lookups) {
    SCOPED_TRACE(l.wan);
    auto sent = call.with([&](CallReporter& r, RtcContext&) {
      signal::VocsEventData e;
      e.server = &unnamed;
      e.success_count = l.attempt;
      e.code = l.code;
      e.wan_ip = l.wan;
      r.onVocsEvent(e);
    });
    auto vocs = only(sent, 1002);
    ASSERT_EQ(1u, vocs.size());
    const wexil::TrelmVocs& v = vocs[0].trelmVocs;
    // The code decides three fields: 0 means success and leaves ec unset, while 104 sets it.
    // firstSuccess also needs attempt 1, so the rows with attempt 2 succeed without it.
    EXPECT_EQ(l.code == 0, v.header.success);
    EXPECT_EQ(l.code != 0, v.__isset.ec);
    EXPECT_EQ(l.code == 0 && l.attempt == 1, v.__isset.firstSuccess);
    ASSERT_TRUE(v.__isset.serverIp);
    EXPECT_EQ("", v.serverIp);
    EXPECT_EQ(l.wanSet, v.__isset.localWanIp);
    EXPECT_EQ(l.wanSent, v.localWanIp);
    // Wi-Fi, but no lookup named the region yet.
    EXPECT_FALSE(v.__isset.ssid || v.__isset.bssid);
  }

  // Network reports: the preferred local address, Wi-Fi details and signal strength.
  struct NetworkCase {
    const char* ipv4;
    const char* gateway4;
    int type;
    const char* sent;
  };
  const NetworkCase networks[] = {
      {"192.168.1.5", "", commons::network::kNetworkWifi, "2001:db8::5"},
      {"192.168.1.5", "", commons::network::kNetwork4G, "192.168.1.5"},
      {"192.168.1.5", "192.168.1.1", commons::network::kNetworkWifi, "192.168.1.5"},
      {"172.16.20.7", "", commons::network::kNetworkWifi, "172.16.20.7"},
      {"127.0.0.1", "", commons::network::kNetworkLan, "2001:db8::5"},
  };
  for (const NetworkCase& n : networks) {
    SCOPED_TRACE(std::string(n.ipv4) + " type " + std::to_string(n.type));
    auto sent = call.with([&](CallReporter& r, RtcContext& c) {
      commons::network::network_info_t info;
      info.ipv4 = n.ipv4;
      info.gateway_ipv4 = n.gateway4;
      info.ipv6 = "2001:db8::5";
      info.gateway_ipv6 = "fe80::1";
      info.network_type = n.type;
      info.rssi = -70;
      info.ssid = "home";
      c.networkMonitor()->onNetworkChange(std::move(info));
      // The Wi-Fi name is sent once a region is known; the lookups above, made without one, left
      // it out. The flag goes back to -1 so that each row starts from the same state.
      c.getTaskContext<CallContext>()->setRegionFlag(1);
      r.onNetworkChange(false, 0, 0);
      c.getTaskContext<CallContext>()->setRegionFlag(-1);
    });
    auto reports = only(sent, 1020);
    ASSERT_FALSE(reports.empty());
    // The monitor's change and the direct call may each lead to a report. The last one is checked
    // because it was made while the region flag was set.
    const wexil::TrelmNetworkInformation& ni = reports.back().trelmNetworkInformation;
    EXPECT_EQ(n.sent, ni.localIp);
    EXPECT_EQ(n.type == commons::network::kNetworkWifi, ni.__isset.ssid);
    // This condition rests on the numeric order of the network types: those from kNetwork2G
    // upwards carry the signal strength. A type inserted into that order would change which
    // reports are expected to have it.
    EXPECT_EQ(n.type >= commons::network::kNetwork2G, ni.__isset.rssi);
  }

  // One first-peer report per join.
  auto peers = call.with([](CallReporter& r, RtcContext&) {
    r.onPeerJoinedEvent(7, 100);
    r.onPeerJoinedEvent(8, 200);
    r.onPeerJoinedEvent(7, 300);
  });
  auto joinedFirst = only(peers, 1006);
  ASSERT_EQ(1u, joinedFirst.size());
  EXPECT_EQ(7, joinedFirst[0].trelmPeer.peerUid);
  auto rejoined = call.with([](CallReporter& r, RtcContext&) {
    // A new join arms the report again. Peer 8 was already seen in the previous round and is still
    // reported now, with its own elapsed time of 200, because it is the first one after this join.
    r.onJoinChannel(protocol::CmdJoinChannel());
    r.onPeerJoinedEvent(8, 200);
    r.onPeerJoinedEvent(9, 300);
  });
  auto firstPeer = only(rejoined, 1006);
  ASSERT_EQ(1u, firstPeer.size());
  EXPECT_EQ(8, firstPeer[0].trelmPeer.peerUid);
  EXPECT_EQ(200, firstPeer[0].trelmPeer.header.elapse);

  // Rating without a call id, and an empty camera list.
  auto rest = call.with([](CallReporter& r, RtcContext& c) {
    // The two empty inputs are treated differently: a rating without a call id is refused with -2
    // and sends nothing, while an empty camera list is still sent, with its field set and no
    // items.
    EXPECT_EQ(-2, CallReporter::sendCallRating(c, "", 5, "good"));
    EXPECT_EQ(0, r.sendCameraInfo({}));
  });
  EXPECT_TRUE(only(rest, 1009).empty());
  auto cameras = only(rest, 1030);
  ASSERT_EQ(1u, cameras.size());
  EXPECT_TRUE(cameras[0].trelmCameraInfos.__isset.items);
  EXPECT_TRUE(cameras[0].trelmCameraInfos.items.empty());
}

TEST_F(CallReporterTest, CounterReportLargerThanTheBufferReachesTheSocketWhole) {
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  protocol::CmdReportWexilCounters cmd;
  cmd.uid = 9;
  // The ids run from 3000 to 3299, inside the accepted external range. In compact encoding each id
  // takes two bytes and each value three, so 300 items need at least 1500 bytes, which is well
  // past the 1024 checked below.
  for (int i = 0; i < 300; ++i) cmd.counters.push_back({3000 + i, 100000 + i});
  ASSERT_EQ(0, e.get<int>([&](RtcContext& c) { return reporterOf(c)->sendExternalWexilCounters(cmd); }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& g : server.datagrams()) {
      Datagram d;
      wexil::ReportItem item;
      // Other reports of the call reach the same server, so the loop looks for the one counter
      // report with exactly 300 items. A report that was cut short would not match, and the wait
      // would end in failure.
      if (parseDatagram(g, d) && thrift_compact::read(d.payload.data(), d.payload.size(), item) &&
          item.uri == 1000 && item.trelmCounter.items.size() == 300) {
        EXPECT_GT(d.payload.size(), 1024u);
        // The length in the header must equal the size of the whole datagram, header included,
        // which shows that nothing was lost on the way to the socket.
        EXPECT_EQ(g.size(), d.header.length);
        EXPECT_EQ(41, d.header.flags);  // level 20, tracked
        EXPECT_EQ(9, item.trelmCounter.header.peer);
        return true;
      }
    }
    return false;
  }));
}

// ---- Event counters ---------------------------------------------------------------------------------------

TEST_F(CallReporterTest, CounterTablesHoldTheirRows) {
  // The row counts are fixed here, so adding or removing a counter means updating them, and the id
  // lists expected further down may change with it.
  EXPECT_EQ(107u, CallReporter::callCounterTable().size());
  EXPECT_EQ(66u, CallReporter::peerCounterProperties().size());
}

TEST_F(CallReporterTest, FreshReporterStartsWithThePriorityZeroCountersAndCutCountersStayDue) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  auto first = call.with([](CallReporter& r, RtcContext&) {
    // This vector is addressed by the table's index, while reports carry the row's id, and the two
    // differ: indices 18 and 19 belong to ids 15 and 16, which are looked for below.
    EXPECT_EQ(-1, r.eventCounters()[18]);
    EXPECT_EQ(-1, r.eventCounters()[19]);
    r.reportCounters();
  });
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(20, first[0].level);
  EXPECT_EQ(2, first[0].retries);
  std::vector<int> ids = idsOf(first[0].item);
  // A report holds at most 31 counters. Far more are due at the start, so the first report is full
  // and the rest wait for the following ones.
  ASSERT_EQ(31u, ids.size());
  EXPECT_EQ((std::vector<int>{25, 36, 37, 147, 148, 184, 185}), std::vector<int>(ids.begin(), ids.begin() + 7));
  // Counters 18 and 19 start at -1 against -1: not due.
  EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 15));
  EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 16));
  // The short header: session id and time stamp only.
  EXPECT_FALSE(first[0].item.trelmCounter.header.__isset.cname);
  EXPECT_TRUE(first[0].item.trelmCounter.header.__isset.lts);

  // Drain until only the always-due counters remain; no priority-30 or 40 id ever comes.
  std::vector<int> steady;
  // Five rounds are enough. Even if the 13 ids that remain at the end took a place in each report,
  // 18 places would be left, and the first report and these five offer 108 such places for the
  // other 94 rows.
  for (int i = 0; i < 5; ++i) {
    auto s = call.with([](CallReporter& r, RtcContext&) { r.reportCounters(); });
    ASSERT_EQ(1u, s.size());
    steady = idsOf(s[0].item);
    for (int id : steady) EXPECT_TRUE(id != 38 && id != 39 && id != 11 && id != 121) << id;
  }
  EXPECT_EQ((std::vector<int>{25, 36, 37, 147, 148, 184, 185, 19, 20, 33, 40, 41, 43}), steady);

  // Forty counters change (the first forty rows): 31 items, then the 9 cut ones.
  std::vector<int> changedIndices;
  std::vector<int> changedIds;
  // Walks the table in its own order, because the reporter fills its report in that order too. The
  // first 31 ids collected here must therefore be exactly the ones that are sent first.
  for (const auto& row : CallReporter::callCounterTable()) {
    if (changedIndices.size() == 40) break;
    changedIndices.push_back(row.second.index);
    changedIds.push_back(row.second.id);
  }
  auto burst = call.with([&](CallReporter& r, RtcContext&) {
    for (int index : changedIndices) r.incEventCounter(index, 5);
    r.reportCounters();
  });
  ASSERT_EQ(1u, burst.size());
  std::vector<int> burstIds = idsOf(burst[0].item);
  ASSERT_EQ(31u, burstIds.size());
  EXPECT_EQ(std::vector<int>(changedIds.begin(), changedIds.begin() + 31), burstIds);
  // Nothing changes between the two reports, so the nine counters that were cut can appear here
  // just because they stayed due. Each must come once; other counters may be in the report as
  // well.
  auto next = call.with([](CallReporter& r, RtcContext&) { r.reportCounters(); });
  ASSERT_EQ(1u, next.size());
  std::vector<int> nextIds = idsOf(next[0].item);
  for (size_t i = 31; i < changedIds.size(); ++i)
    EXPECT_EQ(1, std::count(nextIds.begin(), nextIds.end(), changedIds[i])) << changedIds[i];

  // Indices outside 0..121 change nothing.
  call.with([](CallReporter& r, RtcContext&) {
    // A copy, not a reference. With a reference the vector would be compared with itself, and the
    // check could not fail. The two indices tried are the nearest ones on either side of the valid
    // range.
    std::vector<int32_t> before = r.eventCounters();
    r.setEventCounter(122, 5);
    r.incEventCounter(-1, 1);
    EXPECT_EQ(before, r.eventCounters());
  });
}

TEST_F(CallReporterTest, On2GOnlyChangedCandidatesAndPriorityZeroCountersAreReported) {
  RecordingCall call(data_.path(), 3);
  ASSERT_TRUE(call.ok);
  // Takes up counters that are due from the start, so that the next report shows what the two
  // increments add.
  call.with([](CallReporter& r, RtcContext&) { r.reportCounters(); });
  auto s = call.with([](CallReporter& r, RtcContext&) {
    r.incEventCounter(3, 1);   // priority 10, not a 2G candidate
    r.incEventCounter(15, 1);  // a 2G candidate
    r.reportCounters();
  });
  ASSERT_EQ(1u, s.size());
  // The seven leading ids come even without a change, followed by 12, the id at index 15. Ids such
  // as 19, 20 and 33, which are steadily reported on the other network type, are absent here.
  EXPECT_EQ((std::vector<int>{25, 36, 37, 147, 148, 184, 185, 12}), idsOf(s[0].item));
}

TEST_F(CallReporterTest, ExternalCountersOutsideTheirRangeAreSkipped) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  protocol::CmdReportWexilCounters cmd;
  cmd.uid = 42;
  // One id on the lower bound, one just below it and one just past the upper end. The two outside
  // are dropped with a log line each, and the call still returns 0 and sends the remaining
  // counter.
  cmd.counters = {{3000, 1}, {2999, 5}, {4000, 7}};
  auto s = call.with([&](CallReporter& r, RtcContext&) { EXPECT_EQ(0, r.sendExternalWexilCounters(cmd)); });
  ASSERT_EQ(1u, s.size());
  ASSERT_EQ(1u, s[0].item.trelmCounter.items.size());
  const auto& item = s[0].item.trelmCounter.items[0];
  EXPECT_EQ(3000, item.id);
  EXPECT_EQ(1, item.value);
  EXPECT_EQ(6, item.tagErrorCode);
  EXPECT_EQ(42, s[0].item.trelmCounter.header.peer);
  EXPECT_EQ(2u, log_.count("[cr] skip invalid external counter"));
}

// ---- Peer counters ------------------------------------------------------------------------------------

// ---- The engine API's report calls ----------------------------------------------------------------

// The report lines of the loopback report stand-in's log that hold text.
std::vector<std::string> standinReportLines(const std::string& path, const std::string& text) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[report] ") != std::string::npos && line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A rating given through the API after the call has ended, and a complaint, reach the loopback
// report stand-in whole and decode there as rating records; a host's report message arrives as
// its own bytes.
TEST_F(CallReporterTest, RateThroughTheApiReachesTheReportStandInAsItsRecord) {
  standin::ReportStandinConfig config;
  config.reportPort = 0;
  config.lbsPort = 0;
  config.uploadPort = 0;
  config.logPath = data_.path() + "/standin.log";
  config.uploadDir = data_.path();
  standin::ReportStandin standin(config);
  ASSERT_EQ(0, standin.start());
  UdpEndpoint unused(false);  // the built-in report port: nothing answers there
  ReportEngine e(data_.path(), unused.port(), standin.lbsPort());
  ASSERT_TRUE(e.started);
  ASSERT_TRUE(eventually([&] {
    return e.withService<bool>([](ReportService& s) { return s.serverSource() == 3; });
  }));
  ASSERT_EQ(0, e.join());
  ASSERT_EQ(0, e.leave());

  EXPECT_EQ(0, e.engine()->rate("call-7", 4, "clear sound"));
  // A complaint travels as a rating record with rating -1, and a null description becomes an empty
  // text, as the second line read below shows.
  EXPECT_EQ(0, e.engine()->complain("call-7", nullptr));
  const std::string message = "host report";
  EXPECT_EQ(0, e.engine()->sendReportMessage(message.data(), message.size(), 0));
  ASSERT_TRUE(eventually([&] { return standinReportLines(config.logPath, "uri=1009 ").size() == 2; }));
  std::vector<std::string> ratings = standinReportLines(config.logPath, "uri=1009 ");
  EXPECT_NE(std::string::npos, ratings[0].find("sid=call-7")) << ratings[0];
  EXPECT_NE(std::string::npos,
            ratings[0].find(std::string("vk=") + ReportEngine::kAppId + ", rating=4, description=clear sound)"))
      << ratings[0];
  EXPECT_NE(std::string::npos, ratings[1].find(", rating=-1, description=)")) << ratings[1];
  // Level 10, tracked: flags 21; the stand-in cannot read it as a record, but it arrived whole.
  const std::string bytes = "bytes=" + std::to_string(20 + message.size()) + " ";
  ASSERT_TRUE(eventually([&] { return standinReportLines(config.logPath, "bad report").size() == 1; }));
  EXPECT_NE(std::string::npos, standinReportLines(config.logPath, "bad report")[0].find(bytes));
  EXPECT_TRUE(e.host.waitForLine("onApiCallExecuted(rtc.api.send_report_message,0)"));
  // Both rate() and complain() finish with the callback named after rate, hence two lines. They
  // are counted after waiting for the callback of the message, the last of the three calls.
  int rated = 0;
  for (const auto& line : e.host.lines()) rated += line == "onApiCallExecuted(rtc.api.rate,0)";
  EXPECT_EQ(2, rated);
}

// The host's counters and the web agent's statistics become the call's counter reports through
// the API, and only during a call.
TEST_F(CallReporterTest, ApiCountersAndWebAgentStatsAreReportedDuringACallOnly) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  IRtcEngineEx* e = call.engine.engine();
  // 3001 lies in the accepted external range and 17 does not, so one of the two counters is
  // expected in the report.
  int ids[] = {3001, 17};
  int values[] = {5, 6};
  ASSERT_EQ(0, e->reportWexilCounters(ids, values, 2, 42));
  ASSERT_EQ(0, e->reportWebAgentVideoStats(WebAgentVideoStats{43, 1, 2, 3, 4}));
  // The counter reports about one peer, in the order they were sent.
  auto aboutPeer = [&](int64_t peer) {
    std::vector<SentReport> out;
    // The list belongs to the worker thread, so the copy is made there. Unlike with(), this does
    // not clear the list, and the reports caused by the API calls above are still in it.
    call.engine.run([&](RtcContext&) {
      for (const auto& r : call.sent) {
        if (r.item.uri == 1000 && r.item.trelmCounter.header.peer == peer) out.push_back(r);
      }
    });
    return out;
  };
  auto host = aboutPeer(42);
  ASSERT_EQ(1u, host.size());
  ASSERT_EQ(1u, host[0].item.trelmCounter.items.size());
  EXPECT_EQ(3001, host[0].item.trelmCounter.items[0].id);
  EXPECT_EQ(5, host[0].item.trelmCounter.items[0].value);
  EXPECT_EQ(std::make_pair(20, 2), std::make_pair(host[0].level, host[0].retries));
  auto agent = aboutPeer(43);
  ASSERT_EQ(1u, agent.size());
  EXPECT_EQ(std::make_pair(20, 2), std::make_pair(agent[0].level, agent[0].retries));

  ASSERT_EQ(0, call.engine.leave());
  // Removes the reports about peers 42 and 43 from the first half as well as those of the leave,
  // so that anything found below would have to come from the two late calls.
  call.engine.run([&](RtcContext&) { call.sent.clear(); });
  // Outside a call the API still returns 0. The refusal shows in the log and in the missing
  // report, not in the return value.
  ASSERT_EQ(0, e->reportWexilCounters(ids, values, 2, 42));
  ASSERT_EQ(0, e->reportWebAgentVideoStats(WebAgentVideoStats{43, 1, 2, 3, 4}));
  EXPECT_TRUE(aboutPeer(42).empty());
  EXPECT_TRUE(aboutPeer(43).empty());
  EXPECT_TRUE(log_.contains("failed to report counters: not in a call"));
  EXPECT_TRUE(log_.contains("failed to report web agent video stats"));
}

// The samples are 10, 11 and 13. Their sum is 34 and the average is 34 / 3, cut to 11; the maximum
// is 13 and the first stays 10.
TEST(CalcPeerCounterStat, ThreeSamplesByAlgorithm) {
  struct Case {
    CounterAlgo algo;
    int result;
  } cases[] = {{COUNTER_ALGO_AVERAGE, 11}, {COUNTER_ALGO_SUM, 34}, {COUNTER_ALGO_MAX, 13}, {COUNTER_ALGO_FIRST, 10}};
  for (const Case& c : cases) {
    // The first sample is the starting accumulator. The second argument then counts the samples
    // already taken in, 1 and then 2, which an average needs in order to weigh the new one.
    int acc = 10;
    acc = calcPeerCounterStat(c.algo, 1, 11, acc);
    acc = calcPeerCounterStat(c.algo, 2, 13, acc);
    EXPECT_EQ(c.result, acc) << "algo " << c.algo;
  }
}

TEST_F(CallReporterTest, DataStreamCountersUseTheMaskedStreamAndOnlyDefinedIds) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  protocol::simple_receive_stat_data stat;
  stat.bandwidth = 100;
  stat.packetRate = 50;
  stat.delay = 20;
  stat.jitter95 = 7;
  stat.lost = 3;
  // The high bits of 0x4001 are masked off, which leaves stream 1, whose counters start at 200.
  auto one = call.with([&](CallReporter& r, RtcContext&) { r.onDataStreamListenerStat(5, 0x4001, stat); });
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ((std::vector<int>{200, 201, 202, 203}), idsOf(one[0].item));
  // The third counter combines two inputs: delay 20 plus jitter95 7 gives 27.
  EXPECT_EQ(27, one[0].item.trelmCounter.items[2].value);
  EXPECT_EQ(5, one[0].item.trelmCounter.header.peer);
  auto five = call.with([&](CallReporter& r, RtcContext&) { r.onDataStreamListenerStat(5, 5, stat); });
  ASSERT_EQ(1u, five.size());
  // Stream 5 starts at 204, so its fourth counter would be 207. The table has no such row, so that
  // one is logged and left out while the other three are still sent.
  EXPECT_EQ((std::vector<int>{204, 205, 206}), idsOf(five[0].item));
  EXPECT_TRUE(log_.contains("peer uid 5 counter 207 not defined."));
  auto none = call.with([&](CallReporter& r, RtcContext&) {
    // Streams 0 and 6 are the neighbours of the two that were reported, 1 and 5, and neither may
    // produce a report.
    r.onDataStreamListenerStat(5, 0, stat);
    r.onDataStreamListenerStat(5, 6, stat);
  });
  EXPECT_TRUE(none.empty());
  // Its errors: 204 to 206 for stream 1 at level 10.
  signal::DataStreamEventData broken;
  broken.uid = 5;
  broken.streamId = 1;
  broken.code = 117;
  broken.missed = 4;
  broken.cached = 2;
  auto errors = call.with([&](CallReporter& r, RtcContext&) { r.onStreamMessageError(broken); });
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(10, errors[0].level);
  EXPECT_EQ((std::vector<int>{204, 205, 206}), idsOf(errors[0].item));
}

TEST_F(CallReporterTest, QuickVideoStatisticsAreReportedPerSampleWithTheCommunicationRoleIds) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  protocol::PVideoStats stats;
  protocol::PRemoteVideoStat remote;
  remote.uid = 77;
  stats.remotes.push_back(remote);
  // Quick reporting is on during the first ten seconds after a join: each sample is reported.
  stats.local.value4 = 10;
  // This relies on the ten-second window after the join in RecordingCall's constructor. A slow
  // step put in before this line could let the window pass, and a single sample would no longer be
  // reported at once.
  auto quick = call.with([&](CallReporter& r, RtcContext&) { r.onVideoStat(stats); });
  ASSERT_EQ(2u, quick.size());  // local, then the one remote
  EXPECT_EQ(83, quick[0].item.trelmCounter.items[0].id);
  EXPECT_EQ(10, quick[0].item.trelmCounter.items[0].value);
  EXPECT_EQ(77, quick[1].item.trelmCounter.header.peer);
  // Communication profile: the local role pair is 156/157, the remote one 152/153.
  std::vector<int> local = idsOf(quick[0].item);
  ASSERT_EQ(16u, local.size());  // 14 rows within the report level, then the role pair
  EXPECT_EQ(156, local[14]);
  EXPECT_EQ(157, local[15]);
  EXPECT_EQ(0, std::count(local.begin(), local.end(), 110));  // priority 30
  std::vector<int> remoteIds = idsOf(quick[1].item);
  EXPECT_EQ(1, std::count(remoteIds.begin(), remoteIds.end(), 152));
  EXPECT_EQ(1, std::count(remoteIds.begin(), remoteIds.end(), 93));
}

TEST_F(CallReporterTest, CombinedVideoStatisticsLeaveUndefinedPeerCountersUnreported) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  protocol::PVideoStats stats;
  protocol::PRemoteVideoStat remote;
  remote.uid = 78;
  remote.value2 = 5;  // the value of counter 97, which the peer counter table does not define
  stats.remotes.push_back(remote);
  auto sent = call.with([&](CallReporter& r, RtcContext& c) {
    // Ends quick reporting early; otherwise each of the three samples would give its own pair of
    // reports, six in all, and not the two expected below.
    c.getTaskContext<CallContext>()->callManager()->endQuickWexilReportForTesting();
    // Three samples are combined into one report.
    for (int i = 0; i < 3; ++i) r.onVideoStat(stats);
  });
  ASSERT_EQ(2u, sent.size());
  std::vector<int> remoteIds = idsOf(sent[1].item);
  EXPECT_EQ(1, std::count(remoteIds.begin(), remoteIds.end(), 93));
  // Counter 97 is dropped although the samples carry a value for it, and its absence must not stop
  // its neighbour 93 from being sent.
  EXPECT_EQ(0, std::count(remoteIds.begin(), remoteIds.end(), 97));
  // Looking up the undefined id must not add a row to the shared table, so the size is compared
  // with its original value.
  EXPECT_EQ(66u, CallReporter::peerCounterProperties().size());
}

TEST_F(CallReporterTest, AudioStatisticsUseTheAudienceIdsInLiveBroadcasting) {
  // Live broadcasting; the role stays audience.
  RecordingCall call(data_.path(), 2, "{\"rtc.channel_profile\":1}");
  ASSERT_TRUE(call.ok);
  protocol::PAudioReport_v4 report;
  report.peer = 31;
  signal::AudioReportData2 data;
  data.value1 = 4;
  data.value2 = 9;
  auto s = call.with([&](CallReporter& r, RtcContext&) { r.onAudioStat(report, data); });
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ((std::vector<int>{177, 178}), idsOf(s[0].item));
  EXPECT_EQ(31, s[0].item.trelmCounter.header.peer);
}

// ---- Peer-to-peer path reports -----------------------------------------------------------------------

commons::address_info_v2 addressOf(const std::string& ip, std::vector<uint16_t> ports) {
  commons::address_info_v2 a;
  a.ip = ip;
  a.ports = std::move(ports);
  return a;
}

TEST_F(CallReporterTest, PathMilestonesAreReportedWithTheirRecordsLevelsAndEndpointTexts) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  // Keys that give one endpoint text keep the later value; IPv6 in its standard form without
  // brackets; a missing port is 0.
  std::map<commons::address_info_v2, commons::address_info_v2> external;
  external[addressOf("10.0.0.1", {5})] = addressOf("198.51.100.7", {4000});
  external[addressOf("10.0.0.1", {5, 6})] = addressOf("2001:0db8:0:0::1", {4000});
  external[addressOf("10.0.0.8", {})] = addressOf("203.0.113.9", {});
  std::vector<commons::address_info_v2> local{addressOf("2001:db8::2", {7}), addressOf("192.168.1.4", {9, 10})};
  auto sent = call.with([&](CallReporter&, RtcContext& c) {
    // The events are raised through the call's signals and not by calling the reporter, so the
    // test also covers the reporter's connections to them.
    CallSignalCollection& s = c.getTaskContext<CallContext>()->signals();
    s.openP2PSignal.emit();
    s.joinIceSignal.emit(42, 1000, external, local);
    s.joinIceSignal.emit(43, 1001, {}, {});
    // The times 1000, 1100, 1200 and 1300 all differ, so a field filled from a neighbouring
    // argument would be noticed in the checks below.
    s.startStunSignal.emit(42, 1000, 1100);
    s.succStunSignal.emit(42, 1000, 1100, 1200, "198.51.100.7:4000");
    s.sendDataBeginningSignal.emit(42, 1000, 1100, 1200, 1300);
    s.p2pStunStatSignal.emit(3, "stun", "res", "from", "to", "1.2.3.4", "5.6.7.8");
    s.p2pSwitchSignal.emit(1);
  });
  ASSERT_EQ(8u, sent.size());
  // In the order of the signals above; 1014 stands twice because joinIceSignal is raised once with
  // addresses and once without.
  const std::vector<std::pair<int, int>> uriAndLevel{{1016, 10}, {1014, 10}, {1014, 10}, {1012, 10},
                                                     {1015, 10}, {1013, 10}, {1019, 20}, {1018, 20}};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(uriAndLevel[i].first, sent[i].item.uri) << i;
    EXPECT_EQ(uriAndLevel[i].second, sent[i].level) << i;
    EXPECT_EQ(5, sent[i].retries) << i;
  }
  const wexil::TrelmP2PJoinIce& ice = sent[1].item.trelmJoinIce;
  EXPECT_EQ(42, ice.peerUid);
  EXPECT_EQ(1000, ice.openTs);
  EXPECT_TRUE(ice.header.__isset.elapse);
  EXPECT_EQ((std::map<std::string, std::string>{{"10.0.0.1:5", "2001:db8::1:4000"}, {"10.0.0.8:0", "203.0.113.9:0"}}),
            ice.externalAddresses);
  EXPECT_EQ((std::vector<std::string>{"2001:db8::2:7", "192.168.1.4:9"}), ice.localAddress);
  // Empty inputs still give the two fields, empty.
  const wexil::TrelmP2PJoinIce& none = sent[2].item.trelmJoinIce;
  EXPECT_TRUE(none.__isset.externalAddresses && none.externalAddresses.empty());
  EXPECT_TRUE(none.__isset.localAddress && none.localAddress.empty());

  EXPECT_EQ(1100, sent[3].item.trelmStartStun.joinIceTs);
  const wexil::TrelmP2PSuccStun& succ = sent[4].item.trelmSuccStun;
  EXPECT_EQ("198.51.100.7:4000", succ.peerAddr);
  EXPECT_EQ(1200, succ.startStunTs);
  // The peer's address arrives as one text and is passed on as such; the separate address and port
  // fields stay unset.
  EXPECT_FALSE(succ.__isset.peerIP || succ.__isset.peerPort);
  EXPECT_EQ(1300, sent[5].item.trelmSendDataBeginning.succStunTs);
  EXPECT_EQ("5.6.7.8", sent[6].item.trelmP2PStunStat.destIp);
  const wexil::TrelmP2PSwitch& sw = sent[7].item.trelmP2PSwitch;
  EXPECT_EQ(1, sw.status);
  EXPECT_TRUE(sw.__isset.reportTs && sw.reportTs > 1500000000000LL);
}

// ---- Receive statistics of the peers -------------------------------------------------------------------

TEST_F(CallReporterTest, ListenerStatAddsHalfTheRoundTripToTheWindow) {
  RecordingCall call(data_.path());
  ASSERT_TRUE(call.ok);
  call.engine.run([](RtcContext& c) {
    CallContext& call = *c.getTaskContext<CallContext>();
    call.setRtt(80);
    ListenerStat stat(call);
    protocol::simple_receive_stat_data out;
    // Without a single packet there is nothing to measure, so the call must report failure.
    EXPECT_FALSE(stat.onListenerStat(1000, 5, out));
    uint64_t t = 100000;
    // Each packet is sent and received 20 ms after the one before, so the transit time never
    // varies and adds no delay of its own. The last send time is 199 * 20 = 3980, which fits in 16
    // bits without wrapping.
    for (uint16_t seq = 0; seq < 200; ++seq) {
      audio_packet_t p;
      p.seq = seq;
      p.sentTs = static_cast<uint16_t>(seq * 20);
      p.recvTs = static_cast<int64_t>(t + seq * 20);
      p.setPayload(std::string(100, 'a'));
      EXPECT_EQ(0, stat.onFilterPacket(p));
    }
    bool ok = false;
    // Starts just after the last packet, received at t + 3980, and moves on by a second at a time
    // until a result is ready. It stops at the first success so that a later call cannot overwrite
    // out.
    for (uint64_t now = t + 4000; now < t + 20000 && !ok; now += 1000) ok = stat.onListenerStat(now, 5, out);
    ASSERT_TRUE(ok);
    // With steady packets, what remains is half of the round trip set above: 80 / 2 = 40.
    EXPECT_EQ(40, out.delay);
  });
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
