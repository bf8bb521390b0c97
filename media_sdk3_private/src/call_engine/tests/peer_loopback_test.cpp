// The receive chain on loopback: a sender logged in to the loopback media server with raw
// datagrams, the media-server link of the receiving call, the peer table as its first filter and
// a counting stand-in for the media-engine bridge after it. Real sockets, real timers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/broadcast_protocol.h"
#include "call_engine/peer_manager.h"
#include "call_engine/tests/fake_peer_call_context.h"
#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vos_client.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/tests/loop_runner.h"
#include "talker.h"
#include "vocs/vocs_responder.h"
#include "vocs/vocs_standin.h"
#include "vocs/vocs_ticket.h"
#include "vos/vos_standin.h"

namespace tavro {
namespace rtc {
namespace {

namespace p = protocol;
using commons::ip::sockaddr_t;
using commons::testing::run_for;
using commons::testing::run_until;
using standin::TicketKey;

constexpr int kDeadlineMs = 20000;
constexpr uint32_t kCid = 1234;
constexpr uint32_t kLocalUid = 7;
constexpr uint32_t kTalkerUid = 8;

std::string frameOf(const commons::packet& packet) {
  commons::packer k;
  packet.pack(k);
  return std::string(k.buffer(), k.length());
}

std::string ticketFor(const TicketKey& key, uint32_t cid, uint32_t uid) {
  standin::TicketClaims c;
  c.joinInfoId = 1;
  c.cid = cid;
  c.uid = uid;
  c.issued = 1;
  c.vosPort = 4001;
  c.channelName = "vos-test";
  return standin::issueTicket(key, c);
}

// The talker: logs in with raw datagrams and sends media at the pace the test sets.
class RawTalker {
 public:
  RawTalker() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_t a = commons::ip::to_address("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd_, &a.sa, a.length()), 0);
  }
  ~RawTalker() { ::close(fd_); }
  void send(const sockaddr_t& to, const commons::packet& packet) {
    std::string bytes = frameOf(packet);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa, to.length());
  }

 private:
  int fd_ = -1;
};

// The call as the peer table sees it, on the link's event engine and the steady clock; requests
// go out through the link.
class LoopPeerContext : public testing::FakePeerCallContext {
 public:
  explicit LoopPeerContext(commons::libevent::event_engine& engine) : engine_(engine) {}
  uint64_t nowMs() const override { return commons::steady_now_ms(); }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return std::unique_ptr<commons::timer_base>(
        engine_.create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, ms, true));
  }
  void sendVideoRexferRequest4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t type) override {
    videoRequests.push_back({uid, nowMs(), std::vector<uint16_t>(seqs, seqs + count), type});
    if (vosLink) vosLink->sendVideoReq4(uid, reqTs, count, seqs, type);
  }
  int sendStreamMessageNak(p::PStreamMessageNak& nak) override {
    naks.push_back(nak);
    return vosLink ? vosLink->client->sendStreamMessageNak(nak) : 0;
  }
  void sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) override {
    audioRequests.push_back({uid, nowMs(), std::vector<uint16_t>(seqs, seqs + count), 0});
    if (vosLink) vosLink->sendAudioRexferReq3(uid, reqTs, count, seqs);
  }
  struct Link {
    VosClient* client = nullptr;
    void sendVideoReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t type) {
      client->sendVideoRexferReq4(uid, reqTs, count, seqs, type);
    }
    void sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) {
      client->sendAudioRexferReq3(uid, reqTs, count, seqs);
    }
  };
  Link* vosLink = nullptr;

 private:
  commons::libevent::event_engine& engine_;
};

