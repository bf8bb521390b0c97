// The report_standin program itself: command line, ready line, serving, stop on SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/report_protocol.h"
#include "standin_test_util.h"

// Handed to posix_spawn, so the program starts with the test's own environment.
extern char** environ;

namespace tavro {
namespace standin {
namespace {

using testing::TempDir;
using testing::waitForLine;

// The program with its standard output on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), REPORT_STANDIN_PROGRAM);
    std::vector<char*> argv;
    // The pointers lead into args, which must neither grow nor go away before posix_spawn returns;
    // the insert above therefore comes first.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    // Both ends close on exec, while the dup2 action below gives the child a copy on descriptor 1
    // without that flag. The child thus holds a write end and no read end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed just above, a read returns 0 once the program has ended,
    // so readUntil can stop before its deadline.
    out_ = fds[0];
  }
  ~Program() {
    // stop() sets pid_ to -1 once it has reaped the child, so a process number that may since have
    // been reused is not killed here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Standard output up to the first line containing `what`, waiting up to 20 s.
  std::string readUntil(const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text_.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // The short poll keeps the deadline checked while the program prints nothing.
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }

  // Exit status after a signal (or none), waiting up to 20 s; -1 when it did not end.
  int stop(int signal) {
    if (signal) ::kill(pid_, signal);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // A program killed by a signal gives 128 plus the signal's number: dying from an unhandled
        // SIGTERM (15) returns 143 and cannot pass for a clean exit with 0.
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

// Reads the digits after the first occurrence of the key, so "report=4001 lbs=4002" with "lbs="
// gives 4002. A missing key gives 0, which is why the test refuses 0 as a port.
uint16_t portAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(text.c_str() + at + key.size()));
}

TEST(ReportStandinProgram, ServesUntilSigterm) {
  TempDir dir;
  std::string log = dir.file("report.log");
  Program program({"--report_port", "0", "--lbs_port", "0", "--upload_port", "0", "--log_file", log, "--upload_dir",
                   dir.path(), "--ack_mode", "copies", "--ack_copies", "2", "--lbs_code", "9"});
  std::string ready = program.readUntil("\n");
  ASSERT_NE(ready.find("report_standin ready report="), std::string::npos) << ready;
  uint16_t reportPort = portAfter(ready, "report=");
  uint16_t lbsPort = portAfter(ready, "lbs=");
  ASSERT_NE(reportPort, 0);
  ASSERT_NE(lbsPort, 0);

  rtc::protocol::ReportHeader h;
  h.flags = 21;
  h.seq = 3;
  std::string payload = testing::bytes("15 DA 0F 0C DA 0F 00 00");
  commons::packer p;
  ASSERT_TRUE(rtc::protocol::packReportDatagram(p, h, payload.data(), payload.size()));
  testing::UdpPeer peer;
  ASSERT_TRUE(peer.sendTo(reportPort, std::string(p.buffer(), p.length())));
  // Waiting for this line fixes the order: copy 1 has been handled and left unanswered before copy
  // 2 goes out, so the datagram received next answers copy 2.
  ASSERT_FALSE(waitForLine(log, {"seq=3 flags=21 uri=1005 copy=1 ack=0"}).empty());
  ASSERT_TRUE(peer.sendTo(reportPort, std::string(p.buffer(), p.length())));
  EXPECT_EQ(peer.receive().size(), 20u);

  rtc::protocol::PJoinReq req;
  commons::packer r;
  req.pack(r);
  ASSERT_TRUE(peer.sendTo(lbsPort, std::string(r.buffer(), r.length())));
  EXPECT_EQ(testing::hexOf(peer.receive()), "0C 00 31 01 04 00 09 00 00 00 00 00");

  EXPECT_EQ(program.stop(SIGTERM), 0);
  EXPECT_FALSE(waitForLine(log, {"[standin] stopped"}).empty());
}

TEST(ReportStandinProgram, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--report_port", "70000"},
      {"--ack_mode", "sometimes"},
      {"--lbs_servers", "127.0.0.1:8000,not-an-address"},
      {"--lbs_empty", "--lbs_silent"},
      {"--no_such_option"},
      {"stray"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Program program(args);
    // No signal is sent: the program has to leave by itself with status 2. Had it begun to serve,
    // stop would return -1 after 20 s and the destructor would kill it.
    EXPECT_EQ(program.stop(0), 2);
  }
}

}  // namespace
}  // namespace standin
}  // namespace tavro
