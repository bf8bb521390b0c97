// Cost per access unit of the engine's H.264 parser (ParseFrame) and of the receive-side
// reference check (CheckFrame), next to FFmpeg's H.264 parser (av_parser_parse2 on
// complete frames) on the same units in the same run. I and P frames are timed apart;
// the figure is the counter "ratio" = our time / FFmpeg's time per unit.
//
// The units are x264 streams (one reference, no B-frames, IDR every 30) rewritten as the
// system's sender sends them (SEI with the reference identifier on every P frame). Every
// unit goes through both parsers in stream order so that each keeps its state; each call
// is timed on its own and the clock's own cost is taken off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "test_support/x264_clip.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> intra;
};

const Stream& GetStream(int height) {
  static std::map<int, Stream> streams;
  Stream& stream = streams[height];
  if (!stream.units.empty()) return stream;
  TavroRTC::test::X264Config config;
  config.width = height == 720 ? 1280 : 1920;
  config.height = height;
  config.bitrate_kbps = height == 720 ? 1500 : 3000;
  TavroRTC::ParserH264 sender;
  sender.SetTargetSize(config.width, config.height);
  int32_t id = 1;
  for (const TavroRTC::test::EncodedUnit& unit : TavroRTC::test::EncodeClip(config, 90)) {
    sender.ParseFrame(unit.bytes.data(), static_cast<int>(unit.bytes.size()));
    std::vector<uint8_t> out(unit.bytes.size() + 1024);
    const int length = sender.RewriteFrame(out.data(), static_cast<int>(out.size()),
                                           unit.bytes.data(), static_cast<int>(unit.bytes.size()),
                                           id++);
    out.resize(length);
    stream.units.push_back(out);
    stream.intra.push_back(unit.type == TavroRTC::test::PictureType::kIdr ||
                           unit.type == TavroRTC::test::PictureType::kI);
  }
  return stream;
}

// What a pair of clock readings costs, taken off every timed call.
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
    return total / kRounds / 2;  // one reading before and one after each call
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

enum Entry { kParseFrame, kCheckFrame };

void Run(benchmark::State& state, int height, Entry entry, bool intra) {
  const Stream& stream = GetStream(height);
  const double overhead = ClockOverheadNs();
  double ours_ns = 0;
  double ffmpeg_ns = 0;
  int64_t timed_units = 0;
  for (auto _ : state) {
    TavroRTC::ParserH264 parser;
    FfmpegParser ffmpeg;
    double ours_pass = 0;
    for (size_t i = 0; i < stream.units.size(); ++i) {
      const std::vector<uint8_t>& unit = stream.units[i];
      const int length = static_cast<int>(unit.size());
      Clock::time_point start = Clock::now();
      if (entry == kParseFrame) {
        benchmark::DoNotOptimize(parser.ParseFrame(unit.data(), length));
      } else {
        benchmark::DoNotOptimize(parser.CheckFrame(unit.data(), length, static_cast<int32_t>(i + 1)));
      }
      const double ours = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      start = Clock::now();
      benchmark::DoNotOptimize(ffmpeg.Parse(unit));
      const double theirs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (stream.intra[i] != intra) continue;
      ours_pass += ours - overhead;
      ffmpeg_ns += theirs - overhead;
      ++timed_units;
    }
    ours_ns += ours_pass;
    state.SetIterationTime(ours_pass * 1e-9);
  }
  state.counters["ours_ns"] = ours_ns / timed_units;
  state.counters["ffmpeg_ns"] = ffmpeg_ns / timed_units;
  state.counters["ratio"] = ours_ns / ffmpeg_ns;
  double bytes = 0;
  int count = 0;
  for (size_t i = 0; i < stream.units.size(); ++i) {
    if (stream.intra[i] != intra) continue;
    bytes += static_cast<double>(stream.units[i].size());
    ++count;
  }
  state.counters["unit_bytes"] = bytes / count;
}

void BM_ParseFrame_720p_I(benchmark::State& s) { Run(s, 720, kParseFrame, true); }
void BM_ParseFrame_720p_P(benchmark::State& s) { Run(s, 720, kParseFrame, false); }
void BM_ParseFrame_1080p_I(benchmark::State& s) { Run(s, 1080, kParseFrame, true); }
void BM_ParseFrame_1080p_P(benchmark::State& s) { Run(s, 1080, kParseFrame, false); }
void BM_CheckFrame_720p_I(benchmark::State& s) { Run(s, 720, kCheckFrame, true); }
void BM_CheckFrame_720p_P(benchmark::State& s) { Run(s, 720, kCheckFrame, false); }
void BM_CheckFrame_1080p_I(benchmark::State& s) { Run(s, 1080, kCheckFrame, true); }
void BM_CheckFrame_1080p_P(benchmark::State& s) { Run(s, 1080, kCheckFrame, false); }

BENCHMARK(BM_ParseFrame_720p_I)->UseManualTime();
BENCHMARK(BM_ParseFrame_720p_P)->UseManualTime();
BENCHMARK(BM_ParseFrame_1080p_I)->UseManualTime();
BENCHMARK(BM_ParseFrame_1080p_P)->UseManualTime();
BENCHMARK(BM_CheckFrame_720p_I)->UseManualTime();
BENCHMARK(BM_CheckFrame_720p_P)->UseManualTime();
BENCHMARK(BM_CheckFrame_1080p_I)->UseManualTime();
BENCHMARK(BM_CheckFrame_1080p_P)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
