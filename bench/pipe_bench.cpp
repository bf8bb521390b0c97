// Sustained yuv_frame2 packets per second from a recorder child to its parent
// through the real pipe router (child: slave router and async writer; parent:
// master router, async reader, decoding into yuv_frame2), next to a plain
// blocking write/read loop of the same frame bytes through a pipe in the same
// run. The figure is speed_vs_raw_pipe (1.0 = as fast as the raw pipe).
//
// The parent asks for frames in batches (a user_join_confirm_packet whose uid
// is the batch size) and keeps two batches in flight, so the child's writer
// always has frames queued behind the pipe.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/opt_parser.h"
#include "base/pipe_router.h"
#include "protocol/ipc_protocol.h"

namespace {

using namespace tavro;

// Frames the sink asks for at a time and the step of the router benchmark's loop. Keep it above
// zero, since the sink divides by it to decide when to ask again.
const uint32_t kBatch = 4;
// Filled by BM_RawPipeSameBytes and read by BM_RouterYuvFrames, so it links two benchmarks that
// otherwise share nothing.
std::map<int, double> g_raw_frames_per_second;  // by width

// A full-size luma plane plus two chroma planes of a quarter each: 640x360 gives 230,400 * 3 / 2 =
// 345,600 bytes. The cast comes first so the whole product is computed in size_t.
size_t plane_bytes(int width, int height) { return static_cast<size_t>(width) * height * 3 / 2; }

protocol::yuv_frame2 make_frame(int width, int height) {
  protocol::yuv_frame2 f;
  f.uid = 1001;
  f.width = static_cast<uint16_t>(width);
  f.height = static_cast<uint16_t>(height);
  f.ystride = f.width;
  f.ustride = f.vstride = static_cast<uint16_t>(width / 2);
  f.data.assign(plane_bytes(width, height), '\x80');
  return f;
}

// ---- child side ----

class frame_source : public base::router_listener {
 public:
  // The frame is filled once here and sent again for every request, so the child's cost per frame
  // is sending and not producing pixels.
  frame_source(base::event_loop* loop, base::pipe_router* router, int width, int height)
      : loop_(loop), router_(router), frame_(make_frame(width, height)) {}
  // Answers one request with request.uid frames in a row. Nothing is sent unasked, so the parent's
  // requests bound how much the child can have queued.
  bool on_receive_packet(base::unpacker& up, uint16_t uri) override {
    if (uri != protocol::USER_JOIN_CONFIRM) return true;
    protocol::user_join_confirm_packet request;
    request.unmarshall(up);
    for (uint32_t i = 0; i < request.uid; ++i) {
      frame_.frame_ms = sent_++;
      router_->write_packet(frame_);
    }
    return true;
  }
  // Ends loop.run in child_main, which is how the child gets to its cleanup and exits once the
  // channel fails.
  bool on_error(int) override {
    loop_->stop();
    return true;
  }

 private:
  base::event_loop* loop_;
  base::pipe_router* router_;
  protocol::yuv_frame2 frame_;
  uint32_t sent_ = 0;
};

void idle_tick(int, void*) {}

int child_main(int argc, char** argv) {
  // With the signal ignored, writing to a pipe whose reader has gone returns an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  int32_t width = 640, height = 360;
  std::string read_fd, write_fd;
  base::opt_parser opts;
  opts.add_long_opt("width", &width, "frame width", base::opt_parser::require_argu);
  opts.add_long_opt("height", &height, "frame height", base::opt_parser::require_argu);
  opts.add_long_opt("read", &read_fd, "read descriptor", base::opt_parser::require_argu);
  opts.add_long_opt("write", &write_fd, "write descriptor", base::opt_parser::require_argu);
  if (!opts.parse_opts(argc, argv)) return 2;
  base::event_loop loop;
  base::pipe_router router(false);
  frame_source source(&loop, &router, width, height);
  router.register_listener(&source);
  // The order matters: the read descriptor goes first, then the write descriptor, both still as
  // text.
  std::vector<const char*> args = {read_fd.c_str(), write_fd.c_str()};
  if (router.start(args, &loop) != 0) return 3;
  base::timer_event* tick = loop.add_timer(500, &idle_tick, nullptr);
  loop.run(false);
  loop.remove_timer(tick);
  router.release();
  return 0;
}

// ---- parent side ----

class frame_sink : public base::router_listener {
 public:
  explicit frame_sink(base::pipe_router* router) : router_(router) {}
  // Counts each frame after decoding it and keeps the requests going. With kBatch = 4 and two
  // requests at the start, frame 4 triggers a new request while frames 5 to 8 are still owed, so
  // the child does not run dry between batches.
  bool on_receive_packet(base::unpacker& up, uint16_t uri) override {
    if (uri != protocol::YUV_FRAME2_URI) return true;
    frame_.data.clear();
    frame_.unmarshall(up);
    uint64_t n = received_.fetch_add(1) + 1;
    if (n % kBatch == 0) request(kBatch);
    if (n >= wanted_.load()) {
      // received_ is raised before wanted_ is read, while wait_for stores wanted_ before it checks
      // received_, so at least one side sees the other's update. Taking the mutex before notifying
      // keeps the wake-up from falling between the waiter's check and its sleep.
      std::lock_guard<std::mutex> guard(mutex_);
      cv_.notify_one();
    }
    return true;
  }
  bool on_error(int) override {
    // Set before the notify so that the woken waiter finds its condition true and wait_for returns
    // false.
    failed_ = true;
    std::lock_guard<std::mutex> guard(mutex_);
    cv_.notify_one();
    return true;
  }
  void request(uint32_t frames) {
    protocol::user_join_confirm_packet ask;
    ask.uid = frames;
    router_->write_packet(ask);
  }
  // Waits until at least n frames have arrived in total; false on a channel error.
  bool wait_for(uint64_t n) {
    wanted_.store(n);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return received_.load() >= n || failed_.load(); });
    return !failed_.load();
  }
  uint64_t received() const { return received_.load(); }

 private:
  base::pipe_router* router_;
  protocol::yuv_frame2 frame_;  // decoded into one packet whose planes are reused
  std::atomic<uint64_t> received_{0};
  // Starts at the largest value so that no frame takes the lock or notifies before the first
  // wait_for sets a target.
  std::atomic<uint64_t> wanted_{~0ULL};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

