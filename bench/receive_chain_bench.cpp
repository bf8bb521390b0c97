// The first stage of the receive chain: loopback datagrams (PVideoData3, 1,100-byte payloads)
// read with recvfrom and handed to VosClient::onPacket, whose records go through PeerManager and
// each user's Peer filters (live-broadcast profile: the video receive stream) to a bridge that
// only counts, with 1, 10 and 50 senders, 5% loss and some reordering. The reference is the bare
// recvfrom loop over the same datagrams, in alternating batches (ratio_to_recvfrom, target <= 1.5
// at 50 senders). allocs_per_datagram counts heap allocations on our path; the record's payload
// is the one expected.
//
// BM_PeerTimersIdleCpu runs the event loop with 50 users' timers (peer table 1000 ms and 50 ms,
// video stream 50 ms and 1000 ms, audio retransmission 50 ms) for three seconds on a thread named
// "RtcEngineThread" and reports that thread's CPU share.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/peer_manager.h"
#include "call_engine/tests/fake_peer_call_context.h"
#include "call_engine/tests/fake_vos_call_context.h"
#include "call_engine/vos_client.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"
#include "allocation_counter.h"


namespace {

using namespace tavro;
using namespace tavro::rtc;
using commons::ip::sockaddr_t;
using Clock = std::chrono::steady_clock;

// Datagrams sent before the first one is read. A whole batch, about 70 KB of payload, has to fit
// in the receive buffer, because the reading loops block until they have made one read per
// datagram.
constexpr int kBatch = 64;
// Used both for the client's context and in every generated packet, so the two agree on the
// channel.
constexpr uint32_t kCid = 1234;

// Accepts every call and sends nothing, so whatever the client transmits costs no system call and
// the benchmark's own sockets carry only the generated traffic.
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

// The peer table's call: steady clock, timers on the given engine (or never firing).
class BenchPeerContext : public testing::FakePeerCallContext {
 public:
  explicit BenchPeerContext(commons::libevent::event_engine* engine) : engine_(engine) {}
  uint64_t nowMs() const override { return commons::steady_now_ms(); }
  // With an engine, the callback is moved into a closure that drops the timer argument and becomes
  // a real timer. Without one, as in BM_ReceiveChain, the base class handles it and no event loop
  // is involved.
  std::unique_ptr<commons::timer_base> createTimer(std::function<void()>&& fn, uint64_t ms) override {
    if (!engine_) return FakePeerCallContext::createTimer(std::move(fn), ms);
    return std::unique_ptr<commons::timer_base>(
        engine_->create_timer([f = std::move(fn)](commons::timer_base*) { f(); }, ms, true));
  }
  void sendVideoRexferRequest4(uint32_t, uint32_t, int, const uint16_t*, uint8_t) override { ++requests; }
  void sendAudioRexferReq3(uint32_t, uint32_t, int, const uint16_t*) override { ++requests; }
  int setVideoJitterBuffer(uint32_t, int) override { return 0; }
  std::unique_ptr<IListenerStat> makeListenerStat() override { return nullptr; }
  uint64_t requests = 0;

