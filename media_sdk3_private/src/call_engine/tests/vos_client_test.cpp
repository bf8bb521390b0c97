/*
 * Drives a VosClient over real loopback UDP and checks what it sends, what it hands to the fake
 * call context and which events it raises. Link sets the client against a VosStandin server that
 * checks tickets; HandServer sets it against a raw socket from which a test sends chosen
 * datagrams. The client works on the fake context's event loop, so tests turn that loop with
 * run_until or run_for until a condition holds or a deadline passes. Results are then read from
 * the context's recording members, the collected events, the captured log lines and the datagrams
 * that reached the server.
 */
#include "call_engine/vos_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wire_test_util.h"
#include "call_engine/tests/fake_vocs_call_context.h"
#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vocs_client.h"
#include "call_engine/vos_selector.h"
#include "call_engine/tests/log_lines.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/tests/loop_runner.h"
#include "vocs/vocs_ticket.h"
#include "vocs/vocs_standin.h"
#include "vos/vos_standin.h"

namespace tavro {
namespace rtc {
namespace {

namespace p = protocol;
using commons::ip::sockaddr_t;
using testing::decodeAs;
using testing::frameOf;
using testing::uriOf;
using commons::testing::run_for;
using commons::testing::run_until;
using standin::TicketClaims;
using standin::TicketKey;
using standin::VosStandin;
using standin::VosStandinConfig;
using standin::VosStandinHooks;
using testing::FakeVosCallContext;

// An upper bound for waits, not an expected duration: a wait ends as soon as its condition holds,
// so a large value costs time only when a test fails. It has to stay well above the 4000 ms of
// silence that SilentServerGivesOneLostEvent waits through.
constexpr int kDeadlineMs = 20000;

// Builds a ticket bound to one cid and uid and signed with the given key. A server configured with
// the same key accepts it; RefusalsBecomeEvents passes a different key to get a refusal. The other
// claims are fixed, since the tests dial the server's own address and do not rely on vosPort.
std::string ticketFor(const TicketKey& key, uint32_t cid, uint32_t uid) {
  TicketClaims c;
  c.joinInfoId = 1;
  c.cid = cid;
  c.uid = uid;
  c.issued = 1;
  c.vosPort = 4001;
  c.channelName = "vos-test";
  return standin::issueTicket(key, c);
}

// A plain UDP socket on loopback: a second member of the channel, a foreign sender, or a
// hand-driven server.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, so several peers can exist at once. The chosen
    // port is then read back into address_.
    sockaddr_t a = commons::ip::to_address("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd_, &a.sa, a.length()), 0);
    // The length goes in as the capacity of address_ and comes back as the size used, so it must
    // be set before the call.
    socklen_t len = sizeof(address_);
    ::getsockname(fd_, &address_.sa, &len);
  }
  ~RawPeer() { ::close(fd_); }
  const sockaddr_t& address() const { return address_; }
  void send(const sockaddr_t& to, const commons::packet& packet) { sendBytes(to, frameOf(packet)); }
  void sendBytes(const sockaddr_t& to, const std::string& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa, to.length());
  }
  // Every datagram waiting now, with its sender.
  std::vector<std::pair<sockaddr_t, std::string>> drain() {
    std::vector<std::pair<sockaddr_t, std::string>> out;
    // Larger than the biggest UDP payload over IPv4, so a datagram is not cut short.
    char buffer[65536];
    for (;;) {
      // The socket is blocking, so recvfrom is called only after a poll with zero timeout reports
      // something waiting. An empty queue therefore ends the loop at once instead of hanging the
      // test.
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) break;
      sockaddr_t from;
      // Set again for each datagram, because recvfrom overwrites it with the length of the
      // sender's address.
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, &from.sa, &len);
      if (n < 0) break;
      out.push_back({from, std::string(buffer, static_cast<size_t>(n))});
    }
    return out;
  }

 private:
  int fd_ = -1;
  sockaddr_t address_;
};

// One link on a thin call, with a loopback media server sharing the ticket key.
class Link : public sigslot::has_slots<sigslot::thread::st> {
 public:
  // Starts the server and creates the client but does not join, so a test can still change ctx
  // before it calls join. The server gets the same key that ticketFor signs with, which is what
  // makes the default join acceptable to it.
  explicit Link(VosStandinHooks hooks = VosStandinHooks()) : key(TicketKey::generate()) {
    commons::log_config::set_log_filters(0x80F);
    VosStandinConfig config;
    config.ticketKey = key;
    config.hooks = hooks;
    config.logPath = "/dev/null";
    server = std::make_unique<VosStandin>(config);
    EXPECT_EQ(server->start(), 0);
    // Connected before the client exists, so no event it raises can be missed.
    ctx.signalBus.vosEventSignal.connect(this, &Link::onEvent);
    // The link number 0 shows up again in the tests, as the "[ch0]" log prefix and as linkId 0 on
    // delivered audio.
    client = std::make_unique<VosClient>(ctx, ctx.controller, 0);
  }
  // The client goes first, while the server, the context and this event receiver are all still
  // alive.
  ~Link() override {
    client.reset();
    server->stop();
  }
  void onEvent(const signal::VosEventData& e) {
    events.push_back(e.code);
    eventValues.push_back(e.value);
  }
  // The last argument is the number of login attempts granted, this first one included;
  // AttemptsRunOutAndTheTicketIsChecked shows the third try being refused. One attempt may still
  // put several login datagrams on the wire, depending on ctx.state.
  int join(const std::string& ticket) { return client->join(server->address(), ticket, 2); }
  int join() { return join(ticketFor(key, ctx.cidValue, ctx.uidValue)); }
  bool runUntil(const std::function<bool()>& done, int ms = kDeadlineMs) { return run_until(ctx.engine, done, ms); }
  // False means either that join refused at once or that no login completed before the deadline.
  bool joinAndWait() {
    if (join() != 0) return false;
    return runUntil([&] { return client->joined(); });
  }
  // A second member logged in through the server with its own ticket.
  void loginMember(RawPeer& member, uint32_t uid) {
    // The function returns void because the ASSERT macros below need that. A failed ASSERT leaves
    // only this function, so the calling test goes on with the failure recorded.
    p::PLoginVos_v7 login;
    login.cid = ctx.cidValue;
    login.uid = uid;
    login.ticket = ticketFor(key, ctx.cidValue, uid);
    member.send(server->address(), login);
    std::vector<std::pair<sockaddr_t, std::string>> got;
    // This wait does not turn the client's event loop: the exchange is between the member's own
    // socket and the server. Since drain removes what it reads, the datagrams are collected in got
    // across the polls.
    commons::testing::wait_until(
        [&] {
          auto more = member.drain();
          got.insert(got.end(), more.begin(), more.end());
          return !got.empty();
        },
        kDeadlineMs);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(decodeAs<p::PLoginVosRes_v3>(got[0].second).result, 0u);
  }

  TicketKey key;
  // Declared before the client, which is constructed from it. Members are destroyed in reverse
  // order, so the context outlives the client even without the explicit reset.
  FakeVosCallContext ctx;
  std::unique_ptr<VosStandin> server;
  std::unique_ptr<VosClient> client;
  std::vector<uint32_t> events;
  // Parallel to events: the same index belongs to the same event.
  std::vector<uint32_t> eventValues;
};

