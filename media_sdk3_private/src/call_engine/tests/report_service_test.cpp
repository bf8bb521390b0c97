// The report service inside a running engine: datagrams on loopback sockets, acknowledgements,
// retries and the offline cache (injected clocks, timer ticks called directly), the load
// balancer client, and the whole road through the loopback report stand-in.
#include "call_engine/report_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "call_engine/cache_file.h"
#include "call_engine/report_lbs_client.h"
#include "call_engine/thrift_compact.h"
#include "common/city_hash.h"
#include "common/io_engine.h"
#include "log_capture.h"
#include "main/network_monitor.h"
#include "report/report_standin.h"
#include "report_test_support.h"
#include "wexil_types.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::ackFor;
using testing::Datagram;
using testing::eventually;
using testing::InjectedClock;
using testing::parseDatagram;
using testing::ReportEngine;
using testing::UdpEndpoint;

std::string payloadOf(size_t n, char fill = 'r') { return std::string(n, fill); }

size_t trackedCount(ReportEngine& e) {
  return e.withService<size_t>([](ReportService& s) { return s.reportItems().size(); });
}

class ReportServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { InjectedClock::uninstall(); }
  temp_dir data_;
  log_capture log_;
};

// ---- Datagrams ------------------------------------------------------------------------------------

TEST_F(ReportServiceTest, SendReportBuildsTheDatagramAndBoundsTheRetryTable) {
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);

  struct Case {
    const char* what;
    bool null;
    size_t length;
    int level;
    int retries;
    int result;
    size_t datagrams;  // new datagrams on the wire
  } cases[] = {
      {"null pointer", true, 10, 10, 5, -2, 0},
      {"empty", false, 0, 10, 5, -2, 0},
      {"too long for the length field", false, ReportService::kMaxPayload + 1, 10, 5, -2, 0},
      {"untracked 3000 bytes", false, 3000, 10, 0, 0, 1},
      {"tracked", false, 10, 10, 5, 0, 1},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = payloadOf(c.length == 0 ? 1 : c.length);
    int r = e.withService<int>([&](ReportService& s) {
      return s.sendReport(c.null ? nullptr : bytes.data(), c.length, c.level, c.retries);
    });
    EXPECT_EQ(c.result, r);
    seen += c.datagrams;
    ASSERT_TRUE(eventually([&] { return server.count() >= seen; }));
  }
  // Nothing refused was tracked.
  EXPECT_EQ(1u, trackedCount(e));
  auto got = server.datagrams();
  ASSERT_EQ(2u, got.size());
  // 3020 bytes: the length field reads CC 0B.
  ASSERT_EQ(3020u, got[0].size());
  EXPECT_EQ('\xCC', got[0][0]);
  EXPECT_EQ('\x0B', got[0][1]);
  Datagram d;
  ASSERT_TRUE(parseDatagram(got[0], d));
  EXPECT_EQ(3, d.header.format);
  EXPECT_EQ(0, d.header.flags);
  EXPECT_EQ(0u, d.header.seq);
  ASSERT_TRUE(parseDatagram(got[1], d));
  EXPECT_EQ(21, d.header.flags);
  EXPECT_EQ(1u, d.header.seq);
  EXPECT_EQ(0u, d.header.joinId);  // no channel call
  EXPECT_EQ(0u, d.header.cid);
  EXPECT_NEAR(static_cast<double>(std::time(nullptr)), d.header.ts, 5);
  EXPECT_EQ(payloadOf(10), d.payload);
  EXPECT_EQ(3020u + 28 + 30 + 28, e.withService<uint32_t>([](ReportService& s) { return s.txBytes(); }));

  // Fill the retry table to 400: the 401st report is sent untracked with one warning.
  std::string small = payloadOf(4);
  // In batches, so that a loaded machine does not drop datagrams from the endpoint's buffer.
  for (int sent = 0; sent < 399;) {
    int batch = std::min(50, 399 - sent);
    e.withService<int>([&](ReportService& s) {
      for (int i = 0; i < batch; ++i) s.sendReport(small.data(), small.size(), 20, 2);
      return 0;
    });
    sent += batch;
    ASSERT_TRUE(eventually([&] { return server.count() == static_cast<size_t>(2 + sent); }));
  }
  ASSERT_EQ(400u, trackedCount(e));
  EXPECT_FALSE(log_.contains("[rs] too many report items"));
  EXPECT_EQ(0, e.withService<int>([&](ReportService& s) { return s.sendReport(small.data(), small.size(), 20, 2); }));
  EXPECT_EQ(400u, trackedCount(e));
  EXPECT_EQ(1u, log_.count("[rs] too many report items: 400"));
  ASSERT_TRUE(eventually([&] { return server.count() == 402; }));
  ASSERT_TRUE(parseDatagram(server.datagrams().back(), d));
  EXPECT_EQ(0, d.header.flags);
  EXPECT_EQ(0u, d.header.seq);
}

