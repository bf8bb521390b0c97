// The last-mile test over loopback: a hand-driven echo server (and a stranger) on plain sockets,
// the test's lookup answer raised by hand, the engine's timers real.
#include "call_engine/lastmile_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/tests/log_capture.h"
#include "common/tests/loop_runner.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace {

namespace p = protocol;
using commons::ip::sockaddr_t;

// Runs LastMileTest against a real UDP echo socket on loopback. The fixture's start() builds the
// test on a LastmileCall, checks the lookup context it handed over, and emits a server list that
// names the echo socket. From then on runUntil() turns the engine and serves the echo socket
// together, so pings are answered only while a runUntil() is in progress. Grades come back through
// onSignalStrength() into call.reports, which the cases wait on. Settings such as bitrate, network
// or dropEvery are made before start(), so they hold from the first ping.
constexpr int kLastmileDeadlineMs = 20000;

// The call as the test sees it: real engine, sockets and timers, with plain fields for the answers
// a case wants to vary, and the reported grades kept in arrival order.
class LastmileCall : public ILastMileContext {
 public:
  LastmileCall() : engine(false), factory(commons::io_engine_factory::ENGINE_EVENT) {}
  commons::io_engine_factory* ioFactory() override { return &factory; }
  commons::io_engine_base* ioEngine() override { return &engine; }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return std::unique_ptr<commons::timer_base>(
        engine.create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, ms, true));
  }
  bool ipv6Only() const override { return ipv6; }
  int networkType() const override { return network; }
  int videoBitrateKbps() override { return bitrate; }
  void onSignalStrength(int q) override { reports.push_back(q); }
  NetworkSignal* monitorNetworkChanged() override { return &monitorSignal; }
  call_signal<bool, int, int>* callNetworkChanged() override { return &callSignal; }
  // Keeps the context and returns no client, so no lookup leaves the process; start() compares the
  // kept pointers and then plays the answer itself.
  std::unique_ptr<IVocsClient> makeVocsClient(IVocsClient::Context&& c) override {
    lookup = c;
    return nullptr;
  }

  commons::libevent::event_engine engine;
  commons::io_engine_factory factory;
  bool ipv6 = false;
  int network = 1;
  // At 100 kbps the test's pings carry 250 payload bytes, which the good-path case checks.
  int bitrate = 100;
  std::vector<int> reports;
  NetworkSignal monitorSignal;
  call_signal<bool, int, int> callSignal;
  IVocsClient::Context lookup;
};

// A plain UDP socket: the echo server, or a stranger.
class EchoSocket {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname() reads it back, so
  // several sockets can live side by side on 127.0.0.1.
  EchoSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_t a = commons::ip::to_address("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd_, &a.sa, a.length()), 0);
    socklen_t len = sizeof(address_);
    ::getsockname(fd_, &address_.sa, &len);
  }
  ~EchoSocket() { ::close(fd_); }
  const sockaddr_t& address() const { return address_; }
  void send(const sockaddr_t& to, const commons::packet& packet) {
    std::string bytes = testing::frameOf(packet);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa, to.length());
  }
  // Answers every waiting ping (unless silent, or the ping is every dropEvery-th) and keeps what
  // it saw.
  void serve() {
    // Large enough for the biggest UDP datagram, so a ping is never cut short before its payload
    // is compared.
    char buffer[65536];
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      // A zero timeout makes serve() return as soon as nothing is waiting; blocking here would
      // hold up the engine loop that calls it through runUntil().
      if (::poll(&pfd, 1, 0) <= 0) break;
      sockaddr_t from;
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, &from.sa, &len);
      if (n < 0) break;
      std::string frame(buffer, static_cast<size_t>(n));
      if (testing::uriOf(frame) != p::PPing2ET::URI) continue;
      p::PPing2ET ping = testing::decodeAs<p::PPing2ET>(frame);
      pings.push_back(ping);
      // Holds the sender of the latest ping, so it changes when the test binds a new socket.
      client = from;
      ++seen;
      // Decided after the ping is recorded, so a silent server still fills pings, client and seen.
      // With dropEvery 4 the 4th, 8th and 12th pings go unanswered.
      if (silent || (dropEvery > 0 && seen % dropEvery == 0)) continue;
      p::PPongET pong;
      pong.seq = ping.seq;
      pong.ts = ping.ts;
      send(from, pong);
    }
  }

  std::vector<p::PPing2ET> pings;
  sockaddr_t client;
  int seen = 0;
  int dropEvery = 0;
  bool silent = false;

 private:
  int fd_ = -1;
  sockaddr_t address_;
};

