// Cost per picture of the AVC encoder functions (encodeOneAvcFrame) and of the H.264
// wrapper (AVEncoder::Encode, with its SEI rewrite), next to bare x264_encoder_encode with
// the same parameters on the same pictures in the same run. The figure is the counter
// "ratio" = our time / x264's time per picture (targets: 1.10 for the functions, 1.15 for
// the wrapper).
//
// Both sides keep one encoder open for the whole benchmark and encode the next 30 pictures
// of a synthetic clip per run, at the system sender's settings (the wrapper's record), so
// both spend the same rate control and reference work.
#include <benchmark/benchmark.h>

#include <x264.h>

#include <memory>
#include <vector>

#include "ratio_to_reference.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder_internal.h"
#include "modules/video_coding/codecs/avcodec/src/av_encoder.h"
#include "test_support/x264_clip.h"

namespace {

// Prepares one clip per picture size, opens our encoder and a bare x264 encoder on matching
// parameters, and gives RunAlternately one timed loop for each. The parameters flow from
// BenchSettings through OpenBenchHandle into a handle, and AvcLibraryParam reads from that handle
// the block that BareX264 opens with. The wrapper benchmark can't take the block from its own
// encoder, so it opens a second handle for the purpose. Encoders and time counters live outside
// the loops, so each run continues the stream of the one before.
const int kAvcBenchPictures = 30;
const int kAvcBenchBitrate = 1200;

// Each entry of planes is a whole I420 picture without padding: Y, then U, then V. At 640x360 that
// is 345600 bytes, with U at offset 230400 and V at 288000.
struct BenchClip {
  int width, height;
  std::vector<std::vector<uint8_t>> planes;
};

// Returns the clip for a size, building it on first use, so both benchmarks share the same
// pictures. The clips are held by pointer because callers keep the returned reference, which must
// stay valid when the vector grows for another size.
const BenchClip& GetBenchClip(int width, int height) {
  static std::vector<std::unique_ptr<BenchClip>> clips;
  for (const auto& clip : clips) {
    if (clip->width == width && clip->height == height) return *clip;
  }
  std::unique_ptr<BenchClip> clip(new BenchClip{width, height, {}});
  for (int i = 0; i < kAvcBenchPictures; ++i) {
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 3 / 2);
    TavroRTC::test::FillSyntheticPicture(i, width, height, p.data(), width, p.data() + width * height,
                                         width / 2, p.data() + width * height * 5 / 4, width / 2);
    clip->planes.push_back(std::move(p));
  }
  clips.push_back(std::move(clip));
  return *clips.back();
}

// Fields not named here stay zero. The size, frame rate, maximum bitrate and maximum QP match the
// VideoCodec filled in by BM_AVEncoderEncode; change them together, or the wrapper is compared
// with an x264 set up differently.
AvcEncoderSettings BenchSettings(int width, int height) {
  AvcEncoderSettings s = {};
  s.usage = 257;
  s.contentMode = 512;
  s.frameRateMode = 768;
  s.denoiseState = 1537;
  s.maxBitrate = 2000;
  s.width = width;
  s.height = height;
  s.maxFrameRate = s.minFrameRate = 30;
  s.qpMax = 51;
  s.qpMin = 10;
  s.rcMethod = 2;
  return s;
}