// The host network decides how a report goes: untracked on 2G, and through the NAT64 form of an
// IPv4 server address on an IPv6-only network.
TEST_F(ReportServiceTest, HostNetworkDecidesTrackingAndTheAddressFamily) {
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  auto switchTo = [&](int type, const std::string& v4, const std::string& v6) {
    e.get<int>([=](RtcContext& c) {
      commons::network::network_info_t info = c.networkMonitor()->networkInfo();
      info.network_type = type;
      info.ipv4 = v4;
      info.gateway_ipv4.clear();
      info.ipv6 = v6;
      c.networkMonitor()->onNetworkChange(std::move(info));
      return 0;
    });
  };
  std::string bytes = payloadOf(10);
  switchTo(commons::network::kNetwork2G, "127.0.0.1", "");
  ASSERT_EQ(0, e.withService<int>([&](ReportService& s) {
    return s.sendReport(bytes.data(), bytes.size(), 10, 5);
  }));
  ASSERT_TRUE(eventually([&] { return server.count() == 1; }));
  Datagram d;
  ASSERT_TRUE(parseDatagram(server.datagrams().back(), d));
  EXPECT_EQ(0, d.header.flags);
  EXPECT_EQ(0u, d.header.seq);
  EXPECT_EQ(0u, trackedCount(e));

  // IPv6 only: the socket is closed, and the next send turns 127.0.0.1 into 64:ff9b::7f00:1.
  // The balancer names the address once the new lookup has answered, so no answer replaces it.
  switchTo(1, "", "2001:db8::5");
  ASSERT_TRUE(e.get<bool>(
      [](RtcContext& c) { return c.networkMonitor()->networkInfo().ipv6_only(); }));
  ASSERT_TRUE(eventually([&] {
    return e.withService<int>([](ReportService& s) { return s.serverSource(); }) == 2;
  }));
  e.withService<int>([&](ReportService& s) {
    commons::address_info_v2 named;
    named.ip = "127.0.0.1";
    named.ports.push_back(server.port());
    s.onLbsResult({named});
    return 0;
  });
  e.withService<int>(
      [&](ReportService& s) { return s.sendReport(bytes.data(), bytes.size(), 10, 0); });
  EXPECT_EQ("64:ff9b::7f00:1:" + std::to_string(server.port()),
            e.withService<std::string>([](ReportService& s) {
              return commons::ip::to_string(s.serverAddress());
            }));
}

TEST_F(ReportServiceTest, OnlyWholeAcknowledgementsFromTheReportServerCount) {
  UdpEndpoint server;
  UdpEndpoint stranger;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  std::string bytes = payloadOf(12);
  ASSERT_EQ(0, e.withService<int>([&](ReportService& s) { return s.sendReport(bytes.data(), bytes.size(), 10, 5); }));
  ASSERT_TRUE(eventually([&] { return server.count() == 1; }));
  const uint16_t reportPort = server.lastSenderPort();
  auto acked = [&] {
    return e.withService<bool>([](ReportService& s) { return s.reportItems().at(1).acked; });
  };
  auto rx = [&] { return e.withService<uint32_t>([](ReportService& s) { return s.rxBytes(); }); };

  std::string shortAck = ackFor(1).substr(0, 19);
  shortAck[0] = 19;  // a length field that matches: the datagram reaches the service
  // Three of each: every drop is counted, each kind logged once for the burst.
  for (int i = 0; i < 3; ++i) {
    stranger.sendTo(reportPort, ackFor(1));  // foreign port
    server.sendTo(reportPort, shortAck);     // 19 bytes
  }
  ASSERT_TRUE(eventually([&] {
    return e.withService<uint64_t>([](ReportService& s) { return s.droppedAckCount(); }) == 6;
  }));
  EXPECT_EQ(1u, log_.count("not the report server"));
  EXPECT_EQ(1u, log_.count("[rs] dropped a malformed acknowledgement"));
  EXPECT_EQ(6u * 28 + 3 * 20 + 3 * 19, rx());
  EXPECT_FALSE(acked());

  // The format byte is not examined: a whole header from the report server acknowledges.
  server.sendTo(reportPort, ackFor(1, 2));  // format 2
  ASSERT_TRUE(eventually(acked));
  // Again: nothing more changes.
  server.sendTo(reportPort, ackFor(1));
  ASSERT_TRUE(eventually([&] { return rx() == 8 * 28 + 3 * 20 + 3 * 19 + 20 + 20; }));
  EXPECT_TRUE(acked());
  EXPECT_EQ(1u, trackedCount(e));
}