TEST(VosClient, LogsInPingsMeasuresAndDeliversAMembersMedia) {
  VosStandinHooks hooks;
  hooks.answerDelayMs = 5;  // loopback answers in well under a millisecond
  Link link(hooks);
  ASSERT_TRUE(link.joinAndWait());
  ASSERT_FALSE(link.events.empty());
  EXPECT_EQ(link.events[0], VosClient::kEventJoined);
  EXPECT_EQ(link.client->joinCount(), 1u);
  ASSERT_FALSE(link.ctx.controller.wanIps.empty());
  EXPECT_EQ(link.ctx.controller.wanIps[0].first, "127.0.0.1");
  // On bare loopback the round trip could measure as 0 and this wait would run out. The 5 ms
  // answer delay set above makes it positive.
  ASSERT_TRUE(link.runUntil([&] { return link.client->qos().rtt() > 0; }));

  RawPeer member;
  link.loginMember(member, 99);
  p::PAudioData_v2 audio;
  audio.cid = link.ctx.cidValue;
  audio.uid = 99;
  audio.seq = 513;
  audio.send_ts = 77;
  audio.codec = 122;
  audio.media_ts = 48000 * 3;
  // The explicit length is needed because the third byte is zero: built from the literal alone,
  // the string would end after two bytes.
  audio.payload = std::string("\x78\x01\x00\xfc\xff\xfe", 6);
  // The size field counts 7 bytes more than the payload, here 6 + 7 = 13. The client's own audio
  // keeps the same rule: SendPathsAndTheirRefusals sends 3 bytes and finds 10.
  audio.size = static_cast<uint16_t>(audio.payload.size() + 7);
  p::PVideoData3 video;
  video.cid = link.ctx.cidValue;
  video.uid = 99;
  video.seq = 9;
  video.frame_word = 4;
  video.media_b0 = 1;
  video.media_b2 = 4;
  // The upper four bits carry the frame type in both directions: 0x30 arrives as frameType 3, and
  // a packet sent with frameType 3 goes out as 0x31.
  video.kind = 0x30;
  video.payload = std::string(1100, '\x5a');
  // Taken before the first send, so it is a lower bound for the arrival time checked below.
  const int64_t sentMs = static_cast<int64_t>(commons::steady_now_ms());
  member.send(link.server->address(), audio);
  member.send(link.server->address(), video);
  // Both kinds are awaited together, since the packets travel from the member to the server and
  // from there to the client, and either may come through in a later turn of the loop.
  ASSERT_TRUE(link.runUntil([&] { return !link.ctx.manager.audio.empty() && !link.ctx.manager.video.empty(); }));
  const audio_packet_t& a = link.ctx.manager.audio[0];
  // The datagram's arrival, and the bound by which the link's batched reads handed it on.
  EXPECT_GE(a.recvTs, sentMs);
  EXPECT_LE(a.recvTs, static_cast<int64_t>(commons::steady_now_ms()));
  const int64_t window_us = static_cast<int64_t>(link.client->receiveWindowMs()) * 1000;
  // handOnUs is in microseconds while recvTs is in whole milliseconds, so the cut-off fraction
  // adds up to 999 to the difference. An arrival at 5000.7 ms is stored as 5000, and a bound of
  // window + 20000 after it then reads as window + 20700. That is why the accepted range is 1000
  // wide.
  EXPECT_GE(a.handOnUs - a.recvTs * 1000, window_us + 20000);
  EXPECT_LT(a.handOnUs - a.recvTs * 1000, window_us + 21000);
  EXPECT_EQ(a.uid, 99u);
  EXPECT_EQ(a.seq, 513u);
  EXPECT_EQ(a.sentTs, 77u);
  EXPECT_EQ(a.timestamp, 48000u * 3);
  EXPECT_EQ(a.codec, 122);
  EXPECT_EQ(a.media, 1);
  EXPECT_EQ(a.linkId, 0u);
  EXPECT_EQ(a.payload, audio.payload);
  EXPECT_EQ(a.payloadLength, 6);
  const video_packet_t& v = link.ctx.manager.video[0];
  EXPECT_EQ(v.uid, 99u);
  EXPECT_EQ(v.flags, 8);
  EXPECT_EQ(v.frameType, 3);
  EXPECT_EQ(v.codec, 4);
  EXPECT_EQ(v.payload, video.payload);
  // The second value is the sequence number of the link's previous audio packet. 0xFFFF stands for
  // none, as this is the first one; AudioResendChecksUseThePreviousPacketOfTheLink shows a real
  // predecessor.
  EXPECT_EQ(link.ctx.peerManager.resendChecks.at(0).second, 0xFFFF);

  // Pings keep coming, never more than 2000 ms apart.
  uint64_t start = commons::steady_now_ms();
  run_for(link.ctx.engine, 3000);
  std::vector<uint64_t> pings;
  for (const auto& r : link.server->received()) {
    if (r.uri == p::PPing1_v5::URI && r.atMs >= start) pings.push_back(r.atMs);
  }
  // At least two are needed, or the loop below would have no gap to compare and would pass without
  // checking anything.
  ASSERT_GE(pings.size(), 2u);
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_LE(pings[i] - pings[i - 1], 2000u);
  EXPECT_GE(link.server->count(p::PUsersStreamInfoReq::URI), 1u);
  EXPECT_FALSE(link.ctx.peerManager.streamInfos.empty());
  // Still just the join: pings, stream information and media raise no events of their own.
  EXPECT_EQ(link.events.size(), 1u);

  // Leaving sends the quit twice and the server forgets the session.
  link.client->onLeaveChannel();
  ASSERT_TRUE(link.runUntil([&] { return link.server->count(p::PQuitVos::URI) == 2; }));
  EXPECT_FALSE(link.client->joined());
}

// The link reads in long windows only when the receive buffer the kernel granted holds a long
// window and a late read of one sender at its bound (a smaller one would overflow under a flood
// and lose media); the kernel's answer is what counts, not what was asked for. The longest
// window only where the host uses each user's own media alone (a mixed recording composes
// frames by their render time).
TEST(VosClient, LongReadWindowOnlyWhenTheGrantedBufferHoldsOne) {
  const int64_t needed = VosClient::kLongWindowBufferBytes;
  const int64_t longest = VosClient::kLongestWindowBufferBytes;
  // The bytes one sender can deliver in a window are its bound per second times the window in
  // milliseconds, divided by 1000. Each threshold must cover at least that much for its own
  // window, so raising a window or the sender bound may require raising the threshold too.
  EXPECT_GE(needed, VosClient::kSenderBoundBytesPerSecond * VosClient::kLongReceiveBatchMs / 1000);
  EXPECT_GE(longest, VosClient::kSenderBoundBytesPerSecond * VosClient::kLongestReceiveBatchMs / 1000);
  // The rows at needed - 1 and needed, and at longest - 1 and longest, pin both limits as
  // inclusive. Linux reports twice the buffer size it set, so the granted column holds doubled
  // figures: 425984 is 2 * 212992. The perUser flag matters only from the upper limit on; below it
  // both values give the same window.
  const struct {
    int64_t granted;
    bool perUser;
    uint32_t window;
  } cases[] = {
      {0, false, VosClient::kReceiveBatchMs},  // unknown
      {0, true, VosClient::kReceiveBatchMs},
      {425984, true, VosClient::kReceiveBatchMs},  // 1 MiB asked where the kernel allows 208 kB (doubled)
      {needed - 1, false, VosClient::kReceiveBatchMs},
      {needed, false, VosClient::kLongReceiveBatchMs},
      {needed, true, VosClient::kLongReceiveBatchMs},
      {1048576, true, VosClient::kLongReceiveBatchMs},  // 1 MiB asked where the kernel allows 512 kB
      {longest - 1, true, VosClient::kLongReceiveBatchMs},
      {longest, true, VosClient::kLongestReceiveBatchMs},
      {2 * VosClient::kSocketBuffer, true, VosClient::kLongestReceiveBatchMs},  // 1 MiB granted, doubled
      {2 * VosClient::kSocketBuffer, false, VosClient::kLongReceiveBatchMs},   // a mixed recording
  };
  for (const auto& c : cases) {
    // All rows share this one check, so the message has to name the row that failed.
    EXPECT_EQ(VosClient::receiveWindowFor(static_cast<int>(c.granted), c.perUser), c.window)
        << c.granted << " per user " << c.perUser;
  }
}

