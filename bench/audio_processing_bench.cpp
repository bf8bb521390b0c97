// Cost per 10 ms of the audio processing module:
//  - as the conference mixer's limiter (48 kHz stereo, fixed-digital gain control at target
//    7 dBFS with the limiter, AGC manager on) on the half-level mix of three fixture voices, next
//    to FFmpeg's alimiter filter on the same frames in the same run (ratio_to_alimiter; aim
//    <= 3);
//  - the capture chain at 16 kHz mono with the echo canceller, noise suppression (level 2) and
//    adaptive-digital gain control on, the render analysis of a far-end voice included (no
//    reference: the time per 10 ms is the figure).
// One iteration is 10 s (1000 frames); ours and the reference alternate in each iteration.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common_audio/tests/speech_fixture.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/interface/echo_cancellation.h"
#include "modules/audio_processing/interface/gain_control.h"
#include "modules/audio_processing/interface/noise_suppression.h"
#include "modules/interface/module_common_types.h"
#include "ratio_to_reference.h"

namespace {

// Builds its input from fixture speech before any loop is timed, then feeds the processing module
// frames of 480 or 160 samples per channel, which it works on in place. For the limiter figure
// both sides read the same mono mix and spread it to stereo inside their own loops, so that copy
// counts on both sides. The capture figure uses a plain benchmark loop in which a render frame
// goes in ahead of its capture frame. Module, filter graph and pts outlive the iterations, so
// their state carries on from one iteration to the next.
constexpr int kApmBenchFrames = 1000;

// The half-level sum of three fixture voices at 48 kHz, as the mixer hands it to its limiter.
const std::vector<int16_t>& MixedVoices48k() {
  // A static local, so loading, resampling and summing run on the first call; later calls return
  // the same 480000 samples.
  static const std::vector<int16_t> mix = [] {
    const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
    // The voices start at 0, 25 and 50 s and last 10 s each, so reading ends at 60 s, inside the
    // 80 s demanded here.
    if (speech.size() < 16000u * 80) abort();
    std::vector<int16_t> out(480u * kApmBenchFrames, 0);
    int16_t up[480];
    for (int v = 0; v < 3; ++v) {
      // One resampler per voice, kept across its 1000 consecutive blocks, so that no voice
      // continues from the samples of another.
      TavroRTC::PushResampler resampler;
      for (int f = 0; f < kApmBenchFrames; ++f) {
        const int16_t* src = &speech[16000u * 25 * v + 160u * f];
        if (TavroRTC::Resample(src, 160, 1, 16000, up, 480, 1, 48000, &resampler) != 480) abort();
        // Halving comes before adding: 20000, 10000 and -6000 add up as 10000 + 5000 - 3000 =
        // 12000.
        for (int i = 0; i < 480; ++i) out[480u * f + i] += up[i] >> 1;
      }
    }
    return out;
  }();
  return mix;
}

// Writes each mono sample to both channels, interleaved, so 480 samples become 960 values. Callers
// refill the frame for each block because ProcessStream changes it in place.
void FillStereo(TavroRTC::AudioFrame* frame, const int16_t* mono) {
  frame->sample_rate_hz_ = 48000;
  frame->num_channels_ = 2;
  frame->samples_per_channel_ = 480;
  for (int i = 0; i < 480; ++i) {
    frame->data_[2 * i] = mono[i];
    frame->data_[2 * i + 1] = mono[i];
  }
}

// abuffer -> alimiter -> abuffersink for 48 kHz stereo s16.
struct Alimiter {
  Alimiter() {
    graph = avfilter_graph_alloc();
    char args[128];
    // With a time base of 1/48000 a pts counts samples, so consecutive 480-sample blocks must be
    // 480 apart.
    snprintf(args, sizeof(args),
             "time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=stereo");
    // The filters must exist before they are linked, and the links before the graph is configured;
    // the || chain stops at the first failure. limit=0.5 caps peaks at half of full scale, about
    // -6 dBFS, and level=false keeps the filter from raising the output back towards full scale.
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "in", args, nullptr,
                                     graph) < 0 ||
        avfilter_graph_create_filter(&limiter, avfilter_get_by_name("alimiter"), "limit",
                                     "limit=0.5:level=false", nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr,
                                     nullptr, graph) < 0 ||
        avfilter_link(src, 0, limiter, 0) < 0 || avfilter_link(limiter, 0, sink, 0) < 0 ||
        avfilter_graph_config(graph, nullptr) < 0) {
      abort();
    }
    in = av_frame_alloc();
    out = av_frame_alloc();
  }
  // Freeing the graph also frees the filter contexts in it, so src, limiter and sink are not
  // released separately.
  ~Alimiter() {
    av_frame_free(&in);
    av_frame_free(&out);
    avfilter_graph_free(&graph);
  }
  // Sends one stereo block through the graph. av_buffersrc_add_frame takes over the frame's buffer
  // and resets the frame, so format, layout, size and pts are set again on each call and a new
  // buffer is allocated. Those fields must be set before av_frame_get_buffer, which computes the
  // buffer size from them.
  void Process(const TavroRTC::AudioFrame& frame, int64_t pts) {
    in->format = AV_SAMPLE_FMT_S16;
    in->sample_rate = 48000;
    av_channel_layout_default(&in->ch_layout, 2);
    in->nb_samples = 480;
    in->pts = pts;
    if (av_frame_get_buffer(in, 0) < 0) abort();
    memcpy(in->data[0], frame.data_, 960 * sizeof(int16_t));
    if (av_buffersrc_add_frame(src, in) < 0) abort();
    // Takes whatever is ready, which may be nothing while the filter still holds samples; a
    // negative result ends the loop. The unref lets the same frame object receive the next output.
    while (av_buffersink_get_frame(sink, out) >= 0) {
      benchmark::DoNotOptimize(out->data[0]);
      av_frame_unref(out);
    }
  }
  AVFilterGraph* graph = nullptr;
  AVFilterContext* src = nullptr;
  AVFilterContext* limiter = nullptr;
  AVFilterContext* sink = nullptr;
  AVFrame* in = nullptr;
  AVFrame* out = nullptr;
};

