// Cost of recording through MediaFile, next to FFmpeg doing the same job in
// the same run:
//  - 60 s of 1280x720 H.264 into MP4, against `ffmpeg -c copy` remuxing the
//    same elementary stream into an MP4 fragmented as the recorder's are
//    (ratio_to_ffmpeg: below 1 is faster);
//  - the same with 60 s of audio encoded to AAC into the same file, against
//    ffmpeg remuxing the video and encoding the same PCM into one such MP4;
//  - AAC encoding per second of audio, against the ffmpeg program encoding the
//    same PCM with the same encoder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x264.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "child_run.h"
#include "corvane/aac_encoder.h"
#include "corvane/media_file.h"

namespace {

using tavro::recording::MediaFile;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 60;
constexpr int kFps = 30;
constexpr int kBlocks = kSeconds * 100;  // 10 ms audio blocks

struct AccessUnit {
  std::vector<uint8_t> bytes;
  int frame_type;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/media_file_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = std::string(tmpl) + "/";
  }
  ~TempDir() {
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 60 s of 720p H.264, made once per run, with the same bytes as an Annex-B
// elementary stream file for ffmpeg.
struct Input {
  TempDir dir;
  std::vector<AccessUnit> units;
  std::string es_path;
  std::vector<std::vector<int16_t>> blocks;
  std::string pcm_path;

  Input() {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = 1280;
    param.i_height = 720;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = kFps;
    param.i_fps_den = 1;
    param.i_keyint_max = 60;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_NONE;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 2000;
    x264_t* enc = x264_encoder_open(&param);
    if (enc == nullptr) throw std::runtime_error("x264_encoder_open");
    x264_picture_t pic, out;
    x264_picture_alloc(&pic, X264_CSP_I420, 1280, 720);
    es_path = dir.path() + "video.h264";
    FILE* es = std::fopen(es_path.c_str(), "wb");
    for (int f = 0; f < kSeconds * kFps; ++f) {
      for (int y = 0; y < 720; ++y) {
        uint8_t* row = pic.img.plane[0] + y * pic.img.i_stride[0];
        for (int x = 0; x < 1280; ++x) row[x] = static_cast<uint8_t>((x + 2 * y + 7 * f) ^ (x * y >> 6));
      }
      for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < 360; ++y) std::memset(pic.img.plane[p] + y * pic.img.i_stride[p], 128 + (f & 15), 640);
      }
      pic.i_pts = f;
      x264_nal_t* nals = nullptr;
      int count = 0;
      const int size = x264_encoder_encode(enc, &nals, &count, &pic, &out);
      if (size <= 0) continue;
      units.push_back({std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + size),
                       out.b_keyframe ? 2 : 0});
      std::fwrite(nals[0].p_payload, 1, static_cast<size_t>(size), es);
    }
    std::fclose(es);
    x264_picture_clean(&pic);
    x264_encoder_close(enc);

    pcm_path = dir.path() + "audio.pcm";
    FILE* pcm = std::fopen(pcm_path.c_str(), "wb");
    uint64_t n = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<int16_t> block(480);
      for (int16_t& s : block) {
        s = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n++) / 48000.0));
      }
      std::fwrite(block.data(), 2, block.size(), pcm);
      blocks.push_back(std::move(block));
    }
    std::fclose(pcm);
  }
};

Input& input() {
  static Input in;
  return in;
}

// FFmpeg's encoder statistics would interleave with the table.
const int g_quiet_ffmpeg = [] {
  av_log_set_level(AV_LOG_ERROR);
  return 0;
}();

double runSeconds(const std::vector<std::string>& argv) {
  const tavro_bench::ChildRun run = tavro_bench::RunChild(argv);
  if (!run.ok) throw std::runtime_error("ffmpeg failed");
  return run.wall_s;
}

// `args` followed by the recorder's MP4 layout (a fragment per key frame, at least every
// second) and the output file.
std::vector<std::string> intoFragmentedMp4(std::vector<std::string> args, const std::string& out) {
  for (const char* a : {"-movflags", "frag_keyframe+empty_moov+default_base_moof",
                        "-frag_duration", "1000000", "-f", "mp4"}) {
    args.push_back(a);
  }
  args.push_back(out);
  return args;
}

double ffmpegRemuxSeconds(const std::string& out_dir) {
  return runSeconds(intoFragmentedMp4({TAVRO_FFMPEG_PROGRAM, "-y", "-v", "error", "-f", "h264",
                                       "-framerate", "30", "-i", input().es_path, "-c", "copy"},
                                      out_dir + "remux.mp4"));
}

