// Answers of a name server, as the RTC stack's DNS parser receives them: a query for
// "media.example.com" goes through dns_parser_manager and libevent's resolver to a loopback
// socket that answers with the fuzz input (its first two bytes replaced by the query's id). The
// addresses handed to the requester are valid address texts of the family asked for, the
// wildcard IPv4 address never among them; an answer the resolver ignores leaves the query
// pending, and it is cancelled without a callback.
//
// Input: byte 0 picks the family (bit 0: IPv6); the rest is the DNS answer message.
#include <arpa/inet.h>
#include <event2/event.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/event_dns_parser.h"
#include "common/event_engine.h"
#include "common/ip.h"
#include "fuzz_support.h"

namespace {

using namespace tavro::commons;

struct dns_fixture {
  libevent::event_engine engine{false};
  dns_parser_manager manager;
  int server = -1;
  std::vector<std::string> servers;
  std::string config;

  dns_fixture() {
    manager.set_parser_maker(&libevent::create_dns_parser);
    server = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0, "bind");
    socklen_t len = sizeof(a);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    servers.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    // The loopback server is the system's only name server (without one libevent would ask
    // 127.0.0.1:53 first), and the caller names it too.
    char path[] = "/tmp/tavro-fuzz-resolv-XXXXXX";
    const int fd = mkstemp(path);
    FUZZ_CHECK(fd >= 0, "no resolver configuration file");
    const std::string text = "nameserver " + servers[0] + "\noptions timeout:5 attempts:1\n";
    FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
    ::close(fd);
    config = path;
    libevent::set_dns_config_file(config);
  }

  void turn() { event_base_loop(engine.base(), EVLOOP_NONBLOCK); }
};

dns_fixture* g_fixture;

bool valid_text(const std::string& text, int family) {
  unsigned char buf[16];
  return inet_pton(family, text.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fixture = new dns_fixture();
  std::atexit([] { ::unlink(g_fixture->config.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  dns_fixture& f = *g_fixture;
  const int family = (data[0] & 1) ? AF_INET6 : AF_INET;
  int requester = 0;
  int answers = 0;
  std::vector<std::string> addresses;
  int error = -1;
  const bool started = f.manager.create_parser(
      &requester,
      [&](int e, const std::vector<std::string>& list) {
        ++answers;
        error = e;
        addresses = list;
      },
      &f.engine, "media.example.com", &f.servers, family, SOCK_STREAM, IPPROTO_TCP, 0);
  FUZZ_CHECK(started, "the query did not start");

  // The resolver's question, and the input as its answer.
  unsigned char query[512];
  sockaddr_storage from{};
  socklen_t from_len = sizeof(from);
  ssize_t n = -1;
  for (int tries = 0; tries < 200 && n < 0; ++tries) {
    n = ::recvfrom(f.server, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      f.turn();
      pollfd p{f.server, POLLIN, 0};
      ::poll(&p, 1, 5);
    }
  }
  FUZZ_CHECK(n >= 2, "no query reached the loopback name server");
  std::vector<unsigned char> answer(data + 1, data + size);
  if (answer.size() >= 2) {
    answer[0] = query[0];
    answer[1] = query[1];
  }
  ::sendto(f.server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  for (int i = 0; i < 4 && answers == 0; ++i) f.turn();

  if (answers == 0) {
    // Ignored or not final (a retry, a search suffix): given up as the requester's handle does.
    f.manager.erase_handler(&requester);
  } else {
    FUZZ_CHECK(answers == 1, "%d answers to one query", answers);
    FUZZ_CHECK(error != 0 || !f.manager.has_parser(&requester), "answered query still registered");
    if (error != 0) FUZZ_CHECK(addresses.empty(), "addresses with error %d", error);
    for (const std::string& a : addresses) {
      FUZZ_CHECK(valid_text(a, family), "address \"%s\" of family %d", a.c_str(), family);
      FUZZ_CHECK(a != "0.0.0.0", "the wildcard address was handed out");
    }
  }
  FUZZ_CHECK(!f.manager.has_parser(&requester), "query left registered");
  // Questions the resolver sent meanwhile (retries, search suffixes) are not answered.
  while (::recv(f.server, query, sizeof(query), 0) >= 0) {
  }
  f.turn();  // frees finished queries
  return 0;
}
