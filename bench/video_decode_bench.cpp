// Single-thread decode of 300 frames through the media engine's whole decode step (the
// generic decoder, AVDecoder or VP8DecoderImpl, the picture copy and the decode callback
// into a frame sink) next to the bare library on the same frames in the same run:
// libavcodec's avcodec_send_packet/avcodec_receive_frame (one thread) for H.264 at 720p and
// 1080p, libvpx's vpx_codec_decode/vpx_codec_get_frame for VP8 at 720p. Each iteration
// decodes the clip once both ways, in alternating order; the figure is the counter "ratio"
// = our time / the library's time (target <= 1.10). Times are the thread's CPU time, so that
// other work on a loaded machine does not count.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"
#include "modules/video_coding/codecs/vp8/vp8_impl.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_coding/main/source/generic_decoder.h"
#include "modules/video_coding/main/source/timing.h"
#include "ratio_to_reference.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/vp8_clip.h"
#include "test_support/x264_clip.h"

namespace {

// Reads the CPU clock of the calling thread. Subtracting two readings gives only work done on that
// thread, so a decoder that handed work to other threads would look cheaper than it is.
double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
using TavroRTC::VideoCodec;

const int kFrames = 300;

struct Clip {
  std::vector<std::vector<uint8_t>> units;
  // Runs parallel to units: key[i] tells whether units[i] is a key frame, so both vectors must
  // grow together.
  std::vector<bool> key;
};

// Encodes on the first call for a height and returns the cached clip afterwards. The reference
// stays valid when another height is added, because std::map does not move its elements. Any
// height other than 720 gets the width 1920, so only 720 and 1080 give a 16:9 picture.
const Clip& H264Clip(int height) {
  static std::map<int, Clip> clips;
  Clip& clip = clips[height];
  if (!clip.units.empty()) return clip;
  TavroRTC::test::X264Config config;
  config.width = height == 720 ? 1280 : 1920;
  config.height = height;
  config.bitrate_kbps = height == 720 ? 1500 : 3000;
  for (const TavroRTC::test::EncodedUnit& unit : TavroRTC::test::EncodeClip(config, kFrames)) {
    clip.units.push_back(unit.bytes);
    clip.key.push_back(unit.type == TavroRTC::test::PictureType::kIdr);
  }
  return clip;
}

const Clip& Vp8Clip() {
  static Clip clip;
  if (!clip.units.empty()) return clip;
  TavroRTC::test::Vp8Config config;
  config.width = 1280;
  config.height = 720;
  config.bitrate_kbps = 1500;
  for (const TavroRTC::test::Vp8Unit& unit : TavroRTC::test::EncodeVp8Clip(config, kFrames)) {
    clip.units.push_back(unit.bytes);
    clip.key.push_back(unit.key);
  }
  return clip;
}

class CountingSink : public TavroRTC::VCMReceiveCallback {
 public:
  int32_t RenderFrame(uint32_t, TavroRTC::I420VideoFrame& picture) override {
    ++pictures;
    benchmark::DoNotOptimize(picture.buffer(TavroRTC::kYPlane));
    return 0;
  }
  int pictures = 0;
};

// Our decode step for one stream, as the video receiver drives it.
int DecodeOurs(const Clip& clip, bool h264) {
  TavroRTC::ManualClock clock(1000000);
  TavroRTC::VCMTiming timing(&clock);
  TavroRTC::VCMDecodedFrameCallback callback(&timing, &clock);
  CountingSink sink;
  callback.SetUserReceiveCallback(&sink);
  TavroRTC::VideoDecoder* decoder;
  VideoCodec settings;
  if (h264) {
    decoder = new TavroRTC::AVDecoder();
    settings.codecType = TavroRTC::kVideoCodecH264;
  } else {
    decoder = new TavroRTC::VP8DecoderImpl();
    settings.codecType = TavroRTC::kVideoCodecVP8;
  }
  TavroRTC::VCMGenericDecoder generic(decoder, 1);
  generic.RegisterDecodeCompleteCallback(&callback);
  generic.InitDecode(&settings, 1);
  for (size_t i = 0; i < clip.units.size(); ++i) {
    // The image only points at the clip's bytes; the const_cast is there because EncodedImage
    // takes a mutable pointer.
    TavroRTC::EncodedImage image(const_cast<uint8_t*>(clip.units[i].data()),
                                 static_cast<uint32_t>(clip.units[i].size()),
                                 static_cast<uint32_t>(clip.units[i].size()));
    // At 30 frames a second, 3000 ticks is one frame on the 90 kHz RTP video clock: frame 2 gets
    // 6000.
    image._timeStamp = static_cast<uint32_t>(i) * 3000u;
    image._completeFrame = true;
    image._frameType = clip.key[i] ? TavroRTC::kKeyFrame : TavroRTC::kDeltaFrame;
    // The receiver's own copy of the frame, as the frame road makes it.
    TavroRTC::VCMEncodedFrame frame(image);
    frame.SetRenderTime(clock.NowMs());
    generic.Decode(frame, clock.NowMs());
    // Moves the manual clock by about one frame interval without sleeping, in step with the
    // timestamps above.
    clock.AdvanceMs(33);
  }
  return sink.pictures;
}

// Asks for at most one picture per unit and does not drain the decoder at the end, so the count is
// complete only if each unit yields its picture at once.
int DecodeBareH264(const Clip& clip) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // Must be set before avcodec_open2. Worker threads would escape the thread CPU clock, and frame
  // threading would also delay pictures.
  context->thread_count = 1;
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  for (const std::vector<uint8_t>& unit : clip.units) {
    // The packet borrows the clip's bytes and has no buffer reference of its own, so
    // av_packet_free leaves them alone.
    packet->data = const_cast<uint8_t*>(unit.data());
    packet->size = static_cast<int>(unit.size());
    avcodec_send_packet(context, packet);
    if (avcodec_receive_frame(context, frame) == 0) {
      ++pictures;
      benchmark::DoNotOptimize(frame->data[0]);
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return pictures;
}

int DecodeBareVp8(const Clip& clip) {
  vpx_codec_ctx_t decoder;
  vpx_codec_dec_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.threads = 1;
  vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), &cfg, 0);
  int pictures = 0;
  for (const std::vector<uint8_t>& unit : clip.units) {
    vpx_codec_decode(&decoder, unit.data(), static_cast<unsigned>(unit.size()), nullptr, 1);
    // A null iterator starts the picture list afresh for this unit. The images belong to the
    // decoder, so they are not freed here.
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* image = vpx_codec_get_frame(&decoder, &iter)) {
      ++pictures;
      benchmark::DoNotOptimize(image->planes[0]);
    }
  }
  vpx_codec_destroy(&decoder);
  return pictures;
}

