#include "common/udp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/event_engine.h"
#include "common/packer.h"
#include "common/port_allocator.h"
#include "common/socks5_client.h"
#include "log_capture.h"
#include "loop_runner.h"

namespace tavro {
namespace commons {
namespace {

using libevent::event_engine;
using libevent::udp_server;

// A plain UDP socket on 127.0.0.1 for the other side of the conversation.
class raw_udp {
 public:
  explicit raw_udp(uint16_t port = 0, bool wildcard = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = wildcard ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~raw_udp() { ::close(fd_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  ip::sockaddr_t address() const { return ip::to_address("127.0.0.1", port_); }
  void send_to(uint16_t port, const std::string& bytes) {
    ip::sockaddr_t to = ip::to_address("127.0.0.1", port);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa, to.length()), static_cast<ssize_t>(bytes.size()));
  }
  std::string receive(ip::sockaddr_t* from = nullptr) {
    char buf[70000];
    ip::sockaddr_t f;
    socklen_t len = sizeof(f);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, &f.sa, &len);
    if (from) *from = f;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// A frame whose length field says declared and which carries total bytes.
std::string frame(uint16_t declared, size_t total, uint16_t server_type = 3, uint16_t uri = 4) {
  std::string f(total, '\0');
  const uint16_t words[3] = {declared, server_type, uri};
  for (size_t i = 0; i < 3 && 2 * i + 1 < total; ++i) {
    f[2 * i] = static_cast<char>(words[i] & 0xFF);
    f[2 * i + 1] = static_cast<char>(words[i] >> 8);
  }
  return f;
}

struct received {
  ip::sockaddr_t from;
  size_t length;
  uint16_t position;
  uint16_t server_type;
  uint16_t uri;
};

class UdpServerTest : public ::testing::Test {
 protected:
  UdpServerTest() : engine_(false), server_(engine_, nullptr) {}

  bool bind_server() {
    return server_.bind(
        [this](udp_server_base*, const ip::sockaddr_t& from, unpacker& u, uint16_t st, uint16_t uri) {
          got_.push_back({from, u.length(), u.position(), st, uri});
        },
        AF_INET, "", 0, 1);
  }
  uint16_t port() const { return server_.local_address().port(); }

  event_engine engine_;
  udp_server server_;
  std::vector<received> got_;
};

TEST_F(UdpServerTest, DeliversFramesAndDropsBadDatagramsWithTheirLines) {
  testing::log_capture capture;
  ASSERT_TRUE(bind_server());
  EXPECT_TRUE(server_.binded());
  EXPECT_EQ(server_.local_address().family(), AF_INET);
  raw_udp peer;
  std::string from = "127.0.0.1:" + std::to_string(peer.port());

  struct {
    std::string bytes;
    bool delivered;
    std::string line;
  } cases[] = {
      {frame(6, 6), true, ""},
      {frame(20, 30), true, ""},  // a shorter length field is fine; the unpacker spans all 30 bytes
      {frame(1500, 1500), true, ""},
      {std::string(2, '\x02'), false, "udp server received 2 bytes, too short"},
      {frame(5, 5), false, "udp server received 5 bytes, too short"},
      {frame(1501, 1501), false, "udp_server receive 1501 packet > MTU, dismiss"},
      {frame(40, 30), false,
       "on_datagram damaged packet from " + from + ", packet length 40 exceeded data length 30!"},
  };
  for (const auto& c : cases) {
    got_.clear();
    capture.clear();
    peer.send_to(port(), c.bytes);
    if (c.delivered) {
      EXPECT_TRUE(testing::run_until(engine_, [&] { return !got_.empty(); }, 30000)) << c.bytes.size();
      ASSERT_EQ(got_.size(), 1u);
      EXPECT_EQ(got_[0].length, c.bytes.size());
      EXPECT_EQ(got_[0].position, 2);
      EXPECT_EQ(got_[0].server_type, 3);
      EXPECT_EQ(got_[0].uri, 4);
      EXPECT_EQ(ip::to_string(got_[0].from), from);
      EXPECT_EQ(engine_.last_rx_bytes(), c.bytes.size() + 28);
    } else {
      EXPECT_TRUE(testing::run_until(engine_, [&] { return capture.contains(c.line); }, 30000)) << c.line;
      EXPECT_TRUE(got_.empty());
    }
  }
  EXPECT_EQ(engine_.rx_packets(), 7u);
}

TEST_F(UdpServerTest, FloodOfBadDatagramsGivesOneLineForEachCheck) {
  testing::log_capture capture;
  ASSERT_TRUE(bind_server());
  raw_udp peer;
  const struct {
    std::string bytes;
    std::string line;
  } kinds[] = {
      {std::string(2, '\x02'), "udp server received 2 bytes, too short"},
      {frame(5, 5), "udp server received 5 bytes, too short"},
      {frame(1501, 1501), "udp_server receive 1501 packet > MTU, dismiss"},
      {frame(40, 30), "packet length 40 exceeded data length 30!"},
  };
  const auto start = std::chrono::steady_clock::now();
  const int rounds = 100;
  uint64_t sent = 0;
  for (int i = 0; i < rounds; ++i) {
    for (const auto& k : kinds) peer.send_to(port(), k.bytes);
    sent += 4;
    // What the socket's buffer cannot hold the kernel drops unseen: the flood goes in steps.
    if (i % 10 == 9) {
      ASSERT_TRUE(testing::run_until(engine_, [&] { return engine_.rx_packets() == sent; }, 30000))
          << engine_.rx_packets() << " of " << sent;
    }
  }
  // One line for each check, and one more for each full period a loaded machine took.
  const size_t allowed = 1 + static_cast<size_t>(testing::elapsed_ms(start)) / drop_counter::kLineMs;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.line);
    EXPECT_GE(capture.count(k.line), 1u);
    EXPECT_LE(capture.count(k.line), allowed);
    EXPECT_TRUE(capture.contains(k.line + "; 1 dropped since the last line, 1 in all"));
  }
  EXPECT_TRUE(got_.empty());
  // The server goes on delivering.
  peer.send_to(port(), frame(6, 6));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return !got_.empty(); }, 30000));
}

