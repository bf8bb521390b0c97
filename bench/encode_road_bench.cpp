// The local encode road per picture: a captured picture handed to the video engine (frame
// observer, preprocessing, send coding module with its x264 encoder, packer, RTP module) until
// the last packet of that picture reaches the listener, next to bare x264_encoder_encode of the
// same pictures in the same run, at 640x360 and 1280x720. The figure is "ratio" = our time /
// x264's time per picture (target 1.15 or less).
//
// The bare encoder is opened with the parameter block that an encoder handle made as the send
// coding module's H.264 wrapper makes its own gives the library (the wrapper's record at this
// size, 15 pictures per second and the engine's bitrate): the same analysis, references,
// threads and rate control on both sides. The engine's encoder keeps its start rate here (no
// bandwidth estimate reaches it), so the bare one is given the rate the engine reached on a first
// pass of the clip; the bytes counters show both spent the same bits. The wrapper's own size
// ladder may code a smaller picture than the codec size at such a rate.
#include <benchmark/benchmark.h>

#include <x264.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine_api.h"
#include "common_video/interface/i420_video_frame.h"
#include "main/rtc_parameters.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder_internal.h"
#include "ratio_to_reference.h"
#include "system_wrappers/interface/tick_util.h"
#include "test_support/x264_clip.h"

namespace {

const int kRoadPictures = 30;
const int kRoadBitrateKbps = 1000;

// Counts the pictures whose packets reached the RTC layer (a new RTP time stamp: the packets of a
// picture leave the RTP module together, so the next picture's first packet follows the last).
class RoadListener final : public tavro::media::NullVideoListener {
 public:
  int sendVideoPacket(const PacketInfo& info) override {
    if (info.length < 8) return 0;
    const uint32_t timestamp = static_cast<uint32_t>(info.payload[4]) << 24 | info.payload[5] << 16 |
                               info.payload[6] << 8 | info.payload[7];
    std::lock_guard<std::mutex> lock(mutex);
    bytes += info.length;
    if (pictures == 0 || timestamp != lastTimestamp) {
      lastTimestamp = timestamp;
      ++pictures;
      done.notify_all();
    }
    return 0;
  }
  bool WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(30), [&] { return pictures >= count; });
  }
  std::mutex mutex;
  std::condition_variable done;
  int64_t pictures = 0;
  int64_t bytes = 0;  // packets with their headers
  uint32_t lastTimestamp = 0;
};

// The library parameters of a handle opened from the wrapper's record for this road (its
// thresholds, complexity and rate as the wrapper sets them at 15 pictures per second), at the
// rate the engine's encoder was given.
bool RoadLibraryParam(const TavroRTC::I420VideoFrame& first, int rateKbps, x264_param_t* out) {
  const int width = first.width(), height = first.height();
  AvcEncoderSettings s = {};
  s.usage = 257;
  s.contentMode = 512;
  s.frameRateMode = 768;
  s.denoiseState = 1537;
  s.maxBitrate = rateKbps;
  s.width = width;
  s.height = height;
  s.maxFrameRate = s.minFrameRate = 15;
  s.qpMax = 56;
  s.qpMin = 10;
  s.rcMethod = 2;
  static const int32_t kLarge[5] = {25, 29, 35, 39, 43};
  static const int32_t kSmall[5] = {22, 24, 30, 32, 37};
  const int32_t* thresholds = width * height > 57600 ? kLarge : kSmall;
  s.qpThreshold0 = thresholds[0];
  s.qpThreshold1 = thresholds[1];
  s.qpThreshold2 = thresholds[2];
  s.qpThreshold3 = thresholds[3];
  s.qpThreshold4 = thresholds[4];
  AvcEncoderHandle* h = initAvcEncoder(&s);
  if (h == nullptr) return false;
  const float zeros[2] = {0, 0};
  setAvcEncResizeInfo(h, zeros);
  setAvcEncKeyFrameInterval(h, 0);
  setAvcEncSpsId(h, 0);
  setAvcEncComplexity(h, 1027);
  setAvcEncRcParameters(h, rateKbps, 15);
  // One picture first, so that a pending reopening is done before the block is read.
  std::vector<uint8_t> buffer(static_cast<size_t>(width) * height * 3 / 2 + 4);
  AvcEncoderPicture warm = {first.stride(TavroRTC::kYPlane), first.stride(TavroRTC::kUPlane),
                            first.stride(TavroRTC::kVPlane), first.buffer(TavroRTC::kYPlane),
                            first.buffer(TavroRTC::kUPlane), first.buffer(TavroRTC::kVPlane),
                            width, height, 1000};
  encodeOneAvcFrame(h, &warm, buffer.data());
  *out = TavroRTC::AvcLibraryParam(h);
  releaseAvcEncoder(h);
  return true;
}

struct RoadClip {
  int width, height;
  std::vector<std::unique_ptr<TavroRTC::I420VideoFrame>> frames;
};

RoadClip MakeRoadClip(int width, int height) {
  RoadClip clip{width, height, {}};
  for (int i = 0; i < kRoadPictures; ++i) {
    std::unique_ptr<TavroRTC::I420VideoFrame> f(new TavroRTC::I420VideoFrame());
    f->CreateEmptyFrame(width, height, width, width / 2, width / 2);
    TavroRTC::test::FillSyntheticPicture(i, width, height, f->buffer(TavroRTC::kYPlane), width,
                                         f->buffer(TavroRTC::kUPlane), width / 2, f->buffer(TavroRTC::kVPlane),
                                         width / 2);
    clip.frames.push_back(std::move(f));
  }
  return clip;
}

