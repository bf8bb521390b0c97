/*
 * Checks how the selector hands out server addresses and takes them back. It keeps two ordered
 * lists: select moves a server from idle to pending, and a success report, a failure report, a
 * timeout or a recycle moves it back. Where a server lands in the idle list decides how soon it is
 * tried again, so the tests compare whole list orders, not just counts. Time comes from a
 * hand-moved clock wherever back-off or request age matters.
 */
#include "call_engine/vocs_selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "call_engine/tests/log_lines.h"

namespace tavro {
namespace rtc {
namespace {

using commons::ip::sockaddr_t;
using commons::ip::to_address;
using commons::ip::to_string;

// Time in ms that moves only when a test changes it. The returned function holds a pointer to this
// object, so the Clock must outlive the selector using it; the tests declare it first for that
// reason.
struct Clock {
  uint64_t now = 1000000;
  VocsSelector::Clock fn() {
    return [this] { return now; };
  }
};

// Keeps list order, so a comparison also checks which server would be tried first.
std::vector<std::string> texts(const std::list<VocsSelector::Server*>& servers) {
  std::vector<std::string> out;
  for (auto* s : servers) out.push_back(to_string(s->address));
  return out;
}

// Leaves the chosen server pending until it is reported, timed out or recycled. A failed select is
// recorded but does not stop the test, which then goes on with a default address.
sockaddr_t selectOne(VocsSelector& s, bool ipv4 = true) {
  sockaddr_t a;
  EXPECT_TRUE(s.select(a, ipv4));
  return a;
}

TEST(VocsSelector, BuiltInListIsThreeHostsOnThreePortsWithTwins) {
  VocsSelector s;
  // 3 hosts x 3 ports = 9 IPv4 servers, and each has an IPv6 twin: 18.
  EXPECT_EQ(s.serverCount(), 18u);
  EXPECT_EQ(s.idleCount(), 18u);
  for (const auto* server : s.idle()) {
    // Twins yield an empty string and are skipped, as the built-in list is compared by IPv4 host
    // only.
    std::string host = server->address.is_ipv4() ? server->address.address_text() : std::string();
    if (!host.empty()) {
      const auto& builtIn = VocsSelector::builtInList();
      EXPECT_NE(std::find(builtIn.begin(), builtIn.end(), host), builtIn.end()) << host;
    }
  }
}

TEST(VocsSelector, FiveHostsGiveThreeOfThemOnThreePortsWithNat64Twins) {
  VocsSelector s;
  s.updateServerList(std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  ASSERT_EQ(s.serverCount(), 18u);
  std::set<std::string> hosts;
  std::set<uint16_t> ports;
  int ipv4 = 0;
  int twins = 0;
  for (const auto* server : s.idle()) {
    if (server->address.is_ipv4()) {
      ++ipv4;
      hosts.insert(server->address.address_text());
      ports.insert(server->address.port());
    } else {
      ASSERT_TRUE(server->address.is_ipv6());
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(server->address.address_text().rfind("64:ff9b::", 0), 0u) << server->address.address_text();
      ++twins;
    }
  }
  EXPECT_EQ(ipv4, 9);
  EXPECT_EQ(twins, 9);
  EXPECT_EQ(hosts.size(), 3u);
  EXPECT_EQ(ports, (std::set<uint16_t>{8000, 1080, 25000}));
}

TEST(VocsSelector, FewHostsAreToppedUpFromTheServersHeld) {
  struct Case {
    std::vector<std::string> hosts;
    // Entries added to bring the usable hosts up to three. The unparsable name is passed through
    // but not counted: one good host plus 2 held, so 4 entries come back.
    size_t keptFromHeld;
  };
  for (const Case& c : {Case{{"10.0.0.1", "10.0.0.2"}, 1}, Case{{}, 3}, Case{{"10.0.0.1", "not-an-address"}, 2}}) {
    VocsSelector s;
    std::list<std::string> chosen = s.filterServerList(std::list<std::string>(c.hosts.begin(), c.hosts.end()));
    ASSERT_EQ(chosen.size(), c.hosts.size() + c.keptFromHeld);
    auto it = chosen.begin();
    for (const auto& h : c.hosts) EXPECT_EQ(*it++, h);  // the given hosts first, as given
    for (; it != chosen.end(); ++it) {
      const auto& builtIn = VocsSelector::builtInList();
      EXPECT_NE(std::find(builtIn.begin(), builtIn.end(), *it), builtIn.end()) << *it;
    }
  }
  // Nothing held: nothing to top up from.
  VocsSelector s;
  s.clear();
  EXPECT_EQ(s.filterServerList({"10.0.0.1"}), std::list<std::string>{"10.0.0.1"});
}

TEST(VocsSelector, NewServersGoToTheFrontWithTheirTwinBeforeThem) {
  VocsSelector s;
  s.clear();
  s.updateServerList2({{"10.0.0.1", 8000}, {"10.0.0.2", 8000}});
  EXPECT_EQ(texts(s.idle()), (std::vector<std::string>{"64:ff9b::a00:2:8000", "10.0.0.2:8000",
                                                       "64:ff9b::a00:1:8000", "10.0.0.1:8000"}));
  // Entries held already keep their place; an IPv4-embedding IPv6 server gets an IPv4 twin.
  s.updateServerList2({{"10.0.0.1", 8000}, {"::ffff:10.0.0.3", 1080}, {"2001:db8::1", 1080}});
  EXPECT_EQ(texts(s.idle()),
            (std::vector<std::string>{"2001:db8::1:1080", "10.0.0.3:1080", "::ffff:10.0.0.3:1080",
                                      "64:ff9b::a00:2:8000", "10.0.0.2:8000", "64:ff9b::a00:1:8000", "10.0.0.1:8000"}));

  // updateServerList walks the default ports outside and the hosts inside.
  s.updateServerList(std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  std::vector<std::string> order = texts(s.idle());
  // Exactly 18 means that the earlier extra entries, such as 2001:db8::1, are gone: this call
  // replaces the set.
  ASSERT_EQ(order.size(), 18u);
  // The last port walked ends up in front: indexes 0 to 5 are port 25000, with hosts .3, .2, .1,
  // each behind its twin.
  EXPECT_EQ(order[0], "64:ff9b::a00:3:25000");
  EXPECT_EQ(order[1], "10.0.0.3:25000");
  EXPECT_EQ(order[3], "10.0.0.2:25000");
  EXPECT_EQ(order[17], "10.0.0.1:8000");
}

TEST(VocsSelector, SelectTakesTheFirstServerOfTheFamily) {
  testing::log_lines logs;
  VocsSelector s;
  s.clear();
  s.updateServerList2({{"10.0.0.1", 8000}, {"10.0.0.2", 8000}});
  EXPECT_EQ(to_string(selectOne(s, true)), "10.0.0.2:8000");
  EXPECT_EQ(to_string(selectOne(s, false)), "64:ff9b::a00:2:8000");
  EXPECT_EQ(to_string(selectOne(s, true)), "10.0.0.1:8000");
  EXPECT_EQ(texts(s.pending()), (std::vector<std::string>{"10.0.0.2:8000", "64:ff9b::a00:2:8000", "10.0.0.1:8000"}));
  sockaddr_t none;
  EXPECT_FALSE(s.select(none, true));
  EXPECT_EQ(logs.with("[vocs] selected: 10.0.0.2:8000").size(), 1u);
  EXPECT_EQ(logs.with("[vocs] No available VOCS can be selected. 1 in list").size(), 1u);
}

TEST(VocsSelector, FailuresBackOffDoublingUntilOneGoodAnswer) {
  testing::log_lines logs;
  Clock clock;
  VocsSelector s(clock.fn());
  s.clear();
  s.updateServerList2({{"10.0.0.1", 8000}});
  sockaddr_t a = to_address("10.0.0.1", 8000);

  std::vector<uint32_t> backoffs;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(selectOne(s), a);
    s.reportFailure(a, 7);
    // A failed server goes to the end of the idle list, hence back().
    backoffs.push_back(s.idle().back()->backoff);
    sockaddr_t none;
    clock.now += backoffs.back();  // still disabled at the very end of its back-off
    EXPECT_FALSE(s.select(none, true));
    clock.now += 1;
  }
  // The fourth step would be 32000 but is capped at 30000.
  EXPECT_EQ(backoffs, (std::vector<uint32_t>{4000, 8000, 16000, 30000, 30000}));

  ASSERT_EQ(selectOne(s), a);
  s.reportSuccess(a);
  EXPECT_EQ(s.idle().front()->backoff, 0u);
  EXPECT_TRUE(s.idle().front()->succeeded);
  // After a success the delay no longer grows: the second failure in a row gives 4000 again, not
  // 8000.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(selectOne(s), a);
    s.reportFailure(a, 7);
    EXPECT_EQ(s.idle().back()->backoff, 4000u);
    clock.now += 4001;
  }
  // The single 8000 ms line is from the second failure of the first loop; doubling after the
  // success would have logged another.
  EXPECT_EQ(logs.with("[vocs] 10.0.0.1:8000 is reported failure, and will be disabled for 8000 ms").size(), 1u);
}

// Passes that find every server backing off wait for the back-off to end: a warning once for the
// run of them, again only after a server was chosen in between.
TEST(VocsSelector, NoSelectableServerIsAWarningOncePerRun) {
  testing::log_lines logs;
  Clock clock;
  VocsSelector s(clock.fn());
  s.clear();
  s.updateServerList2({{"10.0.0.1", 8000}});
  const sockaddr_t a = to_address("10.0.0.1", 8000);
  const char* kNone = "[vocs] No available VOCS can be selected.";
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(selectOne(s), a);
    s.reportFailure(a, 7);
    sockaddr_t none;
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(s.select(none, true));
    EXPECT_EQ(logs.with(kNone).size(), static_cast<size_t>(run));
    // Longer than the 30000 ms cap, so the server is selectable again whatever its back-off has
    // reached.
    clock.now += 30001;
  }
  for (const auto& line : logs.with(kNone)) EXPECT_EQ(line.level, int{commons::log_warning});
}

TEST(VocsSelector, ReportsMoveOnlyPendingServers) {
  VocsSelector s;
  s.clear();
  s.updateServerList2({{"10.0.0.1", 8000}, {"10.0.0.2", 8000}, {"10.0.0.3", 8000}});
  sockaddr_t first = selectOne(s);   // 10.0.0.3
  sockaddr_t second = selectOne(s);  // 10.0.0.2
  s.reportSuccess(to_address("10.0.0.1", 8000));  // idle: ignored
  // A report must match both address and port.
  s.reportFailure(to_address("10.0.0.3", 1080), 5);  // other port: ignored
  EXPECT_EQ(s.pendingCount(), 2u);
  EXPECT_TRUE(s.isPending(first));
  s.reportSuccess(second);
  // Success puts a server at the front, so it is the next one tried.
  EXPECT_EQ(to_string(s.idle().front()->address), "10.0.0.2:8000");
  s.reportFailure(first, 0);  // code 0: back at the end without back-off
  EXPECT_EQ(to_string(s.idle().back()->address), "10.0.0.3:8000");
  EXPECT_EQ(s.idle().back()->stamp, 0u);
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(VocsSelector, CheckTimeoutPutsBackOldRequestsInSendOrder) {
  Clock clock;
  VocsSelector s(clock.fn());
  s.clear();
  s.updateServerList2({{"10.0.0.1", 8000}, {"10.0.0.2", 8000}, {"10.0.0.3", 8000}});
  sockaddr_t a = selectOne(s);
  clock.now += 400;
  sockaddr_t b = selectOne(s);
  clock.now += 1600;
  sockaddr_t c = selectOne(s);
  clock.now += 500;  // the requests are now 2500, 2100 and 500 ms old

  std::list<sockaddr_t> expired;
  EXPECT_EQ(s.checkTimeout(2000, &expired), 2);
  EXPECT_EQ(expired, (std::list<sockaddr_t>{a, b}));
  EXPECT_EQ(s.pendingCount(), 1u);
  EXPECT_TRUE(s.isPending(c));
  // Back at the end of the idle list, not backed off.
  auto it = s.idle().end();
  // Walking back from the end finds b, then a: expired servers are appended oldest first.
  EXPECT_EQ((*--it)->address, b);
  EXPECT_EQ((*it)->backoff, 0u);
  EXPECT_EQ((*--it)->address, a);
  // The list of expired addresses is optional. Nothing expires now, since a and b are already idle
  // and c is only 500 ms old.
  EXPECT_EQ(s.checkTimeout(2000, nullptr), 0);
}

TEST(VocsSelector, RecycleAllKeepsTheStateOfEveryServer) {
  Clock clock;
  VocsSelector s(clock.fn());
  s.clear();
  s.updateServerList2({{"10.0.0.1", 8000}});
  sockaddr_t a = selectOne(s);
  s.reportFailure(a, 5);
  selectOne(s, false);  // the twin becomes pending
  s.recycleAll();
  EXPECT_EQ(s.pendingCount(), 0u);
  // The recycled twin returns to the front, while the failed server keeps its place and its
  // back-off.
  EXPECT_EQ(texts(s.idle()), (std::vector<std::string>{"64:ff9b::a00:1:8000", "10.0.0.1:8000"}));
  EXPECT_EQ(s.idle().back()->backoff, 4000u);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