TEST_F(UdpServerTest, SendsPacketsAndCountsThem) {
  ASSERT_TRUE(bind_server());
  raw_udp peer;
  struct ping : packet {
    ping() : packet(1, 9) {}
    uint32_t v = 0xAABBCCDD;
    void marshall(packer& p) const override {
      packet::marshall(p);
      p << v;
    }
  };
  size_t sent = 0;
  EXPECT_EQ(server_.send_message(peer.address(), ping(), sent), 0);
  EXPECT_EQ(sent, 10u);
  std::string bytes = peer.receive();
  EXPECT_EQ(bytes, std::string("\x0a\x00\x01\x00\x09\x00\xdd\xcc\xbb\xaa", 10));
  EXPECT_EQ(engine_.tx_bytes(), 38u);
  EXPECT_EQ(server_.set_socket_buffer_size(256 * 1024), 0);
}

TEST(UdpServer, SendErrorCodes) {
  struct {
    int error;
    int code;
  } cases[] = {{EADDRNOTAVAIL, -99}, {ENETUNREACH, -99}, {EHOSTUNREACH, -99}, {ENOBUFS, -105},
               {EPERM, -14},         {0, -14}};
  for (const auto& c : cases) EXPECT_EQ(udp_server::send_error_code(c.error), c.code) << c.error;
  event_engine engine(false);
  udp_server unbound(engine, nullptr);
  EXPECT_EQ(unbound.send_buffer(ip::to_address("127.0.0.1", 9), "x", 1), -14);
}

