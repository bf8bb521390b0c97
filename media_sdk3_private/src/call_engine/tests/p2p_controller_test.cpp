// The peer-to-peer controller on loopback: a hand-driven ICE server and a hand-driven peer (raw
// UDP sockets on their own 127.0.96.N address), a thin call and a recording call manager.
#include "call_engine/p2p_controller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/event_engine.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/tests/loop_runner.h"
#include "log_capture.h"
#include "ice/ice_standin.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace {

using commons::ip::sockaddr_t;
using commons::testing::run_until;
using namespace protocol;

constexpr int kP2PDeadlineMs = 20000;
constexpr uint32_t kOwnUid = 7;
constexpr uint32_t kPeerUid = 8;
const char kPeerIdText[] = "peer-remote";

class P2PRecordingManager : public IP2PCallInputs {
 public:
  int onRecvAudioPacket(audio_packet_t& p) override {
    audio.push_back(p);
    return 0;
  }
  int onRecvVideoPacket(video_packet_t& p) override {
    video.push_back(p);
    // What a filter of the chain may do to the record it is handed: take the payload, or
    // leave other bytes in it.
    if (videoPayloadAfter == kTakePayload) std::string taken = std::move(p.payload);
    if (videoPayloadAfter == kScribblePayload) p.payload.assign(2000, 'z');
    return 0;
  }
  void onRecvBroadcastPacket3(broadcast_packet_t& p) override { broadcasts.push_back(p); }
  void onRecvStreamMessagePacket(data_stream_packet_t& p) override { streams.push_back(p); }
  void onLinkStatusChanged(int link, int status) override { linkStatus.push_back({link, status}); }
  void onJoinChannelSuccess(int link) override { joinSuccess.push_back(link); }

  size_t mediaCount() const { return audio.size() + video.size() + broadcasts.size() + streams.size(); }

  enum VideoPayloadAfter { kLeavePayload, kTakePayload, kScribblePayload };
  VideoPayloadAfter videoPayloadAfter = kLeavePayload;
  std::vector<audio_packet_t> audio;
  std::vector<video_packet_t> video;
  std::vector<broadcast_packet_t> broadcasts;
  std::vector<data_stream_packet_t> streams;
  std::vector<std::pair<int, int>> linkStatus;
  std::vector<int> joinSuccess;
};

class FakeP2PCallContext : public IP2PCallContext {
 public:
  FakeP2PCallContext() : engine(false), factory(commons::io_engine_factory::ENGINE_EVENT) {}

  commons::io_engine_factory* ioFactory() override { return &factory; }
  commons::io_engine_base* ioEngine() override { return loop; }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    return std::unique_ptr<commons::timer_base>(
        loop->create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, ms, true));
  }
  bool ipv6Only() const override { return v6Only; }
  std::string localIpv4Text() const override { return "127.0.0.1"; }
  const std::string& appId() const override { return app; }
  const std::string& channelName() const override { return channel; }
  uint32_t cid() const override { return cidValue; }
  uint32_t uid() const override { return uidValue; }
  uint64_t callStartMs() const override { return start; }
  std::string iceServerText(const std::string& key) const override {
    auto it = iceList.find(key);
    return it == iceList.end() ? std::string() : it->second;
  }
  std::vector<std::string> builtInIceServers() const override { return {"127.0.96.250", "127.0.96.251"}; }
  int peerCount() const override { return peers; }
  CallSignalCollection& signals() override { return bus; }
  IP2PCallInputs& callManager() override { return manager; }

  commons::libevent::event_engine engine;
  // The loop the controller runs on: its own, or another call's to put two in one loop.
  commons::libevent::event_engine* loop = &engine;
  commons::io_engine_factory factory;
  bool v6Only = false;
  std::string app = "0123456789abcdef0123456789abcdef";
  std::string channel = "p2p-test";
  uint32_t cidValue = 1234;
  uint32_t uidValue = kOwnUid;
  uint64_t start = commons::steady_now_ms();
  std::map<std::string, std::string> iceList;
  int peers = 1;
  CallSignalCollection bus;
  P2PRecordingManager manager;
};

struct P2PSwitchListener : sigslot::has_slots<sigslot::thread::st> {
  std::vector<uint16_t> got;
};

// A raw UDP socket on the test's side: the ICE server, the peer or a stranger.
class HandSocket {
 public:
  HandSocket(const std::string& ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    address_ = commons::ip::to_address(ip, port);
    bound_ = ::bind(fd_, &address_.sa, address_.length()) == 0;
    socklen_t len = sizeof(address_.sin);
    ::getsockname(fd_, &address_.sa, &len);
  }
  ~HandSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  const sockaddr_t& address() const { return address_; }

  void sendFrame(const std::string& frame, const sockaddr_t& to) {
    ::sendto(fd_, frame.data(), frame.size(), 0, &to.sa, to.length());
  }
  template <typename P>
  void send(const P& p, const sockaddr_t& to) {
    sendFrame(testing::frameOf(p), to);
  }
  // Reads what has arrived into the inbox.
  void drain() {
    char buf[2048];
    for (;;) {
      sockaddr_t from;
      socklen_t len = sizeof(from.sin6);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, &from.sa, &len);
      if (n <= 0) return;
      inbox.push_back({std::string(buf, static_cast<size_t>(n)), from});
    }
  }
  // The first received frame of this uri (taken out of the inbox), or an empty text.
  std::string take(uint16_t uri, sockaddr_t* from = nullptr) {
    drain();
    for (auto it = inbox.begin(); it != inbox.end(); ++it) {
      if (testing::uriOf(it->first) != uri) continue;
      std::string f = it->first;
      if (from) *from = it->second;
      inbox.erase(it);
      return f;
    }
    return std::string();
  }
  size_t countUri(uint16_t uri) {
    drain();
    size_t n = 0;
    for (const auto& e : inbox) n += testing::uriOf(e.first) == uri;
    return n;
  }

  std::vector<std::pair<std::string, sockaddr_t>> inbox;

 private:
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_t address_;
};