TEST(VosClient, LoginRequestsFollowTheLookupMode) {
  struct Case {
    int mode;
    int joinResult;
    size_t logins;
  };
  // In mode 2 a single join sends the login three times, in mode 1 once, and in mode 3 join itself
  // fails and nothing goes out.
  for (const Case& c : {Case{2, 0, 3}, Case{1, 0, 1}, Case{3, VosClient::kErrNoLogin, 0}}) {
    SCOPED_TRACE(c.mode);
    VosStandinHooks hooks;
    // With a silent server, each case shows just what the client sends on its own, with no answer
    // to influence it.
    hooks.silent = true;
    Link link(hooks);
    // Set after the client was constructed, so the client must read the mode when it joins.
    link.ctx.state = c.mode;
    uint64_t start = commons::steady_now_ms();
    EXPECT_EQ(link.join(), c.joinResult);
    EXPECT_EQ(link.client->joinAttempts(), 1);  // counted even when nothing went out
    // Well past the third request at about 400 ms, so a fourth one would be counted and the login
    // timer has had time to finish.
    run_for(link.ctx.engine, 1000);
    std::vector<uint64_t> at;
    for (const auto& r : link.server->received()) {
      if (r.uri == p::PLoginVos_v7::URI) at.push_back(r.atMs - start);
    }
    ASSERT_EQ(at.size(), c.logins);
    if (c.logins == 3) {
      // The limits fit repeats about 200 ms apart, with 10 ms allowed for a timer firing early.
      // The gap between the last two may be as short as 150 ms, because a late second request does
      // not have to delay the third: arrivals at 240 and 395 ms still pass.
      EXPECT_LT(at[0], 150u);
      EXPECT_GE(at[1], 190u);
      EXPECT_GE(at[2], 390u);
      EXPECT_GE(at[2] - at[1], 150u);
    }
    EXPECT_FALSE(link.client->hasLoginTimer());
  }
}

TEST(VosClient, SilentServerGivesOneLostEvent) {
  testing::log_lines lines;
  Link link;
  ASSERT_TRUE(link.joinAndWait());
  VosStandinHooks hooks;
  hooks.silent = true;
  // The server goes silent only after the join, so the client has a working session to lose.
  link.server->setHooks(hooks);
  uint64_t silentFrom = commons::steady_now_ms();
  ASSERT_TRUE(link.runUntil([&] { return link.events.size() >= 2; }));
  // Silence has to last more than 4000 ms before the link is declared lost, so a shorter gap in
  // the answers does not end a session.
  EXPECT_GT(commons::steady_now_ms() - silentFrom, 4000u);
  EXPECT_EQ(link.events[1], VosClient::kEventLost);
  EXPECT_FALSE(link.client->hasKeepAliveTimer());
  // The loop runs on after the loss to show that it is reported once and not again at later
  // checks; the keep-alive timer has already gone.
  run_for(link.ctx.engine, 1500);
  EXPECT_EQ(link.events.size(), 2u);
  auto lost = lines.with("[ch0] lost vos connection, diff ");
  ASSERT_EQ(lost.size(), 1u);
  // find gives the start of "diff ", and adding its five characters puts atoi on the first digit.
  int diff = std::atoi(lost[0].text.c_str() + lost[0].text.find("diff ") + 5);
  EXPECT_GT(diff, 4000);
}

TEST(VosClient, RefusalsBecomeEvents) {
  struct Case {
    uint32_t code;
    uint32_t event;
  };
  // Each row maps a refusal code in the server's login answer to the event the client raises for
  // it. A fresh Link per row keeps one refusal from affecting the next.
  for (const Case& c : {Case{2, 109}, Case{3, 119}, Case{7, 121}, Case{9, 122}, Case{14, 123}, Case{42, 107}}) {
    SCOPED_TRACE(c.code);
    VosStandinHooks hooks;
    hooks.refuseCode = c.code;
    Link link(hooks);
    ASSERT_EQ(link.join(), 0);
    ASSERT_TRUE(link.runUntil([&] { return !link.events.empty(); }));
    EXPECT_EQ(link.events[0], c.event);
    // The server's own code travels along as the event's value, so a listener can still tell apart
    // refusals that share an event code.
    EXPECT_EQ(link.eventValues[0], c.code);
    EXPECT_FALSE(link.client->joined());
    // Code 2 moves the call to state 3, the mode in which LoginRequestsFollowTheLookupMode sees
    // join fail with kErrNoLogin. After the other codes the state is 2, in which a login can still
    // be sent.
    EXPECT_EQ(link.ctx.state, c.code == 2 ? 3 : 2);
  }
  // A ticket signed with another key is refused as invalid.
  Link link;
  // join returns 0 here because the client does not check the signature; the refusal comes from
  // the server and reaches the call as an event.
  ASSERT_EQ(link.join(ticketFor(TicketKey::generate(), link.ctx.cidValue, link.ctx.uidValue)), 0);
  ASSERT_TRUE(link.runUntil([&] { return !link.events.empty(); }));
  EXPECT_EQ(link.events[0], VosClient::kEventBadTicket);
}

TEST(VosClient, ServerNotificationEndsTheSession) {
  Link link;
  ASSERT_TRUE(link.joinAndWait());
  link.server->notifyAll(15);
  ASSERT_TRUE(link.runUntil([&] { return link.events.size() >= 2; }));
  // Code 15 becomes the banned event and, as with refusals, the raw code is its value.
  EXPECT_EQ(link.events[1], VosClient::kEventBanned);
  EXPECT_EQ(link.eventValues[1], 15u);
  // The client ends the session itself after the notification, with the same pair of quits as when
  // it leaves the channel.
  ASSERT_TRUE(link.runUntil([&] { return link.server->count(p::PQuitVos::URI) == 2; }));
}