TEST(UdpServer, BindRetriesSkipTakenPorts) {
  testing::log_capture capture;
  event_engine engine(false);
  // Two taken neighbouring ports with a free one after them.
  for (int attempt = 0; attempt < 50; ++attempt) {
    raw_udp first(0, true);
    uint16_t p = first.port();
    if (p > 65000) continue;
    raw_udp second(static_cast<uint16_t>(p + 1), true);
    if (!second.bound()) continue;
    capture.clear();
    udp_server server(engine, nullptr);
    bool ok = server.bind([](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {}, AF_INET, "",
                          p, 3);
    if (!ok || server.local_address().port() != p + 2) continue;  // p + 2 was taken by someone else
    EXPECT_TRUE(capture.contains("try 3 to bind on port " + std::to_string(p) + " failed"));
    EXPECT_TRUE(capture.contains("try 2 to bind on port " + std::to_string(p + 1) + " failed"));
    EXPECT_EQ(capture.count("to bind on port"), 2u);
    return;
  }
  FAIL() << "no three neighbouring ports found";
}

// A port the system just handed out and took back, with room for a small range after it; 0 when
// it lies too high.
uint16_t freshPortBelow65000() {
  raw_udp probe(0, true);
  return probe.port() > 65000 ? 0 : probe.port();
}

TEST(UdpServer, PortAllocatorPortsComeBackOnce) {
  event_engine engine(false);
  auto handler = [](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {};
  // A range of three ports that are free now.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t p = freshPortBelow65000();
    if (p == 0) continue;
    auto allocator = std::make_shared<port_allocator>(p, static_cast<uint16_t>(p + 2));
    auto a = std::make_unique<udp_server>(engine, nullptr);
    a->set_port_allocator(allocator);
    if (!a->bind(handler, AF_INET, "", 0, 1)) continue;
    ASSERT_EQ(a->local_address().port(), p);
    a->close();
    a->close();
    EXPECT_FALSE(a->binded());
    udp_server b(engine, nullptr);
    b.set_port_allocator(allocator);
    if (!b.bind(handler, AF_INET, "", 0, 1)) continue;
    EXPECT_EQ(b.local_address().port(), p);
    a.reset();  // its destructor must not hand p back while b uses it
    udp_server c(engine, nullptr);
    c.set_port_allocator(allocator);
    if (!c.bind(handler, AF_INET, "", 0, 1)) continue;
    EXPECT_EQ(c.local_address().port(), p + 1);
    return;
  }
  FAIL() << "no free port range found";
}

// With tries > 1 a bind may move past the allocator's port: the allocator gets that port back
// and holds the one in use until close.
TEST(UdpServer, RetriedBindKeepsTheAllocatorExact) {
  event_engine engine(false);
  auto handler = [](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {};
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t p = freshPortBelow65000();
    if (p == 0) continue;
    auto allocator = std::make_shared<port_allocator>(p, static_cast<uint16_t>(p + 3));
    udp_server a(engine, nullptr);
    a.set_port_allocator(allocator);
    {
      raw_udp blocker(p, true);  // the allocator's first port is in use elsewhere
      if (!blocker.bound()) continue;
      if (!a.bind(handler, AF_INET, "", 0, 3) || a.local_address().port() != p + 1) continue;
    }
    udp_server b(engine, nullptr);
    b.set_port_allocator(allocator);
    ASSERT_TRUE(b.bind(handler, AF_INET, "", 0, 1)) << "p + 1 is in use: the allocator must give p back";
    EXPECT_EQ(b.local_address().port(), p);
    udp_server c(engine, nullptr);
    c.set_port_allocator(allocator);
    if (!c.bind(handler, AF_INET, "", 0, 1)) continue;
    EXPECT_EQ(c.local_address().port(), p + 2);
    a.close();  // a hands back the port it used
    udp_server d(engine, nullptr);
    d.set_port_allocator(allocator);
    if (!d.bind(handler, AF_INET, "", 0, 1)) continue;
    EXPECT_EQ(d.local_address().port(), p + 1);
    return;
  }
  FAIL() << "no free port range found";
}

// Two recorders given the same port range: the allocator of each knows only its own ports, so the
// lowest free one may be held by the other process. It is passed over, and handed back to the
// allocator for a later bind.
TEST(UdpServer, AllocatorPortInUseElsewhereIsPassedOver) {
  testing::log_capture capture;
  event_engine engine(false);
  auto handler = [](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {};
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t p = freshPortBelow65000();
    if (p == 0) continue;
    auto allocator = std::make_shared<port_allocator>(p, static_cast<uint16_t>(p + 3));
    udp_server a(engine, nullptr);
    a.set_port_allocator(allocator);
    {
      raw_udp other(p, true);  // the other recorder
      if (!other.bound()) continue;
      raw_udp another(static_cast<uint16_t>(p + 1), true);
      if (!another.bound()) continue;
      ASSERT_TRUE(a.bind(handler, AF_INET, "", 0, 1));
      if (a.local_address().port() != p + 2) continue;  // p + 2 was taken by someone else
    }
    EXPECT_TRUE(capture.contains("to bind on port " + std::to_string(p) + " failed"));
    udp_server b(engine, nullptr);
    b.set_port_allocator(allocator);
    if (!b.bind(handler, AF_INET, "", 0, 1)) continue;
    EXPECT_EQ(b.local_address().port(), p) << "the passed-over port must come back to the allocator";
    return;
  }
  FAIL() << "no free port range found";
}

TEST(UdpServer, AllocatorWithoutFreePortCreatesNoSocket) {
  event_engine engine(false);
  auto allocator = std::make_shared<port_allocator>(40000, 40002);
  uint16_t p;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(allocator->alloc_port(p));
  udp_server server(engine, nullptr);
  server.set_port_allocator(allocator);
  EXPECT_FALSE(server.bind([](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {}, AF_INET, "",
                           0, 3));
  EXPECT_FALSE(server.binded());
  EXPECT_EQ(server.fd(), -1);
}

TEST_F(UdpServerTest, ThroughASocks5Relay) {
  ASSERT_TRUE(bind_server());
  raw_udp relay;
  socks5_client proxy;
  proxy.relay_address = relay.address();
  server_.set_proxy_server(&proxy);

  // Outgoing: the relay sees the IPv4 request header in front of the frame.
  ip::sockaddr_t dest = ip::to_address("192.0.2.9", 9999);
  std::string payload = frame(8, 8);
  EXPECT_EQ(server_.send_buffer(dest, payload.data(), payload.size()), 0);
  ip::sockaddr_t from;
  std::string got = relay.receive(&from);
  ASSERT_EQ(got.size(), 18u);
  EXPECT_EQ(got.substr(0, 10), std::string("\x00\x00\x00\x01\xc0\x00\x02\x09\x27\x0f", 10));
  EXPECT_EQ(got.substr(10), payload);
  EXPECT_EQ(from.port(), port());

  // Incoming: the header is checked and stripped, and the handler hears the original sender it
  // names; a datagram of only a header is dropped silently, a bad header with a line.
  testing::log_capture capture;
  const std::string header = got.substr(0, 10);
  relay.send_to(port(), header);
  std::string fragment = header;
  fragment[2] = 1;
  relay.send_to(port(), fragment + frame(6, 6, 1, 1));
  relay.send_to(port(), header + frame(6, 6, 7, 8));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return !got_.empty(); }, 30000));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].length, 6u);
  EXPECT_EQ(got_[0].server_type, 7);
  EXPECT_EQ(got_[0].uri, 8);
  EXPECT_EQ(ip::to_string(got_[0].from), "192.0.2.9:9999");
  EXPECT_EQ(capture.count("bad SOCKS5 header"), 1u);

  // Only the relay may speak to a proxied socket: anyone else could claim any sender.
  got_.clear();
  raw_udp stranger;
  stranger.send_to(port(), header + frame(6, 6, 7, 8));
  EXPECT_TRUE(testing::run_until(
      engine_, [&] { return capture.contains("from 127.0.0.1:" + std::to_string(stranger.port()) + ", not the proxy relay"); },
      30000));
  EXPECT_TRUE(got_.empty());

  // Frames above 2,046 bytes and IPv6 destinations are refused, not cut.
  std::string big(2047, 'x');
  EXPECT_EQ(server_.send_buffer(dest, big.data(), big.size()), -14);
  std::string fits(2046, 'y');
  EXPECT_EQ(server_.send_buffer(dest, fits.data(), fits.size()), 0);
  EXPECT_EQ(relay.receive().size(), 2056u);
  EXPECT_EQ(server_.send_buffer(ip::to_address("2001:db8::1", 5), payload.data(), payload.size()), -14);

  server_.set_proxy_server(nullptr);  // direct again
  EXPECT_EQ(server_.send_buffer(relay.address(), payload.data(), payload.size()), 0);
  EXPECT_EQ(relay.receive(), payload);
}

