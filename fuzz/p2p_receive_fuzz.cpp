// Datagrams on the peer-to-peer socket: a P2PController on a thin call whose socket is a double,
// joined to its ICE server 127.0.0.1:3002 and connected to the peer 127.0.0.2:5000 (uid 8). The
// first input byte picks the sender (0: the ICE server, 1: the peer, 2: a stranger); the rest is
// one datagram from its length word on, split at its frame head the way the socket hands it on.
// Must hold: media reaches the call only from the peer's address with the peer's uid, under
// link 9; the peer tables stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/p2p_controller.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"
#include "fuzz_support.h"

namespace {

using namespace tavro;
using namespace tavro::rtc::protocol;
using commons::ip::sockaddr_t;

// The two uids of the call: the controller's own, returned by uid(), and the one that check()
// demands on all media.
constexpr uint32_t kFuzzOwnUid = 7;
constexpr uint32_t kFuzzPeerUid = 8;

// Socket double: binding succeeds, and whatever is sent is dropped and reported as success.
// Nothing arrives through it either, since bind ignores its handler; datagrams enter through
// p2pDeliver instead.
class P2PFuzzUdp : public commons::udp_server_base {
 public:
  void close() override { bound_ = false; }
  void set_port_allocator(std::shared_ptr<commons::port_allocator>&) override {}
  void set_proxy_server(const commons::socks5_client*) override {}
  bool bind(handler_type, int, const std::string&, uint16_t, size_t) override { return bound_ = true; }
  int send_message(const sockaddr_t&, const commons::packet&) override { return 0; }
  // Packs the packet just to report its real frame length, length word included, as a socket that
  // sent all of it would.
  int send_message(const sockaddr_t&, const commons::packet& p, size_t& sent) override {
    commons::packer k;
    p.pack(k);
    sent = k.length();
    return 0;
  }
  int send_buffer(const sockaddr_t&, const char*, size_t) override { return 0; }
  sockaddr_t local_address() const override { return commons::ip::to_address("127.0.0.1", 4444); }
  bool binded() const override { return bound_; }
  int set_socket_buffer_size(int) override { return 0; }
  bool bound_ = false;
};

// A timer that never fires, which keeps a run independent of elapsed time; the fuzz entry calls
// checkPeers itself.
class P2PFuzzTimer : public commons::timer_base {
 public:
  void schedule(uint64_t) override {}
  void cancel() override {}
};

// Both sides of the controller in one object: the context it asks for settings, and, through
// callManager(), the receiver of what it passes on. The receiving methods hold the checks, so a
// datagram that is dropped passes silently and one that is let through must satisfy them.
class P2PFuzzCall : public rtc::IP2PCallContext, public rtc::IP2PCallInputs {
 public:
  P2PFuzzCall() : factory(commons::io_engine_factory::ENGINE_EVENT) {
    // Replaced in the constructor, so the double is in place before a controller can ask this
    // factory for a socket.
    factory.make_udp_server = [](commons::io_engine_base*, std::function<void(commons::udp_server_base*, int)>&&) {
      return static_cast<commons::udp_server_base*>(new P2PFuzzUdp());
    };
  }
  commons::io_engine_factory* ioFactory() override { return &factory; }
  // Never dereferenced by the controller: only handed to the socket maker above.
  commons::io_engine_base* ioEngine() override { return reinterpret_cast<commons::io_engine_base*>(this); }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  // The callback is discarded with the timer double, so no timed work runs behind the harness.
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&&, uint64_t) override {
    return std::unique_ptr<commons::timer_base>(new P2PFuzzTimer());
  }
  bool ipv6Only() const override { return false; }
  std::string localIpv4Text() const override { return "127.0.0.1"; }
  const std::string& appId() const override { return app; }
  const std::string& channelName() const override { return channel; }
  uint32_t cid() const override { return 1234; }
  uint32_t uid() const override { return kFuzzOwnUid; }
  uint64_t callStartMs() const override { return 1; }
  std::string iceServerText(const std::string& key) const override { return key == "ice35" ? "127.0.0.1" : ""; }
  std::vector<std::string> builtInIceServers() const override { return {}; }
  int peerCount() const override { return 1; }
  rtc::CallSignalCollection& signals() override { return bus; }
  rtc::IP2PCallInputs& callManager() override { return *this; }