TEST(VosClient, DatagramsFromAnotherSenderReachNoHandler) {
  testing::log_lines lines;
  Link link;
  ASSERT_TRUE(link.joinAndWait());
  sockaddr_t target = link.client->localAddress();
  // Only the port is kept from the client's own address. The host is set to loopback, where the
  // foreign socket can reach it.
  target = commons::ip::to_address("127.0.0.1", target.port());
  RawPeer foreign;
  p::PAudioData_v2 audio;
  audio.uid = 5;
  audio.payload = "x";
  p::PUserNotificationRes notification;
  notification.code = 14;
  p::PTestCommand command;
  // This key is one that TestCommandAppliesOnlyTuningKeys sees applied when the server sends it.
  // If nothing is applied here, the sender made the difference and not the key.
  command.parameters = "{\"rtc.video.bitrate_limit\":100}";
  foreign.send(target, audio);
  foreign.send(target, notification);
  foreign.send(target, command);
  ASSERT_TRUE(link.runUntil([&] { return link.client->strangerDrops() == 3; }));
  // The drop counter has already reached 3; the extra time lets an unwanted effect of these
  // datagrams show before the checks.
  run_for(link.ctx.engine, 100);
  // One line for the burst.
  EXPECT_EQ(lines.with("not the link's server").size(), 1u);
  EXPECT_TRUE(link.ctx.manager.audio.empty());
  EXPECT_TRUE(link.ctx.parameterSets.empty());
  EXPECT_EQ(link.events.size(), 1u);
  EXPECT_TRUE(link.client->joined());
}

TEST(VosClient, TestCommandAppliesOnlyTuningKeys) {
  Link link;
  ASSERT_TRUE(link.joinAndWait());
  p::PTestCommand refused;
  refused.parameters =
      "{\"rtc.vos_list\":[\"10.0.0.1\"],\"rtc.encryption.master_key\":\"k\",\"rtc.log_filter\":0,"
      "\"rtc.proxy_server\":\"x\",\"rtc.channel_key\":\"y\"}";
  // No key in this command may be applied, so it should produce no parameter set at all, not even
  // an empty one.
  link.server->sendToSessions(frameOf(refused));
  p::PTestCommand mixed;
  mixed.parameters = "{\"rtc.log_file\":\"/tmp/x\",\"rtc.video.bitrate_limit\":300}";
  link.server->sendToSessions(frameOf(mixed));
  // The mixed command was sent second, so once its effect shows, the refused one has had its turn.
  // The one recorded set must then come from the mixed command.
  ASSERT_TRUE(link.runUntil([&] { return !link.ctx.parameterSets.empty(); }));
  run_for(link.ctx.engine, 100);
  ASSERT_EQ(link.ctx.parameterSets.size(), 1u);
  // The accepted key is passed on alone: log_file is taken out and the rest of the command still
  // applies.
  EXPECT_EQ(link.ctx.parameterSets[0], "{\"rtc.video.bitrate_limit\":300}");
}

// Two changes 50 ms apart: the first is sent at once, the second 200 ms after it changed, so
// 250 ms after the first send, with the newest set.
TEST(VosClient, SecondDataSetChangeWithin200MsIsSent250MsAfterTheFirst) {
  Link link;
  ASSERT_TRUE(link.joinAndWait());
  // A round-trip report means a ping answer has been handled, and that answer carries the server's
  // data set version. The zero count that follows therefore says something: the client could
  // compare versions and had nothing to send.
  ASSERT_TRUE(link.runUntil([&] { return link.ctx.manager.rttRefreshes > 0 || !link.ctx.peerManager.rtts.empty(); }));
  EXPECT_EQ(link.server->count(p::PSynchronizeStatus::URI), 0u);  // the server is not behind
  // The new version must be in place before the signal is emitted, because the first change is
  // sent at once with whatever the context holds.
  link.ctx.version = 2;
  // Taken before the first send: the server's receive time of the second is at least 250 ms
  // later, whatever the delivery delays, less up to one tick (4 to 10 ms) of the coarse clock the
  // event loop's timers run on.
  const uint64_t firstChangeMs = commons::steady_now_ms();
  link.ctx.signalBus.dataSetChangedSignal.emit();
  run_for(link.ctx.engine, 50);
  link.ctx.version = 3;
  link.ctx.signalBus.dataSetChangedSignal.emit();
  ASSERT_TRUE(link.runUntil([&] { return link.server->count(p::PSynchronizeStatus::URI) >= 2; }));
  // Gives a surplus third send time to arrive, so that the count of exactly 2 below is a real
  // check.
  run_for(link.ctx.engine, 300);
  std::vector<standin::VosReceived> syncs;
  for (const auto& r : link.server->received()) {
    if (r.uri == p::PSynchronizeStatus::URI) syncs.push_back(r);
  }
  ASSERT_EQ(syncs.size(), 2u);
  // 240 is the expected 250 ms less one 10 ms tick of the timers' clock.
  EXPECT_GE(syncs[1].atMs - firstChangeMs, 240u);
  EXPECT_EQ(decodeAs<p::PSynchronizeStatus>(syncs[0].bytes).sync, 2u);
  auto second = decodeAs<p::PSynchronizeStatus>(syncs[1].bytes);
  EXPECT_EQ(second.sync, 3u);
  // Checks the encoded set as well as the version number, so a new number sent with an old set
  // would fail.
  EXPECT_NE(second.dataset.find("\"v\":3"), std::string::npos);
}

