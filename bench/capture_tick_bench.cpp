// The local picture sources' hot paths, each next to a reference in the same run:
//  - one capture pass of the mixing source (take the frame, crop when needed, the broadcast
//    copy, the callback) at 360x640 and 1280x720, against memcpy of the same three planes
//    (ratio_to_memcpy, target 1.5 or less);
//  - the 66 ms tick of the mixing source on its own thread for three seconds: the p99 lateness
//    of the deliveries against the tick schedule (tick_p99_late_ms, and the mean);
//  - the external source's ARGB push at 1280x720 into a 1280x720 send codec (window, convert,
//    stamp, hand-over), against libyuv's ARGBToI420 of the same buffer (ratio_to_libyuv,
//    target 1.1 or less).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "main/rtc_parameters.h"
#include "chat_engine/video_capturer.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_exports.h"
#include "chat_engine_api.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "ratio_to_reference.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/process_thread.h"
#include "system_wrappers/interface/tick_util.h"

namespace {

using namespace TavroRTC;

// The delivery log for the capture benchmarks. DeliverFrame runs on whichever thread delivers, so
// the times are appended under the mutex, and a reader on another thread must take the same mutex.
class CountingCallback : public ViEFrameCallback {
 public:
  void DeliverFrame(int, I420VideoFrame* frame, int, const uint32_t*) override {
    // Reading one luma byte makes the callback depend on the delivered picture. The sum is kept
    // outside the lock, so read it only when no delivery can be running.
    checksum += frame->buffer(kYPlane)[0];
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
  }
  bool ObserveCapturedFrame(I420VideoFrame*) override { return true; }
  void DelayChanged(int, int) override {}
  int GetPreferedFrameSettings(int*, int*, int*) override { return -1; }
  void OnProviderDeleted(int) override {}
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  unsigned checksum = 0;
};

// Calls the pass directly and never starts the capturer, so the figure holds the work of a pass
// without the wait for a tick. The callback's lock, clock reading and push_back count as part of
// the pass.
void BM_CapturePass(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  tavro::media::MediaEngineContext context;
  Config config(&context);
  ViECapturer capturer(&config, 4097, 0, nullptr);
  if (capturer.Init(nullptr, 0) != 0) {
    state.SkipWithError("capturer");
    return;
  }
  CountingCallback callback;
  // Room for 1,048,576 deliveries, so that up to that count no push_back reallocates inside a
  // timed pass.
  callback.times.reserve(1 << 20);
  capturer.RegisterFrameCallback(0, &callback);
  capturer.SetTargetSize(width, height);
  I420VideoFrame reference;
  // The strides equal the plane widths, so the rows lie without gaps and one memcpy per plane
  // covers it. At 360x640 that is 230,400 bytes of Y and 57,600 each of U and V.
  reference.CreateEmptyFrame(width, height, width, width / 2, width / 2);
  std::vector<uint8_t> y(static_cast<size_t>(width * height), 16), u(static_cast<size_t>(width * height / 4), 128),
      v(static_cast<size_t>(width * height / 4), 128);
  tavro_bench::RunAgainstReference(
      state, "memcpy", [&] { capturer.CapturePassForTesting(); },
      [&] {
        memcpy(reference.buffer(kYPlane), y.data(), y.size());
        memcpy(reference.buffer(kUPlane), u.data(), u.size());
        memcpy(reference.buffer(kVPlane), v.data(), v.size());
        benchmark::DoNotOptimize(reference.buffer(kYPlane));
      });
  // The callback is declared after the capturer and is therefore destroyed first, so it has to be
  // taken off here while both still exist.
  capturer.DeregisterFrameCallback(&callback);
}
BENCHMARK(BM_CapturePass)->Args({360, 640})->Args({1280, 720})->UseManualTime();

void BM_MixingTickLateness(benchmark::State& state) {
  for (auto _ : state) {
    // The parameter collection with "che.video.maxVideoFrameRate" at its default, 15.
    std::unique_ptr<tavro::rtc::RtcParameters> configEngine(tavro::rtc::createConfigEngine());
    tavro::media::MediaEngineParameterCollection* collection =
        createParameterCollection(configEngine.get());
    tavro::media::MediaEngineContext context;
    context.parameters = collection;
    Config config(&context);
    ViECapturer capturer(&config, 4097, 0, nullptr);
    if (capturer.Init(nullptr, 0) != 0) {
      state.SkipWithError("capturer");
      return;
    }
    CountingCallback callback;
    capturer.RegisterFrameCallback(0, &callback);
    capturer.SetTargetSize(640, 360);
    // Taken before Start, so the time needed to get the ticks going counts as lateness of the
    // deliveries.
    const auto start = std::chrono::steady_clock::now();
    capturer.Start(tavro::media::IVideoEngine::CaptureCapability());
    const int period = capturer.passPeriodMs();
    // With a 66 ms period, three seconds give about 45 deliveries.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Stopped before the callback is removed and its times are read, so that the measured span
    // ends here.
    capturer.Stop();
    capturer.DeregisterFrameCallback(&callback);
    if (collection) collection->release();
    std::vector<double> late;
    {
      std::lock_guard<std::mutex> lock(callback.mutex);
      for (size_t i = 0; i < callback.times.size(); ++i) {
        const double since = std::chrono::duration<double, std::milli>(callback.times[i] - start).count();
        // Delivery i is due at (i + 1) periods after the start: with 66 ms the third one is due at
        // 198 ms, and arriving at 201 ms it is 3 ms late. The index counts deliveries, not ticks,
        // so after one missed tick the later ones all carry an extra 66 ms. An early delivery
        // gives a negative value.
        late.push_back(since - static_cast<double>(period) * static_cast<double>(i + 1));
      }
    }
    // An empty list would make size() - 1 wrap around below and the mean divide by zero.
    if (late.empty()) {
      state.SkipWithError("no ticks");
      return;
    }
    // Lateness against the schedule's own drift-free ticks; a missed tick shows as a jump.
    std::vector<double> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    state.counters["ticks"] = static_cast<double>(late.size());
    state.counters["period_ms"] = period;
    // Up to 100 samples this index is the last one, so the p99 is the maximum: 45 samples give 45
    // * 99 / 100 = 44.
    state.counters["tick_p99_late_ms"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    double sum = 0;
    for (double l : late) sum += l;
    state.counters["tick_mean_late_ms"] = sum / static_cast<double>(late.size());
  }
}
// One iteration is already a three-second sample, and each iteration overwrites the counters, so
// further ones would leave only the last result.
BENCHMARK(BM_MixingTickLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

// Takes no lock and reads no clock, which keeps the sink's share of a timed push small.
class NullSink : public ViEFrameCallback {
 public:
  void DeliverFrame(int, I420VideoFrame* frame, int, const uint32_t*) override {
    benchmark::DoNotOptimize(frame->buffer(kYPlane));
  }
  bool ObserveCapturedFrame(I420VideoFrame*) override { return true; }
  void DelayChanged(int, int) override {}
  int GetPreferedFrameSettings(int*, int*, int*) override { return -1; }
  void OnProviderDeleted(int) override {}
};

void BM_PushArgb720p(benchmark::State& state) {
  const int width = 1280, height = 720;
  tavro::media::MediaEngineContext context;
  std::unique_ptr<tavro::media::VideoEngineImpl> engine(static_cast<tavro::media::VideoEngineImpl*>(
      tavro::media::createVideoEngine(&context, nullptr, nullptr)));
  VideoCodec codec{};
  VideoCodingModule::DefaultCodecSettings(kVideoCodecVP8, &codec);
  // Set after the defaults are filled in, and equal to the pushed picture's size.
  codec.width = width;
  codec.height = height;
  engine->sendCodingModule()->RegisterSendCodec(&codec, 1, 1200);
  NullSink sink;
  engine->SetExternalFrameSinkForTesting(&sink);
  tavro::media::ExternalVideoSource source{};
  // The struct starts zeroed, so pushFrame and context are usable only after this call has filled
  // them.
  registerVideoSource(&source);
  std::vector<uint8_t> argb(static_cast<size_t>(width * height * 4));
  // A varying pattern instead of a flat colour. It repeats every 256 bytes and shifts by one every
  // 4096: byte 0 is 0, byte 4096 is 28,673 cut to 1.
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  I420VideoFrame reference;
  reference.CreateEmptyFrame(width, height, width, width / 2, width / 2);
  int64_t stamp = 1000;
  tavro_bench::RunAgainstReference(
      state, "libyuv",
      [&] {
        // The stamp grows before each push, giving 1033, 1066 and so on, so no two pushes share a
        // time.
        source.pushFrame(source.context, argb.data(), width, height, 0, 0, 0, 0, 0, stamp += 33, 2);
      },
      [&] {
        // Converts the same ARGB buffer, 5120 bytes a row, into planes allocated beforehand, so
        // the reference time holds no allocation.
        libyuv::ARGBToI420(argb.data(), width * 4, reference.buffer(kYPlane), reference.stride(kYPlane),
                           reference.buffer(kUPlane), reference.stride(kUPlane),
                           reference.buffer(kVPlane), reference.stride(kVPlane), width, height);
        benchmark::DoNotOptimize(reference.buffer(kYPlane));
      });
  // Unregisters while the source struct and the engine are both still alive.
  registerVideoSource(nullptr);
}
BENCHMARK(BM_PushArgb720p)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
