// The report load balancer selector with an injected clock: order, twins, back-offs, time-outs.
#include "call_engine/report_server_selector.h"

#include <gtest/gtest.h>

#include <list>
#include <set>

#include "call_engine/report_endpoints.h"
#include "log_capture.h"
#include "report_test_support.h"

namespace tavro {
namespace rtc {
namespace {

using commons::ip::sockaddr_t;
using testing::InjectedClock;

class ReportServerSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override { InjectedClock::install(); }
  void TearDown() override { InjectedClock::uninstall(); }
  commons::testing::log_capture log_;
};

std::string text(const sockaddr_t& a) { return commons::ip::to_string(a); }

TEST_F(ReportServerSelectorTest, BuiltInBalancerAndItsTwinAreTriedByFamily) {
  ReportServerSelector s;
  ASSERT_EQ(2u, s.servers().size());
  // The twin stands first.
  EXPECT_EQ("64:ff9b::7f00:1:9700", text(s.available().front()->addr));
  sockaddr_t a;
  ASSERT_TRUE(s.select(a, true));
  EXPECT_EQ("127.0.0.1:9700", text(a));
  ASSERT_TRUE(s.select(a, false));
  EXPECT_EQ("64:ff9b::7f00:1:9700", text(a));
  EXPECT_EQ(2u, s.inUse().size());
  EXPECT_FALSE(s.select(a, true));
  EXPECT_TRUE(log_.contains("[rlbs] No available RLBS can be selected. 0 in list"));
}

TEST_F(ReportServerSelectorTest, UpdatesKeepAtMostThreeAddressesAndTopUpFromTheCurrentOnes) {
  ReportServerSelector s;
  s.updateServerList(std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"});
  std::set<std::string> v4;
  for (const auto& server : s.servers())
    if (server->addr.is_ipv4()) v4.insert(server->addr.address_text());
  EXPECT_EQ(3u, v4.size());
  EXPECT_EQ(6u, s.servers().size());  // each with its twin

  // Two new ones keep both and one of the previous servers.
  s.updateServerList(std::vector<std::string>{"10.0.1.1", "10.0.1.2"});
  std::set<std::string> after;
  for (const auto& server : s.servers())
    if (server->addr.is_ipv4()) after.insert(server->addr.address_text());
  ASSERT_EQ(3u, after.size());
  EXPECT_TRUE(after.count("10.0.1.1") && after.count("10.0.1.2"));
  EXPECT_EQ(1u, v4.count(*std::find_if(after.begin(), after.end(), [](const std::string& t) {
    return t != "10.0.1.1" && t != "10.0.1.2";
  })));

  // A single address that is all the selector holds (with its twin): just that one and its twin.
  ReportServerSelector one;
  one.updateServerList(std::vector<std::string>{"127.0.0.1"});
  std::set<std::string> single;
  for (const auto& server : one.servers()) single.insert(ReportServerSelector::serverText(server->addr));
  EXPECT_EQ(std::set<std::string>{"127.0.0.1"}, single);
  EXPECT_EQ(2u, one.servers().size());
  // Servers are tried in the reverse order of the list, each twin before it.
  s.updateServerList(std::vector<std::string>{"10.0.2.1", "10.0.2.2", "10.0.2.3"});
  std::vector<std::string> order;
  for (const auto* server : s.available()) order.push_back(text(server->addr));
  EXPECT_EQ((std::vector<std::string>{"64:ff9b::a00:203:9700", "10.0.2.3:9700", "64:ff9b::a00:202:9700",
                                      "10.0.2.2:9700", "64:ff9b::a00:201:9700", "10.0.2.1:9700"}),
            order);
}

TEST_F(ReportServerSelectorTest, UsableTextsAreDottedQuadsOrTextsWithAColon) {
  const struct {
    const char* text;
    bool usable;
  } cases[] = {{"10.0.0.1", true}, {"10.0.0.300", true}, {"::1", true},  {"0.0.0.0", false},
               {"10.0.0", false},  {"a.b.c.d", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(c.usable, ReportServerSelector::usable(c.text)) << c.text;

  // Four usable texts are more than three: three of them are kept, the rest dropped.
  ReportServerSelector s;
  std::list<std::string> chosen;
  s.filterServerList({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.300"}, chosen);
  EXPECT_EQ(3u, chosen.size());
}

TEST_F(ReportServerSelectorTest, BackOffsDoubleUntilASuccessAndTimeOutsCostNothing) {
  ReportServerSelector s;
  sockaddr_t a;
  struct Step {
    const char* what;
    int code;
    uint32_t backoff;
  } steps[] = {{"fail", 7, 4000}, {"fail", 7, 8000}, {"fail", 7, 16000}, {"success", 0, 0}, {"fail", 7, 4000},
               {"fail", 0, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.what) + " " + std::to_string(step.backoff));
    InjectedClock::advance(31000);  // every back-off has ended
    ASSERT_TRUE(s.select(a, true));
    if (std::string(step.what) == "success")
      s.reportSuccess(a);
    else
      s.reportFailure(a, step.code);
    const ReportServerSelector::Server* server = nullptr;
    for (const auto& p : s.servers())
      if (p->addr == a) server = p.get();
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(step.backoff, server->backoffMs);
    if (step.code != 0) {
      EXPECT_EQ(InjectedClock::steady().load() + step.backoff, server->stampMs);
      // Disabled: the IPv4 balancer cannot be selected while the back-off runs.
      sockaddr_t none;
      EXPECT_FALSE(s.select(none, true));
    } else {
      EXPECT_EQ(0u, server->stampMs);
    }
  }
  EXPECT_TRUE(log_.contains("[rlbs] 127.0.0.1:9700 is reported failure, and will be disabled for 16000 ms"));

  // Time-outs: a balancer selected 2000 ms ago is returned, one selected 1999 ms ago is not.
  ReportServerSelector t;
  sockaddr_t v4;
  sockaddr_t v6;
  ASSERT_TRUE(t.select(v4, true));
  InjectedClock::advance(1);
  ASSERT_TRUE(t.select(v6, false));
  InjectedClock::advance(1999);
  std::list<sockaddr_t> expired;
  EXPECT_EQ(1, t.checkTimeout(2000, &expired));
  ASSERT_EQ(1u, expired.size());
  EXPECT_EQ(v4, expired.front());
  EXPECT_EQ(1u, t.inUse().size());
  // Back without penalty, at once selectable again.
  sockaddr_t again;
  ASSERT_TRUE(t.select(again, true));
  EXPECT_EQ(v4, again);
}

TEST_F(ReportServerSelectorTest, ReportsAboutAddressesNotInUseAreIgnored) {
  ReportServerSelector s;
  s.reportFailure(commons::ip::to_address("127.0.0.1", 9700), 7);
  for (const auto& p : s.servers()) EXPECT_EQ(0u, p->backoffMs);
  EXPECT_EQ(2u, s.available().size());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
