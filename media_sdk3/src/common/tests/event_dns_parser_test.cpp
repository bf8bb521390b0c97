#include "common/event_dns_parser.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DNS_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DNS_TEST_LEAK_CHECK 1
#endif
#endif
#if DNS_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "checked_locks.h"
#include "common/event_engine.h"
#include "log_capture.h"
#include "loop_runner.h"
#include "temp_dir.h"

namespace tavro {
namespace commons {
namespace {

using libevent::event_engine;

// A DNS server on 127.0.0.1 made with libevent: "svc.test" has A records 0.0.0.0 and 192.0.2.7,
// "none.test" does not exist, "slow.test" is held until the test answers it.
class loopback_dns {
 public:
  explicit loopback_dns(event_engine& engine) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    evutil_make_socket_nonblocking(fd_);
    port_ = evdns_add_server_port_with_base(engine.base(), fd_, 0, &loopback_dns::on_request, this);
  }
  ~loopback_dns() {
    for (evdns_server_request* r : held_) evdns_server_request_drop(r);
    if (port_) evdns_close_server_port(port_);
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  int queries() const { return queries_; }
  size_t held() const { return held_.size(); }
  void answer_held() {
    for (evdns_server_request* r : held_) {
      add_svc_answer(r);
      evdns_server_request_respond(r, 0);
    }
    held_.clear();
  }

 private:
  static void add_svc_answer(evdns_server_request* req) {
    const char* name = req->questions[0]->name;
    uint32_t addrs[2];
    inet_pton(AF_INET, "0.0.0.0", &addrs[0]);
    inet_pton(AF_INET, "192.0.2.7", &addrs[1]);
    evdns_server_request_add_a_reply(req, name, 2, addrs, 60);
  }
  static void on_request(evdns_server_request* req, void* arg) {
    auto* self = static_cast<loopback_dns*>(arg);
    ++self->queries_;
    // The resolver mixes the letter case of its questions.
    std::string name = req->nquestions > 0 ? req->questions[0]->name : "";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "svc.test") {
      add_svc_answer(req);
      evdns_server_request_respond(req, 0);
    } else if (name == "slow.test") {
      self->held_.push_back(req);
    } else {
      evdns_server_request_respond(req, DNS_ERR_NOTEXIST);
    }
  }

  int fd_ = -1;
  evdns_server_port* port_ = nullptr;
  std::string address_;
  int queries_ = 0;
  std::vector<evdns_server_request*> held_;
};

class DnsParserTest : public ::testing::Test {
 protected:
  DnsParserTest() : engine_(false), server_(engine_) {
    // The system's name server is the loopback one (a configuration without any would add
    // libevent's fallback, 127.0.0.1:53).
    libevent::set_dns_config_file(dir_.write(
        "resolv.conf", "nameserver " + server_.address() + "\noptions timeout:2 attempts:2\n"));
    manager_.reset(new dns_parser_manager());
    manager_->set_parser_maker(&libevent::create_dns_parser);
    servers_.push_back(server_.address());
  }
  ~DnsParserTest() override {
    testing::run_for(engine_, 20);  // lets finished queries be freed
    manager_.reset();
    libevent::set_dns_config_file("/etc/resolv.conf");
  }

  bool resolve(void* requester, const std::string& host, const std::vector<std::string>* servers) {
    return resolve_then(requester, host, servers, [] {});
  }
  // As resolve, with `then` run inside the callback after the answer was recorded.
  bool resolve_then(void* requester, const std::string& host,
                    const std::vector<std::string>* servers, std::function<void()> then) {
    return manager_->create_parser(
        requester,
        [this, then](int error, const std::vector<std::string>& addresses) {
          ++answers_;
          error_ = error;
          addresses_ = addresses;
          then();
        },
        &engine_, host, servers, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0);
  }

  testing::temp_dir dir_;
  event_engine engine_;
  loopback_dns server_;
  std::unique_ptr<dns_parser_manager> manager_;
  std::vector<std::string> servers_;
  int answers_ = 0;
  int error_ = -1;
  std::vector<std::string> addresses_;
};

TEST_F(DnsParserTest, AnswerListDropsTheWildcardAddress) {
  testing::log_capture capture;
  int requester = 0;
  ASSERT_TRUE(resolve(&requester, "svc.test", &servers_));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return answers_ > 0; }, 30000));
  EXPECT_EQ(error_, 0);
  EXPECT_EQ(addresses_, std::vector<std::string>{"192.0.2.7"});
  EXPECT_TRUE(capture.contains("[dns] parsed ip 0.0.0.0"));
  EXPECT_TRUE(capture.contains("[dns] parsed ip 192.0.2.7"));
  EXPECT_FALSE(manager_->has_parser(&requester));
}

TEST_F(DnsParserTest, SecondQueryOfARequesterIsRefused) {
  int requester = 0;
  ASSERT_TRUE(resolve(&requester, "svc.test", &servers_));
  EXPECT_FALSE(resolve(&requester, "none.test", &servers_));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return answers_ > 0; }, 30000));
  testing::run_for(engine_, 100);
  EXPECT_EQ(answers_, 1);
  EXPECT_EQ(addresses_, std::vector<std::string>{"192.0.2.7"});
}

TEST_F(DnsParserTest, FailedResolutionGivesTheErrorAndNoAddresses) {
  int requester = 0;
  ASSERT_TRUE(resolve(&requester, "none.test", &servers_));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return answers_ > 0; }, 30000));
  EXPECT_NE(error_, 0);
  EXPECT_TRUE(addresses_.empty());
}

