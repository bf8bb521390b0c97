// The video coding module's frame road with recording on - the reference check, the header
// info, the side data and the sink call for every access unit, as the video FEC hands whole
// frames over - next to FFmpeg's H.264 parser (av_parser_parse2 on complete frames) on the
// same units in the same run. The figure is the counter "ratio" = our time / FFmpeg's time per
// unit over whole streams in order (I and P frames together).
//
// The units are x264 streams (one reference, no B-frames, IDR every 30) rewritten as the
// system's sender sends them: SEI with the reference identifier on every P frame and user
// data on every I frame. Each unit is timed on its own on both sides, alternately, and the
// clock's own cost is taken off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ICMFile.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "main/rtc_parameters.h"
#include "modules/interface/module_common_types.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace TavroRTC;

const int kFrames = 90;

const std::vector<std::vector<uint8_t>>& GetStream(int height) {
  static std::map<int, std::vector<std::vector<uint8_t>>> streams;
  std::vector<std::vector<uint8_t>>& stream = streams[height];
  if (!stream.empty()) return stream;
  test::X264Config config;
  config.width = height == 720 ? 1280 : 1920;
  config.height = height;
  config.bitrate_kbps = height == 720 ? 1500 : 3000;
  ParserH264 sender;
  sender.SetTargetSize(config.width, config.height);
  const std::vector<uint8_t> userData(200, 0x5A);
  int32_t id = 0;
  for (const test::EncodedUnit& unit : test::EncodeClip(config, kFrames)) {
    if (unit.type == test::PictureType::kIdr) {
      sender.SetUserData(userData.data(), static_cast<int>(userData.size()));
    }
    sender.ParseFrame(unit.bytes.data(), static_cast<int>(unit.bytes.size()));
    std::vector<uint8_t> out(unit.bytes.size() + 2048);
    const int length =
        sender.RewriteFrame(out.data(), static_cast<int>(out.size()), unit.bytes.data(),
                            static_cast<int>(unit.bytes.size()), id++);
    out.resize(length);
    stream.push_back(out);
  }
  return stream;
}

double ClockOverheadNs() {
  static const double overhead = [] {
    const int kRounds = 100000;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const Clock::time_point a = Clock::now();
      const Clock::time_point b = Clock::now();
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
    }
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return total / kRounds / 2;
  }();
  return overhead;
}

class FfmpegParser {
 public:
  FfmpegParser() {
    parser_ = av_parser_init(AV_CODEC_ID_H264);
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    context_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  }
  ~FfmpegParser() {
    av_parser_close(parser_);
    avcodec_free_context(&context_);
  }
  int Parse(const std::vector<uint8_t>& unit) {
    uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser_, context_, &out, &out_size, unit.data(), static_cast<int>(unit.size()),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    return out_size;
  }

 private:
  AVCodecParserContext* parser_;
  AVCodecContext* context_;
};

// The recorder's sink does its own work elsewhere; here it only counts.
class CountingSink : public VCMVideoFileCallback {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int length,
                          VideoFileFrameInfo info) override {
    bytes += length;
    flags += info.extra;
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  int64_t bytes = 0;
  int flags = 0;
};

struct Recording {
  Recording()
      : engine(tavro::rtc::createConfigEngine()),
        collection(new tavro::media::MediaEngineParameterCollection(engine.get())) {
    context.parameters = collection;
    config.reset(new Config(&context));
    engine->setParameters("{\"che.video.recording\":true}");
  }
  ~Recording() {
    config.reset();
    collection->release();
  }
  std::unique_ptr<tavro::rtc::RtcParameters> engine;
  tavro::media::MediaEngineParameterCollection* collection;
  tavro::media::MediaEngineContext context;
  std::unique_ptr<Config> config;
};

void Run(benchmark::State& state, int height) {
  const std::vector<std::vector<uint8_t>>& stream = GetStream(height);
  const double overhead = ClockOverheadNs();
  static Recording* recording = new Recording();
  EventFactoryImpl events;
  double ours_ns = 0;
  double ffmpeg_ns = 0;
  int64_t units = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CountingSink sink;
    VideoCodingModule* module = VideoCodingModule::Create(
        *recording->config, 1, TavroRTC::Clock::GetSystemClock(), &events);
    module->InitializeReceiver();
    VideoCodec codec;
    VideoCodingModule::DefaultCodecSettings(kVideoCodecH264, &codec);
    module->RegisterReceiveCodec(&codec, 1, false);
    module->RegisterVideoFileCallback(&sink);
    FfmpegParser ffmpeg;
    state.ResumeTiming();
    double ours_pass = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
      const std::vector<uint8_t>& unit = stream[i];
      TavroRtcRTPHeader header;
      header.header.payloadType = 107;
      header.header.timestamp = static_cast<uint32_t>(i * 3000);
      header.type.Video.codec = kRtpVideoH264;
      header.type.Video.codecHeader.H264.frameNumber = static_cast<int32_t>(i);
      Clock::time_point start = Clock::now();
      const int32_t result =
          module->IncomingPacket(unit.data(), static_cast<uint32_t>(unit.size()), header, 0);
      const double ours = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (result != 0) state.SkipWithError("a frame was refused");
      start = Clock::now();
      benchmark::DoNotOptimize(ffmpeg.Parse(unit));
      const double theirs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      ours_pass += ours - overhead;
      ffmpeg_ns += theirs - overhead;
      ++units;
    }
    ours_ns += ours_pass;
    state.PauseTiming();
    VideoCodingModule::Destroy(module);
    state.ResumeTiming();
  }
  state.counters["ours_ns"] = ours_ns / units;
  state.counters["ffmpeg_ns"] = ffmpeg_ns / units;
  state.counters["ratio"] = ours_ns / ffmpeg_ns;
}

void BM_FrameRoadRecording_720p(benchmark::State& s) { Run(s, 720); }
void BM_FrameRoadRecording_1080p(benchmark::State& s) { Run(s, 1080); }

}  // namespace

BENCHMARK(BM_FrameRoadRecording_720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameRoadRecording_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