// Bare x264 opened with the parameter block our handle gives the library.
struct BareX264 {
  x264_t* encoder = nullptr;
  // Works on a copy because the log level is changed to silence the library. If opening fails,
  // encoder stays null.
  explicit BareX264(const x264_param_t& param) {
    x264_param_t copy = param;
    copy.i_log_level = X264_LOG_NONE;
    encoder = x264_encoder_open(&copy);
  }
  ~BareX264() {
    if (encoder) x264_encoder_close(encoder);
  }
  // Encodes the clip once and drops the output. The caller owns pts, since the encoder stays open
  // between runs and x264 expects timestamps that keep rising: the first run uses 0 to 29, the
  // second starts at 30.
  tavro_bench::TimedRun Run(const BenchClip& clip, int64_t* pts) {
    const double seconds = tavro_bench::Seconds([&] {
      for (const auto& planes : clip.planes) {
        x264_picture_t in, out;
        // Sets the fields not filled in below, such as the picture type, to their defaults; in is
        // otherwise uninitialised.
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        // The cast is needed because x264's plane pointers are not const, though the library only
        // reads the input picture.
        in.img.plane[0] = const_cast<uint8_t*>(planes.data());
        in.img.plane[1] = in.img.plane[0] + clip.width * clip.height;
        in.img.plane[2] = in.img.plane[1] + clip.width * clip.height / 4;
        in.img.i_stride[0] = clip.width;
        in.img.i_stride[1] = in.img.i_stride[2] = clip.width / 2;
        in.i_pts = (*pts)++;
        x264_nal_t* nals;
        int count;
        x264_encoder_encode(encoder, &nals, &count, &in, &out);
      }
    });
    return {seconds, nullptr};
  }
};

// Opens a handle with the settings shared by both benchmarks. Returns null if initAvcEncoder
// fails; otherwise the caller must pass the handle to releaseAvcEncoder.
AvcEncoderHandle* OpenBenchHandle(int width, int height) {
  AvcEncoderSettings s = BenchSettings(width, height);
  AvcEncoderHandle* h = initAvcEncoder(&s);
  if (h == nullptr) return nullptr;
  const float zeros[2] = {0, 0};
  setAvcEncResizeInfo(h, zeros);
  setAvcEncKeyFrameInterval(h, 2);
  setAvcEncSpsId(h, 0);
  // The choice goes by picture area: 640x360 is 230400 pixels, below 921600, and takes 1027, while
  // 1280x720 reaches the limit and takes 1026.
  setAvcEncComplexity(h, width * height >= 1280 * 720 ? 1026 : 1027);
  setAvcEncRcParameters(h, kAvcBenchBitrate, 30);
  return h;
}

// Times the encoder functions directly. The handle is a raw pointer, so each exit after it is
// opened has to release it.
void BM_EncodeOneAvcFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const BenchClip& clip = GetBenchClip(width, height);
  AvcEncoderHandle* h = OpenBenchHandle(width, height);
  if (h == nullptr) {
    state.SkipWithError("initAvcEncoder failed");
    return;
  }
  // Room for an uncompressed picture plus 4 bytes, 345604 at 640x360; allocated once so that no
  // allocation for the output falls into the timed loop.
  std::vector<uint8_t> buffer(static_cast<size_t>(width) * height * 3 / 2 + 4);
  int64_t ms = 1000;
  // One picture first so that the handle's pending reopening is done.
  AvcEncoderPicture warm = {width, width / 2, width / 2, clip.planes[0].data(),
                            clip.planes[0].data() + width * height,
                            clip.planes[0].data() + width * height * 5 / 4, width, height, ms};
  encodeOneAvcFrame(h, &warm, buffer.data());
  // Read after the warm picture, so that the block comes from the handle as reopened rather than
  // as first initialised.
  x264_param_t param = TavroRTC::AvcLibraryParam(h);
  BareX264 bare(param);
  if (bare.encoder == nullptr) {
    releaseAvcEncoder(h);
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  int64_t pts = 0;
  tavro_bench::RunAlternately(
      state, clip.planes.size(),
      [&]() -> tavro_bench::TimedRun {
        const char* error = nullptr;
        const double seconds = tavro_bench::Seconds([&] {
          for (const auto& planes : clip.planes) {
            // About 30 pictures a second, in milliseconds. The warm picture had 1000, so the first
            // timed one gets 1033, and the count goes on across runs.
            ms += 33;
            AvcEncoderPicture p = {width, width / 2, width / 2, planes.data(),
                                   planes.data() + width * height,
                                   planes.data() + width * height * 5 / 4, width, height, ms};
            // Set again for each picture with unchanged values, so the cost of this call is part
            // of our time.
            setAvcEncRcParameters(h, kAvcBenchBitrate, 30);
            // A negative result marks the run as failed, but the loop goes on through the rest of
            // the clip.
            if (encodeOneAvcFrame(h, &p, buffer.data()) < 0) error = "encodeOneAvcFrame failed";
          }
        });
        return {seconds, error};
      },
      [&]() { return bare.Run(clip, &pts); });
  releaseAvcEncoder(h);
}
// The arguments arrive as range(0) and range(1). Manual time is used because one iteration runs
// both encoders.
BENCHMARK(BM_EncodeOneAvcFrame)->Args({640, 360})->Args({1280, 720})->UseManualTime()->Unit(benchmark::kMillisecond);

