/*
 * Drives libavcodec and libswresample over in-memory vectors. Encoding and decoding follow one
 * pattern: open a codec by name, send one input, drain the output it has ready, and after the last
 * input send null so that delayed output comes out too. Decoded frames pass through a shared
 * template that interleaves the samples and leaves the conversion to a callable from the public
 * function. Failed setup and send calls throw, and a small owner struct releases the FFmpeg
 * objects on the way out.
 */
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace codec_test {
namespace {

// Owns the three FFmpeg objects for one run, so an exception from Check releases them. The free
// functions accept a pointer to null, which covers a context that was not yet allocated.
struct CodecContext {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  ~CodecContext() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("ffmpeg: " + what);
}

// Full scale is 32768: 0.5 becomes 16384, -1.0 becomes -32768, and 1.0 would be 32768 and is
// clamped to 32767. The clamp comes before the cast because converting an out-of-range float to an
// integer is undefined.
int16_t Saturate(float v) {
  const float s = std::nearbyint(v * 32768.0f);
  return static_cast<int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

// Appends one frame in interleaved order. Planar formats keep one plane per channel, packed ones
// put all channels in plane 0: for stereo, sample 3 of channel 1 is data[1][3] when planar and
// data[0][7] when packed. The flag given to convert says whether the value is an unscaled int16.
template <typename Sample, typename Convert>
void Collect(const AVFrame* f, int channels, std::vector<Sample>* out, Convert convert) {
  const AVSampleFormat fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  for (int i = 0; i < f->nb_samples; i++) {
    for (int c = 0; c < channels; c++) {
      const int plane = planar ? c : 0;
      const int index = planar ? i : i * channels + c;
      switch (fmt) {
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
          // The converters take a float, which holds every int16 value exactly, so nothing is lost
          // on the way.
          out->push_back(convert(reinterpret_cast<const int16_t*>(f->data[plane])[index], true));
          break;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
          out->push_back(convert(reinterpret_cast<const float*>(f->data[plane])[index], false));
          break;
        default:
          throw std::runtime_error("ffmpeg: unexpected decoder sample format");
      }
    }
  }
}

template <typename Sample, typename Convert>
std::vector<Sample> Decode(const std::string& decoder, int rate, int channels,
                           const std::vector<std::vector<uint8_t>>& packets,
                           int bits_per_coded_sample, Convert convert) {
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder.c_str());
  Check(codec != nullptr, "no decoder " + decoder);
  CodecContext c;
  c.ctx = avcodec_alloc_context3(codec);
  // The packets come without a container, so the rate, channel layout and sample width must be on
  // the context before it is opened.
  c.ctx->sample_rate = rate;
  av_channel_layout_default(&c.ctx->ch_layout, channels);
  c.ctx->bits_per_coded_sample = bits_per_coded_sample;
  Check(avcodec_open2(c.ctx, codec, nullptr) == 0, "cannot open " + decoder);
  std::vector<Sample> out;
  auto drain = [&]() {
    while (avcodec_receive_frame(c.ctx, c.frame) == 0) {
      Collect(c.frame, channels, &out, convert);
      av_frame_unref(c.frame);
    }
  };
  for (const auto& p : packets) {
    // FFmpeg allocates the packet's data itself, with the zeroed padding that decoders may read
    // beyond the end; the caller's vector has no such padding.
    Check(av_new_packet(c.packet, static_cast<int>(p.size())) == 0, "packet");
    if (!p.empty()) std::memcpy(c.packet->data, p.data(), p.size());
    const int r = avcodec_send_packet(c.ctx, c.packet);
    av_packet_unref(c.packet);
    Check(r == 0, "send_packet to " + decoder);
    drain();
  }
  // A null packet puts the decoder in draining mode, and the drain after it collects the frames it
  // still held back.
  avcodec_send_packet(c.ctx, nullptr);
  drain();
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> FfEncode(const std::string& encoder, int rate, int channels,
                                           const std::vector<int16_t>& pcm, int frame_size,
                                           int64_t bit_rate) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
  Check(codec != nullptr, "no encoder " + encoder);
  CodecContext c;
  c.ctx = avcodec_alloc_context3(codec);
  c.ctx->sample_rate = rate;
  av_channel_layout_default(&c.ctx->ch_layout, channels);
  // Takes the first format the encoder lists; the switch below handles s16, flt and fltp and
  // throws for others.
  c.ctx->sample_fmt = codec->sample_fmts[0];
  c.ctx->bit_rate = bit_rate;
  // Asks for bit-exact code paths, so that the reference packets are reproducible.
  c.ctx->flags |= AV_CODEC_FLAG_BITEXACT;
  Check(avcodec_open2(c.ctx, codec, nullptr) == 0, "cannot open " + encoder);
  // An encoder with a fixed frame length overrides the caller's; one that reports 0 accepts the
  // requested size.
  if (c.ctx->frame_size > 0) frame_size = c.ctx->frame_size;
  const AVSampleFormat fmt = c.ctx->sample_fmt;
  std::vector<std::vector<uint8_t>> packets;
  auto drain = [&]() {
    while (avcodec_receive_packet(c.ctx, c.packet) == 0) {
      packets.emplace_back(c.packet->data, c.packet->data + c.packet->size);
      av_packet_unref(c.packet);
    }
  };
  const size_t total = pcm.size() / channels;
  for (size_t pos = 0; pos < total; pos += frame_size) {
    // The last frame holds what is left: 1000 samples in frames of 320 go in as 320, 320, 320 and
    // 40.
    const int n = static_cast<int>(std::min<size_t>(frame_size, total - pos));
    c.frame->nb_samples = n;
    c.frame->format = fmt;
    c.frame->sample_rate = rate;
    av_channel_layout_copy(&c.frame->ch_layout, &c.ctx->ch_layout);
    // The buffer is sized from the sample count, format and layout, so those must be set first.
    // They are set again on each pass because the unref after sending resets the frame.
    Check(av_frame_get_buffer(c.frame, 0) == 0, "frame buffer");
    for (int i = 0; i < n; i++) {
      for (int ch = 0; ch < channels; ch++) {
        const int16_t s = pcm[(pos + i) * channels + ch];
        switch (fmt) {
          case AV_SAMPLE_FMT_S16:
            reinterpret_cast<int16_t*>(c.frame->data[0])[i * channels + ch] = s;
            break;
          case AV_SAMPLE_FMT_FLT:
            // Maps int16 to the range from -1.0 up to just below 1.0, the inverse of the scaling
            // in Saturate.
            reinterpret_cast<float*>(c.frame->data[0])[i * channels + ch] = s / 32768.0f;
            break;
          case AV_SAMPLE_FMT_FLTP:
            reinterpret_cast<float*>(c.frame->data[ch])[i] = s / 32768.0f;
            break;
          default:
            throw std::runtime_error("ffmpeg: unexpected encoder sample format");
        }
      }
    }
    Check(avcodec_send_frame(c.ctx, c.frame) == 0, "send_frame to " + encoder);
    av_frame_unref(c.frame);
    drain();
  }
  avcodec_send_frame(c.ctx, nullptr);
  drain();
  return packets;
}

std::vector<int16_t> FfDecode(const std::string& decoder, int rate, int channels,
                              const std::vector<std::vector<uint8_t>>& packets,
                              int bits_per_coded_sample) {
  return Decode<int16_t>(decoder, rate, channels, packets, bits_per_coded_sample,
                         [](float v, bool is_int) {
                           // Integer samples are already at full scale; sending them through
                           // Saturate would multiply them by 32768 and clip nearly all of them.
                           return is_int ? static_cast<int16_t>(v) : Saturate(v);
                         });
}

std::vector<float> FfDecodeFloat(const std::string& decoder, int rate, int channels,
                                 const std::vector<std::vector<uint8_t>>& packets) {
  return Decode<float>(decoder, rate, channels, packets, 0,
                       [](float v, bool is_int) { return is_int ? v / 32768.0f : v; });
}

std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& data, size_t packet_bytes) {
  std::vector<std::vector<uint8_t>> out;
  // Cuts 2500 bytes at 1000 into 1000, 1000 and 500. packet_bytes must be above zero for pos to
  // advance.
  for (size_t pos = 0; pos < data.size(); pos += packet_bytes)
    out.emplace_back(data.begin() + pos,
                     data.begin() + std::min(data.size(), pos + packet_bytes));
  return out;
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<int16_t> Resample(const std::vector<int16_t>& in, int from_rate, int to_rate,
                              int channels) {
  if (in.empty() || from_rate == to_rate) return in;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext* swr = nullptr;
  Check(swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, to_rate, &layout,
                            AV_SAMPLE_FMT_S16, from_rate, 0, nullptr) == 0 &&
            swr_init(swr) == 0,
        "swresample");
  const int in_frames = static_cast<int>(in.size() / channels);
  // Counted in samples per channel: the exact ratio rounded up, plus 256 of slack. 1000 input
  // samples from 16000 to 48000 Hz get room for 3256.
  const int capacity = static_cast<int>(
      av_rescale_rnd(in_frames, to_rate, from_rate, AV_ROUND_UP) + 256);
  std::vector<int16_t> out(static_cast<size_t>(capacity) * channels);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
  const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data());
  int got = swr_convert(swr, &dst, capacity, &src, in_frames);
  int total = got > 0 ? got : 0;
  uint8_t* tail = reinterpret_cast<uint8_t*>(out.data() + static_cast<size_t>(total) * channels);
  // Null input flushes the samples that the resampling filter still holds. They go right behind
  // the first batch, in the room that batch left.
  got = swr_convert(swr, &tail, capacity - total, nullptr, 0);
  if (got > 0) total += got;
  swr_free(&swr);
  // Drops the unused slack, leaving only samples that were really produced.
  out.resize(static_cast<size_t>(total) * channels);
  return out;
}

}  // namespace codec_test