std::string self_path() {
  // readlink does not add a terminating zero, so the string is built from the returned length. A
  // failure gives an empty path.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Timer callback that polls the flag, so the stop is also made from inside the running loop and
// not only by the benchmark's own thread.
void stop_when_asked(int, void* ctx) {
  auto* c = static_cast<std::pair<base::event_loop*, std::atomic<bool>*>*>(ctx);
  if (c->second->load()) c->first->stop();
}

void BM_RouterYuvFrames(benchmark::State& state) {
  int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  std::string exe = self_path();
  std::string w = std::to_string(width), h = std::to_string(height);
  std::vector<const char*> args = {exe.c_str(), "--bench-child", "--width", w.c_str(),
                                   "--height",  h.c_str(),       nullptr};
  base::event_loop loop;
  base::pipe_router router(true);
  frame_sink sink(&router);
  router.register_listener(&sink);
  if (router.start(args, &loop) != 0) {
    state.SkipWithError("cannot start the child");
    return;
  }
  // Two requests put eight frames in flight. From here on only on_receive_packet asks for more,
  // one batch for each batch received.
  sink.request(kBatch);
  sink.request(kBatch);
  std::atomic<bool> done{false};
  std::pair<base::event_loop*, std::atomic<bool>*> stop_ctx(&loop, &done);
  base::timer_event* t = loop.add_timer(100, &stop_when_asked, &stop_ctx);
  std::thread runner([&] { loop.run(false); });

  bool ok = sink.wait_for(kBatch);  // warm-up: the child is up and frames flow
  // The count may already be past kBatch, so targets are relative to it: with 6 frames received,
  // the first turn waits for 10. Frames counted before the clock started are thus not credited to
  // the measurement.
  uint64_t base_count = sink.received();
  auto start = std::chrono::steady_clock::now();
  uint64_t done_frames = 0;
  // Each turn stands for kBatch iterations, which makes one iteration one frame. A channel error
  // clears ok and ends the loop early.
  while (ok && state.KeepRunningBatch(kBatch)) {
    done_frames += kBatch;
    ok = sink.wait_for(base_count + done_frames);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  loop.stop();
  // The loop's thread must have finished before the timer is removed and the router released, as
  // it may be using both until then.
  runner.join();
  loop.remove_timer(t);
  router.release();
  if (!ok) {
    state.SkipWithError("channel error");
    return;
  }
  double fps = static_cast<double>(done_frames) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(done_frames));
  state.SetBytesProcessed(static_cast<int64_t>(done_frames * plane_bytes(width, height)));
  state.counters["frames_per_second"] = fps;
  auto raw = g_raw_frames_per_second.find(width);
  // Left out when the raw benchmark has not run for this width, for instance because a filter
  // excluded it.
  if (raw != g_raw_frames_per_second.end()) state.counters["speed_vs_raw_pipe"] = fps / raw->second;
}

void BM_RawPipeSameBytes(benchmark::State& state) {
  int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  base::packer pk;
  // Packing the same frame gives the raw loop the marshalled fields as well as the planes, so both
  // benchmarks move the same packet content.
  make_frame(width, height).pack(pk);
  std::string frame(pk.buffer(), pk.length());
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread writer([&] {
    for (;;) {
      size_t off = 0;
      while (off < frame.size()) {
        // A write may take only part of the frame, so off tracks the progress. When the pipe is
        // full the call blocks, which ties the writer to the reader's pace.
        ssize_t n = write(fds[1], frame.data() + off, frame.size() - off);
        if (n <= 0) return;  // the reader is gone
        off += n;
      }
    }
  });
  std::vector<char> in(frame.size());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t off = 0;
    while (off < in.size()) {
      ssize_t n = read(fds[0], in.data() + off, in.size() - off);
      if (n <= 0) break;
      off += n;
    }
    benchmark::DoNotOptimize(in.data());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Closing the read end is what stops the writer: its blocked or next write fails and the thread
  // returns. The write end is closed only after the join, so the descriptor stays valid while the
  // thread uses it.
  close(fds[0]);
  writer.join();
  close(fds[1]);
  double fps = static_cast<double>(state.iterations()) / seconds;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plane_bytes(width, height)));
  state.counters["frames_per_second"] = fps;
  // The library may call this function several times while it settles on an iteration count; the
  // last call's figure is the one kept.
  g_raw_frames_per_second[width] = fps;
}

// The reference runs first so each router figure can be set against it.
BENCHMARK(BM_RawPipeSameBytes)->Args({640, 360})->Args({1920, 1080})->UseRealTime();
// Real time is used because much of the work happens in the child and on other threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_RouterYuvFrames)->Args({640, 360})->Args({1920, 1080})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, as it would reject the child's
  // options. Shifting by one puts "--bench-child" in the program name's place, so the parser is
  // left with the real options.
  if (argc > 1 && std::strcmp(argv[1], "--bench-child") == 0) return child_main(argc - 1, argv + 1);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
