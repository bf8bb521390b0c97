// The link's retransmission service against a hand-driven server on a loopback socket: the
// server's requests go over the wire, the answers are read back from the server's socket. The
// 20 ms pacing tick and the rate clock are driven by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/sent_packet_caches.h"
#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vos_client.h"
#include "common/log.h"
#include "common/tests/loop_runner.h"
#include "vocs/vocs_ticket.h"
#include "vos/vos_standin.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace {

namespace p = protocol;
using commons::ip::sockaddr_t;

constexpr int kRexferDeadlineMs = 20000;

// A timer's arming, seen by the test: each schedule's ms, kCancelled for a cancel, kMadeLax
// when made lax. It never fires on its own.
constexpr uint64_t kCancelled = ~0ull;
constexpr uint64_t kMadeLax = ~1ull;
class RexferTickRecorder : public commons::timer_base {
 public:
  explicit RexferTickRecorder(std::vector<uint64_t>* schedules) : schedules_(schedules) {}
  void schedule(uint64_t ms) override { schedules_->push_back(ms); }
  void cancel() override { schedules_->push_back(kCancelled); }
  void make_lax() override { schedules_->push_back(kMadeLax); }

 private:
  std::vector<uint64_t>* schedules_;
};

// The call with the 20 ms pacing timer and the rate window's timer left to the test.
class RexferCallContext : public testing::FakeVosCallContext {
 public:
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    if (ms == VosClient::kRexferTickMs) {
      ++rexferTimers;
      return std::make_unique<RexferTickRecorder>(&rexferSchedules);
    }
    if (ms == VosClient::kRateWindowMs) return std::make_unique<RexferTickRecorder>(&windowSchedules);
    return FakeVosCallContext::createTimer(std::move(fn), ms);
  }
  int rexferTimers = 0;
  std::vector<uint64_t> rexferSchedules;  // re-armings of the pacing timer, in ms
  std::vector<uint64_t> windowSchedules;  // re-armings of the rate window's timer, in ms
};

// A plain UDP socket standing in for the media server.
class RexferServerSocket {
 public:
  RexferServerSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_t a = commons::ip::to_address("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd_, &a.sa, a.length()), 0);
    socklen_t len = sizeof(address_);
    ::getsockname(fd_, &address_.sa, &len);
  }
  ~RexferServerSocket() { ::close(fd_); }
  const sockaddr_t& address() const { return address_; }
  void send(const sockaddr_t& to, const commons::packet& packet) {
    std::string bytes = testing::frameOf(packet);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa, to.length());
  }
  // Every frame waiting now.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buffer[65536];
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0) break;
      out.push_back(std::string(buffer, static_cast<size_t>(n)));
    }
    return out;
  }

 private:
  int fd_ = -1;
  sockaddr_t address_;
};

class VosRexfer : public ::testing::Test {
 protected:
  void SetUp() override {
    commons::log_config::set_log_filters(0x80F);
    ctx.state = 1;
    ctx.cfg.channelProfile = 1;  // live: a broadcast-style link
    ctx.manager.audioCache = &audioCache;
    ctx.manager.videoCache = &videoCache;
    ctx.manager.dataStreamCache = &dataCache;
    client = std::make_unique<VosClient>(ctx, ctx.controller, 0);
    client->setRexferClock([this] { return now; });
  }
  void TearDown() override { client.reset(); }