// ---- Retries, success rate and the offline cache (injected clocks, ticks called directly) ---------

TEST_F(ReportServiceTest, SuccessRateCountsReportsBetweenTenAndSeventySeconds) {
  InjectedClock::install();
  UdpEndpoint server;
  server.setAcknowledger([](const std::string& d) {
    Datagram g;
    return parseDatagram(d, g) && g.header.seq >= 1 && g.header.seq <= 3 ? ackFor(g.header.seq) : std::string();
  });
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  std::string bytes = payloadOf(8);
  e.withService<int>([&](ReportService& s) {
    for (int i = 0; i < 4; ++i) s.sendReport(bytes.data(), bytes.size(), 10, 5);
    return 0;
  });
  ASSERT_TRUE(eventually([&] {
    return e.withService<int>([](ReportService& s) {
             int n = 0;
             for (const auto& it : s.reportItems()) n += it.second.acked;
             return n;
           }) == 3;
  }));
  // Younger than 10 s: nothing counted.
  EXPECT_EQ(0, e.withService<int>([](ReportService& s) {
    s.onTimer();
    return s.successRate();
  }));
  InjectedClock::advance(20000);
  EXPECT_EQ(75, e.withService<int>([](ReportService& s) {
    s.onTimer();
    return s.successRate();
  }));
  // Past 70 s the reports leave the table; an empty table ends the resend timer.
  InjectedClock::advance(60000);
  EXPECT_EQ(0u, e.withService<size_t>([](ReportService& s) {
    s.onTimer();
    s.onTimer();
    return s.reportItems().size() + (s.hasResendTimer() ? 100 : 0);
  }));
}

TEST_F(ReportServiceTest, UnacknowledgedReportsAreResentThenCachedOnceAndResentFromTheCache) {
  InjectedClock::install();
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  std::string bytes = payloadOf(16, 'c');
  e.withService<int>([&](ReportService& s) {
    // The same payload twice: both end in one cache entry.
    s.sendReport(bytes.data(), bytes.size(), 10, 1);
    s.sendReport(bytes.data(), bytes.size(), 10, 1);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return server.count() == 2; }));
  // Not yet 4 s old: no copy.
  e.withService<int>([](ReportService& s) {
    s.onTimer();
    return 0;
  });
  InjectedClock::advance(4001);
  e.withService<int>([](ReportService& s) {
    s.onTimer();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return server.count() == 4; }));
  const int64_t key = static_cast<int64_t>(commons::CityHash64WithSeed(bytes.data(), bytes.size(), 17));
  auto cached = [&] {
    return e.get<size_t>([key](RtcContext& c) {
      const auto& list = c.cacheManager().reportDocument().reportCacheList;
      return list.size() == 1 && list.count(key) ? 1 : list.size() + 10;
    });
  };
  EXPECT_EQ(10u, cached());  // nothing cached yet
  InjectedClock::advance(5000);
  e.withService<int>([](ReportService& s) {
    s.onTimer();
    return 0;
  });
  EXPECT_EQ(1u, cached());
  EXPECT_EQ(4u, server.count());  // retries used up: no more copies

  // A cache pass re-sends it with flags 41 under a fresh sequence number; its ack removes it.
  server.setAcknowledger([](const std::string& d) {
    Datagram g;
    return parseDatagram(d, g) && g.header.flags == 41 ? ackFor(g.header.seq) : std::string();
  });
  e.withService<int>([](ReportService& s) {
    s.sendReportCache();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return server.count() == 5; }));
  Datagram d;
  ASSERT_TRUE(parseDatagram(server.datagrams().back(), d));
  EXPECT_EQ(41, d.header.flags);
  EXPECT_EQ(3u, d.header.seq);
  EXPECT_EQ(bytes, d.payload);
  ASSERT_TRUE(eventually([&] {
    return e.get<size_t>([](RtcContext& c) { return c.cacheManager().reportDocument().reportCacheList.size(); }) == 0;
  }));

  // Delivered: later ticks, while the reports still count for the success rate, neither put it
  // back into the cache nor let a cache pass deliver it twice.
  for (int tick = 0; tick < 3; ++tick) {
    InjectedClock::advance(5000);
    e.withService<int>([](ReportService& s) {
      s.onTimer();
      return 0;
    });
    EXPECT_EQ(0u, e.get<size_t>([](RtcContext& c) { return c.cacheManager().reportDocument().reportCacheList.size(); }));
  }
  EXPECT_EQ(2u, trackedCount(e));
  // An untracked marker after a cache pass: once it is in, nothing else came before it.
  std::string marker = payloadOf(4, 'm');
  e.withService<int>([&](ReportService& s) {
    s.sendReportCache();
    return s.sendReport(marker.data(), marker.size(), 10, 0);
  });
  ASSERT_TRUE(eventually([&] { return server.count() >= 6; }));
  EXPECT_EQ(6u, server.count());
  ASSERT_TRUE(parseDatagram(server.datagrams().back(), d));
  EXPECT_EQ(marker, d.payload);
}

