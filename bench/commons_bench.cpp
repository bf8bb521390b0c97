// Commons: UDP receive rate of the UDP server against a plain recvmmsg loop, post-to-run latency
// of the async queue against a plain mutex/condition-variable hand-off, and the per-packet cost of
// the receive statistics against receiving the datagram (ratio_to_udp_receive, target <= 0.25).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async_queue.h"
#include "common/event_engine.h"
#include "common/packer.h"
#include "common/simple_receive_stat.h"
#include "common/udp_server.h"

namespace {

using tavro::commons::timer_base;
using tavro::commons::unpacker;
using tavro::commons::udp_server_base;
namespace ip = tavro::commons::ip;
namespace libevent = tavro::commons::libevent;

// Shared by both UDP benchmarks, so the server and the plain loop receive datagrams of the same
// size.
constexpr size_t kFrame = 1200;
// Stays 0 when the UDP benchmark is filtered out or receives nothing, and the ratio counter is
// then left out.
double g_udp_ns_per_datagram = 0;  // set by BM_UdpServerReceive, which runs first
constexpr int kBatch = 256;

// Writes three little-endian 16-bit fields, the frame length, 1 and 2, followed by filler. The
// length counts the whole frame: 1200 is 0x04B0, so the first two bytes are B0 04.
std::string make_frame() {
  std::string f(kFrame, 'm');
  f[0] = static_cast<char>(kFrame & 0xFF);
  f[1] = static_cast<char>(kFrame >> 8);
  f[2] = 1;
  f[3] = 0;
  f[4] = 2;
  f[5] = 0;
  return f;
}

int make_sender() { return ::socket(AF_INET, SOCK_DGRAM, 0); }

// Results of sendto are ignored, so a batch can arrive short. Each receiver therefore needs its
// own way to stop before kBatch datagrams.
void send_batch(int fd, const ip::sockaddr_t& to, const std::string& frame) {
  for (int i = 0; i < kBatch; ++i) ::sendto(fd, frame.data(), frame.size(), 0, &to.sa, to.length());
}

// One thread does both halves: it queues a whole batch in the socket, then runs the loop to drain
// it. The reported time per datagram thus includes sending.
void BM_UdpServerReceive(benchmark::State& state) {
  libevent::event_engine engine(false);
  libevent::udp_server server(engine, nullptr);
  int64_t handled = 0;
  int64_t in_batch = 0;
  server.bind(
      [&](udp_server_base*, const ip::sockaddr_t&, unpacker&, uint16_t, uint16_t) {
        ++handled;
        if (++in_batch == kBatch) engine.break_loop();
      },
      AF_INET, "", 0, 1);
  // The whole batch waits in the socket before the loop reads any of it: 256 * 1200 = 307200
  // payload bytes plus kernel overhead.
  server.set_socket_buffer_size(8 << 20);
  // The port is read back from the server, so this has to follow bind.
  ip::sockaddr_t to = ip::to_address("127.0.0.1", server.local_address().port());
  // A batch that lost datagrams on the way ends after a short wait instead of hanging.
  std::unique_ptr<timer_base> guard(engine.create_timer([&](timer_base*) { engine.break_loop(); }, 200, true));
  int sender = make_sender();
  std::string frame = make_frame();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Without this reset, the count left by a short batch would break the loop early in the next
    // one.
    in_batch = 0;
    send_batch(sender, to, frame);
    guard->schedule(200);
    engine.run();
  }
  auto took = std::chrono::steady_clock::now() - start;
  ::close(sender);
  if (handled > 0) g_udp_ns_per_datagram = std::chrono::duration<double, std::nano>(took).count() / handled;
  state.counters["ns_per_datagram"] = g_udp_ns_per_datagram;
  state.SetItemsProcessed(handled);
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UdpServerReceive)->UseRealTime();

// One stream of 500 video packets per second, with 0..40 ms of jitter (and a 300 ms spike now and
// then) and 1 % loss, in arrival order.
struct arrival {
  uint16_t seq;
  // Low 16 bits of the send time in ms: the first packet's 1000000 becomes 16960. A 120 s stream
  // wraps this field twice.
  uint16_t send_ts;
  uint64_t receive_ts;
  uint32_t size;
};