// One controller with its ICE server on 127.0.96.<n> and a peer beside it. Every test takes an n
// (and ICE list addresses) of its own: CTest runs the cases as parallel processes, and two
// sockets bound to one address with SO_REUSEADDR would take each other's datagrams.
struct P2PRig {
  explicit P2PRig(int n)
      : iceIp("127.0.96." + std::to_string(n)),
        ice(iceIp, icePort(1234)),
        peer(iceIp, 0),
        stranger(iceIp, 0) {
    ctx.iceList[iceListKey(ctx.cidValue)] = iceIp;
    controller.reset(new P2PController(ctx));
  }

  bool runUntil(const std::function<bool()>& done) { return run_until(ctx.engine, done, kP2PDeadlineMs); }

  template <typename P>
  P await(HandSocket& s, sockaddr_t* from = nullptr) {
    std::string frame;
    // Called again after it held: keeps what it took.
    EXPECT_TRUE(runUntil([&] { return !frame.empty() || !(frame = s.take(P::URI, from)).empty(); }))
        << "no uri " << P::URI;
    return frame.empty() ? P() : testing::decodeAs<P>(frame);
  }

  // The first lookup answer: the controller builds its list and joins; the server accepts.
  void joinIce() {
    signal::VocsEventData event;
    event.cid = ctx.cidValue;
    ctx.bus.vocsEventSignal(event);
    join = await<p_join_ice3>(ice, &controllerAddress);
    acceptJoin({{join.peer_id, kOwnUid}, {kPeerIdText, kPeerUid}});
  }

  // The server's answer to our join, listing these registrants.
  void acceptJoin(const std::vector<protocol::peer_id>& peers) {
    p_join_ice3_reply reply;
    reply.resource = join.resource;
    reply.peer_id = join.peer_id;
    reply.uid = join.uid;
    reply.public_ip = "127.0.0.1";
    reply.public_ports = {controllerAddress.port()};
    reply.peers = peers;
    ice.send(reply, controllerAddress);
  }

  // The server starts an attempt to the peer at its own address.
  void sendStartStun(const std::string& stunId, const option_map& options, uint32_t rtt) {
    p_start_stun3 stun;
    stun.resource = join.resource;
    stun.peer_id = join.peer_id;
    stun.stun_id = stunId;
    stun.remote_peer_id = kPeerIdText;
    stun.remote_addresses = {commons::address_info_v2(peer.address())};
    stun.uid = kOwnUid;
    stun.remote_uid = kPeerUid;
    stun.rtt = rtt;
    stun.options = options;
    ice.send(stun, controllerAddress);
  }

  // The server brokers the attempt; the controller pings the peer.
  p_ping_peer2 startStun(const option_map& options, uint32_t rtt) {
    // One request per listed registrant, in list order (ours first).
    EXPECT_EQ(await<p_stun_request3>(ice).to_uid, kOwnUid);
    p_stun_request3 req = await<p_stun_request3>(ice);
    EXPECT_EQ(req.to_uid, kPeerUid);
    EXPECT_EQ(req.to_peer_id, kPeerIdText);
    sendStartStun("stun-1", options, rtt);
    return await<p_ping_peer2>(peer);
  }

  void pong(const p_ping_peer2& ping) {
    p_pong_peer2 pong;
    pong.resource = ping.resource;
    pong.from_peer_id = kPeerIdText;
    pong.to_peer_id = ping.from_peer_id;
    pong.from_uid = kPeerUid;
    pong.to_uid = ping.from_uid;
    pong.ts = ping.ts;
    peer.send(pong, controllerAddress);
  }

  void connect(const option_map& options = {{1, "0"}}, uint32_t rtt = 200) {
    joinIce();
    p_ping_peer2 ping = startStun(options, rtt);
    pong(ping);
    ASSERT_TRUE(runUntil([&] { return controller->getPeerDelay() != 0; }));
  }

  PVideoData3 peerVideo(uint32_t uid) {
    PVideoData3 v;
    v.cid = ctx.cidValue;
    v.uid = uid;
    v.seq = 5;
    v.kind = 0x20;
    v.media_b2 = 1;
    v.payload = std::string(1100, 'v');
    return v;
  }

  std::string iceIp;
  FakeP2PCallContext ctx;
  HandSocket ice;
  HandSocket peer;
  HandSocket stranger;
  std::unique_ptr<P2PController> controller;
  p_join_ice3 join;
  sockaddr_t controllerAddress;
};

