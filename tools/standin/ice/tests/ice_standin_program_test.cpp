// The ice_standin program itself: command line, ready line, registrations and brokering with the
// options given, quit replies held until SIGUSR1, stop on SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/p2p_protocol.h"
#include "common/ip.h"
#include "common/packer.h"

extern char** environ;

namespace tavro {
namespace standin {
namespace {

using commons::ip::sockaddr_t;
using namespace rtc::protocol;

constexpr int kIceProgramWaitMs = 20000;

// The program with its standard output on a pipe; killed when the test leaves.
class IceProgram {
 public:
  // argv points into the strings of args, so args must not change once the pointers are taken.
  explicit IceProgram(std::vector<std::string> args) {
    args.insert(args.begin(), ICE_STANDIN_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes as descriptor
    // 1 does not carry the flag, so the child keeps just its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // On failure the pid is unspecified, so it is set back to -1 and the destructor does not
    // signal a foreign process.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so reading reaches end of file once the child has
    // ended.
    out_ = fds[0];
  }
  ~IceProgram() {
    // SIGKILL cannot be blocked, so the waitpid after it returns soon and leaves no zombie. After
    // wait() has reaped the child, pid_ is -1 and this is skipped.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Standard output up to the first line break, waiting for it.
  std::string firstLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIceProgramWaitMs);
    while (text_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      // End of file means the program ended without a full line, so there is no point in waiting
      // for the deadline.
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    // Without a line break find gives npos and the whole text is returned, so a failed comparison
    // shows what was printed.
    return text_.substr(0, text_.find('\n'));
  }

  // Must be called before wait() has reported the end, because pid_ no longer names the child
  // after that.
  void signal(int s) { ::kill(pid_, s); }

  // Exit status (128 + signal for a signalled end), waiting for it; -1 when it did not end.
  int wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIceProgramWaitMs);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG keeps the call from blocking, so the deadline holds even if the program hangs.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The kernel may give a reaped pid to another process, so the destructor must not signal
        // it.
        pid_ = -1;
        // A program ended by SIGKILL, signal 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// A client's UDP socket on loopback.
class IceClientSocket {
 public:
  IceClientSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_t a = commons::ip::to_address("127.0.0.1", 0);
    ::bind(fd_, &a.sa, a.length());
  }
  ~IceClientSocket() { ::close(fd_); }

  template <typename P>
  void send(const P& p, const sockaddr_t& to) {
    commons::packer k;
    p.pack(k);
    ::sendto(fd_, k.buffer(), k.length(), 0, &to.sa, to.length());
  }

  // The next datagram, waiting up to ms; empty when none came.
  std::string receive(int ms = kIceProgramWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::string();
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // Takes one datagram off the socket even when its uri is not the expected one, so a test must
  // receive packets in the order they were sent.
  template <typename P>
  bool receivePacket(P& p) {
    std::string frame = receive();
    if (frame.size() < commons::frame_header::kSize || commons::frame_header::read(frame.data()).uri != P::URI) {
      return false;
    }
    commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);
    p.unmarshall(u);
    return !u.failed();
  }

 private:
  int fd_ = -1;
};

// The resource is the same for each call, so all clients made here meet in one registrant list.
p_join_ice3 joinOf(const std::string& peerId, uint32_t uid) {
  p_join_ice3 j;
  j.app_id = "0123456789abcdef0123456789abcdef";
  j.resource = j.app_id + "-program";
  j.peer_id = peerId;
  j.uid = uid;
  return j;
}

TEST(IceStandinProgram, BrokersWithTheGivenOptionsAndStopsOnSigterm) {
  const std::string ip = "127.0.96.62";
  IceProgram program({"--address", ip, "--rtt", "0", "--option", "1=3", "--option", "1=5", "--option", "2=1",
                      "--hold-quit-replies"});
  // Also a barrier: a datagram sent before the ports are bound would be lost, and the clients do
  // not retry.
  ASSERT_EQ(program.firstLine(), "ice_standin ready " + ip + " ports 3000-3003");

  IceClientSocket a, b;
  const sockaddr_t server = commons::ip::to_address(ip, 3001);
  a.send(joinOf("peer-a", 1), server);
  p_join_ice3_reply reply;
  ASSERT_TRUE(a.receivePacket(reply));
  EXPECT_EQ(reply.code, 0u);
  EXPECT_EQ(reply.public_ip, "127.0.0.1");
  ASSERT_EQ(reply.public_ports.size(), 1u);
  EXPECT_NE(reply.public_ports[0], 0);
  // The second client uses another port than the first, which shows that the ports share one table
  // and that each client is answered on its own.
  b.send(joinOf("peer-b", 2), commons::ip::to_address(ip, 3003));
  p_join_ice3_reply second;
  ASSERT_TRUE(b.receivePacket(second));
  // The list is in order of registration and includes the client that asked.
  EXPECT_EQ(second.peers, (std::vector<peer_id>{{"peer-a", 1}, {"peer-b", 2}}));

  p_stun_request3 req;
  req.resource = reply.resource;
  req.from_peer_id = "peer-a";
  req.to_peer_id = "peer-b";
  req.from_uid = 1;
  req.to_uid = 2;
  a.send(req, server);
  p_start_stun3 toA, toB;
  ASSERT_TRUE(a.receivePacket(toA));
  ASSERT_TRUE(b.receivePacket(toB));
  EXPECT_EQ(toA.remote_peer_id, "peer-b");
  EXPECT_EQ(toB.remote_peer_id, "peer-a");
  // Zero differs from the default of 200, so this shows that the option reached the packet.
  EXPECT_EQ(toA.rtt, 0u);
  // The first value of a repeated key stays; the given options replace the default.
  EXPECT_EQ(toB.options, (option_map{{1, "3"}, {2, "1"}}));

  // A quit is answered only once SIGUSR1 releases the held replies.
  p_quit_ice quit;
  quit.resource = reply.resource;
  quit.peer_id = "peer-a";
  quit.uid = 1;
  a.send(quit, server);
  // Silence can be shown only by waiting, so this wait is kept short instead of the full 20
  // seconds.
  EXPECT_TRUE(a.receive(300).empty());
  program.signal(SIGUSR1);
  p_quit_ice_reply quitReply;
  ASSERT_TRUE(a.receivePacket(quitReply));
  EXPECT_EQ(quitReply.peer_id, "peer-a");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST(IceStandinProgram, RefusesBadCommandLinesAndTakenPorts) {
  // In order: an address outside loopback, an IPv6 address, a negative number, a key that is no
  // number, an option without '=', the reserved code 0, an unknown option and a stray argument.
  // Each must end with status 2 before a port is opened.
  const std::vector<std::vector<std::string>> cases = {
      {"--address", "10.1.2.3"}, {"--address", "::1"},   {"--rtt", "-1"},    {"--option", "x=1"},
      {"--option", "1"},         {"--join-reply-code", "0"}, {"--no_such_option"}, {"stray"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
    IceProgram program(args);
    EXPECT_EQ(program.wait(), 2);
  }

  // One of the four ports already taken: the program says so and ends.
  const std::string ip = "127.0.96.63";
  // Holds 3002, so the program binds 3000 and 3001 and then fails at the third port. That gives
  // status 1, apart from the 2 for a bad command line.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_t taken = commons::ip::to_address(ip, 3002);
  ASSERT_EQ(0, ::bind(fd, &taken.sa, taken.length()));
  IceProgram program({"--address", ip});
  EXPECT_EQ(program.wait(), 1);
  ::close(fd);
}

}  // namespace
}  // namespace standin
}  // namespace tavro
