// Loopback helpers for the report stand-in's tests: a temporary folder, a plain UDP peer,
// a minimal HTTP client and a log file reader that waits for a line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavro {
namespace standin {
namespace testing {

// Turns hex numbers separated by white space into raw bytes: "15 DA" gives two characters, 0x15
// and 0xDA. Text that is not a hex number makes std::stoi throw, which fails the test.
inline std::string bytes(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// The reverse of bytes(): upper case pairs with one space between them, and an empty text for
// empty data.
inline std::string hexOf(const std::string& data) {
  std::string out;
  // Room for a space, two digits and the closing zero.
  char b[4];
  // Taken as unsigned, since a negative char would be widened with its sign and 0xDA would print
  // as FFFFFFDA.
  for (unsigned char c : data) {
    std::snprintf(b, sizeof(b), out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array. If
    // it fails, path_ stays empty.
    char tmpl[] = "/tmp/report_standin_test_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code form does not throw on file system errors, as suits a destructor; the test on
    // path_ skips a folder that was never made.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, because the first copy destroyed would remove the folder under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing file gives no lines, so waitForLine can start polling before the log exists.
inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The first line of the file containing every one of `parts`, waiting for it up to 20 s;
// empty when none came.
inline std::string waitForLine(const std::string& path, const std::vector<std::string>& parts) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    // The whole file is read again in each round and the first match wins, including lines from
    // earlier in the test. Callers need parts that are unique to the line they mean.
    for (const std::string& line : readLines(path)) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::string();
}

// A UDP socket on 127.0.0.1 talking to the stand-in.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and several peers can exist side by
    // side.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool sendTo(uint16_t port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A datagram goes out whole or not at all, so any other count is a failure.
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(data.size());
  }
  // The next datagram, waiting up to 20 s; empty on time-out.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::string();
    return receiveNow();
  }
  // A datagram already queued, or empty.
  std::string receiveNow() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut.
    std::vector<char> buf(70000);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // Nothing queued, an error and a datagram without data all come back as empty.
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request over a fresh connection ("Connection: close"); status 0 when it failed.
inline HttpReply httpRequest(uint16_t port, const std::string& method, const std::string& path,
                             const std::string& contentType, const std::string& body) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each wait for data to 20 s; after that recv fails and ends the reading loop.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string response;
  // The reply is read until the server closes, which is why the request asks for "Connection:
  // close"; Content-Length in the reply is not looked at.
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The prefix is 9 characters long and atoi stops at the space after the number: "HTTP/1.1 404
  // Not Found" gives 404. Any other start leaves the status at 0.
  if (response.compare(0, 9, "HTTP/1.1 ") == 0) reply.status = std::atoi(response.c_str() + 9);
  size_t bodyAt = response.find("\r\n\r\n");
  if (bodyAt != std::string::npos) reply.body = response.substr(bodyAt + 4);
  return reply;
}

}  // namespace testing
}  // namespace standin
}  // namespace tavro