  int onRecvAudioPacket(rtc::audio_packet_t& p) override { return check(p); }
  int onRecvVideoPacket(rtc::video_packet_t& p) override {
    FUZZ_CHECK((p.flags & rtc::video_packet_t::FLAG_FROM_VOS_VIDEO) == 0, "flags %u", p.flags);
    return check(p);
  }
  void onRecvBroadcastPacket3(rtc::broadcast_packet_t& p) override { check(p); }
  void onRecvStreamMessagePacket(rtc::data_stream_packet_t& p) override { check(p); }
  void onLinkStatusChanged(int link, int) override { FUZZ_CHECK(link == 9, "link %d", link); }
  void onJoinChannelSuccess(int link) override { FUZZ_CHECK(link == 9, "link %d", link); }

  // Shared by the audio, video, broadcast and stream callbacks. It relies on sender being set
  // before each delivery, as the packet itself does not tell which address it came from.
  int check(const rtc::rtc_packet_t& p) {
    FUZZ_CHECK(sender == 1, "media from sender %d", sender);
    FUZZ_CHECK(p.uid == kFuzzPeerUid, "uid %u", p.uid);
    FUZZ_CHECK(p.linkId == 9, "link %u", p.linkId);
    FUZZ_CHECK(p.payloadLength == p.payload.size(), "length %u", p.payloadLength);
    return 0;
  }

  commons::io_engine_factory factory;
  std::string app = "0123456789abcdef0123456789abcdef";
  std::string channel = "fuzz";
  rtc::CallSignalCollection bus;
  // Who sends the datagram now being delivered, numbered as the first input byte modulo 3.
  int sender = 0;
};

template <typename P>
std::string p2pFrameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

// The socket's framing step: length, service and uri words make the six-byte minimum, and the
// length word must equal the whole datagram, itself included. A 20-byte datagram that states 18 is
// dropped here. The controller gets a fresh unpacker that starts at offset 2, on the service word,
// with the uri passed beside it.
void p2pDeliver(rtc::P2PController& c, const sockaddr_t& from, const char* data, size_t size) {
  if (size < 6 || size > 65535) return;
  commons::unpacker head(data, static_cast<uint16_t>(size));
  const uint16_t length = head.pop_uint16();
  head.pop_uint16();
  const uint16_t uri = head.pop_uint16();
  if (length != size) return;
  commons::unpacker u(data, static_cast<uint16_t>(size), 2);
  c.onPacket(from, u, uri);
}

template <typename P>
void p2pSend(rtc::P2PController& c, const sockaddr_t& from, const P& p) {
  // Held in a local so that the bytes stay alive while onPacket reads them.
  std::string f = p2pFrameOf(p);
  p2pDeliver(c, from, f.data(), f.size());
}

const sockaddr_t& iceAddress() {
  static const sockaddr_t a = commons::ip::to_address("127.0.0.1", 3002);
  return a;
}
const sockaddr_t& peerAddress() {
  static const sockaddr_t a = commons::ip::to_address("127.0.0.2", 5000);
  return a;
}

// Joined and connected, as a real exchange leaves it.
void connectController(P2PFuzzCall& call, rtc::P2PController& c) {
  rtc::signal::VocsEventData event;
  // The same number that cid() returns.
  event.cid = 1234;
  call.bus.vocsEventSignal(event);
  p_join_ice3_reply reply;
  // Resource and peer id are read from the controller, so the reply names this very session.
  reply.resource = c.resource();
  reply.peer_id = c.peerId();
  reply.uid = kFuzzOwnUid;
  reply.public_ip = "127.0.0.1";
  reply.public_ports = {4444};
  reply.peers = {{c.peerId(), kFuzzOwnUid}, {"peer-remote", kFuzzPeerUid}};
  p2pSend(c, iceAddress(), reply);
  p_start_stun3 stun;
  stun.resource = c.resource();
  stun.peer_id = c.peerId();
  stun.stun_id = "s";
  stun.remote_peer_id = "peer-remote";
  // Ties peer-remote, listed in the reply above, to the address that the pong and the fuzzed peer
  // datagrams come from.
  stun.remote_addresses = {commons::address_info_v2(peerAddress())};
  stun.uid = kFuzzOwnUid;
  stun.remote_uid = kFuzzPeerUid;
  stun.rtt = 200;
  p2pSend(c, iceAddress(), stun);
  // Sent from the peer's own address, with the ids and uids seen from its side: from is the remote
  // peer, to is this controller.
  p_pong_peer2 pong;
  pong.resource = c.resource();
  pong.from_peer_id = "peer-remote";
  pong.to_peer_id = c.peerId();
  pong.from_uid = kFuzzPeerUid;
  pong.to_uid = kFuzzOwnUid;
  pong.ts = commons::steady_now_ms();
  call.sender = 1;
  p2pSend(c, peerAddress(), pong);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  commons::log_config::set_log_filters(0);
  return 0;
}

