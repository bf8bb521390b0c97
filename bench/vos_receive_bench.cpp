// Receive path of a media-server link: loopback datagrams (PAudioData_v2 with a 100-byte payload,
// PVideoData3 with 1,100 bytes) read with recvfrom and handed to VosClient::onPacket, which fills
// the records and gives them to a call manager that only counts, against the bare recvfrom loop
// over the same datagrams (ratio_to_recvfrom, target <= 1.3). The two run in alternating batches
// within one benchmark. allocs_per_datagram counts heap allocations on the link's path; the
// record's payload is the one expected.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vos_client.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/udp_server.h"
#include "allocation_counter.h"


namespace {

using namespace tavro;
using namespace tavro::rtc;
using commons::ip::sockaddr_t;
using Clock = std::chrono::steady_clock;

// Drives a VosClient with real loopback datagrams while its own outgoing traffic goes to a socket
// stub. The link is first brought up by a join and a hand-delivered pong, then each iteration
// sends one batch for the client and one for the bare read loop. Received records end in a manager
// that counts them. Sending stays outside both timed spans, and the two sides share the socket and
// the buffer.
constexpr int kBatch = 64;

// Reports success for bind and swallows every send, so whatever the client sends in reply costs no
// system call. The bound flag follows bind and close, so binded answers consistently.
class NullUdp : public commons::udp_server_base {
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
  sockaddr_t local_address() const override { return sockaddr_t(); }
  bool binded() const override { return bound_; }
  int set_socket_buffer_size(int) override { return 0; }
  bool bound_ = false;
};

class CountingManager : public testing::FakeCallManager {
 public:
  int onRecvAudioPacket(audio_packet_t& p) override {
    bytes += p.payloadLength;
    ++packets;
    return 0;
  }
  int onRecvVideoPacket(video_packet_t& p) override {
    bytes += p.payloadLength;
    ++packets;
    return 0;
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// Hands out the counting manager in place of the fake one. It is returned by reference, so the
// context must outlive the client; receive declares it first for that reason.
class BenchContext : public testing::FakeVosCallContext {
 public:
  IVosCallInputs& callManager() override { return counting; }
  CountingManager counting;
};

// The length is passed explicitly because packed bytes may contain zeros.
std::string frameOf(const commons::packet& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

// Both sockets bind to port 0, so the kernel picks free ports, and getsockname reads back the
// addresses actually given.
struct SocketPair {
  SocketPair() {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_t any = commons::ip::to_address("127.0.0.1", 0);
    ::bind(rx, &any.sa, any.length());
    ::bind(tx, &any.sa, any.length());
    socklen_t len = sizeof(rxAddress);
    ::getsockname(rx, &rxAddress.sa, &len);
    // getsockname overwrites the length, so it is set again before the second call.
    len = sizeof(txAddress);
    ::getsockname(tx, &txAddress.sa, &len);
    // Asks for 4 MiB, as a whole batch is queued before the first read: 64 video payloads alone
    // are 70,400 bytes. The loops make exactly 64 blocking reads, so each datagram has to fit.
    int size = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~SocketPair() {
    ::close(rx);
    ::close(tx);
  }
  void sendBatch(const std::string& d) {
    for (int i = 0; i < kBatch; ++i) ::sendto(tx, d.data(), d.size(), 0, &rxAddress.sa, rxAddress.length());
  }
  int rx = -1, tx = -1;
  sockaddr_t rxAddress, txAddress;
};

void receive(benchmark::State& state, const std::string& datagram) {
  commons::log_config::set_log_filters(0x0F);
  SocketPair sockets;
  BenchContext ctx;
  // Installed before the client exists, so any socket it requests through this factory is the
  // stub. The receive handler is ignored, since datagrams are delivered by hand.
  ctx.factory.make_udp_server = [](commons::io_engine_base*, std::function<void(commons::udp_server_base*, int)>&&) {
    return static_cast<commons::udp_server_base*>(new NullUdp());
  };
  ctx.state = 1;
  VosClient client(ctx, ctx.controller, 0);
  // The server address is that of the sending socket, which is also the source recvfrom reports
  // for each datagram.
  client.join(sockets.txAddress, "ticket", 2);
  char buffer[2048];
  // Reads length, type and uri, two bytes each, with one unpacker, then gives the client a fresh
  // one that starts at offset 2, just past the length. The 16-bit size is enough because the
  // buffer holds 2048 bytes.
  auto deliver = [&](const char* data, size_t n, const sockaddr_t& from) {
    commons::unpacker head(data, static_cast<uint16_t>(n));
    head.pop_uint16();
    uint16_t type = head.pop_uint16();
    uint16_t uri = head.pop_uint16();
    commons::unpacker u(data, static_cast<uint16_t>(n), 2);
    client.onPacket(nullptr, from, u, type, uri);
  };
  std::string pong = frameOf(protocol::PPong1_v5());
  deliver(pong.data(), pong.size(), sockets.txAddress);  // joins the link

  Clock::duration oursTime{}, referenceTime{};
  uint64_t allocations = 0;
  for (auto _ : state) {
    sockets.sendBatch(datagram);
    // Read after the send and before the clock starts, so allocations are counted over the same
    // reads that are timed.
    uint64_t a0 = tavro_bench::g_allocations.load(std::memory_order_relaxed);
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_t from;
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(sockets.rx, buffer, sizeof(buffer), 0, &from.sa, &len);
      if (n > 0) deliver(buffer, static_cast<size_t>(n), from);
    }
    auto t1 = Clock::now();
    allocations += tavro_bench::g_allocations.load(std::memory_order_relaxed) - a0;
    sockets.sendBatch(datagram);
    auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_t from;
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(sockets.rx, buffer, sizeof(buffer), 0, &from.sa, &len);
      benchmark::DoNotOptimize(n);
    }
    auto t3 = Clock::now();
    oursTime += t1 - t0;
    referenceTime += t3 - t2;
  }
  // Datagrams per side, not in total: 1000 iterations give 64,000.
  double n = static_cast<double>(state.iterations()) * kBatch;
  double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() / n;
  double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() / n;
  state.counters["ns_per_datagram"] = oursNs;
  state.counters["recvfrom_ns_per_datagram"] = referenceNs;
  state.counters["ratio_to_recvfrom"] = oursNs / referenceNs;
  state.counters["allocs_per_datagram"] = static_cast<double>(allocations) / n;
  // A raw total, not an average. It equals iterations times 64 when every datagram became a
  // record, so a lower figure shows that the timed path dropped some.
  state.counters["delivered"] = static_cast<double>(ctx.counting.packets);
}

// The datagram is packed once here, so packing is not timed and every send repeats identical
// bytes.
void BM_VosReceiveAudio(benchmark::State& state) {
  protocol::PAudioData_v2 p;
  p.uid = 9;
  p.payload = std::string(100, 'a');
  receive(state, frameOf(p));
}
BENCHMARK(BM_VosReceiveAudio);

void BM_VosReceiveVideo(benchmark::State& state) {
  protocol::PVideoData3 p;
  p.uid = 9;
  p.payload = std::string(1100, 'v');
  receive(state, frameOf(p));
}
BENCHMARK(BM_VosReceiveVideo);

}  // namespace

BENCHMARK_MAIN();
