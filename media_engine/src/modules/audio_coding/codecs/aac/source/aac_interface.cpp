// The AAC codec interface over libavcodec's native AAC encoder and decoder (send/receive API).
#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

constexpr int kAccessUnitSamples = 1024;  // per channel, AAC-LC
// Queued input beyond this many access units is refused: each call returns at most one unit,
// so a caller handing more than 1024 samples per channel per call would grow the queue forever.
constexpr size_t kMaxQueuedAccessUnits = 16;

// ADTS sampling-frequency indices (ISO/IEC 14496-3, Table 1.18).
constexpr int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                              22050, 16000, 12000, 11025, 8000,  7350};

int AdtsRateIndex(int rate) {
  for (int i = 0; i < static_cast<int>(sizeof(kAdtsRates) / sizeof(kAdtsRates[0])); i++)
    if (kAdtsRates[i] == rate) return i;
  return -1;
}

int16_t SaturateToInt16(float v) {
  const long s = std::lrintf(v * 32768.0f);
  return static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

// FFmpeg's planar float samples to interleaved int16, rounded to nearest and saturated: one
// channel as it is, two interleaved, or two mixed down to their mean.
void ConvertToInt16(const float* left, const float* right, int channels, bool mix, int n,
                    int16_t* out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(32768.0f);
  const __m128 half_scale = _mm_set1_ps(16384.0f);
  const __m128 high = _mm_set1_ps(32767.0f);
  const __m128 low = _mm_set1_ps(-32768.0f);
  // Clamped in float first: out-of-range conversions would give the int32 minimum.
  auto to_int = [&](__m128 v) { return _mm_cvtps_epi32(_mm_max_ps(_mm_min_ps(v, high), low)); };
  if (channels == 1 || mix) {
    for (; i + 8 <= n; i += 8) {
      __m128 a = _mm_loadu_ps(left + i), b = _mm_loadu_ps(left + i + 4);
      if (channels == 2) {
        a = _mm_mul_ps(_mm_add_ps(a, _mm_loadu_ps(right + i)), half_scale);
        b = _mm_mul_ps(_mm_add_ps(b, _mm_loadu_ps(right + i + 4)), half_scale);
      } else {
        a = _mm_mul_ps(a, scale);
        b = _mm_mul_ps(b, scale);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(to_int(a), to_int(b)));
    }
  } else {
    for (; i + 4 <= n; i += 4) {
      const __m128i l = to_int(_mm_mul_ps(_mm_loadu_ps(left + i), scale));
      const __m128i r = to_int(_mm_mul_ps(_mm_loadu_ps(right + i), scale));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                       _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r)));
    }
  }
#endif
  for (; i < n; i++) {
    if (channels == 1) {
      out[i] = SaturateToInt16(left[i]);
    } else if (mix) {
      out[i] = SaturateToInt16(0.5f * (left[i] + right[i]));
    } else {
      out[2 * i] = SaturateToInt16(left[i]);
      out[2 * i + 1] = SaturateToInt16(right[i]);
    }
  }
}

}  // namespace

struct TavroRtcAacEncInst {
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int32_t bitrate = 0;
  int64_t default_bit_rate = 0;  // what the encoder chose for bitrate 0 at the last init
  int channels = 0;
  int object_type = 0;
  int rate_index = -1;
  int64_t next_pts = 0;
  std::vector<int16_t> input;              // interleaved, not yet handed to the encoder
  std::deque<std::vector<uint8_t>> units;  // finished access units with their headers
};

struct TavroRtcAacDecInst {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  bool adts = true;
  bool mono = false;
};

