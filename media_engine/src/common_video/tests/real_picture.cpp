/*
 * Produces test pictures and reference conversions. DrawScene computes a repeatable pattern, and
 * DecodedPicture sends it through x264 and libavcodec in memory to add coding artefacts.
 * SwsArgbToI420 and SwsScaleI420 only set up planes and strides for SwsRun, which does the
 * libswscale work. The remaining functions make a packed colour picture, start the ffmpeg program
 * and move packed I420 frames to and from disk.
 */
#include "real_picture.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x264.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "common_video/libyuv/include/tavrortc_libyuv.h"

// RunFfmpeg hands this on so that the child process gets the same environment.
extern char** environ;

namespace TavroRTC {
namespace test {

// phase enters only the luma ramp. Tiles, disc, noise and chroma stay in place, so scenes of one
// size with different phases differ in luma alone.
void DrawScene(int width, int height, int phase, I420VideoFrame* frame) {
  frame->CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  uint32_t noise = 2024;
  const double cx = width * 0.6, cy = height * 0.45, r = height * 0.25;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->buffer(kYPlane) + y * frame->stride(kYPlane);
    for (int x = 0; x < width; ++x) {
      // The fixed seed makes the noise the same on every call, and unsigned arithmetic wraps by
      // definition. Bits 28..30 are used below because the low bits of such a generator repeat
      // after short periods.
      noise = noise * 1103515245u + 12345u;
      int v = 16 + ((x + phase) * 200) / width + ((y / 40) % 2) * 20;
      // Inverts the ramp at a third of its contrast in every fifth 64x48 tile, which gives sharp
      // edges. At the top left with phase 0, 16 becomes 235 - 16 / 3 = 230.
      if ((x / 64 + y / 48) % 5 == 0) v = 235 - v / 3;
      // The disc replaces what the two lines above computed with a sawtooth of 60..89, so it has
      // to come after them.
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) v = 60 + (x + y) % 30;
      v += static_cast<int>((noise >> 28) & 7) - 3;
      // The noise adds -3..4 and a large phase can lift the ramp past 255; without the clamp the
      // cast would wrap bright pixels to dark ones.
      row[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    uint8_t* u = frame->buffer(kUPlane) + y * frame->stride(kUPlane);
    uint8_t* v = frame->buffer(kVPlane) + y * frame->stride(kVPlane);
    for (int x = 0; x < (width + 1) / 2; ++x) {
      u[x] = static_cast<uint8_t>(64 + (x * 128) / ((width + 1) / 2));
      v[x] = static_cast<uint8_t>(192 - (y * 128) / ((height + 1) / 2));
    }
  }
}

// Encodes a single frame and decodes it again. frame is touched only once the decoder has
// delivered a YUV420P picture, so it keeps its content when an earlier step fails.
bool DecodedPicture(int width, int height, I420VideoFrame* frame) {
  x264_param_t param;
  x264_param_default_preset(&param, "medium", "zerolatency");
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_threads = 1;
  // Start codes and repeated headers put the parameter sets into the stream itself, so the decoder
  // can be opened without extradata.
  param.b_annexb = 1;
  param.b_repeat_headers = 1;
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = 18;
  param.i_log_level = X264_LOG_NONE;
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) return false;
  I420VideoFrame scene;
  DrawScene(width, height, 0, &scene);
  x264_picture_t picture;
  // This allocates no planes. The picture borrows those of scene, which must stay alive until
  // encoding is done.
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_I420;
  picture.img.i_plane = 3;
  for (int p = 0; p < 3; ++p) {
    picture.img.plane[p] = scene.buffer(static_cast<PlaneType>(p));
    picture.img.i_stride[p] = scene.stride(static_cast<PlaneType>(p));
  }
  std::vector<uint8_t> stream;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(encoder, &nals, &count, &picture, &out);
  // Size 0 means the encoder is holding the frame back, and a null picture asks for it. A negative
  // size is an error; it ends the loop and leaves stream empty.
  while (size == 0 && x264_encoder_delayed_frames(encoder) > 0) {
    size = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
  }
  // x264 places the payloads of one call one after another, so size bytes from the first cover
  // them all. The encoder owns that memory, so the copy must come before the close.
  if (size > 0) stream.assign(nals[0].p_payload, nals[0].p_payload + size);
  x264_encoder_close(encoder);
  if (stream.empty()) return false;

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* decoded = av_frame_alloc();
  bool ok = ctx != nullptr && avcodec_open2(ctx, codec, nullptr) == 0;
  if (ok) {
    packet->data = stream.data();
    packet->size = static_cast<int>(stream.size());
    // The null packet starts draining, so the decoder hands out its only frame without waiting for
    // more input.
    ok = avcodec_send_packet(ctx, packet) == 0 && avcodec_send_packet(ctx, nullptr) == 0 &&
         avcodec_receive_frame(ctx, decoded) == 0 && decoded->format == AV_PIX_FMT_YUV420P;
  }
  if (ok) {
    ok = frame->CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2) == 0;
    for (int p = 0; ok && p < 3; ++p) {
      const int w = p == 0 ? width : (width + 1) / 2;
      const int h = p == 0 ? height : (height + 1) / 2;
      for (int y = 0; y < h; ++y) {
        // Copied row by row because the decoder's linesize and the frame's stride can differ.
        memcpy(frame->buffer(static_cast<PlaneType>(p)) + y * frame->stride(static_cast<PlaneType>(p)),
               decoded->data[p] + y * decoded->linesize[p], w);
      }
    }
  }
  // Success and failure both pass here. The free functions accept a pointer to null, which ctx is
  // when no decoder was found.
  av_frame_free(&decoded);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return ok;
}

