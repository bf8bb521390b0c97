#include "corvane/aac_encoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace tavro {
namespace recording {

struct aac_encoder {
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int channels = 0;
  int sample_rate = 0;
  int64_t next_pts = 0;
  // Interleaved samples not yet making up a whole frame.
  std::vector<int16_t> fifo;
  size_t fifo_frames = 0;  // samples per channel in fifo
};

namespace {

const int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};

int sampling_index(int rate) {
  for (int i = 0; i < static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0])); ++i) {
    if (kSampleRates[i] == rate) return i;
  }
  return -1;
}

void release_codec(aac_encoder* h) {
  avcodec_free_context(&h->ctx);
  av_frame_free(&h->frame);
  av_packet_free(&h->packet);
  h->fifo.clear();
  h->fifo_frames = 0;
  h->channels = 0;
}

// Converts one frame of interleaved int16 from the front of the FIFO into the
// encoder's planar float frame and sends it.
int send_fifo_frame(aac_encoder* h, int samples = kAacFrameLength) {
  if (av_frame_make_writable(h->frame) < 0) return -1;
  const int16_t* in = h->fifo.data();
  for (int c = 0; c < h->channels; ++c) {
    float* plane = reinterpret_cast<float*>(h->frame->data[c]);
    for (int i = 0; i < samples; ++i) {
      plane[i] = static_cast<float>(in[i * h->channels + c]) * (1.0f / 32768.0f);
    }
  }
  h->frame->pts = h->next_pts;
  h->next_pts += samples;
  const size_t used = static_cast<size_t>(samples) * h->channels;
  std::memmove(h->fifo.data(), h->fifo.data() + used,
               (h->fifo_frames * h->channels - used) * sizeof(int16_t));
  h->fifo_frames -= static_cast<size_t>(samples);
  return avcodec_send_frame(h->ctx, h->frame) < 0 ? -1 : 0;
}

}  // namespace

int writeAdtsHeader(uint8_t* out, int sample_rate, int channels, int payload_size) {
  const int index = sampling_index(sample_rate);
  const int frame_length = payload_size + kAdtsHeaderSize;
  if (index < 0 || channels < 1 || channels > 7 || payload_size < 0 || frame_length > 0x1FFF) {
    return -1;
  }
  const int profile = 1;  // AAC-LC: audio object type 2, minus one
  out[0] = 0xFF;
  out[1] = 0xF1;  // sync, MPEG-4, layer 0, no CRC
  out[2] = static_cast<uint8_t>((profile << 6) | (index << 2) | ((channels >> 2) & 1));
  out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frame_length >> 11) & 3));
  out[4] = static_cast<uint8_t>((frame_length >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F);  // buffer fullness 0x7FF
  out[6] = 0xFC;                                                     // one raw data block
  return 0;
}

int openAacEncoder(aac_encoder** handle) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  // FFmpeg's own encoder, not whatever else may be registered for AAC.
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return -1;
  aac_encoder* h = new aac_encoder;
  h->codec = codec;
  *handle = h;
  return 0;
}

int initAacEncoder(aac_encoder* h, int sample_rate, int channel_mode, int bit_rate,
                   aac_encoder_info* info) {
  if (h == nullptr || info == nullptr) return -1;
  release_codec(h);
  if ((channel_mode != 1 && channel_mode != 2) || sampling_index(sample_rate) < 0 ||
      bit_rate <= 0) {
    return -1;
  }
  h->ctx = avcodec_alloc_context3(h->codec);
  h->frame = av_frame_alloc();
  h->packet = av_packet_alloc();
  if (h->ctx == nullptr || h->frame == nullptr || h->packet == nullptr) {
    release_codec(h);
    return -1;
  }
  h->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  h->ctx->sample_rate = sample_rate;
  av_channel_layout_default(&h->ctx->ch_layout, channel_mode);
  h->ctx->bit_rate = bit_rate;
  h->ctx->profile = FF_PROFILE_AAC_LOW;
  h->ctx->time_base = AVRational{1, sample_rate};
  // The encoder's default quantiser search (two loops) costs about four times the constant
  // quantiser one on speech (some 19 against 4.4 ms of CPU per second at 48 kbit/s mono), most of
  // what a recorded user costs. Against the input, speech comes out as close (signal to distortion
  // 56 against 35 dB) and a full-band mix of tones and noise a little less (30 against 34 dB).
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", "fast", 0);
  const int opened = avcodec_open2(h->ctx, h->codec, &options);
  av_dict_free(&options);
  if (opened < 0 || h->ctx->frame_size != kAacFrameLength || h->ctx->extradata_size < 2) {
    release_codec(h);
    return -1;
  }
  h->frame->nb_samples = kAacFrameLength;
  h->frame->format = AV_SAMPLE_FMT_FLTP;
  h->frame->sample_rate = sample_rate;
  if (av_channel_layout_copy(&h->frame->ch_layout, &h->ctx->ch_layout) < 0 ||
      av_frame_get_buffer(h->frame, 0) < 0) {
    release_codec(h);
    return -1;
  }
  h->channels = channel_mode;
  h->sample_rate = sample_rate;
  h->next_pts = 0;
  h->fifo.assign(static_cast<size_t>(kAacFrameLength + kAacMaxInputSamples) * channel_mode, 0);
  h->fifo_frames = 0;

  std::memset(info, 0, sizeof(*info));
  const size_t conf = std::min<size_t>(sizeof(info->confBuf), h->ctx->extradata_size);
  std::memcpy(info->confBuf, h->ctx->extradata, conf);
  info->confSize = static_cast<uint32_t>(conf);
  info->frameLength = kAacFrameLength;
  // An AAC frame carries at most 6144 bits per channel.
  info->maxOutBufBytes = static_cast<uint32_t>(6144 / 8 * channel_mode + kAdtsHeaderSize);
  info->inputChannels = static_cast<uint32_t>(channel_mode);
  return 0;
}