TEST(Socks5UdpHeader, ReadsTheOriginalSenderOrFails) {
  const std::string v4("\x00\x00\x00\x01\xc0\x00\x02\x09\x27\x0f", 10);
  std::string v6("\x00\x00\x00\x04", 4);
  v6 += std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" + "\x01\xbb";
  struct {
    std::string bytes;
    bool ok;
    std::string sender;
    size_t header;
  } cases[] = {
      {v4 + "frame", true, "192.0.2.9:9999", 10},
      {v4, true, "192.0.2.9:9999", 10},  // the caller decides about an empty rest
      {v6 + "frame", true, "2001:db8::5:443", 22},
      {v4.substr(0, 9), false, "", 0},         // short IPv4 address
      {v6.substr(0, 21), false, "", 0},        // short IPv6 address
      {v4.substr(0, 3), false, "", 0},         // no address type
      {"\x01" + v4.substr(1), false, "", 0},   // reserved bytes not zero
      {v4.substr(0, 2) + "\x01" + v4.substr(3), false, "", 0},  // a fragment
      {std::string("\x00\x00\x00\x03\x04host\x00\x50", 11), false, "", 0},  // a domain name
      {std::string("\x00\x00\x00\x07", 4) + std::string(20, '\0'), false, "", 0},  // unknown type
  };
  for (const auto& c : cases) {
    ip::sockaddr_t sender = ip::to_address("198.51.100.1", 1);
    size_t header = 99;
    EXPECT_EQ(socks5::read_udp_header(c.bytes.data(), c.bytes.size(), sender, header), c.ok) << c.bytes.size();
    if (c.ok) {
      EXPECT_EQ(ip::to_string(sender), c.sender);
      EXPECT_EQ(header, c.header);
    } else {
      EXPECT_EQ(ip::to_string(sender), "198.51.100.1:1");  // untouched
      EXPECT_EQ(header, 99u);
    }
  }
  ip::sockaddr_t sender;
  size_t header = 0;
  EXPECT_FALSE(socks5::read_udp_header(nullptr, 10, sender, header));
}

