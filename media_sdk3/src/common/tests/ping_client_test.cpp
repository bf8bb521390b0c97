#include "common/ping_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/sys_utils.h"
#include "log_capture.h"
#include "loop_runner.h"

namespace tavro {
namespace commons {
namespace {

using libevent::event_engine;
using testing::log_capture;
using testing::run_until;

constexpr uint32_t kIntervalMs = 200;
constexpr int kPingWaitMs = 20000;

using reply = std::tuple<std::string, int, int>;

std::string ping_group_range() {
  std::ifstream f("/proc/sys/net/ipv4/ping_group_range");
  std::string a, b;
  f >> a >> b;
  return a + " " + b;
}

class PingClient : public ::testing::Test {
 protected:
  void SetUp() override {
    pinger.reset(new ping_client_libevent(&factory, &engine, [this](const std::string& a, int s, int v) {
      replies.emplace_back(a, s, v);
    }, kIntervalMs));
    if (!pinger->has_socket()) {
      GTEST_SKIP() << "neither an ICMP datagram socket (ping_group_range " << ping_group_range()
                   << ") nor a raw ICMP socket can be opened here";
    }
  }

  // A 24-byte ICMP message as the socket would deliver it (with a 20-byte IP header on a raw one).
  std::string datagram(uint8_t type, uint16_t ident, const char* destination, size_t length = 24) {
    std::string icmp(length, '\0');
    icmp[0] = static_cast<char>(type);
    std::memcpy(&icmp[4], &ident, 2);
    uint64_t sent = steady_now_ms();
    if (length >= 16) std::memcpy(&icmp[8], &sent, 8);
    in_addr addr{};
    inet_pton(AF_INET, destination, &addr);
    if (length >= 20) std::memcpy(&icmp[16], &addr, 4);
    if (pinger->datagram_socket()) return icmp;
    std::string ip(20, '\0');
    ip[0] = 0x45;
    return ip + icmp;
  }
  void deliver(const std::string& d) {
    pinger->on_datagram(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  }

  event_engine engine{false};
  io_engine_factory factory{io_engine_factory::ENGINE_EVENT};
  std::vector<reply> replies;
  std::unique_ptr<ping_client_libevent> pinger;
};

// Another program's echo request to the loopback, with the given identifier (on a raw socket of
// its own); the kernel answers it. False when no raw socket can be opened here.
bool foreignPing(uint16_t ident) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  uint8_t icmp[24] = {8, 0, 0, 0};
  std::memcpy(&icmp[4], &ident, 2);
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof(icmp); i += 2) sum += static_cast<uint32_t>(icmp[i] << 8 | icmp[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  icmp[2] = static_cast<uint8_t>(~sum >> 8);
  icmp[3] = static_cast<uint8_t>(~sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = ::sendto(fd, icmp, sizeof(icmp), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                    static_cast<ssize_t>(sizeof(icmp));
  ::close(fd);
  return sent;
}

TEST_F(PingClient, LoopbackAnswersWithRoundTripTimesAtTheInterval) {
  log_capture logs;
  ASSERT_EQ(pinger->add_address("127.0.0.1", kIntervalMs), 0);
  // Other ICMP on the host: a raw socket must not even be woken for it.
  const bool foreign = !pinger->datagram_socket() && foreignPing(static_cast<uint16_t>(pinger->ident() + 1));
  ASSERT_TRUE(run_until(engine, [&] { return replies.size() >= 2; }, kPingWaitMs));
  for (const reply& r : replies) {
    EXPECT_EQ(std::get<0>(r), "127.0.0.1");
    EXPECT_EQ(std::get<1>(r), 0);  // replies only: our own requests seen on a raw socket are no time-outs
    EXPECT_GE(std::get<2>(r), 0);
    EXPECT_LT(std::get<2>(r), 5000);
  }
  EXPECT_EQ(logs.count("PING 127.0.0.1:0 16(44) bytes of data"), 1u);
  EXPECT_TRUE(logs.contains("add ping address 127.0.0.1"));
  ping_client_libevent::evhost* host = pinger->find_host("127.0.0.1");
  ASSERT_NE(host, nullptr);
  EXPECT_GE(host->received, 2u);
  EXPECT_EQ(host->lost, 0u);
  // The kernel hands over our replies only: not our own requests to the loopback, not the other
  // program's request and its reply.
  if (foreign) {
    EXPECT_EQ(pinger->get_counters().received, host->received);
    EXPECT_EQ(pinger->get_counters().foreign, 0u);
  }

  logs.clear();
  pinger->stats();
  EXPECT_TRUE(logs.contains("--- 127.0.0.1 ping statistics ---"));
  EXPECT_TRUE(logs.contains("rtt min/avg/max/sdev = "));

  EXPECT_EQ(pinger->remove_address("127.0.0.1"), 0);
  size_t before = replies.size();
  testing::run_for(engine, 3 * kIntervalMs);
  EXPECT_EQ(replies.size(), before);  // no callback for a removed host
}

TEST_F(PingClient, AddressesAreCheckedBeforeUse) {
  for (const char* bad : {"localhost", "", "0.0.0.0", "1.2.3", "256.1.1.1", "01.2.3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(pinger->add_address(bad, kIntervalMs), -22);
    EXPECT_EQ(pinger->remove_address(bad), -1);
  }
  EXPECT_EQ(pinger->remove_address("10.1.2.3"), -1);  // never added
  EXPECT_EQ(pinger->remove_all_addresses(), 0);
  ping_client facade(&factory, &engine, nullptr, 2000);
  EXPECT_EQ(facade.add_address("localhost", 2000, "monitor"), -22);
  EXPECT_EQ(facade.remove_address("10.1.2.3"), -1);

  // IPv6 text is accepted, but this IPv4 socket cannot send to it: the host stays idle.
  log_capture logs;
  ASSERT_EQ(pinger->add_address("fe80::1", kIntervalMs), 0);
  EXPECT_EQ(pinger->get_counters().send_errors, 1u);
  ping_client_libevent::evhost* host = pinger->find_host("fe80::1");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->sent, 0u);
  EXPECT_TRUE(host->idle);
  pinger->stats();  // nothing sent: no division by zero
  EXPECT_TRUE(logs.contains("0 packets transmitted, 0 received, 0.00% packet loss"));
  EXPECT_EQ(pinger->remove_address("fe80::1"), 0);
}

TEST_F(PingClient, ForeignAndUnknownDatagramsCallNothing) {
  ASSERT_EQ(pinger->add_address("127.0.0.1", kIntervalMs), 0);
  const uint16_t ident = pinger->ident();
  ping_client_libevent::counters before = pinger->get_counters();

  deliver(datagram(0, static_cast<uint16_t>(ident + 1), "127.0.0.1"));  // another pinger's reply
  deliver(datagram(0, ident, "127.0.0.1", 30));                        // not our length
  deliver(datagram(8, ident, "127.0.0.1"));                            // our own request, looped back
  deliver(datagram(0, ident, "127.0.0.2"));                            // no such host
  const ping_client_libevent::counters& after = pinger->get_counters();
  EXPECT_EQ(after.foreign, before.foreign + 3);
  EXPECT_EQ(after.unknown_host, before.unknown_host + 1);
  EXPECT_TRUE(replies.empty());

  // Another ICMP type for a known host counts as no reply.
  deliver(datagram(3, ident, "127.0.0.1"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], reply("127.0.0.1", 1, 5000));
  EXPECT_EQ(pinger->find_host("127.0.0.1")->lost, 1u);

  deliver(datagram(0, ident, "127.0.0.1"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(std::get<1>(replies[1]), 0);
}

TEST_F(PingClient, CallbackMayRemoveItsHostOrDeleteThePinger) {
  pinger.reset(new ping_client_libevent(&factory, &engine, [this](const std::string& a, int, int) {
    replies.emplace_back(a, 0, 0);
    pinger->remove_address(a);
  }, kIntervalMs));
  ASSERT_TRUE(pinger->has_socket());
  ASSERT_EQ(pinger->add_address("127.0.0.1", kIntervalMs), 0);
  deliver(datagram(0, pinger->ident(), "127.0.0.1"));
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(pinger->find_host("127.0.0.1"), nullptr);

  pinger.reset(new ping_client_libevent(&factory, &engine, [this](const std::string& a, int, int) {
    replies.emplace_back(a, 0, 0);
    pinger.reset();
  }, kIntervalMs));
  ASSERT_EQ(pinger->add_address("127.0.0.1", kIntervalMs), 0);
  ASSERT_TRUE(run_until(engine, [&] { return !pinger; }, kPingWaitMs));
  EXPECT_EQ(replies.size(), 2u);
}

TEST(PingClientParsing, IcmpMessageFollowsTheIpHeaderOfARawDatagram) {
  std::vector<uint8_t> d(44, 0);
  d[0] = 0x45;
  EXPECT_EQ(ping_client_libevent::icmp_offset(d.data(), d.size(), false), 20);
  EXPECT_EQ(ping_client_libevent::icmp_offset(d.data(), d.size(), true), 0);
  d[0] = 0x46;  // 24-byte header with options
  EXPECT_EQ(ping_client_libevent::icmp_offset(d.data(), d.size(), false), 24);
  d[0] = 0x44;  // a 16-byte header cannot be
  EXPECT_EQ(ping_client_libevent::icmp_offset(d.data(), d.size(), false), -1);
  d[0] = 0x45;
  EXPECT_EQ(ping_client_libevent::icmp_offset(d.data(), 27, false), -1);  // header + 7 bytes
  EXPECT_EQ(ping_client_libevent::icmp_offset(d.data(), 28, false), 20);
  EXPECT_EQ(ping_client_libevent::icmp_offset(d.data(), 0, false), -1);
}

TEST(PingClientParsing, StatusAndErrorTexts) {
  EXPECT_STREQ(ping_client::status_to_string(0), "ok");
  EXPECT_STREQ(ping_client::status_to_string(1), "host unreachable");
  EXPECT_STREQ(ping_client::status_to_string(2), "net unreachable");
  EXPECT_STREQ(ping_client::status_to_string(3), "timed out");
  EXPECT_STREQ(ping_client::status_to_string(7), "unknown error");
  EXPECT_STREQ(ping_client_libevent::error_to_string(0), "no error");
  EXPECT_STREQ(ping_client_libevent::error_to_string(1), "request timed out");
  EXPECT_STREQ(ping_client_libevent::error_to_string(10), "ping subsystem shut down");
  EXPECT_STREQ(ping_client_libevent::error_to_string(12), "ping request canceled");
  EXPECT_STREQ(ping_client_libevent::error_to_string(16), "unknown");
  EXPECT_STREQ(ping_client_libevent::error_to_string(2), "[Unknown error code]");
}

}  // namespace
}  // namespace commons
}  // namespace tavro