void Run(benchmark::State& state, const Clip& clip, bool h264) {
  av_log_set_level(AV_LOG_QUIET);
  // Times one complete decode of the clip and checks it: 299 pictures from 300 units give an error
  // text instead of null.
  auto timed = [&clip](const std::function<int()>& decode) {
    const double start = ThreadCpuSeconds();
    const int pictures = decode();
    const double seconds = ThreadCpuSeconds() - start;
    return tavro_bench::TimedRun{
        seconds, pictures == static_cast<int>(clip.units.size()) ? nullptr : "a frame gave no picture"};
  };
  tavro_bench::RunAlternately(
      state, clip.units.size(), [&] { return timed([&] { return DecodeOurs(clip, h264); }); },
      [&] { return timed([&] { return h264 ? DecodeBareH264(clip) : DecodeBareVp8(clip); }); });
}

// The clip is an argument, so it is encoded before Run starts and stays out of the measured time.
// Repeated calls by the benchmark library reuse the cached clip.
void BM_H264Decode_720p(benchmark::State& s) { Run(s, H264Clip(720), true); }
void BM_H264Decode_1080p(benchmark::State& s) { Run(s, H264Clip(1080), true); }
void BM_Vp8Decode_720p(benchmark::State& s) { Run(s, Vp8Clip(), false); }

// With UseManualTime, the reported time and the 5 s minimum both count the time set for each
// iteration, not wall time.
BENCHMARK(BM_H264Decode_720p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_H264Decode_1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_Vp8Decode_720p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