TEST(UdpServer, HandlerMayDeleteTheServer) {
  event_engine engine(false);
  auto* server = new udp_server(engine, nullptr);
  bool deleted = false;
  ASSERT_TRUE(server->bind(
      [&, pad = std::string(64, 'p')](udp_server_base* s, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
        delete s;
        deleted = true;
        EXPECT_EQ(pad.size(), 64u);  // the running handler is still alive
      },
      AF_INET, "", 0, 1));
  raw_udp peer;
  peer.send_to(server->local_address().port(), frame(6, 6));
  EXPECT_TRUE(testing::run_until(engine, [&] { return deleted; }, 30000));
}

int64_t batch_test_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Datagrams that wait in the socket (read together later, as a batched reader does) are handed on
// with the times they arrived, not the time they were read, whatever the batch window.
TEST(UdpServerBatch, ArrivalTimesAreTheKernelsWhateverTheWindow) {
  for (uint32_t window : {0u, 40u}) {
    event_engine engine(false);
    udp_server server(engine, nullptr);
    server.set_receive_batch(window);
    struct seen {
      int64_t arrival_us;
      int64_t handled_us;
    };
    std::vector<seen> got;
    ASSERT_TRUE(server.bind(
        [&](udp_server_base* s, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
          got.push_back({s->arrival_us(), batch_test_now_us()});
        },
        AF_INET, "", 0, 1));
    raw_udp peer;
    int64_t before[3], after[3];
    before[0] = batch_test_now_us();
    peer.send_to(server.local_address().port(), frame(6, 6));
    after[0] = batch_test_now_us();
    ASSERT_TRUE(testing::run_until(engine, [&] { return got.size() == 1; }, 30000));
    // The loop does not run now: these two wait in the socket, 15 ms or more apart.
    for (int i = 1; i < 3; ++i) {
      if (i == 2) std::this_thread::sleep_for(std::chrono::milliseconds(15));
      before[i] = batch_test_now_us();
      peer.send_to(server.local_address().port(), frame(6, 6));
      after[i] = batch_test_now_us();
    }
    ASSERT_TRUE(testing::run_until(engine, [&] { return got.size() == 3; }, 30000)) << window;
    // Wall-to-monotonic conversion is good to a few microseconds; a millisecond is allowed.
    constexpr int64_t kSlackUs = 1000;
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(got[i].arrival_us, before[i] - kSlackUs) << window << " #" << i;
      EXPECT_LE(got[i].arrival_us, got[i].handled_us) << window << " #" << i;
    }
    // The two that waited in the socket carry their arrival, not their read. (The first one is
    // read at once: its bound would be the conversion's error alone, which a preemption between
    // the clock reads of the pairing stretches past any bound on a loaded machine.)
    for (int i = 1; i < 3; ++i) EXPECT_LE(got[i].arrival_us, after[i] + kSlackUs) << window << " #" << i;
    EXPECT_GE(got[2].arrival_us - got[1].arrival_us, 15000 - kSlackUs) << window;
    EXPECT_GE(got[1].handled_us, after[2]) << "read only after both had arrived";
  }
}