// Receives the wrapper's output and drops it, so delivery through the callback is timed but no
// consumer's work is.
class DiscardingCallback : public TavroRTC::EncodedImageCallback {
 public:
  int32_t Encoded(TavroRTC::EncodedImage&, const TavroRTC::CodecSpecificInfo*,
                  const TavroRTC::RTPFragmentationHeader*, uint32_t, int32_t) override {
    return 0;
  }
};

// Times the wrapper on frames built beforehand, so that filling them from the clip stays out of
// the figure. The same frame objects are encoded again in each run.
void BM_AVEncoderEncode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const BenchClip& clip = GetBenchClip(width, height);
  TavroRTC::AVEncoder encoder(0, nullptr);
  DiscardingCallback callback;
  TavroRTC::VideoCodec codec;
  codec.codecType = TavroRTC::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = kAvcBenchBitrate;
  codec.maxBitrate = 2000;
  codec.maxQp = 51;
  if (encoder.InitEncode(&codec, 1, 1200) != 0) {
    state.SkipWithError("InitEncode failed");
    return;
  }
  encoder.RegisterEncodeCompleteCallback(&callback);
  std::vector<std::unique_ptr<TavroRTC::I420VideoFrame>> frames;
  for (const auto& planes : clip.planes) {
    std::unique_ptr<TavroRTC::I420VideoFrame> frame(new TavroRTC::I420VideoFrame());
    const int y = width * height;
    // Sizes and offsets follow the clip's layout: at 640x360, y is 230400, each chroma plane has
    // 57600 bytes, and V starts at 288000.
    frame->CreateFrame(y, planes.data(), y / 4, planes.data() + y, y / 4, planes.data() + y * 5 / 4,
                       width, height, width, width / 2, width / 2);
    frames.push_back(std::move(frame));
  }
  encoder.Encode(*frames[0], nullptr, nullptr);  // opens the encoder
  // The same parameters as the wrapper's handle: a second handle opened the same way.
  AvcEncoderHandle* twin = OpenBenchHandle(width, height);
  if (twin == nullptr) {
    state.SkipWithError("initAvcEncoder failed");
    return;
  }
  // The twin just supplies the parameter block. It encodes nothing and is released before the
  // runs, so it takes no time from either side.
  BareX264 bare(TavroRTC::AvcLibraryParam(twin));
  releaseAvcEncoder(twin);
  int64_t pts = 0;
  tavro_bench::RunAlternately(
      state, frames.size(),
      [&]() -> tavro_bench::TimedRun {
        const char* error = nullptr;
        const double seconds = tavro_bench::Seconds([&] {
          for (const auto& frame : frames) {
            if (encoder.Encode(*frame, nullptr, nullptr) != 0) error = "Encode failed";
          }
        });
        return {seconds, error};
      },
      [&]() { return bare.Run(clip, &pts); });
}
BENCHMARK(BM_AVEncoderEncode)->Args({640, 360})->Args({1280, 720})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
