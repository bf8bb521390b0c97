// Cost of the snapshot stage per user: a 10 s 1280x720 25 fps H.264 stream
// pushed through a frame source into the decoder and the JPEG capturer, in CPU
// seconds per stream second (and so users one core can snapshot), next to
// FFmpeg decoding the same stream on one thread with nothing else.
#include <benchmark/benchmark.h>
#include <x264.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "corvane/codec/av_capturer.h"
#include "corvane/codec/av_io.h"
#include "corvane/codec/av_source.h"

namespace {

using tavro::Ostrel2::AVCapturerHandler;
using tavro::Ostrel2::AVIOHandle;
using tavro::Ostrel2::AVSourceHandle;

// Encodes one synthetic H.264 stream on first use and replays it through two benchmarks, one a
// bare libavcodec decode and the other the decoder-plus-capturer chain. Both call stream() before
// their timed loop, so encoding is not part of the measured cost. Decoders and handles are built
// inside each iteration, so setup and teardown are measured on both sides. The chain takes its
// time from a global tick that the loop sets by hand, so capture intervals follow stream time and
// not the speed of the run.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 25;
constexpr int kSeconds = 10;

// One encoded picture with all its NAL units in a single buffer, plus the type that PushVideo
// expects beside the bytes.
struct Unit {
  std::vector<uint8_t> bytes;
  uint8_t picture_type;  // 1 I, 2 P
};

// Moving gradients with texture, so that the decoder has real work to do.
const std::vector<Unit>& stream() {
  // A function-local static is built once, so both benchmarks decode identical bytes.
  static const std::vector<Unit> units = [] {
    x264_param_t param;
    x264_param_default_preset(&param, "veryfast", "zerolatency");
    param.i_width = kWidth;
    param.i_height = kHeight;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = kFps;
    param.i_fps_den = 1;
    // A keyframe comes at least every 50 pictures, or 2 s, so the 250 pictures hold at least five.
    param.i_keyint_max = 2 * kFps;
    param.i_threads = 1;
    // SPS and PPS travel in front of every keyframe. The plain decoder gets no extradata, so
    // without them it could not start.
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 2000;
    param.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param, "high");
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) throw std::runtime_error("x264_encoder_open failed");
    x264_picture_t picture;
    x264_picture_alloc(&picture, X264_CSP_I420, kWidth, kHeight);
    std::vector<Unit> out;
    // The fixed seed yields the same picture content on every run.
    uint32_t noise = 12345;
    for (int i = 0; i < kFps * kSeconds; ++i) {
      for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? kWidth : kWidth / 2;
        const int h = p == 0 ? kHeight : kHeight / 2;
        for (int y = 0; y < h; ++y) {
          uint8_t* row = picture.img.plane[p] + y * picture.img.i_stride[p];
          for (int x = 0; x < w; ++x) {
            noise = noise * 1103515245u + 12345u;
            // Luma shifts with i and gains 0 to 7 of noise, and the cast wraps it modulo 256. At
            // x=100, y=20, i=4 it is 112 ^ 24 = 104 plus noise, while chroma is 128 + 124/16 =
            // 135.
            row[x] = static_cast<uint8_t>(p == 0 ? ((x + i * 3) ^ (y + i)) + ((noise >> 28) & 7)
                                                 : 128 + ((x + y + i) >> 4) % 32);
          }
        }
      }
      picture.i_pts = i;
      x264_nal_t* nals = nullptr;
      int count = 0;
      x264_picture_t pic_out;
      const int size = x264_encoder_encode(encoder, &nals, &count, &picture, &pic_out);
      // The zerolatency tune holds no pictures back, so each call must return a unit, and zero
      // counts as a failure too.
      if (size <= 0) throw std::runtime_error("x264 produced no access unit");
      // x264 lays the payloads of all NALs out back to back, so size bytes from the first cover
      // the whole picture. They are copied because the encoder reuses that memory on the next
      // call.
      out.push_back({std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + size),
                     static_cast<uint8_t>(pic_out.b_keyframe ? 1 : 2)});
    }
    x264_picture_clean(&picture);
    x264_encoder_close(encoder);
    return out;
  }();
  return units;
}

void reportPerStreamSecond(benchmark::State& state) {
  state.counters["cpu_s_per_stream_s"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
  state.counters["users_per_core"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Reference: FFmpeg's own decoder alone, one thread, same stream.
void BM_FFmpegPlainDecode(benchmark::State& state) {
  const auto& units = stream();
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t frames = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) state.SkipWithError("cannot open H.264 decoder");
    for (const Unit& unit : units) {
      // av_new_packet adds the zeroed padding libavcodec needs behind the input, which the vector
      // does not have.
      av_new_packet(packet, static_cast<int>(unit.bytes.size()));
      std::copy(unit.bytes.begin(), unit.bytes.end(), packet->data);
      if (avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
        ++frames;
        av_frame_unref(frame);
      }
      av_packet_unref(packet);
    }
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  reportPerStreamSecond(state);
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FFmpegPlainDecode)->Unit(benchmark::kMillisecond);

std::atomic<uint64_t> g_tick_ms{0};
uint64_t benchClock() { return g_tick_ms.load(std::memory_order_relaxed); }

// Totals run on over all iterations, so they are turned into averages when reported.
class CountingHandler : public AVCapturerHandler {
 public:
  void OnCapture(uint32_t, const uint8_t*, int length, int, int) override {
    ++images;
    bytes += length;
  }
  int64_t images = 0;
  int64_t bytes = 0;
};

// The stage as the recorder runs it for one user (images handed to a handler,
// as with JPEG frames for the host); argument: capture interval in seconds.
void BM_SnapshotStage(benchmark::State& state) {
  const auto& units = stream();
  CountingHandler handler;
  for (auto _ : state) {
    AVIOHandle decoder;
    AVIOHandle capturer(&handler, "jpg", static_cast<int>(state.range(0)));
    decoder.AddOutput(capturer);
    decoder.Start();
    capturer.Start();
    // Declared last, the source is destroyed first, while the handles it feeds still exist.
    AVSourceHandle source(1, {&decoder}, &benchClock);
    uint64_t now = 1000000;
    for (const Unit& unit : units) {
      // The tick is set before the push, so the stage sees this picture's own time. It runs from
      // 1000000 to 1009960 in 40 ms steps.
      g_tick_ms = now;
      now += 1000 / kFps;
      source.PushVideo(1, unit.bytes.data(), static_cast<int>(unit.bytes.size()),
                       unit.picture_type);
    }
  }
  reportPerStreamSecond(state);
  state.counters["images"] =
      benchmark::Counter(static_cast<double>(handler.images), benchmark::Counter::kAvgIterations);
  // Mean size of one image; the test avoids dividing by zero when none was captured.
  state.counters["jpeg_bytes"] = benchmark::Counter(
      handler.images > 0 ? static_cast<double>(handler.bytes) / handler.images : 0);
}
BENCHMARK(BM_SnapshotStage)->Arg(5)->Arg(1)->Unit(benchmark::kMillisecond);

// Initialised before main, so FFmpeg's messages below error level are off before the first
// benchmark starts.
const int g_quiet = [] {
  av_log_set_level(AV_LOG_ERROR);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