// While a window runs the socket is not read, but the loop's timers still fire on time; after the
// window the queued datagrams are handled, and once the flow stops a lone datagram is read as it
// comes, without starting a window.
TEST(UdpServerBatch, TimersFireWhileTheSocketWaitsForItsWindow) {
  event_engine engine(false);
  udp_server server(engine, nullptr);
  constexpr uint32_t kWindowMs = 300;
  server.set_receive_batch(kWindowMs);
  std::vector<std::string> order;
  std::vector<int64_t> handled_us;
  ASSERT_TRUE(server.bind(
      [&](udp_server_base*, const ip::sockaddr_t&, unpacker& u, uint16_t, uint16_t) {
        order.push_back("datagram" + std::to_string(u.length()));
        handled_us.push_back(batch_test_now_us());
      },
      AF_INET, "", 0, 1));
  raw_udp peer;
  // Two at once are a flow: a window starts after them.
  peer.send_to(server.local_address().port(), frame(6, 6));
  peer.send_to(server.local_address().port(), frame(6, 6));
  ASSERT_TRUE(testing::run_until(engine, [&] { return order.size() == 2; }, 30000));
  EXPECT_TRUE(server.reading_paused());
  peer.send_to(server.local_address().port(), frame(7, 7));
  std::unique_ptr<timer_base> timer(engine.create_timer([&](timer_base*) { order.push_back("timer"); }, 10, false));
  timer->schedule(10);
  ASSERT_TRUE(testing::run_until(engine, [&] { return order.size() == 4; }, 30000));
  EXPECT_EQ(order[2], "timer");
  EXPECT_EQ(order[3], "datagram7");
  EXPECT_GE(handled_us[2] - handled_us[1], (kWindowMs - 5) * 1000);
  // The window after it finds nothing and reading resumes; a lone datagram later is handled
  // without a window after it.
  ASSERT_TRUE(testing::run_until(engine, [&] { return !server.reading_paused(); }, 30000));
  testing::run_for(engine, static_cast<int>(kWindowMs) + 50);
  peer.send_to(server.local_address().port(), frame(8, 8));
  ASSERT_TRUE(testing::run_until(engine, [&] { return order.size() == 5; }, 30000));
  EXPECT_EQ(order[4], "datagram8");
  EXPECT_FALSE(server.reading_paused());
}