// The generator has a fixed seed, so every call with the same length yields the same stream and
// runs stay comparable.
std::vector<arrival> video_stream(int seconds) {
  constexpr int kRate = 500;
  std::vector<arrival> out;
  uint64_t x = 12345;
  // Linear congruential generator modulo 2^64. The shift keeps the upper 31 bits, because the low
  // bits of such a generator repeat with short periods.
  auto next = [&x] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(x >> 33);
  };
  for (int i = 0; i < seconds * kRate; ++i) {
    uint64_t sent = 1000000 + static_cast<uint64_t>(i) * 1000 / kRate;
    // The index still advances, so a lost packet leaves a gap in the sequence numbers.
    if (next() % 100 == 0) continue;  // lost
    // With the fixed 30 ms below, a packet arrives 30 to 70 ms after sending, or 330 to 370 ms
    // with a spike. Packets leave 2 ms apart, so this reorders them.
    uint64_t jitter = next() % 41 + (next() % 500 == 0 ? 300 : 0);
    out.push_back({static_cast<uint16_t>(i), static_cast<uint16_t>(sent), sent + 30 + jitter, 900 + next() % 300});
  }
  // A stable sort keeps packets that arrive in the same millisecond in send order.
  std::stable_sort(out.begin(), out.end(), [](const arrival& a, const arrival& b) { return a.receive_ts < b.receive_ts; });
  return out;
}

// With the listener statistics' 5000 ms defer, 500 packets per second keep more than the 2499
// pending packets the statistics allow, and every window ends in a reset; the last-mile test's
// 850 ms defer lets each simulated second produce a window.
constexpr uint32_t kBenchDeferMs = 850;

void BM_ReceiveStatOnReceive(benchmark::State& state) {
  // Static because the library may call this function several times with growing iteration counts;
  // the stream is built once, outside the timed loop.
  static const std::vector<arrival> stream = video_stream(120);
  using tavro::commons::ReceiveStat;
  std::unique_ptr<ReceiveStat> stat(new ReceiveStat(kBenchDeferMs));
  ReceiveStat::ReceiveStatResult out;
  size_t i = 0;
  uint64_t next_calculation = stream.front().receive_ts + 1000;
  int64_t windows = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Replaying takes the time stamps back to the start, so the statistics object and the next
    // calculation time must restart with them. The cost is spread over nearly 60000 packets.
    if (i == stream.size()) {  // start the stream over
      stat.reset(new ReceiveStat(kBenchDeferMs));
      i = 0;
      next_calculation = stream.front().receive_ts + 1000;
    }
    const arrival& a = stream[i++];
    stat->onReceive(a.seq, a.send_ts, a.receive_ts, a.size);
    if (a.receive_ts >= next_calculation) {  // once per simulated second
      windows += stat->calculate(a.receive_ts, 1000, out) ? 1 : 0;
      next_calculation += 1000;
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(out.jitter95);
  // 20000 packets cover about 40 simulated seconds. Shorter calibration runs are exempt, as they
  // may end before a window is due.
  if (state.iterations() > 20000 && windows == 0) state.SkipWithError("no window was computed");
  double ns = std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(state.iterations());
  state.counters["ns_per_packet"] = ns;
  state.counters["windows"] = static_cast<double>(windows);
  if (g_udp_ns_per_datagram > 0) state.counters["ratio_to_udp_receive"] = ns / g_udp_ns_per_datagram;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveStatOnReceive);

void BM_RecvmmsgReference(benchmark::State& state) {
  // Non-blocking, so recvmmsg returns -1 on an empty queue and a short batch ends instead of
  // hanging.
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // The port was left at zero for bind, so the kernel picked one; getsockname fetches it for the
  // sender.
  socklen_t len = sizeof(a);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  int size = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ip::sockaddr_t to = ip::to_address("127.0.0.1", ntohs(a.sin_port));
  int sender = make_sender();
  std::string frame = make_frame();
  constexpr int kVec = 64;
  // Each buffer holds the largest possible UDP datagram, so nothing is truncated.
  std::vector<std::vector<char>> bufs(kVec, std::vector<char>(65536));
  mmsghdr msgs[kVec];
  iovec iov[kVec];
  int64_t handled = 0;
  uint64_t checksum = 0;
  for (auto _ : state) {
    send_batch(sender, to, frame);
    int got = 0;
    while (got < kBatch) {
      // Headers are rebuilt before each call because recvmmsg writes results into them. A full
      // batch takes at least 256 / 64 = 4 calls.
      for (int i = 0; i < kVec; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(rx, msgs, kVec, 0, nullptr);
      if (n <= 0) break;  // everything sent is already queued on loopback
      // Reads one payload byte per datagram so the received data is really used; each frame holds
      // 2 there.
      for (int i = 0; i < n; ++i) checksum += static_cast<unsigned char>(bufs[i][4]);
      got += n;
    }
    handled += got;
  }
  benchmark::DoNotOptimize(checksum);
  ::close(sender);
  ::close(rx);
  state.SetItemsProcessed(handled);
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecvmmsgReference)->UseRealTime();

// The steady clock never goes backwards and is shared by all threads, so a stamp from a producer
// can be subtracted on the consuming thread.
uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

constexpr int kPostsPerProducer = 2000;

// Each producer posts tasks stamped with their post time; the loop thread measures the delay.
void BM_AsyncQueueLatency(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  libevent::event_engine engine(false);
  // A libevent loop can return when no event is pending; this idle timer keeps one pending between
  // posts.
  std::unique_ptr<timer_base> keep(engine.create_timer([](timer_base*) {}, 60000, true));
  using queue = libevent::async_queue<std::function<void()>, int>;
  queue q(engine.base(), [](std::function<void()>& t) { t(); });
  std::thread loop([&] { engine.run(); });
  std::atomic<int64_t> ran{0};
  uint64_t total_ns = 0;  // loop thread only
  int64_t measured = 0;
  for (auto _ : state) {
    ran = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPostsPerProducer; ++i) {
          // Stamped before the post, so the latency includes the cost of enqueuing. The task
          // copies the stamp, since this variable is gone by the time it may run.
          uint64_t posted = now_ns();
          q.async_call(
              [&, posted] {
                // The sum is updated before the counter, so once the waiting thread sees the full
                // count, every delay has been added.
                total_ns += now_ns() - posted;
                ++ran;
              },
              0);
        }
      });
    }
    // Joining proves only that everything was posted. The wait that follows lets the tasks finish,
    // so none is left to disturb the next iteration's reset of the counter.
    for (auto& t : threads) t.join();
    while (ran < producers * kPostsPerProducer) std::this_thread::yield();
    measured += producers * kPostsPerProducer;
  }
  engine.break_loop();
  loop.join();
  state.SetItemsProcessed(measured);
  // Mean delay in microseconds: 8000000 ns over 2000 tasks gives 4.
  state.counters["latency_us"] = measured ? static_cast<double>(total_ns) / measured / 1000.0 : 0.0;
}
BENCHMARK(BM_AsyncQueueLatency)->Arg(1)->Arg(4)->UseRealTime();

