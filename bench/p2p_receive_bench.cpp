// Receive path of the peer-to-peer socket: loopback PVideoData3 datagrams (1,100-byte payload)
// from the connected peer, read with recvfrom and handed to P2PController::onPacket, which checks
// the sender, fills the record and gives it to a call manager that only counts, against the bare
// recvfrom loop over the same datagrams (ratio_to_recvfrom, target <= 1.3). The two run in
// alternating batches within one benchmark. allocs_per_datagram counts heap allocations on the
// controller's path: the payload's storage is reused from one record to the next, so only the
// first datagram allocates.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "call_engine/p2p_controller.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"
#include "allocation_counter.h"


namespace {

using namespace tavro;
using namespace tavro::rtc;
using namespace tavro::rtc::protocol;
using commons::ip::sockaddr_t;
using Clock = std::chrono::steady_clock;

// Datagrams are sent and read in groups of this size, and the per-datagram figures divide by it,
// so both loops must read exactly as many as sendBatch sends.
constexpr int kP2PBatch = 64;
constexpr uint32_t kBenchOwnUid = 7;
constexpr uint32_t kBenchPeerUid = 9;

// Stands in for the controller's socket without opening one. Whatever the controller sends is
// dropped and reported as 0, while the measured traffic runs over two real sockets owned by the
// benchmark.
class BenchUdp : public commons::udp_server_base {
 public:
  void close() override { bound_ = false; }
  void set_port_allocator(std::shared_ptr<commons::port_allocator>&) override {}
  void set_proxy_server(const commons::socks5_client*) override {}
  bool bind(handler_type, int, const std::string&, uint16_t, size_t) override { return bound_ = true; }
  int send_message(const sockaddr_t&, const commons::packet&) override { return 0; }
  int send_message(const sockaddr_t&, const commons::packet&, size_t& sent) override {
    sent = 0;
    return 0;
  }
  int send_buffer(const sockaddr_t&, const char*, size_t) override { return 0; }
  sockaddr_t local_address() const override { return commons::ip::to_address("127.0.0.1", 4444); }
  bool binded() const override { return bound_; }
  int set_socket_buffer_size(int) override { return 0; }
  bool bound_ = false;
};

// Never fires. The controller therefore gets no timer callbacks here, and its state moves only
// through the signal and the datagrams the benchmark feeds it.
class BenchTimer : public commons::timer_base {
 public:
  void schedule(uint64_t) override {}
  void cancel() override {}
};

// Plays both roles the controller needs: the context it asks for settings and the call manager it
// hands records to. Setup and delivery thus meet in one object whose counters can be read at the
// end.
class BenchCall : public IP2PCallContext, public IP2PCallInputs {
 public:
  BenchCall() : factory(commons::io_engine_factory::ENGINE_EVENT) {
    // Replacing the factory hook makes a request for a UDP server yield a BenchUdp. It is
    // installed in the constructor, so it is in place before a controller can be built on this
    // object.
    factory.make_udp_server = [](commons::io_engine_base*, std::function<void(commons::udp_server_base*, int)>&&) {
      return static_cast<commons::udp_server_base*>(new BenchUdp());
    };
  }
  commons::io_engine_factory* ioFactory() override { return &factory; }
  commons::io_engine_base* ioEngine() override { return reinterpret_cast<commons::io_engine_base*>(this); }
  std::shared_ptr<commons::port_allocator> portAllocator() override { return nullptr; }
  const commons::socks5_client* proxyServer() const override { return nullptr; }
  // The callback is discarded, which is why BenchTimer has nothing to run.
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&&, uint64_t) override {
    return std::unique_ptr<commons::timer_base>(new BenchTimer());
  }
  bool ipv6Only() const override { return false; }
  std::string localIpv4Text() const override { return "127.0.0.1"; }
  const std::string& appId() const override { return app; }
  const std::string& channelName() const override { return channel; }
  uint32_t cid() const override { return 1234; }
  uint32_t uid() const override { return kBenchOwnUid; }
  uint64_t callStartMs() const override { return 1; }
  std::string iceServerText(const std::string& key) const override { return key == "ice35" ? "127.0.0.1" : ""; }
  std::vector<std::string> builtInIceServers() const override { return {}; }
  int peerCount() const override { return 1; }
  CallSignalCollection& signals() override { return bus; }
  // Returning itself routes received records to the onRecv methods below, which end in count().
  IP2PCallInputs& callManager() override { return *this; }
  int onRecvAudioPacket(audio_packet_t& p) override { return count(p); }
  int onRecvVideoPacket(video_packet_t& p) override { return count(p); }
  void onRecvBroadcastPacket3(broadcast_packet_t& p) override { count(p); }
  void onRecvStreamMessagePacket(data_stream_packet_t& p) override { count(p); }
  void onLinkStatusChanged(int, int) override {}
  void onJoinChannelSuccess(int) override {}
  // Only the length is read and the payload is left untouched, so the time measured is that of the
  // receive path and not of a consumer.
  int count(const rtc_packet_t& p) {
    bytes += p.payloadLength;
    ++packets;
    return 0;
  }