std::vector<uint8_t> ArgbScene(int width, int height) {
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &argb[(static_cast<size_t>(y) * width + x) * 4];
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      px[0] = static_cast<uint8_t>(255 * fx);                                    // B
      // The sine lies within -1..1, so the result stays within 0..255 and fits the cast.
      px[1] = static_cast<uint8_t>(127.5 + 127.5 * std::sin(6.0 * fx + 4.0 * fy));  // G
      px[2] = static_cast<uint8_t>(255 * fy);                                    // R
      px[3] = 255;
    }
  }
  return argb;
}

namespace {
bool SwsRun(AVPixelFormat src_format, const uint8_t* const src[4], const int src_stride[4],
            int width, int height, int dst_width, int dst_height, int flags,
            I420VideoFrame* out) {
  SwsContext* sws = sws_getContext(width, height, src_format, dst_width, dst_height,
                                   AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
  if (sws == nullptr) return false;
  // Limited-range BT.601 on both sides.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  // Brightness 0 with contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point,
  // leaves the levels unadjusted.
  sws_setColorspaceDetails(sws, coefficients, 0, coefficients, 0, 0, 1 << 16, 1 << 16);
  out->CreateEmptyFrame(dst_width, dst_height, dst_width, (dst_width + 1) / 2,
                        (dst_width + 1) / 2);
  uint8_t* dst[4] = {out->buffer(kYPlane), out->buffer(kUPlane), out->buffer(kVPlane), nullptr};
  int dst_stride[4] = {out->stride(kYPlane), out->stride(kUPlane), out->stride(kVPlane), 0};
  const int rows = sws_scale(sws, src, src_stride, 0, height, dst, dst_stride);
  sws_freeContext(sws);
  return rows == dst_height;
}
}  // namespace

bool SwsArgbToI420(const uint8_t* argb, int width, int height, I420VideoFrame* out) {
  const uint8_t* src[4] = {argb, nullptr, nullptr, nullptr};
  const int stride[4] = {width * 4, 0, 0, 0};
  // FFmpeg names this format by byte order in memory, so libyuv's ARGB is BGRA here. The sizes are
  // equal, so only colour format and chroma resolution change.
  return SwsRun(AV_PIX_FMT_BGRA, src, stride, width, height, width, height,
                SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, out);
}

bool SwsScaleI420(const I420VideoFrame& in, int dst_width, int dst_height, int flags,
                  I420VideoFrame* out) {
  const uint8_t* src[4] = {in.buffer(kYPlane), in.buffer(kUPlane), in.buffer(kVPlane), nullptr};
  const int stride[4] = {in.stride(kYPlane), in.stride(kUPlane), in.stride(kVPlane), 0};
  return SwsRun(AV_PIX_FMT_YUV420P, src, stride, in.width(), in.height(), dst_width,
                dst_height, flags, out);
}

// A build can define the macro to name the program; otherwise posix_spawnp searches PATH for the
// bare name.
std::string FfmpegPath() {
#ifdef TAVRO_FFMPEG_PROGRAM
  return TAVRO_FFMPEG_PROGRAM;
#else
  return "ffmpeg";
#endif
}

bool RunFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {FfmpegPath(), "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so all must be complete by now; a later insertion could
  // move them.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteI420(const std::string& path, const I420VideoFrame& frame) {
  std::vector<uint8_t> bytes(CalcBufferSize(kI420, frame.width(), frame.height()));
  // Runs before the file is opened, so an empty frame does not truncate an existing file.
  if (ExtractBuffer(frame, static_cast<int>(bytes.size()), bytes.data()) < 0) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool ReadI420(const std::string& path, int width, int height, I420VideoFrame* frame) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(CalcBufferSize(kI420, width, height));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A missing or short file is refused before frame is touched. Bytes after the first picture are
  // ignored.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return false;
  const int half_width = (width + 1) / 2, half_height = (height + 1) / 2;
  // For 5x3 the planes start at bytes 0, 15 and 21, and the data ends at 27.
  const uint8_t* y = bytes.data();
  const uint8_t* u = y + width * height;
  const uint8_t* v = u + half_width * half_height;
  // Packed rows: strides equal to the widths (rounded by the frame when needed).
  if (frame->CreateEmptyFrame(width, height, width, half_width, half_width) != 0) return false;
  const struct {
    PlaneType type;
    const uint8_t* src;
    int w, h;
  } planes[] = {{kYPlane, y, width, height}, {kUPlane, u, half_width, half_height},
                {kVPlane, v, half_width, half_height}};
  for (const auto& p : planes) {
    for (int row = 0; row < p.h; ++row) {
      memcpy(frame->buffer(p.type) + row * frame->stride(p.type), p.src + row * p.w, p.w);
    }
  }
  return true;
}

}  // namespace test
}  // namespace TavroRTC