// The call manager's receive inputs: the peer table first, then a counting bridge.
class ChainInputs : public testing::FakeCallManager {
 public:
  int onRecvAudioPacket(audio_packet_t& p) override {
    int r = peers ? peers->onFilterAudioPacket(p) : 0;
    if (r == 0) bridgeAudio.push_back(p.seq);
    return r;
  }
  int onRecvVideoPacket(video_packet_t& p) override {
    int r = peers ? peers->onFilterVideoPacket(p) : 0;
    if (r == 0) bridgeVideo.push_back({static_cast<uint16_t>(p.seq), (p.flags & video_packet_t::FLAG_REXFERRED) != 0});
    return r;
  }
  // A member's quit broadcast takes it offline at once, as the call manager does.
  void onRecvBroadcastPacket3(broadcast_packet_t& p) override {
    if (peers && p.payload == protocol::broadcast::packFrame(protocol::broadcast::PQuit())) peers->setPeerQuit(p.uid, 0);
  }
  // What passes the peer table is delivered by the call manager; the rest the screener delivers.
  void onRecvStreamMessagePacket(data_stream_packet_t& p) override {
    if (peers && peers->onFilterDataStreamPacket(p) == 0) delivered.push_back(p.payload);
  }
  void onRecvStreamMessageRexferredPacket(data_stream_rexferred_packet_t& p) override {
    if (peers && peers->onFilterDataStreamRexferredPacket(p) == 0) delivered.push_back(p.payload);
  }
  PeerManager* peers = nullptr;
  std::vector<std::string> delivered;
  std::vector<uint32_t> bridgeAudio;
  std::vector<std::pair<uint16_t, bool>> bridgeVideo;
};

class LoopVosContext : public testing::FakeVosCallContext {
 public:
  IVosCallInputs& callManager() override { return inputs; }
  IVosPeers& peers() override { return *table; }
  ChainInputs inputs;
  PeerManager* table = nullptr;
};

class PeerLoopback : public ::testing::Test {
 protected:
  // With rawTalker the test's raw-datagram sender logs in as the talker's uid; without it, the
  // channel waits for a real talker (set cid to its channel's first).
  void start(int profile, standin::VosStandinHooks hooks, bool rawTalker = true) {
    key = TicketKey::generate();
    standin::VosStandinConfig config;
    config.ticketKey = key;
    config.hooks = hooks;
    config.logPath = "/dev/null";
    server = std::make_unique<standin::VosStandin>(config);
    ASSERT_EQ(server->start(), 0);
    vos.cidValue = cid;
    vos.uidValue = kLocalUid;
    peerCtx = std::make_unique<LoopPeerContext>(vos.engine);
    peerCtx->profile = profile;
    peerCtx->localUid = kLocalUid;
    peerCtx->callId = cid;
    offline = std::make_unique<OfflinePeerStateManager>(*peerCtx);
    table = std::make_unique<PeerManager>(*peerCtx, *offline);
    peerCtx->peers = table.get();
    peerCtx->peersImpl = table.get();
    vos.table = table.get();
    vos.inputs.peers = table.get();
    client = std::make_unique<VosClient>(vos, vos.controller, 0);
    linkSend.client = client.get();
    peerCtx->vosLink = &linkSend;
    peerCtx->signalBus.peerJoinedSignal.connect(&slots, [this](uint32_t uid, int) { joined.push_back(uid); });
    ASSERT_EQ(0, client->join(server->address(), ticketFor(key, cid, kLocalUid), 2));
    ASSERT_TRUE(run_until(vos.engine, [&] { return client->joined(); }, kDeadlineMs));
    peerCtx->signalBus.joinSuccessSignal.emit(0);
    if (!rawTalker) return;
    p::PLoginVos_v7 login;
    login.cid = cid;
    login.uid = kTalkerUid;
    login.ticket = ticketFor(key, cid, kTalkerUid);
    talker.send(server->address(), login);
    ASSERT_TRUE(run_until(vos.engine, [&] { return server->sessionCount() == 2; }, kDeadlineMs));
  }
  void TearDown() override {
    client.reset();
    if (server) server->stop();
  }
  void sendVideo(uint16_t seq) {
    p::PVideoData3 v;
    v.cid = cid;
    v.uid = kTalkerUid;
    v.seq = seq;
    v.kind = 0x10;  // stream 0
    v.frame_word = seq;
    v.payload = "video" + std::to_string(seq);
    talker.send(server->address(), v);
  }
  void sendAudio(uint16_t seq) {
    p::PAudioData_v2 a;
    a.cid = cid;
    a.uid = kTalkerUid;
    a.seq = seq;
    a.codec = 4;
    a.payload = "audio" + std::to_string(seq);
    a.size = static_cast<uint16_t>(a.payload.size() + 7);
    talker.send(server->address(), a);
  }
  size_t requestsSeen(uint16_t uri) const { return server->count(uri); }

  uint32_t cid = kCid;
  TicketKey key;
  std::unique_ptr<standin::VosStandin> server;
  LoopVosContext vos;
  std::unique_ptr<LoopPeerContext> peerCtx;
  std::unique_ptr<OfflinePeerStateManager> offline;
  std::unique_ptr<PeerManager> table;
  std::unique_ptr<VosClient> client;
  LoopPeerContext::Link linkSend;
  RawTalker talker;
  sigslot::has_slots<sigslot::thread::st> slots;
  std::vector<uint32_t> joined;
};