  commons::io_engine_factory factory;
  // appId() and channelName() return references, so these strings must live as long as the call
  // object.
  std::string app = "0123456789abcdef0123456789abcdef";
  std::string channel = "bench";
  CallSignalCollection bus;
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// The bytes are copied into a string, because the packer and its buffer end with this function.
std::string benchFrameOf(const commons::packet& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

// The first unpacker skips two 16-bit fields to read the uri. A second one is then built on the
// same bytes, so that peek does not move the read position the controller receives. A UDP payload
// fits in the 16-bit length.
void benchDeliver(P2PController& c, const char* data, size_t n, const sockaddr_t& from) {
  commons::unpacker head(data, static_cast<uint16_t>(n));
  head.pop_uint16();
  head.pop_uint16();
  uint16_t uri = head.pop_uint16();
  commons::unpacker u(data, static_cast<uint16_t>(n), 2);
  c.onPacket(from, u, uri);
}

// Opens the sockets, brings the controller to the connected state with hand-made messages, then
// alternates a batch through the controller with a batch read by the bare loop. The setup must
// come first and in this order: joining, the peer's address, then the peer's answer.
void BM_P2PReceiveVideo(benchmark::State& state) {
  commons::log_config::set_log_filters(0x0F);
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 lets the kernel pick free ports. getsockname then reads them back: rxAddress is where
  // sendBatch sends, and txAddress is the sender the controller will see.
  sockaddr_t any = commons::ip::to_address("127.0.0.1", 0), rxAddress, txAddress;
  ::bind(rx, &any.sa, any.length());
  ::bind(tx, &any.sa, any.length());
  socklen_t len = sizeof(rxAddress);
  ::getsockname(rx, &rxAddress.sa, &len);
  // getsockname overwrites the length with the size it stored, so it is set again before the
  // second call.
  len = sizeof(txAddress);
  ::getsockname(tx, &txAddress.sa, &len);
  // A whole batch, 64 * 1,100 = 70,400 payload bytes plus headers, is queued before the first
  // read. The sockets block, so the buffer has to hold all of it: a dropped datagram would leave
  // the last recvfrom waiting.
  int size = 4 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

  // Declared before the controller, which is built on it, so it is also destroyed after it.
  BenchCall call;
  P2PController controller(call);
  // Joined to the ICE server and connected to the peer at the sending socket.
  signal::VocsEventData event;
  // The same cid that BenchCall::cid() returns.
  event.cid = 1234;
  call.bus.vocsEventSignal(event);
  const sockaddr_t ice = commons::ip::to_address("127.0.0.1", 3002);
  p_join_ice3_reply reply;
  reply.resource = controller.resource();
  reply.peer_id = controller.peerId();
  reply.uid = kBenchOwnUid;
  // The list names the controller itself and the remote peer. The id "peer-remote" and its uid
  // come back in the next two messages and must stay the same in all three.
  reply.peers = {{controller.peerId(), kBenchOwnUid}, {"peer-remote", kBenchPeerUid}};
  std::string f = benchFrameOf(reply);
  benchDeliver(controller, f.data(), f.size(), ice);
  p_start_stun3 stun;
  stun.resource = controller.resource();
  stun.peer_id = controller.peerId();
  stun.remote_peer_id = "peer-remote";
  // The address given for the peer is the sending socket's real one, so the datagrams read later
  // arrive from the address announced here.
  stun.remote_addresses = {commons::address_info_v2(txAddress)};
  stun.uid = kBenchOwnUid;
  stun.remote_uid = kBenchPeerUid;
  stun.rtt = 200;
  f = benchFrameOf(stun);
  benchDeliver(controller, f.data(), f.size(), ice);
  p_pong_peer2 pong;
  pong.resource = controller.resource();
  // From and to are seen from the remote side: the peer (uid 9) answers the controller (uid 7).
  pong.from_peer_id = "peer-remote";
  pong.to_peer_id = controller.peerId();
  pong.from_uid = kBenchPeerUid;
  pong.to_uid = kBenchOwnUid;
  pong.ts = commons::steady_now_ms();
  f = benchFrameOf(pong);
  // Unlike the two messages before it, this one is delivered as coming from the peer's own address
  // and not from the ICE server.
  benchDeliver(controller, f.data(), f.size(), txAddress);

  PVideoData3 video;
  video.uid = kBenchPeerUid;
  video.payload = std::string(1100, 'v');
  // Packed once, so building the datagram costs nothing in the loop and each send carries the same
  // bytes.
  const std::string datagram = benchFrameOf(video);
  auto sendBatch = [&] {
    for (int i = 0; i < kP2PBatch; ++i) ::sendto(tx, datagram.data(), datagram.size(), 0, &rxAddress.sa, rxAddress.length());
  };
  char buffer[2048];
  Clock::duration oursTime{}, referenceTime{};
  uint64_t allocations = 0;
  for (auto _ : state) {
    sendBatch();
    // Read after sendBatch and just before the clock starts, so only allocations made while
    // receiving are counted.
    uint64_t a0 = tavro_bench::g_allocations.load(std::memory_order_relaxed);
    auto t0 = Clock::now();
    for (int i = 0; i < kP2PBatch; ++i) {
      sockaddr_t from;
      // recvfrom uses the length as input and output, so it is set anew for each call.
      socklen_t l = sizeof(from);
      ssize_t n = ::recvfrom(rx, buffer, sizeof(buffer), 0, &from.sa, &l);
      if (n > 0) benchDeliver(controller, buffer, static_cast<size_t>(n), from);
    }
    auto t1 = Clock::now();
    allocations += tavro_bench::g_allocations.load(std::memory_order_relaxed) - a0;
    sendBatch();
    auto t2 = Clock::now();
    // Makes the same system calls with the same address handling as the loop above, so the
    // difference between the two times is the controller's work.
    for (int i = 0; i < kP2PBatch; ++i) {
      sockaddr_t from;
      socklen_t l = sizeof(from);
      ssize_t n = ::recvfrom(rx, buffer, sizeof(buffer), 0, &from.sa, &l);
      benchmark::DoNotOptimize(n);
    }
    auto t3 = Clock::now();
    oursTime += t1 - t0;
    referenceTime += t3 - t2;
  }
  double n = static_cast<double>(state.iterations()) * kP2PBatch;
  double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() / n;
  double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() / n;
  state.counters["ns_per_datagram"] = oursNs;
  state.counters["recvfrom_ns_per_datagram"] = referenceNs;
  state.counters["ratio_to_recvfrom"] = oursNs / referenceNs;
  state.counters["allocs_per_datagram"] = static_cast<double>(allocations) / n;
  // A total over the run. It matches iterations * 64 only if the controller passed each datagram
  // on, which shows whether the ratio measures delivery or mere rejection.
  state.counters["delivered"] = static_cast<double>(call.packets);
  ::close(rx);
  ::close(tx);
}
// The harness's own time covers both sends and both loops; the receive costs are in the counters.
BENCHMARK(BM_P2PReceiveVideo);

}  // namespace

BENCHMARK_MAIN();