TEST(P2PController, ConnectsThroughTheIceServerAndCarriesMediaBothWays) {
  commons::testing::log_capture logs;
  commons::log_config::set_log_filters(0xFFF);
  P2PRig rig(1);
  ASSERT_TRUE(rig.ice.bound());
  P2PSwitchListener listener;
  std::vector<uint16_t>& switches = listener.got;
  rig.ctx.bus.p2pSwitchSignal.connect(&listener, [&](uint16_t s) { switches.push_back(s); });
  rig.joinIce();
  EXPECT_EQ(rig.join.app_id, rig.ctx.app);
  EXPECT_EQ(rig.join.resource, rig.ctx.app + "-p2p-test");
  EXPECT_EQ(rig.join.peer_id.rfind("peer-", 0), 0u);
  EXPECT_EQ(rig.join.uid, kOwnUid);
  ASSERT_EQ(rig.join.addresses.size(), 1u);
  EXPECT_EQ(rig.join.addresses[0].ports, std::vector<uint16_t>{rig.controllerAddress.port()});

  p_ping_peer2 ping = rig.startStun({{1, "0"}}, 200);
  EXPECT_EQ(ping.to_peer_id, kPeerIdText);
  EXPECT_EQ(ping.to_uid, kPeerUid);
  EXPECT_EQ(rig.controller->rttThreshold(), 200);

  // The peer's own ping connects it; without a pong the channel is not good yet.
  p_ping_peer2 theirs;
  theirs.resource = ping.resource;
  theirs.from_peer_id = kPeerIdText;
  theirs.to_peer_id = ping.from_peer_id;
  theirs.from_uid = kPeerUid;
  theirs.to_uid = kOwnUid;
  theirs.ts = 4242;
  rig.peer.send(theirs, rig.controllerAddress);
  p_pong_peer2 answer = rig.await<p_pong_peer2>(rig.peer);
  EXPECT_EQ(answer.ts, 4242u);
  EXPECT_EQ(answer.to_uid, kPeerUid);
  EXPECT_EQ(rig.ctx.manager.linkStatus, (std::vector<std::pair<int, int>>{{9, 0}}));
  EXPECT_EQ(rig.ctx.manager.joinSuccess, std::vector<int>{9});
  EXPECT_FALSE(rig.controller->isChannelGood());
  video_packet_t video;
  video.payload = std::string(1100, 'x');
  EXPECT_EQ(rig.controller->sendVideoPacket(video), P2PController::kErrNotGood);

  rig.pong(ping);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->isChannelGood(); }));

  // Own video, the high stream only, and a data-stream NAK go to the peer.
  video.seq = 11;
  video.codec = 1;
  video.frameType = 2;
  EXPECT_EQ(rig.controller->sendVideoPacket(video), 0);
  EXPECT_EQ(video.payload.size(), 1100u);  // the caller keeps its payload
  PVideoData3 sent = rig.await<PVideoData3>(rig.peer);
  EXPECT_EQ(sent.uid, kOwnUid);
  EXPECT_EQ(sent.cid, rig.ctx.cidValue);
  EXPECT_EQ(sent.seq, 11);
  EXPECT_EQ(sent.kind, 0x20);
  EXPECT_EQ(sent.payload, video.payload);
  PStreamMessageNak nak;
  nak.peer = kPeerUid;
  nak.seqs = {3, 4};
  EXPECT_EQ(rig.controller->sendStreamMessageNak(nak), 0);
  EXPECT_EQ(rig.await<PStreamMessageNak>(rig.peer).seqs, nak.seqs);
  EXPECT_EQ(switches, std::vector<uint16_t>{1});
  audio_packet_t audio;
  EXPECT_EQ(rig.controller->sendAudioPacket(audio), -1);
  EXPECT_TRUE(logs.contains("[ch9] '0123"));
  EXPECT_TRUE(logs.contains("connected to peer 'peer-remote' 8"));
  commons::log_config::set_log_filters(0x0F);

  // The peer's video enters under link 9 without the media-server bit.
  rig.peer.send(rig.peerVideo(kPeerUid), rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] { return !rig.ctx.manager.video.empty(); }));
  const video_packet_t& got = rig.ctx.manager.video[0];
  EXPECT_EQ(got.linkId, 9u);
  EXPECT_EQ(got.uid, kPeerUid);
  EXPECT_EQ(got.flags & video_packet_t::FLAG_FROM_VOS_VIDEO, 0);
  EXPECT_EQ(got.payload.size(), 1100u);
}

TEST(P2PController, MediaFromAnyoneButTheConnectedPeerReachesNoInput) {
  P2PRig rig(2);
  rig.connect();
  PAudioData_p2p audio;
  audio.uid = kPeerUid;
  audio.payload = "a";
  PStreamMessage stream;
  stream.uid = kPeerUid;
  stream.stream = 0x8001;
  PBroadcastPacket3 broadcast;
  broadcast.uid = kPeerUid;
  const uint64_t before = rig.controller->droppedDatagrams();
  // A third socket, with the peer's uid.
  rig.stranger.send(rig.peerVideo(kPeerUid), rig.controllerAddress);
  rig.stranger.send(audio, rig.controllerAddress);
  rig.stranger.send(stream, rig.controllerAddress);
  rig.stranger.send(broadcast, rig.controllerAddress);
  // The peer's address with another uid.
  rig.peer.send(rig.peerVideo(kPeerUid + 1), rig.controllerAddress);
  audio.uid = kPeerUid + 1;
  rig.peer.send(audio, rig.controllerAddress);
  // The peer itself with uid 0, which no user has.
  stream.uid = 0;
  broadcast.uid = 0;
  rig.peer.send(stream, rig.controllerAddress);
  rig.peer.send(broadcast, rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->droppedDatagrams() >= before + 8; }));
  EXPECT_EQ(rig.ctx.manager.mediaCount(), 0u);
  // The real thing still passes, audio with its flags.
  audio.uid = kPeerUid;
  audio.flags = 1;
  audio.media_ts = 99;
  rig.peer.send(audio, rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] { return !rig.ctx.manager.audio.empty(); }));
  EXPECT_EQ(rig.ctx.manager.audio[0].media, 1);
  EXPECT_EQ(rig.ctx.manager.audio[0].timestamp, 99u);
  EXPECT_EQ(rig.ctx.manager.audio[0].linkId, 9u);
}

// Stream numbers 1 to 5 (either flag bit set or not) reach the call manager; 0 and 6 and above
// after the flag bits are dropped at the link and counted, as on the media-server links.
TEST(P2PController, StreamMessagesOnlyOnStreamsOneToFive) {
  P2PRig rig(18);
  rig.connect();
  const uint64_t before = rig.controller->droppedDatagrams();
  PStreamMessage stream;
  stream.uid = kPeerUid;
  stream.payload = "m";
  const uint16_t ids[] = {0x0000, 0x0006, 0x4006, 0x8000, 0xC007, 0x8001, 0x4005};
  for (uint16_t id : ids) {
    stream.stream = id;
    rig.peer.send(stream, rig.controllerAddress);
  }
  // Loopback keeps the order: the last accepted message comes after every refused one.
  ASSERT_TRUE(rig.runUntil([&] {
    return !rig.ctx.manager.streams.empty() && rig.ctx.manager.streams.back().streamId == 0x4005;
  }));
  ASSERT_EQ(rig.ctx.manager.streams.size(), 2u);
  EXPECT_EQ(rig.ctx.manager.streams[0].streamId, 0x8001);
  EXPECT_GE(rig.controller->droppedDatagrams(), before + 5);
}