// A full cache refuses each report once, in one warning line per burst, and takes it on a later
// tick when room has come back.
TEST_F(ReportServiceTest, FullCacheRefusesEachReportOnceInOneLineAndTakesItWhenRoomComesBack) {
  InjectedClock::install();
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  const int64_t now = static_cast<int64_t>(InjectedClock::wall().load());
  e.run([now](RtcContext& c) {
    auto& doc = c.cacheManager().reportDocument();
    doc.__isset.reportCacheList = true;
    cache::ReportCacheItem item;
    item.__set_sent_ts(now);
    item.__set_payload("f");
    item.__set_level(10);
    for (int64_t k = 0; k <= static_cast<int64_t>(ReportService::kMaxCachedReports); ++k) doc.reportCacheList[k] = item;
  });
  std::vector<std::string> payloads = {payloadOf(8, 'a'), payloadOf(8, 'b'), payloadOf(8, 'c')};
  e.withService<int>([&](ReportService& s) {
    for (const auto& p : payloads) s.sendReport(p.data(), p.size(), 10, 1);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return server.count() >= 3; }));
  auto tick = [&] {
    InjectedClock::advance(5000);
    return e.withService<uint64_t>([](ReportService& s) {
      s.onTimer();
      return s.cacheRefusedCount();
    });
  };
  tick();  // the one re-send each
  EXPECT_EQ(3u, tick());
  EXPECT_EQ(3u, tick());
  EXPECT_EQ(1u, log_.count("[rs] cached report too many, cached list size 100000"));
  EXPECT_EQ(1u, log_.count("[rs] cached report too many"));

  e.run([](RtcContext& c) {
    auto& list = c.cacheManager().reportDocument().reportCacheList;
    for (int64_t k = 0; k < 3; ++k) list.erase(k);
  });
  EXPECT_EQ(3u, tick());
  e.run([&](RtcContext& c) {
    const auto& list = c.cacheManager().reportDocument().reportCacheList;
    for (const auto& p : payloads) {
      const int64_t key = static_cast<int64_t>(commons::CityHash64WithSeed(p.data(), p.size(), 17));
      EXPECT_EQ(1u, list.count(key)) << p;
    }
  });
  EXPECT_EQ(1u, log_.count("[rs] cached report too many"));
}

// Ages in the retry table are durations: a step of the wall clock, back or forward, neither
// caches nor expires a report early; it is resent once it is 4 s old on the steady clock.
TEST_F(ReportServiceTest, WallClockStepNeitherCachesNorExpiresATrackedReport) {
  InjectedClock::install();
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  std::string bytes = payloadOf(16, 's');
  ASSERT_EQ(0, e.withService<int>([&](ReportService& s) { return s.sendReport(bytes.data(), bytes.size(), 10, 1); }));
  ASSERT_TRUE(eventually([&] { return server.count() == 1; }));
  const auto cacheSize = [&] {
    return e.get<size_t>([](RtcContext& c) { return c.cacheManager().reportDocument().reportCacheList.size(); });
  };
  for (int64_t step : {-10000, 80000}) {
    SCOPED_TRACE(step);
    InjectedClock::stepWall(step);
    e.withService<int>([](ReportService& s) {
      s.onTimer();
      return 0;
    });
    EXPECT_EQ(1u, trackedCount(e));
    EXPECT_EQ(0u, cacheSize());
  }
  InjectedClock::advance(4001);
  e.withService<int>([](ReportService& s) {
    s.onTimer();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return server.count() == 2; }));
  Datagram d;
  ASSERT_TRUE(parseDatagram(server.datagrams().back(), d));
  EXPECT_EQ(1u, d.header.seq);
  EXPECT_EQ(1u, trackedCount(e));
  EXPECT_EQ(0u, cacheSize());
}