  sockaddr_t clientAddress() const { return commons::ip::to_address("127.0.0.1", client->localAddress().port()); }
  void send(const commons::packet& packet) { server.send(clientAddress(), packet); }
  void join() {
    ASSERT_EQ(client->join(server.address(), "ticket", 2), 0);
    p::PPong1_v5 pong;
    pong.sync = ctx.version;
    send(pong);
    ASSERT_TRUE(commons::testing::run_until(ctx.engine, [&] { return client->joined(); }, kRexferDeadlineMs));
    server.drain();  // login, pings
  }
  // Sends a request and runs the link until done() holds.
  template <typename F>
  void request(const commons::packet& packet, F done) {
    send(packet);
    EXPECT_TRUE(commons::testing::run_until(ctx.engine, done, kRexferDeadlineMs));
  }
  std::vector<std::string> answers(uint16_t uri) {
    for (std::string& f : server.drain()) received.push_back(std::move(f));
    std::vector<std::string> out;
    for (const std::string& f : received) {
      if (testing::uriOf(f) == uri) out.push_back(f);
    }
    return out;
  }
  // Runs the link until the server holds count answers of the uri.
  std::vector<std::string> waitAnswers(uint16_t uri, size_t count) {
    std::vector<std::string> got;
    commons::testing::run_until(
        ctx.engine,
        [&] {
          got = answers(uri);
          return got.size() >= count;
        },
        kRexferDeadlineMs);
    return got;
  }
  void cacheVideo(uint16_t seq, int stream, size_t payloadBytes) {
    video_packet_t v;
    v.seq = seq;
    v.sentTs = 1000 + seq;
    v.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(stream);
    v.frameNumber = 0x10000u + seq;
    v.frameType = 3;
    v.desc1 = 9;
    v.desc2 = 2;
    v.desc3 = 0;
    v.codec = 6;
    v.desc4 = 7;
    v.desc5 = 8;
    v.setPayload(std::string(payloadBytes, static_cast<char>('a' + seq % 26)));
    videoCache.onFilterVideoPacket(v);
  }
  p::PVideoRexferReq4 videoRequest(std::set<uint16_t> seqs, uint32_t reqTs = 777, uint8_t stream = 0) {
    p::PVideoRexferReq4 req;
    req.cid = ctx.cidValue;
    req.uid = 0;
    req.peer = ctx.uidValue;
    req.seqs = std::move(seqs);
    req.req_ts = reqTs;
    req.stream = stream;
    return req;
  }
  void tick(int64_t ms) {
    now += ms;
    client->onRexfer();
  }

  int64_t now = 50000;
  RexferCallContext ctx;
  AudioPacketCache audioCache;
  VideoPacketCache videoCache;
  DataStreamPacketCache dataCache;
  RexferServerSocket server;
  std::unique_ptr<VosClient> client;
  std::vector<std::string> received;
};