void BM_EncodeRoad(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::unique_ptr<tavro::rtc::RtcParameters> configEngine(tavro::rtc::createConfigEngine());
  tavro::media::MediaEngineParameterCollection* collection = createParameterCollection(configEngine.get());
  tavro::media::MediaEngineContext context;
  context.parameters = collection;
  configEngine->setParameters(
      "{\"che.video.local.camera_index\":1025,\"che.video.local.send\":true,\"che.video.videoCodecIndex\":1,"
      "\"che.video.standardVP8\":true,\"che.video.maxVideoFrameRate\":15}");
  RoadListener listener;
  TavroRTC::TickTime::UseFakeClock(100000);
  {
    std::unique_ptr<tavro::media::VideoEngineImpl> engine(
        static_cast<tavro::media::VideoEngineImpl*>(tavro::media::createVideoEngine(&context, nullptr, nullptr)));
    engine->registerVideoListener(&listener);
    if (engine->init() != 0 || engine->setCodec(1, width, height) != 0 ||
        engine->setMaxVideoBitrate(kRoadBitrateKbps * 1000) != 0 || engine->setCodecRates(0, 15) != 0 ||
        engine->startCapture(nullptr) != 0) {
      state.SkipWithError("engine set-up failed");
      collection->release();
      return;
    }
    RoadClip clip = MakeRoadClip(width, height);
    int64_t sent = 0, pts = 0, renderMs = 1000, bareBytes = 0;
    // The clip once through the engine first: the bare encoder gets the rate the engine's
    // encoder reached on it (its wrapper runs its own rate rules), so both spend the same bits.
    for (auto& frame : clip.frames) {
      TavroRTC::TickTime::AdvanceFakeClock(67);
      frame->set_render_time_ms(renderMs);
      renderMs += 67;
      engine->DeliverExternalFrame(*frame);
      if (!listener.WaitFor(++sent)) {
        state.SkipWithError("a warm-up picture did not reach the listener");
        collection->release();
        return;
      }
    }
    int rateKbps = kRoadBitrateKbps;
    {
      std::lock_guard<std::mutex> lock(listener.mutex);
      if (listener.pictures > 0) rateKbps = static_cast<int>(listener.bytes * 8 * 15 / listener.pictures / 1000);
      listener.bytes = 0;
    }
    if (rateKbps < 50) rateKbps = 50;
    state.counters["rate_kbps"] = rateKbps;
    x264_param_t param;
    if (!RoadLibraryParam(*clip.frames[0], rateKbps, &param)) {
      state.SkipWithError("initAvcEncoder failed");
      collection->release();
      return;
    }
    param.i_log_level = X264_LOG_NONE;
    x264_t* bare = x264_encoder_open(&param);
    if (bare == nullptr) {
      state.SkipWithError("x264_encoder_open failed");
      collection->release();
      return;
    }
    tavro_bench::RunAlternately(
        state, clip.frames.size(),
        [&]() -> tavro_bench::TimedRun {
          const char* error = nullptr;
          const double seconds = tavro_bench::Seconds([&] {
            for (auto& frame : clip.frames) {
              // The processing module's decimation reads the tick clock: 15 pictures a second.
              TavroRTC::TickTime::AdvanceFakeClock(67);
              frame->set_render_time_ms(renderMs);
              renderMs += 67;
              engine->DeliverExternalFrame(*frame);
              if (!listener.WaitFor(++sent)) {
                error = "a picture did not reach the listener";
                return;
              }
            }
          });
          return {seconds, error};
        },
        [&]() -> tavro_bench::TimedRun {
          const double seconds = tavro_bench::Seconds([&] {
            for (auto& frame : clip.frames) {
              x264_picture_t in, out;
              x264_picture_init(&in);
              in.img.i_csp = X264_CSP_I420;
              in.img.i_plane = 3;
              for (int p = 0; p < 3; ++p) {
                in.img.plane[p] = frame->buffer(static_cast<TavroRTC::PlaneType>(p));
                in.img.i_stride[p] = frame->stride(static_cast<TavroRTC::PlaneType>(p));
              }
              in.i_pts = pts++;
              x264_nal_t* nals;
              int count;
              bareBytes += x264_encoder_encode(bare, &nals, &count, &in, &out);
            }
          });
          return {seconds, nullptr};
        });
    x264_encoder_close(bare);
    // What each side spent its time on: the pictures' bytes (ours with the packet headers) and
    // the size the engine coded at (its validation may lower what was asked for).
    {
      std::lock_guard<std::mutex> lock(listener.mutex);
      const int64_t timed = listener.pictures - static_cast<int64_t>(clip.frames.size());
      if (timed > 0) state.counters["ours_bytes_per_frame"] = static_cast<double>(listener.bytes) / timed;
    }
    if (pts > 0) state.counters["bare_bytes_per_frame"] = static_cast<double>(bareBytes) / pts;
    TavroRTC::VideoCodec coded{};
    if (engine->sendCodingModule()->SendCodec(&coded) == 0) {
      state.counters["coded_width"] = coded.width;
      state.counters["coded_height"] = coded.height;
    }
    engine->stopCapture();
  }
  collection->release();
  TavroRTC::TickTime::use_fake_clock_ = false;
}

BENCHMARK(BM_EncodeRoad)->Args({640, 360})->Args({1280, 720})->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