TEST_F(ReportServiceTest, CachePassDropsStaleHighLevelAndEmptyEntriesAndSendsTenInKeyOrder) {
  InjectedClock::install();
  UdpEndpoint server;
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  const int64_t now = static_cast<int64_t>(InjectedClock::wall().load());
  e.run([now](RtcContext& c) {
    auto& doc = c.cacheManager().reportDocument();
    doc.__isset.reportCacheList = true;
    auto put = [&](int64_t key, int64_t sent, const std::string& payload, int level) {
      cache::ReportCacheItem item;
      item.__set_sent_ts(sent);
      item.__set_payload(payload);
      item.__set_level(level);
      doc.reportCacheList[key] = item;
    };
    put(-5, now - 8LL * 24 * 3600 * 1000, "old", 10);
    put(-4, now, "high", 30);
    put(-3, now, "", 10);
    for (int k = 0; k < 25; ++k) put(k, now - 1000, "p" + std::to_string(k), 20);
  });
  e.withService<int>([](ReportService& s) {
    s.sendReportCache();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return server.count() == 10; }));
  std::vector<std::string> sent;
  for (const auto& g : server.datagrams()) {
    Datagram d;
    ASSERT_TRUE(parseDatagram(g, d));
    EXPECT_EQ(41, d.header.flags);
    sent.push_back(d.payload);
  }
  EXPECT_EQ("p0", sent.front());
  EXPECT_EQ("p9", sent.back());
  EXPECT_EQ(25u, e.get<size_t>([](RtcContext& c) { return c.cacheManager().reportDocument().reportCacheList.size(); }));
}

// ---- Load balancer -----------------------------------------------------------------------------------

TEST_F(ReportServiceTest, OnlyTheAskedBalancerCanNameTheReportServer) {
  UdpEndpoint server;
  UdpEndpoint lbs;
  UdpEndpoint stranger;
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  // Making the service sends the first request at once.
  ASSERT_NE(3, e.withService<int>([](ReportService& s) { return s.serverSource(); }));
  ASSERT_TRUE(eventually([&] { return lbs.count() == 1; }));
  std::string request = lbs.datagrams()[0];
  ASSERT_EQ(14u, request.size());
  EXPECT_EQ(std::string("\x0e\x00\x31\x01\x03\x00", 6), request.substr(0, 6));
  const uint16_t clientPort = lbs.lastSenderPort();

  protocol::PJoinRes res;
  commons::address_info_v2 named;
  named.ip = "127.0.0.1";
  named.ports.push_back(server.port());
  res.servers.push_back(named);
  commons::packer p;
  res.pack(p);
  std::string answer(p.buffer(), p.length());

  stranger.sendTo(clientPort, answer);
  // A packet of another uri is only named in the log, by the sender's address.
  protocol::PJoinReq other;
  other.uri = 5;
  commons::packer o;
  other.pack(o);
  lbs.sendTo(clientPort, std::string(o.buffer(), o.length()));
  ASSERT_TRUE(eventually([&] { return log_.contains("unrecognized uri 5 from server"); }));
  bool addressOnly = false;
  for (const auto& line : log_.lines()) {
    if (line.text.find("unrecognized uri 5 from server 127.0.0.1") != std::string::npos)
      addressOnly = line.text.find("127.0.0.1:") == std::string::npos;
  }
  EXPECT_TRUE(addressOnly);
  // A count past the end of the datagram from the asked balancer: a failure, no callback.
  std::string truncated = answer;
  truncated[10] = 9;  // nine servers announced, one carried
  lbs.sendTo(clientPort, truncated);
  ASSERT_TRUE(eventually([&] { return log_.contains("[rlbs] malformed response from 127.0.0.1"); }));
  ASSERT_TRUE(eventually([&] { return log_.contains("ignored response from 127.0.0.1:" + std::to_string(stranger.port())); }));
  EXPECT_NE(3, e.withService<int>([](ReportService& s) { return s.serverSource(); }));
  EXPECT_TRUE(e.withService<bool>([](ReportService& s) { return s.lbsClient() != nullptr; }));

  // An error answer disables the balancer for 4 s; the cycle goes on.
  protocol::PJoinRes refused;
  refused.code = 7;
  commons::packer q;
  refused.pack(q);
  lbs.sendTo(clientPort, std::string(q.buffer(), q.length()));
  ASSERT_TRUE(eventually([&] {
    return log_.contains("[rlbs/u] responsed from 127.0.0.1:" + std::to_string(lbs.port()) + " with error: 7");
  }));
  EXPECT_TRUE(log_.contains("is reported failure, and will be disabled for 4000 ms"));
  EXPECT_TRUE(e.withService<bool>([](ReportService& s) { return s.lbsClient()->requesting(); }));
  // A good answer of the balancer asked in this cycle names the server and ends the client.
  lbs.sendTo(clientPort, answer);
  ASSERT_TRUE(eventually([&] {
    return e.withService<bool>([](ReportService& s) { return s.serverSource() == 3 && !s.lbsClient(); });
  }));
  EXPECT_EQ(server.port(), e.withService<int>([](ReportService& s) { return s.serverAddress().port(); }));
}