// Consecutive video records share the storage of their payloads: each still carries exactly its
// own bytes whatever the one before was, held, or had done to it, and a dropped datagram's bytes
// reach no later record.
TEST(P2PController, EachVideoRecordCarriesOnlyItsOwnPayload) {
  P2PRig rig(11);
  rig.connect();
  using After = P2PRecordingManager::VideoPayloadAfter;
  struct Case {
    size_t size;
    char fill;
    After after;
  };
  const Case cases[] = {
      {1100, 'a', After::kLeavePayload},  {3, 'b', After::kLeavePayload},     {1100, 'c', After::kTakePayload},
      {1200, 'd', After::kScribblePayload}, {10, 'e', After::kLeavePayload},    {0, 'f', After::kLeavePayload},
      {1100, 'g', After::kLeavePayload},
  };
  uint16_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes of " << c.fill);
    // A stranger's video just before, with more bytes, is dropped and shows nowhere.
    PVideoData3 stray = rig.peerVideo(kPeerUid);
    stray.payload = std::string(1400, 's');
    const uint64_t drops = rig.controller->droppedDatagrams();
    rig.stranger.send(stray, rig.controllerAddress);
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->droppedDatagrams() > drops; }));
    PVideoData3 v = rig.peerVideo(kPeerUid);
    v.seq = seq;
    v.payload = std::string(c.size, c.fill);
    rig.ctx.manager.videoPayloadAfter = c.after;
    const size_t before = rig.ctx.manager.video.size();
    rig.peer.send(v, rig.controllerAddress);
    ASSERT_TRUE(rig.runUntil([&] { return rig.ctx.manager.video.size() > before; }));
    ASSERT_EQ(rig.ctx.manager.video.size(), before + 1);
    const video_packet_t& got = rig.ctx.manager.video.back();
    EXPECT_EQ(got.seq, seq);
    EXPECT_EQ(got.payload, v.payload);
    EXPECT_EQ(got.payloadLength, c.size);
    EXPECT_EQ(got.linkId, 9u);
    EXPECT_EQ(got.flags, 0);
    ++seq;
  }
}

TEST(P2PController, PathOptionsDecideWhetherTheChannelIsGood) {
  struct Case {
    option_map options;
    uint32_t rtt;
    bool good;
  } cases[] = {{{{1, "3"}}, 0, false}, {{{2, "1"}}, 200, false}, {{{1, "0"}}, 200, true}, {{{1, "3"}}, 5000, true}};
  int n = 3;
  for (const Case& c : cases) {
    P2PRig rig(n++);
    rig.connect(c.options, c.rtt);
    EXPECT_EQ(rig.controller->isChannelGood(), c.good) << "rig " << n - 1;
  }
}

TEST(P2PController, ThirdUserTakesTheVideoBackToTheMediaServerUntilLeave) {
  P2PRig rig(7);
  rig.connect();
  video_packet_t video;
  EXPECT_EQ(rig.controller->sendVideoPacket(video), 0);
  // Low-stream video on a good channel goes nowhere.
  video.streamType = video_packet_t::VIDEO_STREAM_LOW;
  EXPECT_EQ(rig.controller->sendVideoPacket(video), 0);
  P2PSwitchListener listener;
  std::vector<uint16_t>& switches = listener.got;
  rig.ctx.bus.p2pSwitchSignal.connect(&listener, [&](uint16_t s) { switches.push_back(s); });
  rig.ctx.peers = 2;
  EXPECT_EQ(rig.controller->sendVideoPacket(video), P2PController::kErrNotGood);
  rig.ctx.peers = 1;
  EXPECT_EQ(rig.controller->sendVideoPacket(video), P2PController::kErrNotGood);
  EXPECT_EQ(switches, std::vector<uint16_t>{0});
  rig.ice.take(PVideoData3::URI);
  EXPECT_EQ(rig.peer.countUri(PVideoData3::URI), 1u);
}

// The peer's older high-stream packet becomes a record by its flag byte, and own video then
// answers in the form the peer last sent: the older packet (flag byte from codec and frame
// type) until a current packet arrives.
TEST(P2PController, OwnVideoTakesTheFormOfThePeersLastVideo) {
  P2PRig rig(15);
  rig.connect();
  video_packet_t own;
  own.payload = std::string(900, 'o');
  own.seq = 21;
  own.frameNumber = 77;
  own.codec = 1;
  own.frameType = 2;
  // Before any video from the peer: the current packet.
  EXPECT_EQ(rig.controller->sendVideoPacket(own), 0);
  EXPECT_EQ(rig.await<PVideoData3>(rig.peer).kind, 0x20);

  struct Incoming {
    uint8_t flags;
    uint8_t frameType;
    uint8_t codec;
  };
  const Incoming incoming[] = {{0x18, 2, 1}, {0x90, 0, 3}, {0x00, 0, 3}};
  uint16_t seq = 40;
  for (const Incoming& c : incoming) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    PVideoDataHigh high;
    high.cid = rig.ctx.cidValue;
    high.uid = kPeerUid;
    high.seq = seq;
    high.send_ts = 300;
    high.frame_word = 1000u + seq;
    high.flags = c.flags;
    high.payload = std::string(700, 'h');
    const size_t before = rig.ctx.manager.video.size();
    rig.peer.send(high, rig.controllerAddress);
    ASSERT_TRUE(rig.runUntil([&] { return rig.ctx.manager.video.size() > before; }));
    const video_packet_t& got = rig.ctx.manager.video.back();
    EXPECT_EQ(got.uid, kPeerUid);
    EXPECT_EQ(got.seq, seq);
    EXPECT_EQ(got.sentTs, 300u);
    EXPECT_EQ(got.frameNumber, 1000u + seq);
    EXPECT_EQ(got.streamType, video_packet_t::VIDEO_STREAM_HIGH);
    EXPECT_EQ(got.frameType, c.frameType);
    EXPECT_EQ(got.codec, c.codec);
    EXPECT_EQ(got.desc1 | got.desc2 | got.desc4 | got.desc5, 0);
    EXPECT_EQ(got.flags, 0);
    EXPECT_EQ(got.linkId, 9u);
    EXPECT_EQ(got.payload, high.payload);
    ++seq;
  }

  // Own video now goes as the older packet; its flag byte says codec 1 (0x08) and frame type
  // 0 (0x80) or 2 (0x10).
  struct Outgoing {
    uint8_t codec;
    uint8_t frameType;
    uint8_t flags;
  };
  const Outgoing outgoing[] = {{1, 2, 0x18}, {3, 0, 0x80}, {1, 0, 0x88}, {3, 1, 0x00}};
  for (const Outgoing& c : outgoing) {
    SCOPED_TRACE(::testing::Message() << "codec " << int(c.codec) << " frame type " << int(c.frameType));
    own.codec = c.codec;
    own.frameType = c.frameType;
    EXPECT_EQ(rig.controller->sendVideoPacket(own), 0);
    EXPECT_EQ(own.payload.size(), 900u);
    PVideoDataHigh sent = rig.await<PVideoDataHigh>(rig.peer);
    EXPECT_EQ(sent.uid, kOwnUid);
    EXPECT_EQ(sent.cid, rig.ctx.cidValue);
    EXPECT_EQ(sent.seq, 21);
    EXPECT_EQ(sent.frame_word, 77u);
    EXPECT_EQ(sent.flags, c.flags);
    EXPECT_EQ(sent.payload, own.payload);
  }

  // A current packet from the peer turns own video back to the current form.
  const size_t before = rig.ctx.manager.video.size();
  rig.peer.send(rig.peerVideo(kPeerUid), rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] { return rig.ctx.manager.video.size() > before; }));
  own.codec = 1;
  own.frameType = 2;
  EXPECT_EQ(rig.controller->sendVideoPacket(own), 0);
  PVideoData3 current = rig.await<PVideoData3>(rig.peer);
  EXPECT_EQ(current.kind, 0x20);
  EXPECT_EQ(current.media_b2, 1);
  EXPECT_EQ(rig.peer.countUri(PVideoDataHigh::URI), 0u);
}

