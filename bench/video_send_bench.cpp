// Cost per frame of the video sender's encode step (vcm::VideoSender::AddVideoFrame, which
// "VideoEncodeThread" calls for each queued frame, through the codec database's encoder to
// the transport) next to the bare library with the same settings on the same frames in the
// same run: H.264 at 1280x720 against x264_encoder_encode (target ratio 1.15), VP8 against
// vpx_codec_encode (target 1.05). The figure is the counter "ratio". The encode thread's 5 ms
// polling is not part of it: it bounds latency, not cost.
#include <benchmark/benchmark.h>

#include <x264.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <memory>
#include <vector>

#include "ratio_to_reference.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder_internal.h"
#include "modules/video_coding/codecs/avcodec/src/av_encoder.h"
#include "modules/video_coding/codecs/vp8/vp8_impl.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/source/video_coding_impl.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace {

// Encodes one set of synthetic frames through our video sender and through the bare x264 or libvpx
// encoder, timing both sides over the same pictures. Each benchmark sets the process-wide FEC
// frame mode first, then builds the frames, the sender and a twin encoder opened on the same codec
// settings. The twin is not timed; it supplies the parameters for opening the bare library.
// RunAlternately then gets two callbacks, each making one pass over the frames and returning its
// seconds and an error text. Encoder state and timestamps carry over from pass to pass on both
// sides.
const int kSendBenchFrames = 30;
const uint32_t kSendBenchKbps = 1500;

using TavroRTC::I420VideoFrame;

