#include "call_engine/vocs_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "call_engine/tests/fake_vocs_call_context.h"
#include "call_engine/tests/log_lines.h"
#include "common/city_hash.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "common/tests/loop_runner.h"
#include "vocs/vocs_standin.h"

namespace tavro {
namespace rtc {
namespace {

using commons::ip::sockaddr_t;
using commons::testing::run_for;
using commons::testing::run_until;
using standin::VocsStandin;
using standin::VocsStandinConfig;
using standin::VocsStandinHooks;

constexpr int kDeadlineMs = 20000;
const char kKey[] = "channel-key-for-tests";

// A lookup event copied out of its emission, with the time it came.
struct SeenEvent {
  signal::VocsEventData data;
  bool hasServer = false;
  sockaddr_t server;
  std::vector<sockaddr_t> timeoutServers;
  std::chrono::steady_clock::time_point at;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t countOf(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// Loopback lookup servers on 127.0.0.1, 127.0.0.2, ... sharing one port number, so that one
// "rtc.vocs_port" reaches them all.
class StandinGroup {
 public:
  explicit StandinGroup(size_t count, VocsStandinHooks hooks = VocsStandinHooks()) {
    for (int attempt = 0; attempt < 10 && standins_.size() != count; ++attempt) {
      standins_.clear();
      uint16_t port = 0;
      for (size_t i = 0; i < count; ++i) {
        VocsStandinConfig config;
        config.address = "127.0.0." + std::to_string(i + 1);
        config.port = port;
        config.logPath = logPath(i);
        config.hooks = hooks;
        auto s = std::make_unique<VocsStandin>(config);
        if (s->start() != 0) break;
        port = s->port();
        standins_.push_back(std::move(s));
      }
    }
  }
  ~StandinGroup() {
    for (size_t i = 0; i < standins_.size(); ++i) std::remove(logPath(i).c_str());
  }
  bool ok(size_t count) const { return standins_.size() == count; }
  VocsStandin& operator[](size_t i) { return *standins_[i]; }
  uint16_t port() const { return standins_.front()->port(); }
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < standins_.size(); ++i) out.push_back("127.0.0." + std::to_string(i + 1));
    return out;
  }
  size_t totalRequests() const {
    size_t n = 0;
    for (const auto& s : standins_) n += s->requestCount();
    return n;
  }
  std::string log(size_t i) const { return readFile(logPath(i)); }

 private:
  std::string logPath(size_t i) const {
    return "/tmp/vocs_client_test_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)) +
           "_" + std::to_string(i) + ".log";
  }
  std::vector<std::unique_ptr<VocsStandin>> standins_;
};

// A lookup client on a thin call, connected to the call's signals as the VOS controller does.
class Lookup : public sigslot::has_slots<sigslot::thread::st> {
 public:
  Lookup() {
    // Debug lines on, for "job done".
    commons::log_config::set_log_filters(0x80F);
  }

  void configure(const StandinGroup& group) {
    call.vocs = group.hosts();
    call.vocsPortValue = group.port();
  }

  void make() {
    signals.vocsEventSignal.connect(this, &Lookup::onEvent);
    IVocsClient::Context context;
    context.join_channel = &signals.joinChannelSignal;
    context.refresh_vos_list = &signals.refreshVosListSignal;
    context.vocs_event = &signals.vocsEventSignal;
    context.find_vos = &signals.startEchoTestSignal;
    context.network_changed = &signals.networkChangeSignal;
    client = std::make_unique<VocsClient>(call, std::move(context));
  }

  // Raises the join signal; returns when the first pass has run.
  void join(uint32_t uid = 0) {
    protocol::CmdJoinChannel cmd;
    cmd.joinTs = commons::steady_now_ms();
    cmd.channelKey = kKey;
    cmd.channelName = call.channel;
    cmd.uid = uid;
    joinedAt = std::chrono::steady_clock::now();
    signals.joinChannelSignal.emit(cmd);
  }

  bool runUntil(const std::function<bool()>& done, int ms = kDeadlineMs) { return run_until(call.engine, done, ms); }
  bool waitForEvents(size_t n) {
    return runUntil([&] { return events.size() >= n; });
  }
  // Runs until the client has ended its timer (the tick after the lookup was done).
  bool waitForJobDone() {
    return runUntil([&] { return !client->hasTimer(); });
  }

  void onEvent(const signal::VocsEventData& e) {
    SeenEvent seen;
    seen.data = e;
    seen.data.server = nullptr;
    seen.data.timeout_servers = nullptr;
    if (e.server) {
      seen.hasServer = true;
      seen.server = *e.server;
    }
    if (e.timeout_servers) seen.timeoutServers.assign(e.timeout_servers->begin(), e.timeout_servers->end());
    seen.at = std::chrono::steady_clock::now();
    events.push_back(std::move(seen));
  }