// A steady flow of datagrams into a batched server, from a thread of its own.
class datagram_flow {
 public:
  explicit datagram_flow(uint16_t port) : thread_([this, port] {
      while (!stop_) {
        peer_.send_to(port, frame(6, 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~datagram_flow() {
    stop_ = true;
    thread_.join();
  }

 private:
  raw_udp peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// While datagrams flow, a lax timer armed in one read waits for the next read's wake-up (a
// window later) instead of waking the loop at its own time, and runs right after that read; a
// strict timer armed with it fires at its own time.
TEST(UdpServerBatch, LaxTimerRunsAtTheNextReadWhileDatagramsFlow) {
  event_engine engine(false);
  udp_server server(engine, nullptr);
  constexpr uint32_t kWindowMs = 200;
  server.set_receive_batch(kWindowMs);
  std::vector<std::string> order;
  int64_t armed_us = 0, lax_us = 0, strict_us = 0;
  std::unique_ptr<timer_base> lax(engine.create_timer(
      [&](timer_base*) {
        order.push_back("lax");
        lax_us = batch_test_now_us();
      },
      0, false));
  lax->make_lax();
  std::unique_ptr<timer_base> strict(engine.create_timer(
      [&](timer_base*) {
        order.push_back("strict");
        strict_us = batch_test_now_us();
      },
      0, false));
  int datagrams = 0;
  ASSERT_TRUE(server.bind(
      [&](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
        order.push_back("datagram");
        // Armed inside a read, once the flow has started its windows.
        if (++datagrams == 20 && armed_us == 0) {
          armed_us = batch_test_now_us();
          lax->schedule(20);
          strict->schedule(20);
        }
      },
      AF_INET, "", 0, 1));
  datagram_flow flow(server.local_address().port());
  ASSERT_TRUE(testing::run_until(engine, [&] { return lax_us != 0; }, 30000));
  const auto at = [&](const char* what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  EXPECT_LT(at("strict"), at("lax"));
  EXPECT_EQ(order[at("lax") - 1], "datagram") << "run right after a read";
  // libevent counts a strict timer's 20 ms from the start of the loop's turn, before the handler.
  EXPECT_GE(strict_us - armed_us, 10000);
  // The next read comes a window after the one that armed it (counted from that read's start),
  // far past the timer's own 20 ms.
  EXPECT_GE(lax_us - armed_us, (kWindowMs / 2) * 1000);
}

// Lax timers that fall due in the same read may delete each other and themselves: whichever runs
// first deletes both, and the other never runs.
TEST(UdpServerBatch, LaxTimersDeletedByEachOtherInsideARead) {
  event_engine engine(false);
  udp_server server(engine, nullptr);
  server.set_receive_batch(100);
  std::unique_ptr<timer_base> timers[2];
  int runs = 0;
  for (auto& t : timers) {
    t.reset(engine.create_timer(
        [&, pad = std::string(64, 'x')](timer_base*) {
          ++runs;
          timers[0].reset();
          timers[1].reset();
          EXPECT_EQ(pad.size(), 64u);  // the running callback is still alive
        },
        0, false));
    t->make_lax();
  }
  int datagrams = 0;
  ASSERT_TRUE(server.bind(
      [&](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
        if (++datagrams == 20) {
          for (auto& t : timers) t->schedule(10);
        }
      },
      AF_INET, "", 0, 1));
  datagram_flow flow(server.local_address().port());
  ASSERT_TRUE(testing::run_until(engine, [&] { return runs > 0; }, 30000));
  testing::run_for(engine, 300);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(timers[0], nullptr);
  EXPECT_EQ(timers[1], nullptr);
}

// What reached the socket during a window is handled at once when the link asks (as it does
// before a leave), not a window later or never; asked from inside a handler, the running read
// takes the rest itself, each datagram once and in order.
TEST(UdpServerBatch, ReadPendingTakesWhatTheWindowHolds) {
  event_engine engine(false);
  udp_server server(engine, nullptr);
  server.set_receive_batch(60000);
  std::vector<size_t> lengths;
  bool nested = false;
  ASSERT_TRUE(server.bind(
      [&](udp_server_base* s, const ip::sockaddr_t&, unpacker& u, uint16_t, uint16_t) {
        lengths.push_back(u.length());
        if (nested) s->read_pending();
      },
      AF_INET, "", 0, 1));
  raw_udp peer;
  peer.send_to(server.local_address().port(), frame(6, 6));
  peer.send_to(server.local_address().port(), frame(6, 6));
  ASSERT_TRUE(testing::run_until(engine, [&] { return lengths.size() == 2; }, 30000));
  ASSERT_TRUE(server.reading_paused());
  nested = true;
  for (uint16_t n : {7, 8, 9}) peer.send_to(server.local_address().port(), frame(n, n));
  // The loop does not run (its window has a minute to go): only the asks read them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lengths.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    server.read_pending();
    if (lengths.size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lengths.size(), 5u);
  EXPECT_EQ(lengths[2], lengths[0] + 1);
  EXPECT_EQ(lengths[3], lengths[0] + 2);
  EXPECT_EQ(lengths[4], lengths[0] + 3);
  EXPECT_TRUE(server.reading_paused());  // the window goes on
}

// A handler that deletes the server in the middle of a batch ends the batch there.
TEST(UdpServerBatch, HandlerMayDeleteTheServerInsideABatch) {
  event_engine engine(false);
  auto* server = new udp_server(engine, nullptr);
  int handled = 0;
  ASSERT_TRUE(server->bind(
      [&](udp_server_base* s, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
        ++handled;
        delete s;
      },
      AF_INET, "", 0, 1));
  raw_udp peer;
  for (int i = 0; i < 5; ++i) peer.send_to(server->local_address().port(), frame(6, 6));
  EXPECT_TRUE(testing::run_until(engine, [&] { return handled > 0; }, 30000));
  testing::run_for(engine, 50);
  EXPECT_EQ(handled, 1);
}

// A datagram longer than a read slot is dropped whole, and the ones after it still arrive.
TEST_F(UdpServerTest, DatagramLongerThanASlotIsDroppedWhole) {
  testing::log_capture capture;
  ASSERT_TRUE(bind_server());
  raw_udp peer;
  peer.send_to(port(), frame(6, 6000));
  peer.send_to(port(), frame(6, 6));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return !got_.empty(); }, 30000));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].length, 6u);
  EXPECT_TRUE(capture.contains("udp_server receive 6000 packet > MTU, dismiss"));
}

}  // namespace
}  // namespace commons
}  // namespace tavro