TEST(P2PController, QuitRepliesAndChangeAddressCountOnlyFromTheIceServer) {
  commons::testing::log_capture logs;
  commons::log_config::set_log_filters(0x0F);
  P2PRig rig(8);
  rig.connect();
  const std::string peerIdBefore = rig.controller->peerId();
  rig.controller->leave();
  EXPECT_EQ(rig.ctx.manager.linkStatus.back(), std::make_pair(9, 11));
  EXPECT_EQ(rig.controller->linkId(), 9);
  EXPECT_EQ(rig.controller->rttThreshold(), P2PController::kDefaultRttThreshold);
  p_quit_ice quit = rig.await<p_quit_ice>(rig.ice);
  ASSERT_EQ(rig.controller->join(), 0);
  ASSERT_TRUE(rig.controller->timerRunning());
  sockaddr_t newAddress = rig.controller->localAddress();
  newAddress = commons::ip::to_address("127.0.0.1", newAddress.port());

  // The late reply of the first session's quit stops nothing.
  p_quit_ice_reply reply;
  reply.resource = quit.resource;
  reply.peer_id = quit.peer_id;
  reply.uid = quit.uid;
  rig.ice.send(reply, newAddress);
  rig.stranger.send(reply, newAddress);
  const uint64_t dropped = rig.controller->droppedDatagrams();
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->droppedDatagrams() > dropped; }));
  commons::testing::run_for(rig.ctx.engine, 100);
  EXPECT_TRUE(rig.controller->timerRunning());

  // A change-address request from a stranger is ignored; the server's re-opens.
  p_peer_change_addr change;
  change.resource = quit.resource;
  change.peer_id = quit.peer_id;
  change.uid = kOwnUid;
  const size_t leaves = rig.ctx.manager.linkStatus.size();
  rig.stranger.send(change, newAddress);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->droppedDatagrams() > dropped + 1; }));
  EXPECT_EQ(rig.ctx.manager.linkStatus.size(), leaves);
  rig.ice.send(change, newAddress);
  ASSERT_TRUE(rig.runUntil([&] { return rig.ctx.manager.linkStatus.size() > leaves; }));
  EXPECT_EQ(rig.ctx.manager.linkStatus.back(), std::make_pair(9, 11));
  EXPECT_TRUE(rig.controller->opened());
  EXPECT_EQ(rig.controller->peerId(), peerIdBefore);
  EXPECT_EQ(rig.controller->linkId(), 9);
  // The request's line shows the resource masked like every other line: the app id stays out.
  const std::string masked = "0123" + std::string(28, '*') + "-p2p-test";
  EXPECT_EQ(logs.count("onPeerChangeAddr " + masked + " " + quit.peer_id), 1u);
  EXPECT_FALSE(logs.contains(rig.ctx.app));
}

TEST(P2PController, IceCheckEveryFifthSecondAndTimeoutAfterThirtySeconds) {
  P2PRig rig(9);
  rig.joinIce();
  ASSERT_TRUE(rig.runUntil([&] {
    return !rig.controller->iceConnections().empty() && rig.controller->iceConnections()[0].joined;
  }));
  const uint64_t pong = rig.controller->iceConnections()[0].lastPongTs;
  const uint64_t second15 = (pong / 5000 + 7) * 5000;  // a multiple of 5 s, over 30 s later
  rig.controller->checkIce(second15 - 1000);  // whole seconds ending in 4 or 9: nothing
  EXPECT_TRUE(rig.controller->iceConnections()[0].joined);
  EXPECT_TRUE(rig.ctx.manager.linkStatus.empty());
  rig.controller->checkIce(second15);
  EXPECT_FALSE(rig.controller->iceConnections()[0].joined);
  EXPECT_EQ(rig.ctx.manager.linkStatus, (std::vector<std::pair<int, int>>{{9, 106}}));
  // Not joined: the next check asks again.
  rig.ice.take(p_join_ice3::URI);
  rig.controller->checkIce(second15 + 5000);
  rig.await<p_join_ice3>(rig.ice);
}

TEST(P2PController, IceListAndOpeningEdges) {
  FakeP2PCallContext ctx;
  ctx.iceList["ice35"] = "127.0.96.20,,127.0.96.21";
  P2PController c(ctx);
  signal::VocsEventData event;
  event.cid = 1234;
  ctx.bus.vocsEventSignal(event);
  ASSERT_EQ(c.iceConnections().size(), 3u);
  EXPECT_EQ(c.iceConnections()[0].address.port(), 3002);
  EXPECT_EQ(c.iceConnections()[1].address.family(), 0);
  EXPECT_TRUE(c.opened());
  EXPECT_EQ(c.join(), 0);

  FakeP2PCallContext v6;
  v6.v6Only = true;
  P2PController d(v6);
  EXPECT_EQ(d.join(), P2PController::kErrIpv6Only);
  EXPECT_FALSE(d.opened());

  FakeP2PCallContext builtIn;
  P2PController e(builtIn);
  event.cid = 0;
  builtIn.bus.vocsEventSignal(event);
  ASSERT_EQ(e.iceConnections().size(), 2u);
  EXPECT_EQ(e.iceConnections()[0].address.port(), 3000);
}