TEST_F(PeerLoopback, DroppedVideoIsAskedForOnceAndTheAnswerFillsTheGap) {
  standin::VosStandinHooks hooks;
  hooks.dropVideoSeqs = {5};
  start(1, hooks);
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    sendVideo(seq);
    run_for(vos.engine, 5);
  }
  auto& bridge = vos.inputs.bridgeVideo;
  ASSERT_TRUE(run_until(vos.engine, [&] {
    for (const auto& v : bridge) {
      if (v.first == 5) return true;
    }
    return false;
  }, kDeadlineMs));
  EXPECT_EQ(std::vector<uint32_t>{kTalkerUid}, joined);
  ASSERT_FALSE(peerCtx->videoRequests.empty());
  EXPECT_EQ(std::vector<uint16_t>{5}, peerCtx->videoRequests[0].seqs);
  EXPECT_GE(requestsSeen(p::PVideoRexferReq4::URI), 1u);
  bool filledByRetransmission = false;
  for (const auto& v : bridge) filledByRetransmission |= v.first == 5 && v.second;
  EXPECT_TRUE(filledByRetransmission);
  EXPECT_EQ(10u, bridge.size());
  run_for(vos.engine, 600);  // the gap is filled: no further requests
  EXPECT_LE(peerCtx->videoRequests.size(), 5u);
  // Every request the tracker made reached the server as one datagram.
  EXPECT_TRUE(run_until(vos.engine, [&] { return requestsSeen(p::PVideoRexferReq4::URI) == peerCtx->videoRequests.size(); },
                        kDeadlineMs));
}

TEST_F(PeerLoopback, DroppedAudioBeforeVideoIsAskedForInLiveBroadcastOnly) {
  standin::VosStandinHooks hooks;
  hooks.dropAudioSeqs = {3};
  start(1, hooks);
  // Without "rtc.resend" the link asks nothing itself: the tracker's request fills the gap.
  peerCtx->resendOn = false;
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    sendAudio(seq);
    run_for(vos.engine, 5);
  }
  auto& bridge = vos.inputs.bridgeAudio;
  ASSERT_TRUE(run_until(vos.engine, [&] { return std::count(bridge.begin(), bridge.end(), 3u) == 1; }, kDeadlineMs));
  ASSERT_FALSE(peerCtx->audioRequests.empty());
  EXPECT_EQ(std::vector<uint16_t>{3}, peerCtx->audioRequests[0].seqs);
  EXPECT_GE(requestsSeen(p::PAudioRexferReq_v3::URI), 1u);
  EXPECT_EQ(0u, requestsSeen(p::PAudioRexferReq_v2::URI));
  run_for(vos.engine, 600);
  EXPECT_LE(peerCtx->audioRequests.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>{kTalkerUid}, joined);
}

TEST_F(PeerLoopback, LinkResendListAsksForAudioAtOnceWhenResendIsOn) {
  standin::VosStandinHooks hooks;
  hooks.dropAudioSeqs = {3};
  start(1, hooks);
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    sendAudio(seq);
    run_for(vos.engine, 5);
  }
  auto& bridge = vos.inputs.bridgeAudio;
  ASSERT_TRUE(run_until(vos.engine, [&] { return std::count(bridge.begin(), bridge.end(), 3u) == 1; }, kDeadlineMs));
  EXPECT_GE(requestsSeen(p::PAudioRexferReq_v2::URI), 1u);
}

TEST_F(PeerLoopback, ReliableStreamGapIsNakedThroughTheLinkAndFilledInOrder) {
  start(1, standin::VosStandinHooks());
  auto message = [&](uint32_t seq) {
    p::PStreamMessage m;
    m.cid = kCid;
    m.uid = kTalkerUid;
    m.stream = 0x8001;
    m.seq = seq;
    m.payload = "message" + std::to_string(seq);
    talker.send(server->address(), m);
  };
  message(1);
  message(3);
  ASSERT_TRUE(run_until(vos.engine, [&] { return requestsSeen(p::PStreamMessageNak::URI) >= 1; }, kDeadlineMs));
  ASSERT_FALSE(peerCtx->naks.empty());
  EXPECT_EQ(std::vector<uint32_t>{2}, peerCtx->naks[0].seqs);
  EXPECT_EQ(kTalkerUid, peerCtx->naks[0].peer);
  EXPECT_EQ(0x8001, peerCtx->naks[0].stream);
  p::PStreamMessageRexferred again;
  again.cid = kCid;
  again.uid = kTalkerUid;
  again.stream = 0x8001;
  again.seq = 2;
  again.payload = "message2";
  talker.send(server->address(), again);
  ASSERT_TRUE(run_until(vos.engine, [&] { return peerCtx->messages.size() == 2; }, kDeadlineMs));
  EXPECT_EQ((std::vector<std::string>{"message1"}), vos.inputs.delivered);
  EXPECT_EQ("message2", peerCtx->messages[0].data);
  EXPECT_EQ("message3", peerCtx->messages[1].data);
}