class LastMile : public ::testing::Test {
 protected:
  void SetUp() override { commons::log_config::set_log_filters(0x80F); }
  // Emitting the answer takes effect at once, without a turn of the loop: the first case expects
  // kRunning right after start() returns.
  void start() {
    test = std::make_unique<LastMileTest>(call);
    ASSERT_EQ(call.lookup.vocs_event, &test->lookupAnswer);
    ASSERT_EQ(call.lookup.find_vos, &test->findVosRequest);
    // The lookup follows the call's network changes and never joins a channel.
    ASSERT_EQ(call.lookup.network_changed, &call.callSignal);
    ASSERT_EQ(call.lookup.join_channel, nullptr);
    ASSERT_EQ(call.lookup.refresh_vos_list, nullptr);
    signal::VocsEventData answer;
    answer.cid = 0xFFFFFFFF;
    answer.uid = 0xFFFFFFFF;
    // The IPv6 entry comes first on purpose: the call is not IPv6-only, so the test has to pass
    // over it and take the IPv4 one, which carries the echo socket's port.
    p::vos_address_info v6;
    v6.ip = "::1";
    v6.port = 5888;
    p::vos_address_info v4;
    v4.ip = "127.0.0.1";
    v4.port = echo.address().port();
    answer.vos_list = {v6, v4};
    test->lookupAnswer.emit(answer);
  }
  // Serves the echo socket before each check of done(), so a condition on echo.seen or echo.pings
  // sees everything that has arrived by then.
  bool runUntil(const std::function<bool()>& done, int ms = kLastmileDeadlineMs) {
    return commons::testing::run_until(
        call.engine,
        [&] {
          echo.serve();
          return done();
        },
        ms);
  }

  LastmileCall call;
  EchoSocket echo;
  // Declared last and so destroyed first, while the call, its engine and its signals still exist.
  std::unique_ptr<LastMileTest> test;
};

// Most rows sit at the edges of a level: 10 lost is still 1 and 11 is 2, 30 is 3 and 31 is 4.
// Jitter can raise the level by itself, as 5 lost gives 3 at jitter 700 but 4 at 1001. With 45
// lost and jitter 700 the loss decides, giving 4.
TEST(LastMileLevels, LossAndJitterGiveTheLevel) {
  struct Case {
    int lost, jitter, level;
  } cases[] = {{51, 0, 5},  {30, 100, 3}, {5, 700, 3},  {5, 1001, 4}, {45, 700, 4},
               {0, 2001, 5}, {10, 600, 1}, {11, 0, 2},  {31, 0, 4},   {50, 3000, 5}};
  for (const Case& c : cases) EXPECT_EQ(LastMileTest::qualityOf(c.lost, c.jitter), c.level) << c.lost << " " << c.jitter;
}

// The size is the video bitrate's share of one 20 ms ping: 100 kbps is 2000 bits, or 250 bytes.
// Fractions are cut off, so 65 kbps gives 162 rather than 162.5. Zero or a negative bitrate gives
// 120, and from 480 kbps on the size stays at 1200.
TEST(LastMileLevels, PayloadFollowsTheVideoBitrate) {
  struct Case {
    int kbps;
    size_t bytes;
  } cases[] = {{-1, 120}, {0, 120}, {65, 162}, {100, 250}, {479, 1197}, {480, 1200}, {5000, 1200}};
  for (const Case& c : cases) EXPECT_EQ(LastMileTest::payloadSizeFor(c.kbps), c.bytes) << c.kbps;
}

TEST_F(LastMile, PingsTheFirstIpv4ServerAndReportsAGoodPath) {
  start();
  EXPECT_EQ(test->state(), LastMileTest::kRunning);
  EXPECT_EQ(test->echoServer(), echo.address());
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return echo.seen >= 100; }));
  int64_t ms = commons::testing::elapsed_ms(begin);
  // 20 ms apart: a late timer may slow the stream, but nothing comes in bursts.
  EXPECT_GE(ms, 100 * 20 - 40);
  for (size_t i = 0; i < echo.pings.size(); ++i) {
    EXPECT_EQ(echo.pings[i].seq, static_cast<uint16_t>(i));
    EXPECT_EQ(echo.pings[i].payload, std::string(250, 'a'));
  }
  ASSERT_TRUE(runUntil([&] { return !call.reports.empty(); }));
  EXPECT_EQ(call.reports[0], 1);
  EXPECT_EQ(test->networkState().quality, 1);
}

TEST_F(LastMile, OnePingInFourLostIsPoor) {
  // One in four is 25 percent lost, which lies between the 11 that gives level 2 and the 31 that
  // gives level 4.
  echo.dropEvery = 4;
  start();
  ASSERT_TRUE(runUntil([&] { return !call.reports.empty(); }));
  EXPECT_EQ(call.reports[0], 3);
}

TEST_F(LastMile, StrangersPongsDoNotCount) {
  echo.silent = true;
  call.bitrate = -1;  // audio only
  start();
  EchoSocket stranger;
  // The stranger answers every ping the echo server saw, as if it were the server.
  int answered = 0;
  ASSERT_TRUE(runUntil([&] {
    for (; answered < echo.seen; ++answered) {
      p::PPongET pong;
      pong.seq = echo.pings[answered].seq;
      pong.ts = echo.pings[answered].ts;
      stranger.send(echo.client, pong);
    }
    return answered >= 250;
  }));
  // Below the 250 sent, because the last pongs may still wait in the socket when the loop stops.
  EXPECT_GT(test->strangerDrops(), 200u);
  EXPECT_TRUE(call.reports.empty());
  EXPECT_EQ(echo.pings[0].payload.size(), 120u);
}

