// The built stand-in program as a fail-over test runs it: its address line read through a pipe,
// then killed and started again at once on the same ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace tavro {
namespace standin {
namespace {

// A started stand-in; one a failed assertion left behind is killed and reaped, so that it holds
// no ports after the test.
struct Running {
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  Running(Running&& other) noexcept : pid(other.pid), out(other.out) {
    other.pid = -1;
    other.out = -1;
  }
  ~Running() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output
};

// Closes a descriptor when it goes.
struct HeldFd {
  ~HeldFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

Running spawnStandin(const std::vector<std::string>& args) {
  Running r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(STANDIN_PROGRAM));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&r.pid, STANDIN_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  r.out = fds[0];
  return r;
}

// The first output line starting with prefix, reading up to 20 s; empty when none came.
std::string readLine(int fd, const std::string& prefix) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      std::string line = text.substr(start, nl - start);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
      start = nl + 1;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return std::string();
}

int killAndWait(Running& r, int signal) {
  ::kill(r.pid, signal);
  int status = 0;
  ::waitpid(r.pid, &status, 0);
  r.pid = -1;
  return status;
}

// The wait status once the program has ended by itself, or -1 when it is still running after
// 20 s.
int waitForEnd(Running& r) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(r.pid, &status, WNOHANG) != r.pid) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(5000);
  }
  r.pid = -1;
  return status;
}

bool tcpConnects(uint16_t port, int* keep) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  if (ok && keep) {
    *keep = fd;
  } else {
    ::close(fd);
  }
  return ok;
}

TEST(StandinProgram, StartsAgainOnTheSamePortsRightAfterAKill) {
  Running first = spawnStandin({"--vocs-port", "0", "--vos-port", "0"});
  ASSERT_GT(first.pid, 0);
  std::string line = readLine(first.out, "lookup ");
  unsigned lookupPort = 0, mediaPort = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "lookup 127.0.0.1:%u media 127.0.0.1:%u", &lookupPort, &mediaPort), 2) << line;
  // A TCP link open at the kill leaves the server's side of it behind in the kernel.
  HeldFd held;
  ASSERT_TRUE(tcpConnects(static_cast<uint16_t>(lookupPort), &held.fd));
  int status = killAndWait(first, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status));

  Running second = spawnStandin({"--vocs-port", std::to_string(lookupPort), "--vos-port", std::to_string(mediaPort),
                                 "--vos-reorder", "5", "--vos-jitter-ms", "40", "--vos-loss-percent", "2.5",
                                 "--seed", "9"});
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(readLine(second.out, "lookup "), line);
  EXPECT_TRUE(tcpConnects(static_cast<uint16_t>(lookupPort), nullptr));
  status = killAndWait(second, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StandinProgram, RefusesBadImpairmentValues) {
  for (const char* bad : {"--vos-loss-percent=101", "--vos-loss-percent=x", "--vos-reorder=-1", "--seed=1e3"}) {
    Running r = spawnStandin({bad});
    ASSERT_GT(r.pid, 0);
    const int status = waitForEnd(r);
    ASSERT_NE(status, -1) << bad << " was taken";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
  }
}

}  // namespace
}  // namespace standin
}  // namespace tavro