// Chroma strides are half the luma stride, 640 for a width of 1280, so the width has to be even.
// The frames are built once, outside the timed passes, and both sides read the same buffers.
std::vector<std::unique_ptr<I420VideoFrame>> SendBenchFrames(int width, int height) {
  std::vector<std::unique_ptr<I420VideoFrame>> frames;
  for (int i = 0; i < kSendBenchFrames; ++i) {
    std::unique_ptr<I420VideoFrame> frame(new I420VideoFrame());
    frame->CreateEmptyFrame(width, height, width, width / 2, width / 2);
    TavroRTC::test::FillSyntheticPicture(i, width, height, frame->buffer(TavroRTC::kYPlane), width,
                                         frame->buffer(TavroRTC::kUPlane), width / 2,
                                         frame->buffer(TavroRTC::kVPlane), width / 2);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Accepts and discards each encoded unit, so that no network cost enters the sender's time.
class NullTransport : public TavroRTC::VCMPacketizationCallback {
 public:
  int32_t SendData(TavroRTC::FrameType, uint8_t, uint32_t, int64_t, const uint8_t*, uint32_t,
                   const TavroRTC::RTPFragmentationHeader*, const TavroRTC::RTPVideoHeader*,
                   uint32_t, int32_t) override {
    ++units;
    return 0;
  }
  int units = 0;
};

// The defaults are filled in first because they write into the whole codec record; the size, frame
// rate and bitrates set afterwards must survive. Start and maximum bitrate are equal, so both
// sides begin at the ceiling of 1500.
TavroRTC::VideoCodec SendBenchCodec(TavroRTC::VideoCodecType type, int width, int height) {
  TavroRTC::VideoCodec codec;
  TavroRTC::VideoCodingModule::DefaultCodecSettings(type, &codec);
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = 30;
  codec.startBitrate = kSendBenchKbps;
  codec.maxBitrate = kSendBenchKbps;
  return codec;
}

// The sender's frames, 34 ms apart on the capture clock (never thinned by an input limiter).
struct SenderSide {
  explicit SenderSide(const TavroRTC::VideoCodec& codec)
      : sender(nullptr, 1, TavroRTC::Clock::GetSystemClock()) {
    sender.RegisterTransportCallback(&transport);
    ok = sender.RegisterSendCodec(&codec, 1, 1200) == 0;
  }
  tavro_bench::TimedRun Run(std::vector<std::unique_ptr<I420VideoFrame>>& frames) {
    const char* error = nullptr;
    const double seconds = tavro_bench::Seconds([&] {
      for (auto& frame : frames) {
        // The counter is a member, so time keeps rising across passes: the first frame is stamped
        // 1034 ms and 93060 in 90 kHz ticks, and a pass of 30 frames advances it by 1020 ms.
        // Restarting it per pass would send the sender's clock backwards.
        next += 34;
        frame->set_render_time_ms(next);
        frame->set_timestamp(static_cast<uint32_t>(next * 90));
        // A failure does not stop the loop; the pass still runs over the remaining frames and the
        // error is returned with its time.
        if (sender.AddVideoFrame(*frame, nullptr, nullptr) != 0) error = "AddVideoFrame failed";
      }
    });
    return {seconds, error};
  }
  // Declared before the sender, which is given its address, so the transport is built first and
  // destroyed last.
  NullTransport transport;
  TavroRTC::vcm::VideoSender sender;
  bool ok = false;
  int64_t next = 1000;
};

// The handle an AVEncoder opens, caught to read its library parameters.
AvcEncoderHandle* g_caughtHandle = nullptr;
// The hook is a plain function that can carry no state of its own, hence the global. The handle is
// passed on unchanged, so the twin works as it would with the normal init.
AvcEncoderHandle* CatchingInit(AvcEncoderSettings* settings) {
  g_caughtHandle = initAvcEncoder(settings);
  return g_caughtHandle;
}

// Gives the twin somewhere to deliver its one encoded frame, whose content is of no interest.
class DroppingCallback : public TavroRTC::EncodedImageCallback {
 public:
  int32_t Encoded(TavroRTC::EncodedImage&, const TavroRTC::CodecSpecificInfo*,
                  const TavroRTC::RTPFragmentationHeader*, uint32_t, int32_t) override {
    return 0;
  }
};

void BM_VideoSenderH264(benchmark::State& state) {
  const int width = 1280, height = 720;
  TavroRTC::SetVideoFecFrameMode(true);
  auto frames = SendBenchFrames(width, height);
  const TavroRTC::VideoCodec codec = SendBenchCodec(TavroRTC::kVideoCodecH264, width, height);
  SenderSide ours(codec);
  if (!ours.ok) {
    state.SkipWithError("RegisterSendCodec failed");
    return;
  }
  // An encoder of the sender's kind, opened on the same settings, gives the library parameters.
  TavroRTC::AvcEncoderFunctions functions = TavroRTC::DefaultAvcEncoderFunctions();
  functions.init = CatchingInit;
  TavroRTC::AVEncoder twin(0, nullptr, functions, nullptr);
  DroppingCallback dropping;
  twin.RegisterEncodeCompleteCallback(&dropping);
  // Evaluation stops at the first failure, so the handle is looked at after both the init and one
  // real encode have succeeded.
  if (twin.InitEncode(&codec, 1, 1200) != 0 || twin.Encode(*frames[0], nullptr, nullptr) != 0 ||
      g_caughtHandle == nullptr) {
    state.SkipWithError("twin encoder failed");
    return;
  }
  // This is a copy, so silencing the log affects the bare encoder and leaves the twin's settings
  // alone.
  x264_param_t param = TavroRTC::AvcLibraryParam(g_caughtHandle);
  param.i_log_level = X264_LOG_NONE;
  x264_t* bare = x264_encoder_open(&param);
  if (bare == nullptr) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  // Lives outside the passes because x264 needs rising timestamps: the first pass uses 0 to 29,
  // the next 30 to 59.
  int64_t pts = 0;
  tavro_bench::RunAlternately(
      state, frames.size(), [&]() { return ours.Run(frames); },
      [&]() -> tavro_bench::TimedRun {
        const double seconds = tavro_bench::Seconds([&] {
          for (auto& frame : frames) {
            x264_picture_t in, out;
            // Resets every field to the library's defaults, so it must come before the assignments
            // below. The planes point into our frame and nothing is allocated, hence there is no
            // matching clean call.
            x264_picture_init(&in);
            in.img.i_csp = X264_CSP_I420;
            in.img.i_plane = 3;
            for (int p = 0; p < 3; ++p) {
              const auto plane = static_cast<TavroRTC::PlaneType>(p);
              in.img.plane[p] = frame->buffer(plane);
              in.img.i_stride[p] = frame->stride(plane);
            }
            in.i_pts = pts++;
            x264_nal_t* nals;
            int count;
            x264_encoder_encode(bare, &nals, &count, &in, &out);
          }
        });
        return {seconds, nullptr};
      });
  x264_encoder_close(bare);
}
// Manual time makes the framework report the durations handed to it, not the wall time of the
// whole loop with both sides in it.
BENCHMARK(BM_VideoSenderH264)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_VideoSenderVp8(benchmark::State& state) {
  const int width = 1280, height = 720;
  // The standard mode: no input limiter on either side.
  TavroRTC::SetVideoFecFrameMode(false);
  auto frames = SendBenchFrames(width, height);
  const TavroRTC::VideoCodec codec = SendBenchCodec(TavroRTC::kVideoCodecVP8, width, height);
  SenderSide ours(codec);
  // Opened for its configuration and intra limit; it encodes nothing.
  TavroRTC::VP8EncoderImpl twin(false);
  if (!ours.ok || twin.InitEncode(&codec, 1, 1200) != 0) {
    // The mode outlives this function, so each way out after the switch to false has to set it
    // back to true.
    TavroRTC::SetVideoFecFrameMode(true);
    state.SkipWithError("RegisterSendCodec failed");
    return;
  }
  vpx_codec_enc_cfg_t cfg = twin.Config(0);
  vpx_codec_ctx_t bare;
  // With output partitions on, libvpx may return one frame as several packets, which is why the
  // loop below collects them.
  if (vpx_codec_enc_init(&bare, vpx_codec_vp8_cx(), &cfg, VPX_CODEC_USE_OUTPUT_PARTITION) !=
      VPX_CODEC_OK) {
    TavroRTC::SetVideoFecFrameMode(true);
    state.SkipWithError("vpx_codec_enc_init failed");
    return;
  }
  // The controls need an initialised context and must precede the first encode. Denoising and the
  // intra limit are taken from the codec settings and the twin; the other three are literals and
  // do not follow a change on the sender's side.
  vpx_codec_control(&bare, VP8E_SET_STATIC_THRESHOLD, 1);
  vpx_codec_control(&bare, VP8E_SET_CPUUSED, -6);
  vpx_codec_control(&bare, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
  vpx_codec_control(&bare, VP8E_SET_NOISE_SENSITIVITY, codec.codecSpecific.VP8.denoisingEnabled ? 1 : 0);
  vpx_codec_control(&bare, VP8E_SET_MAX_INTRA_BITRATE_PCT, static_cast<unsigned int>(twin.MaxIntraTarget()));
  int64_t pts = 0;
  std::vector<uint8_t> sink;
  tavro_bench::RunAlternately(
      state, frames.size(), [&]() { return ours.Run(frames); },
      [&]() -> tavro_bench::TimedRun {
        const double seconds = tavro_bench::Seconds([&] {
          for (auto& frame : frames) {
            vpx_image_t image;
            // Wrapping copies no pixels, but it derives the chroma planes as if they followed luma
            // in one block. The frame keeps separate planes, so pointers and strides are
            // overwritten below.
            vpx_img_wrap(&image, VPX_IMG_FMT_I420, width, height, 1, frame->buffer(TavroRTC::kYPlane));
            image.planes[1] = frame->buffer(TavroRTC::kUPlane);
            image.planes[2] = frame->buffer(TavroRTC::kVPlane);
            image.stride[0] = frame->stride(TavroRTC::kYPlane);
            image.stride[1] = frame->stride(TavroRTC::kUPlane);
            image.stride[2] = frame->stride(TavroRTC::kVPlane);
            vpx_codec_encode(&bare, &image, pts, 3000, TavroRTC::DefaultTemporalLayers::FlagsOfUpdateCode(12),
                             VPX_DL_REALTIME);
            // The step equals the duration passed to the encoder, so frames follow each other
            // without gap or overlap, also from one pass to the next.
            pts += 3000;
            vpx_codec_iter_t iter = nullptr;
            const vpx_codec_cx_pkt_t* packet;
            // Keeps the capacity, so later frames seldom allocate. The sink holds the bytes of one
            // frame at a time.
            sink.clear();
            while ((packet = vpx_codec_get_cx_data(&bare, &iter)) != nullptr) {
              if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
              const uint8_t* data = static_cast<const uint8_t*>(packet->data.frame.buf);
              sink.insert(sink.end(), data, data + packet->data.frame.sz);
            }
          }
        });
        return {seconds, nullptr};
      });
  vpx_codec_destroy(&bare);
  TavroRTC::SetVideoFecFrameMode(true);
}
BENCHMARK(BM_VideoSenderVp8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