// A third party that knows the resource, both peer ids and both uids pings and pongs from an
// address the ICE server never announced: it is ignored, answered nothing and connects nothing;
// the brokered peer then connects from its own address and its media is what the call gets.
TEST(P2PController, OnlyTheBrokeredAddressConnectsThePeer) {
  P2PRig rig(12);
  rig.joinIce();
  p_ping_peer2 ping = rig.startStun({{1, "0"}}, 200);
  p_ping_peer2 forged;
  forged.resource = ping.resource;
  forged.from_peer_id = kPeerIdText;
  forged.to_peer_id = ping.from_peer_id;
  forged.from_uid = kPeerUid;
  forged.to_uid = kOwnUid;
  forged.ts = 77;
  p_pong_peer2 forgedPong;
  forgedPong.resource = ping.resource;
  forgedPong.from_peer_id = kPeerIdText;
  forgedPong.to_peer_id = ping.from_peer_id;
  forgedPong.from_uid = kPeerUid;
  forgedPong.to_uid = kOwnUid;
  forgedPong.ts = ping.ts;
  const uint64_t before = rig.controller->droppedDatagrams();
  rig.stranger.send(forged, rig.controllerAddress);
  rig.stranger.send(forgedPong, rig.controllerAddress);
  rig.stranger.send(rig.peerVideo(kPeerUid), rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->droppedDatagrams() >= before + 3; }));
  EXPECT_TRUE(rig.controller->connected().empty());
  EXPECT_EQ(rig.controller->connecting().count(kPeerUid), 1u);
  EXPECT_TRUE(rig.ctx.manager.linkStatus.empty());
  EXPECT_EQ(rig.stranger.countUri(p_pong_peer2::URI), 0u);
  EXPECT_EQ(rig.ctx.manager.mediaCount(), 0u);

  rig.pong(ping);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->getPeerDelay() != 0; }));
  ASSERT_EQ(rig.controller->connected().count(kPeerUid), 1u);
  EXPECT_EQ(rig.controller->connected().at(kPeerUid).connectedAddress, rig.peer.address());
  EXPECT_EQ(rig.ctx.manager.joinSuccess, std::vector<int>{9});
  // Connected, the forged ping still gets no answer and keeps nothing alive.
  const uint64_t after = rig.controller->droppedDatagrams();
  rig.stranger.send(forged, rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->droppedDatagrams() > after; }));
  EXPECT_EQ(rig.stranger.countUri(p_pong_peer2::URI), 0u);
  rig.peer.send(rig.peerVideo(kPeerUid), rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] { return !rig.ctx.manager.video.empty(); }));
  EXPECT_EQ(rig.ctx.manager.video.size(), 1u);
  EXPECT_EQ(rig.ctx.manager.video[0].uid, kPeerUid);
  EXPECT_EQ(rig.ctx.manager.video[0].linkId, 9u);
}

// A second ICE server's join reply lists the connected peer again and the server brokers a new
// attempt: the peer's next ping connects it anew instead of leaving the attempt to time out and
// the candidate to ask the servers again every second. Its measured delay stays, so the channel
// stays good (its NAKs would otherwise leave through the media server until the next pong).
TEST(P2PController, APeerBrokeredAgainWhileConnectedConnectsAnew) {
  P2PRig rig(16);
  P2PSwitchListener listener;
  std::vector<uint16_t>& codes = listener.got;
  rig.ctx.bus.p2pStunStatSignal.connect(
      &listener, [&](uint16_t code, std::string, std::string, std::string, std::string, std::string,
                     std::string) { codes.push_back(code); });
  rig.connect();
  ASSERT_EQ(rig.controller->connected().count(kPeerUid), 1u);
  const uint16_t delay = rig.controller->connected().at(kPeerUid).delay;
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->isChannelGood(); }));

  rig.acceptJoin({{rig.join.peer_id, kOwnUid}, {kPeerIdText, kPeerUid}});
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->candidates().count(kPeerUid) == 1; }));

  rig.sendStartStun("stun-2", {{1, "0"}}, 200);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->connecting().count(kPeerUid) == 1; }));

  p_ping_peer2 theirs;
  theirs.resource = rig.join.resource;
  theirs.from_peer_id = kPeerIdText;
  theirs.to_peer_id = rig.join.peer_id;
  theirs.from_uid = kPeerUid;
  theirs.to_uid = kOwnUid;
  theirs.ts = 5151;
  rig.peer.send(theirs, rig.controllerAddress);
  EXPECT_EQ(rig.await<p_pong_peer2>(rig.peer).ts, 5151u);
  EXPECT_TRUE(rig.controller->connecting().empty());
  EXPECT_EQ(rig.controller->candidates().count(kPeerUid), 0u);
  ASSERT_EQ(rig.controller->connected().count(kPeerUid), 1u);
  EXPECT_EQ(rig.controller->connected().at(kPeerUid).stunId, "stun-2");
  EXPECT_EQ(rig.controller->connected().at(kPeerUid).delay, delay);
  EXPECT_TRUE(rig.controller->isChannelGood());
  EXPECT_EQ(codes, (std::vector<uint16_t>{20, 20}));
  EXPECT_EQ(rig.ctx.manager.joinSuccess, (std::vector<int>{9, 9}));
}

// A ping or pong of a uid that is neither being connected nor connected gets no answer and a
// warning naming it, said once for a burst of them.
TEST(P2PController, PingOrPongOfAUidThatIsNoPeerIsRefusedWithAWarning) {
  commons::testing::log_capture logs;
  commons::log_config::set_log_filters(0x0F);
  P2PRig rig(14);
  rig.joinIce();
  p_ping_peer2 ping = rig.startStun({{1, "0"}}, 200);
  p_ping_peer2 stray;
  stray.resource = ping.resource;
  stray.from_peer_id = "peer-nobody";
  stray.to_peer_id = ping.from_peer_id;
  stray.from_uid = 99;
  stray.to_uid = kOwnUid;
  stray.ts = 4242;
  p_pong_peer2 strayPong;
  strayPong.resource = ping.resource;
  strayPong.from_peer_id = "peer-nobody";
  strayPong.to_peer_id = ping.from_peer_id;
  strayPong.from_uid = 99;
  strayPong.to_uid = kOwnUid;
  strayPong.ts = 4343;
  const uint64_t before = rig.controller->droppedDatagrams();
  for (int i = 0; i < 3; ++i) {
    rig.peer.send(stray, rig.controllerAddress);
    rig.peer.send(strayPong, rig.controllerAddress);
  }
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->droppedDatagrams() >= before + 6; }));
  const std::string own = "'" + ping.from_peer_id + "' 7";
  EXPECT_EQ(logs.count("[ch9] ping2 4242 from 'peer-nobody' 99 to " + own + ", peer not found"), 1u);
  EXPECT_EQ(logs.count("[ch9] pong 4343 from 'peer-nobody' 99 to " + own + ", peer not found"), 1u);
  EXPECT_EQ(logs.count("peer not found"), 2u);  // once per burst, not once per datagram
  EXPECT_EQ(rig.peer.countUri(p_pong_peer2::URI), 0u);
  EXPECT_EQ(rig.controller->connecting().count(kPeerUid), 1u);
  EXPECT_TRUE(rig.controller->connected().empty());
}

