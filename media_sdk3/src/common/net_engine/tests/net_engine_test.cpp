// The second I/O engine over real sockets and its own loop.
#include "common/net_engine/net_engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/packer.h"
#include "syslog_capture.h"

namespace tavro {
namespace base {
namespace {

using steady = std::chrono::steady_clock;

// Notes the time of each fire and, on the fifth, removes its own timer from inside the callback,
// so removal while the timer is being dispatched is exercised too. Both engine and self must be
// set before the loop runs.
struct CountingTimer : net_timer_listener {
  net_engine* engine = nullptr;
  event* self = nullptr;
  std::vector<steady::time_point> fires;
  void on_timer(short) override {
    fires.push_back(steady::now());
    // Equality rather than "at least five" keeps the removal and the stop to one call each, even
    // if an unwanted sixth fire came.
    if (fires.size() == 5) {
      engine->remove_timer(self);
      // Runs on a little longer so that a timer left armed would fire again.
      timeval tv{0, 350000};
      engine->stop(&tv);
    }
  }
};

TEST(NetEngine, TimerFiresEveryIntervalUntilRemoved) {
  net_engine e(false);
  ASSERT_TRUE(e.valid());
  CountingTimer t;
  t.engine = &e;
  const steady::time_point start = steady::now();
  // The timer is armed here but can only fire inside run(), so self is set before the callback
  // needs it.
  t.self = e.add_timer(100000, &t);
  ASSERT_NE(nullptr, t.self);
  e.run();
  // The loop keeps going for 350 ms after the removal, long enough for three more intervals; a
  // fire in that time would make this six or more.
  ASSERT_EQ(5u, t.fires.size());
  // A periodic timer keeps its schedule: a fire delayed by a loaded machine may be followed
  // sooner by the next, but no fire comes before its own slot.
  for (size_t k = 0; k < t.fires.size(); ++k) {
    // Fire k is due 100 * (k + 1) ms after start, less 5 ms of tolerance: at least 95 ms for k = 0
    // and 495 ms for k = 4. There is no upper bound, because a busy machine may delay a fire.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t.fires[k] - start).count(),
              static_cast<long long>(100 * (k + 1) - 5))
        << "fire " << k;
  }
}

// Takes one datagram off the socket and stops the loop, so run() returns once something has
// arrived. fd stays -1 until then and afterwards names the socket that was reported.
struct ReadableCounter : net_udp_listener {
  net_engine* engine = nullptr;
  int fd = -1;
  void on_readable(int f) override {
    fd = f;
    char buf[64];
    (void)::recv(f, buf, sizeof(buf), 0);
    engine->stop(nullptr);
  }
};

// Returns an open descriptor that the caller must close, or -1 when the port cannot be bound. No
// address reuse option is set, so a port already held on this address is refused.
int bindLoopbackUdp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port P with P, P+1 and P+2 free on 127.0.0.1 right now.
uint16_t freeRun() {
  // The process id spreads test processes that run side by side over different starting ports: id
  // 45123 starts at 25123. The bound of 60000 keeps p + 2 and the step of 7 well inside 16 bits.
  for (uint16_t p = 20000 + static_cast<uint16_t>(::getpid() % 20000); p < 60000; p += 7) {
    // All three sockets are held together before any is closed. The ports are free only at that
    // moment, and another process can still take one before the test binds it.
    int a = bindLoopbackUdp(p), b = bindLoopbackUdp(p + 1), c = bindLoopbackUdp(p + 2);
    for (int fd : {a, b, c}) {
      if (fd >= 0) ::close(fd);
    }
    if (a >= 0 && b >= 0 && c >= 0) return p;
  }
  // Zero means no run was found; the caller asserts on it.
  return 0;
}

TEST(NetEngine, UdpBindTriesTheNextPortsAndGivesUpAfterTheTries) {
  testing::syslog_capture logs;
  net_engine e(false);
  const uint16_t p = freeRun();
  ASSERT_NE(0, p);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  ReadableCounter l;
  l.engine = &e;

  // Holding p makes the engine's first try fail, so the second one lands on p + 1.
  int taken = bindLoopbackUdp(p);
  ASSERT_GE(taken, 0);
  uint16_t port = p;
  event* ev = e.udp_bind_v4(port, 3, &l, loopback);
  ASSERT_NE(nullptr, ev);
  EXPECT_EQ(p + 1, port);
  // The number in the log line is the count of tries left, so the first failure out of three reads
  // "try 3".
  EXPECT_TRUE(logs.contains("try 3 to bind on port " + std::to_string(p) + " failed"));
  // The bound socket delivers what arrives.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = loopback;
  to.sin_port = htons(port);
  // The socket that blocks port p doubles as the sender.
  EXPECT_TRUE(e.sendto_v4(taken, to, "x", 1));
  e.run();
  EXPECT_GE(l.fd, 0);
  // This must come before the next step, which binds p + 1 with a plain socket of its own.
  e.close_udp(ev);

  // Every port taken: three failures, counting down, and no event.
  int second = bindLoopbackUdp(p + 1), third = bindLoopbackUdp(p + 2);
  ASSERT_GE(second, 0);
  ASSERT_GE(third, 0);
  // The port is passed by reference and still holds p + 1 from the successful bind, so it has to
  // be reset before each call.
  port = p;
  EXPECT_EQ(nullptr, e.udp_bind_v4(port, 3, &l, loopback));
  // Pairs each count with its port: 3 with p, 2 with p + 1, 1 with p + 2.
  for (unsigned left = 3; left >= 1; --left) {
    EXPECT_TRUE(logs.contains("try " + std::to_string(left) + " to bind on port " + std::to_string(p + 3 - left) +
                              " failed"))
        << left;
  }
  port = p;
  EXPECT_EQ(nullptr, e.udp_bind_v4(port, 0, &l, loopback));
  for (int fd : {taken, second, third}) ::close(fd);
}

// The tries go up from the given port and end at 65535: a try past it would be port 0, which
// binds whatever port the system picks, outside the range the caller asked for.
TEST(NetEngine, UdpBindRetriesNeverWrapPastTheLastPort) {
  net_engine e(false);
  ReadableCounter l;
  l.engine = &e;
  const int taken = bindLoopbackUdp(65535);  // held by us or by another process: taken either way
  uint16_t port = 65535;
  event* ev = e.udp_bind_v4(port, 3, &l, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(nullptr, ev) << "bound port " << port;
  // Only reached with an event if the expectation above failed; the close keeps that failure from
  // also leaking the socket.
  if (ev != nullptr) e.close_udp(ev);
  if (taken >= 0) ::close(taken);

  const int taken6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(taken6, 0);
  sockaddr_in6 last{};
  last.sin6_family = AF_INET6;
  last.sin6_addr = in6addr_loopback;
  last.sin6_port = htons(65535);
  // An address in use is fine here, since the test only needs port 65535 to be taken. Another bind
  // error is read as a host without IPv6 loopback and skips the rest.
  if (::bind(taken6, reinterpret_cast<sockaddr*>(&last), sizeof(last)) != 0 && errno != EADDRINUSE) {
    ::close(taken6);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // A copy, because udp_bind_v6 takes the address by non-const reference and the message below
  // prints the port found in it.
  sockaddr_in6 address = last;
  event* ev6 = e.udp_bind_v6(address, 3, &l);
  EXPECT_EQ(nullptr, ev6) << "bound port " << ntohs(address.sin6_port);
  if (ev6 != nullptr) e.close_udp(ev6);
  ::close(taken6);
}

TEST(NetEngine, UdpBindOnPortZeroReportsThePortTheSystemChose) {
  net_engine e(false);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  ReadableCounter l;
  l.engine = &e;
  // Port 0 lets the system choose, so the engine has to read the real port back; otherwise the
  // sender below would have no destination.
  uint16_t port = 0;
  event* ev = e.udp_bind_v4(port, 1, &l, loopback);
  ASSERT_NE(nullptr, ev);
  ASSERT_NE(0, port);
  // A datagram to the reported port reaches the bound socket.
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = loopback;
  to.sin_port = htons(port);
  EXPECT_TRUE(e.sendto_v4(sender, to, "x", 1));
  e.run();
  // Compares the event's own descriptor with the one the listener was given, which shows that the
  // datagram reached this very socket.
  EXPECT_EQ(event_get_fd(ev), l.fd);
  e.close_udp(ev);
  ::close(sender);

  // Value initialisation leaves the port at 0, so the system chooses here as well.
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  event* ev6 = e.udp_bind_v6(any6, 1, &l);
  // The IPv4 half has already been checked by now, so a failed IPv6 bind skips only what follows.
  if (ev6 == nullptr) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_NE(0, ntohs(any6.sin6_port));
  e.close_udp(ev6);
}

TEST(NetEngine, DatagramToAClosedSocketIsLoggedWithItsDestination) {
  testing::syslog_capture logs;
  net_engine e(false);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(9);
  // Descriptor -1 makes the send fail with EBADF without any traffic.
  EXPECT_FALSE(e.sendto_v4(-1, to, "x", 1));
  // 4294967295 is -1 printed as an unsigned 32-bit number.
  EXPECT_TRUE(logs.contains("send datagram failed " + std::to_string(EBADF) + " on socket 4294967295 to 127.0.0.1:9"));
}

struct NamePacket : packet {
  NamePacket() : packet(42) {}
  std::string name = "channel";
  uint32_t uid = 1234;
  // The base part goes first, then uid, then name; the order of the pushes is the order of the
  // bytes.
  void marshall(packer& p) const override {
    packet::marshall(p);
    p.push(uid);
    p.push(name);
  }
};

// Stops the loop when the output buffer has drained or an event arrives. After a send, run()
// therefore returns once the bytes have been handed to the socket and can be read at the other
// end.
struct Drained : net_connection_listener {
  net_engine* engine = nullptr;
  std::vector<short> events;
  bool freedAfterEvent = false;
  void on_read(bufferevent*) override {}
  void on_write(bufferevent*) override { engine->stop(nullptr); }
  void on_event(bufferevent*, short ev) override {
    events.push_back(ev);
    engine->stop(nullptr);
  }
};

// Reads until want bytes have come, the peer closes, an error occurs or 10 s pass in silence. It
// can return fewer bytes, or more since a read takes up to 4096, so callers compare the content.
std::string readAll(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(NetEngine, SendPacketWritesExactlyThePackedBytes) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  net_engine e(true);
  Drained l;
  l.engine = &e;
  // From here sv[0] belongs to the connection; the test closes only sv[1].
  bufferevent* bev = e.attach(sv[0], &l);
  ASSERT_NE(nullptr, bev);
  NamePacket p;
  e.send_packet(bev, p);
  e.run();
  // Packs the same packet a second time, so the comparison covers the length prefix as well as the
  // fields.
  packer expected;
  p.pack(expected);
  EXPECT_EQ(std::string(expected.buffer(), expected.length()), readAll(sv[1], expected.length()));

  // An unpacker's bytes go as they are.
  const char raw[] = "\x05\x00\x00\x00\x07";
  // The length is given as 5 because the array also holds the literal's closing NUL, and the zero
  // bytes inside rule out measuring it as a C string.
  unpacker u(raw, 5, false);
  EXPECT_EQ(0, e.send_unpacker(bev, u));
  e.run();
  EXPECT_EQ(std::string(raw, 5), readAll(sv[1], 5));
  // No end event was raised, so the engine has not freed the connection and the test must.
  e.close_connection(bev);
  ::close(sv[1]);
}

TEST(NetEngine, PeerCloseReportsEndOfFileAndFreesTheConnection) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  net_engine e(false);
  Drained l;
  l.engine = &e;
  // The pointer is only checked, not kept: the engine frees the connection during run().
  ASSERT_NE(nullptr, e.attach(sv[0], &l));
  ::close(sv[1]);
  e.run();
  ASSERT_EQ(1u, l.events.size());
  EXPECT_TRUE(l.events[0] & BEV_EVENT_EOF);
  // The engine freed the bufferevent (and closed the descriptor): ASan reports a leak otherwise.
  EXPECT_EQ(-1, ::fcntl(sv[0], F_GETFD));
}

// A listener that closes its connection from the event callback: freed once, by the engine, after
// the callback, whether the event ended the connection or not (ASan reports a double free or a
// leak otherwise).
struct Closer : net_connection_listener, net_connect_listener {
  net_engine* engine = nullptr;
  std::vector<short> events;
  void on_read(bufferevent*) override {}
  void on_write(bufferevent*) override {}
  void on_event(bufferevent* bev, short ev) override {
    events.push_back(ev);
    engine->close_connection(bev);
    engine->stop(nullptr);
  }
  // Shares the body of on_event, so a connect result lands in the same events list.
  void on_connect(bufferevent* bev, short ev) override { on_event(bev, ev); }
};

TEST(NetEngine, ListenerClosingItsConnectionFromTheEventCallbackFreesItOnce) {
  int sv[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  net_engine e(false);
  Closer l;
  l.engine = &e;
  ASSERT_NE(nullptr, e.attach(sv[0], &l));
  ::close(sv[1]);
  e.run();
  ASSERT_EQ(1u, l.events.size());
  EXPECT_TRUE(l.events[0] & BEV_EVENT_EOF);
  // fcntl fails on a descriptor that is no longer open, which shows that freeing the connection
  // closed it.
  EXPECT_EQ(-1, ::fcntl(sv[0], F_GETFD));

  // A connect that succeeds is no end event: the close alone frees it.
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks one and getsockname below writes it back into a for the
  // connect.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  // The backlog lets the connection complete although nothing here calls accept.
  ASSERT_EQ(0, ::listen(server, 1));
  socklen_t len = sizeof(a);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_NE(nullptr, e.tcp_connect(a, &l));
  e.run();
  ASSERT_EQ(2u, l.events.size());
  EXPECT_TRUE(l.events[1] & BEV_EVENT_CONNECTED);
  ::close(server);
}

// An empty body is sent as a null pointer with length 0, which is the reply without body that the
// test wants.
struct Replier : net_http_handler {
  net_engine* engine = nullptr;
  std::string body;
  void on_request(evhttp_request* r) override {
    engine->http_reply(r, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()), 200, "OK");
  }
};

// Finds the port the system chose for a server opened on port 0. The callback is a plain function
// pointer and cannot capture, so the result travels through arg.
uint16_t boundPort(evhttp* http) {
  uint16_t port = 0;
  evhttp_foreach_bound_socket(
      http,
      [](evhttp_bound_socket* s, void* arg) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(evhttp_bound_socket_get_fd(s), reinterpret_cast<sockaddr*>(&a), &len);
        *static_cast<uint16_t*>(arg) = ntohs(a.sin_port);
      },
      &port);
  return port;
}

// "Connection: close" makes the server end the connection after its reply, so readAll stops at
// end-of-file; the 1 MiB it asks for is only a ceiling.
std::string rawGet(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return std::string();
  }
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string got = readAll(fd, 1 << 20);
  ::close(fd);
  return got;
}

TEST(NetEngine, HttpReplyWithoutBodySendsStatusLineAndHeadersOnly) {
  // Made threadsafe because stop() is called from the test's thread while the loop runs on
  // another.
  net_engine e(true);
  Replier r;
  r.engine = &e;
  evhttp* http = e.http_listen(0, &r, htonl(INADDR_LOOPBACK));
  ASSERT_NE(nullptr, http);
  const uint16_t port = boundPort(http);
  ASSERT_NE(0, port);
  // A port that is taken gives no server.
  Replier other;
  EXPECT_EQ(nullptr, e.http_listen(port, &other, htonl(INADDR_LOOPBACK)));
  std::thread loop([&] { e.run(); });
  const std::string empty = rawGet(port);
  // The first exchange has ended by now, so only the second request sees this body.
  r.body = "hello";
  const std::string full = rawGet(port);
  e.stop(nullptr);
  // The loop thread has to be finished before the server it was serving is freed.
  loop.join();
  evhttp_free(http);

  ASSERT_EQ(0u, empty.rfind("HTTP/1.1 200 OK\r\n", 0)) << empty;
  const size_t end = empty.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  // The 4 is the length of the blank-line marker, so equality means that not one byte follows the
  // headers.
  EXPECT_EQ(empty.size(), end + 4) << empty;
  ASSERT_NE(std::string::npos, full.find("\r\n\r\n"));
  EXPECT_EQ("hello", full.substr(full.find("\r\n\r\n") + 4));
}

// What a client sends raw to the server on port, and what it gets back until the server closes
// (or 60 s pass).
std::string rawExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    // Not empty and not a status line, so a failed connect cannot pass for a server that closed
    // early.
    return "connect failed";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before it read everything
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  const auto deadline = steady::now() + std::chrono::seconds(60);
  while (steady::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A quiet second is not the end: a stalled request gets nothing until the server's idle
    // time-out runs out.
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Requests past the header or body bound never reach the handler; a stalled one is closed.
TEST(NetEngine, HttpRequestsAreBoundedInSizeAndTime) {
  struct Counter : Replier {
    // Atomic because the loop thread counts while the test thread reads.
    std::atomic<int> requests{0};
    void on_request(evhttp_request* r) override {
      ++requests;
      Replier::on_request(r);
    }
  } r;
  net_engine e(true);
  r.engine = &e;
  evhttp* http = e.http_listen(0, &r, htonl(INADDR_LOOPBACK));
  ASSERT_NE(nullptr, http);
  const uint16_t port = boundPort(http);
  std::thread loop([&] { e.run(); });

  const std::string ok = "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody";
  // A request within the bounds comes first, to show that the handler is reachable and to set the
  // count at 1.
  EXPECT_EQ(0u, rawExchange(port, ok).rfind("HTTP/1.1 200", 0));
  EXPECT_EQ(1, r.requests.load());

  const std::string big_header = "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " +
                                 std::string(net_engine::kHttpMaxHeadersBytes, 'a') + "\r\n\r\n";
  // One byte over the limit, and announced truthfully in Content-Length.
  const std::string body(net_engine::kHttpMaxBodyBytes + 1, 'b');
  const std::string big_body = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string stalled = "GET /x HTTP/1.1\r\nHost: h\r\n";  // never ends its headers
  for (const std::string* request : {&big_header, &big_body, &stalled}) {
    const auto start = steady::now();
    const std::string got = rawExchange(port, *request);
    // An empty answer is accepted too, as the server may close without replying or the reply may
    // be lost when the connection is reset.
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 4", 0) == 0) << got.substr(0, 80);
    EXPECT_LT(steady::now() - start, std::chrono::seconds(60)) << "the server never closed";
  }
  // Still the one request from the start, so none of the three reached the handler.
  EXPECT_EQ(1, r.requests.load());
  e.stop(nullptr);
  loop.join();
  evhttp_free(http);
}

}  // namespace
}  // namespace base
}  // namespace tavro