 private:
  commons::libevent::event_engine* engine_;
};

// The end of the chain: each record the client parses is passed to the peer table's filters, and a
// result of 0 counts as having reached the bridge. The client gets 0 back whatever the filter
// decided. peers must be set before the first datagram is delivered.
class ChainInputs : public testing::FakeCallManager {
 public:
  int onRecvAudioPacket(audio_packet_t& p) override {
    if (peers->onFilterAudioPacket(p) == 0) ++bridged;
    return 0;
  }
  int onRecvVideoPacket(video_packet_t& p) override {
    if (peers->onFilterVideoPacket(p) == 0) {
      ++bridged;
      bytes += p.payloadLength;
    }
    return 0;
  }
  PeerManager* peers = nullptr;
  uint64_t bridged = 0;
  uint64_t bytes = 0;
};

// Gives the client its two ways out, the record handler and the peer table. table has to be set
// before peers() is called, because it is dereferenced there.
class BenchVosContext : public testing::FakeVosCallContext {
 public:
  IVosCallInputs& callManager() override { return inputs; }
  IVosPeers& peers() override { return *table; }
  ChainInputs inputs;
  PeerManager* table = nullptr;
};

// Returns a copy of the packed bytes, so the datagram outlives the local packer.
std::string frameOf(const commons::packet& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

// Datagrams of several senders, round robin, each with its own numbering: about 5% are lost and
// every 16th pair swaps places.
class Traffic {
 public:
  explicit Traffic(int senders) : next_(static_cast<size_t>(senders), 1), payload_(1100, 'v') {}
  // Always yields kBatch datagrams, since lost ones are not counted: the first batch takes 67
  // turns, of which 20, 40 and 60 are dropped. Turn, loss and sequence state carry over from one
  // batch to the next.
  void batch(std::vector<std::string>& out) {
    out.clear();
    while (static_cast<int>(out.size()) < kBatch) {
      size_t sender = turn_++ % next_.size();
      uint16_t seq = next_[sender]++;
      // The sequence number has already been used up, so the loss shows as a gap: a single
      // sender's packet 20 is missing and 21 follows 19.
      if (++counter_ % 20 == 0) continue;  // lost
      protocol::PVideoData3 p;
      p.cid = kCid;
      p.uid = static_cast<uint32_t>(1000 + sender);
      p.seq = seq;
      p.kind = 0x10;
      p.payload = payload_;
      out.push_back(frameOf(p));
    }
    // Swaps positions 14 and 15, 30 and 31, and so on. With one sender, packet 16 of the first
    // batch arrives before packet 15.
    for (size_t i = 15; i < out.size(); i += 16) std::swap(out[i], out[i - 1]);
  }

 private:
  std::vector<uint16_t> next_;
  uint64_t turn_ = 0;
  uint64_t counter_ = 0;
  std::string payload_;
};

// Two UDP sockets on loopback, each bound to port 0 so the kernel picks a free port; getsockname
// then reads back the addresses that send and the client's join need.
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
    // Asks for 4 MiB so that a whole batch can wait unread; the kernel may grant less.
    int size = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~SocketPair() {
    ::close(rx);
    ::close(tx);
  }
  void send(const std::vector<std::string>& batch) {
    for (const auto& d : batch) ::sendto(tx, d.data(), d.size(), 0, &rxAddress.sa, rxAddress.length());
  }
  int rx = -1, tx = -1;
  sockaddr_t rxAddress, txAddress;
};

// Wires a client to a peer table, warms it up, then times each batch twice: once through the
// client and once with recvfrom alone. Everything runs on this thread, so deliver returns only
// after the record has passed the filters.
void BM_ReceiveChain(benchmark::State& state) {
  commons::log_config::set_log_filters(0x0F);
  const int senders = static_cast<int>(state.range(0));
  SocketPair sockets;
  BenchVosContext ctx;
  ctx.factory.make_udp_server = [](commons::io_engine_base*, std::function<void(commons::udp_server_base*, int)>&&) {
    return static_cast<commons::udp_server_base*>(new NullUdp());
  };
  ctx.state = 1;
  ctx.cidValue = kCid;
  BenchPeerContext peerCtx(nullptr);
  peerCtx.profile = 1;
  OfflinePeerStateManager offline(peerCtx);
  PeerManager table(peerCtx, offline);
  // The table is built from the context, so the pointers back to it can only be filled in now. All
  // three must be in place before anything is delivered.
  peerCtx.peers = &table;
  ctx.table = &table;
  ctx.inputs.peers = &table;
  VosClient client(ctx, ctx.controller, 0);
  // The client joins the sending socket's address, so every datagram that socket sends comes from
  // the server the client expects.
  client.join(sockets.txAddress, "ticket", 2);
  char buffer[2048];
  // The first unpacker only peeks at the type and uri that onPacket takes as arguments; a second
  // one over the same bytes is handed on, unaffected by the peek. The 16-bit length is enough
  // because the buffer holds 2,048 bytes.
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

  Traffic traffic(senders);
  std::vector<std::string> batch;
  // Warm-up: every sender admitted and its stream built before the measurement.
  for (int i = 0; i < 4 + senders / 8; ++i) {
    // The rounds grow with the number of senders: 50 senders get 4 + 6 = 10 batches, or 640
    // datagrams, which is about 12 each.
    traffic.batch(batch);
    sockets.send(batch);
    for (size_t k = 0; k < batch.size(); ++k) {
      sockaddr_t from;
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(sockets.rx, buffer, sizeof(buffer), 0, &from.sa, &len);
      if (n > 0) deliver(buffer, static_cast<size_t>(n), from);
    }
  }

  Clock::duration oursTime{}, referenceTime{};
  uint64_t allocations = 0;
  uint64_t datagrams = 0;
  for (auto _ : state) {
    traffic.batch(batch);
    sockets.send(batch);
    // Read after the batch has been built and sent, so the strings allocated for the traffic are
    // not charged to the receive path.
    uint64_t a0 = tavro_bench::g_allocations.load(std::memory_order_relaxed);
    auto t0 = Clock::now();
    for (size_t i = 0; i < batch.size(); ++i) {
      sockaddr_t from;
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(sockets.rx, buffer, sizeof(buffer), 0, &from.sa, &len);
      if (n > 0) deliver(buffer, static_cast<size_t>(n), from);
    }
    auto t1 = Clock::now();
    allocations += tavro_bench::g_allocations.load(std::memory_order_relaxed) - a0;
    // The same batch is sent again, so the reference reads identical datagrams, and the sending
    // stays outside both timed spans.
    sockets.send(batch);
    auto t2 = Clock::now();
    for (size_t i = 0; i < batch.size(); ++i) {
      sockaddr_t from;
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(sockets.rx, buffer, sizeof(buffer), 0, &from.sa, &len);
      benchmark::DoNotOptimize(n);
    }
    auto t3 = Clock::now();
    oursTime += t1 - t0;
    referenceTime += t3 - t2;
    datagrams += batch.size();
  }
  // Both sides handle every batch once, so one count serves as the divisor for both. At 1,500 ns
  // for ours and 1,000 ns for recvfrom the ratio is 1.5.
  double n = static_cast<double>(datagrams);
  double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() / n;
  double referenceNs = std::chrono::duration<double, std::nano>(referenceTime).count() / n;
  state.counters["ns_per_datagram"] = oursNs;
  state.counters["recvfrom_ns_per_datagram"] = referenceNs;
  state.counters["ratio_to_recvfrom"] = oursNs / referenceNs;
  state.counters["allocs_per_datagram"] = static_cast<double>(allocations) / n;
  state.counters["peers"] = table.getPeerCount();
  state.counters["bridged_share"] = static_cast<double>(ctx.inputs.bridged) / static_cast<double>(datagrams);
}
BENCHMARK(BM_ReceiveChain)->Arg(1)->Arg(10)->Arg(50);

// CPU time of the calling thread only, so both readings of a difference must be taken on the
// thread being measured.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Builds the engine, the table and its 50 users on one named thread, lets the timers run for three
// seconds without further traffic and compares that thread's CPU time with the elapsed time.
void BM_PeerTimersIdleCpu(benchmark::State& state) {
  commons::log_config::set_log_filters(0x0F);
  for (auto _ : state) {
    double share = 0.0;
    std::thread loop([&] {
      // The name has 15 characters, the most Linux allows for a thread; a longer one would be
      // refused.
      pthread_setname_np(pthread_self(), "RtcEngineThread");
      // Declared first so that it is destroyed last, after the table and the stop timer that
      // depend on it.
      commons::libevent::event_engine engine(false);
      BenchPeerContext peerCtx(&engine);
      peerCtx.profile = 1;
      OfflinePeerStateManager offline(peerCtx);
      PeerManager table(peerCtx, offline);
      peerCtx.peers = &table;
      peerCtx.signalBus.joinSuccessSignal.emit(0);
      for (uint32_t uid = 1000; uid < 1050; ++uid) {
        audio_packet_t a;
        a.uid = uid;
        a.seq = 1;
        // Taken from the same clock as BenchPeerContext::nowMs, so the table can compare packet
        // times with its own.
        a.recvTs = static_cast<int64_t>(commons::steady_now_ms());
        table.onFilterAudioPacket(a);
        video_packet_t v;
        v.uid = uid;
        v.seq = 1;
        v.recvTs = a.recvTs;
        table.onFilterVideoPacket(v);
      }
      // Silence would drop every user after 20 s; three seconds stay well inside.
      std::unique_ptr<commons::timer_base> stop(
          engine.create_timer([&](commons::timer_base*) { engine.break_loop(); }, 3000, false));
      stop->schedule(3000);
      // Both clocks start after the users have been created, so only the running timers are
      // measured. 0.03 s of CPU over 3 s would give a share of 0.01, reported as 1 percent.
      double c0 = threadCpuSeconds();
      auto w0 = Clock::now();
      engine.run();
      double cpu = threadCpuSeconds() - c0;
      double wall = std::chrono::duration<double>(Clock::now() - w0).count();
      share = cpu / wall;
      state.counters["peers_online"] = table.getPeerCount();
    });
    // share is written by the other thread without a lock; the join makes it complete and visible
    // before it is read.
    loop.join();
    state.counters["rtc_thread_cpu_percent"] = share * 100.0;
  }
}
// One iteration is enough, as each already lasts a fixed three seconds and the result is the CPU
// share, not the time taken.
BENCHMARK(BM_PeerTimersIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