// Join replies and pongs from an address that is no ICE server of the list, and pings with
// another resource, are dropped and counted; each warning is said once for a burst of them.
TEST(P2PController, WarningsAboutStrangersAndOtherResourcesComeOncePerBurst) {
  commons::testing::log_capture logs;
  commons::log_config::set_log_filters(0x0F);
  P2PRig rig(17);
  rig.joinIce();
  ASSERT_TRUE(rig.runUntil([&] {
    return !rig.controller->iceConnections().empty() && rig.controller->iceConnections()[0].joined;
  }));
  p_join_ice3_reply reply;
  reply.resource = rig.join.resource;
  reply.peer_id = rig.join.peer_id;
  reply.uid = kOwnUid;
  p_pong_ice2 pong;
  pong.resource = rig.join.resource;
  pong.peer_id = rig.join.peer_id;
  pong.uid = kOwnUid;
  pong.seq = 77;
  p_ping_peer2 ping;
  ping.resource = "zz";
  ping.from_peer_id = kPeerIdText;
  ping.to_peer_id = rig.join.peer_id;
  ping.from_uid = kPeerUid;
  ping.to_uid = kOwnUid;
  constexpr int kBurst = 20;
  const uint64_t before = rig.controller->droppedDatagrams();
  for (int i = 0; i < kBurst; ++i) {
    rig.stranger.send(reply, rig.controllerAddress);
    rig.stranger.send(pong, rig.controllerAddress);
    rig.peer.send(ping, rig.controllerAddress);
  }
  // Loopback keeps the order: once the server's pong has arrived, the burst has too.
  p_pong_ice2 last = pong;
  last.peers = {{"peer-last", 55}};
  rig.ice.send(last, rig.controllerAddress);
  ASSERT_TRUE(rig.runUntil([&] {
    return !rig.controller->mergedPeers().empty() && rig.controller->mergedPeers()[0].uid == 55;
  }));
  EXPECT_EQ(rig.controller->droppedDatagrams(), before + 3 * kBurst);
  const std::string stranger = commons::ip::to_string(rig.stranger.address());
  EXPECT_EQ(logs.count("[ch9] join ice3 " + stranger + " '"), 1u);
  EXPECT_EQ(logs.count("[ch9] pong ice " + stranger + " '"), 1u);
  EXPECT_EQ(logs.count("mismatch 'zz'"), 1u);
  EXPECT_TRUE(rig.controller->iceConnections()[0].joined);
}

// An ICE list longer than a channel has is cut by entries and by text length; what one ICE server
// brokers is bounded in addresses per peer and in pings a second over all attempts.
TEST(P2PController, IceListAddressesAndPingRateAreBounded) {
  {
    FakeP2PCallContext ctx;
    std::string many;
    for (int i = 0; i < 20; ++i) many += (i ? "," : "") + std::string("127.0.96.") + std::to_string(70 + i);
    ctx.iceList["ice35"] = many;
    P2PController c(ctx);
    signal::VocsEventData event;
    event.cid = 1234;
    ctx.bus.vocsEventSignal(event);
    EXPECT_EQ(c.iceConnections().size(), P2PController::kMaxIceServers);
    FakeP2PCallContext longText;
    longText.iceList["ice35"] = "127.0.96.70,127.0.96.71," + std::string(P2PController::kMaxIceListBytes, '9');
    P2PController d(longText);
    longText.bus.vocsEventSignal(event);
    EXPECT_EQ(d.iceConnections().size(), 2u);
  }

  P2PRig rig(13);
  rig.joinIce();
  (void)rig.await<p_stun_request3>(rig.ice);
  (void)rig.await<p_stun_request3>(rig.ice);
  const auto start = std::chrono::steady_clock::now();
  const size_t records = P2PController::kMaxPeersPerList;
  const size_t addresses = 3 * P2PController::kMaxAddressesPerPeer;
  for (size_t i = 0; i < records; ++i) {
    p_start_stun3 stun;
    stun.resource = rig.join.resource;
    stun.peer_id = rig.join.peer_id;
    stun.stun_id = "s";
    stun.remote_peer_id = "peer-" + std::to_string(i);
    stun.remote_addresses.assign(addresses, commons::address_info_v2(rig.stranger.address()));
    stun.uid = kOwnUid;
    stun.remote_uid = static_cast<uint32_t>(100 + i);
    rig.ice.send(stun, rig.controllerAddress);
  }
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->connecting().size() == records; }));
  for (const auto& e : rig.controller->connecting())
    EXPECT_EQ(e.second.addresses.size(), P2PController::kMaxAddressesPerPeer);
  const size_t wanted = records * P2PController::kMaxAddressesPerPeer;
  size_t got = 0;
  ASSERT_TRUE(rig.runUntil([&] {
    got = rig.stranger.countUri(p_ping_peer2::URI);
    return got + rig.controller->pingsNotSent() >= wanted;
  }));
  // One budget per started second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(got, P2PController::kMaxPingsPerSecond * (static_cast<size_t>(seconds.count()) + 1));
  EXPECT_GT(rig.controller->pingsNotSent(), 0u);
}