// A hostile member sends stream messages on 64 stream ids, each naming another user. The server
// relays them under the sender's own uid, so the table holds that one user, with at most five
// streams; what it refused is counted.
TEST_F(PeerLoopback, HostileSenderIsOneUserWithAtMostFiveStreams) {
  start(1, standin::VosStandinHooks());
  for (uint32_t i = 0; i < 64; ++i) {
    p::PStreamMessage m;
    m.cid = kCid;
    m.uid = 1000 + i;
    m.stream = static_cast<uint16_t>(((i & 3u) << 14) | (i / 4 + 1));
    m.seq = 1;
    m.payload = "hostile" + std::to_string(i);
    talker.send(server->address(), m);
  }
  // Then a second message on its first stream (unreliable 0x0001): passed on when it arrives.
  p::PStreamMessage last;
  last.cid = kCid;
  last.uid = 999;
  last.stream = 0x0001;
  last.seq = 2;
  last.payload = "last";
  talker.send(server->address(), last);
  // The link takes stream numbers 1 to 5 with any flags: 20 ids reach the table, 15 are refused.
  auto& got = vos.inputs.delivered;
  ASSERT_TRUE(run_until(vos.engine, [&] {
    Peer* peer = table->findPeer(kTalkerUid);
    return peer && peer->droppedStreamMessages() >= 15 && std::find(got.begin(), got.end(), "last") != got.end();
  }, kDeadlineMs)) << "peers " << table->getPeerCount() << ", delivered " << got.size();
  EXPECT_EQ(std::vector<uint32_t>{kTalkerUid}, joined);
  EXPECT_EQ(1, table->getPeerCount());
  Peer* peer = table->findPeer(kTalkerUid);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(5u, peer->dataStreamCount());
  EXPECT_EQ(15u, peer->droppedStreamMessages());
}