namespace {

void CloseEncoder(AACEncInst* inst) {
  avcodec_free_context(&inst->ctx);
  inst->input.clear();
  inst->units.clear();
}

// 7-byte ADTS header without CRC for an access unit of payload_bytes.
void WriteAdtsHeader(const AACEncInst* inst, size_t payload_bytes, uint8_t* h) {
  const size_t frame_length = payload_bytes + AAC_ADTS_HEADER_BYTES;
  const int profile = inst->object_type - 1;
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  h[2] = static_cast<uint8_t>((profile << 6) | (inst->rate_index << 2) | (inst->channels >> 2));
  h[3] = static_cast<uint8_t>(((inst->channels & 3) << 6) | (frame_length >> 11));
  h[4] = static_cast<uint8_t>((frame_length >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: VBR
  h[6] = 0xFC;                                                     // one raw data block
}

// Collects the packets the encoder has finished. Returns false on an encoder error.
bool DrainEncoder(AACEncInst* inst) {
  for (;;) {
    const int r = avcodec_receive_packet(inst->ctx, inst->packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) return false;
    std::vector<uint8_t> unit(AAC_ADTS_HEADER_BYTES + inst->packet->size);
    WriteAdtsHeader(inst, inst->packet->size, unit.data());
    std::memcpy(unit.data() + AAC_ADTS_HEADER_BYTES, inst->packet->data, inst->packet->size);
    av_packet_unref(inst->packet);
    inst->units.push_back(std::move(unit));
  }
}

}  // namespace

extern "C" {

int16_t TavroRtcFDKAAC_CreateEncoder(AACEncInst** inst, int32_t bitrate) {
  if (inst == nullptr) return -1;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return -1;
  AACEncInst* state = new (std::nothrow) AACEncInst;
  if (state == nullptr) return -1;
  state->codec = codec;
  state->bitrate = bitrate;
  state->frame = av_frame_alloc();
  state->packet = av_packet_alloc();
  if (state->frame == nullptr || state->packet == nullptr) {
    TavroRtcFDKAAC_FreeEncoder(state);
    return -1;
  }
  *inst = state;
  return 0;
}

int16_t TavroRtcFDKAAC_EncoderInit(AACEncInst* inst, int16_t audio_object_type,
                                   int32_t sample_rate, int16_t channel_mode) {
  if (inst == nullptr) return -1;
  CloseEncoder(inst);
  const int rate_index = AdtsRateIndex(sample_rate);
  if (audio_object_type != AAC_OBJECT_TYPE_LC || rate_index < 0 ||
      (channel_mode != 1 && channel_mode != 2))
    return -1;
  inst->ctx = avcodec_alloc_context3(inst->codec);
  if (inst->ctx == nullptr) return -1;
  inst->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  inst->ctx->sample_rate = sample_rate;
  av_channel_layout_default(&inst->ctx->ch_layout, channel_mode);
  inst->ctx->bit_rate = inst->bitrate;
  inst->ctx->profile = FF_PROFILE_AAC_LOW;
  if (avcodec_open2(inst->ctx, inst->codec, nullptr) < 0 ||
      inst->ctx->frame_size != kAccessUnitSamples) {
    CloseEncoder(inst);
    return -1;
  }
  // Opened with 0 the encoder writes its own choice into the context; otherwise FFmpeg 5.1's
  // aac chooses 69000 bit/s for one channel and 128000 for a pair.
  inst->default_bit_rate =
      inst->bitrate == 0 ? inst->ctx->bit_rate : (channel_mode == 2 ? 128000 : 69000);
  inst->channels = channel_mode;
  inst->object_type = audio_object_type;
  inst->rate_index = rate_index;
  inst->next_pts = 0;
  return 0;
}

int16_t TavroRtcFDKAAC_SetEncoderBitrate(AACEncInst* inst, int32_t bitrate) {
  if (inst == nullptr) return -1;
  inst->bitrate = bitrate;
  // FFmpeg's encoder sizes each frame from the context's bitrate, read on every frame: 0 there
  // would starve it, so 0 restores the default it chose at init.
  if (inst->ctx != nullptr) inst->ctx->bit_rate = bitrate > 0 ? bitrate : inst->default_bit_rate;
  return 0;
}

int16_t TavroRtcFDKAAC_Encode(AACEncInst* inst, const int16_t* pcm, int16_t samples,
                              int16_t ignored, uint8_t* output) {
  (void)ignored;
  if (inst == nullptr || inst->ctx == nullptr || samples < 0) return -1;
  const size_t unit = static_cast<size_t>(kAccessUnitSamples) * inst->channels;
  if (inst->input.size() + samples > kMaxQueuedAccessUnits * unit) return -1;
  inst->input.insert(inst->input.end(), pcm, pcm + samples);

  size_t used = 0;
  while (inst->input.size() - used >= unit && inst->units.size() < kMaxQueuedAccessUnits) {
    AVFrame* f = inst->frame;
    av_frame_unref(f);
    f->nb_samples = kAccessUnitSamples;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = inst->ctx->sample_rate;
    f->pts = inst->next_pts;
    if (av_channel_layout_copy(&f->ch_layout, &inst->ctx->ch_layout) < 0 ||
        av_frame_get_buffer(f, 0) < 0)
      return -1;
    const int16_t* in = &inst->input[used];
    for (int c = 0; c < inst->channels; c++) {
      float* plane = reinterpret_cast<float*>(f->data[c]);
      for (int i = 0; i < kAccessUnitSamples; i++) plane[i] = in[i * inst->channels + c] / 32768.0f;
    }
    used += unit;
    inst->next_pts += kAccessUnitSamples;
    const int r = avcodec_send_frame(inst->ctx, f);
    av_frame_unref(f);
    if (r < 0 || !DrainEncoder(inst)) return -1;
  }
  inst->input.erase(inst->input.begin(), inst->input.begin() + used);

  if (inst->units.empty()) return 0;
  std::vector<uint8_t> next = std::move(inst->units.front());
  inst->units.pop_front();
  // The callers' buffers hold AAC_MAX_ENCODED_BYTES; a larger unit is dropped, not overrun.
  if (next.size() > AAC_MAX_ENCODED_BYTES) return -1;
  std::memcpy(output, next.data(), next.size());
  return static_cast<int16_t>(next.size());
}

int16_t TavroRtcFDKAAC_FreeEncoder(AACEncInst* inst) {
  if (inst == nullptr) return 0;
  CloseEncoder(inst);
  av_frame_free(&inst->frame);
  av_packet_free(&inst->packet);
  delete inst;
  return 0;
}

int16_t TavroRtcFDKAAC_CreateDecoder(AACDecInst** inst, int16_t adts) {
  if (inst == nullptr) return -1;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return -1;
  AACDecInst* state = new (std::nothrow) AACDecInst;
  if (state == nullptr) return -1;
  state->adts = adts != 0;
  state->ctx = avcodec_alloc_context3(codec);
  state->frame = av_frame_alloc();
  state->packet = av_packet_alloc();
  if (state->ctx == nullptr || state->frame == nullptr || state->packet == nullptr ||
      avcodec_open2(state->ctx, codec, nullptr) < 0) {
    TavroRtcFDKAAC_FreeDecoder(state);
    return -1;
  }
  *inst = state;
  return 0;
}

int16_t TavroRtcFDKAAC_DecoderInit(AACDecInst* inst, int16_t channels) {
  if (inst == nullptr) return -1;
  inst->mono = channels == 1;
  return 0;
}

int16_t TavroRtcFDKAAC_Decode(AACDecInst* inst, const uint8_t* payload, int16_t length,
                              int16_t* pcm, int16_t* speech_type) {
  if (inst == nullptr || payload == nullptr || length < 1 || length > AAC_MAX_PAYLOAD_BYTES)
    return -1;
  *speech_type = AAC_SPEECH_TYPE;
  if (!inst->adts) return -1;

  // The ADTS header bounds the access unit: a unit longer than the payload was truncated.
  if (length < AAC_ADTS_HEADER_BYTES || payload[0] != 0xFF || (payload[1] & 0xF6) != 0xF0)
    return -1;
  const int header_bytes = (payload[1] & 0x01) ? AAC_ADTS_HEADER_BYTES : AAC_ADTS_HEADER_BYTES + 2;
  const int frame_length = ((payload[3] & 0x03) << 11) | (payload[4] << 3) | (payload[5] >> 5);
  if (frame_length <= header_bytes || frame_length > length) return -1;

  // Not reference-counted: libavcodec copies the unit before it returns.
  inst->packet->data = const_cast<uint8_t*>(payload);
  inst->packet->size = frame_length;
  const int sent = avcodec_send_packet(inst->ctx, inst->packet);
  inst->packet->data = nullptr;
  inst->packet->size = 0;
  if (sent < 0) return -1;
  if (avcodec_receive_frame(inst->ctx, inst->frame) < 0) return -1;

  AVFrame* f = inst->frame;
  const int channels = f->ch_layout.nb_channels;
  const int out_channels = (inst->mono && channels == 2) ? 1 : channels;
  const int n = f->nb_samples;
  int result = -1;
  if (f->format == AV_SAMPLE_FMT_FLTP && channels >= 1 && channels <= 2 && n > 0 &&
      n * out_channels <= AAC_MAX_DECODED_SAMPLES) {
    ConvertToInt16(reinterpret_cast<const float*>(f->data[0]),
                   reinterpret_cast<const float*>(f->data[channels - 1]), channels,
                   out_channels == 1 && channels == 2, n, pcm);
    result = n;
  }
  av_frame_unref(f);
  return static_cast<int16_t>(result);
}

int16_t TavroRtcFDKAAC_FreeDecoder(AACDecInst* inst) {
  if (inst == nullptr) return 0;
  avcodec_free_context(&inst->ctx);
  av_frame_free(&inst->frame);
  av_packet_free(&inst->packet);
  delete inst;
  return 0;
}

int16_t TavroRtcFDKAAC_Version(void) { return 0; }

}  // extern "C"
