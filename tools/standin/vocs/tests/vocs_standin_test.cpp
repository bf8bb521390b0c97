#include "vocs/vocs_standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/vocs_protocol.h"
#include "common/packer.h"

extern char** environ;

namespace tavro {
namespace standin {
namespace {

using namespace rtc::protocol;

template <typename P>
std::string standinFrameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

template <typename P>
P decodeStandinAnswer(const std::string& frame) {
  P p;
  commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);
  p.unmarshall(u);
  EXPECT_FALSE(u.failed());
  return p;
}

PCreateChannelAndGetAddrs_v5 createRequest(const std::string& channel) {
  PCreateChannelAndGetAddrs_v5 req;
  // Only has to be non-empty: the responder refuses a create-channel request without a key.
  req.key = "k";
  req.channel_name = channel;
  return req;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool readable(int fd) {
  // The 20 s limit turns a lost answer into an empty result in place of a hung test. A hangup also
  // makes poll return 1, so the read that follows must tell data from a closed stream.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 20000) == 1;
}

// A UDP socket on 127.0.0.1; receive() gives the next datagram and the port it came from.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose. The socket stays unconnected, so answers from the server's
    // second port arrive too.
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~UdpPeer() { ::close(fd_); }
  void send(uint16_t port, const std::string& data) {
    sockaddr_in to = loopback(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  std::string receive(uint16_t* fromPort = nullptr) {
    if (!readable(fd_)) return std::string();
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

// Reads whole frames from a TCP stream.
std::string readFrame(int fd) {
  std::string out;
  char head[2];
  for (size_t got = 0; got < 2;) {
    if (!readable(fd)) return std::string();
    ssize_t n = ::recv(fd, head + got, 2 - got, 0);
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  // Little-endian, and the length counts its own two bytes: 06 00 means four more bytes follow.
  // The casts keep bytes from 0x80 up from turning negative.
  size_t length = static_cast<unsigned char>(head[0]) | (static_cast<unsigned char>(head[1]) << 8);
  out.assign(head, 2);
  out.resize(length);
  // Asks for no more than the rest of this frame, so the bytes of a frame queued behind it stay in
  // the socket for the next call.
  for (size_t got = 2; got < length;) {
    if (!readable(fd)) return std::string();
    ssize_t n = ::recv(fd, &out[got], length - got, 0);
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  return out;
}

std::string tempLog() { return "/tmp/vocs_standin_test_" + std::to_string(::getpid()) + ".log"; }

std::string readFile(const std::string& path) {
  // A missing file reads as empty text, which the wait for the spawned program relies on.
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(VocsStandin, AnswersUdpFromTheSamePortOrFromTheSecondPort) {
  VocsStandinConfig config;
  config.logPath = tempLog();
  VocsStandin standin(config);
  ASSERT_EQ(standin.start(), 0);
  UdpPeer peer;
  peer.send(standin.port(), standinFrameOf(createRequest("room")));
  uint16_t from = 0;
  auto res = decodeStandinAnswer<PCreateChannelAndGetAddrs_Res_v5>(peer.receive(&from));
  EXPECT_EQ(from, standin.port());
  EXPECT_EQ(res.cid, cidFor("room"));
  ASSERT_EQ(res.vos.size(), 1u);
  EXPECT_TRUE(verifyTicket(standin.ticketKey(), res.vos[0].ticket, nullptr));

  VocsStandinHooks hooks;
  hooks.answerFromSecondPort = true;
  standin.setHooks(hooks);
  peer.send(standin.port(), standinFrameOf(createRequest("room")));
  EXPECT_FALSE(peer.receive(&from).empty());
  EXPECT_EQ(from, standin.secondPort());
  EXPECT_NE(from, standin.port());

  hooks = VocsStandinHooks();
  hooks.silentUdp = true;
  standin.setHooks(hooks);
  PGetVos_v1 find;
  find.app_id = "app";
  // Garbage first: logged and dropped, and handled before the request behind it is recorded.
  peer.send(standin.port(), std::string("\x04\x00\x00\x00", 4));
  peer.send(standin.port(), standinFrameOf(find));
  // A silent server gives no answer to wait for, so the count is polled for at least 10 s. Two
  // create-channel requests and this find make 3; the garbage frame is not counted because it
  // never decoded.
  for (int i = 0; i < 2000 && standin.requestCount() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(standin.requestCount(28, 'u'), 1u);
  EXPECT_FALSE(standin.requests().back().answered);
  // Joins the loop thread and closes the log before the file is read and removed.
  standin.stop();
  std::string log = readFile(config.logPath);
  EXPECT_NE(log.find("(silent: not sent)"), std::string::npos);
  EXPECT_NE(log.find("bad frame of 4 bytes"), std::string::npos);
  std::remove(config.logPath.c_str());
}

TEST(VocsStandin, TcpTakesFramesBackToBackOnTheSamePortNumber) {
  VocsStandinConfig config;
  config.logPath = tempLog();
  VocsStandin standin(config);
  ASSERT_EQ(standin.start(), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = loopback(standin.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  PGetVos_v2 find;
  find.app_id = "app";
  // One send carries both frames, so the server has to cut them apart itself.
  std::string both = standinFrameOf(createRequest("room")) + standinFrameOf(find);
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  EXPECT_EQ(decodeStandinAnswer<PCreateChannelAndGetAddrs_Res_v5>(readFrame(fd)).cid, cidFor("room"));
  EXPECT_EQ(decodeStandinAnswer<PGetVos_Res_v2>(readFrame(fd)).vos.size(), 1u);
  EXPECT_EQ(standin.requestCount(0, 't'), 2u);
  EXPECT_EQ(standin.tcpConnections(), 1u);

  // A frame length below its header breaks the stream: the stand-in closes the connection.
  ASSERT_EQ(::send(fd, "\x02\x00", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(readable(fd));
  char b;
  // 0 is an orderly end of stream; a reset would give -1.
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
  std::remove(config.logPath.c_str());
}

TEST(VocsStandin, RefusesAddressesOffLoopback) {
  VocsStandinConfig config;
  config.address = "192.0.2.1";
  config.logPath = tempLog();
  VocsStandin standin(config);
  std::string error;
  // The log is opened before the address is checked, so there is a file to remove although no
  // socket was opened.
  EXPECT_EQ(standin.start(&error), -7);
  EXPECT_NE(error.find("not a loopback address"), std::string::npos);
  std::remove(config.logPath.c_str());
}

TEST(VocsStandinProgram, AnswersUntilTerminated) {
  std::string log = tempLog();
  // A port number free for both transports: the library finds one, then lets go of it.
  uint16_t port = 0;
  {
    VocsStandinConfig c;
    c.logPath = log;
    VocsStandin t(c);
    ASSERT_EQ(t.start(), 0);
    port = t.port();
  }
  // The in-process run above wrote its own "listening" line to this path. Left in place, it would
  // end the wait below before the spawned program is ready.
  std::remove(log.c_str());
  std::string portText = std::to_string(port);
  std::vector<const char*> argv = {VOCS_STANDIN_PROGRAM, "--port", portText.c_str(), "--log", log.c_str(),
                                   "--vos", "127.0.0.1:4100", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, VOCS_STANDIN_PROGRAM, nullptr, nullptr, const_cast<char* const*>(argv.data()), environ),
            0);
  // The line is logged once the sockets are bound, so a datagram sent after it is queued even if
  // the loop has not begun to run.
  for (int i = 0; i < 4000 && readFile(log).find("listening") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  UdpPeer peer;
  peer.send(port, standinFrameOf(createRequest("room")));
  auto res = decodeStandinAnswer<PCreateChannelAndGetAddrs_Res_v5>(peer.receive());
  EXPECT_EQ(res.cid, cidFor("room"));
  ASSERT_EQ(res.vos.size(), 1u);
  EXPECT_EQ(res.vos[0].port, 4100);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit code 0 shows that the program caught SIGTERM and returned by itself; death by the signal
  // would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(readFile(log).find("[vocs-standin] stopped"), std::string::npos);
  std::remove(log.c_str());
}

}  // namespace
}  // namespace standin
}  // namespace tavro