// The talker through both stand-ins: its first audio packet admits it once; its reliable data
// stream skips message 2, which the screener asks for every interval and gives up after five
// seconds with the stream error before delivering message 3; its quit broadcast takes it offline
// with reason 0 at once.
TEST_F(PeerLoopback, TalkerIsAdmittedOnceItsSkippedMessageIsGivenUpAndItsQuitTakesItOffline) {
  const char kChannel[] = "peer-talker";
  cid = standin::cidFor(kChannel);
  start(1, standin::VosStandinHooks(), false);
  standin::VocsStandinConfig lookupConfig;
  lookupConfig.ticketKey = key;
  lookupConfig.logPath = "/dev/null";
  lookupConfig.vos = {{"127.0.0.1", server->port()}};
  standin::VocsStandin lookup(lookupConfig);
  ASSERT_EQ(0, lookup.start());

  struct StreamError {
    signal::DataStreamEventData data;
    uint64_t atMs;
    size_t deliveredBefore;
  };
  std::vector<StreamError> errors;
  std::vector<std::pair<uint32_t, int>> offline;
  peerCtx->signalBus.streamMessageErrorSignal.connect(&slots, [&](const signal::DataStreamEventData& e) {
    errors.push_back({e, commons::steady_now_ms(), peerCtx->messages.size()});
  });
  peerCtx->signalBus.peerOfflineSignal.connect(&slots, [&](uint32_t uid, int reason) { offline.push_back({uid, reason}); });

  talker::TalkerConfig config;
  config.appId = "0123456789abcdef0123456789abcdef";
  config.channelKey = "talker-key";
  config.channelName = kChannel;
  config.uid = kTalkerUid;
  config.lookupPort = lookup.port();
  config.live = true;
  config.video = talker::TalkerVideo::kNone;
  config.durationMs = 120000;  // it leaves when the test stops it
  config.dataStream = talker::TalkerDataStream::kReliable;
  config.dataCount = 3;
  // Back to back: the gap before message 3 is found as soon as 3 arrives.
  config.dataIntervalMs = 0;
  config.dataSkip = {2};
  // When message 3 left: it was found missing no sooner, so given up no sooner than 5 s after.
  struct SendTimes : talker::TalkerObserver {
    void onDataMessageSent(const data_stream_packet_t& m) override {
      if (m.seq == 3) thirdMs = commons::steady_now_ms();
    }
    std::atomic<uint64_t> thirdMs{0};
  } sent;
  talker::Talker sender(config, &sent);
  int result = -1;
  std::atomic<bool> done{false};
  std::thread run([&] {
    result = sender.run();
    done = true;
  });
  struct Stop {
    talker::Talker& t;
    std::thread& th;
    ~Stop() {
      t.stop();
      if (th.joinable()) th.join();
    }
  } stop{sender, run};

  ASSERT_TRUE(run_until(vos.engine, [&] { return !errors.empty() && peerCtx->messages.size() == 1; }, kDeadlineMs))
      << "joined " << joined.size() << ", NAKs " << peerCtx->naks.size() << ", errors " << errors.size()
      << ", delivered " << vos.inputs.delivered.size() << ", audio " << vos.inputs.bridgeAudio.size()
      << ", sessions " << server->sessionCount() << ", messages " << peerCtx->messages.size()
      << ", talker done " << done.load() << " " << sender.error();
  EXPECT_EQ(std::vector<uint32_t>{kTalkerUid}, joined);
  EXPECT_EQ((std::vector<std::string>{"talker message 1"}), vos.inputs.delivered);
  ASSERT_FALSE(peerCtx->naks.empty());
  for (size_t i = 0; i < peerCtx->naks.size(); ++i) {
    const p::PStreamMessageNak& nak = peerCtx->naks[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<uint32_t>{2}, nak.seqs);
    EXPECT_EQ(kTalkerUid, nak.peer);
    EXPECT_EQ(0x8001, nak.stream);
    // Asked again no sooner than every max(100, 3 x delay) ms.
    if (i > 0) {
      EXPECT_GE(static_cast<uint32_t>(nak.nak_ts - peerCtx->naks[i - 1].nak_ts), 100u);
    }
  }
  EXPECT_TRUE(run_until(vos.engine, [&] { return requestsSeen(p::PStreamMessageNak::URI) >= peerCtx->naks.size(); },
                        kDeadlineMs));
  // Given up no sooner than five seconds after it was first asked for: one missed, one cached, and
  // the cached message 3 delivered after the error.
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(kTalkerUid, errors[0].data.uid);
  EXPECT_EQ(0x8001, errors[0].data.streamId);
  EXPECT_EQ(117, errors[0].data.code);
  EXPECT_EQ(1, errors[0].data.missed);
  EXPECT_EQ(1, errors[0].data.cached);
  ASSERT_NE(0u, sent.thirdMs.load());
  EXPECT_GE(errors[0].atMs, sent.thirdMs + 5000);
  EXPECT_EQ(0u, errors[0].deliveredBefore);
  EXPECT_EQ("talker message 3", peerCtx->messages[0].data);
  EXPECT_EQ(kTalkerUid, peerCtx->messages[0].uid);
  EXPECT_TRUE(offline.empty());

  sender.stop();
  ASSERT_TRUE(run_until(vos.engine, [&] { return !offline.empty(); }, kDeadlineMs));
  run.join();
  EXPECT_EQ(talker::Talker::kOk, result) << sender.error();
  run_for(vos.engine, 200);  // the later quit repeats change nothing
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{kTalkerUid, 0}}), offline);
  EXPECT_EQ(std::vector<uint32_t>{kTalkerUid}, joined);
  lookup.stop();
}

TEST_F(PeerLoopback, NoAudioRequestsInTheCommunicationProfile) {
  standin::VosStandinHooks hooks;
  hooks.dropAudioSeqs = {3};
  start(0, hooks);
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    sendAudio(seq);
    run_for(vos.engine, 5);
  }
  ASSERT_TRUE(run_until(vos.engine, [&] { return vos.inputs.bridgeAudio.size() >= 5; }, kDeadlineMs));
  run_for(vos.engine, 500);
  EXPECT_TRUE(peerCtx->audioRequests.empty());
  EXPECT_EQ(0u, requestsSeen(p::PAudioRexferReq_v3::URI));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
