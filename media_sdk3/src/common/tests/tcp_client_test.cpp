/*
 * Drives the TCP client against a real loopback listener, with both ends served by one event
 * engine on the test's own thread. Nothing moves until a test runs that engine, so each step is an
 * action followed by a wait for a condition or for a fixed time. The acceptor plays the server
 * with raw bytes, which lets tests split, join or damage frames at will, and the recording
 * listener keeps what the client reports. Log capture covers outcomes that are visible only as
 * messages. The last test needs no network and checks how ports are handed out and returned.
 */
#include "common/tcp_client.h"

#include <arpa/inet.h>
#include <event2/listener.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/event_engine.h"
#include "common/packer.h"
#include "common/port_allocator.h"
#include "log_capture.h"
#include "loop_runner.h"

namespace tavro {
namespace commons {
namespace {

using libevent::event_engine;
using libevent::tcp_client;

// Loopback listener made with the engine; the test writes raw bytes to the accepted socket.
class acceptor : public libevent::bind_listener {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back, so
  // tests do not collide over a fixed number. If the bind fails, the listener stays null and the
  // port 0, which tests check through ok().
  explicit acceptor(event_engine& engine) {
    listener_ = engine.tcp_bind(0, this, "127.0.0.1");
    if (listener_) {
      sockaddr_in a{};
      socklen_t len = sizeof(a);
      ::getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~acceptor() override {
    for (int fd : fds_) ::close(fd);
    if (listener_) evconnlistener_free(listener_);
  }
  // The acceptor owns each accepted socket from here on and closes it in close_accepted() or in
  // its destructor.
  void on_accept(evconnlistener*, int fd, const ::sockaddr*, int) override { fds_.push_back(fd); }
  void close_accepted() {
    // The list is cleared after closing so that the destructor does not close the same descriptors
    // again; by then the numbers could belong to other sockets.
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  bool ok() const { return listener_ != nullptr; }
  uint16_t port() const { return port_; }
  size_t accepted() const { return fds_.size(); }
  // Writes to the newest connection, so one must have been accepted before. MSG_NOSIGNAL turns a
  // closed peer into a failed assertion instead of a SIGPIPE that ends the process.
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(fds_.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // What the newest accepted connection has received so far; never blocks.
  std::string read_available() {
    char buf[4096];
    ssize_t n = ::recv(fds_.back(), buf, sizeof(buf), MSG_DONTWAIT);
    // Nothing pending, a closed peer and an error all come back as an empty string, so callers
    // poll and add up the pieces.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  evconnlistener* listener_ = nullptr;
  uint16_t port_ = 0;
  std::vector<int> fds_;
};

struct frame_seen {
  size_t length;
  uint16_t server_type;
  uint16_t uri;
  std::string bytes;
};

class recording_listener : public tcp_client_listener {
 public:
  void on_connect(tcp_client_base*, bool connected) override { connects.push_back(connected); }
  void on_packet(tcp_client_base* c, unpacker& u, uint16_t st, uint16_t uri) override {
    // The frame is copied before the optional delete below, so the record does not depend on
    // memory the client may own.
    frames.push_back({u.length(), st, uri, std::string(u.data(), u.length())});
    if (delete_on_packet) delete c;
  }
  void on_ping_cycle(tcp_client_base*) override { ++pings; }
  void on_socket_error(tcp_client_base*) override { ++errors; }

  std::vector<bool> connects;
  std::vector<frame_seen> frames;
  int pings = 0;
  int errors = 0;
  bool delete_on_packet = false;
};

// Builds a frame with a six-byte header: length, server type and uri, each 16 bits with the low
// byte first. The length counts the header too, so 300 is sent as 2C 01 and leaves 294 bytes of
// filler. Only the low byte of type and uri is written, so both must stay below 256. A length
// under 6 still yields six bytes, with the small value in the header.
std::string stream_frame(uint16_t length, uint16_t server_type, uint16_t uri) {
  std::string f(length < 6 ? 6 : length, 'b');
  f[0] = static_cast<char>(length & 0xFF);
  f[1] = static_cast<char>(length >> 8);
  f[2] = static_cast<char>(server_type);
  f[3] = 0;
  f[4] = static_cast<char>(uri);
  f[5] = 0;
  return f.substr(0, length < 6 ? 6 : length);
}

class TcpClientTest : public ::testing::Test {
 protected:
  TcpClientTest() : engine_(false), server_(engine_) {}

  std::unique_ptr<tcp_client> connected_client(bool reconnect = false) {
    auto c = std::make_unique<tcp_client>(engine_, ip::to_address("127.0.0.1", server_.port()), &listener_, reconnect);
    EXPECT_TRUE(c->connect());
    // Both ends are awaited because the client can see the connection before the server's accept
    // callback has run, and write() needs the accepted socket.
    EXPECT_TRUE(testing::run_until(
        engine_, [&] { return c->is_connected() && server_.accepted() > 0; }, 30000));
    return c;
  }

  // Order matters: the acceptor registers with the engine, so the engine must be built before it
  // and destroyed after it.
  event_engine engine_;
  acceptor server_;
  recording_listener listener_;
};

TEST_F(TcpClientTest, FramesAreCutByTheirLength) {
  ASSERT_TRUE(server_.ok());
  auto client = connected_client();
  ASSERT_EQ(listener_.connects, std::vector<bool>{true});
  EXPECT_FALSE(client->is_closed());

  server_.write(stream_frame(10, 1, 2) + stream_frame(20, 3, 4));  // two frames in one write
  EXPECT_TRUE(testing::run_until(engine_, [&] { return listener_.frames.size() == 2; }, 30000));
  ASSERT_EQ(listener_.frames.size(), 2u);
  EXPECT_EQ(listener_.frames[0].length, 10u);
  EXPECT_EQ(listener_.frames[0].server_type, 1);
  EXPECT_EQ(listener_.frames[1].length, 20u);
  EXPECT_EQ(listener_.frames[1].uri, 4);

  // The check at the top of the loop sees 0, 100 and 200 bytes of the frame delivered and still
  // expects no third frame. The pause lets the client read each piece by itself.
  std::string big = stream_frame(300, 5, 6);  // one frame in three writes
  for (int part = 0; part < 3; ++part) {
    EXPECT_EQ(listener_.frames.size(), 2u);
    server_.write(big.substr(part * 100, 100));
    testing::run_for(engine_, 100);
  }
  EXPECT_TRUE(testing::run_until(engine_, [&] { return listener_.frames.size() == 3; }, 30000));
  ASSERT_EQ(listener_.frames.size(), 3u);
  EXPECT_EQ(listener_.frames[2].bytes, big);
  // The counter adds 40 bytes per frame, not per read: the third frame came in three pieces but
  // adds 40 once, for 450 in all.
  EXPECT_EQ(engine_.rx_bytes(), 10u + 20u + 300u + 3 * 40u);
}

TEST_F(TcpClientTest, ShortFrameLengthClosesTheConnection) {
  ASSERT_TRUE(server_.ok());
  // Both values are shorter than the six-byte header, so no frame can be cut from them. The valid
  // frame sent behind must not be delivered either, because the stream position is lost after a
  // damaged length.
  for (uint16_t bad : {0, 4}) {
    // A fresh listener keeps the errors of the previous round out of the exact count below.
    listener_ = recording_listener();
    auto client = connected_client();
    testing::log_capture capture;
    std::string f = stream_frame(6, 1, 1);
    f[0] = static_cast<char>(bad);
    server_.write(f + stream_frame(8, 1, 1));
    EXPECT_TRUE(testing::run_until(engine_, [&] { return listener_.errors > 0; }, 30000)) << bad;
    EXPECT_EQ(listener_.errors, 1);
    EXPECT_TRUE(listener_.frames.empty());
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(client->is_closed());
    EXPECT_TRUE(capture.contains("damaged frame length " + std::to_string(bad)));
  }
}

TEST_F(TcpClientTest, SendsPacketsOnlyWhenConnected) {
  ASSERT_TRUE(server_.ok());
  testing::log_capture capture;
  tcp_client idle(engine_, ip::to_address("127.0.0.1", server_.port()), &listener_, false);
  packet p(1, 77);
  // Sending before connect() is refused with -14 and queues nothing for later; the other form of
  // send gives the same code.
  EXPECT_EQ(idle.send_message(p), -14);
  EXPECT_TRUE(capture.contains("cannot send message 1 77 to 127.0.0.1:" + std::to_string(server_.port()) +
                               ", not connected"));
  EXPECT_EQ(idle.send_buffer("abc", 3), -14);

  auto client = connected_client();
  EXPECT_EQ(client->send_message(p), 0);
  std::string received;
  EXPECT_TRUE(testing::run_until(
      engine_, [&] { return (received += server_.read_available()).size() >= 6; }, 30000));
  // A message without a body is just the header: length 6, server type 1, uri 77 (0x4d). The
  // explicit size is needed because the text contains zero bytes. On the counter it weighs 6 + 40
  // = 46.
  EXPECT_EQ(received, std::string("\x06\x00\x01\x00\x4d\x00", 6));
  EXPECT_EQ(engine_.tx_bytes(), 46u);

  // A second connect() counts as success but only logs that it was ignored.
  EXPECT_TRUE(client->connect());  // already connected
  EXPECT_TRUE(capture.contains("ignore tcp_client connect @ status 2"));
  EXPECT_EQ(client->remote_ip(), "127.0.0.1");
  EXPECT_EQ(client->remote_port(), server_.port());
  EXPECT_EQ(client->remote_addr(), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(TcpClientTest, PeerCloseReportsSocketError) {
  ASSERT_TRUE(server_.ok());
  auto client = connected_client();
  server_.close_accepted();
  EXPECT_TRUE(testing::run_until(engine_, [&] { return listener_.errors > 0; }, 30000));
  EXPECT_FALSE(client->is_connected());
}

TEST_F(TcpClientTest, RefusedConnectReportsFailure) {
  uint16_t closed_port;
  {
    // The probe finds a port that was free a moment ago, then goes out of scope so that nobody
    // should be listening there.
    acceptor probe(engine_);
    closed_port = probe.port();
  }
  tcp_client client(engine_, ip::to_address("127.0.0.1", closed_port), &listener_, false);
  // True means only that the attempt has started; the refusal arrives later through
  // on_connect(false), and the client is then idle again. With no address at all, as below,
  // connect() itself returns false.
  EXPECT_TRUE(client.connect());
  EXPECT_TRUE(testing::run_until(engine_, [&] { return !listener_.connects.empty(); }, 30000));
  EXPECT_EQ(listener_.connects, std::vector<bool>{false});
  EXPECT_EQ(client.state(), tcp_client::kIdle);

  tcp_client nowhere(engine_, ip::sockaddr_t(), &listener_, false);  // no address: cannot start
  testing::log_capture capture;
  EXPECT_FALSE(nowhere.connect());
  EXPECT_TRUE(capture.contains("Failed to connect"));
}

TEST_F(TcpClientTest, SilentConnectionIsReplacedWhenReconnecting) {
  ASSERT_TRUE(server_.ok());
  testing::log_capture capture;
  auto client = connected_client(true);
  // The server never writes, so the connection counts as silent after one second. The acceptor
  // keeps the first socket in its list, so a count of 2 proves that a new connection was made.
  client->set_timeout(1);
  EXPECT_TRUE(testing::run_until(engine_, [&] { return server_.accepted() >= 2; }, 30000));
  ASSERT_GE(listener_.connects.size(), 2u);
  // The listener hears of the time-out as a failed connect, between the first success and the
  // replacement.
  EXPECT_FALSE(listener_.connects[1]);
  EXPECT_TRUE(capture.contains("timeout since"));

  // Without reconnect a silent connection stays.
  recording_listener quiet;
  // It has its own listener because the reconnecting client above is still alive and keeps
  // reporting to the shared one.
  tcp_client plain(engine_, ip::to_address("127.0.0.1", server_.port()), &quiet, false);
  plain.set_timeout(1);
  plain.connect();
  EXPECT_TRUE(testing::run_until(engine_, [&] { return plain.is_connected(); }, 30000));
  // The check offers a ping cycle on a live connection.
  EXPECT_TRUE(testing::run_until(engine_, [&] { return quiet.pings >= 1; }, 30000));
  // Well past the 1 s time-out: still the first connection.
  testing::run_for(engine_, 2600);
  EXPECT_TRUE(plain.is_connected());
  // A single entry shows that the connection was neither reported lost nor made again.
  EXPECT_EQ(quiet.connects, std::vector<bool>{true});
}

TEST_F(TcpClientTest, NeverConnectedClientLogsStopped) {
  testing::log_capture capture;
  tcp_client client(engine_, ip::to_address("127.0.0.1", 9), &listener_, true);
  // connect() is never called, so the message must come from work the client scheduled on the
  // engine itself, and no connect result may reach the listener.
  EXPECT_TRUE(testing::run_until(
      engine_, [&] { return capture.contains("TCP connection to 127.0.0.1:9 stopped"); }, 30000));
  EXPECT_TRUE(listener_.connects.empty());
}

TEST_F(TcpClientTest, ListenerMayDeleteTheClientInOnPacket) {
  ASSERT_TRUE(server_.ok());
  // Ownership is released because the listener deletes the client inside on_packet. Both frames
  // arrive in one write, so the client must stop cutting frames as soon as the callback returns,
  // without touching its own members; the second frame is never reported.
  tcp_client* client = connected_client().release();
  listener_.delete_on_packet = true;
  server_.write(stream_frame(8, 1, 1) + stream_frame(8, 2, 2));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return !listener_.frames.empty(); }, 30000));
  testing::run_for(engine_, 600);  // the deleted client's check timer must be gone too
  EXPECT_EQ(listener_.frames.size(), 1u);
  (void)client;
}

TEST(PortAllocator, LowestFreePortFirst) {
  port_allocator a(40000, 40003);
  uint16_t p = 0;
  for (uint16_t want = 40000; want <= 40003; ++want) {
    ASSERT_TRUE(a.alloc_port(p));
    EXPECT_EQ(p, want);
  }
  EXPECT_FALSE(a.alloc_port(p));
  EXPECT_EQ(p, 40003);  // unchanged on failure
  // Both ends of the range belong to it, which gives four ports. Freeing a port that is already
  // free still succeeds, while ports just outside the range are refused. The next allocation
  // returns 40001, the lowest free one.
  EXPECT_TRUE(a.free_port(40001));
  EXPECT_TRUE(a.free_port(40001));
  EXPECT_FALSE(a.free_port(39999));
  EXPECT_FALSE(a.free_port(40004));
  ASSERT_TRUE(a.alloc_port(p));
  EXPECT_EQ(p, 40001);
}

}  // namespace
}  // namespace commons
}  // namespace tavro