// The remaining cases drive the link by hand from a raw socket standing for the server.
class HandServer : public ::testing::Test {
 protected:
  void SetUp() override {
    commons::log_config::set_log_filters(0x80F);
    ctx.signalBus.vosEventSignal.connect(&recorder, &Recorder::onEvent);
    // Link number 3 appears in the tests as the "[ch3]" log prefix and as linkId 3 on delivered
    // audio.
    client = std::make_unique<VosClient>(ctx, ctx.controller, 3);
    // In mode 1 a join sends a single login, which keeps repeats out of the tests that count
    // logins or wait for the next one.
    ctx.state = 1;
  }
  void TearDown() override { client.reset(); }
  // Empties the socket into pending, then takes out the datagrams with the wanted uri in order of
  // arrival. The others stay for a later call, so a test may wait for kinds in a different order
  // than the client sent them.
  std::vector<std::string> drainUri(uint16_t uri) {
    std::vector<std::string> out;
    for (auto& d : server.drain()) {
      pending.push_back(d.second);
    }
    // erase already returns the next element, so the iterator is advanced only when nothing was
    // removed.
    for (auto it = pending.begin(); it != pending.end();) {
      if (uriOf(*it) == uri) {
        out.push_back(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Turns the client's loop until a datagram with this uri arrives, and returns the first one, or
  // an empty string at the deadline. Further matches found in the same pass are consumed too, so a
  // test that counts datagrams calls drainUri instead.
  std::string waitFor(uint16_t uri) {
    std::vector<std::string> got;
    run_until(ctx.engine, [&] {
      auto more = drainUri(uri);
      got.insert(got.end(), more.begin(), more.end());
      return !got.empty();
    }, kDeadlineMs);
    return got.empty() ? std::string() : got[0];
  }
  sockaddr_t clientAddress() const { return commons::ip::to_address("127.0.0.1", client->localAddress().port()); }
  void send(const commons::packet& packet) { server.send(clientAddress(), packet); }
  // Completes a join without a login answer: the first datagram from the server is enough. The
  // login is awaited first, so the pong cannot arrive before the client has asked.
  void joinByPong() {
    ASSERT_EQ(client->join(server.address(), "ticket", 2), 0);
    ASSERT_FALSE(waitFor(p::PLoginVos_v7::URI).empty());
    p::PPong1_v5 pong;
    // Reporting the context's own version tells the client that the server is not behind, which
    // keeps a synchronisation out of the tests that follow.
    pong.sync = ctx.version;
    send(pong);
    ASSERT_TRUE(run_until(ctx.engine, [&] { return client->joined(); }, kDeadlineMs));
  }
  // Sends one packet and turns the loop until done holds. Because datagrams are handled in order,
  // waiting on the last packet of a series also covers those sent before it.
  template <typename F>
  void sendAndSettle(const commons::packet& packet, F done) {
    send(packet);
    EXPECT_TRUE(run_until(ctx.engine, done, kDeadlineMs));
  }

  // Keeps the whole event and not just its code, because tests also read join_count.
  struct Recorder : sigslot::has_slots<sigslot::thread::st> {
    void onEvent(const signal::VosEventData& e) { events.push_back(e); }
    std::vector<signal::VosEventData> events;
  };
  Recorder recorder;
  FakeVosCallContext ctx;
  RawPeer server;
  std::unique_ptr<VosClient> client;
  // Datagrams already read from the socket that no test step has asked for yet.
  std::vector<std::string> pending;
};

TEST_F(HandServer, FirstServerDatagramJoinsAndALaterAnswerJoinsAgain) {
  joinByPong();
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].code, 0u);
  EXPECT_EQ(client->joinCount(), 1u);
  // With its default fields the answer counts as an accepted login. It arrives on a link that is
  // already joined and still raises a second join event.
  p::PLoginVosRes_v3 res;
  sendAndSettle(res, [&] { return recorder.events.size() == 2; });
  EXPECT_EQ(recorder.events[1].code, 0u);
  EXPECT_EQ(client->joinCount(), 2u);
  EXPECT_EQ(recorder.events[1].join_count, 2u);
}

TEST_F(HandServer, UnknownUrisFromTheServerAreCountedWithOneLinePerBurst) {
  testing::log_lines lines;
  joinByPong();
  // A uri the client sends but never answers; few enough to stay inside the socket's buffer.
  p::PPing1_v5 unknown;
  for (int i = 0; i < 20; ++i) send(unknown);
  // The counter rises with each datagram while the log line covers the burst. Waiting for 20
  // ensures all of them were handled before the lines are counted.
  ASSERT_TRUE(run_until(ctx.engine, [&] { return client->unknownUriDrops() == 20; }, kDeadlineMs));
  EXPECT_EQ(lines.with("unrecognized uri 126 from server 127.0.0.1").size(), 1u);
  EXPECT_TRUE(client->joined());
}

// Only the first users list after a login that follows a lost or refused one goes to the peer
// table as the channel's roster, with that login's receive time; the first login of the
// session and a second answer to the same login do not make one.
TEST_F(HandServer, FirstUsersListAfterALoginAgainIsTheRoster) {
  p::PUsersStreamInfoRes list;
  list.users.push_back({77, 1, 5});
  joinByPong();
  p::PLoginVosRes_v3 accepted;
  // The second join event comes from another answer to the same login, not from a new login. The
  // list that follows is thus an ordinary update and leaves reconciled empty.
  sendAndSettle(accepted, [&] { return recorder.events.size() == 2; });
  sendAndSettle(list, [&] { return ctx.peerManager.streamInfos.size() == 1; });
  EXPECT_TRUE(ctx.peerManager.reconciled.empty());

  p::PLoginVosRes_v3 refused;
  // A nonzero result ends the joined state, which makes the next login one that follows a refusal.
  refused.result = 9;
  sendAndSettle(refused, [&] { return !client->joined(); });
  // This stays within the two attempts that joinByPong granted.
  ASSERT_EQ(client->join(-1), 0);
  ASSERT_FALSE(waitFor(p::PLoginVos_v7::URI).empty());
  // Taken after the new login arrived and before its answer is sent. Together with the clock read
  // below it brackets the receive time that is handed on with the roster.
  const uint64_t before = commons::steady_now_ms();
  sendAndSettle(accepted, [&] { return client->joined(); });
  sendAndSettle(list, [&] { return ctx.peerManager.streamInfos.size() == 2; });
  ASSERT_EQ(ctx.peerManager.reconciled.size(), 1u);
  EXPECT_EQ(ctx.peerManager.reconciled[0].first.users.size(), 1u);
  EXPECT_GE(ctx.peerManager.reconciled[0].second, before);
  EXPECT_LE(ctx.peerManager.reconciled[0].second, commons::steady_now_ms());
  // The same list again after the same login still updates the stream information, but is not
  // treated as a roster a second time.
  sendAndSettle(list, [&] { return ctx.peerManager.streamInfos.size() == 3; });
  EXPECT_EQ(ctx.peerManager.reconciled.size(), 1u);
}

TEST_F(HandServer, AttemptsRunOutAndTheTicketIsChecked) {
  ASSERT_EQ(client->join(server.address(), "ticket", 2), 0);
  // With two attempts granted, the first join used one and this call uses the other, so the next
  // is refused. In mode 1 each attempt sends one login, which gives the two datagrams counted
  // below.
  EXPECT_EQ(client->join(-1), 0);
  EXPECT_EQ(client->join(-1), VosClient::kErrNoAttempts);
  run_for(ctx.engine, 100);
  EXPECT_EQ(drainUri(p::PLoginVos_v7::URI).size(), 2u);
  // An empty ticket is refused locally only when no media server list is configured.
  VosClient other(ctx, ctx.controller, 4);
  EXPECT_EQ(other.join(server.address(), "", 2), VosClient::kErrInvalidTicket);
  ctx.cfg.vosListEmpty = false;
  // The same link and arguments now succeed, so the configured list is looked up at each join and
  // not remembered from construction.
  EXPECT_EQ(other.join(server.address(), "", 2), 0);
}

TEST_F(HandServer, LoginCarriesTheDetails) {
  struct Case {
    size_t deviceLength;
    size_t sent;
  };
  // A device name of 70 characters is cut to 64, one of 63 goes out whole, and an empty one leaves
  // entry 3 out instead of sending an empty text.
  for (const Case& c : {Case{70, 64}, Case{63, 63}, Case{0, 0}}) {
    ctx.device = std::string(c.deviceLength, 'd');
    ctx.cfg.channelProfile = 1;
    ctx.cfg.clientRole = 2;
    ctx.cfg.dualStreamMode = true;
    ctx.cfg.videoBitrateLimit = 800;
    VosClient link(ctx, ctx.controller, 5);
    ASSERT_EQ(link.join(server.address(), "tk", 1), 0);
    // Each pass sends a single login to the shared server socket and takes it out here, so the
    // next pass cannot read an old one.
    auto login = decodeAs<p::PLoginVos_v7>(waitFor(p::PLoginVos_v7::URI));
    EXPECT_EQ(login.proto, 9u);
    EXPECT_EQ(login.ticket, "tk");
    // Presence is tested with count before any indexing, because operator[] on the map would
    // create the missing entry.
    EXPECT_EQ(login.detail.count(3), c.sent ? 1u : 0u);
    if (c.sent) EXPECT_EQ(login.detail[3], std::string(c.sent, 'd'));
    EXPECT_EQ(login.detail[2], "LAN");
    EXPECT_EQ(login.detail[10], "{\"bitrateLimit\":800}");
    EXPECT_EQ(login.detail[11], "7");
    EXPECT_EQ(login.detail[12], "4");
    EXPECT_EQ(login.detail[13], "6");
    EXPECT_EQ(login.detail[14], "vos-test");
    EXPECT_EQ(login.detail[18], "1");
    EXPECT_EQ(login.detail.count(19), 0u);
  }
}

TEST_F(HandServer, ReceivedStreamsAreFilteredAndRecorded) {
  joinByPong();
  ctx.peerManager.online = {21};
  // Stream ids: 0x8003 is stream 3 with the reliable bit; 0 and 6 are not streams.
  for (uint16_t id : {0x8003, 0x0000, 0x0006, 0x0001}) {
    p::PStreamMessage m;
    m.uid = 21;
    m.stream = id;
    m.payload = "m";
    send(m);
  }
  // A batch of retransmitted audio stops at the first sender that is offline.
  p::PAudioRexferRes_v3 batch;
  for (uint32_t uid : {21u, 22u, 21u}) {
    p::PAudioData_v2 frame;
    frame.uid = uid;
    frame.payload = "a";
    // The number paired with the frame comes back as extra on the delivered packet: 500 + 21 =
    // 521.
    batch.items.push_back({500 + uid, frameOf(frame)});
  }
  send(batch);
  p::PBroadcastPacket3 zero;  // uid 0 is nobody
  send(zero);
  p::PBroadcastPacket3 b3;
  b3.uid = 21;
  b3.payload = "b";
  // This broadcast was sent last, so once it is delivered, the messages, the batch and the
  // zero-uid broadcast before it have been handled.
  sendAndSettle(b3, [&] { return !ctx.manager.broadcasts3.empty(); });
  // Of the four ids, 0x8003 and 0x0001 get through. The delivered id keeps its high bit, so a
  // receiver can still see that the message was reliable.
  ASSERT_EQ(ctx.manager.streams.size(), 2u);
  EXPECT_EQ(ctx.manager.streams[0].streamId, 0x8003);
  EXPECT_EQ(ctx.manager.streams[1].streamId, 0x0001);
  // The batch ended at uid 22, so the third frame is not delivered although its sender, 21, is
  // online.
  ASSERT_EQ(ctx.manager.audio.size(), 1u);
  EXPECT_EQ(ctx.manager.audio[0].extra, 521);
  EXPECT_EQ(ctx.manager.audio[0].linkId, 3u);
  EXPECT_EQ(ctx.manager.broadcasts3.size(), 1u);
  EXPECT_GT(ctx.manager.broadcastRx, 0u);
}

// Messages a sender puts outside streams 1 to 5, broadcasts from uid 0 and retransmitted audio
// batches with an item that is no audio frame are counted with one line per burst for each kind.
TEST_F(HandServer, RefusedStreamMessagesAndAnonymousBroadcastsAreCounted) {
  testing::log_lines lines;
  joinByPong();
  ctx.peerManager.online = {21};
  for (int i = 0; i < 3; ++i) {
    p::PAudioData_v2 frame;
    frame.uid = 21;
    frame.payload = "a";
    p::PAudioRexferRes_v3 batch;
    batch.items.push_back({500, "x"});  // shorter than a frame's length word
    batch.items.push_back({501, frameOf(frame)});
    send(batch);
  }
  for (uint16_t id : {0x0000, 0x0006, 0x8006, 0x4000}) {
    p::PStreamMessage reliable;
    reliable.uid = 21;
    reliable.stream = id;
    send(reliable);
    p::PStreamMessageUnreliable unreliable;
    unreliable.uid = 21;
    unreliable.stream = id;
    send(unreliable);
    p::PStreamMessageRexferred again;
    again.uid = 21;
    again.stream = id;
    send(again);
  }
  for (int i = 0; i < 3; ++i) {
    send(p::PBroadcastPacket3());
    send(p::PBroadcastPacket());
  }
  // The datagrams arrive in order: once this one is through, every refusal above is counted.
  p::PStreamMessage last;
  last.uid = 21;
  // The two highest bits are not part of the stream number, so 0xC001 is stream 1 and passes. By
  // the same rule 0x8006 is stream 6 and 0x4000 is stream 0, and both were refused above.
  last.stream = 0xC001;
  sendAndSettle(last, [&] { return !ctx.manager.streams.empty(); });
  EXPECT_EQ(ctx.manager.streams.size(), 1u);
  EXPECT_TRUE(ctx.manager.broadcasts3.empty());
  // Four ids, each sent as three kinds of message, make 12. The broadcasts below come to 6 from
  // three rounds of two kinds.
  EXPECT_EQ(client->refusedStreamMessageDrops(), 12u);
  EXPECT_EQ(client->anonymousBroadcastDrops(), 6u);
  EXPECT_EQ(lines.with("[ch3] stream message outside streams 1 to 5 dropped").size(), 1u);
  EXPECT_EQ(lines.with("[ch3] broadcast from uid 0 dropped").size(), 1u);
  // The item behind an unreadable one goes with it.
  EXPECT_TRUE(ctx.manager.audio.empty());
  EXPECT_EQ(client->unreadableAudioRexferDrops(), 3u);
  EXPECT_EQ(lines.with("[ch3] audio rexfer batch with an unreadable item dropped").size(), 1u);
}

TEST_F(HandServer, AudioResendChecksUseThePreviousPacketOfTheLink) {
  joinByPong();
  // The answer the fake peer table gives when asked which packets are missing. The client should
  // turn it into a retransmission request.
  ctx.peerManager.resendAnswer = {9, 10};
  for (auto pr : {std::make_pair(31u, 11), std::make_pair(32u, 40)}) {
    p::PAudioData_v2 a;
    a.uid = pr.first;
    a.seq = static_cast<uint16_t>(pr.second);
    send(a);
  }
  ASSERT_TRUE(run_until(ctx.engine, [&] { return ctx.manager.audio.size() == 2; }, kDeadlineMs));
  ASSERT_EQ(ctx.peerManager.resendChecks.size(), 2u);
  EXPECT_EQ(ctx.peerManager.resendChecks[0].second, 0xFFFF);
  // The two packets come from different users, yet the second is checked against 11, the sequence
  // number of the first. The predecessor is kept per link and not per user.
  EXPECT_EQ(ctx.peerManager.resendChecks[1].second, 11);
  // waitFor returns the first request, the one raised by the packet of user 31, so that user is
  // named as peer.
  auto req = decodeAs<p::PAudioRexferReq_v2>(waitFor(p::PAudioRexferReq_v2::URI));
  EXPECT_EQ(req.seqs, (std::set<uint16_t>{9, 10}));
  EXPECT_EQ(req.peer, 31u);
}

// What reached the socket goes on when the call asks before it leaves, without the loop running
// (a read window may have it wait); the datagrams keep their order.
TEST_F(HandServer, ReadPendingHandsOnWhatTheSocketHolds) {
  joinByPong();
  p::PAudioData_v2 a;
  a.uid = 31;
  a.seq = 1;
  // The first packet goes through the loop in the ordinary way; the next two have to come out
  // without it.
  sendAndSettle(a, [&] { return ctx.manager.audio.size() == 1; });
  for (uint16_t seq : {2, 3}) {
    a.seq = seq;
    send(a);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  // The event loop is not turned here, so readPending alone can deliver the packets. It is
  // repeated because a datagram just sent may not be in the socket yet.
  while (ctx.manager.audio.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    client->readPending();
    if (ctx.manager.audio.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ctx.manager.audio.size(), 3u);
  EXPECT_EQ(ctx.manager.audio[1].seq, 2u);
  EXPECT_EQ(ctx.manager.audio[2].seq, 3u);
}

TEST_F(HandServer, VideoWithoutSubscriptionResynchronises) {
  joinByPong();
  // Stream bits 1 mean audio without video, as SubscribedStreams shows, so the video sent below is
  // something the data set does not ask for.
  ctx.streams = 1;
  ctx.version = 2;
  p::PVideoData3 v;
  v.uid = 40;
  send(v);
  auto sync = decodeAs<p::PSynchronizeStatus>(waitFor(p::PSynchronizeStatus::URI));
  // The client answers the unwanted video by sending its current data set version, 2, which is
  // newer than the one the pong reported.
  EXPECT_EQ(sync.sync, 2u);
  EXPECT_TRUE(ctx.manager.video.empty());
  ASSERT_EQ(ctx.manager.counters.size(), 1u);
  EXPECT_EQ(ctx.manager.counters[0], std::make_pair(77, 1));
  // On a broadcast-style link the packet is only dropped.
  ctx.cfg.channelProfile = 1;
  send(v);
  run_for(ctx.engine, 100);
  // The count is unchanged from the first packet, so this one took the path without a
  // synchronisation.
  EXPECT_EQ(ctx.manager.counters.size(), 1u);
}

// A server that goes on sending what the data set does not ask for (video without a video
// subscription, audio retransmission requests while no audio is sent): every packet re-runs the
// synchronisation, but the log gets one line for the burst.
TEST_F(HandServer, UnaskedFloodGivesOneSyncLine) {
  testing::log_lines lines;
  joinByPong();
  ctx.streams = 1;
  p::PVideoData3 v;
  v.uid = 40;
  for (int i = 0; i < 20; ++i) send(v);
  // Each packet adds one counter entry, so 20 entries mean that the whole burst was handled before
  // the log is examined.
  ASSERT_TRUE(run_until(ctx.engine, [&] { return ctx.manager.counters.size() == 20; }, kDeadlineMs));
  EXPECT_TRUE(ctx.manager.video.empty());
  EXPECT_EQ(lines.with("[ch3] sync stream type to").size(), 1u);
  EXPECT_EQ(client->unsubscribedVideoDrops(), 20u);

  ctx.cfg.audioEnabled = false;
  p::PAudioRexferReq_v2 req;
  req.seqs = {1, 2};
  for (int i = 0; i < 20; ++i) send(req);
  // The entries add up over both bursts: 20 from the video and 20 from these requests.
  ASSERT_TRUE(run_until(ctx.engine, [&] { return ctx.manager.counters.size() == 40; }, kDeadlineMs));
  EXPECT_EQ(client->unservedAudioRexfers(), 20u);
  // The total is two, one for each burst, so the second burst gets a line of its own.
  EXPECT_EQ(lines.with("[ch3] sync stream type to").size(), 2u);
  EXPECT_EQ(lines.with("audio retransmission request while not sending audio dropped").size(), 1u);
}

TEST_F(HandServer, SendPathsAndTheirRefusals) {
  joinByPong();
  data_stream_packet_t m;
  // The high bit chooses the wire message: 0x8001 goes out as PStreamMessage and 0x0001 as
  // PStreamMessageUnreliable.
  m.streamId = 0x8001;
  m.payload = "r";
  EXPECT_EQ(client->sendStreamMessage(m), 0);
  m.streamId = 0x0001;
  EXPECT_EQ(client->sendStreamMessage(m), 0);
  // A send must leave the caller's payload intact, so the same packet can be sent again. The
  // broadcast and video checks below hold the same rule.
  EXPECT_EQ(m.payload, "r");
  EXPECT_FALSE(waitFor(p::PStreamMessage::URI).empty());
  EXPECT_FALSE(waitFor(p::PStreamMessageUnreliable::URI).empty());

  ctx.cfg.channelProfile = 1;
  ctx.cfg.clientRole = 2;
  broadcast_packet_t b;
  b.payload = "x";
  // With this profile and role an ordinary broadcast is refused; the same packet with sendFlag 1
  // goes out.
  EXPECT_EQ(client->sendBroadcast(b), VosClient::kErrNotAllowed);
  b.sendFlag = 1;
  EXPECT_EQ(client->sendBroadcast(b), 0);
  EXPECT_EQ(b.payload, "x");
  ctx.cfg.channelProfile = 0;

  video_packet_t v;
  v.payload = std::string(100, 'v');
  v.frameType = 3;
  v.streamType = video_packet_t::VIDEO_STREAM_LOW;
  v.codec = 1;
  EXPECT_EQ(client->sendVideoPacket(v), 0);
  // The counter includes 48 bytes besides the 100 of payload.
  EXPECT_EQ(client->videoBytesSent(), 148u);
  EXPECT_EQ(v.payload.size(), 100u);
  auto wire = decodeAs<p::PVideoData3>(waitFor(p::PVideoData3::URI));
  EXPECT_EQ(wire.kind, 0x31);
  EXPECT_EQ(wire.uid, ctx.uidValue);
  ctx.cfg.videoMuteMe = true;
  EXPECT_EQ(client->sendVideoPacket(v), VosClient::kErrNotAllowed);

  audio_packet_t a;
  a.payload = "abc";
  a.codec = 122;
  ctx.cfg.audioMuteMe = true;
  EXPECT_EQ(client->sendAudioPacket(a), VosClient::kErrNotAllowed);
  ctx.cfg.audioMuteMe = false;
  EXPECT_EQ(client->sendAudioPacket(a), 0);
  // Only the accepted packet is counted; the one refused while muted leaves the statistics alone.
  EXPECT_EQ(client->qos().audio().tx_count, 1);
  auto audio = decodeAs<p::PAudioData_v2>(waitFor(p::PAudioData_v2::URI));
  EXPECT_EQ(audio.size, 10);

  // A stream request within 2000 ms of the last one waits unless forced.
  EXPECT_EQ(client->switchVideoStream(40, 1, false), 0);
  EXPECT_EQ(client->switchVideoStream(40, 0, false), VosClient::kErrSwitchTooSoon);
  // Forcing sends the request even though the last one was a moment ago.
  EXPECT_EQ(client->switchVideoStream(40, 0, true), 0);
  EXPECT_EQ(waitFor(p::PVideoBitrateReq::URI).empty(), false);
}

// A live switch on a broadcast-style link: the request and the first successful answer reach the
// stream-switch listeners with the answer's user; a failed or a second answer changes nothing.
TEST_F(HandServer, LiveSwitchAnswerReachesTheListenersOnce) {
  struct Switches : sigslot::has_slots<sigslot::thread::st> {
    void on(uint32_t kind, int uid, int stream, int id, uint64_t reqTs, uint64_t resTs) {
      seen.push_back({kind, uid, stream, id, reqTs, resTs});
    }
    struct Item {
      uint32_t kind;
      int uid, stream, id;
      uint64_t reqTs, resTs;
    };
    std::vector<Item> seen;
  } switches;
  ctx.signalBus.switchVideoStreamSignal.connect(&switches, &Switches::on);
  joinByPong();
  ctx.cfg.channelProfile = 1;
  // Listeners hear of the switch at once, as kind 1, before any request has gone to the server.
  // The request sent below carries the same id, 1.
  client->onSwitchVideoStream(55, 1);
  ASSERT_EQ(switches.seen.size(), 1u);
  EXPECT_EQ(switches.seen[0].kind, 1u);
  EXPECT_EQ(switches.seen[0].uid, 55);
  EXPECT_EQ(switches.seen[0].id, 1);
  EXPECT_EQ(client->requestLiveVideoStream(55, 1), 0);
  auto req = decodeAs<p::PVideoStreamSwitchReq>(waitFor(p::PVideoStreamSwitchReq::URI));
  EXPECT_EQ(req.user, 55u);
  EXPECT_EQ(req.request_id, 1);

  p::PVideoStreamSwitchRes failed;
  failed.uid = 55;
  failed.code = 3;
  p::PVideoStreamSwitchRes ok;
  ok.uid = 55;
  ok.reserved = 9999;
  ok.request_id = req.request_id;
  ok.stream = 1;
  send(failed);
  // The failed answer was sent first, so reaching exactly two entries with the success shows that
  // the failure produced none.
  sendAndSettle(ok, [&] { return switches.seen.size() == 2; });
  send(ok);
  // The repeated answer should change nothing, so there is no condition to wait for; a fixed time
  // gives a wrong third entry the chance to appear.
  run_for(ctx.engine, 100);
  ASSERT_EQ(switches.seen.size(), 2u);
  EXPECT_EQ(switches.seen[1].kind, 2u);
  EXPECT_EQ(switches.seen[1].uid, 55);
  EXPECT_EQ(switches.seen[1].stream, 1);
  EXPECT_EQ(switches.seen[1].id, 1);
  // The answer is reported with the time stamp of the original request, so a listener can work out
  // from one call how long the switch took.
  EXPECT_EQ(switches.seen[1].reqTs, switches.seen[0].reqTs);
  EXPECT_GE(switches.seen[1].resTs, switches.seen[1].reqTs);
}

TEST_F(HandServer, RoleChangeAnswersMustMatchTheRequest) {
  joinByPong();
  ctx.cfg.clientRole = 2;
  EXPECT_EQ(client->sendClientRoleChangeRequest(), 0);
  auto req = decodeAs<p::PClientRoleChangeReq>(waitFor(p::PClientRoleChangeReq::URI));
  p::PClientRoleChangeRes stale;
  // The subtraction is done in int, hence the cast. If the request's number were 0 this would wrap
  // to 65535, which still differs from it.
  stale.seq = static_cast<uint16_t>(req.seq - 1);
  stale.role = 2;
  p::PClientRoleChangeRes otherRole;
  otherRole.seq = req.seq;
  otherRole.role = 1;
  send(stale);
  send(otherRole);
  run_for(ctx.engine, 100);
  // Neither the wrong number nor the wrong role settles the request, so its timer must still be
  // running.
  EXPECT_TRUE(client->hasRoleChangeTimer());
  EXPECT_TRUE(ctx.rolesChanged.empty());
  p::PClientRoleChangeRes ok;
  ok.seq = req.seq;
  ok.role = 2;
  sendAndSettle(ok, [&] { return !ctx.rolesChanged.empty(); });
  EXPECT_FALSE(client->hasRoleChangeTimer());
  EXPECT_EQ(ctx.rolesChanged[0], 2);

  // A refused change is error 119, without a message, and the role stays as it was.
  EXPECT_EQ(client->sendClientRoleChangeRequest(), 0);
  // The second request has its own number, and the refusal has to carry that one to be matched.
  auto again = decodeAs<p::PClientRoleChangeReq>(waitFor(p::PClientRoleChangeReq::URI));
  p::PClientRoleChangeRes refused;
  refused.seq = again.seq;
  refused.role = 2;
  refused.result = 1;
  sendAndSettle(refused, [&] { return !ctx.errors.empty(); });
  EXPECT_EQ(ctx.errors, std::vector<int>{119});
  EXPECT_EQ(ctx.errorTexts, std::vector<std::string>{"(null)"});
  // Still the single entry from the accepted change: a refusal raises an error but reports no new
  // role.
  EXPECT_EQ(ctx.rolesChanged.size(), 1u);
  EXPECT_FALSE(client->hasRoleChangeTimer());
}

// The join road on loopback: the lookup stand-in's answer feeds the selector, whose server and
// ticket the link logs in with; both stand-ins share the ticket key.
TEST(VosClient, JoinsThroughTheLookupStandin) {
  Link link;
  standin::VocsStandinConfig vocsConfig;
  vocsConfig.ticketKey = link.key;
  // The lookup answer will point at this Link's own server, on the port it was given.
  vocsConfig.vos = {{"127.0.0.1", link.server->port()}};
  vocsConfig.logPath = "/dev/null";
  standin::VocsStandin vocs(vocsConfig);
  ASSERT_EQ(vocs.start(), 0);

  struct LookupEvents : sigslot::has_slots<sigslot::thread::st> {
    void on(const signal::VocsEventData& e) { events.push_back(e); }
    std::vector<signal::VocsEventData> events;
  } seen;
  testing::FakeVocsCallContext lookupCall;
  lookupCall.vocs = {"127.0.0.1"};
  lookupCall.vocsPortValue = vocs.port();
  lookupCall.channel = "vos-test";
  lookupCall.usePortAllocator();
  CallSignalCollection lookupSignals;
  // Connected before the join command is emitted, so the answer cannot be missed.
  lookupSignals.vocsEventSignal.connect(&seen, &LookupEvents::on);
  IVocsClient::Context context;
  // The context holds pointers into lookupSignals, which is declared before the lookup client and
  // therefore outlives it.
  context.join_channel = &lookupSignals.joinChannelSignal;
  context.vocs_event = &lookupSignals.vocsEventSignal;
  VocsClient lookup(lookupCall, std::move(context));
  protocol::CmdJoinChannel cmd;
  cmd.channelKey = "key";
  cmd.channelName = lookupCall.channel;
  lookupSignals.joinChannelSignal.emit(cmd);
  ASSERT_TRUE(run_until(lookupCall.engine, [&] { return !seen.events.empty(); }, kDeadlineMs));
  // The reference into the vector stays valid because the lookup's loop is not turned again, so no
  // further event is appended.
  const signal::VocsEventData& answer = seen.events[0];
  ASSERT_EQ(answer.code, 0u);

  VosSelector selector;
  selector.updateVosList(answer.vos_list);
  sockaddr_t server;
  std::string ticket;
  ASSERT_TRUE(selector.select(server, ticket, true));
  // The ticket was issued for the ids in the answer, so the link must log in with the same ones;
  // they have to be set before join.
  link.ctx.cidValue = answer.cid;
  link.ctx.uidValue = answer.uid;
  ASSERT_EQ(link.client->join(server, ticket, 2), 0);
  ASSERT_TRUE(link.runUntil([&] { return !link.events.empty(); }));
  EXPECT_EQ(link.events[0], VosClient::kEventJoined);
  EXPECT_EQ(link.server->sessionCount(), 1u);
  vocs.stop();
}

TEST(VosClientFormat, SubscribedStreams) {
  struct Case {
    uint32_t bits;
    const char* text;
  };
  // Bit 1 is audio, and bits 2 and 4 add L and H to the video part, so 6 gives "-A+VLH" and 4
  // gives "-A+VH". With neither video bit the text ends in "-V".
  for (const Case& c : {Case{7, "+A+VLH"}, Case{1, "+A-V"}, Case{4, "-A+VH"}, Case{0, "-A-V"}, Case{6, "-A+VLH"}}) {
    EXPECT_EQ(VosClient::formatSubscribedStreams(c.bits), c.text);
  }
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