// The report server's address in rising rank: built-in list, DNS, load balancer; a network
// change lets a DNS answer in again.
TEST_F(ReportServiceTest, DnsAnswerRanksBelowTheBalancerUntilANetworkChange) {
  UdpEndpoint server(false);
  UdpEndpoint lbs(false);
  UdpEndpoint balanced(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  auto where = [&] {
    return e.withService<std::string>([](ReportService& s) {
      return commons::ip::to_string(s.serverAddress()) + " rank " + std::to_string(s.serverSource());
    });
  };
  const std::string fromDns = "127.0.0.1:" + std::to_string(server.port()) + " rank 2";
  // "localhost" answers from the hosts file.
  ASSERT_TRUE(eventually([&] { return where() == fromDns; }));
  EXPECT_GE(e.withService<int>([](ReportService& s) { return s.dnsParsedTime(); }), 0);

  e.withService<int>([&](ReportService& s) {
    s.onParsedDns(3, {"127.0.0.2"});  // a failed lookup
    s.onParsedDns(0, {});             // an empty answer
    return 0;
  });
  EXPECT_EQ(fromDns, where());

  const std::string fromLbs = "127.0.0.1:" + std::to_string(balanced.port()) + " rank 3";
  e.withService<int>([&](ReportService& s) {
    commons::address_info_v2 named;
    named.ip = "127.0.0.1";
    named.ports.push_back(balanced.port());
    s.onLbsResult({named});
    s.onParsedDns(0, {"127.0.0.2"});
    return 0;
  });
  EXPECT_EQ(fromLbs, where());

  // The balancer's answer stands until a network change; then the new lookup's answer is taken.
  e.withService<int>([](ReportService& s) {
    s.onNetworkChanged(false, 1, 1);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return where() == fromDns; }));
  // A balancer entry without ports gives port 0.
  e.withService<int>([](ReportService& s) {
    commons::address_info_v2 portless;
    portless.ip = "127.0.0.3";
    s.onLbsResult({portless});
    return 0;
  });
  EXPECT_EQ("127.0.0.3:0 rank 3", where());
}

// A lookup asks at most four times (three retry ticks), gives up at the fourth tick and then
// stays quiet; a network change starts a new lookup with its own three retries.
TEST_F(ReportServiceTest, DnsLookupRetriesThreeTimesThenGivesUpUntilANetworkChange) {
  UdpEndpoint server(false);
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), server.port(), lbs.port());
  ASSERT_TRUE(e.started);
  // The first answer ends the retry timer; the ticks below stand for a lookup that never answers.
  ASSERT_TRUE(eventually([&] {
    return e.withService<int>([](ReportService& s) { return s.serverSource(); }) == 2;
  }));
  auto tick = [&](int n) {
    e.withService<int>([n](ReportService& s) {
      for (int i = 0; i < n; ++i) s.onDnsParseTimer();
      return 0;
    });
  };
  tick(5);
  EXPECT_EQ(1u, log_.count("[rs] dns parse retry time: 1"));
  EXPECT_EQ(1u, log_.count("[rs] dns parse retry time: 3"));
  EXPECT_EQ(0u, log_.count("[rs] dns parse retry time: 4"));

  e.withService<int>([](ReportService& s) {
    s.onNetworkChanged(false, 1, 1);
    return 0;
  });
  tick(5);
  EXPECT_EQ(2u, log_.count("[rs] dns parse retry time: 1"));
  EXPECT_EQ(2u, log_.count("[rs] dns parse retry time: 3"));
  EXPECT_EQ(0u, log_.count("[rs] dns parse retry time: 4"));
}