// libevent answers a cancelled request later and reaches the request's evdns base when it does:
// the query must still be there. The loop runs on after the cancel, with libevent's locks
// checked (checked_locks.cpp), so a freed evdns base shows as a use after free.
TEST_F(DnsParserTest, DestroyingTheHandleFirstGivesNoCallback) {
  ASSERT_TRUE(testing::checked_locks_installed());
  int requester = 0;
  ASSERT_TRUE(resolve(&requester, "slow.test", &servers_));
  auto handle = std::make_unique<dns_parser>(manager_.get(), &requester);
  EXPECT_TRUE(testing::run_until(engine_, [&] { return server_.held() > 0; }, 30000));
  handle.reset();
  EXPECT_FALSE(manager_->has_parser(&requester));
  server_.answer_held();
  testing::run_for(engine_, 300);
  EXPECT_EQ(answers_, 0);
}

TEST_F(DnsParserTest, ManagerEndsWithAQueryPending) {
  ASSERT_TRUE(testing::checked_locks_installed());
  int requester = 0;
  ASSERT_TRUE(resolve(&requester, "slow.test", &servers_));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return server_.held() > 0; }, 30000));
  manager_.reset();  // cancels the query; it frees itself when libevent lets it go
  server_.answer_held();
  testing::run_for(engine_, 300);
  EXPECT_EQ(answers_, 0);
}

// Shutdown: the manager ends with a query pending and its loop never turns again before the
// engine goes. libevent answers the cancellation only on a later turn, so the engine's end has
// to give it that turn; otherwise the query, its resolver and libevent's request stay allocated
// (LeakSanitizer reports them when the process ends).
TEST_F(DnsParserTest, QueryPendingWhenManagerAndEngineEndIsFreed) {
  auto engine = std::make_unique<event_engine>(false);
  auto manager = std::make_unique<dns_parser_manager>();
  manager->set_parser_maker(&libevent::create_dns_parser);
  int requester = 0;
  int answers = 0;
  ASSERT_TRUE(manager->create_parser(
      &requester, [&answers](int, const std::vector<std::string>&) { ++answers; }, engine.get(), "slow.test",
      &servers_, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0));
  ASSERT_TRUE(manager->has_parser(&requester));
  manager.reset();
  engine.reset();
  EXPECT_EQ(answers, 0);
#if DNS_TEST_LEAK_CHECK
  EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "the pending query outlived its engine";
#endif
}

// The requester's entry goes after its callback: asking again from inside the callback is
// refused like any second query; a callback that drops its handle first may ask again, and that
// new query is not taken for the old one.
TEST_F(DnsParserTest, CallbackMayAskAgainOnlyAfterDroppingItsHandle) {
  int requester = 0;
  bool again = true;
  bool registered = false;
  ASSERT_TRUE(resolve_then(&requester, "svc.test", &servers_, [&] {
    registered = manager_->has_parser(&requester);
    again = resolve(&requester, "svc.test", &servers_);
  }));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return answers_ > 0; }, 30000));
  EXPECT_TRUE(registered);
  EXPECT_FALSE(again);
  EXPECT_FALSE(manager_->has_parser(&requester));

  answers_ = 0;
  auto handle = std::make_unique<dns_parser>(manager_.get(), &requester);
  ASSERT_TRUE(resolve_then(&requester, "svc.test", &servers_, [&] {
    if (answers_ == 1) {
      handle.reset();
      again = resolve(&requester, "svc.test", &servers_);
    }
  }));
  EXPECT_TRUE(testing::run_until(engine_, [&] { return answers_ > 1; }, 30000));
  EXPECT_TRUE(again);
  EXPECT_EQ(answers_, 2);
  EXPECT_EQ(addresses_, std::vector<std::string>{"192.0.2.7"});
  EXPECT_FALSE(manager_->has_parser(&requester));
}

// A system configuration without a name server leaves libevent's own fallback (the local host),
// as libevent's name-server initialisation does; the query starts.
TEST_F(DnsParserTest, NoConfiguredNameServerFallsBackToTheLocalHost) {
  libevent::set_dns_config_file(dir_.write("resolv.conf", "options timeout:2 attempts:2\n"));
  testing::log_capture capture;
  int requester = 0;
  EXPECT_TRUE(resolve(&requester, "svc.test", nullptr));
  EXPECT_FALSE(capture.contains("[dns] cannot find dns server"));
  EXPECT_TRUE(manager_->has_parser(&requester));
  manager_->erase_handler(&requester);
  testing::run_for(engine_, 100);
  EXPECT_EQ(answers_, 0);
}

TEST_F(DnsParserTest, NumericHostIsAnsweredInsideTheCall) {
  int requester = 0;
  EXPECT_TRUE(resolve(&requester, "192.0.2.44", &servers_));
  EXPECT_EQ(answers_, 1);  // before create_parser returned
  EXPECT_EQ(addresses_, std::vector<std::string>{"192.0.2.44"});
  EXPECT_EQ(server_.queries(), 0);
  EXPECT_FALSE(manager_->has_parser(&requester));
}

TEST_F(DnsParserTest, QueriesThatCannotStart) {
  testing::log_capture capture;
  int requester = 0;
  EXPECT_FALSE(manager_->create_parser(&requester, [](int, const std::vector<std::string>&) {},
                                       nullptr, "svc.test", &servers_, AF_INET, SOCK_STREAM,
                                       IPPROTO_TCP, 0));
  EXPECT_TRUE(capture.contains("[dns] cannot create evdns for query"));
  EXPECT_FALSE(manager_->has_parser(&requester));

  dns_parser_manager no_maker;
  EXPECT_FALSE(no_maker.create_parser(&requester, [](int, const std::vector<std::string>&) {}, &engine_, "svc.test",
                                      &servers_, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0));
  testing::run_for(engine_, 50);
  EXPECT_EQ(answers_, 0);
}

}  // namespace
}  // namespace commons
}  // namespace tavro