std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  // Puts the sender number before a whole frame, length word included, since p2pDeliver checks
  // that word.
  auto add = [&seeds](char sender, const std::string& frame) { seeds.push_back(std::string(1, sender) + frame); };
  PVideoData3 video;
  video.uid = kFuzzPeerUid;
  video.payload = std::string(64, 'v');
  add(1, p2pFrameOf(video));
  // The same video from a stranger: were it let through, check() would fail on sender 2.
  add(2, p2pFrameOf(video));
  PAudioData_p2p audio;
  audio.uid = kFuzzPeerUid;
  audio.flags = 1;
  audio.payload = "opus";
  add(1, p2pFrameOf(audio));
  PVideoDataHigh high;
  high.uid = kFuzzPeerUid;
  high.flags = 0x88;
  high.payload = "h264";
  add(1, p2pFrameOf(high));
  PStreamMessage stream;
  stream.uid = kFuzzPeerUid;
  stream.stream = 0x8001;
  stream.payload = "m";
  add(1, p2pFrameOf(stream));
  PBroadcastPacket3 broadcast;
  broadcast.uid = kFuzzPeerUid;
  broadcast.payload = "b";
  add(1, p2pFrameOf(broadcast));
  p_pong_ice2 pong;
  // One peer known from the join and one new to the controller.
  pong.peers = {{"peer-remote", kFuzzPeerUid}, {"peer-x", 9}};
  add(0, p2pFrameOf(pong));
  p_ping_peer2 ping;
  ping.from_peer_id = "peer-remote";
  ping.from_uid = kFuzzPeerUid;
  ping.to_uid = kFuzzOwnUid;
  add(1, p2pFrameOf(ping));
  p_start_stun3 stun;
  stun.remote_uid = 9;
  stun.options = {{1, "3"}};
  add(0, p2pFrameOf(stun));
  p_quit_ice_reply quit;
  add(0, p2pFrameOf(quit));
  add(2, p2pFrameOf(quit));
  p_peer_change_addr change;
  change.uid = kFuzzOwnUid;
  add(0, p2pFrameOf(change));
  p_join_ice3_reply join;
  // Three peers the join did not list, and no entry for the controller itself.
  join.peers = {{"a", 1}, {"b", 2}, {"c", 3}};
  add(0, p2pFrameOf(join));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  P2PFuzzCall call;
  // Declared after call, so it is destroyed first and its reference to the call stays valid. Both
  // are new for each input, so no peer state carries over.
  rtc::P2PController controller(call);
  connectController(call, controller);
  // Without a connected peer the media checks could pass just because nothing was delivered.
  FUZZ_CHECK(controller.connected().size() == 1, "not connected");
  const int sender = data[0] % 3;
  // connectController leaves this at 1, so it has to be set again before the delivery.
  call.sender = sender;
  const sockaddr_t from = sender == 0   ? iceAddress()
                          : sender == 1 ? peerAddress()
                                        : commons::ip::to_address("127.0.0.3", 6000);
  // An exact copy: nothing readable lies behind the datagram.
  std::unique_ptr<char[]> datagram(new char[size - 1 ? size - 1 : 1]);
  // A one-byte input copies nothing; the buffer still has one byte, and p2pDeliver drops the empty
  // datagram as shorter than six.
  std::memcpy(datagram.get(), data + 1, size - 1);
  p2pDeliver(controller, from, datagram.get(), size - 1);
  // One ICE server is configured, so the merged table may hold at most one list's worth of peers.
  FUZZ_CHECK(controller.mergedPeers().size() <= rtc::P2PController::kMaxPeersPerList * 1, "merged %zu",
             controller.mergedPeers().size());
  FUZZ_CHECK(controller.connecting().size() <= rtc::P2PController::kMaxPeersPerList, "connecting %zu",
             controller.connecting().size());
  // A pass of the timer's peer checks over whatever the datagram left.
  controller.checkPeers(commons::steady_now_ms());
  return 0;
}