TEST_F(LastMile, UnknownUrisFromTheEchoServerAreCountedWithOneLinePerBurst) {
  commons::testing::log_capture log;
  start();
  // serve() learns the test's address from its first ping; before that echo.client names nobody to
  // send to.
  ASSERT_TRUE(runUntil([&] { return echo.seen >= 1; }));
  // The echo server answers with packets of a uri the test has no handler for.
  p::PPing2ET unknown;
  // Few enough to stay inside the socket's receive buffer while the loop is not reading.
  for (int i = 0; i < 20; ++i) echo.send(echo.client, unknown);
  ASSERT_TRUE(runUntil([&] { return test->unknownUriDrops() >= 20; }));
  EXPECT_EQ(log.count("unrecognized uri 113 from server 127.0.0.1"), 1u);
  // The real pongs still grade the path.
  ASSERT_TRUE(runUntil([&] { return !call.reports.empty(); }));
  EXPECT_EQ(call.reports[0], 1);
}

TEST_F(LastMile, DisconnectedNetworkAndNoSocketReportDown) {
  // Network type 0 stands for no connection here: each report is 6, even though the echo server is
  // there and would answer.
  call.network = 0;
  start();
  ASSERT_TRUE(runUntil([&] { return call.reports.size() >= 2; }));
  EXPECT_EQ(call.reports, (std::vector<int>{6, 6}));

  // A call whose engine makes no sockets: reported down, nothing touched.
  LastmileCall bare;
  bare.factory.make_udp_server = nullptr;
  LastMileTest socketless(bare);
  EXPECT_FALSE(socketless.hasSocket());
  signal::VocsEventData answer;
  p::vos_address_info v4;
  v4.ip = "127.0.0.1";
  v4.port = 5888;
  answer.vos_list = {v4};
  socketless.lookupAnswer.emit(answer);
  EXPECT_EQ(socketless.state(), LastMileTest::kIdle);
  // Runs the bare call's own engine; the fixture's runUntil() would turn only call.engine, and
  // this report would never come.
  ASSERT_TRUE(commons::testing::run_until(bare.engine, [&] { return !bare.reports.empty(); }, kLastmileDeadlineMs));
  EXPECT_EQ(bare.reports[0], 6);
}

TEST_F(LastMile, Ipv6OnlyChangeClosesTheSocketAndTheNextTickRebindsIt) {
  start();
  ASSERT_TRUE(runUntil([&] { return !call.reports.empty(); }));
  ASSERT_EQ(call.reports[0], 1);
  // A copy, since serve() overwrites echo.client with every ping.
  const sockaddr_t before = echo.client;
  // Other network changes leave the socket alone.
  call.monitorSignal.emit(false, 1, 2);
  ASSERT_TRUE(test->hasSocket());
  int seen = echo.seen;
  ASSERT_TRUE(runUntil([&] { return echo.seen >= seen + 5; }));
  EXPECT_EQ(echo.client, before);

  call.monitorSignal.emit(true, 1, 1);
  const size_t reported = call.reports.size();
  ASSERT_TRUE(runUntil([&] { return call.reports.size() > reported; }));
  EXPECT_EQ(call.reports[reported], 6);
  // Bound again on that tick: the pings resume and the path is graded again.
  seen = echo.seen;
  ASSERT_TRUE(runUntil([&] { return echo.seen >= seen + 5; }));
  // Looks at the latest report, not the next one, because a grade given while the path recovers
  // may still be worse than 1.
  ASSERT_TRUE(runUntil([&] { return call.reports.back() == 1; }));
}

TEST_F(LastMile, LookupWithoutAServerOfTheFamilyStaysIdleAndDestructionStopsPings) {
  test = std::make_unique<LastMileTest>(call);
  signal::VocsEventData answer;
  p::vos_address_info v6;
  v6.ip = "::1";
  v6.port = 5888;
  answer.vos_list = {v6};
  test->lookupAnswer.emit(answer);
  EXPECT_EQ(test->state(), LastMileTest::kIdle);
  // Released before start() builds the second test; plain assignment there would construct the new
  // one while the old one still listened on the same call.
  test.reset();

  start();
  ASSERT_TRUE(runUntil([&] { return echo.seen >= 5; }));
  test.reset();
  int seen = echo.seen;
  // Ten ping periods, so a timer that outlived the test would show up as about ten more pings.
  commons::testing::run_for(call.engine, 200);
  echo.serve();
  EXPECT_LE(echo.seen, seen + 1);  // at most one already on its way
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