TEST_F(ReportServiceTest, WithoutAUdpServerSendsFailWithoutASocket) {
  UdpEndpoint lbs(false);
  ReportEngine e(data_.path(), 9, lbs.port());
  ASSERT_TRUE(e.started);
  std::string bytes = payloadOf(5);
  EXPECT_EQ(-13, e.get<int>([&](RtcContext& c) {
    auto maker = std::move(c.ioEngineFactory()->make_udp_server);
    c.ioEngineFactory()->make_udp_server = nullptr;
    auto* s = dynamic_cast<ReportService*>(c.getReportService());
    c.ioEngineFactory()->make_udp_server = std::move(maker);
    return s->sendReport(bytes.data(), bytes.size(), 10, 5);
  }));
  EXPECT_EQ(-13, e.withService<int>([](ReportService& s) { return s.lbsClient()->refreshServerList(); }));
}

// ---- The whole road through the loopback stand-in -------------------------------------------------------

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t countLines(const std::string& path, const std::string& pattern) {
  std::regex re(pattern);
  size_t n = 0;
  for (const auto& line : readLines(path)) n += std::regex_search(line, re);
  return n;
}

std::string reportPayload() {
  io::tavro::wexil::ReportItem item;
  item.uri = 1016;
  item.__isset.trelmP2POpen = true;
  item.trelmP2POpen.__isset.header = true;
  item.trelmP2POpen.header.__set_sid("loopback");
  std::string bytes;
  thrift_compact::write(item, bytes);
  return bytes;
}