TEST(P2PController, DelaySamplesKeepTheSmallestOfTheLastFour) {
  P2PController::PeerConnection r;
  for (uint16_t s : {40, 30, 35, 50, 60}) r.UpdateDelay(s);
  EXPECT_EQ(r.delays, (std::deque<uint16_t>{30, 35, 50, 60}));
  EXPECT_EQ(r.delay, 30);

  // A pong 50 ms after its ping gives at least 26 ((50) / 2 + 1).
  P2PRig rig(10);
  rig.joinIce();
  p_ping_peer2 ping = rig.startStun({{1, "0"}}, 200);
  ping.ts = commons::steady_now_ms() - 50;
  rig.pong(ping);
  ASSERT_TRUE(rig.runUntil([&] { return rig.controller->getPeerDelay() != 0; }));
  EXPECT_GE(rig.controller->getPeerDelay(), 26);
}

// Thirty seconds without a sign of life end every kind of record: a brokered request, an
// attempt being pinged (reported as timed out) and a connected peer, which takes the channel
// with it. With more than two registrants nothing is checked at all.
TEST(P2PController, PeersQuietForThirtySecondsAreDroppedUnlessTheChannelIsCrowded) {
  P2PSwitchListener listener;
  std::vector<std::vector<std::string>> stats;
  {
    P2PRig rig(40);
    rig.ctx.bus.p2pStunStatSignal.connect(
        &listener, [&](uint16_t code, std::string stunId, std::string, std::string,
                       std::string peer, std::string, std::string ip) {
          stats.push_back({std::to_string(code), stunId, peer, ip});
        });
    rig.joinIce();
    rig.startStun({{1, "0"}}, 200);
    ASSERT_EQ(rig.controller->connecting().count(kPeerUid), 1u);
    const uint64_t start = rig.controller->connecting().at(kPeerUid).lastTick;
    rig.controller->checkPeers(start + 30000);
    EXPECT_EQ(rig.controller->connecting().count(kPeerUid), 1u);
    EXPECT_EQ(rig.controller->candidates().size(), 2u);
    EXPECT_TRUE(stats.empty());
    rig.controller->checkPeers(start + 30001);
    EXPECT_TRUE(rig.controller->connecting().empty());
    EXPECT_TRUE(rig.controller->candidates().empty());
    EXPECT_EQ(stats, (std::vector<std::vector<std::string>>{{"21", "stun-1", kPeerIdText, ""}}));
  }
  {
    P2PRig rig(41);
    rig.connect();
    ASSERT_TRUE(rig.controller->isChannelGood());
    const uint64_t last = rig.controller->connected().at(kPeerUid).lastTick;
    rig.controller->checkPeers(last + 30000);
    EXPECT_TRUE(rig.controller->isChannelGood());
    rig.controller->checkPeers(last + 30001);
    EXPECT_TRUE(rig.controller->connected().empty());
    EXPECT_FALSE(rig.controller->isChannelGood());
  }
  {
    P2PRig rig(42);
    signal::VocsEventData event;
    event.cid = rig.ctx.cidValue;
    rig.ctx.bus.vocsEventSignal(event);
    rig.join = rig.await<p_join_ice3>(rig.ice, &rig.controllerAddress);
    rig.acceptJoin({{rig.join.peer_id, kOwnUid}, {kPeerIdText, kPeerUid}, {"peer-3", 9}});
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->mergedPeers().size() == 3; }));
    EXPECT_TRUE(rig.controller->candidates().empty());
    rig.sendStartStun("stun-3", {{1, "0"}}, 200);
    rig.pong(rig.await<p_ping_peer2>(rig.peer));
    ASSERT_TRUE(rig.runUntil([&] { return rig.controller->getPeerDelay() != 0; }));
    EXPECT_FALSE(rig.controller->isChannelGood());
    while (!rig.peer.take(p_ping_peer2::URI).empty()) {
    }
    const uint64_t last = rig.controller->connected().at(kPeerUid).lastTick;
    rig.controller->checkPeers(last + 60000);
    EXPECT_EQ(rig.controller->connected().count(kPeerUid), 1u);
    EXPECT_EQ(rig.peer.countUri(p_ping_peer2::URI), 0u);
  }
}

// Two clients through the loopback ICE server: both connect, A's video reaches B under link 9,
// and the server's request to re-open keeps the peer id and the link.
TEST(P2PController, TwoClientsConnectThroughTheLoopbackIceServer) {
  standin::IceStandin ice("127.0.96.30");
  ASSERT_EQ(0, ice.start());
  FakeP2PCallContext a, b;
  b.loop = &a.engine;
  b.uidValue = kPeerUid;
  a.iceList[iceListKey(a.cidValue)] = "127.0.96.30";
  b.iceList = a.iceList;
  P2PController ca(a), cb(b);
  signal::VocsEventData event;
  event.cid = a.cidValue;
  a.bus.vocsEventSignal(event);
  b.bus.vocsEventSignal(event);
  // The first to register learns of the other at its next ping (every fifth second) or join.
  ASSERT_TRUE(run_until(a.engine, [&] { return ca.isChannelGood() && cb.isChannelGood(); }, 30000))
      << ice.registrants(ca.resource()) << " registrants";
  EXPECT_EQ(a.manager.joinSuccess, std::vector<int>{9});
  EXPECT_EQ(b.manager.joinSuccess, std::vector<int>{9});
  video_packet_t video;
  video.uid = 1;
  video.payload = std::string(1100, 'v');
  EXPECT_EQ(ca.sendVideoPacket(video), 0);
  ASSERT_TRUE(run_until(a.engine, [&] { return !b.manager.video.empty(); }, kP2PDeadlineMs));
  EXPECT_EQ(b.manager.video[0].uid, kOwnUid);
  EXPECT_EQ(b.manager.video[0].linkId, 9u);
  EXPECT_EQ(b.manager.video[0].flags & video_packet_t::FLAG_FROM_VOS_VIDEO, 0);

  const std::string peerId = ca.peerId();
  const size_t statusBefore = a.manager.linkStatus.size();
  ASSERT_TRUE(ice.sendChangeAddress(ca.resource(), kOwnUid));
  ASSERT_TRUE(run_until(a.engine, [&] { return a.manager.linkStatus.size() > statusBefore; }, kP2PDeadlineMs));
  EXPECT_EQ(a.manager.linkStatus.back(), std::make_pair(9, 11));
  EXPECT_TRUE(ca.opened());
  EXPECT_EQ(ca.peerId(), peerId);
  EXPECT_EQ(ca.linkId(), 9);
  ice.stop();
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
