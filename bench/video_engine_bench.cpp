// The whole own-FEC receive road with decoding: packets of a 720p, 2 Mbit/s, 30 fps H.264
// stream with 5% loss (at most one packet per frame, which the FEC repairs) go through the
// video engine's receiveNetPacket, the shared unpacker, the user's FEC decoder, the decode
// module and FrameToRender to a frame observer that only counts; next to it, libavcodec's own
// decode (one thread) of the same units in the same run. Each iteration runs the clip once
// both ways in alternating order; the figure is the counter "ratio" = our CPU time / the
// library's (target <= 1.25). Process CPU time is used because the engine decodes on the FEC
// decoder's thread; waiting for a picture costs none. "allocs_per_packet" counts operator new
// calls per packet after the user's first frame, all threads and the packet thread alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "IMediaFrameObserver.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_exports.h"
#include "chat_engine_api.h"
#include "media_sources/media_sources.h"
#include "ratio_to_reference.h"
#include "talker_packets.h"
#include "video_test_support.h"

namespace {

std::atomic<long> g_allocations{0};
// Allocations made on the thread that calls receiveNetPacket.
thread_local long t_allocations = 0;

}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Packets = std::vector<tavro::rtc::video_packet_t>;
const int kFrames = 300;
const uint32_t kUid = 42;

double ProcessCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Clip {
  std::vector<std::vector<uint8_t>> units;
  std::vector<Packets> packets;  // per unit, after the loss
  size_t packetCount = 0;
};

const Clip& Stream720p() {
  static Clip clip;
  if (!clip.units.empty()) return clip;
  tavro::media_sources::H264SourceConfig source_config;
  source_config.width = 1280;
  source_config.height = 720;
  source_config.fps = 30;
  source_config.keyint = 60;
  source_config.bitrate_kbps = 2000;
  tavro::media_sources::H264Source source(source_config);
  tavro::talker::VideoPacketizerConfig config;
  config.customRoad = true;
  config.fecLevel = 3;
  tavro::talker::VideoPacketizer packetizer(config);
  std::mt19937 random(5);
  std::bernoulli_distribution lose(0.05);
  for (int i = 0; i < kFrames; ++i) {
    auto unit = source.next();
    Packets packets;
    packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                         static_cast<uint32_t>(i * 3000), &packets);
    Packets kept;
    bool lost = false;
    for (auto& p : packets) {
      if (!lost && lose(random)) {
        lost = true;
        continue;
      }
      kept.push_back(p);
    }
    clip.packetCount += kept.size();
    clip.units.push_back(unit.bytes);
    clip.packets.push_back(kept);
  }
  return clip;
}

// The recorder's renderer with nothing to do: counts pictures and lets the feeder wait.
class CountingObserver : public tavro::media::IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame&) override { return true; }
  bool deliverRenderFrame(unsigned int, VideoFrame& frame) override {
    benchmark::DoNotOptimize(frame.yBuffer);
    std::lock_guard<std::mutex> lock(mutex_);
    ++pictures_;
    changed_.notify_all();
    return true;
  }
  // Waits until at least n pictures came (or 2 s passed); returns the count.
  int waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return pictures_ >= n; });
    return pictures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pictures_ = 0;
};

// One run of the clip through a new engine; the CPU time of the feed and decode.
double RunEngine(const Clip& clip, int* pictures, long* steadyAllocations, size_t* steadyPackets,
                 long* intakeAllocations) {
  tavro::media::MediaEngineContext context;  // defaults: own FEC road, pictures decoded
  CountingObserver observer;
  registerVideoFrameObserver(&observer);
  std::unique_ptr<tavro::media::VideoEngine> engine(
      tavro::media::createVideoEngine(&context, nullptr, nullptr));
  engine->init();
  std::vector<uint8_t> bytes(2048);
  const double start = ProcessCpuSeconds();
  long allocationsAfterFirst = 0;
  size_t packetsAfterFirst = 0;
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    if (i == 1) allocationsAfterFirst = g_allocations.load();
    for (const auto& p : clip.packets[i]) {
      memcpy(bytes.data(), p.payload.data(), p.payload.size());
      const tavro::media::IVideoListener::PacketInfo info = tavro::media::video_test::InfoOf(p, bytes.data());
      const long before = t_allocations;
      engine->receiveNetPacket(kUid, info);
      if (i >= 1) {
        ++packetsAfterFirst;
        *intakeAllocations += t_allocations - before;
      }
    }
    // Keep the decoder at most a few frames behind, as a real-time feed would.
    if (i >= 3) observer.waitFor(static_cast<int>(i) - 3);
  }
  *pictures = observer.waitFor(static_cast<int>(clip.units.size()));
  const double seconds = ProcessCpuSeconds() - start;
  *steadyAllocations = g_allocations.load() - allocationsAfterFirst;
  *steadyPackets = packetsAfterFirst;
  engine.reset();
  registerVideoFrameObserver(nullptr);
  return seconds;
}

double RunBare(const Clip& clip, int* pictures) {
  const double start = ProcessCpuSeconds();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  *pictures = 0;
  for (const auto& unit : clip.units) {
    packet->data = const_cast<uint8_t*>(unit.data());
    packet->size = static_cast<int>(unit.size());
    avcodec_send_packet(context, packet);
    while (avcodec_receive_frame(context, frame) == 0) {
      ++*pictures;
      benchmark::DoNotOptimize(frame->data[0]);
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return ProcessCpuSeconds() - start;
}

void BM_OwnRoadReceiveAndDecode_720p(benchmark::State& state) {
  av_log_set_level(AV_LOG_QUIET);
  const Clip& clip = Stream720p();
  const int expected = static_cast<int>(clip.units.size());
  long allocations = 0;
  long intake = 0;
  size_t packets = 0;
  const bool measured = tavro_bench::RunAlternately(
      state, clip.units.size(),
      [&] {
        int pictures = 0;
        long a = 0;
        size_t n = 0;
        const double seconds = RunEngine(clip, &pictures, &a, &n, &intake);
        allocations += a;
        packets += n;
        return tavro_bench::TimedRun{seconds, pictures == expected ? nullptr : "the engine lost pictures"};
      },
      [&] {
        int pictures = 0;
        const double seconds = RunBare(clip, &pictures);
        return tavro_bench::TimedRun{seconds, pictures == expected ? nullptr : "FFmpeg lost pictures"};
      });
  if (!measured) return;
  state.counters["allocs_per_packet"] = packets ? static_cast<double>(allocations) / packets : 0;
  // Of those, the ones on the packet thread inside receiveNetPacket (engine, unpacker, FEC
  // decoder intake); the rest are the decode thread's.
  state.counters["intake_allocs_per_packet"] = packets ? static_cast<double>(intake) / packets : 0;
  state.counters["packets_per_frame"] = static_cast<double>(clip.packetCount) / clip.units.size();
}

}  // namespace

BENCHMARK(BM_OwnRoadReceiveAndDecode_720p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