int initAacEncoderPreset(aac_encoder* h, int preset, aac_encoder_info* info) {
  int bit_rate = 48000, mode = 1, rate = 48000;
  switch (preset) {
    case 74: bit_rate = 64000; mode = 2; rate = 48000; break;
    case 75: bit_rate = 48000; mode = 1; rate = 48000; break;
    case 76: bit_rate = 48000; mode = 1; rate = 48000; break;
    case 77: bit_rate = 32000; mode = 1; rate = 32000; break;
    case 78: bit_rate = 32000; mode = 2; rate = 48000; break;
    case 79: bit_rate = 24000; mode = 1; rate = 32000; break;
    default: break;
  }
  return initAacEncoder(h, rate, mode, bit_rate, info);
}

// Moves the packets the encoder has ready into `out` behind `*written`;
// false on an error or when they do not fit in `limit`.
bool receive_packets(aac_encoder* h, uint8_t* out, int limit, int* written) {
  for (;;) {
    const int r = avcodec_receive_packet(h->ctx, h->packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    const int frame_bytes = h->packet->size + kAdtsHeaderSize;
    if (*written + frame_bytes > limit ||
        writeAdtsHeader(out + *written, h->sample_rate, h->channels, h->packet->size) < 0) {
      av_packet_unref(h->packet);
      return false;
    }
    std::memcpy(out + *written + kAdtsHeaderSize, h->packet->data, h->packet->size);
    *written += frame_bytes;
    av_packet_unref(h->packet);
  }
}

int encodeAacFrame(aac_encoder* h, const int16_t* samples, int count, uint8_t* out,
                   int out_capacity) {
  if (h == nullptr || h->ctx == nullptr || count < 0 || count > kAacMaxInputSamples ||
      (count > 0 && samples == nullptr) || out == nullptr || count % h->channels != 0) {
    return -1;
  }
  std::memcpy(h->fifo.data() + h->fifo_frames * h->channels, samples,
              static_cast<size_t>(count) * sizeof(int16_t));
  h->fifo_frames += static_cast<size_t>(count / h->channels);

  const int limit = std::min(count * 2, out_capacity);
  int written = 0;
  while (h->fifo_frames >= static_cast<size_t>(kAacFrameLength)) {
    if (send_fifo_frame(h) < 0) return -1;
    if (!receive_packets(h, out, limit, &written)) return -1;
  }
  return written;
}

int flushAacEncoder(aac_encoder* h, uint8_t* out, int out_capacity) {
  if (h == nullptr || h->ctx == nullptr || out == nullptr || out_capacity < 0) return -1;
  int written = 0;
  if (h->fifo_frames > 0) {
    // The encoder takes a shorter last frame.
    h->frame->nb_samples = static_cast<int>(h->fifo_frames);
    if (send_fifo_frame(h, static_cast<int>(h->fifo_frames)) < 0 ||
        !receive_packets(h, out, out_capacity, &written)) {
      release_codec(h);
      return -1;
    }
  }
  const bool drained =
      avcodec_send_frame(h->ctx, nullptr) >= 0 && receive_packets(h, out, out_capacity, &written);
  // A drained encoder takes nothing more.
  release_codec(h);
  return drained ? written : -1;
}

int closeAacEncoder(aac_encoder* h) {
  if (h == nullptr) return 0;
  release_codec(h);
  delete h;
  return 0;
}

}  // namespace recording
}  // namespace tavro