// Reference: the same hand-off through a mutex, a deque and a condition variable.
void BM_CondvarQueueLatencyReference(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      // The predicate covers spurious wake-ups and notifications sent while the consumer was busy
      // running a task.
      cv.wait(lock, [&] { return stop || !tasks.empty(); });
      // Leaves only once the deque is empty, so a stop request drops no queued task.
      if (stop && tasks.empty()) return;
      while (!tasks.empty()) {
        // The task is moved out and popped under the lock, then run unlocked so producers can push
        // meanwhile.
        auto t = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        t();
        lock.lock();
      }
    }
  });
  std::atomic<int64_t> ran{0};
  uint64_t total_ns = 0;
  int64_t measured = 0;
  for (auto _ : state) {
    ran = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPostsPerProducer; ++i) {
          // Taken before locking, so time spent contending for the mutex counts as latency.
          uint64_t posted = now_ns();
          {
            std::lock_guard<std::mutex> lock(m);
            tasks.push_back([&, posted] {
              total_ns += now_ns() - posted;
              ++ran;
            });
          }
          // Notifying after the lock is released spares the consumer from waking only to block on
          // the mutex.
          cv.notify_one();
        }
      });
    }
    for (auto& t : threads) t.join();
    while (ran < producers * kPostsPerProducer) std::this_thread::yield();
    measured += producers * kPostsPerProducer;
  }
  {
    // Setting the flag under the mutex keeps it from slipping between the consumer's predicate
    // check and its sleep, which would lose the wake-up and hang the join.
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_one();
  consumer.join();
  state.SetItemsProcessed(measured);
  state.counters["latency_us"] = measured ? static_cast<double>(total_ns) / measured / 1000.0 : 0.0;
}
BENCHMARK(BM_CondvarQueueLatencyReference)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