// The same job with audio: remux the video and encode the PCM into one MP4.
double ffmpegRemuxWithAacSeconds(const std::string& out_dir) {
  return runSeconds(intoFragmentedMp4(
      {TAVRO_FFMPEG_PROGRAM, "-y", "-v", "error", "-f", "h264", "-framerate", "30", "-i",
       input().es_path, "-f", "s16le", "-ar", "48000", "-ac", "1", "-i", input().pcm_path, "-c:v",
       "copy", "-c:a", "aac", "-aac_coder", "fast", "-b:a", "48k"},
      out_dir + "remux.mp4"));
}

double mediaFileSeconds(const std::string& dir, bool with_audio) {
  MediaFile::setRecordingDir(dir);
  MediaFile::setMixedVideoAudio(with_audio);
  const Input& in = input();
  const auto start = Clock::now();
  {
    MediaFile file(1, "");
    if (with_audio) file.requestAudioRecord();
    uint32_t ts = 90000;
    size_t block = 0;
    for (size_t i = 0; i < in.units.size(); ++i) {
      const AccessUnit& u = in.units[i];
      file.WriteVideo(ts, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), 0, u.frame_type,
                      1280, 720);
      ts += 3000;
      // Audio keeps pace with the video: 10 ms blocks up to this frame's time.
      const size_t due = (i + 1) * 100 / kFps;
      for (; with_audio && block < due && block < in.blocks.size(); ++block) {
        file.writeAudio(in.blocks[block].data(), 960);
      }
    }
    file.stopVideoRecord();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, double ours, double reference, int iterations) {
  state.counters["ffmpeg_s"] = reference / iterations;
  state.counters["ratio_to_ffmpeg"] = ours / reference;
}

void BM_MediaFile_H264_720p_60s(benchmark::State& state) {
  input();
  double ours = 0, reference = 0;
  int iterations = 0;
  for (auto _ : state) {
    TempDir dir;
    const double t = mediaFileSeconds(dir.path(), false);
    state.SetIterationTime(t);
    ours += t;
    reference += ffmpegRemuxSeconds(dir.path());
    ++iterations;
  }
  report(state, ours, reference, iterations);
}
BENCHMARK(BM_MediaFile_H264_720p_60s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MediaFile_H264_AAC_720p_60s_Mixed(benchmark::State& state) {
  input();
  double ours = 0, reference = 0;
  int iterations = 0;
  for (auto _ : state) {
    TempDir dir;
    const double t = mediaFileSeconds(dir.path(), true);
    state.SetIterationTime(t);
    ours += t;
    reference += ffmpegRemuxWithAacSeconds(dir.path());
    ++iterations;
  }
  report(state, ours, reference, iterations);
  MediaFile::setMixedVideoAudio(false);
}
BENCHMARK(BM_MediaFile_H264_AAC_720p_60s_Mixed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Per second of audio: 100 blocks of 480 samples through the recorder's
// encoder; the reference is the ffmpeg program encoding the same 60 s of PCM
// with the same encoder and rate.
void BM_AacEncode_PerSecondOfAudio(benchmark::State& state) {
  const Input& in = input();
  tavro::recording::aac_encoder* enc = nullptr;
  tavro::recording::aac_encoder_info info;
  tavro::recording::openAacEncoder(&enc);
  tavro::recording::initAacEncoder(enc, 48000, 1, 48000, &info);
  uint8_t out[MediaFile::kAacBufferSize];
  size_t block = 0;
  double ours = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) {
      benchmark::DoNotOptimize(tavro::recording::encodeAacFrame(
          enc, in.blocks[block].data(), 480, out, static_cast<int>(sizeof(out))));
      block = (block + 1) % in.blocks.size();
    }
    ours += std::chrono::duration<double>(Clock::now() - start).count();
  }
  tavro::recording::closeAacEncoder(enc);
  TempDir dir;
  const double cli = runSeconds({TAVRO_FFMPEG_PROGRAM, "-y", "-v", "error", "-f", "s16le", "-ar",
                                 "48000", "-ac", "1", "-i", in.pcm_path, "-c:a", "aac",
                                 "-aac_coder", "fast", "-b:a", "48k", "-f", "adts", dir.path() + "out.aac"});
  const double cli_per_second = cli / kSeconds;
  state.counters["ffmpeg_cli_ms_per_s"] = cli_per_second * 1000.0;
  state.counters["ratio_to_ffmpeg"] = ours / static_cast<double>(state.iterations()) / cli_per_second;
}
BENCHMARK(BM_AacEncode_PerSecondOfAudio)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
