// The configuration server's stand-in over loopback, its documents read back without the client's
// decoder: Thrift's own compact reader, the XOR and zlib's uncompress.
#include "policy/policy_standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "main/rtc_config.h"
#include "temp_dir.h"

namespace tavro {
namespace standin {
namespace {

struct RawAnswer {
  int status = 0;
  std::string body;
};

// Sends one GET over a plain socket and collects bytes until the server closes, so the target
// reaches the server exactly as written, ".." included, with no client library to normalise it.
RawAnswer rawGet(uint16_t port, const std::string& target, const std::string& host) {
  RawAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return answer;
  }
  // "Connection: close" makes the server end the connection after its answer. The read loop
  // depends on that, because it takes the end of the stream as the end of the body and does not
  // look at Content-Length.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 30 seconds bound each wait for data, not the whole answer. On a timeout the loop ends
    // and whatever has arrived is parsed.
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The prefix is 9 characters long and atoi stops at the space after the code, so "HTTP/1.1 404
  // Not Found" gives 404.
  if (got.compare(0, 9, "HTTP/1.1 ") == 0) answer.status = std::atoi(got.c_str() + 9);
  const size_t end = got.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = got.substr(end + 4);
  return answer;
}

// Field 1 (i32 version) and field 2 (binary params) with Thrift's own protocol reader.
bool readWithThrift(const std::string& body, int32_t& version, std::string& params) {
  using namespace apache::thrift;
  // The buffer reads straight from body's memory without a copy, so body must outlive it. The
  // const_cast is there because the constructor takes a non-const pointer; nothing is written
  // through it.
  auto buffer = std::make_shared<transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(body.data())), static_cast<uint32_t>(body.size()));
  protocol::TCompactProtocol p(buffer);
  std::string name;
  p.readStructBegin(name);
  bool haveParams = false;
  for (;;) {
    protocol::TType type;
    int16_t id;
    p.readFieldBegin(name, type, id);
    // The stop marker has no field end of its own, so the loop leaves before readFieldEnd.
    if (type == protocol::T_STOP) break;
    if (id == 1 && type == protocol::T_I32) {
      p.readI32(version);
    } else if (id == 2 && type == protocol::T_STRING) {
      p.readBinary(params);
      haveParams = true;
    } else {
      // An unknown field still has to be consumed, or the next readFieldBegin would start in the
      // middle of its value.
      p.skip(type);
    }
    p.readFieldEnd();
  }
  p.readStructEnd();
  // Only the params field is required. A missing version leaves the caller's variable as it was,
  // which is why the test starts it at -1.
  return haveParams;
}

std::string inflate(const std::string& packed) {
  // uncompress takes length as the room available, here 65536 bytes, and sets it to the size
  // written. Data that would need more room fails and comes back as an empty string, like damaged
  // data.
  std::string out(1 << 16, '\0');
  uLongf length = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK) {
    return std::string();
  }
  out.resize(length);
  return out;
}

class PolicyStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((root_.path() + "/profile").c_str(), 0755);
    ::mkdir((root_.path() + "/profile/policy").c_str(), 0755);
    ::mkdir((root_.path() + "/profile/policy/global").c_str(), 0755);
    root_.write("profile/policy/global/default.json", kJson);
    // Port 0 asks the system for a free port, so tests can run side by side; they read the real
    // one from port().
    standin_ = std::make_unique<PolicyStandin>(0, root_.path(), root_.path() + "/standin.log");
    ASSERT_EQ(0, standin_->start());
  }

  static constexpr const char* kJson = "{\"configVersion\":3,\"rtc.report_level\":2}";
  commons::testing::temp_dir root_;
  // Declared after root_ so that it is destroyed first, while the folder with its documents and
  // log still exists.
  std::unique_ptr<PolicyStandin> standin_;
};

TEST_F(PolicyStandinTest, DocumentReadsBackWithThriftXorAndZlib) {
  const RawAnswer a = rawGet(standin_->port(), "/profile/policy/global/default.apf", "config.example");
  ASSERT_EQ(200, a.status);
  int32_t version = -1;
  std::string params;
  ASSERT_TRUE(readWithThrift(a.body, version, params));
  EXPECT_EQ(3, version);
  // The XOR is the outer layer, so it has to be undone before zlib can recognise the stream.
  for (char& c : params) c = static_cast<char>(static_cast<uint8_t>(c) ^ rtc::endpoints::kPolicyXorKey);
  EXPECT_EQ(kJson, inflate(params));

  ASSERT_EQ(1u, standin_->requests().size());
  EXPECT_EQ("/profile/policy/global/default.apf", standin_->requests()[0].uri);
  EXPECT_EQ("config.example", standin_->requests()[0].host);
}

// The four targets fail for different reasons: no JSON file behind the path, the wrong suffix, a
// ".." in the path, and a prefix outside the policy folder. The third would name an existing
// document if its ".." were resolved.
TEST_F(PolicyStandinTest, MissingAndForbiddenPathsAre404AndHooksTakeOver) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/profile/policy/vendor/1.apf", 404},
      {"/profile/policy/global/default.json", 404},
      {"/profile/policy/../policy/global/default.apf", 404},
      {"/other/default.apf", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, rawGet(standin_->port(), c.target, "h").status) << c.target;

  standin_->setStatus(503);
  EXPECT_EQ(503, rawGet(standin_->port(), "/profile/policy/global/default.apf", "h").status);
  // The status goes back to 0 first, because a set status would hide the oversized body.
  standin_->setStatus(0);
  standin_->setOversized(true);
  const RawAnswer big = rawGet(standin_->port(), "/profile/policy/global/default.apf", "h");
  EXPECT_EQ(200, big.status);
  EXPECT_EQ(PolicyStandin::kOversizedBody, big.body.size());
}

// Runs the real program as a child process and checks its contract with a caller: the ready line
// with the bound port, an answer on that port, and exit code 0 after SIGTERM.
TEST(PolicyStandinProgram, ServesOnTheGivenPort) {
  commons::testing::temp_dir dir;
  int out[2];
  ASSERT_EQ(0, ::pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, where the ready line is read.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string root = dir.path();
  const char* argv[] = {POLICY_STANDIN_PROGRAM, "--port", "0", "--root", root.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, POLICY_STANDIN_PROGRAM, &actions, nullptr, const_cast<char* const*>(argv), environ));
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The line is read byte by byte up to its newline. The parent's copy of the write end is closed
  // by now, so a child that exits early gives end of file here and not an endless wait.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line.push_back(c);
  unsigned port = 0;
  EXPECT_EQ(1, std::sscanf(line.c_str(), "policy_standin ready port=%u", &port)) << line;
  // The root folder is empty, so 404 is the right answer and still shows that the server is up.
  // Without a parsed port there is nothing to ask.
  if (port != 0) EXPECT_EQ(404, rawGet(static_cast<uint16_t>(port), "/profile/policy/global/default.apf", "h").status);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // A child killed by the signal itself would fail WIFEXITED, so this shows that SIGTERM was taken
  // by sigwait and main returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace standin
}  // namespace tavro