TEST_F(ReportServiceTest, LoopbackStandInAcknowledgesCachesAndTakesCachedReportsAfterARestart) {
  const std::string payload = reportPayload();
  const size_t n = payload.size();
  UdpEndpoint unused(false);  // the built-in report port: nothing answers there
  const int64_t key = static_cast<int64_t>(commons::CityHash64WithSeed(payload.data(), n, 17));

  // 1. Acknowledged: exactly one datagram, no copy at the resend ticks.
  {
    InjectedClock::install();
    standin::ReportStandinConfig config;
    config.reportPort = 0;
    config.lbsPort = 0;
    config.uploadPort = 0;
    config.logPath = data_.path() + "/acked.log";
    config.uploadDir = data_.path();
    standin::ReportStandin standin(config);
    ASSERT_EQ(0, standin.start());
    ReportEngine e(data_.path() + "/", unused.port(), standin.lbsPort());
    ASSERT_TRUE(e.started);
    ASSERT_EQ(1, e.withService<int>([](ReportService&) { return 1; }));
    // The balancer's answer names the stand-in's report server; the client is gone with it.
    ASSERT_TRUE(eventually([&] {
      return e.withService<bool>([](ReportService& s) { return s.serverSource() == 3 && !s.lbsClient(); });
    }));
    EXPECT_EQ("127.0.0.1:" + std::to_string(standin.reportPort()),
              e.withService<std::string>([](ReportService& s) { return commons::ip::to_string(s.serverAddress()); }));
    EXPECT_EQ(0, e.withService<int>([&](ReportService& s) { return s.sendReport(payload.data(), n, 10, 5); }));
    const std::string line = "\\[report\\] seq=1 flags=21 uri=1016 copy=1 ack=1 join=0 cid=0 bytes=" +
                             std::to_string(20 + n);
    ASSERT_TRUE(eventually([&] { return countLines(config.logPath, line) == 1; }));
    ASSERT_TRUE(eventually([&] {
      return e.withService<bool>([](ReportService& s) { return s.reportItems().at(1).acked; });
    }));
    // Two resend ticks pass (the timer is armed; its ticks are called with the clocks moved).
    EXPECT_TRUE(e.withService<bool>([](ReportService& s) { return s.hasResendTimer(); }));
    for (int tick = 0; tick < 2; ++tick) {
      InjectedClock::advance(ReportService::kResendPeriodMs);
      e.withService<int>([](ReportService& s) {
        s.onTimer();
        return 0;
      });
    }
    // A second report closes the log: a copy of the first, sent before it, would stand before it.
    EXPECT_EQ(0, e.withService<int>([&](ReportService& s) { return s.sendReport(payload.data(), n, 10, 5); }));
    ASSERT_TRUE(eventually([&] { return countLines(config.logPath, "\\[report\\] seq=2 ") == 1; }));
    EXPECT_EQ(1u, countLines(config.logPath, "\\[report\\] seq=1 "));
    EXPECT_EQ(2u, countLines(config.logPath, "\\[report\\] seq="));
  }

  // 2. Never acknowledged: copies at the resend ticks, then the report cache and its file.
  temp_dir second;
  {
    InjectedClock::install();
    standin::ReportStandinConfig config;
    config.reportPort = 0;
    config.lbsPort = 0;
    config.uploadPort = 0;
    config.logPath = second.path() + "/silent.log";
    config.uploadDir = second.path();
    config.ackMode = standin::ReportStandinConfig::AckMode::kNone;
    standin::ReportStandin standin(config);
    ASSERT_EQ(0, standin.start());
    ReportEngine e(second.path(), unused.port(), standin.lbsPort());
    ASSERT_TRUE(e.started);
    ASSERT_TRUE(eventually([&] {
      return e.withService<bool>([](ReportService& s) { return s.serverSource() == 3; });
    }));
    EXPECT_EQ(0, e.withService<int>([&](ReportService& s) { return s.sendReport(payload.data(), n, 10, 5); }));
    for (int copy = 2; copy <= 6; ++copy) {
      InjectedClock::advance(5000);
      e.withService<int>([](ReportService& s) {
        s.onTimer();
        return 0;
      });
      ASSERT_TRUE(eventually([&] { return countLines(config.logPath, "seq=1 flags=21 uri=1016 copy=" + std::to_string(copy)) == 1; }));
    }
    InjectedClock::advance(5000);
    EXPECT_TRUE(e.withService<bool>([key](ReportService& s) {
      s.onTimer();
      return true;
    }));
    EXPECT_EQ(1u, e.get<size_t>([key](RtcContext& c) {
      return c.cacheManager().reportDocument().reportCacheList.count(key);
    }));
    e.run([](RtcContext& c) { c.cacheManager().flushReportCache(); });
    cache::ReportCacheDocument doc;
    ASSERT_TRUE(cache::loadReportCacheDocument(cache::cacheFilePath(second.path(), cache::kReportCacheFileName), doc));
    ASSERT_EQ(1u, doc.reportCacheList.count(key));
    EXPECT_EQ(payload, doc.reportCacheList[key].payload);
    e.release();
    InjectedClock::uninstall();
  }

  // 3. A new service over the same data directory sends the cached report with flags 41 and a
  // fresh sequence number; the acknowledgement removes it.
  {
    standin::ReportStandinConfig config;
    config.reportPort = 0;
    config.lbsPort = 0;
    config.uploadPort = 0;
    config.logPath = second.path() + "/restart.log";
    config.uploadDir = second.path();
    standin::ReportStandin standin(config);
    ASSERT_EQ(0, standin.start());
    ReportEngine e(second.path(), unused.port(), standin.lbsPort());
    ASSERT_TRUE(e.started);
    ASSERT_EQ(1u, e.get<size_t>([key](RtcContext& c) { return c.cacheManager().reportDocument().reportCacheList.count(key); }));
    ASSERT_TRUE(eventually([&] {
      return e.withService<bool>([](ReportService& s) { return s.serverSource() == 3; });
    }));
    std::string fresh = payloadOf(6, 'f');
    EXPECT_EQ(0, e.withService<int>([&](ReportService& s) { return s.sendReport(fresh.data(), fresh.size(), 10, 5); }));
    ASSERT_TRUE(eventually([&] { return countLines(config.logPath, "seq=2 flags=41 uri=1016 copy=1 ack=1") == 1; }));
    ASSERT_TRUE(eventually([&] {
      return e.get<size_t>([key](RtcContext& c) { return c.cacheManager().reportDocument().reportCacheList.count(key); }) == 0;
    }));
  }
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