// Configures gain control fully before enabling it, and aborts if any step fails, so a wrong setup
// can't yield a figure. The compression gain of 0 dB leaves the limiting as the work to compare.
void BM_MixerLimiter(benchmark::State& state) {
  const std::vector<int16_t>& mix = MixedVoices48k();
  std::unique_ptr<TavroRTC::AudioProcessing> apm(TavroRTC::AudioProcessing::Create(nullptr, 1));
  if (!apm || apm->set_sample_rate_hz(48000) != 0 || apm->set_num_channels(2, 2) != 0 ||
      apm->gain_control()->set_mode(TavroRTC::kAgcFixedDigital) != 0 ||
      apm->gain_control()->set_target_level_dbfs(7) != 0 ||
      apm->gain_control()->set_compression_gain_db(0) != 0 ||
      apm->gain_control()->enable_limiter(true) != 0 || apm->gain_control()->Enable(true) != 0) {
    abort();
  }
  Alimiter alimiter;
  TavroRTC::AudioFrame frame;
  // Captured by reference and never reset, so timestamps keep rising over the iterations while the
  // graph stays open.
  int64_t pts = 0;
  tavro_bench::RunAgainstReference(
      state, "alimiter",
      [&] {
        for (int f = 0; f < kApmBenchFrames; ++f) {
          FillStereo(&frame, &mix[480u * f]);
          apm->ProcessStream(&frame);
          benchmark::DoNotOptimize(frame.data_);
        }
      },
      [&] {
        for (int f = 0; f < kApmBenchFrames; ++f) {
          FillStereo(&frame, &mix[480u * f]);
          alimiter.Process(frame, pts);
          pts += 480;
        }
      });
  // Frames per second, inverted to seconds per frame: an iteration time of 20 ms gives 1000 / 0.02
  // = 50000, shown as 2e-05 s, or 20 us.
  state.counters["us_per_10ms"] = benchmark::Counter(
      static_cast<double>(kApmBenchFrames),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The module is set up ahead of the loop, so the time covers copying the frames and processing
// them.
void BM_CaptureChain16k(benchmark::State& state) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  if (speech.size() < 16000u * 80) abort();
  std::unique_ptr<TavroRTC::AudioProcessing> apm(TavroRTC::AudioProcessing::Create(nullptr, 1));
  if (!apm || apm->echo_cancellation()->Enable(true) != 0 ||
      apm->noise_suppression()->set_level(TavroRTC::NoiseSuppression::kHigh) != 0 ||
      apm->noise_suppression()->Enable(true) != 0 ||
      apm->gain_control()->set_mode(TavroRTC::kAgcAdaptiveDigital) != 0 ||
      apm->gain_control()->Enable(true) != 0) {
    abort();
  }
  TavroRTC::AudioFrame render, capture;
  for (auto _ : state) {
    for (int f = 0; f < kApmBenchFrames; ++f) {
      render.sample_rate_hz_ = capture.sample_rate_hz_ = 16000;
      render.num_channels_ = capture.num_channels_ = 1;
      render.samples_per_channel_ = capture.samples_per_channel_ = 160;
      // Render takes seconds 40 to 50 of the fixture and capture seconds 0 to 10. The render
      // signal is not mixed into the capture, so the canceller runs on two separate passages of
      // speech.
      memcpy(render.data_, &speech[16000u * 40 + 160u * f], 160 * sizeof(int16_t));
      memcpy(capture.data_, &speech[160u * f], 160 * sizeof(int16_t));
      // The far-end block goes in first, so the canceller has it as reference when the capture
      // block of the same tick is processed. The delay is stated again before each ProcessStream
      // call.
      apm->AnalyzeReverseStream(&render);
      apm->set_stream_delay_ms(30);
      apm->ProcessStream(&capture);
      benchmark::DoNotOptimize(capture.data_);
    }
  }
  state.counters["us_per_10ms"] = benchmark::Counter(
      static_cast<double>(kApmBenchFrames),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Manual time, because an iteration also contains the alimiter runs, which the library's own clock
// would add to ours.
BENCHMARK(BM_MixerLimiter)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureChain16k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