  testing::log_lines logs;
  testing::FakeVocsCallContext call;
  CallSignalCollection signals;
  std::unique_ptr<VocsClient> client;
  std::vector<SeenEvent> events;
  std::chrono::steady_clock::time_point joinedAt;
};

TEST(VocsClient, JoinGivesOneGoodEventWithTheStandinsChannelAndTicket) {
  StandinGroup group(1);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.usePortAllocator();
  lookup.make();
  lookup.join();
  ASSERT_TRUE(lookup.waitForEvents(1));
  ASSERT_TRUE(lookup.waitForJobDone());
  run_for(lookup.call.engine, 300);  // the reaper frees the ended timer meanwhile

  ASSERT_EQ(lookup.events.size(), 1u);
  const SeenEvent& e = lookup.events[0];
  EXPECT_EQ(e.data.code, 0u);
  EXPECT_EQ(e.data.server_code, 0u);
  EXPECT_EQ(e.data.cid, standin::cidFor(lookup.call.channel));
  ASSERT_TRUE(e.hasServer);
  EXPECT_EQ(commons::ip::to_string(e.server), "127.0.0.1:" + std::to_string(group.port()));
  EXPECT_EQ(e.data.success_count, 1u);
  EXPECT_EQ(e.data.wan_ip, "127.0.0.1");
  EXPECT_FALSE(e.data.multi_ip);

  ASSERT_EQ(e.data.vos_list.size(), 1u);
  EXPECT_EQ(e.data.vos_list[0].ip, "127.0.0.1");
  EXPECT_EQ(e.data.vos_list[0].port, 4001);
  standin::TicketClaims claims;
  ASSERT_TRUE(standin::verifyTicket(group[0].ticketKey(), e.data.vos_list[0].ticket, &claims));
  EXPECT_NE(e.data.join_info_id, 0u);
  EXPECT_EQ(e.data.join_info_id, claims.joinInfoId);
  EXPECT_EQ(e.data.uid, claims.uid);
  EXPECT_NE(e.data.uid, 0u);
  EXPECT_EQ(lookup.call.joinInfo, claims.joinInfoId);
  EXPECT_NE(lookup.call.serverTs, 0u);
  EXPECT_EQ(lookup.client->channelInfo().uid, e.data.uid);  // later requests carry it

  // Exactly one create-channel request, over UDP (a port range rules out the TCP fall-back).
  ASSERT_EQ(group[0].requestCount(), 1u);
  const auto request = group[0].requests()[0];
  EXPECT_EQ(request.uri, 42);
  EXPECT_EQ(request.transport, 'u');
  EXPECT_EQ(request.key, kKey);
  EXPECT_EQ(request.channelName, lookup.call.channel);
  EXPECT_EQ(group[0].tcpConnections(), 0u);
  std::string log = group.log(0);
  EXPECT_EQ(countOf(log, "uri 42 create channel '" + lookup.call.channel + "' key " +
                             std::to_string(sizeof(kKey) - 1) + " bytes"),
            1u);
  EXPECT_EQ(log.find(kKey), std::string::npos);  // the key itself is never written
  EXPECT_EQ(lookup.logs.with("[vocs] job done, timer canceled").size(), 1u);
  EXPECT_EQ(lookup.logs.with(kKey).size(), 0u);
}

TEST(VocsClient, LookupModeSetsHowManyServersAreAskedAtOnce) {
  struct Case {
    int mode;
    size_t asked;
  };
  for (const Case& c : {Case{2, 3}, Case{1, 1}}) {
    SCOPED_TRACE(c.mode);
    StandinGroup group(3);
    ASSERT_TRUE(group.ok(3));
    Lookup lookup;
    lookup.configure(group);
    lookup.call.usePortAllocator();
    lookup.call.state = c.mode;
    lookup.make();
    lookup.join();
    ASSERT_TRUE(lookup.waitForEvents(c.asked));
    ASSERT_TRUE(lookup.waitForJobDone());
    EXPECT_EQ(group.totalRequests(), c.asked);
    ASSERT_EQ(lookup.events.size(), c.asked);
    // Every asked server's good answer counts, also after the first one.
    for (size_t i = 0; i < c.asked; ++i) {
      EXPECT_EQ(lookup.events[i].data.code, 0u);
      EXPECT_EQ(lookup.events[i].data.success_count, i + 1);
    }
  }
}

// Every lookup server also stands in the list as its twin of the other family, which a pass
// never selects: fewer servers than the mode asks at once is no failure. A pass that asked all
// there are, and got its answers, logs no warning or error of its own.
TEST(VocsClient, PassThatAskedEveryServerOfItsFamilyEndsWithoutAFailure) {
  for (size_t servers : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(servers);
    StandinGroup group(servers);
    ASSERT_TRUE(group.ok(servers));
    Lookup lookup;
    lookup.configure(group);
    lookup.call.usePortAllocator();
    lookup.call.state = 2;
    lookup.make();
    lookup.join();
    ASSERT_TRUE(lookup.waitForEvents(servers));
    ASSERT_TRUE(lookup.waitForJobDone());
    EXPECT_EQ(group.totalRequests(), servers);
    std::vector<std::string> complaints;
    for (const auto& l : lookup.logs.all()) {
      // Only the lookup's lines: a port taken by a test running beside this one is no concern.
      if ((l.level & (commons::log_warning | commons::log_error)) && l.text.compare(0, 6, "[vocs]") == 0) {
        complaints.push_back(l.text);
      }
    }
    EXPECT_TRUE(complaints.empty()) << ::testing::PrintToString(complaints);
  }
}

TEST(VocsClient, SilentServerTimesOutAndTheNextServerIsAsked) {
  StandinGroup group(3);
  ASSERT_TRUE(group.ok(3));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.state = 1;
  lookup.make();
  // The first server chosen is the last one configured (new servers go to the front).
  VocsStandinHooks silent;
  silent.silentUdp = true;
  group[2].setHooks(silent);
  lookup.join();
  ASSERT_TRUE(lookup.waitForEvents(2));

  const SeenEvent& timeout = lookup.events[0];
  EXPECT_EQ(timeout.data.code, 104u);
  EXPECT_FALSE(timeout.hasServer);
  EXPECT_EQ(timeout.data.elapsed, 0u);
  EXPECT_EQ(timeout.data.cid, 0u);
  ASSERT_EQ(timeout.timeoutServers.size(), 1u);
  EXPECT_EQ(commons::ip::to_string(timeout.timeoutServers[0]), "127.0.0.3:" + std::to_string(group.port()));
  // 2000 ms on the client's millisecond clock: more than 1999 ms of real time.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::microseconds>(timeout.at - lookup.joinedAt).count(), 1999000);
  EXPECT_EQ(lookup.logs.with("[vocs] waiting for response timeout, size 1").size(), 1u);

  // The pass of the same tick asked the next idle server, which answered.
  EXPECT_EQ(lookup.events[1].data.code, 0u);
  EXPECT_EQ(commons::ip::to_string(lookup.events[1].server), "127.0.0.2:" + std::to_string(group.port()));
  EXPECT_EQ(group[2].requestCount(), 1u);
  EXPECT_EQ(group[1].requestCount(), 1u);
  EXPECT_EQ(group[0].requestCount(), 0u);
}

TEST(VocsClient, RefusalCode7BacksOffAndStopsTheLookup) {
  VocsStandinHooks hooks;
  hooks.answerCode = 7;
  StandinGroup group(1, hooks);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.usePortAllocator();
  lookup.make();
  lookup.join();
  ASSERT_TRUE(lookup.waitForEvents(1));
  const SeenEvent& e = lookup.events[0];
  EXPECT_EQ(e.data.code, 102u);
  EXPECT_EQ(e.data.server_code, 7u);
  EXPECT_TRUE(e.data.vos_list.empty());
  EXPECT_EQ(lookup.logs
                .with("[vocs] 127.0.0.1:" + std::to_string(group.port()) +
                      " is reported failure, and will be disabled for 4000 ms")
                .size(),
            1u);
  EXPECT_EQ(lookup.call.state, 3);
  EXPECT_TRUE(lookup.client->busy());

  // Lookup mode 3: every pass fails at once, the timer's included, and nothing is sent.
  EXPECT_EQ(lookup.client->onRefreshVosList(), -20);
  run_for(lookup.call.engine, 2500);
  EXPECT_EQ(group.totalRequests(), 1u);
  EXPECT_GE(lookup.logs.with("[vocs] no lookup allowed in lookup mode 3").size(), 2u);
  EXPECT_EQ(lookup.events.size(), 1u);

  // A renewed channel key allows one request at a time again; the next tick asks with it.
  lookup.call.renewHandler(kKey);
  EXPECT_EQ(lookup.logs.with("[vocs] dynamic key is not updated").size(), 1u);
  EXPECT_EQ(lookup.call.state, 3);
  group[0].setHooks(VocsStandinHooks());
  run_for(lookup.call.engine, 4100);  // past the 4000 ms back-off
  lookup.call.renewHandler("renewed-key");
  EXPECT_EQ(lookup.call.state, 1);
  ASSERT_TRUE(lookup.waitForEvents(2));
  EXPECT_EQ(lookup.events[1].data.code, 0u);
  ASSERT_EQ(group[0].requestCount(), 2u);
  EXPECT_EQ(group[0].requests()[1].key, "renewed-key");
}

TEST(VocsClient, AnswerCodesMapToEventCodes) {
  struct Case {
    uint32_t serverCode;
    bool withoutVos;
    uint32_t event;
    int modeAfter;
  };
  const Case cases[] = {{5, false, 101, 3},  {11, false, 101, 3}, {10, false, 109, 3}, {13, false, 109, 3},
                        {9, false, 110, 3},  {12, false, 110, 3}, {42, false, 105, 3}, {0, true, 103, 1}};
  StandinGroup group(1);
  ASSERT_TRUE(group.ok(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverCode);
    VocsStandinHooks hooks;
    hooks.answerCode = c.serverCode;
    hooks.withoutVos = c.withoutVos;
    group[0].setHooks(hooks);
    Lookup lookup;
    lookup.configure(group);
    lookup.call.state = 1;
    lookup.make();
    lookup.join();
    ASSERT_TRUE(lookup.waitForEvents(1));
    EXPECT_EQ(lookup.events[0].data.code, c.event);
    EXPECT_EQ(lookup.events[0].data.server_code, c.serverCode);
    EXPECT_EQ(lookup.call.state, c.modeAfter);
    EXPECT_EQ(lookup.call.joinInfo, 0u);
    // The server is backed off either way.
    EXPECT_EQ(lookup.logs.with("is reported failure, and will be disabled for 4000 ms").size(), 1u);
  }
}

TEST(VocsClient, OnlyAGoodCreateChannelAnswerMarksTheChannelCreatedWithItsTicket) {
  struct Case {
    uint32_t serverCode;
    bool withoutVos;
    bool configuredVos;
    bool created;
  };
  const Case cases[] = {{0, false, false, true}, {0, false, true, true}, {5, false, false, false},
                        {0, true, false, false}};
  StandinGroup group(1);
  ASSERT_TRUE(group.ok(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.serverCode << (c.withoutVos ? " without VOS" : "")
                                    << (c.configuredVos ? " configured VOS" : ""));
    VocsStandinHooks hooks;
    hooks.answerCode = c.serverCode;
    hooks.withoutVos = c.withoutVos;
    group[0].setHooks(hooks);
    Lookup lookup;
    lookup.configure(group);
    lookup.call.state = 1;
    if (c.configuredVos) lookup.call.vos = {"127.0.0.9"};
    lookup.make();
    lookup.join();
    ASSERT_TRUE(lookup.waitForEvents(1));
    const auto& list = lookup.events[0].data.vos_list;
    if (!c.created) {
      EXPECT_EQ(lookup.call.channelCreated, -1);
      EXPECT_EQ(lookup.call.vosTicket, "");
      continue;
    }
    EXPECT_EQ(lookup.call.channelCreated, 1);
    ASSERT_FALSE(list.empty());
    ASSERT_FALSE(list[0].ticket.empty());
    // The ticket the first media server is offered: the server's own, or the client's for a
    // configured list.
    EXPECT_EQ(lookup.call.vosTicket, list[0].ticket);
    if (c.configuredVos) {
      EXPECT_EQ(lookup.call.vosTicket, protocol::makeLoginTicket(lookup.call.joinInfo, lookup.call.channel));
    } else {
      EXPECT_TRUE(standin::verifyTicket(group[0].ticketKey(), lookup.call.vosTicket, nullptr));
    }
  }
}

TEST(VocsClient, TcpFallBackCarriesTheSameRequestAndItsAnswerEndsTheLink) {
  VocsStandinHooks hooks;
  hooks.silentUdp = true;
  StandinGroup group(1, hooks);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.make();  // lookup mode 2, no port range, no proxy
  lookup.join();
  ASSERT_TRUE(lookup.client->hasTcpLink());
  ASSERT_TRUE(lookup.waitForEvents(1));
  // The good answer came over the link itself and ended it from inside its own read callback.
  EXPECT_FALSE(lookup.client->hasTcpLink());
  const SeenEvent& e = lookup.events[0];
  EXPECT_EQ(e.data.code, 0u);
  EXPECT_EQ(commons::ip::to_string(e.server), "127.0.0.1:" + std::to_string(group.port()));
  ASSERT_EQ(e.data.vos_list.size(), 1u);
  standin::TicketClaims claims;
  EXPECT_TRUE(standin::verifyTicket(group[0].ticketKey(), e.data.vos_list[0].ticket, &claims));
  EXPECT_EQ(e.data.join_info_id, claims.joinInfoId);
  EXPECT_EQ(lookup.logs.with("[vocs/t] **responsed from").size(), 1u);

  auto requests = group[0].requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(group[0].requestCount(42, 'u'), 1u);
  EXPECT_EQ(group[0].requestCount(42, 't'), 1u);
  EXPECT_EQ(requests[0].key, requests[1].key);
  EXPECT_EQ(requests[0].channelName, requests[1].channelName);
  EXPECT_EQ(requests[0].uid, requests[1].uid);

  // The tick after: job done, the timer ends inside its own callback; both are freed later.
  ASSERT_TRUE(lookup.waitForJobDone());
  run_for(lookup.call.engine, 300);
  EXPECT_EQ(lookup.events.size(), 1u);
}

TEST(VocsClient, AnswersFromServersNotAskedAreDropped) {
  VocsStandinHooks hooks;
  hooks.answerFromSecondPort = true;
  StandinGroup group(1, hooks);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.state = 1;
  lookup.make();
  lookup.join();
  std::string dropped =
      "[vocs/u] dropped uri 43 from 127.0.0.1:" + std::to_string(group[0].secondPort()) + ": no request pending there";
  ASSERT_TRUE(lookup.runUntil([&] { return !lookup.logs.with(dropped).empty(); }));
  // Not taken: no event, the join-info id and the lookup mode untouched; the request times out.
  EXPECT_TRUE(lookup.events.empty());
  EXPECT_EQ(lookup.call.joinInfo, 0u);
  ASSERT_TRUE(lookup.waitForEvents(1));
  EXPECT_EQ(lookup.events[0].data.code, 104u);
}

TEST(VocsClient, SecondPublicAddressAsksForAnotherPassOnlyForAnotherUid) {
  struct Case {
    uint32_t callUid;
    size_t requests;
  };
  const uint32_t joinUid = 4242;
  for (const Case& c : {Case{joinUid, 1}, Case{7, 2}}) {
    SCOPED_TRACE(c.callUid);
    StandinGroup group(1);
    ASSERT_TRUE(group.ok(1));
    Lookup lookup;
    lookup.configure(group);
    lookup.call.state = 1;
    lookup.call.uidValue = c.callUid;
    lookup.make();
    lookup.client->updateWanIp("203.0.113.7", IVocsClient::WAN_IP_VOS);
    lookup.join(joinUid);
    ASSERT_TRUE(lookup.waitForEvents(c.requests));
    ASSERT_TRUE(lookup.waitForJobDone());
    EXPECT_TRUE(lookup.events[0].data.multi_ip);
    EXPECT_EQ(lookup.events[0].data.uid, joinUid);
    ASSERT_EQ(group[0].requestCount(42), c.requests);
    if (c.requests == 2) {
      auto second = group[0].requests()[1];
      ASSERT_EQ(second.detail.count(protocol::kVocsDetailAddressList), 1u);
      EXPECT_EQ(second.detail[protocol::kVocsDetailAddressList],
                "{\"vocs_ip\":[\"127.0.0.1\"],\"vos_ip\":[\"203.0.113.7\"]}");
      // Its answer acknowledged the list.
      EXPECT_FALSE(lookup.events[1].data.multi_ip);
      EXPECT_FALSE(lookup.client->isRefreshNeeded());
    } else {
      EXPECT_TRUE(lookup.client->isRefreshNeeded());
    }
  }
}

// A lookup server scripted by the test: a plain UDP socket on 127.0.0.1 that hands over the
// requests it got and sends back whatever frame the test builds, from the port that was asked.
class ScriptedServer {
 public:
  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ScriptedServer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The next request, if one has come; remembers who sent it.
  bool take(std::string& frame) {
    char buf[2048];
    socklen_t len = sizeof(client_);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client_), &len);
    if (n <= 0) return false;
    frame.assign(buf, static_cast<size_t>(n));
    return true;
  }
  template <typename P>
  void answer(const P& p) {
    commons::packer k;
    p.pack(k);
    ::sendto(fd_, k.buffer(), k.length(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof(client_));
  }
  // Aims later answers at the client another server heard from: a host the client never asked.
  void aimAtClientOf(const ScriptedServer& other) { client_ = other.client_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in client_{};
};

// Makes the client of a joining call whose only lookup server is the scripted one; true once
// that server has its request, so its answers reach the client.
bool joinThrough(Lookup& lookup, ScriptedServer& server) {
  lookup.call.vocs = {"127.0.0.1"};
  lookup.call.vocsPortValue = server.port();
  lookup.call.state = 1;
  lookup.make();
  lookup.join();
  std::string request;
  return lookup.runUntil([&] { return server.take(request); });
}

TEST(VocsClient, AnswerDetailsReachTheEventAndTheCall) {
  struct Case {
    std::map<uint32_t, std::string> detail;
    std::string wanIp;
    std::string isp;
    int region;
    std::string loginDetail;
  };
  const Case cases[] = {
      {{{1, "198.51.100.7"}, {2, "ISP-X"}, {3, "CN"}, {4, "vos-text"}}, "198.51.100.7", "ISP-X", 1, "vos-text"},
      {{{1, "2001:db8::5%eth0"}, {3, "cn"}, {4, ""}}, "2001:db8::5", "", -1, ""},
      {{{1, "not-an-address"}, {2, ""}}, "", "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanIp);
    ScriptedServer server;
    ASSERT_NE(server.port(), 0);
    Lookup lookup;
    ASSERT_TRUE(joinThrough(lookup, server));

    // A frame of a uri the client does not know, from the asked server: logged, not taken.
    protocol::PGetVos_v1 stray;
    server.answer(stray);
    std::string unknown = "unrecognized uri 28 from server 127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(lookup.runUntil([&] { return !lookup.logs.with(unknown).empty(); }));
    EXPECT_TRUE(lookup.events.empty());

    protocol::PCreateChannelAndGetAddrs_Res_v5 res;
    res.cid = 5;
    res.uid = 6;
    res.server_ts = 1234;
    protocol::vos_address_info_v2 vos;
    vos.ip = std::string("\x7f\x00\x00\x01", 4);
    vos.port = 4001;
    res.vos.push_back(vos);
    res.detail = c.detail;
    server.answer(res);
    ASSERT_TRUE(lookup.waitForEvents(1));
    const auto& e = lookup.events[0].data;
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(e.wan_ip, c.wanIp);
    EXPECT_EQ(e.isp_name, c.isp);
    EXPECT_EQ(lookup.call.region, c.region);
    EXPECT_EQ(lookup.call.loginDetail, c.loginDetail);
    EXPECT_EQ(lookup.call.serverTs, 1234u);
    // The ticketless answer names no join-info id and leaves the call's unknown one alone.
    EXPECT_EQ(e.join_info_id, 0u);
    EXPECT_EQ(lookup.call.joinInfo, 0u);
  }
}

// Any host may send to the lookup socket: stray frames are dropped and counted, one line a burst.
TEST(VocsClient, StrayFramesAreCountedWithOneLinePerBurst) {
  ScriptedServer server;
  ScriptedServer stranger;
  ASSERT_NE(server.port(), 0);
  ASSERT_NE(stranger.port(), 0);
  Lookup lookup;
  ASSERT_TRUE(joinThrough(lookup, server));
  stranger.aimAtClientOf(server);

  constexpr uint64_t kFlood = 40;
  protocol::PGetVos_v1 unknownUri;                    // from the asked server
  protocol::PCreateChannelAndGetAddrs_Res_v5 forged;  // from a host nobody asked
  for (uint64_t i = 0; i < kFlood; ++i) {
    server.answer(unknownUri);
    stranger.answer(forged);
  }
  ASSERT_TRUE(lookup.runUntil([&] {
    return lookup.client->unknownUriDrops() == kFlood && lookup.client->strangerDrops() == kFlood;
  }));
  EXPECT_EQ(lookup.logs.with("unrecognized uri 28 from server").size(), 1u);
  EXPECT_EQ(lookup.logs.with("no request pending there").size(), 1u);
  EXPECT_TRUE(lookup.events.empty());
}

TEST(VocsClient, EveryDistinctPublicAddressCountsTowardsARefresh) {
  Lookup lookup;
  lookup.make();
  lookup.client->updateWanIp("127.0.0.1", IVocsClient::WAN_IP_VOCS);
  lookup.client->updateWanIp("127.0.0.1", IVocsClient::WAN_IP_VOS);
  EXPECT_FALSE(lookup.client->isRefreshNeeded());
  // A media server that reported no address differs from one that reported 127.0.0.1.
  lookup.client->updateWanIp("", IVocsClient::WAN_IP_VOS);
  EXPECT_TRUE(lookup.client->isRefreshNeeded());
}

TEST(VocsClient, ConfiguredMediaServersReplaceTheAnswersWithOwnTickets) {
  StandinGroup group(1);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.state = 1;
  lookup.call.vos = {"127.0.0.9", "not-an-address", "::1"};
  lookup.call.vosPortValue = 5000;
  lookup.make();
  lookup.join();
  ASSERT_TRUE(lookup.waitForEvents(1));
  const auto& list = lookup.events[0].data.vos_list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ip, "127.0.0.9");
  EXPECT_EQ(list[1].ip, "::1");
  EXPECT_EQ(list[0].port, 5000);
  // The server's ticket still named the join-info id, which the client's own tickets carry.
  ASSERT_NE(lookup.call.joinInfo, 0u);
  EXPECT_EQ(list[0].ticket, protocol::makeLoginTicket(lookup.call.joinInfo, lookup.call.channel));
}

TEST(VocsClient, KnownJoinInfoIdIsKept) {
  StandinGroup group(1);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.state = 1;
  lookup.call.joinInfo = 77;
  lookup.make();
  lookup.join();
  ASSERT_TRUE(lookup.waitForEvents(1));
  EXPECT_EQ(lookup.events[0].data.code, 0u);
  EXPECT_EQ(lookup.events[0].data.join_info_id, 0u);
  EXPECT_EQ(lookup.call.joinInfo, 77u);
}

TEST(VocsClient, FindVosListsMediaServersOnTheFixedPort) {
  VocsStandinConfig config;
  config.vos = {{"10.1.2.3", 8000}, {"10.1.2.4", 9000}};
  VocsStandin standin(config);
  ASSERT_EQ(standin.start(), 0);
  Lookup lookup;
  lookup.call.vocs = {"127.0.0.1"};
  lookup.call.vocsPortValue = standin.port();
  lookup.call.state = 1;
  lookup.make();
  lookup.signals.startEchoTestSignal.emit();
  ASSERT_TRUE(lookup.waitForEvents(1));
  const auto& e = lookup.events[0].data;
  EXPECT_EQ(e.code, 0u);
  EXPECT_EQ(e.cid, 0xFFFFFFFFu);
  EXPECT_EQ(e.uid, 0xFFFFFFFFu);
  ASSERT_EQ(e.vos_list.size(), 2u);
  EXPECT_EQ(e.vos_list[0].ip, "10.1.2.3");
  EXPECT_EQ(e.vos_list[0].port, 5888);
  EXPECT_EQ(e.vos_list[1].port, 5888);
  EXPECT_TRUE(e.vos_list[0].ticket.empty());
  EXPECT_FALSE(lookup.client->createMode());
  EXPECT_EQ(standin.requestCount(28), 1u);
}

TEST(VocsClient, ServerListComesFromDnsWithoutConfiguration) {
  Lookup lookup;
  lookup.make();
  std::string seed = lookup.call.app + lookup.call.channel;
  int n = static_cast<int>(commons::CityHash32(seed.data(), seed.size()) % 5) + 1;
  ASSERT_EQ(lookup.call.dnsQueries.size(), 1u);
  EXPECT_EQ(lookup.call.dnsQueries[0], VocsClient::dnsName(n));
  EXPECT_NE(VocsClient::dnsName(n).find(".invalid"), std::string::npos);

  lookup.call.answerDns(0, {"10.9.9.1"});
  // One resolved host, topped up with two of the built-in ones, on three ports, with twins.
  EXPECT_EQ(lookup.client->selector().serverCount(), 18u);
  lookup.call.answerDns(1, {});
  EXPECT_EQ(lookup.client->selector().serverCount(), 18u);
}

TEST(VocsClient, BadStartsFailWithoutSending) {
  struct Case {
    bool factory;
    std::string key;
    std::string channel;
    int result;
  };
  for (const Case& c : {Case{false, kKey, "chan", -13}, Case{true, "", "chan", -101}, Case{true, kKey, "", -102}}) {
    Lookup lookup;
    lookup.call.vocs = {"127.0.0.1"};
    lookup.call.vocsPortValue = 9;  // nothing is sent in any case
    lookup.call.withFactory = c.factory;
    lookup.make();
    protocol::CmdJoinChannel cmd;
    cmd.channelKey = c.key;
    cmd.channelName = c.channel;
    EXPECT_EQ(lookup.client->onJoinChannel(cmd), c.result);
    EXPECT_EQ(lookup.client->selector().pendingCount(), 0u);
  }
}

TEST(VocsClient, RenewedKeyReachesTheCallsLookupWhileAFindVosClientLives) {
  Lookup lookup;
  lookup.call.linkUp = true;  // a renewal then asks nothing
  lookup.make();
  // The last-mile test's client on the same call: find-VOS signals only.
  CallSignalCollection testSignals;
  IVocsClient::Context findContext;
  findContext.vocs_event = &testSignals.vocsEventSignal;
  findContext.find_vos = &testSignals.startEchoTestSignal;
  findContext.network_changed = &lookup.signals.networkChangeSignal;
  auto finder = std::make_unique<VocsClient>(lookup.call, std::move(findContext));

  ASSERT_TRUE(lookup.call.renewHandler);
  lookup.call.renewHandler("renewed-key");
  EXPECT_EQ(lookup.client->channelInfo().key, "renewed-key");
  EXPECT_TRUE(finder->channelInfo().key.empty());

  finder.reset();
  ASSERT_TRUE(lookup.call.renewHandler);
  lookup.call.renewHandler("renewed-again");
  EXPECT_EQ(lookup.client->channelInfo().key, "renewed-again");
}

TEST(VocsClient, NetworkChangeWhileIdleRebindsAndAsksAgain) {
  StandinGroup group(1);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.state = 1;
  lookup.make();
  lookup.join();
  ASSERT_TRUE(lookup.waitForEvents(1));
  EXPECT_FALSE(lookup.client->busy());
  EXPECT_EQ(lookup.client->allWanIps().size(), 1u);

  lookup.signals.networkChangeSignal.emit(true, 2, 5);
  // The public addresses are forgotten and a new pass starts on a new socket.
  ASSERT_TRUE(lookup.waitForEvents(2));
  EXPECT_EQ(lookup.events[1].data.code, 0u);
  EXPECT_EQ(group[0].requestCount(42), 2u);
  EXPECT_TRUE(lookup.client->udpBound());
}

TEST(VocsClient, NetworkChangeWhileBusyReloadsButKeepsAddressesAndSendsNothingAtOnce) {
  VocsStandinHooks silent;
  silent.silentUdp = true;
  StandinGroup group(1, silent);
  ASSERT_TRUE(group.ok(1));
  Lookup lookup;
  lookup.configure(group);
  lookup.call.state = 1;
  lookup.make();
  lookup.client->updateWanIp("203.0.113.7", IVocsClient::WAN_IP_VOS);
  lookup.join();
  ASSERT_TRUE(lookup.runUntil([&] { return group[0].requestCount() == 1; }));
  ASSERT_TRUE(lookup.client->busy());

  lookup.signals.networkChangeSignal.emit(true, 2, 5);
  EXPECT_FALSE(lookup.client->udpBound());
  EXPECT_EQ(lookup.client->allWanIps().size(), 1u);
  EXPECT_EQ(lookup.client->selector().pendingCount(), 0u);
  EXPECT_TRUE(lookup.client->busy());
  // The lookup goes on from the timer, on a new socket.
  group[0].setHooks(VocsStandinHooks());
  ASSERT_TRUE(lookup.waitForEvents(1));
  EXPECT_EQ(lookup.events[0].data.code, 0u);
  EXPECT_EQ(group[0].requestCount(42), 2u);
}

TEST(VocsClient, ServerThatNeverAcknowledgesTheAddressesIsAskedAgainOnlyOnce) {
  ScriptedServer server;
  ASSERT_NE(server.port(), 0);
  Lookup lookup;
  lookup.call.vocs = {"127.0.0.1"};
  lookup.call.vocsPortValue = server.port();
  lookup.call.state = 1;
  lookup.call.uidValue = 7;
  lookup.make();
  lookup.client->updateWanIp("203.0.113.7", IVocsClient::WAN_IP_VOS);
  lookup.join(7);

  protocol::PCreateChannelAndGetAddrs_Res_v5 res;
  res.cid = 5;
  res.uid = 9;  // another user than the call's: only a pass with every address can help
  protocol::vos_address_info_v2 vos;
  vos.ip = std::string("\x7f\x00\x00\x01", 4);
  vos.port = 4001;
  res.vos.push_back(vos);
  res.detail[protocol::kVocsDetailPublicIp] = "198.51.100.7";  // and never detail 5
  std::vector<std::string> requests;
  for (size_t n = 1; n <= 2; ++n) {
    std::string frame;
    ASSERT_TRUE(lookup.runUntil([&] { return server.take(frame); }));
    requests.push_back(frame);
    server.answer(res);
    ASSERT_TRUE(lookup.waitForEvents(n));
    EXPECT_TRUE(lookup.events[n - 1].data.multi_ip);
  }
  ASSERT_TRUE(lookup.waitForJobDone());
  std::string third;
  EXPECT_FALSE(server.take(third));
  EXPECT_EQ(lookup.events.size(), 2u);
  // The second request listed the addresses.
  protocol::PCreateChannelAndGetAddrs_v5 second;
  commons::unpacker u(requests[1].data(), static_cast<uint16_t>(requests[1].size()), 2);
  second.unmarshall(u);
  ASSERT_FALSE(u.failed());
  EXPECT_EQ(second.detail.count(protocol::kVocsDetailAddressList), 1u);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