TEST_F(VosRexfer, VideoAnswersCarryTheRequestAndTheCachedFrameAndArePaced) {
  for (uint16_t s = 0; s < 12; ++s) cacheVideo(s, 0, 1000);
  join();
  ASSERT_TRUE(client->hasPacer());
  EXPECT_EQ(ctx.rexferTimers, 1);
  // 65 % of the 500 kbit/s start estimate.
  EXPECT_EQ(client->pacer()->targetRateKbps(), 325);

  request(videoRequest({5, 9, 40}), [&] { return client->pendingCount() == 2; });
  EXPECT_EQ(client->pendingSize(), 2u * 1056);
  // Asked again while pending: counted, nothing new queued.
  request(videoRequest({5, 9}, 778), [&] { return client->pacer()->rexferCount(0, 9) == 2; });
  EXPECT_EQ(client->pendingCount(), 2u);
  EXPECT_TRUE(answers(p::PVideoRexferRes4::URI).empty());

  // 20 ms at 325 kbit/s is 812 bytes: one answer goes, the next waits for the budget.
  tick(20);
  std::vector<std::string> got = waitAnswers(p::PVideoRexferRes4::URI, 1);
  ASSERT_EQ(got.size(), 1u);
  p::PVideoRexferRes4 a = testing::decodeAs<p::PVideoRexferRes4>(got[0]);
  EXPECT_EQ(a.seq, 5);
  EXPECT_EQ(a.req_ts, 777u);
  EXPECT_EQ(a.cid, ctx.cidValue);
  EXPECT_EQ(a.uid, ctx.uidValue);
  EXPECT_EQ(a.send_ts, 1005);
  EXPECT_EQ(a.frame_word, 0x10005u);
  EXPECT_EQ(a.media_b0, 9);
  EXPECT_EQ(a.media_b1, 2);
  EXPECT_EQ(a.media_b2, 6);
  EXPECT_EQ(a.media_b3, 7);
  EXPECT_EQ(a.media_b4, 8);
  EXPECT_EQ(a.kind, 0x30);
  EXPECT_EQ(a.payload, std::string(1000, 'f'));
  EXPECT_EQ(client->pendingCount(), 1u);

  tick(20);
  got = waitAnswers(p::PVideoRexferRes4::URI, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(testing::decodeAs<p::PVideoRexferRes4>(got[1]).seq, 9);
  EXPECT_EQ(client->pendingSize(), 0u);
  EXPECT_EQ(client->rexferBytes(), 2u * 1056);
  EXPECT_EQ(client->qos().video().tx_count, 2);

  // The rate update comes on the first tick more than 1000 ms after set-up; nothing of the media
  // itself was sent, so the estimate falls to 85 %, and the answers' rate reaches the bridge.
  now += 1000 - 40 - 20;
  tick(20);  // exactly 1000 ms
  EXPECT_TRUE(ctx.manager.actualSendBitrates.empty());
  tick(1);
  EXPECT_DOUBLE_EQ(client->sendRateBps(), 425000);
  EXPECT_EQ(client->pacer()->targetRateKbps(), 276);
  ASSERT_EQ(ctx.manager.actualSendBitrates.size(), 1u);
  EXPECT_EQ(ctx.manager.actualSendBitrates[0], std::make_pair(-1, static_cast<int>(2 * 1056 * 8 / 1001)));
}

// With nothing queued and nothing owed the 20 ms steps stop and the rate window's timer, lax (it
// may run at the next batched read), waits for the window to close; a queued answer brings the
// steps back until the answers are out and the debt is paid, and the answers go as they would
// with the steps never stopping.
TEST_F(VosRexfer, PacingTimerSleepsWhileNothingIsPacedAndARequestWakesIt) {
  for (uint16_t s = 0; s < 4; ++s) cacheVideo(s, 0, 1000);
  join();
  ASSERT_EQ(ctx.rexferTimers, 1);
  EXPECT_EQ(ctx.windowSchedules, (std::vector<uint64_t>{kMadeLax, kCancelled}));
  ctx.windowSchedules.clear();
  tick(20);  // nothing to pace: the next step is the rate window's, 1001 ms after set-up
  EXPECT_EQ(ctx.rexferSchedules, (std::vector<uint64_t>{kCancelled}));
  EXPECT_EQ(ctx.windowSchedules, (std::vector<uint64_t>{981}));
  ctx.rexferSchedules.clear();
  ctx.windowSchedules.clear();
  now += 300;  // the steps slept through 15 turns

  request(videoRequest({1, 2}), [&] { return client->pendingCount() == 2; });
  EXPECT_EQ(ctx.windowSchedules, (std::vector<uint64_t>{kCancelled}));
  EXPECT_EQ(ctx.rexferSchedules, (std::vector<uint64_t>{VosClient::kRexferTickMs}));
  // One interval's budget (812 bytes at 325 kbit/s), not the 30 ms cap a late step would grant:
  // one answer goes and the budget is owed.
  tick(20);
  EXPECT_EQ(waitAnswers(p::PVideoRexferRes4::URI, 1).size(), 1u);
  EXPECT_EQ(client->pendingCount(), 1u);
  EXPECT_LT(client->pacer()->bytesRemaining(), 0);
  tick(20);
  EXPECT_EQ(waitAnswers(p::PVideoRexferRes4::URI, 2).size(), 2u);
  EXPECT_EQ(client->pendingCount(), 0u);
  EXPECT_LT(client->pacer()->bytesRemaining(), 0);  // still owed: the steps go on
  EXPECT_EQ(ctx.rexferSchedules.size(), 1u);
  tick(20);
  EXPECT_GE(client->pacer()->bytesRemaining(), 0);
  // Asleep again until 1001 ms after set-up (380 ms have passed).
  EXPECT_EQ(ctx.rexferSchedules, (std::vector<uint64_t>{VosClient::kRexferTickMs, kCancelled}));
  EXPECT_EQ(ctx.windowSchedules, (std::vector<uint64_t>{kCancelled, 621}));
  // The window still closes on time: the estimate falls to 85 % with no media sent.
  now += 621;
  client->onRexfer();
  EXPECT_DOUBLE_EQ(client->sendRateBps(), 425000);
  EXPECT_EQ(ctx.windowSchedules.back(), 1001u);
}

TEST_F(VosRexfer, PendingAnswersHoldAtMostFourSecondsOfTheEstimate) {
  // 1444 payload bytes + 56 = 1500 per answer; 500 kbit/s for 4 s is 250000 bytes.
  std::set<uint16_t> seqs;
  for (uint16_t s = 0; s < 200; ++s) {
    cacheVideo(s, 1, 1444);
    seqs.insert(s);
  }
  join();
  request(videoRequest(seqs, 1, 1), [&] { return client->pendingCount() > 0; });
  EXPECT_EQ(client->pendingCount(), 166u);
  EXPECT_EQ(client->pendingSize(), 249000u);
}

TEST_F(VosRexfer, RequestsTheServiceCannotServeQueueNothing) {
  for (uint16_t s = 0; s < 4; ++s) cacheVideo(s, 0, 100);
  join();
  // Another stream type, and numbers not cached.
  request(videoRequest({1, 2}, 5, 4), [&] { return true; });
  request(videoRequest({100, 101}), [&] { return true; });
  commons::testing::run_for(ctx.engine, 50);
  EXPECT_EQ(client->pendingCount(), 0u);
  // The pacer's callback with an ssrc names nothing of ours.
  EXPECT_FALSE(client->TimeToSendPacket(3, 1u << 16, 0));

  // Own video muted: nothing.
  ctx.cfg.videoMuteMe = true;
  request(videoRequest({1}), [&] { return true; });
  commons::testing::run_for(ctx.engine, 50);
  EXPECT_EQ(client->pendingCount(), 0u);
  ctx.cfg.videoMuteMe = false;

  // Service off (the call's communication-mode signal): a video request is ignored.
  request(videoRequest({1, 2}), [&] { return client->pendingCount() == 2; });
  ctx.signalBus.communicationModeSignal.emit(false);
  EXPECT_FALSE(client->hasPacer());
  EXPECT_EQ(client->pendingCount(), 0u);
  request(videoRequest({1, 2}), [&] { return true; });
  commons::testing::run_for(ctx.engine, 50);
  EXPECT_EQ(client->pendingCount(), 0u);
  // On again: a fresh pacer, and the same numbers queue again.
  ctx.signalBus.communicationModeSignal.emit(true);
  ASSERT_TRUE(client->hasPacer());
  request(videoRequest({1, 2}), [&] { return client->pendingCount() == 2; });
  tick(20);
  tick(20);
  EXPECT_EQ(waitAnswers(p::PVideoRexferRes4::URI, 2).size(), 2u);
}

TEST_F(VosRexfer, OldAnswerAskedOnceIsDroppedWhenTheRequesterMovedOn) {
  for (uint16_t s = 0; s < 70; ++s) cacheVideo(s, 0, 100);
  join();
  request(videoRequest({3}), [&] { return client->pendingCount() == 1; });
  // A request of 64 numbers does not move the oldest mark: 3 is still wanted.
  std::set<uint16_t> many;
  for (uint16_t s = 4; s < 68; ++s) many.insert(s);
  request(videoRequest(many), [&] { return client->pacer()->rexferCount(0, 67) == 1; });
  tick(20);
  std::vector<std::string> got = waitAnswers(p::PVideoRexferRes4::URI, 1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(testing::decodeAs<p::PVideoRexferRes4>(got[0]).seq, 3);

  // A request of 63 numbers moves it past what is still queued: those asked once are dropped.
  received.clear();
  server.drain();
  while (client->pendingCount() > 0) tick(40);
  request(videoRequest({0}), [&] { return client->pendingCount() == 1; });
  std::set<uint16_t> later;
  for (uint16_t s = 5; s < 68; ++s) later.insert(s);
  request(videoRequest(later), [&] { return client->pacer()->rexferCount(0, 67) == 2; });
  size_t pendingBefore = client->pendingCount();
  tick(20);
  EXPECT_LT(client->pendingCount(), pendingBefore);
  for (const std::string& f : answers(p::PVideoRexferRes4::URI)) {
    EXPECT_NE(testing::decodeAs<p::PVideoRexferRes4>(f).seq, 0) << "seq 0 was asked once and is older than the mark";
  }
}

TEST_F(VosRexfer, AudioAndDataStreamAnswersGoAtOnce) {
  for (uint16_t s = 10; s < 14; ++s) {
    audio_packet_t a;
    a.seq = s;
    a.sentTs = 2000 + s;
    a.timestamp = 960u * s;
    a.codec = 5;
    a.media = 1;
    a.setPayload(std::string(60, 'x'));
    audioCache.onFilterAudioPacket(a);
  }
  data_stream_packet_t d;
  d.streamId = 0x8003;
  d.seq = 21;
  d.sentTs = 4321;
  d.setPayload("hello");
  dataCache.onFilterDataStreamPacket(d);
  join();

  p::PAudioRexferReq_v2 areq;
  areq.seqs = {11, 13, 99};
  send(areq);
  std::vector<std::string> got = waitAnswers(p::PAudioRexferRes_v2::URI, 2);
  ASSERT_EQ(got.size(), 2u);
  p::PAudioRexferRes_v2 a = testing::decodeAs<p::PAudioRexferRes_v2>(got[0]);
  EXPECT_EQ(a.seq, 11);
  EXPECT_EQ(a.send_ts, 2011);
  EXPECT_EQ(a.size, 67);
  EXPECT_EQ(a.codec, 5);
  EXPECT_EQ(a.media_ts, 960u * 11);
  EXPECT_EQ(a.payload, std::string(60, 'x'));
  EXPECT_EQ(testing::decodeAs<p::PAudioRexferRes_v2>(got[1]).seq, 13);
  EXPECT_EQ(client->rexferBytes(), 2u * 100);  // broadcast-style: payload + 40

  // A NAK naming a message many times gets one answer.
  p::PStreamMessageNak nak;
  nak.stream = 0x8003;
  nak.seqs = {21, 21, 21, 22};
  nak.nak_ts = 999;
  send(nak);
  got = waitAnswers(p::PStreamMessageRexferred::URI, 1);
  ASSERT_EQ(got.size(), 1u);
  p::PStreamMessageRexferred r = testing::decodeAs<p::PStreamMessageRexferred>(got[0]);
  EXPECT_EQ(r.stream, 0x8003);
  EXPECT_EQ(r.seq, 21u);
  EXPECT_EQ(r.send_ts, 4321u);
  EXPECT_EQ(r.payload, "hello");
  EXPECT_EQ(r.nak_ts, 999u);
  commons::testing::run_for(ctx.engine, 100);
  EXPECT_EQ(answers(p::PStreamMessageRexferred::URI).size(), 1u);

  // Own audio muted: no answer.
  ctx.cfg.audioMuteMe = true;
  received.clear();
  send(areq);
  commons::testing::run_for(ctx.engine, 100);
  EXPECT_TRUE(answers(p::PAudioRexferRes_v2::URI).empty());
}

// The loopback media server misses video 5 and 9, audio 3 and message 2 of the sender's uplink and
// asks for them; the answers reach a second member as the original kinds, with the cached bytes.
TEST(VosRexferStandin, MissedUplinkIsAskedForAndTheAnswersReachTheOthers) {
  commons::log_config::set_log_filters(0x80F);
  standin::TicketKey key = standin::TicketKey::generate();
  standin::VosStandinConfig config;
  config.ticketKey = key;
  config.logPath = "/dev/null";
  config.hooks.askVideoSeqs = {5, 9};
  config.hooks.askAudioSeqs = {3};
  config.hooks.askStreamSeqs = {2};
  standin::VosStandin server(config);
  ASSERT_EQ(server.start(), 0);
  auto ticketOf = [&](uint32_t uid) {
    standin::TicketClaims c;
    c.joinInfoId = 1;
    c.cid = 1234;
    c.uid = uid;
    c.issued = 1;
    c.vosPort = 4001;
    c.channelName = "vos-test";
    return standin::issueTicket(key, c);
  };

  // The second member: a plain socket logged in with its own ticket.
  RexferServerSocket member;
  p::PLoginVos_v7 login;
  login.cid = 1234;
  login.uid = 99;
  login.ticket = ticketOf(99);
  member.send(server.address(), login);
  std::vector<std::string> got;
  ASSERT_TRUE(commons::testing::wait_until(
      [&] {
        for (std::string& f : member.drain()) got.push_back(std::move(f));
        return !got.empty();
      },
      kRexferDeadlineMs));
  got.clear();

  RexferCallContext ctx;
  ctx.state = 1;
  ctx.cfg.channelProfile = 1;
  AudioPacketCache audioCache;
  VideoPacketCache videoCache;
  DataStreamPacketCache dataCache;
  ctx.manager.audioCache = &audioCache;
  ctx.manager.videoCache = &videoCache;
  ctx.manager.dataStreamCache = &dataCache;
  int64_t now = 1000;
  VosClient sender(ctx, ctx.controller, 0);
  sender.setRexferClock([&now] { return now; });
  ASSERT_EQ(sender.join(server.address(), ticketOf(7), 2), 0);
  ASSERT_TRUE(commons::testing::run_until(ctx.engine, [&] { return sender.joined(); }, kRexferDeadlineMs));
  ASSERT_TRUE(sender.hasPacer());

  // The call's send chain: each packet is cached, then sent.
  for (uint16_t seq = 0; seq < 12; ++seq) {
    video_packet_t v;
    v.seq = seq;
    v.sentTs = 100 + seq;
    v.frameNumber = seq / 3;
    v.frameType = seq == 0 ? 1 : 2;
    v.desc1 = 6;
    v.codec = 6;
    v.setPayload(std::string(1000 + seq, static_cast<char>('A' + seq)));
    videoCache.onFilterVideoPacket(v);
    ASSERT_EQ(sender.sendVideoPacket(v), 0);
  }
  for (uint16_t seq = 0; seq < 5; ++seq) {
    audio_packet_t a;
    a.seq = seq;
    a.media = 1;
    a.codec = 4;
    a.timestamp = 960u * seq;
    a.setPayload(std::string(40, static_cast<char>('a' + seq)));
    audioCache.onFilterAudioPacket(a);
    ASSERT_EQ(sender.sendAudioPacket(a), 0);
  }
  for (uint32_t seq = 0; seq < 4; ++seq) {
    data_stream_packet_t d;
    d.streamId = 0x8001;
    d.seq = seq;
    d.setPayload("message " + std::to_string(seq));
    dataCache.onFilterDataStreamPacket(d);
    ASSERT_EQ(sender.sendStreamMessage(d), 0);
  }

  std::map<uint16_t, p::PVideoData3> video;
  std::map<uint16_t, p::PAudioData_v2> audio;
  std::map<uint32_t, p::PStreamMessage> messages;
  std::vector<uint16_t> videoOrder;
  auto collect = [&] {
    for (std::string& f : member.drain()) {
      if (testing::uriOf(f) == p::PVideoData3::URI) {
        p::PVideoData3 v = testing::decodeAs<p::PVideoData3>(f);
        videoOrder.push_back(v.seq);
        video[v.seq] = v;
      } else if (testing::uriOf(f) == p::PAudioData_v2::URI) {
        p::PAudioData_v2 a = testing::decodeAs<p::PAudioData_v2>(f);
        audio[a.seq] = a;
      } else if (testing::uriOf(f) == p::PStreamMessage::URI) {
        p::PStreamMessage m = testing::decodeAs<p::PStreamMessage>(f);
        messages[m.seq] = m;
      }
    }
  };
  // Audio and the message are answered at once; the video waits for the pacer's steps.
  ASSERT_TRUE(commons::testing::run_until(
      ctx.engine,
      [&] {
        collect();
        return audio.size() == 5 && messages.size() == 4 && sender.pendingCount() == 2;
      },
      kRexferDeadlineMs));
  EXPECT_EQ(video.count(5), 0u);
  EXPECT_EQ(video.count(9), 0u);
  EXPECT_EQ(audio[3].payload, std::string(40, 'd'));
  EXPECT_EQ(audio[3].media_ts, 960u * 3);
  EXPECT_EQ(audio[3].codec, 4);
  EXPECT_EQ(messages[2].payload, "message 2");
  EXPECT_EQ(messages[2].uid, 7u);

  // 20 ms at 325 kbit/s (812 bytes) lets one answer of about 1060 bytes go, then the budget is owed.
  for (int step = 0; step < 10 && sender.pendingCount() > 0; ++step) {
    now += 20;
    sender.onRexfer();
    EXPECT_LE(2 - sender.pendingCount(), static_cast<size_t>(step + 1));
  }
  ASSERT_TRUE(commons::testing::run_until(
      ctx.engine,
      [&] {
        collect();
        return video.size() == 12;
      },
      kRexferDeadlineMs))
      << video.size() << " videos, " << server.count(p::PVideoRexferRes4::URI) << " answers at the server, "
      << server.count(p::PVideoRexferReq4::URI) << " requests";
  for (uint16_t seq : {5, 9}) {
    EXPECT_EQ(video[seq].payload, std::string(1000 + seq, static_cast<char>('A' + seq))) << seq;
    EXPECT_EQ(video[seq].frame_word, seq / 3u) << seq;
    EXPECT_EQ(video[seq].kind, 0x20) << seq;
    EXPECT_EQ(video[seq].uid, 7u);
  }
  EXPECT_EQ(videoOrder.back(), 9);
  // The server got each answer once, with its request's req_ts.
  size_t answers = 0;
  for (const auto& r : server.received()) {
    if (r.uri != p::PVideoRexferRes4::URI) continue;
    ++answers;
    EXPECT_NE(testing::decodeAs<p::PVideoRexferRes4>(r.bytes).req_ts, 0u);
  }
  EXPECT_EQ(answers, 2u);
  server.stop();
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
