#include "call_engine/vos_selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "call_engine/tests/log_lines.h"
#include "common/json_wrapper.h"
#include "common/sys_utils.h"

namespace tavro {
namespace rtc {
namespace {

using commons::ip::sockaddr_t;

protocol::vos_address_info entry(const std::string& ip, uint16_t port, const std::string& ticket = "t") {
  protocol::vos_address_info e;
  e.ip = ip;
  e.port = port;
  e.ticket = ticket + ip;
  return e;
}

std::vector<std::string> texts(const std::list<VosSelector::Server*>& list) {
  std::vector<std::string> out;
  for (const auto* s : list) out.push_back(commons::ip::to_string(s->address));
  return out;
}

sockaddr_t at(const std::string& ip, uint16_t port) { return commons::ip::to_address(ip, port); }

// Waits out the millisecond of a selection, so that a server selected now counts as older.
void nextMs() {
  uint64_t t = commons::steady_now_ms();
  while (commons::steady_now_ms() == t) std::this_thread::yield();
}

TEST(VosSelector, MergesAnswersInTheirOwnOrderAheadOfOlderServers) {
  VosSelector s;
  s.updateVosList({entry("192.0.2.3", 4001)});
  s.updateVosList({entry("192.0.2.1", 4001), entry("192.0.2.2", 4001)});
  std::vector<std::string> expected = {"192.0.2.1:4001", "192.0.2.2:4001", "192.0.2.3:4001"};
  EXPECT_EQ(texts(s.available()), expected);
  s.updateVosList({entry("192.0.2.2", 4001, "other")});
  EXPECT_EQ(texts(s.available()), expected);
  EXPECT_EQ(s.knownCount(), 3u);
}

TEST(VosSelector, FailedServerComesBackWhenListedAgain) {
  VosSelector s;
  s.updateVosList({entry("192.0.2.1", 4001), entry("192.0.2.2", 4001)});
  sockaddr_t out;
  std::string ticket;
  ASSERT_TRUE(s.select(out, ticket, true));
  EXPECT_EQ(ticket, "t192.0.2.1");
  EXPECT_TRUE(s.isInuse(out));
  s.reportFailure(out, VosSelector::kFailedToJoin);
  EXPECT_EQ(s.disabled().size(), 1u);
  s.updateVosList({entry("192.0.2.1", 4001)});
  ASSERT_EQ(texts(s.available()).front(), "192.0.2.1:4001");
  EXPECT_EQ(s.available().front()->selectedAt, 0u);
  EXPECT_TRUE(s.disabled().empty());
}

TEST(VosSelector, SelectionByFamily) {
  testing::log_lines lines;
  VosSelector s;
  s.updateVosList({entry("2001:db8::1", 4001)});
  sockaddr_t out;
  std::string ticket;
  EXPECT_FALSE(s.select(out, ticket, true));
  EXPECT_EQ(lines.with("[vos] No available vos can be selected. 1 in list").size(), 1u);
  // On an IPv6-only network an IPv4 server is reached through the NAT64 prefix.
  VosSelector v6;
  v6.updateVosList({entry("192.0.2.1", 4001)});
  ASSERT_TRUE(v6.select(out, ticket, false));
  EXPECT_EQ(out.address_text(), "64:ff9b::c000:201");
  EXPECT_EQ(out.port(), 4001);
}

TEST(VosSelector, FailuresMoveServersByReason) {
  testing::log_lines lines;
  VosSelector s;
  s.reportFailure(at("192.0.2.9", 1), VosSelector::kBroken);
  EXPECT_EQ(lines.with("[vos] reportFailure: cannot find in inuse list").size(), 1u);
  s.updateVosList({entry("192.0.2.1", 4001), entry("192.0.2.2", 4001)});
  sockaddr_t first, second;
  std::string ticket;
  // Back at the front in the same millisecond: passed over for the next one. Tried until the
  // three calls fall into one millisecond.
  bool sameMs = false;
  for (int attempt = 0; attempt < 100 && !sameMs; ++attempt) {
    s.recycleAll();
    nextMs();
    uint64_t t0 = commons::steady_now_ms();
    ASSERT_TRUE(s.select(first, ticket, true));
    s.reportFailure(first, VosSelector::kBroken);
    ASSERT_TRUE(s.select(second, ticket, true));
    if (commons::steady_now_ms() != t0) continue;
    sameMs = true;
    EXPECT_EQ(commons::ip::to_string(first), "192.0.2.1:4001");
    EXPECT_EQ(commons::ip::to_string(second), "192.0.2.2:4001");
  }
  ASSERT_TRUE(sameMs);
  nextMs();
  ASSERT_TRUE(s.select(first, ticket, true));
  EXPECT_EQ(commons::ip::to_string(first), "192.0.2.1:4001");

  commons::cjson::JsonWrapper json;
  ASSERT_TRUE(s.getInuseAddresses(json));
  EXPECT_EQ(json.toString(false), "[\"192.0.2.2:4001\",\"192.0.2.1:4001\"]");
  s.reportFailure(second, 99);
  EXPECT_EQ(texts(s.available()).back(), "192.0.2.2:4001");
  s.recycleAll();
  EXPECT_EQ(s.available().size(), 2u);
  EXPECT_TRUE(s.inuse().empty());
  s.clearAll();
  EXPECT_EQ(s.knownCount(), 0u);
  commons::cjson::JsonWrapper none;
  EXPECT_FALSE(s.getInuseAddresses(none));
}

// Recycling hands the servers out newest-added first, whatever answers listed them again since.
TEST(VosSelector, RecycleAllKeepsTheOrderOfAdding) {
  VosSelector s;
  s.updateVosList({entry("192.0.2.1", 4001)});
  s.updateVosList({entry("192.0.2.2", 4001)});
  sockaddr_t out;
  std::string ticket;
  ASSERT_TRUE(s.select(out, ticket, true));
  s.updateVosList({entry("192.0.2.1", 4001)});  // available: listed again, nothing moves
  ASSERT_TRUE(s.select(out, ticket, true));
  s.updateVosList({entry("192.0.2.1", 4001), entry("192.0.2.2", 4001)});  // both in use
  s.recycleAll();
  std::vector<std::string> expected = {"192.0.2.2:4001", "192.0.2.1:4001"};
  EXPECT_EQ(texts(s.available()), expected);
}

TEST(VosSelector, TimeOutsCountFromTheLastMark) {
  VosSelector s;
  s.updateVosList({entry("192.0.2.1", 4001)});
  sockaddr_t out;
  std::string ticket;
  ASSERT_TRUE(s.select(out, ticket, true));
  uint64_t now = s.inuse().front()->selectedAt;
  EXPECT_FALSE(s.timedout(out, now + 1499, 1500, true));
  EXPECT_TRUE(s.timedout(out, now + 1500, 1500, true));
  EXPECT_FALSE(s.timedout(out, now + 1000, 1500, false));  // touched: counted from now
  EXPECT_FALSE(s.timedout(at("192.0.2.7", 1), now + 99999, 1500, true));
}

TEST(VosSelector, UnusableAddressTextsAreNeverSelected) {
  for (const char* text : {"0.0.0.0", "10.1.2", "abc", "", "1.2.3.4.5"}) {
    SCOPED_TRACE(text);
    VosSelector s;
    s.updateVosList({entry(text, 4001)});
    sockaddr_t out;
    std::string ticket;
    EXPECT_FALSE(s.select(out, ticket, true));
    EXPECT_FALSE(s.select(out, ticket, false));
  }
}

// A lookup answer is outside input: the selector keeps at most kMaxKnownServers, the head of an
// oversized answer, and makes room by forgetting the oldest servers no link uses; one warning
// line per burst.
TEST(VosSelector, KnownServersAreBoundedOldestUnusedForgotten) {
  testing::log_lines lines;
  uint64_t now = 1000;
  VosSelector s([&now] { return now; });
  const size_t max = VosSelector::kMaxKnownServers;
  auto answer = [](int net, size_t n) {
    protocol::vos_address_list list;
    for (size_t i = 0; i < n; ++i) list.push_back(entry("10." + std::to_string(net) + "." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 4001));
    return list;
  };
  auto head = [](const protocol::vos_address_list& list, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(list[i].ip + ":4001");
    return out;
  };

  protocol::vos_address_list first = answer(1, 1000);
  s.updateVosList(first);
  EXPECT_EQ(max, s.knownCount());
  EXPECT_EQ(head(first, max), texts(s.available()));
  EXPECT_EQ(1000 - max, s.droppedCount());
  EXPECT_EQ(1u, lines.with("[vos] at most 64 servers kept").size());
  EXPECT_EQ(max, lines.with("[vos] added server").size());

  // One in use, one disabled; a full new answer forgets every other old server, keeps the one
  // in use, and the rest of the new answer is available in its own order.
  sockaddr_t used, failed;
  std::string ticket;
  ASSERT_TRUE(s.select(used, ticket, true));
  ASSERT_TRUE(s.select(failed, ticket, true));
  s.reportFailure(failed, VosSelector::kFailedToJoin);
  protocol::vos_address_list second = answer(2, max);
  s.updateVosList(second);
  EXPECT_EQ(max, s.knownCount());
  EXPECT_TRUE(s.isInuse(used));
  EXPECT_TRUE(s.disabled().empty());
  EXPECT_EQ(head(second, max - 1), texts(s.available()));
  EXPECT_EQ(1u, lines.with("[vos] at most 64 servers kept").size());

  // A later burst gets its own line.
  now += commons::drop_counter::kLineMs;
  s.updateVosList(answer(3, 1));
  EXPECT_EQ(max, s.knownCount());
  EXPECT_EQ(2u, lines.with("[vos] at most 64 servers kept").size());
  EXPECT_TRUE(s.isInuse(used));

  // A server an answer lists again is as new as that answer: the full list forgets another.
  VosSelector t([&now] { return now; });
  protocol::vos_address_list full = answer(4, max);
  t.updateVosList(full);
  const std::string oldest = full[max - 1].ip + ":4001", next = full[max - 2].ip + ":4001";
  t.updateVosList({entry("10.5.0.1", 4001), full[max - 1]});
  const std::vector<std::string> kept = texts(t.available());
  EXPECT_NE(std::find(kept.begin(), kept.end(), oldest), kept.end());
  EXPECT_EQ(std::find(kept.begin(), kept.end(), next), kept.end());
  EXPECT_EQ(max, t.knownCount());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
